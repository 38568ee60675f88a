#pragma once
// Boot record and game-server panel document with texts far longer than any real bundle or feed
// holds, for the layout's tests and pictures.
#include <nlohmann/json.hpp>
#include <string>

#include "support/page_harness.hpp"

namespace launcher::testing {

inline const std::string kLongWord(90, 'W');

inline nlohmann::json long_text_record(const std::string& lang) {
  using nlohmann::json;
  json r = basic_boot_record();
  r["langCode"] = lang;
  r["projectTitle"] = "Korvex Project: the Seasonal Championship Edition of the Northern Realms";
  r["versionText"] =
      "v1.0.29-beta.20261216+build.7781.sha.0f3c9a7e5b2d4c1a9e8f7b6a5d4c3b2a1f0e9d8c"
      ".hotfix-for-the-winter-festival-and-the-guild-wars-season-results";
  r["serverPanel"] = true;
  r["newsFeedData"] = {{{"id", 1},
                        {"date", "2026-12-16T12:00:00.000000000+00:00/" + kLongWord},
                        {"title", "Title " + kLongWord},
                        {"text", "Text " + kLongWord + "\nhttps://korvex.example/" + kLongWord},
                        {"link", "https://korvex.example/news/1"}}};
  r["changelogFeedData"] = {{{"id", "c1"},
                             {"date", kLongWord},
                             {"title", kLongWord},
                             {"body", kLongWord + "\nline two " + kLongWord},
                             {"footer", kLongWord}}};
  return r;
}

inline nlohmann::json long_text_panel() {
  using nlohmann::json;
  return {{"rows",
           {{{"href", "https://korvex.example/servers/aden"},
             {"status", "NEW"},
             {"status_label", "Registration is open until the end of the winter festival season"},
             {"display", {{"name", "Aden Classic Interlude Extended Edition"}, {"rate", "x1000000"}}},
             {"secondaries", {{{"type", "lang"}, {"text", "RU / EN / UA / DE / FR / PL / " + kLongWord}}}}},
            {{"status", "SOON"},
             {"status_label", kLongWord},
             {"display", {{"single_label", "Giran"}}}},
            // A badge of the usual length, beside the long ones.
            {{"status", "MAIN"},
             {"status_label", "Main"},
             {"display", {{"name", "Oren"}, {"rate", "x50"}}},
             {"secondaries", {{{"type", "running_days"}, {"caption", "Running for 214 days"}}}}}}}};
}

}  // namespace launcher::testing
