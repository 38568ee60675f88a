/*
 * Tests how a file is put together from zstd chunks named by their hash: each is taken from a
 * local cache or fetched over HTTP, unpacked, compared with its BLAKE3 hash and appended to the
 * output. The fixture serves three blobs from a loopback server and describes them as one entry. A
 * test then alters the entry, the server, the cache or the context, calls assemble, and checks the
 * output, the files left beside it, the requests and the bytes counted. The last tests call the
 * helpers for names, cache reads and single chunks directly.
 */
#include "user/patcher/chunk_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/file_io.hpp"
#include "shared/blake3_digest.hpp"
#include "support/env_map.hpp"
#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/chunk_cache.hpp"
#include "user/patcher/memory_allowance.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/runtime/blocking_lane.hpp"

namespace launcher {
namespace {

using testing::HttpTestServer;
using testing::PathFault;
using testing::names_in;
using testing::noise;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;


// The hash is that of the plain bytes, so a chunk can be checked against its name only after
// unpacking. The object path begins with a slash, as the request path does: a hash starting with
// "ab" lies under "/data/ab/".
struct Blob {
  std::string plain, compressed, hash;
  std::string object() const { return "/data/" + hash.substr(0, 2) + "/" + hash + ".zst"; }
};

Blob make_blob(std::string plain) {
  Blob b{std::move(plain), "", ""};
  b.compressed = testing::zstd_compress(b.plain);
  b.hash = blake3_hex(b.plain);
  return b;
}

class ChunkDownloadTest : public ::testing::Test {
 protected:
  ChunkDownloadTest() {
    fs::create_directories(local_);
    blobs_ = {make_blob(noise(150'000, 1)), make_blob(noise(90'000, 2)), make_blob(noise(30'000, 3))};
    // The leading slash has to go: joining a path that starts at the root would drop served_ from
    // the result.
    for (const auto& b : blobs_) write_file(served_ / b.object().substr(1), b.compressed);
  }

  // The entry of the blobs, each chunk's url on `server`.
  void describe(const HttpTestServer& server, bool compressed = true) {
    auto entry = std::make_shared<FileEntry>();
    entry->path = "pak\\big.pak";
    entry->compressed = compressed;
    // The entry's size adds up plain bytes, 150'000 + 90'000 + 30'000 = 270'000, while each chunk
    // carries its compressed size. Tests that swap a chunk's content must keep the two apart.
    for (const auto& b : blobs_) {
      entry->size += b.plain.size();
      entry->cas_chunks.push_back(CasChunk{b.hash, server.url(b.object()), b.compressed.size()});
    }
    entry_ = entry;
  }

  // Takes entry_ as it stands, so describe and any replacement of the entry must come first. The
  // attempt counter starts at zero in each context, whereas progress_ is shared by all calls of a
  // test.
  TransferContext context(std::vector<std::string> bases = {}) {
    return TransferContext{progress_, fixture_.context, entry_, std::make_shared<std::atomic<uint64_t>>(0),
                           std::make_shared<const std::vector<std::string>>(std::move(bases))};
  }

  // An empty scratch path stands for scratch_. The coroutine has finished when this returns, so
  // the references it holds to the context and its chunks stay valid.
  TransferResult<fs::path> assemble(const TransferContext& ctx, fs::path scratch = {}) {
    if (scratch.empty()) scratch = scratch_;
    return testing::run_awaitable(
        fixture_.runtime.io(),
        download_from_chunks(*fixture_.context->update_http_client, ctx.entry->cas_chunks, output_, scratch, ctx));
  }

  std::string joined() const { return blobs_[0].plain + blobs_[1].plain + blobs_[2].plain; }
  // Progress is compared with this sum and not with the plain size, because chunks count by their
  // compressed bytes.
  uint64_t compressed_total() const {
    return blobs_[0].compressed.size() + blobs_[1].compressed.size() + blobs_[2].compressed.size();
  }
  // The layout is spelled out here instead of being asked of chunk_cache_file, so a change of the
  // cache path shows up as a failure.
  fs::path cache_of(const Blob& b) const {
    return dir_.path() / "local" / "KorvexLauncher" / "cas" / b.hash.substr(0, 2) / (b.hash + ".zst");
  }
  // Events of other kinds are dropped, which lets a test demand an exact or an empty list of
  // messages.
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : fixture_.collected()) {
      if (auto* log = e.get_if<UiEvent::Log>()) out.push_back(log->text);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the folder comes before the paths
  // made from it and outlives the server and the context.
  TempDir dir_;
  fs::path served_ = dir_.path() / "served";
  fs::path local_ = dir_.path() / "game" / "pak";
  fs::path output_ = local_ / "big.pak.download";
  fs::path scratch_ = local_ / "big.pak.download.zst";
  // Before the context: the client closes its kept-alive connections before the server stops.
  HttpTestServer server_{served_};
  testing::ContextFixture fixture_{(dir_.path() / "game").string(), "http://127.0.0.1:1/r", dir_.path().string()};
  DownloadProgressPtr progress_ = make_download_progress(1'000'000);
  std::shared_ptr<const FileEntry> entry_;
  std::vector<Blob> blobs_;
};

TEST_F(ChunkDownloadTest, ChunksAreJoinedInOrderAndKeptInTheCache) {
  HttpTestServer& server = server_;
  describe(server);
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value(), output_);
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"}) << "no part or scratch file is left";
  for (const auto& b : blobs_) EXPECT_EQ(read_file(cache_of(b)), b.compressed);
  // One request for each chunk: nothing is probed first or fetched twice.
  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(progress_->snapshot().downloaded_bytes, compressed_total());

  // Again: every chunk comes from the cache, and its compressed size still counts.
  server.clear_requests();
  auto again_ctx = context();
  auto again = assemble(again_ctx);
  ASSERT_TRUE(again.ok()) << again.error().text;
  // The output still held the first result when the second call began, so equality also shows that
  // the call starts over instead of appending.
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(again_ctx.attempt_bytes->load(), compressed_total());
}

TEST_F(ChunkDownloadTest, FailedMirrorIsLoggedAndTheNextDataBaseServes) {
  HttpTestServer& server = server_;
  describe(server);
  auto entry = std::make_shared<FileEntry>(*entry_);
  // The first chunk's own URL leads to a closed port, which leaves the data base as its only
  // source.
  entry->cas_chunks[0].url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x.zst";
  entry_ = entry;
  auto ctx = context({server.url("/data//")});

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  // The base was given with two trailing slashes, yet the request must arrive at the plain
  // "/data/" path.
  EXPECT_EQ(server.requests_for(blobs_[0].object()).size(), 1U);
  EXPECT_EQ(logs(), std::vector<std::string>{"Чанк " + blobs_[0].hash.substr(0, 12) +
                                             ": ошибка с зеркала, переключаюсь на следующее…"});
}

TEST_F(ChunkDownloadTest, MirrorSwitchTakesBackOnlyThatChunksBytes) {
  HttpTestServer& server = server_;
  describe(server);
  // The second chunk's own URL breaks off after part of its body; the data base has it whole.
  write_file(served_ / "mirror" / "second.zst", blobs_[1].compressed);
  // The bytes received before the cut are of no use to the next candidate's count: left in, they
  // would push the total up to 20'000 above compressed_total().
  server.set_fault("/mirror/second.zst", PathFault{.cut_after = 20'000});
  auto entry = std::make_shared<FileEntry>(*entry_);
  entry->cas_chunks[1].url = server.url("/mirror/second.zst");
  entry_ = entry;
  auto ctx = context({server.url("/data")});

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  // A broken transfer is not repeated on the same URL; the next candidate takes over at once.
  EXPECT_EQ(server.requests_for("/mirror/second.zst").size(), 1U);
  EXPECT_EQ(ctx.attempt_bytes->load(), compressed_total()) << "the first chunk's bytes stay counted";
  EXPECT_EQ(progress_->snapshot().downloaded_bytes, compressed_total());
}

TEST_F(ChunkDownloadTest, CorruptCachedChunkIsRemovedAndFetchedNextTime) {
  HttpTestServer& server = server_;
  describe(server);
  // The planted file is valid zstd with other content, so it passes as a usable copy and is found
  // out only by the digest after unpacking. The call then fails instead of downloading, and
  // removing the file is what lets the next call succeed.
  const std::string stale = testing::zstd_compress("not the chunk's content");
  write_file(cache_of(blobs_[1]), stale);
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::ChunkDigest);
  EXPECT_EQ(result.error().text, "BLAKE3 чанка не совпал с именем блоба (получено " +
                                     blake3_hex("not the chunk's content") + ", ожидалось " + blobs_[1].hash + ")");
  EXPECT_FALSE(fs::exists(cache_of(blobs_[1])));
  EXPECT_TRUE(server.requests_for(blobs_[1].object()).empty()) << "the cached copy was used, not a download";
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"});
  // Chunks are appended in order, so after the second one fails the output holds exactly the
  // first, and nothing of the third.
  EXPECT_EQ(read_file(output_), blobs_[0].plain) << "the verified prefix stays";

  auto next_ctx = context();
  auto next = assemble(next_ctx);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_EQ(read_file(cache_of(blobs_[1])), blobs_[1].compressed);
}

TEST_F(ChunkDownloadTest, WrongDigestOfADownloadedChunkEndsTheCall) {
  HttpTestServer& server = server_;
  describe(server);
  const std::string impostor = testing::zstd_compress("something else");
  write_file(served_ / "impostor.zst", impostor);
  auto entry = std::make_shared<FileEntry>(*entry_);
  entry->cas_chunks[0].url = server.url("/impostor.zst");
  // The size is set to that of the served file, so the digest is left as the only reason to refuse
  // it.
  entry->cas_chunks[0].zsize = impostor.size();
  entry_ = entry;
  auto ctx = context({server.url("/data/")});

  auto result = assemble(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::ChunkDigest);
  // The data base has the right blob, but a wrong digest ends the call, unlike a failed transfer,
  // which moves on to the next candidate.
  EXPECT_TRUE(server.requests_for(blobs_[0].object()).empty()) << "no other candidate is tried";
  EXPECT_FALSE(fs::exists(cache_of(blobs_[0])));
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"});
  EXPECT_TRUE(logs().empty());
}

// A few compressed bytes that would unpack far past what the entry still needs: stopped at that size,
// before the rest reaches the disk, and no other candidate is tried.
TEST_F(ChunkDownloadTest, ChunkThatUnpacksPastTheEntrysSizeIsStopped) {
  HttpTestServer& server = server_;
  describe(server);
  // Unpacks to 16 MiB of zeros, while the entry has room for only 270'000 - 240'000 = 30'000 bytes
  // once the first two chunks are written. That room is the number in the expected message.
  const std::string bomb = testing::zstd_compress(std::string(16 << 20, '\0'));
  write_file(served_ / "bomb.zst", bomb);
  auto entry = std::make_shared<FileEntry>(*entry_);
  entry->cas_chunks[2].url = server.url("/bomb.zst");
  entry->cas_chunks[2].zsize = bomb.size();
  entry_ = entry;
  auto ctx = context({server.url("/data/")});

  auto result = assemble(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(result.error().text, "Ошибка распаковки Zstd: распакованные данные больше ожидаемых " +
                                     std::to_string(blobs_[2].plain.size()) + " байт");
  EXPECT_TRUE(server.requests_for(blobs_[2].object()).empty()) << "no other candidate is tried";
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"}) << "part and scratch removed";
  EXPECT_EQ(read_file(output_), blobs_[0].plain + blobs_[1].plain) << "the verified prefix stays";
  EXPECT_FALSE(fs::exists(cache_of(blobs_[2])));
}

TEST_F(ChunkDownloadTest, EveryCandidateFailingGivesTheLastError) {
  HttpTestServer& server = server_;
  describe(server);
  auto entry = std::make_shared<FileEntry>(*entry_);
  entry->cas_chunks[0].url = server.url("/gone.zst");
  entry_ = entry;
  auto ctx = context({server.url("/nothing/here")});

  auto result = assemble(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "HTTP 404 при загрузке файла");
  // The full path shows how a candidate is made from a base: the base, the first two characters of
  // the hash, then the hash with its extension.
  EXPECT_EQ(server.requests_for("/nothing/here/" + blobs_[0].hash.substr(0, 2) + "/" + blobs_[0].hash + ".zst").size(),
            1U);
  EXPECT_EQ(logs().size(), 1U) << "one switch between two candidates";
}

TEST_F(ChunkDownloadTest, ChunkWithoutCompressedSizeIsJudgedByItsHash) {
  HttpTestServer& server = server_;
  describe(server);
  auto entry = std::make_shared<FileEntry>(*entry_);
  // The compressed size is optional. Without it there is no exact length to hold the download to,
  // and the hash of the unpacked bytes has to decide.
  for (auto& chunk : entry->cas_chunks) chunk.zsize.reset();
  entry_ = entry;
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
}

// Without a compressed size, a chunk of a large entry may be larger than what is held in memory: it
// is fetched into the scratch file, unpacked from there, and the scratch file becomes the cache file.
TEST_F(ChunkDownloadTest, ChunkTooLargeToHoldGoesThroughTheScratchFile) {
  HttpTestServer& server = server_;
  describe(server);
  auto entry = std::make_shared<FileEntry>(*entry_);
  for (auto& chunk : entry->cas_chunks) chunk.zsize.reset();
  // The chunks still add up to 270'000 bytes, so this call succeeds with far less than the entry's
  // size: here the size works as an upper bound, not as an amount that must be reached.
  entry->size = 64 << 20;  // the bound of each chunk's compressed size passes kChunkMemoryLimit
  // Guards the premise of the test. Even with all three chunks subtracted, 67'108'864 - 270'000 =
  // 66'838'864 plain bytes remain, and their ceiling must pass the limit; otherwise the chunks
  // could be held in memory and the scratch file would not be exercised.
  ASSERT_GT(compressed_size_ceiling(entry->size - joined().size()), kChunkMemoryLimit);
  entry_ = entry;
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"}) << "no scratch file is left";
  for (const auto& b : blobs_) EXPECT_EQ(read_file(cache_of(b)), b.compressed);
  EXPECT_EQ(progress_->snapshot().downloaded_bytes, compressed_total());
}

// The run's memory for chunks bounds what they hold: a chunk that gets no share of it goes through
// the scratch file (never while the chunk before it still needs that file), from the network and
// from the cache alike, and every share is given back when the call ends.
TEST_F(ChunkDownloadTest, ChunksBeyondTheRunsMemoryGoThroughTheScratchFile) {
  HttpTestServer& server = server_;
  describe(server);
  struct Case {
    const char* name;
    uint64_t limit;
  } cases[] = {
      {"no memory", 0},
      {"memory for the first chunk only", blobs_[0].compressed.size()},
      {"memory for all", kRunChunkMemoryLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty cache; its second round then finds what the first one stored.
    fs::remove_all(dir_.path() / "local");
    server.clear_requests();
    // Both rounds draw on the same allowance, so a share kept by the first would be missing in the
    // second.
    auto memory = MemoryAllowance::make(c.limit);
    for (const char* round : {"downloaded", "from the cache"}) {
      SCOPED_TRACE(round);
      auto ctx = context();
      ctx.chunk_memory = memory;
      // The first chunk's unpacking waits a little for a request of the second: one fetched into
      // the scratch file meanwhile would take the first one's place there.
      ctx.unpacking = BlockingLane::make(fixture_.runtime.blocking(), 1);
      // Submitted before assemble, so it comes ahead of the first chunk's unpacking. The wait
      // needs its limit of 300 ms because, without memory, the second request may not come until
      // the first chunk is done. In the cached round the earlier requests are still recorded, so
      // it ends at once.
      ctx.unpacking->submit([&server, second = blobs_[1].object()] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (server.requests_for(second).empty() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      auto result = assemble(ctx);
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(read_file(output_), joined());
      EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"}) << "no scratch file is left";
      for (const auto& b : blobs_) EXPECT_EQ(read_file(cache_of(b)), b.compressed);
      EXPECT_EQ(memory->taken(), 0u);
    }
    // The count covers both rounds, so three requests mean that the round from the cache made
    // none.
    EXPECT_EQ(server.requests().size(), blobs_.size());
  }
}

// A cache file that is not zstd (a copy cut off by an older launcher) is passed over without a word,
// and the downloaded chunk takes its place whole.
TEST_F(ChunkDownloadTest, BrokenCacheFileIsReplacedByTheDownload) {
  HttpTestServer& server = server_;
  describe(server);
  // Two bytes are too few for the four-byte zstd magic, so the file counts as absent and the same
  // call downloads the chunk. A copy with a good header and wrong content would fail the call
  // instead.
  write_file(cache_of(blobs_[0]), "\x28\xB5");
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_EQ(server.requests_for(blobs_[0].object()).size(), 1U);
  EXPECT_EQ(read_file(cache_of(blobs_[0])), blobs_[0].compressed);
  // Nothing else lies in the folder, so storing the chunk left no temporary file behind.
  EXPECT_EQ(names_in(cache_of(blobs_[0]).parent_path()), std::vector<std::string>{blobs_[0].hash + ".zst"});
  EXPECT_TRUE(logs().empty());
}

// Content that repeats within a file (right after itself, or later) is fetched once and then taken
// from the cache.
TEST_F(ChunkDownloadTest, RepeatedChunkIsFetchedOnce) {
  HttpTestServer& server = server_;
  describe(server);
  auto entry = std::make_shared<FileEntry>(*entry_);
  const CasChunk first = entry->cas_chunks[0], second = entry->cas_chunks[1];
  // Covers a repeat right after the first copy and one further on. The neighbour is the harder
  // case: its cache lookup must not run before the first copy has been stored, or the chunk would
  // be requested twice.
  entry->cas_chunks = {first, first, second, first};
  entry->size = 3 * blobs_[0].plain.size() + blobs_[1].plain.size();
  entry_ = entry;
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 540'000 bytes.
  EXPECT_TRUE(read_file(output_) == blobs_[0].plain + blobs_[0].plain + blobs_[1].plain + blobs_[0].plain);
  EXPECT_EQ(server.requests_for(blobs_[0].object()).size(), 1U);
  EXPECT_EQ(server.requests_for(blobs_[1].object()).size(), 1U);
  // Each occurrence counts with its compressed size, whether it was fetched or read from the
  // cache, so the total matches the entry's list.
  EXPECT_EQ(ctx.attempt_bytes->load(), 3 * blobs_[0].compressed.size() + blobs_[1].compressed.size());
}

TEST_F(ChunkDownloadTest, UncompressedEntryGetsAScratchFileOfItsOwn) {
  HttpTestServer& server = server_;
  // The flag describes the entry, not its chunks: they are zstd here as well and still have to be
  // unpacked.
  describe(server, false);
  auto ctx = context();

  // Such an entry has one temporary name: the scratch path is the output.
  auto result = assemble(ctx, output_);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"big.pak.download"});
  // The suffix is added only when both paths are equal. A chunk spilled into the output itself
  // would overwrite the verified bytes there, so a separate name is needed; a scratch path that
  // already differs is used as given.
  EXPECT_EQ(chunk_scratch_path(output_, output_), scratch_);
  EXPECT_EQ(chunk_scratch_path(output_, local_ / "other"), local_ / "other");
}

TEST_F(ChunkDownloadTest, WithoutALocalFolderNothingIsCached) {
  HttpTestServer& server = server_;
  describe(server);
  // Without the variable for the local folder no cache path can be formed. The cache is optional,
  // so the download must work all the same and create no folder.
  fixture_.context->environment = testing::env_from({});
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), joined());
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));
}

TEST_F(ChunkDownloadTest, CancelBeforeAChunkEndsTheCall) {
  HttpTestServer& server = server_;
  describe(server);
  // Set before the call, so the check has to come before the first request: the server sees none.
  fixture_.context->cancel_requested = true;
  auto ctx = context();

  auto result = assemble(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled());
  EXPECT_EQ(result.error().text, "Операция отменена");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChunkNames, CandidatesCacheFilesAndParts) {
  const std::string hash = "ab" + std::string(62, 'c');
  CasChunk chunk{hash, "http://h/data/ab/" + hash + ".zst", 10};
  // Trailing slashes are cut before comparing, so the first and third bases both lead to the
  // chunk's own URL. Of four possible locations two remain, in the order given.
  EXPECT_EQ(chunk_candidate_urls(chunk, {"http://h/data/", "http://m/game/data//", "http://h/data"}),
            (std::vector<std::string>{chunk.url, "http://m/game/data/ab/" + hash + ".zst"}))
      << "the chunk's own URL equal to a data base location is tried once";
  // A hash too short to supply two characters is filed under "00" instead of failing.
  EXPECT_EQ(chunk_candidate_urls(CasChunk{"a", "u", {}}, {"http://h/d"}),
            (std::vector<std::string>{"u", "http://h/d/00/a.zst"}));

  auto env = testing::env_from({{"LOCALAPPDATA", "/l"}});
  struct Case {
    std::string hash;
    std::optional<std::string> file;
  } cases[] = {
      {hash, "/l/KorvexLauncher/cas/ab/" + hash + ".zst"},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"../../../etc/x", std::nullopt},
      {"ab/../../x", std::nullopt},
      {"AB" + std::string(62, 'C'), std::nullopt},
  };
  // The hash becomes part of a file path, so only a full name of 64 lower-case hex digits gives a
  // cache file. One that is short, in capitals or holds dots and slashes gives none, and the chunk
  // is simply not cached.
  for (const auto& c : cases) {
    auto file = chunk_cache_file(env, c.hash);
    EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file) << c.hash;
  }
  EXPECT_FALSE(chunk_cache_file(testing::env_from({{"APPDATA", "/r"}}), hash)) << "the local folder only";

  EXPECT_EQ(chunk_hash_prefix(hash), hash.substr(0, 12));
  EXPECT_EQ(chunk_hash_prefix("abc"), "abc");
  // The prefix counts characters and not bytes: these letters take two bytes each in UTF-8, so a
  // cut after 12 bytes would leave six of them.
  EXPECT_EQ(chunk_hash_prefix("ёёёёёёёёёёёёёё"), "ёёёёёёёёёёёё");
}

// The first four bytes decide whether a file is usable, whatever its size; the limit then chooses
// between memory and file. The content behind the magic is not checked here, so a damaged copy
// shows only when it is unpacked.
TEST(ChunkCacheRead, UsableCopiesOnly) {
  TempDir dir;
  const std::string zst = testing::zstd_compress("chunk");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no cache file
    uint64_t limit;
    CachedChunk::Where where;
  } cases[] = {
      {"missing", std::nullopt, 1 << 20, CachedChunk::Where::None},
      {"empty", "", 1 << 20, CachedChunk::Where::None},
      {"three bytes of the magic", zst.substr(0, 3), 1 << 20, CachedChunk::Where::None},
      {"not zstd", "PK\x03\x04 a zip", 1 << 20, CachedChunk::Where::None},
      {"zstd", zst, 1 << 20, CachedChunk::Where::InMemory},
      {"zstd larger than the limit", zst, 4, CachedChunk::Where::InFile},
      {"not zstd and larger than the limit", "PK\x03\x04 a zip", 4, CachedChunk::Where::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "cas" / "ab" / "x.zst";
    // The cases share one path, so the file of the case before must be gone first.
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    CachedChunk cached = read_chunk_cache_job(file, c.limit);
    EXPECT_EQ(cached.where, c.where);
    // The bytes are filled only for a copy held in memory; for one over the limit the caller reads
    // the file itself.
    EXPECT_EQ(cached.bytes, c.where == CachedChunk::Where::InMemory ? *c.content : "");
    EXPECT_EQ(fs::exists(file), c.content.has_value()) << "the cache file is left as it is";
  }
}

// One chunk into an output that already holds verified bytes: from memory or from a file, small or
// larger than one write; whatever fails, the output is cut back to what it held before.
TEST(ChunkAssembly, WritesAtItsPlaceOrLeavesTheOutputAsItWas) {
  TempDir dir;
  const std::string prefix = "verified-";
  const std::string small = noise(70'000, 7);
  const std::string large = noise(9'000'000, 8);  // more than one write of plain bytes
  const std::string small_zst = testing::zstd_compress(small), large_zst = testing::zstd_compress(large);
  write_file(dir.path() / "large.zst", large_zst);
  write_file(dir.path() / "small.zst", small_zst);
  struct Case {
    const char* name;
    std::string bytes;        // the chunk in memory, or
    std::string file;         // a file of the folder
    std::string hash;
    // The most plain bytes the chunk may add, with the bound included: 70'000 bytes fit into a
    // room of 70'000, while 9'000'000 do not fit into 5'000'000.
    uint64_t room;
    std::string plain;        // what the output gains; empty when it fails
    std::string error;        // the expected error text ("" for success)
    // The default is never compared in the rows that succeed; rows that fail name their own kind.
    TransferErrorKind kind = TransferErrorKind::Io;
  } cases[] = {
      {"small in memory", small_zst, "", blake3_hex(small), 1 << 30, small, ""},
      {"large in memory", large_zst, "", blake3_hex(large), 1 << 30, large, ""},
      {"small from a file", "", "small.zst", blake3_hex(small), 1 << 30, small, ""},
      {"large from a file", "", "large.zst", blake3_hex(large), 1 << 30, large, ""},
      {"exactly the room left", small_zst, "", blake3_hex(small), small.size(), small, ""},
      {"large with another hash", large_zst, "", blake3_hex("x"), 1 << 30, "",
       "BLAKE3 чанка не совпал с именем блоба (получено " + blake3_hex(large) + ", ожидалось " + blake3_hex("x") + ")",
       TransferErrorKind::ChunkDigest},
      {"large from a file with another hash", "", "large.zst", blake3_hex("x"), 1 << 30, "",
       "BLAKE3 чанка не совпал с именем блоба (получено " + blake3_hex(large) + ", ожидалось " + blake3_hex("x") + ")",
       TransferErrorKind::ChunkDigest},
      {"past the room left", large_zst, "", blake3_hex(large), 5'000'000, "",
       "Ошибка распаковки Zstd: распакованные данные больше ожидаемых 5000000 байт", TransferErrorKind::BadZstd},
      {"not zstd", "PK\x03\x04zip", "", blake3_hex("x"), 1 << 30, "",
       "файл не является zstd (7 байт, загрузите заново)", TransferErrorKind::NotZstd},
      {"three bytes", "abc", "", blake3_hex("x"), 1 << 30, "", "файл не является zstd (3 байт, загрузите заново)",
       TransferErrorKind::NotZstd},
      {"cut short", large_zst.substr(0, large_zst.size() / 2), "", blake3_hex(large), 1 << 30, "",
       "Ошибка распаковки Zstd: incomplete frame", TransferErrorKind::BadZstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out_path = dir.path() / "out";
    // Each case starts again from the nine verified bytes, whatever the one before left in the
    // file.
    write_file(out_path, prefix);
    auto out = platform::File::open(out_path, platform::File::Mode::Append);
    ASSERT_TRUE(out.ok());
    ChunkInput input;
    // A chunk comes from memory or from a file, not both; an empty file name in the table selects
    // memory.
    if (c.file.empty()) input.bytes = c.bytes;
    else input.file = dir.path() / c.file;
    // Starts as true so that the check for false below proves the call has set it.
    bool writing_failed = true;
    auto written = assemble_chunk_job(*out, prefix.size(), input, c.hash, c.room, &writing_failed);
    (void)out->close();
    if (c.error.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().text;
      EXPECT_EQ(written.value(), c.plain.size());
      EXPECT_TRUE(read_file(out_path) == prefix + c.plain);
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().text, c.error);
      EXPECT_EQ(written.error().kind, c.kind);
      // False puts the blame on the chunk and not on the output.
      EXPECT_FALSE(writing_failed);
      // Bytes of a large chunk can reach the file before its digest is known, so equality here
      // shows that they were cut off again.
      EXPECT_EQ(read_file(out_path), prefix) << "the output holds only verified chunks";
    }
  }

  // On Linux every write to this device fails for lack of space, which stands in for a full disk;
  // where it does not exist this part is skipped.
  if (fs::exists("/dev/full")) {
    auto full = platform::File::open("/dev/full", platform::File::Mode::Append);
    ASSERT_TRUE(full.ok());
    ChunkInput input;
    input.bytes = small_zst;
    // Starts as the opposite of what is expected, as above: here the call must turn it to true,
    // which tells a full disk from a bad chunk.
    bool writing_failed = false;
    auto written = assemble_chunk_job(*full, 0, input, blake3_hex(small), 1 << 30, &writing_failed);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "сборка файла: No space left on device (os error 28)");
    EXPECT_TRUE(writing_failed) << "the chunk itself is good";
  }
}

}  // namespace
}  // namespace launcher
