/*
 * Checks the reader for the launcher's TOML bundle and the one for preview files, which hold the
 * same keys plus two image paths of their own. Small documents show the defaults, the accepted
 * forms and the error texts. The bundle built into the program is then checked for consistency,
 * including that its manifest key is a usable Ed25519 point, and the test bundle's key is matched
 * with the seed used for signing in tests. Both readers refuse a document as a whole when a known
 * key has the wrong kind of value.
 */
#include "user/config/launcher_bundle.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The length is compared first because the subtraction is unsigned and would wrap for a text
  // shorter than the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  return std::string(url.substr(start, url.find('/', start) - start));
}

// 64 lowercase hex digits decoded to 32 bytes; empty when the text is not that.
std::string decode_key(std::string_view hex) {
  if (hex.size() != 64) return {};
  // sodium_hex2bin takes uppercase digits too, so the lowercase rule has to be enforced here.
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  std::string bytes(32, '\0');
  size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr,
                     &len, nullptr) != 0 ||
      len != 32) {
    return {};
  }
  return bytes;
}

// The expected result for a document that sets nothing. Fields not assigned here keep the initial
// values of the struct, which the first test shows to be empty for the addresses, mirrors, key and
// links.
LauncherBundle defaults() {
  LauncherBundle b;
  b.updater_version = "1.0.0";
  b.project_name = "Arkhaven Project";
  b.site_url = std::string(DEFAULT_SITE_URL);
  b.window_width = 1100;
  b.window_height = 900;
  return b;
}

TEST(LauncherBundle, EmptyDocumentGivesTheDefaults) {
  auto b = parse_launcher_bundle("");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, defaults());
  EXPECT_EQ(b->site_url.rfind("https://", 0), 0u);
  EXPECT_TRUE(b->update_server_url.empty());
  EXPECT_TRUE(b->mirrors.empty());
  EXPECT_TRUE(b->update_mirrors.empty());
  EXPECT_TRUE(b->manifest_public_key.empty());
  EXPECT_EQ(b->links, LauncherLinks{});
}

TEST(LauncherBundle, ReadsMirrorEntriesAndLinksInBothForms) {
  // Mirror entries may be tables or arrays. An array fills name and then url, ignores a third
  // element and leaves what it lacks empty; an empty table gives an empty entry. The links array
  // works the same way, so three values reach account, register_ and forum, and discord stays
  // empty. The width is the largest 32-bit unsigned value, and a height of 0 is accepted.
  auto b = parse_launcher_bundle(
      "update_mirrors = [{ url = \"https://only-url\" }, [\"only name\"], [\"n\", \"https://u\", \"extra\"], {}]\n"
      "links = [\"a\", \"r\", \"f\"]\nwindow_width = 4294967295\nwindow_height = 0\nunknown = { x = 1 }\n");
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b->update_mirrors.size(), 4u);
  EXPECT_EQ(b->update_mirrors[0], (UpdateMirrorEntry{"", "https://only-url"}));
  EXPECT_EQ(b->update_mirrors[1], (UpdateMirrorEntry{"only name", ""}));
  EXPECT_EQ(b->update_mirrors[2], (UpdateMirrorEntry{"n", "https://u"}));
  EXPECT_EQ(b->update_mirrors[3], (UpdateMirrorEntry{}));
  EXPECT_EQ(b->links.account, "a");
  EXPECT_EQ(b->links.register_, "r");
  EXPECT_EQ(b->links.forum, "f");
  EXPECT_EQ(b->links.discord, "");
  EXPECT_EQ(b->window_width, 4294967295u);
  EXPECT_EQ(b->window_height, 0u);
  EXPECT_EQ(b->project_name, "Arkhaven Project");
}

TEST(LauncherBundle, RefusesValuesOfTheWrongKind) {
  // 4294967296 is one more than the width accepted above. 750.0 is refused although it is a whole
  // number, because a TOML float is not taken for an integer. Errors inside lists and sections
  // name the full path, such as mirrors[0] or links.account.
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"window_width = -1", "key `window_width`: invalid value: integer `-1`, expected u32"},
      {"window_width = 4294967296", "key `window_width`: invalid value: integer `4294967296`, expected u32"},
      {"window_height = 750.0", "expected u32"},
      {"project_name = 1", "key `project_name`: invalid type: integer `1`, expected a string"},
      {"mirrors = { a = \"x\" }", "key `mirrors`: invalid type: map, expected a sequence"},
      {"mirrors = [1]", "key `mirrors[0]`"},
      {"[update_mirrors]\nname = \"x\"", "key `update_mirrors`: invalid type: map, expected a sequence"},
      {"update_mirrors = [\"x\"]", "expected struct UpdateMirrorEntry"},
      {"links = \"x\"", "expected struct LauncherLinks"},
      {"[links]\naccount = true", "key `links.account`: invalid type: boolean `true`, expected a string"},
      {"project_name = ", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto b = parse_launcher_bundle(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_NE(b.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << b.error();
  }
}

TEST(LauncherBundle, ShippedBundleReadsWithAValidManifestKey) {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so only a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  auto b = parse_launcher_bundle(BUILTIN_BUNDLE_TEXT);
  ASSERT_TRUE(b.ok()) << b.error();

  std::string key = decode_key(b->manifest_public_key);
  ASSERT_EQ(key.size(), 32u) << "not 64 lowercase hex digits: " << b->manifest_public_key;
  // 32 bytes of valid hex need not be a public key; this also requires them to encode a point of
  // the curve that libsodium accepts.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key.data())), 1);

  EXPECT_EQ(b->updater_version, "1.0.29");
  EXPECT_EQ(b->window_width, 1200u);
  EXPECT_EQ(b->window_height, 750u);
  EXPECT_EQ(b->update_server_url.rfind("https://", 0), 0u);
  EXPECT_EQ(b->site_url.rfind("https://", 0), 0u);
  // Moving the site or the update server to another host without the other fails here.
  EXPECT_EQ(host_of(b->site_url), host_of(b->update_server_url));
  EXPECT_TRUE(ends_with(b->home_hero_servers_url, "/api/home-hero-servers")) << b->home_hero_servers_url;
  // The size is asserted because mirrors[0] is used further down.
  ASSERT_EQ(b->mirrors.size(), 1u);
  // The feed addresses are whole strings in the bundle, so nothing but this check keeps them in
  // step with the update server's address.
  EXPECT_EQ(b->news_feed_url, b->update_server_url + "/updater/news.json");
  EXPECT_EQ(b->changelog_feed_url, b->update_server_url + "/updater/changelog.json");
  EXPECT_EQ(b->background_image_url, "");
  ASSERT_EQ(b->update_mirrors.size(), 2u);
  // The named list must repeat the two plain addresses in the same order: the update server first,
  // then its mirror.
  EXPECT_EQ(b->update_mirrors[0], (UpdateMirrorEntry{"Server EU", b->update_server_url}));
  EXPECT_EQ(b->update_mirrors[1], (UpdateMirrorEntry{"Server RU", b->mirrors[0]}));
  EXPECT_TRUE(ends_with(b->links.account, "/ru/login"));
  EXPECT_TRUE(ends_with(b->links.register_, "/ru/register"));
  EXPECT_TRUE(ends_with(b->links.forum, "/index.php"));
  EXPECT_TRUE(ends_with(b->links.donate, "/ru/donate"));
  for (const std::string* link : {&b->links.support, &b->links.telegram, &b->links.discord}) {
    EXPECT_EQ(link->rfind("https://", 0), 0u) << *link;
  }
}

TEST(LauncherBundle, TestBundleKeyMatchesTheTestSigningSeed) {
  ASSERT_GE(sodium_init(), 0);
  auto b = parse_launcher_bundle(testing::read_file(LAUNCHER_TEST_SUPPORT_DIR "/test_bundle.toml"));
  ASSERT_TRUE(b.ok()) << b.error();
  // A text file usually ends with a line break, and decode_key wants exactly 64 characters, so
  // trailing line breaks are removed first.
  std::string seed_hex = testing::read_file(LAUNCHER_TEST_SUPPORT_DIR "/test_signing_key.hex");
  while (!seed_hex.empty() && (seed_hex.back() == '\n' || seed_hex.back() == '\r')) seed_hex.pop_back();
  std::string seed = decode_key(seed_hex);
  ASSERT_EQ(seed.size(), 32u);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key pair follows entirely from the seed, so the public half can be computed here and
  // compared. Replacing the seed file or the key in the test bundle alone makes the test fail.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  EXPECT_EQ(decode_key(b->manifest_public_key), std::string(reinterpret_cast<const char*>(pk), sizeof pk));
}

TEST(LauncherPreviewFile, OwnKeysAtTheTopAndTheRestReadAsTheBundle) {
  // The spaces around the name must survive, since the path is returned as written and not
  // trimmed.
  auto p = parse_preview_file("launcher_logo_path = \" logo.png \"\n");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->bundle, defaults());
  EXPECT_EQ(p->launcher_logo_path, " logo.png ");
  EXPECT_EQ(p->background_image_path, "");

  // The preview's own key sits among ordinary bundle keys, and the unknown key with a date value
  // is passed over without an error.
  auto mixed = parse_preview_file(
      "project_name = \"P\"\nbackground_image_path = \"bg.jpg\"\nwindow_width = 800\nother = 1979-05-27\n"
      "[links]\nforum = \"https://f\"\n");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(mixed->bundle.project_name, "P");
  EXPECT_EQ(mixed->bundle.window_width, 800u);
  EXPECT_EQ(mixed->bundle.links.forum, "https://f");
  EXPECT_EQ(mixed->background_image_path, "bg.jpg");
}

TEST(LauncherPreviewFile, BundleKeysUnderASectionOfTheirOwnAreIgnored) {
  // The whole section is an unknown key, so its contents are not checked either: window_width = -5
  // passes here, while a negative width at the top level refuses the file.
  auto p = parse_preview_file("[bundle]\nproject_name = \"P\"\nlauncher_logo_path = \"l.png\"\nwindow_width = -5\n");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->bundle, defaults());
  EXPECT_EQ(p->launcher_logo_path, "");
}

TEST(LauncherPreviewFile, ReadsTheBuiltInTextExactlyAsTheBundleReaderDoes) {
  auto bundle = parse_launcher_bundle(BUILTIN_BUNDLE_TEXT);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // Parsing the same text through both readers catches a bundle key that only one of them handles.
  auto p = parse_preview_file(std::string(BUILTIN_BUNDLE_TEXT) + "\n");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->bundle, *bundle);
  // The lists and links are looked at directly as well, because two equally empty results would
  // also compare equal.
  EXPECT_EQ(p->bundle.update_mirrors.size(), 2u);
  EXPECT_FALSE(p->bundle.links.account.empty());
}

TEST(LauncherPreviewFile, RefusesTheWholeFileOnAnyWrongKind) {
  // An error in a bundle key refuses the file even when the preview's own keys are valid, as the
  // third case shows.
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"launcher_logo_path = 1", "key `launcher_logo_path`: invalid type: integer `1`, expected a string"},
      {"background_image_path = [\"a\"]", "key `background_image_path`: invalid type: sequence, expected a string"},
      {"launcher_logo_path = \"l\"\nwindow_width = -1", "key `window_width`"},
      {"[[update_mirrors]]\nname = 5", "key `update_mirrors[0].name`"},
      {"launcher_logo_path = \"l", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto p = parse_preview_file(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    // Only part of the message is compared, and a mismatch prints both the input and the full
    // error.
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << p.error();
  }
}

}  // namespace
}  // namespace launcher
