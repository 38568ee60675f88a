#pragma once
// A zstd decoder (RFC 8878) fed piece by piece, from a file or from memory, handing the plain bytes
// to the caller piece by piece. Frames that follow one another decode into one output; skippable
// frames are passed over. zstd's default window limit is kept, so a frame that needs more than
// 128 MiB of window is refused instead of taking that memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "user/patcher/transfer_error.hpp"
#include "user/patcher/zstd_decoder_context.hpp"

namespace launcher {

class ZstdStreamDecoder {
 public:
  // Receives each piece of plain bytes as it is decoded; an error stops the decoding with it.
  using Sink = std::function<TransferStatus(std::string_view plain)>;

  // A decoder whose output stops with BadZstd "Ошибка распаковки Zstd: распакованные данные больше
  // ожидаемых {max_output} байт" once it would pass `max_output` (no bound without it). Fails with
  // DecoderSetup "Ошибка инициализации Zstd декодера: {zstd error name}".
  static TransferResult<ZstdStreamDecoder> create(std::optional<uint64_t> max_output = std::nullopt);

  ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept;
  ZstdStreamDecoder& operator=(ZstdStreamDecoder&&) noexcept;
  ~ZstdStreamDecoder();

  // Decodes all of `input` and hands what comes out to `sink`. Errors: BadZstd with the decoder's
  // error name, the bound above, or the sink's own error.
  TransferStatus feed(std::string_view input, const Sink& sink);
  // After the last input: BadZstd "Ошибка распаковки Zstd: incomplete frame" when it ended inside a
  // frame.
  TransferStatus finish() const;

  uint64_t produced() const { return produced_; }

 private:
  ZstdStreamDecoder(ZstdDecoderContext ctx, std::optional<uint64_t> max_output);

  ZstdDecoderContext ctx_;
  std::optional<uint64_t> max_output_;
  std::vector<char> out_buffer_;
  uint64_t produced_ = 0;
  // What the last decoder call returned: 0 exactly when a frame was complete and fully flushed.
  size_t last_ = 0;
  bool any_input_ = false;
};

}  // namespace launcher
