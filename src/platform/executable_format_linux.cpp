/*
 * Compares the first bytes of a downloaded file with those of the running executable and stops at
 * the first mismatch, with a message for it. Both headers come from the same bounded reader and
 * are passed on as plain bytes. The order of the checks matters: class, byte order, type and
 * machine are looked at only once both headers are known to be ELF and long enough to be indexed.
 */
#include "platform/executable_format.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

constexpr size_t kHeaderBytes = sizeof(Elf64_Ehdr);  // the larger of the two classes

// The size test covers the whole identification part, so a true result lets callers index EI_CLASS
// and EI_DATA.
bool is_elf(std::string_view header) {
  return header.size() >= EI_NIDENT && header.substr(0, SELFMAG) == std::string_view(ELFMAG, SELFMAG);
}

// A 16-bit field of the header in the header's own byte order.
uint16_t half_at(std::string_view header, size_t offset) {
  // The casts stop a signed char from spreading its sign into the upper bits. Bytes 3E 00 in a
  // little-endian header give 0x003E, or 62, which is EM_X86_64; a big-endian header would hold 00
  // 3E. The caller ensures that offset + 1 is in range.
  const auto lo = static_cast<uint8_t>(header[offset]);
  const auto hi = static_cast<uint8_t>(header[offset + 1]);
  if (static_cast<uint8_t>(header[EI_DATA]) == ELFDATA2MSB) return static_cast<uint16_t>(lo << 8 | hi);
  return static_cast<uint16_t>(hi << 8 | lo);
}

std::string class_text(std::string_view header) {
  switch (static_cast<uint8_t>(header[EI_CLASS])) {
    case ELFCLASS32:
      return "32-бит";
    case ELFCLASS64:
      return "64-бит";
    default:
      return "класс " + std::to_string(static_cast<uint8_t>(header[EI_CLASS]));
  }
}

std::string machine_text(uint16_t machine) {
  switch (machine) {
    case EM_386:
      return "x86";
    case EM_X86_64:
      return "x86-64";
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC 64";
    default:
      return "машина " + std::to_string(machine);
  }
}

Result<std::string> read_header(int fd) {
  std::string header(kHeaderBytes, '\0');
  size_t have = 0;
  while (have < header.size()) {
    // The offset is given explicitly, so reading starts at the first byte whatever the
    // descriptor's position, and that position stays as it was.
    ssize_t got = ::pread(fd, header.data() + have, header.size() - have, static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  // Cut to what was read, so that the zero padding of a short file cannot count as header in the
  // later size checks.
  header.resize(have);
  return header;
}

}  // namespace

Status check_executable_header(std::string_view candidate, std::string_view running) {
  if (!is_elf(candidate)) {
    if (candidate.starts_with("MZ")) return make_error("это исполняемый файл Windows, а не Linux");
    return make_error("файл не является исполняемым файлом ELF");
  }
  // The last field used, the machine, takes bytes 18 and 19, hence 20; it and the type lie at the
  // same offsets in both classes.
  if (candidate.size() < 20 || !is_elf(running) || running.size() < 20) {
    return make_error("заголовок ELF неполон");
  }
  if (candidate[EI_CLASS] != running[EI_CLASS]) {
    return make_error("разрядность файла (" + class_text(candidate) + ") не совпадает с текущим лаунчером (" +
                      class_text(running) + ")");
  }
  if (candidate[EI_DATA] != running[EI_DATA]) {
    return make_error("порядок байтов файла не совпадает с текущим лаунчером");
  }
  const uint16_t type = half_at(candidate, 16);
  // Position-independent executables have type ET_DYN, so it is accepted beside ET_EXEC.
  if (type != ET_EXEC && type != ET_DYN) return make_error("файл ELF не является исполняемым");
  const uint16_t machine = half_at(candidate, 18);
  const uint16_t own = half_at(running, 18);
  if (machine != own) {
    return make_error("архитектура файла (" + machine_text(machine) + ") не совпадает с текущим лаунчером (" +
                      machine_text(own) + ")");
  }
  return {};
}

Status check_executable_format(const StagingFile& candidate, const std::filesystem::path& running_executable) {
  auto candidate_header = read_header(candidate.descriptor());
  if (!candidate_header) return std::move(candidate_header).take_error();
  int fd = ::open(running_executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(running_executable.string() + ": " + os_error_text(errno));
  auto running_header = read_header(fd);
  ::close(fd);
  if (!running_header) return std::move(running_header).take_error();
  return check_executable_header(*candidate_header, *running_header);
}

}  // namespace launcher::platform
