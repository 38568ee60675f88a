// Writes the demo release that scripts/demo.sh serves: a small game folder signed with the test
// key, with a stand-in game client (a shell script that notes its start) and a few data files, so
// a check has something to download.
//
//   demo_release <folder> <server url>     e.g. demo_release demo/www/release http://127.0.0.1:18080/release
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "support/release_builder.hpp"

int main(int argc, char** argv) {
  using namespace launcher::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: demo_release <folder> <server url>\n");
    return 2;
  }
  try {
    std::mt19937_64 random(20261216);
    auto noise = [&random](size_t size) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
      return bytes;
    };
    std::vector<ReleaseFile> files{
        {"bin/korvex-client",
         "#!/bin/sh\n"
         "# Stand-in game client of the demo release: notes its start and shows a message when it can.\n"
         "date > client-started.txt\n"
         "if command -v xmessage >/dev/null 2>&1; then xmessage -center 'Korvex demo client started' & fi\n"},
        {"readme.txt", "Korvex demo release: every file here came from the demo update server.\n"},
        {"data/world.pak", noise(24 * 1024 * 1024)},
        {"data/textures.pak", noise(12 * 1024 * 1024)},
        {"data/sounds/ambient.ogg", noise(3 * 1024 * 1024)},
        {"data\\lang\\en.txt", std::string(64 * 1024, 'e')},
    };
    ReleaseOptions options;
    options.server_url = argv[2];
    options.version = "1.0.0";
    write_classic_release(argv[1], files, options);
    std::printf("demo release written to %s for %s\n", argv[1], argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_release: %s\n", e.what());
    return 1;
  }
}
