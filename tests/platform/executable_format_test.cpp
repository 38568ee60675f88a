/*
 * Checks that a candidate program file is accepted only when its ELF header fits the running one.
 * The first test passes byte strings built in memory straight to check_executable_header and
 * compares the exact error text, so no binaries for other machines are needed. The second goes
 * through real files, with the test's own executable as both the staged file and the running one.
 */
#include "platform/executable_format.hpp"

#include <elf.h>

#include <string>

#include <gtest/gtest.h>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

// An ELF header: class, byte order, type and machine as given (the machine in that byte order).
std::string elf_header(unsigned char elf_class, unsigned char data, uint16_t type, uint16_t machine) {
  // 64 bytes is the size of a 64-bit ELF header; fields not set below stay zero.
  std::string h(64, '\0');
  h[0] = 0x7F;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[EI_CLASS] = static_cast<char>(elf_class);
  h[EI_DATA] = static_cast<char>(data);
  h[EI_VERSION] = EV_CURRENT;
  auto put = [&](size_t at, uint16_t v) {
    // EM_X86_64 is 62 (0x3E), so it is stored as 3E 00 in little-endian order and as 00 3E in
    // big-endian order.
    const bool big = data == ELFDATA2MSB;
    h[at] = static_cast<char>(big ? v >> 8 : v & 0xFF);
    h[at + 1] = static_cast<char>(big ? v & 0xFF : v >> 8);
  };
  // The type and machine follow the 16 identification bytes, at the same offsets in 32-bit and
  // 64-bit headers.
  put(16, type);
  put(18, machine);
  return h;
}

TEST(ExecutableHeader, OnlyAnExecutableOfTheRunningClassByteOrderAndMachinePasses) {
  const std::string running = elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64);
  struct Case {
    const char* what;
    std::string candidate;
    std::string error;  // empty: accepted
  };
  // The cut header keeps bytes 0 to 17: the type is complete, but the machine at 18 is gone.
  const Case cases[] = {
      {"position-independent executable", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64), ""},
      {"fixed-address executable", elf_header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64), ""},
      {"Windows executable", "MZ\x90" + std::string(100, 'x'), "это исполняемый файл Windows, а не Linux"},
      {"empty file", "", "файл не является исполняемым файлом ELF"},
      {"HTML page", "<html>404</html>", "файл не является исполняемым файлом ELF"},
      {"32-bit", elf_header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386),
       "разрядность файла (32-бит) не совпадает с текущим лаунчером (64-бит)"},
      {"big-endian", elf_header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_X86_64),
       "порядок байтов файла не совпадает с текущим лаунчером"},
      {"another machine", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64),
       "архитектура файла (AArch64) не совпадает с текущим лаунчером (x86-64)"},
      {"object file", elf_header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), "файл ELF не является исполняемым"},
      {"core dump", elf_header(ELFCLASS64, ELFDATA2LSB, ET_CORE, EM_X86_64), "файл ELF не является исполняемым"},
      {"cut header", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64).substr(0, 18), "заголовок ELF неполон"},
  };
  for (const Case& c : cases) {
    Status checked = check_executable_header(c.candidate, running);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error) << c.what;
  }
}

TEST(ExecutableFormat, ReadsTheStagingFileAndTheRunningExecutable) {
  testing::TempDir dir;
  auto staging = StagingFile::create(dir / "staging");
  ASSERT_TRUE(staging.ok()) << staging.error();
  ASSERT_TRUE(staging->write_all(testing::read_file("/proc/self/exe")).ok());
  EXPECT_TRUE(check_executable_format(*staging, "/proc/self/exe").ok());

  // A running executable that cannot be opened is reported with its path before the system's
  // reason.
  Status missing = check_executable_format(*staging, dir / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (dir / "nothing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace launcher::platform
