#pragma once
// Why a file is not read: the texts that every reader of whole files gives for a path that names
// no regular file, or a file over the reader's cap.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace launcher {

// What a path names that is not a regular file, by its mode: "это не обычный файл, а
// именованный канал" (a FIFO), "…, а устройство", "…, а папка", or "это не обычный файл".
std::string not_regular_file_text(mode_t mode);

// The refusal of a file longer than a cap: "файл больше предела в <max_bytes> байт".
std::string over_size_limit_text(uint64_t max_bytes);

}  // namespace launcher
