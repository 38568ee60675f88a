#include "user/patcher/zstd_decompress.hpp"

#include <zstd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"

namespace launcher {
namespace {

using testing::noise;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;


// One frame, with or without the content checksum, its content size left out of the header.
std::string compress_frame(std::string_view content, bool checksum) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(content.size()) + 1024, '\0');
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  ZSTD_inBuffer source{content.data(), content.size(), 0};
  // ZSTD_e_continue first: the size of the content stays unknown to the frame header.
  size_t rc = ZSTD_compressStream2(cctx.get(), &sink, &source, ZSTD_e_continue);
  if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  ZSTD_inBuffer none{nullptr, 0, 0};
  do {
    rc = ZSTD_compressStream2(cctx.get(), &sink, &none, ZSTD_e_end);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  } while (rc != 0);
  out.resize(sink.pos);
  return out;
}

std::string skippable_frame(std::string_view payload) {
  std::string frame("\x50\x2A\x4D\x18", 4);  // magic 0x184D2A50, little-endian
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += payload;
  return frame;
}

class ZstdDecompressTest : public ::testing::Test {
 protected:
  TransferStatus unpack(const std::string& compressed, std::optional<uint64_t> limit = std::nullopt) {
    write_file(input_, compressed);
    return decompress_zstd_file(input_, output_, limit);
  }

  TempDir dir_;
  fs::path input_ = dir_.path() / "a.dat.download.zst";
  fs::path output_ = dir_.path() / "a.dat.download";
};

TEST_F(ZstdDecompressTest, InputWithoutTheMagicIsNotZstd) {
  struct Case {
    const char* what;
    std::string content;
    const char* text;
  } cases[] = {
      {"empty", "", "файл не является zstd (0 байт, загрузите заново)"},
      {"three bytes", std::string("\x28\xB5\x2F", 3), "файл не является zstd (3 байт, загрузите заново)"},
      {"ZIP archive", std::string("PK\x03\x04", 4) + std::string(40, '\0'),
       "файл не является zstd (44 байт, загрузите заново)"},
      {"skippable frame first", skippable_frame("meta") + testing::zstd_compress("x"), nullptr},
  };
  for (const auto& c : cases) {
    fs::remove(output_);
    TransferStatus result = unpack(c.content);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind, TransferErrorKind::NotZstd) << c.what;
    EXPECT_TRUE(result.error().bad_compressed_copy()) << c.what;
    if (c.text) {
      EXPECT_EQ(result.error().text, c.text) << c.what;
    }
    EXPECT_FALSE(fs::exists(output_)) << c.what << ": nothing is created";
  }
}

TEST_F(ZstdDecompressTest, FramesInARowAreUnpackedOneAfterAnother) {
  const std::string first = noise(300'000, 1), second = noise(70'000, 2);
  std::string input = compress_frame(first, true) + skippable_frame("index data") + testing::zstd_compress(second) +
                      skippable_frame("");
  TransferStatus result = unpack(input);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(read_file(output_), first + second);

  // A single empty frame gives an empty file, replacing what was there.
  write_file(output_, "old content");
  ASSERT_TRUE(unpack(testing::zstd_compress("")).ok());
  EXPECT_EQ(read_file(output_), "");
}

TEST_F(ZstdDecompressTest, FrameEndingAsTheOutputBufferFillsIsComplete) {
  // Contents of whole output buffers: the last block fills the buffer exactly, and the decoder is
  // asked once more with nothing left to read.
  for (size_t buffers : {1, 2, 3}) {
    const std::string content = noise(ZSTD_DStreamOutSize() * buffers, static_cast<uint32_t>(buffers));
    for (bool single_call : {true, false}) {
      const std::string frame = single_call ? testing::zstd_compress(content) : compress_frame(content, true);
      TransferStatus result = unpack(frame, content.size());
      ASSERT_TRUE(result.ok()) << buffers << ": " << result.error().text;
      EXPECT_EQ(read_file(output_), content);
    }
  }
}

TEST_F(ZstdDecompressTest, DamagedFramesFailWithTheDecodersText) {
  const std::string content = noise(600'000);
  const std::string frame = compress_frame(content, true);

  // Cut in the middle: the decoded start stays, and the frame is incomplete.
  TransferStatus cut = unpack(frame.substr(0, frame.size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(cut.error().text, "Ошибка распаковки Zstd: incomplete frame");
  std::string partial = read_file(output_);
  EXPECT_GT(partial.size(), 0U);
  EXPECT_EQ(partial, content.substr(0, partial.size()));

  // A checksum that does not match the content.
  std::string bad_sum = frame;
  bad_sum.back() = static_cast<char>(bad_sum.back() ^ 0x5A);
  TransferStatus checksum = unpack(bad_sum);
  ASSERT_FALSE(checksum.ok());
  EXPECT_EQ(checksum.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(checksum.error().text, "Ошибка распаковки Zstd: Restored data doesn't match checksum");
  EXPECT_TRUE(checksum.error().bad_compressed_copy());

  // The magic followed by garbage.
  TransferStatus garbage = unpack(std::string("\x28\xB5\x2F\xFD", 4) + std::string(64, '\xFF'));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(garbage.error().text.rfind("Ошибка распаковки Zstd: ", 0), 0U) << garbage.error().text;
}

TEST_F(ZstdDecompressTest, FrameNeedingMoreThanTheDefaultWindowIsRefused) {
  // A frame header asking for a 2 GiB window (as "zstd --long=31" writes), then one raw block "hello".
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += std::string("\x00\xA8", 2);      // no content size, no checksum; window 2^(10+21)
  frame += std::string("\x29\x00\x00", 3);  // the last block, raw, 5 bytes
  frame += "hello";
  TransferStatus result = unpack(frame);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(result.error().text, "Ошибка распаковки Zstd: Frame requires too much memory for decoding");
}

TEST_F(ZstdDecompressTest, OutputPastTheExpectedSizeStopsUnpacking) {
  const std::string zeros(64 << 20, '\0');
  const std::string bomb = testing::zstd_compress(zeros);
  ASSERT_LT(bomb.size(), 64U * 1024);

  TransferStatus result = unpack(bomb, 1 << 20);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::BadZstd);
  EXPECT_EQ(result.error().text, "Ошибка распаковки Zstd: распакованные данные больше ожидаемых 1048576 байт");
  EXPECT_TRUE(result.error().bad_compressed_copy());
  EXPECT_LE(fs::file_size(output_), 1U << 20) << "nothing past the bound reaches the disk";

  // Exactly the expected size passes.
  ASSERT_TRUE(unpack(testing::zstd_compress(std::string(5000, 'q')), 5000).ok());
  EXPECT_EQ(fs::file_size(output_), 5000U);
}

TEST_F(ZstdDecompressTest, LocalFileErrorsAreNotABadCopy) {
  TransferStatus missing = decompress_zstd_file(dir_.path() / "none.zst", output_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, TransferErrorKind::Io);
  EXPECT_EQ(missing.error().text,
            "Ошибка открытия " + (dir_.path() / "none.zst").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().bad_compressed_copy());

  write_file(input_, testing::zstd_compress("content"));
  fs::path nowhere = dir_.path() / "no" / "such" / "checksum.md5";
  TransferStatus create = decompress_zstd_file(input_, nowhere);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().kind, TransferErrorKind::Io);
  EXPECT_EQ(create.error().text, "Ошибка создания " + nowhere.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(create.error().bad_compressed_copy()) << "a path that mentions a checksum is still a local error";

  TransferStatus folder = decompress_zstd_file(dir_.path(), output_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, TransferErrorKind::Io);
  EXPECT_EQ(folder.error().text.rfind("Ошибка чтения " + dir_.path().string() + ": ", 0), 0U) << folder.error().text;
}

TEST_F(ZstdDecompressTest, FailedWriteOfTheLastPieceIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(input_, testing::zstd_compress("a short content that stays in the write buffer"));
  TransferStatus result = decompress_zstd_file(input_, "/dev/full");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::Io);
  EXPECT_EQ(result.error().text, "Ошибка распаковки Zstd: No space left on device (os error 28)");
}

// Data held in memory unpacks into the file as a compressed file does; what is no zstd makes no file.
TEST_F(ZstdDecompressTest, DataInMemoryUnpacksIntoTheFile) {
  const std::string content = noise(300'000);
  TransferStatus ok = decompress_zstd_bytes(compress_frame(content, true), output_, content.size());
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(read_file(output_), content);
  fs::remove(output_);

  TransferStatus plain = decompress_zstd_bytes("plain text", output_);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, TransferErrorKind::NotZstd);
  EXPECT_FALSE(fs::exists(output_));

  TransferStatus too_big = decompress_zstd_bytes(compress_frame(content, false), output_, content.size() - 1);
  EXPECT_FALSE(too_big.ok());

  // Into memory: in one step where the frame states its size, streamed where it does not, and
  // bounded either way.
  for (const std::string& frame : {testing::zstd_compress(content), compress_frame(content, false)}) {
    std::string bytes;
    TransferStatus held = unpack_zstd_to_string(frame, content.size(), bytes);
    ASSERT_TRUE(held.ok()) << held.error().text;
    EXPECT_EQ(bytes, content);
    EXPECT_FALSE(unpack_zstd_to_string(frame, content.size() - 1, bytes).ok());
  }
  std::string bytes;
  EXPECT_EQ(unpack_zstd_to_string("plain text", 100, bytes).error().kind, TransferErrorKind::NotZstd);
}

TEST_F(ZstdDecompressTest, JobRunsOnTheBlockingPool) {
  asio::thread_pool pool(1);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  write_file(input_, testing::zstd_compress("pooled"));
  auto lane = BlockingLane::make(pool, 1);
  TransferStatus ok = testing::run_awaitable(io, decompress_file_job(*lane, input_, output_, 6));
  TransferStatus too_big = testing::run_awaitable(io, decompress_file_job(*lane, input_, output_, 5));
  work.reset();
  runner.join();
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_FALSE(too_big.ok());
  EXPECT_EQ(read_file(output_), "") << "the bounded run stopped before writing anything";
}

// A caller that was cancelled may have gone on without its unpack, and another may use the names by
// now: an unpack that had not begun never begins (nothing is written), and one that was running ends
// without the step that would follow it (removing the compressed file by name).
TEST_F(ZstdDecompressTest, NothingFollowsACallerThatWasCancelled) {
  write_file(input_, testing::zstd_compress("left behind"));
  for (const bool began : {false, true}) {
    SCOPED_TRACE(began ? "cancelled while the unpack ran" : "cancelled before the unpack began");
    std::filesystem::remove(output_);
    asio::thread_pool pool(2);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto lane = BlockingLane::make(pool, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> unpacking;
    if (!began) lane->submit([released] { released.wait(); });  // the unpack waits behind this job

    asio::cancellation_signal cancel;
    bool then_ran = false;
    std::promise<bool> ended;
    auto unpack = [&]() -> TransferStatus {
      if (began) {
        unpacking.set_value();
        released.wait();
      }
      return decompress_zstd_file(input_, output_);
    };
    asio::co_spawn(io, unpack_job(*lane, unpack, [&] { then_ran = true; }),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, TransferStatus) {
                     ended.set_value(true);
                   }));
    std::thread runner([&io] { io.run(); });
    if (began) unpacking.get_future().wait();
    // Runs after the coroutine has handed its unpack to the lane.
    asio::post(io, [&] {
      cancel.emit(asio::cancellation_type::terminal);
      release.set_value();
    });
    auto done = ended.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    work.reset();
    runner.join();
    pool.join();
    EXPECT_EQ(std::filesystem::exists(output_), began);
    if (began) {
      EXPECT_EQ(read_file(output_), "left behind");
    }
    EXPECT_FALSE(then_ran);
  }
}

}  // namespace
}  // namespace launcher
