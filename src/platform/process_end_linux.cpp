/*
 * Flushes the C++ streams before the C ones, since _exit itself flushes neither.
 */
#include "platform/process_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace launcher::platform {

void end_process_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace launcher::platform
