#pragma once
// The standard streams of a process that was started with some of them closed.

namespace launcher::platform {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed (input read-only, output
// and error write-only), so that the next file the program opens cannot take one of them and
// receive log lines, and a log line to a closed stream is lost as on a stream that goes nowhere.
// Called first thing at start, before anything opens a file. Where the null device cannot be
// opened, the descriptor stays closed.
void reserve_standard_streams();

}  // namespace launcher::platform
