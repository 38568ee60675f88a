#pragma once
// Records what the launcher logs to some targets while the object lives.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace launcher::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Listens on the given targets (logging::kLauncher, ...). Attach before the code under test runs
  // and while no other thread logs to these targets.
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;

  class Sink;

 private:
  std::vector<std::string> targets_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace launcher::testing
