/*
 * Turns the entry's fields into the text of a shortcut and puts such text on disk under a new
 * name. A value is checked for control characters and bad UTF-8 before it is escaped, and the
 * first refused one ends the build with an error that begins with its key. Writing is separate:
 * the contents go to a temporary file, which is complete and closed before it gets the final name.
 * An early look spares that work when the name exists, but the later rename or link decides.
 */
#include "platform/desktop_entry.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"
#include "shared/temporary_file.hpp"
#include "shared/utf8.hpp"

namespace launcher::platform {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()=";

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 as
    // negative, thus below 0x20, and refuse them.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// A newline is refused here because it would end the value and let the rest be read as another
// key.
Status check_text(std::string_view text) {
  if (has_control_character(text)) return make_error("текст содержит управляющие символы");
  if (!is_valid_utf8(text)) return make_error("текст не является корректным UTF-8");
  return {};
}

std::string escape_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Error fail(int err) { return os_error(err); }

bool name_taken(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes the whole temporary file open at `fd` and closes it; the errno value of the failed step, 0
// on success.
int write_temporary(int fd, std::string_view contents, unsigned mode) {
  int err = 0;
  // A short write drops only the bytes taken and goes round again; EINTR leaves both err and
  // contents as they were, so the same bytes are retried.
  while (err == 0 && !contents.empty()) {
    ssize_t put = ::write(fd, contents.data(), contents.size());
    if (put < 0) {
      if (errno != EINTR) err = errno;
    } else {
      contents.remove_prefix(static_cast<size_t>(put));
    }
  }
  // The process's umask may have taken bits away (a desktop launcher must stay executable).
  if (err == 0 && ::fchmod(fd, mode & 07777) != 0) err = errno;
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // name on incomplete contents.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

Result<std::string> desktop_entry_string(std::string_view text) {
  if (Status checked = check_text(text); !checked.ok()) return std::move(checked).take_error();
  return escape_backslashes(text);
}

Result<std::string> desktop_entry_exec(std::string_view program) {
  if (Status checked = check_text(program); !checked.ok()) return std::move(checked).take_error();
  std::string argument;
  const bool quote = program.empty() || program.find_first_of(kReserved) != std::string_view::npos;
  if (quote) argument += '"';
  for (char c : program) {
    // Two layers of escaping add up: /a$b becomes "/a\$b" here and "/a\\$b" after
    // escape_backslashes, while one backslash in the path ends as four.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // A single % would start a field code in Exec.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  return escape_backslashes(argument);
}

Result<std::string> desktop_entry_text(const DesktopEntry& entry) {
  auto name = desktop_entry_string(entry.name);
  if (!name) return make_error("Name: " + name.error());
  auto exec = desktop_entry_exec(entry.program.string());
  if (!exec) return make_error("Exec: " + exec.error());
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + *name + "\n";
  text += "Comment=" + *name + "\n";
  text += "Exec=" + *exec + "\n";
  if (!entry.folder.empty()) {
    auto folder = desktop_entry_string(entry.folder.string());
    if (!folder) return make_error("Path: " + folder.error());
    text += "Path=" + *folder + "\n";
  }
  if (!entry.icon.empty()) {
    auto icon = desktop_entry_string(entry.icon.string());
    if (!icon) return make_error("Icon: " + icon.error());
    text += "Icon=" + *icon + "\n";
  }
  text += "Terminal=false\n";
  return text;
}

Result<NewFileOutcome> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view contents, unsigned mode) {
  OwnedDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(errno);
  const std::string target(name);
  if (name_taken(dir.get(), target)) return NewFileOutcome::AlreadyThere;

  auto created = create_temporary_file(folder / ("." + target + ".tmp"), mode & 07777);
  if (!created) return std::move(created).take_error();
  const std::string temp = created->path.filename().string();
  // The descriptor is closed by write_temporary whatever it returns, so only the name is left to
  // remove.
  if (int err = write_temporary(created->fd, contents, mode); err != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(err);
  }

  NewFileOutcome outcome = NewFileOutcome::Created;
  int err = 0;
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // A file system without the no-replace rename: a new link fails as well when the name is taken.
      err = ::linkat(dir.get(), temp.c_str(), dir.get(), target.c_str(), 0) == 0 ? 0 : errno;
    }
    ::unlinkat(dir.get(), temp.c_str(), 0);
    // Both the rename and the link report a taken name as EEXIST, which is an outcome here and not
    // an error.
    if (err == EEXIST) {
      outcome = NewFileOutcome::AlreadyThere;
      err = 0;
    }
  }
  if (err != 0) return fail(err);
  ::fsync(dir.get());
  return outcome;
}

}  // namespace launcher::platform
