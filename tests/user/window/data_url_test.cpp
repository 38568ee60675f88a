/*
 * Checks how picture bytes become base64 data URLs, and which bytes, names and files are turned
 * down. data_url works on bytes in memory, picture_mime_type on the name alone, and
 * image_file_data_url gives results that fit both: a type taken from the extension and the same
 * size limit. Each refusal shows up as nullopt rather than as an error text.
 */
#include "user/window/data_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(DataUrlTest, StandardBase64WithPaddingAndTheSizeLimit) {
  EXPECT_EQ(data_url("f", "image/png"), "data:image/png;base64,Zg==");
  EXPECT_EQ(data_url("fo", "image/png"), "data:image/png;base64,Zm8=");
  EXPECT_EQ(data_url("foo", "image/gif"), "data:image/gif;base64,Zm9v");
  // The bits of fb ff fe split into the six-bit values 62, 63, 63 and 62, which the standard
  // alphabet writes as "+//+"; the URL variant would give "-__-".
  EXPECT_EQ(data_url("\xfb\xff\xfe", "image/bmp"), "data:image/bmp;base64,+//+");  // the standard alphabet
  EXPECT_EQ(data_url("", "image/png"), std::nullopt);

  const std::string limit(DATA_URL_MAX_BYTES, '\0');
  const auto at_limit = data_url(limit, "image/webp");
  ASSERT_TRUE(at_limit.has_value());
  // 16'000'000 characters are 4'000'000 groups of four, and a group carries at most three bytes,
  // so the limit cannot exceed 12'000'000 bytes.
  EXPECT_EQ(at_limit->size(), std::string("data:image/webp;base64,").size() + 16'000'000);
  EXPECT_EQ(data_url(limit + "x", "image/webp"), std::nullopt);
}

TEST(DataUrlTest, MimeTypeByExtensionAlone) {
  struct Case {
    const char* path;
    const char* mime;  // nullptr: none
  };
  const Case cases[] = {
      {"Back.JPG", "image/jpeg"},
      {"dir/a.jpeg", "image/jpeg"},
      {"a.b.PnG", "image/png"},
      {"x.gif", "image/gif"},
      {"x.bmp", "image/bmp"},
      {"x.WebP", "image/webp"},
      {"..png", "image/png"},  // more than one ".": the text after the last one
      {"logo.svg", nullptr},
      {".png", nullptr},  // its only "." is the first character
      {"logo", nullptr},
      {"logo.", nullptr},
      {"dir/..", nullptr},
      {"dir/", nullptr},
      {"", nullptr},
      {"x.jp\xff", nullptr},
  };
  for (const Case& c : cases) {
    const auto mime = picture_mime_type(c.path);
    if (c.mime == nullptr) {
      EXPECT_EQ(mime, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(mime, c.mime) << c.path;
    }
  }
}

TEST(DataUrlTest, PictureFilesUpToTheLimitInclusive) {
  TempDir dir;
  write_file(dir / "exact.png", std::string(DATA_URL_MAX_BYTES, 'a'));
  write_file(dir / "over.png", std::string(DATA_URL_MAX_BYTES + 1, 'a'));
  write_file(dir / "Back.JPG", "0123456789");
  // A folder with a picture's extension passes the name check, so the refusal below has to come
  // from looking at the file itself.
  std::filesystem::create_directories(dir / "folder.png");

  const auto exact = image_file_data_url(dir / "exact.png");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), std::string("data:image/png;base64,").size() + 16'000'000);
  EXPECT_EQ(image_file_data_url(dir / "over.png"), std::nullopt);
  // Ten bytes make three full groups and one byte left over, hence 16 characters ending in "==".
  EXPECT_EQ(image_file_data_url(dir / "Back.JPG"), "data:image/jpeg;base64,MDEyMzQ1Njc4OQ==");
  EXPECT_EQ(image_file_data_url(dir / "folder.png"), std::nullopt);
  EXPECT_EQ(image_file_data_url(dir / "missing.png"), std::nullopt);
}

}  // namespace
}  // namespace launcher
