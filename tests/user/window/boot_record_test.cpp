/*
 * Checks the record that starts the launcher page and the script call that carries it. The fixture
 * fills the build inputs from a bundle file, a temporary environment and shared settings, and
 * golden_feeds stands in for the feed fetch. Each test changes some inputs, calls build() and
 * looks at the resulting JSON, and the golden test also checks the script text. The built-in
 * pictures are examined byte by byte, since the other tests use them as the expected fallback.
 */
#include "user/window/boot_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/text_file.hpp"
#include "support/env_map.hpp"
#include "support/process_runner.hpp"
#include "user/feeds/feed_addresses.hpp"
#include "user/i18n/language_table.hpp"
#include "user/window/builtin_pictures.hpp"
#include "user/window/data_url.hpp"

namespace launcher {
namespace {

using testing::TempDir;
using testing::write_file;

const std::filesystem::path kSupport = LAUNCHER_TEST_SUPPORT_DIR;

// Encodes with padding, as data URLs here expect. The length macro counts the terminating NUL that
// libsodium writes, so the last character is dropped: ten bytes need 17 characters of buffer and
// give 16 of text.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The bytes behind a data URL of the given MIME type; "" when the URL is not of that form.
std::string data_url_bytes(const std::string& url, const std::string& mime) {
  const std::string prefix = "data:" + mime + ";base64,";
  if (url.rfind(prefix, 0) != 0) return {};
  // Decoding turns four characters into at most three bytes, so the URL's own length is always
  // enough room. The string is cut to the true length afterwards.
  std::string out(url.size(), '\0');
  size_t length = 0;
  // No characters are set to be ignored and no end pointer is passed, so libsodium reports failure
  // if anything after the prefix is not part of the base64 text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), url.data() + prefix.size(),
                        url.size() - prefix.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

// The feed fetch of the golden record: the addresses of the bundle, the news server down, the change
// log answering.
FeedDocuments golden_feeds(const LauncherBundle& bundle) {
  const FeedAddresses addresses = feed_addresses(bundle);
  FeedDocuments feeds;
  feeds.news_url = addresses.news;
  feeds.changelog_url = addresses.changelog;
  feeds.changelog_data = nlohmann::json::parse(R"({"entries":[{"version":"1.0.29","changes":["Исправлен запуск"]}]})");
  return feeds;
}

// Holds a complete, valid set of inputs that a test can bend before calling build(). The temporary
// folder is declared first, so it is destroyed last, after the members that were set up with its
// path.
class BootRecordTest : public ::testing::Test {
 protected:
  BootRecordTest() {
    auto bundle = parse_launcher_bundle(*read_text_file(kSupport / "boot_bundle.toml", kSmallFileMaxBytes));
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    sources_.bundle = *bundle;
    // An untidy spelling of the code uk, with spaces and capitals; the golden file holds what the
    // record must show for it.
    sources_.ui_language = " UK ";
    sources_.version_text = "v" + sources_.bundle.updater_version;
    sources_.server_panel = true;
    sources_.environment = testing::env_from({{"APPDATA", dir_.path().string()}});
    LauncherSettings initial;
    // This address is also one of the bundle's update mirrors, listed as Server RU in the script's
    // expected end.
    initial.preferred_update_server_url = "https://cdn2.korvex.example/release";
    settings_ = std::make_shared<SharedSettings>(initial, sources_.environment);
  }

  // Builds afresh on each call, so a test may rewrite the seen file or swap the environment
  // between two calls and see the effect.
  BootRecord build() { return build_boot_record(sources_, *settings_, golden_feeds); }
  std::filesystem::path seen_path() const { return dir_ / "KorvexLauncher" / "feed_seen.json"; }

  TempDir dir_;
  BootSources sources_;
  SharedSettingsPtr settings_;
};

TEST_F(BootRecordTest, GoldenRecordAndItsScript) {
  // Only news-1 may reach the record: news-2 is false, and "extra" is neither of the two known
  // maps.
  write_file(seen_path(), R"({"news":{"news-1":true,"news-2":false},"extra":{"x":1}})");
  const BootRecord record = build();

  // The three large values first: the built-in pictures and the language table.
  const std::string background = record.data["backgroundDataUrl"].get<std::string>();
  const std::string logo = record.data["logoDataUrl"].get<std::string>();
  // The numbers are lengths of base64 text, four characters for every three bytes. The logo's
  // 27,576 characters thus stand for at most 20,682 bytes.
  EXPECT_EQ(background.size(), std::string("data:image/jpeg;base64,").size() + 580'112);
  EXPECT_EQ(logo.size(), std::string("data:image/png;base64,").size() + 27'576);
  EXPECT_EQ(data_url_bytes(background, "image/jpeg"), default_background_jpeg());
  EXPECT_EQ(data_url_bytes(logo, "image/png"), default_logo_png());
  EXPECT_EQ(record.data["langCatalog"], load_language_table().catalog());

  // The large values were checked above, so a copy with short placeholders is compared. This keeps
  // the golden file readable and the dump on failure short.
  nlohmann::json shown = record.data;
  shown["backgroundDataUrl"] = "<built-in background>";
  shown["logoDataUrl"] = "<built-in logo>";
  shown["langCatalog"] = "<language table>";
  const auto golden =
      nlohmann::json::parse(*read_text_file(kSupport / "boot_record_golden.json", kSmallFileMaxBytes));
  EXPECT_EQ(shown, golden) << shown.dump(2);
  EXPECT_EQ(record.data.size(), 18U);

  // The script: compact, keys in byte order at every level, UTF-8 written as it is.
  const std::string& script = record.script;
  ASSERT_EQ(script.rfind("window.LauncherUI.boot({\"backgroundDataUrl\":\"data:image/jpeg;base64,", 0), 0U);
  ASSERT_GE(script.size(), 2U);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find("\": "), std::string::npos);
  EXPECT_NE(script.find(R"("projectTitle":"Korvex «Северный рубеж»")"), std::string::npos);
  // Looping over the golden object gives its keys in byte order, so rising positions prove the
  // same order in the script. The search takes the first match anywhere, so a new top-level key
  // whose name also occurs earlier at a deeper level would give a misleading position.
  std::vector<size_t> positions;
  for (const auto& [key, value] : golden.items()) {
    const size_t at = script.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    positions.push_back(at);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // The forum address is expected with its outer spaces kept, unlike the account link, which
  // LinksMirrorsAndPassedValues expects trimmed.
  const std::string tail =
      R"("updateMirrors":[{"name":"Server EU","url":"https://cdn.korvex.example/release"},)"
      R"({"name":"Server RU","url":"https://cdn2.korvex.example/release"}],)"
      R"("urls":{"account":"https://site.korvex.example/","discord":"https://discord.gg/korvex",)"
      R"("donate":"https://site.korvex.example/ru/donate","forum":" https://forum.korvex.example/index.php ",)"
      R"("register":"https://site.korvex.example/ru/register","support":"https://t.me/korvex_support_bot",)"
      R"("telegram":"https://t.me/korvex"},"versionText":"v1.0.29"});)";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_NE(script.find(R"("feedSeen":{"changelog":{},"news":{"news-1":1}})"), std::string::npos);
  EXPECT_EQ(script, boot_script(record.data));
}

// Reads count bytes as one number, highest first: FF D8 gives 0xFFD8. At most four bytes fit, and
// the range must lie inside the view. The cast matters where char is signed, since 0xFF would
// otherwise widen to a negative number and overwrite the upper bits.
uint32_t big_endian(std::string_view bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(BootRecordTest, BuiltInPicturesHaveTheirForms) {
  const std::string_view jpeg = default_background_jpeg();
  const std::string_view png = default_logo_png();
  EXPECT_EQ(jpeg.size(), DEFAULT_BACKGROUND_JPEG_BYTES);
  EXPECT_EQ(png.size(), DEFAULT_LOGO_PNG_BYTES);

  // JPEG: walk the segments up to the frame header, which must be a baseline one (SOF0).
  ASSERT_EQ(big_endian(jpeg, 0, 2), 0xFFD8U);
  // Starts just after the two-byte start marker. Each segment is a two-byte marker followed by a
  // length that counts itself but not the marker, so a length of 16 moves the position on by 18.
  size_t at = 2;
  while (at + 4 <= jpeg.size() && big_endian(jpeg, at, 1) == 0xFF) {
    const uint32_t marker = big_endian(jpeg, at + 1, 1);
    // Frame headers use the markers C0 to CF, except C4, C8 and CC, which have other meanings and
    // must be stepped over.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) break;
    at += 2 + big_endian(jpeg, at + 2, 2);
  }
  // The reads below reach up to at + 8. This also stops the test if the walk ran to the end
  // without finding a frame header.
  ASSERT_LT(at + 9, jpeg.size());
  EXPECT_EQ(big_endian(jpeg, at, 2), 0xFFC0U);
  // After the marker come two bytes of length and one of sample precision, which puts the height
  // at offset 5 and the width at 7.
  EXPECT_EQ(big_endian(jpeg, at + 5, 2), 1434U);  // height
  EXPECT_EQ(big_endian(jpeg, at + 7, 2), 2557U);  // width
  EXPECT_EQ(big_endian(jpeg, jpeg.size() - 2, 2), 0xFFD9U);

  // PNG: signature, then IHDR with the size, bit depth 8 and colour type 6 (RGBA); IEND at the end.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // A PNG chunk is length, type, data and checksum. The first begins at byte 8, so its type is at
  // 12 and its data, starting with the width, at 16.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16, 4), 129U);
  EXPECT_EQ(big_endian(png, 20, 4), 112U);
  EXPECT_EQ(big_endian(png, 24, 1), 8U);
  EXPECT_EQ(big_endian(png, 25, 1), 6U);
  // The closing chunk has no data, so its type sits eight bytes from the end, with only the
  // four-byte checksum after it.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST_F(BootRecordTest, PreviewPicturesReplaceTheBuiltInOnesOnlyWhenUsable) {
  write_file(dir_ / "Back.JPG", "0123456789");
  write_file(dir_ / "logo.svg", "<svg/>");
  sources_.preview_background = dir_ / "Back.JPG";
  sources_.preview_logo = dir_ / "logo.svg";
  BootRecord record = build();
  // The content is not looked at: ten bytes named .JPG travel as a JPEG.
  EXPECT_EQ(record.data["backgroundDataUrl"], "data:image/jpeg;base64,MDEyMzQ1Njc4OQ==");
  // An SVG file is not taken as a logo even though it exists and has content, so the built-in PNG
  // is used.
  EXPECT_EQ(record.data["logoDataUrl"], "data:image/png;base64," + base64(default_logo_png()));

  const std::string builtin_background = "data:image/jpeg;base64," + base64(default_background_jpeg());
  write_file(dir_ / "huge.png", std::string(DATA_URL_MAX_BYTES + 1, 'x'));
  write_file(dir_ / "empty.png", "");
  std::filesystem::create_directories(dir_ / "folder.png");
  // The first three exist but are one byte too large, empty, or a folder. The last three were
  // never created; "logo" has no extension, and for std::filesystem neither has ".png", which
  // counts as a bare file name.
  for (const char* name : {"huge.png", "empty.png", "folder.png", "missing.png", "logo", ".png"}) {
    sources_.preview_background = dir_ / name;
    sources_.preview_logo = dir_ / name;
    record = build();
    EXPECT_EQ(record.data["backgroundDataUrl"], builtin_background) << name;
    EXPECT_EQ(record.data["logoDataUrl"], "data:image/png;base64," + base64(default_logo_png())) << name;
  }
}

TEST_F(BootRecordTest, SeenMarkersFallBackToEmptyMaps) {
  const nlohmann::json empty = {{"changelog", nlohmann::json::object()}, {"news", nlohmann::json::object()}};
  // Missing file.
  EXPECT_EQ(build().data["feedSeen"], empty);
  // Not JSON, a JSON array, not UTF-8.
  for (const std::string& text :
       {std::string("{\"news\":"), std::string("[1,2]"), std::string("{\"news\":{\"\xff\":1}}")}) {
    write_file(seen_path(), text);
    EXPECT_EQ(build().data["feedSeen"], empty) << text;
  }
  // Unreadable: a folder in the file's place.
  std::filesystem::remove(seen_path());
  // The file had to be removed first, because a folder cannot be created where a regular file has
  // the same name.
  std::filesystem::create_directories(seen_path());
  EXPECT_EQ(build().data["feedSeen"], empty);
  // No roaming folder at all.
  sources_.environment = testing::env_from({});
  EXPECT_EQ(build().data["feedSeen"], empty);
  // A normal file: only set markers, each 1.
  sources_.environment = testing::env_from({{"APPDATA", (dir_ / "other").string()}});
  // A different roaming folder is used because the old one still has a folder in the file's place.
  // Only sources_ was changed, not settings_, so this also shows that the seen file is found
  // through the environment in sources_.
  write_file(dir_ / "other" / "KorvexLauncher" / "feed_seen.json",
             R"({"changelog":{"b":"yes","a":-3,"c":0,"d":1.0},"news":{"n":null}})");
  // The string and the negative integer count as set. Zero, the float 1.0 and null do not, so the
  // news map ends up empty.
  EXPECT_EQ(build().data["feedSeen"], nlohmann::json::parse(R"({"changelog":{"a":1,"b":1},"news":{}})"));
}

TEST_F(BootRecordTest, LinksMirrorsAndPassedValues) {
  sources_.bundle.links.account = "  https://site.korvex.example/ru/login ";
  // One mirror leaves nothing to choose, so the picker is hidden. The preferred address, second in
  // the golden list, is then no longer offered, and the active URL is expected to be empty.
  sources_.bundle.update_mirrors.resize(1);
  sources_.version_text = "v9";
  sources_.server_panel = false;
  // German is not a supported language, so the record must fall back to en.
  sources_.ui_language = "de";
  const BootRecord record = build();
  EXPECT_EQ(record.data["urls"]["account"], "https://site.korvex.example/ru/login");
  EXPECT_EQ(record.data["updateMirrors"].size(), 1U);
  EXPECT_EQ(record.data["showMirrorPicker"], false);
  EXPECT_EQ(record.data["versionText"], "v9");
  EXPECT_EQ(record.data["serverPanel"], false);
  EXPECT_EQ(record.data["langCode"], "en");
  EXPECT_EQ(record.data["mirrorActiveUrl"], "");
}

}  // namespace
}  // namespace launcher
