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
using TransferResult = TypedResult<T, TransferError>;

using TransferStatus = TransferResult<void>;

}  // namespace launcher
