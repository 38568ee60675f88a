#pragma once
// The zstd frame magic: a zstd file starts with the 32-bit value 0xFD2FB528 stored little-endian,
// the bytes 28 B5 2F FD (RFC 8878).
#include <array>
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace launcher {

inline constexpr std::array<unsigned char, 4> kZstdFrameMagic = {0x28, 0xB5, 0x2F, 0xFD};

// True when `bytes` is exactly the four magic bytes.
bool is_zstd_magic(std::string_view bytes);

// Blocking: opens the file, makes one read of at most 4 bytes and answers whether exactly 4 bytes came
// back and they are the magic. Any error while opening or reading gives false.
bool zstd_magic_job(const std::filesystem::path& path);

// zstd_magic_job run on the blocking pool; false when that blocking task itself fails.
asio::awaitable<bool> is_zstd_file(asio::thread_pool& pool, std::filesystem::path path);

}  // namespace launcher
