/*
 * Gives the failure kinds fixed names and builds the error that stands for a cancellation.
 */
#include "user/patcher/transfer_error.hpp"

#include "user/patcher/update_context.hpp"

namespace launcher {

std::string_view transfer_error_kind_name(TransferErrorKind kind) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when a kind is added; a value without a case reads "unknown".
  switch (kind) {
    case TransferErrorKind::Network:
      return "network";
    case TransferErrorKind::HttpStatus:
      return "http-status";
    case TransferErrorKind::Cancelled:
      return "cancelled";
    case TransferErrorKind::Io:
      return "io";
    case TransferErrorKind::SizeMismatch:
      return "size-mismatch";
    case TransferErrorKind::NotZstd:
      return "not-zstd";
    case TransferErrorKind::BadZstd:
      return "bad-zstd";
    case TransferErrorKind::DecoderSetup:
      return "decoder-setup";
    case TransferErrorKind::ChunkDigest:
      return "chunk-digest";
    case TransferErrorKind::Thread:
      return "thread";
  }
  return "unknown";
}

// The text comes from cancelled_message, so is_cancellation_text recognises it where only the text
// is passed on.
TransferError cancelled_transfer() { return transfer_error(TransferErrorKind::Cancelled, cancelled_message()); }

}  // namespace launcher
