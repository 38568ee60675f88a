#include "support/recording_script.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/text_file.hpp"
#include "support/process_runner.hpp"

namespace launcher::testing {

RecordingScript::RecordingScript(std::filesystem::path path) : path_(std::move(path)) {
  record_ = path_;
  record_ += ".record";
  runs_ = path_;
  runs_ += ".runs";
  const std::string rec = record_.string();
  // The record is written under another name and renamed, so a reader never sees half of it.
  write_file(path_,
             "#!/bin/sh\n"
             "echo run >> '" + runs_.string() + "'\n"
             "{\n"
             "  echo \"pid=$$\"\n"
             "  echo \"cwd=$(pwd -P)\"\n"
             "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
             "  for f in /proc/$$/fd/*; do\n"
             "    case \"${f##*/}\" in 0|1|2) ;; *) echo \"fd=$(readlink \"$f\")\" ;; esac\n"
             "  done\n"
             "} > '" + rec + ".part'\n"
             "mv '" + rec + ".part' '" + rec + "'\n");
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

bool RecordingScript::ran() const { return std::filesystem::exists(record_); }

int RecordingScript::runs() const {
  const std::string text = read_file(runs_);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::optional<ScriptRecord> RecordingScript::wait_for_record(std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ran()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ScriptRecord r;
  std::istringstream in(read_file(record_));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "pid") r.pid = std::stoll(value);
    if (key == "cwd") r.cwd = value;
    if (key == "arg") r.args.push_back(value);
    if (key == "fd") r.open_files.push_back(value);
  }
  return r;
}

namespace {

// The state letter and parent of a process, or nothing when it does not exist.
std::optional<std::pair<char, long long>> state_of(long long pid) {
  // Read with plain system calls: a process that ends during the read makes the read fail with
  // ESRCH, which std::filebuf turns into an exception.
  auto data = read_binary_file("/proc/" + std::to_string(pid) + "/stat", kSmallFileMaxBytes);
  if (!data) return std::nullopt;
  const std::string& text = *data;
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = '?';
  long long ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}

}  // namespace

bool child_collected(long long pid, std::chrono::seconds limit, long long parent) {
  if (parent == 0) parent = static_cast<long long>(::getpid());
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = state_of(pid);
    // Gone, or the number already belongs to a process that is not the parent's child.
    if (!s || s->second != parent) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace launcher::testing
