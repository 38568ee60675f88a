/*
 * Runs check_entry_digests on file entries that differ in blake3, sha256 and chunk hashes, and
 * compares the full error text. Each case becomes a FileEntry with a fixed path, and an empty
 * expected error means that the entry must be accepted.
 */
#include "shared/manifest_digests.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

const std::string kDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kUpper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";

// Only the digest that verifies the file counts: an entry whose digest in use (blake3 when given,
// else sha256) or whose chunk hash is unusable cannot be verified and is given up by the per-file
// task; a malformed sha256 beside a valid blake3 does not matter.
TEST(ManifestDigests, TheDigestInUseMustBeWellFormed) {
  // An empty blake3 counts as not given: with "xyz" as sha256 the error is then about sha256,
  // while beside a valid blake3 the same "xyz" is accepted.
  struct Case {
    std::string name;
    std::optional<std::string> blake3;
    std::string sha256;
    // Errors count chunks from 0, so in {kDigest, "../../../../etc/passwd"} the bad one is
    // reported as number 1.
    std::vector<std::string> chunks;
    std::string error;  // empty: accepted
  } cases[] = {
      {"sha256 only", std::nullopt, kDigest, {}, ""},
      {"blake3 only", kDigest, "", {}, ""},
      {"upper case", kUpper, kUpper, {}, ""},
      {"chunks", kDigest, "", {kDigest, kUpper}, ""},
      {"none",
       std::nullopt,
       "",
       {},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: не указаны ни sha256, ни blake3"},
      {"both empty",
       std::string(),
       "",
       {},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: не указаны ни sha256, ни blake3"},
      {"short blake3",
       kDigest.substr(1),
       "",
       {},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: blake3 должен быть 64-символьной hex-строкой"},
      {"blake3 with space",
       " " + kDigest,
       "",
       {},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: blake3 должен быть 64-символьной hex-строкой"},
      {"bad sha256 beside blake3", kDigest, "xyz", {}, ""},
      {"bad sha256 beside an empty blake3",
       std::string(),
       "xyz",
       {kDigest},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: sha256 должен быть 64-символьной hex-строкой"},
      {"bad sha256 with empty blake3",
       std::string(),
       kDigest + "00",
       {},
       "Некорректная контрольная сумма файла 'dir/f.bin' в манифесте: sha256 должен быть 64-символьной hex-строкой"},
      {"chunk path traversal",
       kDigest,
       "",
       {kDigest, "../../../../etc/passwd"},
       "Некорректный хэш чанка 1 файла 'dir/f.bin' в манифесте: ожидалась 64-символьная hex-строка"},
      {"empty chunk hash",
       kDigest,
       "",
       {""},
       "Некорректный хэш чанка 0 файла 'dir/f.bin' в манифесте: ожидалась 64-символьная hex-строка"},
  };
  for (const auto& c : cases) {
    FileEntry e;
    // The expected messages quote this path, so both have to change together.
    e.path = "dir/f.bin";
    e.blake3 = c.blake3;
    e.sha256 = c.sha256;
    // The address is the same for all chunks, which leaves the hash as the one thing that varies.
    for (const auto& h : c.chunks) e.cas_chunks.push_back(CasChunk{h, "https://c/x", std::nullopt});
    auto status = check_entry_digests(e);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    } else {
      // Has to hold before the error is read, since an accepted entry has none to compare.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace launcher
