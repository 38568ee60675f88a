// Driver of bench/download_bench.sh: writes the releases the benchmark serves, and runs the download
// step of an update run against a server the way the program does.
//
//   bench_download release <root> <server url> <scale> <chunk KiB>
//       writes <root>/classic (every file as a zstd ".zst" form) and <root>/chunked (every file as
//       content-addressed chunks of <chunk KiB>), each with a signed manifest; <server url> is the
//       address <root> is served at ("http://127.0.0.1:PORT"). Also writes <root>/classic.list: the
//       ".zst" paths below <root>/classic/game, one a line.
//   bench_download small-release <root> <server url> <scale>
//       writes <root>/small: about 20,000 files of 1 to 64 KiB (at scale 1) as zstd ".zst" forms
//       with a signed manifest, and <root>/small.list (the ".zst" paths below <root>/small/game).
//   bench_download game-release <root> <server url> <scale>
//       writes <root>/game: a release shaped like a game's data (at scale 1 about 16,000 files in
//       about 550 folders up to 4 deep, median file about 2 KiB, 100 bytes to 4 MiB, text-like,
//       structured and already-compressed content) as zstd ".zst" forms with a signed manifest, and
//       <root>/game.list (the ".zst" paths below <root>/game/game).
//   bench_download download <game folder> <update source> <per-user folder> [parallel downloads]
//       fetches the signed manifest of the source and downloads every file it lists into the game
//       folder with the program's default settings (or the given parallel-downloads setting);
//       prints the phase times, the peak of the anonymous resident memory (sampled every 20 ms) and
//       the most rows the window's active-file list had at once.
//   bench_download workers [parallel downloads]
//       the number of downloads the program runs at once with its default settings (or the given one).
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/memory_policy.hpp"
#include "platform/system_info.hpp"
#include "shared/blake3_digest.hpp"
#include "shared/content_address.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "user/config/config.hpp"
#include "user/http/update_http_client.hpp"
#include "user/settings/launcher_settings.hpp"
#include "user/patcher/download_queue.hpp"
#include "user/patcher/manifest_fetch.hpp"
#include "user/runtime/runtime.hpp"
#include "user/settings/shared_settings.hpp"
#include "user/channels/ui_event_channel.hpp"

namespace {

using namespace launcher;
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

int usage() {
  std::fprintf(stderr,
               "usage: bench_download release <root> <server url> <scale> <chunk KiB>\n"
               "       bench_download small-release <root> <server url> <scale>\n"
               "       bench_download game-release <root> <server url> <scale>\n"
               "       bench_download download <game folder> <update source> <per-user folder> [parallel]\n"
               "       bench_download workers [parallel]\n");
  return 2;
}

// splitmix64: a small, fast generator; the content only has to be the same from run to run.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  // A standard normal deviate (Box-Muller).
  double normal() {
    const double u = 1.0 - uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }
};

// Game-file-like content: 4 KiB blocks that are random (about 35 %), drawn from a small alphabet
// (about 35 %: table- and text-like data that entropy coding halves), or a slightly changed copy of
// an earlier block (about 30 %: what the match finder removes). zstd level 3 takes it to about two
// thirds of its size.
std::string make_content(uint64_t seed, size_t size) {
  constexpr size_t kBlock = 4096;
  Random rng{seed};
  std::string out(size, '\0');
  for (size_t at = 0; at < size; at += kBlock) {
    const size_t n = std::min(kBlock, size - at);
    const uint64_t kind = rng.below(100);
    char* p = out.data() + at;
    if (kind < 35 || at == 0) {
      for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng.next();
        std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
      }
    } else if (kind < 70) {
      static constexpr char kAlphabet[] = "etaoin shrdlucmf";
      for (size_t i = 0; i < n; i += 16) {
        uint64_t v = rng.next();
        for (size_t j = 0; j < 16 && i + j < n; ++j) p[i + j] = kAlphabet[(v >> (4 * j)) & 15];
      }
    } else {
      const size_t blocks_before = at / kBlock;
      const size_t from = rng.below(std::min<size_t>(blocks_before, 256)) + 1;
      std::memcpy(p, p - from * kBlock, n);
      for (int k = 0; k < 16; ++k) p[rng.below(n)] = static_cast<char>(rng.next());
    }
  }
  return out;
}

// Text-like content (scripts, settings, string tables): indented "key = value" lines built from a
// small vocabulary; zstd takes it to about a quarter of its size (a small file less).
std::string make_text(uint64_t seed, size_t size) {
  static constexpr std::string_view kWords[] = {
      "name",  "id",     "type",  "level", "color",  "scale",  "speed", "damage", "range", "sound", "model",
      "icon",  "effect", "owner", "state", "offset", "count",  "delay", "mesh",   "text",  "quest", "item",
      "spawn", "zone",   "skill", "armor", "price",  "weight", "light", "alpha",  "width", "height"};
  constexpr uint64_t kCount = std::size(kWords);
  Random rng{seed};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out.append(2 * rng.below(4), ' ');
    out.append(kWords[rng.below(kCount)]).append("_").append(kWords[rng.below(kCount)]).append(" = ");
    switch (rng.below(3)) {
      case 0:
        out.append(std::to_string(rng.below(1000)));
        break;
      case 1:
        out.append("\"").append(kWords[rng.below(kCount)]).append("\"");
        break;
      default:
        out.append("{");
        break;
    }
    out.append("\n");
  }
  out.resize(size);
  return out;
}

// Structured binary content (meshes, animations, tables): 32-byte records of a counter, a few type
// and flag values, coordinates that move by small steps and a checksum; zstd takes it to about half
// its size.
std::string make_records(uint64_t seed, size_t size) {
  Random rng{seed};
  std::string out(size + 32, '\0');
  float at[4] = {0, 0, 0, 1};
  for (size_t i = 0; i < size; i += 32) {
    char* p = out.data() + i;
    const auto id = static_cast<uint32_t>(i / 32);
    const auto type = static_cast<uint16_t>(rng.below(6));
    const auto flags = static_cast<uint16_t>(1U << rng.below(4));
    for (float& c : at) c += static_cast<float>(static_cast<int>(rng.below(64)) - 32) * 0.125F;
    const auto check = static_cast<uint32_t>(rng.next());
    std::memcpy(p, &id, 4);
    std::memcpy(p + 4, &type, 2);
    std::memcpy(p + 6, &flags, 2);
    std::memcpy(p + 8, at, 16);
    std::memcpy(p + 24, &check, 4);
  }
  out.resize(size);
  return out;
}

// Already-compressed content (audio, images): a short header, then bytes with no pattern; zstd
// leaves it as it is.
std::string make_noise(uint64_t seed, size_t size) {
  Random rng{seed};
  std::string out(size + 8, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  std::memcpy(out.data(), "RIFF", 4);
  out.resize(size);
  return out;
}

enum class Content { Mixed, Text, Records, Noise };

struct PlannedFile {
  std::string path;
  size_t size;
  Content content = Content::Mixed;
};

std::string make_file_content(const PlannedFile& file, uint64_t seed) {
  switch (file.content) {
    case Content::Text:
      return make_text(seed, file.size);
    case Content::Records:
      return make_records(seed, file.size);
    case Content::Noise:
      return make_noise(seed, file.size);
    case Content::Mixed:
      break;
  }
  return make_content(seed, file.size);
}

// About 2 GiB in about 3,000 files at scale 1, from 1 KiB to 64 MiB, with a little jitter.
std::vector<PlannedFile> plan_files(double scale) {
  const std::pair<int, size_t> buckets[] = {{16, 64 << 20}, {32, 16 << 20}, {64, 4 << 20},   {128, 1 << 20},
                                            {256, 256 << 10}, {504, 64 << 10}, {1000, 16 << 10}, {1000, 1 << 10}};
  Random rng{20240601};
  std::vector<PlannedFile> out;
  for (const auto& [count, size] : buckets) {
    const long n = std::max(1L, std::lround(count * scale));
    for (long i = 0; i < n; ++i) {
      const size_t s = size <= 1024 ? size : size - rng.below(size / 8);
      char name[64];
      std::snprintf(name, sizeof name, "dir%02zu/file%05zu.bin", out.size() % 40, out.size());
      out.push_back(PlannedFile{name, s});
    }
  }
  return out;
}

// About 20,000 files at scale 1, each of 1 to 64 KiB (evenly spread), in 40 folders.
std::vector<PlannedFile> plan_small_files(double scale) {
  Random rng{20240602};
  std::vector<PlannedFile> out;
  const long n = std::max(1L, std::lround(20'000 * scale));
  for (long i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "dir%02ld/small%05ld.bin", i % 40, i);
    out.push_back(PlannedFile{name, 1024 + rng.below(63 * 1024 + 1)});
  }
  return out;
}

// Shaped like a game's data, at scale 1 about 16,000 files in about 550 folders. The folders form a
// tree up to 4 deep below 8 top folders; each top folder holds one kind of content (text, structured
// binary, already compressed, or the mixed content of the large release), which most files below it
// share. Every folder holds a file, the rest go to folders by a log-normal weight: a few folders get
// hundreds, many a few. Sizes are log-normal around 2 KiB (wider above than below), from 100 bytes
// to 4 MiB, with a handful of files of 1 to 4 MiB besides. The manifest lists them by path.
std::vector<PlannedFile> plan_game_files(double scale) {
  struct Top {
    const char* name;
    Content content;
    const char* extensions[3];
  };
  static constexpr Top kTops[] = {
      {"scripts", Content::Text, {"lua", "lua", "json"}}, {"config", Content::Text, {"ini", "cfg", "xml"}},
      {"locale", Content::Text, {"txt", "po", "xml"}},    {"models", Content::Records, {"mdl", "anim", "skel"}},
      {"maps", Content::Records, {"map", "nav", "tbl"}},  {"textures", Content::Mixed, {"dds", "dds", "tex"}},
      {"sound", Content::Noise, {"ogg", "ogg", "wem"}},   {"ui", Content::Noise, {"png", "png", "jpg"}}};
  static constexpr const char* kFolderWords[] = {"common", "props", "chars",  "items",  "fx",    "env",
                                                 "city",   "cave",  "forest", "menu",   "icons", "npc",
                                                 "quest",  "armor", "weapon", "vehicle"};
  struct Folder {
    std::string path;
    int depth;
    size_t top;
    int children;
  };
  Random rng{20240603};
  const long folder_count = std::max(10L, std::lround(550 * scale));
  const long file_count = std::max(folder_count, std::lround(16'000 * scale));
  std::vector<Folder> folders;
  for (size_t t = 0; t < std::size(kTops); ++t) folders.push_back(Folder{kTops[t].name, 1, t, 0});
  while (static_cast<long>(folders.size()) < folder_count) {
    const size_t parent = rng.below(folders.size());
    if (folders[parent].depth >= 4) continue;
    Folder& p = folders[parent];
    const std::string name =
        std::string(kFolderWords[rng.below(std::size(kFolderWords))]) + std::to_string(p.children++);
    folders.push_back(Folder{p.path + "/" + name, p.depth + 1, p.top, 0});
  }

  std::vector<double> weight_sum;
  double total = 0;
  for (size_t i = 0; i < folders.size(); ++i) weight_sum.push_back(total += std::exp(1.5 * rng.normal()));
  auto size_around_2k = [&] {
    for (;;) {
      const double z = rng.normal();
      const double s = 2048.0 * std::exp(z * (z < 0 ? 1.1 : 1.6));
      if (s >= 100 && s <= 4 << 20) return static_cast<size_t>(s);
    }
  };
  const long large = std::max(1L, std::lround(12 * scale));
  std::vector<PlannedFile> out;
  for (long i = 0; i < file_count; ++i) {
    const size_t folder =
        i < folder_count
            ? static_cast<size_t>(i)
            : static_cast<size_t>(std::upper_bound(weight_sum.begin(), weight_sum.end(), rng.uniform() * total) -
                                  weight_sum.begin());
    const size_t size = i >= file_count - large
                            ? static_cast<size_t>(std::exp(std::log(1 << 20) + rng.uniform() * std::log(4)))
                            : size_around_2k();
    const Top& top = kTops[rng.below(100) < 85 ? folders[folder].top : rng.below(std::size(kTops))];
    char name[48];
    std::snprintf(name, sizeof name, "/%s_%05ld.%s", kFolderWords[rng.below(std::size(kFolderWords))], i,
                  top.extensions[rng.below(3)]);
    out.push_back(PlannedFile{folders[folder].path + name, size, top.content});
  }
  std::sort(out.begin(), out.end(), [](const PlannedFile& a, const PlannedFile& b) { return a.path < b.path; });
  return out;
}

// The folders, the deepest level, the most files in one folder, the median and the largest size of
// a release, as one text.
std::string release_shape(const std::vector<PlannedFile>& plan) {
  std::map<std::string, size_t> files_in;  // every folder, with the files right in it
  size_t deepest = 0;
  std::vector<size_t> sizes;
  for (const PlannedFile& file : plan) {
    sizes.push_back(file.size);
    size_t depth = 0;
    for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      files_in.try_emplace(file.path.substr(0, slash), 0);
      ++depth;
    }
    deepest = std::max(deepest, depth);
    if (depth > 0) ++files_in[file.path.substr(0, file.path.rfind('/'))];
  }
  size_t most = 0;
  for (const auto& entry : files_in) most = std::max(most, entry.second);
  std::sort(sizes.begin(), sizes.end());
  char text[160];
  std::snprintf(
      text, sizeof text, "%zu folders up to %zu deep (at most %zu files in one), median %zu bytes, largest %zu bytes",
      files_in.size(), deepest, most, sizes.empty() ? 0 : sizes[sizes.size() / 2], sizes.empty() ? 0 : sizes.back());
  return text;
}

struct WrittenFile {
  ordered_json classic;
  ordered_json chunked;
};

// Writes the release of `plan` as zstd files below <root>/<classic> and, unless `chunked` is empty,
// as content-addressed chunks of `chunk_kib` below <root>/<chunked>; <root>/<classic>.list names
// the ".zst" files.
int write_release(const fs::path& root, const std::string& server_url, const std::vector<PlannedFile>& plan,
                  size_t chunk_kib, const std::string& classic, const std::string& chunked_kind) {
  const size_t chunk_size = chunk_kib * 1024;
  const std::string chunked_data = server_url + "/" + chunked_kind + "/game/data";
  std::vector<WrittenFile> written(plan.size());
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::string failure;
  {
    asio::thread_pool pool(std::max(1U, platform::processor_count() / 2));
    for (size_t i = 0; i < plan.size(); ++i) {
      asio::post(pool, [&, i] {
        try {
          const PlannedFile& file = plan[i];
          const std::string content = make_file_content(file, i + 1);
          const std::string hash = blake3_hex(content);
          const std::string zst = testing::zstd_compress(content, 3);
          testing::write_file(root / classic / "game" / (file.path + ".zst"), zst);
          written[i].classic = ordered_json{{"path", file.path},       {"size", file.size},
                                            {"compressed", true},      {"compressed_size", zst.size()},
                                            {"blake3", hash},          {"lastUpdateFile", 1700000000}};
          if (chunked_kind.empty()) return;
          ordered_json chunks = ordered_json::array();
          for (size_t at = 0; at < content.size() || at == 0; at += chunk_size) {
            const std::string_view part = std::string_view(content).substr(at, chunk_size);
            const std::string part_hash = blake3_hex(part);
            const std::string blob = testing::zstd_compress(part, 3);
            const fs::path blob_path = root / chunked_kind / "game" / "data" / content_object_name(part_hash);
            if (!fs::exists(blob_path)) testing::write_file(blob_path, blob);
            chunks.push_back(ordered_json{
                {"hash", part_hash}, {"url", content_object_url(chunked_data, part_hash)}, {"zsize", blob.size()}});
            if (content.empty()) break;
          }
          written[i].chunked = ordered_json{{"path", file.path},          {"size", file.size},
                                            {"compressed", true},         {"compressed_size", zst.size()},
                                            {"blake3", hash},             {"cas_chunks", std::move(chunks)},
                                            {"lastUpdateFile", 1700000000}};
        } catch (const std::exception& e) {
          std::lock_guard lock(failure_mutex);
          failure = e.what();
          failed = true;
        }
      });
    }
    pool.join();
  }
  if (failed) {
    std::fprintf(stderr, "writing the release failed: %s\n", failure.c_str());
    return 1;
  }

  const std::string seed = testing::test_signing_seed_hex();
  uint64_t plain_bytes = 0;
  uint64_t zst_bytes = 0;
  std::string list;
  std::vector<std::string> kinds{classic};
  if (!chunked_kind.empty()) kinds.push_back(chunked_kind);
  for (const std::string& kind : kinds) {
    const bool chunked = kind == chunked_kind;
    ordered_json files = ordered_json::array();
    for (size_t i = 0; i < plan.size(); ++i) {
      files.push_back(chunked ? written[i].chunked : written[i].classic);
      if (!chunked) {
        plain_bytes += plan[i].size;
        zst_bytes += written[i].classic["compressed_size"].get<uint64_t>();
        list += plan[i].path + ".zst\n";
      }
    }
    ordered_json manifest{
        {"version", "bench"}, {"base_url", ""}, {"mandatory_update", false}, {"files", std::move(files)}};
    const std::string bytes = manifest.dump(2) + "\n";
    testing::write_file(root / kind / "game" / "manifest.json", bytes);
    testing::write_file(root / kind / "game" / "manifest.sig", testing::sign_base64(seed, bytes));
  }
  testing::write_file(root / (classic + ".list"), list);
  std::printf("release %s: %zu files, %.3f GiB plain, %.3f GiB as zstd (ratio %.2f), %s", classic.c_str(), plan.size(),
              static_cast<double>(plain_bytes) / (1 << 30), static_cast<double>(zst_bytes) / (1 << 30),
              static_cast<double>(zst_bytes) / static_cast<double>(std::max<uint64_t>(plain_bytes, 1)),
              release_shape(plan).c_str());
  if (!chunked_kind.empty()) std::printf(", chunks of %zu KiB", chunk_kib);
  std::printf("\n");
  return 0;
}

// A numeric line of /proc/self/status ("Threads:", "VmHWM:" in KiB).
uint64_t status_value(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// The rows of the window's active-file list: a file is listed from its FileStarted to its FileDone,
// and the end of a run (Done, Error, Cancelled) empties the list. Keeps the most rows seen at once.
class ActiveRows {
 public:
  void observe(const UiEvent& event) {
    if (const auto* started = event.get_if<UiEvent::FileStarted>()) {
      rows_.insert(started->path);
      peak_ = std::max(peak_, rows_.size());
    } else if (const auto* done = event.get_if<UiEvent::FileDone>()) {
      rows_.erase(done->path);
    } else if (event.is<UiEvent::Done>() || event.is<UiEvent::Error>() || event.is<UiEvent::Cancelled>()) {
      rows_.clear();
    }
  }
  size_t peak() const { return peak_; }

 private:
  std::unordered_set<std::string> rows_;
  size_t peak_ = 0;
};

// The update job's context as the controller builds it, with the program's default configuration
// and settings; only the game folder, the source, the per-user folders and the manifest key differ.
int run_download(const std::string& game, const std::string& source, const std::string& data_dir,
                 std::optional<uint64_t> parallel) {
  using clock = std::chrono::steady_clock;
  platform::capture_executable_path();
  const unsigned processors = platform::processor_count();
  Runtime runtime(processors, blocking_pool_size(processors));
  auto [sender, receiver] = make_ui_event_channel();
  auto context = std::make_shared<UpdateContext>();
  context->window = sender;
  context->config = default_config();
  context->config.game.game_path = game;
  context->config.server.manifest_public_key = testing::test_public_key_hex();
  set_active_update_url(context->active_update_url, source);
  auto env = [data_dir](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return data_dir + "/local";
    if (name == "APPDATA") return data_dir + "/roaming";
    return std::nullopt;
  };
  LauncherSettings settings;
  if (parallel) settings.max_parallel_downloads = *parallel;
  context->settings = std::make_shared<SharedSettings>(settings, env);
  context->update_servers = std::make_shared<const std::vector<UpdateMirrorEntry>>();
  context->blocking = &runtime.blocking();
  context->environment = env;
  // DL_BENCH_FLUSH=one-by-one or file-system measures one way of the install rounds' flushes.
  if (const char* flush = std::getenv("DL_BENCH_FLUSH")) {
    const std::string_view way(flush);
    if (way == "one-by-one") context->install_flush = InstallFlush::OneByOne;
    if (way == "file-system") context->install_flush = InstallFlush::FileSystem;
  }
  auto client = http::build_update_http_client(context->config.network, runtime.blocking(), [](std::string_view) {});
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  context->update_http_client = std::move(client).value();

  // The window's side: take the events as they come, the way the window's pump does, and keep the
  // rows of its active-file list. Every 20 ms it also samples the process's thread count and its
  // anonymous resident memory (heap and stacks: what the player's memory pays, unlike the mapped
  // executable and libraries that the resident peak also counts).
  std::atomic<bool> finished{false};
  size_t events = 0;
  ActiveRows rows;
  uint64_t threads_peak = 0;
  uint64_t anon_peak = 0;
  auto sample = [&] {
    threads_peak = std::max(threads_peak, status_value("Threads:"));
    anon_peak = std::max(anon_peak, status_value("RssAnon:"));
  };
  std::thread pump([&] {
    auto take = [&] {
      for (const UiEvent& event : receiver.drain()) {
        rows.observe(event);
        ++events;
      }
    };
    auto next_sample = clock::now();
    while (!finished.load()) {
      take();
      if (const auto now = clock::now(); now >= next_sample) {
        sample();
        next_sample = now + std::chrono::milliseconds(20);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    take();
    sample();
  });

  const auto t0 = clock::now();
  auto manifest = testing::run_awaitable(runtime.io(), fetch_manifest(*context));
  const auto t1 = clock::now();
  Status downloaded = manifest.ok()
                          ? testing::run_awaitable(runtime.io(), download_files(manifest->files, context, *manifest))
                          : Status(make_error(manifest.error()));
  const auto t2 = clock::now();
  finished = true;
  pump.join();
  runtime.shutdown();
  if (!downloaded.ok()) {
    std::fprintf(stderr, "download failed: %s\n", downloaded.error().c_str());
    return 1;
  }
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf(
      "manifest_seconds %.6f download_seconds %.6f files %zu events %zu threads_peak %llu peak_kib %llu "
      "anon_peak_kib %llu active_rows_peak %zu\n",
      seconds(t0, t1), seconds(t1, t2), manifest->files.size(), events, static_cast<unsigned long long>(threads_peak),
      static_cast<unsigned long long>(status_value("VmHWM:")), static_cast<unsigned long long>(anon_peak),
      rows.peak());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_up_allocator();  // as the program's entry does
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parallel_at = [&](size_t i) -> std::optional<uint64_t> {
    if (args.size() <= i) return std::nullopt;
    return std::stoull(args[i]);
  };
  if (args.size() == 5 && args[0] == "release")
    return write_release(args[1], args[2], plan_files(std::stod(args[3])), std::stoul(args[4]), "classic", "chunked");
  if (args.size() == 4 && args[0] == "small-release")
    return write_release(args[1], args[2], plan_small_files(std::stod(args[3])), 0, "small", "");
  if (args.size() == 4 && args[0] == "game-release")
    return write_release(args[1], args[2], plan_game_files(std::stod(args[3])), 0, "game", "");
  if ((args.size() == 4 || args.size() == 5) && args[0] == "download")
    return run_download(args[1], args[2], args[3], parallel_at(4));
  if ((args.size() == 1 || args.size() == 2) && args[0] == "workers") {
    const uint64_t setting = parallel_at(1).value_or(LauncherSettings{}.max_parallel_downloads);
    std::printf("%u\n", download_worker_count(setting, platform::processor_count()));
    return 0;
  }
  return usage();
}
