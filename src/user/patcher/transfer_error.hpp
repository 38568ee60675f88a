#pragma once
// Failures of the engine's file transfers (download, unpacking, chunk assembly) as values: a kind that
// callers branch on and the text shown to the player and written to the log. Callers decide by the
// kind, never by searching the text, which holds paths and URLs from outside.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/write_refusal.hpp"
#include "shared/result.hpp"
#include "shared/typed_result.hpp"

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
  // Io only: the system's error number of a failed create, write or flush of a file in the game
  // folder (0 for a read, and for anything else).
  int os_code = 0;

  // The server has no such file (the compressed form is missing: fall back to the plain one).
  bool not_found() const { return kind == TransferErrorKind::HttpStatus && status == 404; }
  // A compressed copy that cannot be unpacked into the right content: replace it by the plain form.
  bool bad_compressed_copy() const { return kind == TransferErrorKind::NotZstd || kind == TransferErrorKind::BadZstd; }
  bool cancelled() const { return kind == TransferErrorKind::Cancelled; }
  // The disk refuses the file for good (full, read-only, not writable): no retry changes that.
  std::optional<platform::WriteRefusal> refusal() const {
    if (kind != TransferErrorKind::Io) return std::nullopt;
    return platform::write_refusal(os_code);
  }
};

inline TransferError transfer_error(TransferErrorKind kind, std::string text) {
  return TransferError{kind, std::move(text), 0, 0};
}

// A file in the game folder could not be created, written or flushed: `text`, with the system's
// error number of the failed step (`failed`'s), so that a refusal no retry changes is seen.
template <class T>
TransferError write_failure(std::string text, const Result<T>& failed) {
  return TransferError{TransferErrorKind::Io, std::move(text), 0, failed.error_code()};
}
template <class T>
TransferError write_failure(const Result<T>& failed) {
  return write_failure(failed.error(), failed);
}

// The error of a step that stopped for the cancel flag.
TransferError cancelled_transfer();

// A value or a TransferError; TransferStatus carries no value.
template <class T>
using TransferResult = TypedResult<T, TransferError>;

using TransferStatus = TransferResult<void>;

}  // namespace launcher
