#pragma once
// Failures of the engine's file transfers (download, unpacking, chunk assembly) as values: a kind that
// callers branch on and the text shown to the player and written to the log. Callers decide by the
// kind, never by searching the text, which holds paths and URLs from outside.
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace launcher {

enum class TransferErrorKind {
  Network,       // the HTTP client's error: connection, name resolution, TLS, time-out, broken body
  HttpStatus,    // the server answered a status outside 200..299 (`status` holds it)
  Cancelled,     // the player cancelled ("Операция отменена")
  Io,            // a local file could not be opened, created, read, written, flushed or measured
  SizeMismatch,  // the downloaded file's size differs from the expected one, or its body grew past it
  NotZstd,       // the file does not start with the zstd frame magic
  BadZstd,       // the zstd data is damaged: decoder error, a frame cut short, output past the expected size
  DecoderSetup,  // the zstd decoder could not be set up
  ChunkDigest,   // an unpacked chunk's BLAKE3 differs from its name
  Thread,        // a blocking job itself failed
};

// A short English name of the kind ("network", "bad-zstd", ...), for tests and diagnostics.
std::string_view transfer_error_kind_name(TransferErrorKind kind);

struct TransferError {
  TransferErrorKind kind = TransferErrorKind::Io;
  std::string text;
  long status = 0;  // HttpStatus only

  // The server has no such file (the compressed form is missing: fall back to the plain one).
  bool not_found() const { return kind == TransferErrorKind::HttpStatus && status == 404; }
  // A compressed copy that cannot be unpacked into the right content: replace it by the plain form.
  bool bad_compressed_copy() const { return kind == TransferErrorKind::NotZstd || kind == TransferErrorKind::BadZstd; }
  bool cancelled() const { return kind == TransferErrorKind::Cancelled; }
};

inline TransferError transfer_error(TransferErrorKind kind, std::string text) {
  return TransferError{kind, std::move(text), 0};
}

// The error of a step that stopped for the cancel flag.
TransferError cancelled_transfer();

// A value or a TransferError; TransferStatus carries no value.
template <class T>
class [[nodiscard]] TransferResult {
 public:
  TransferResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  TransferResult(TransferError error)                                        // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const TransferError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  TransferError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, TransferError> v_;
};

template <>
class [[nodiscard]] TransferResult<void> {
 public:
  TransferResult() = default;
  TransferResult(TransferError error)
      : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const TransferError& error() const& {
    assert(failed_);
    return error_;
  }
  TransferError&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  TransferError error_{};
  bool failed_ = false;
};

using TransferStatus = TransferResult<void>;

}  // namespace launcher
