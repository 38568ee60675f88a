/*
 * Checks the one-line JSON form of UI events in both directions. A table pairs events with their
 * exact text, and each line is read back and written again, so writer and reader are held to the
 * same names and types. Further tests feed the reader documents it must refuse, and give the
 * writer values that plain JSON cannot express.
 */
#include "user/channels/ui_event_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace launcher {
namespace {

// The comparison is on exact text, so the order of members counts as well as their values: "event"
// comes first, then the fields of that kind.
TEST(UiEventJson, EveryEventAsOneLine) {
  UpdaterVersionInfo offer{"1.0.30", "https://a.example/u.exe", "ab12", "новое", "https://a.example"};
  struct Case {
    UiEvent event;
    const char* json;
  };
  // Some rows look alike but differ. 33.3F must print as 33.3, not as the longer digits it has
  // once widened to double. The object in HeroServers comes out with "a" before "b" because
  // nlohmann::json keeps keys sorted. An unset hint is written as null, while an unset document
  // leaves its member out, so that it stays distinct from a document that is itself null.
  const Case cases[] = {
      {UiEvent::Status{"Проверка"}, R"({"event":"Status","text":"Проверка"})"},
      {UiEvent::Progress{33.3F, 100}, R"({"event":"Progress","file_percent":33.3,"total_percent":100.0})"},
      {UiEvent::Log{"строка"}, R"({"event":"Log","text":"строка"})"},
      {UiEvent::FileStarted{"data\\a.pak", "Основной"},
       R"({"event":"FileStarted","path":"data\\a.pak","server":"Основной"})"},
      {UiEvent::Labels{"a.pak", "1.0 MB/s  2 MB / 4 MB", ""},
       R"({"event":"Labels","file_label":"a.pak","transfer_text":"1.0 MB/s  2 MB / 4 MB","extra":""})"},
      {UiEvent::FileProgress{"a.pak", "2 MB", "1 MB/s", 50.5F},
       R"({"event":"FileProgress","path":"a.pak","downloaded_text":"2 MB","speed_text":"1 MB/s","percent":50.5})"},
      {UiEvent::FileDone{"a.pak"}, R"({"event":"FileDone","path":"a.pak"})"},
      {UiEvent::FilesCount{3, 7}, R"({"event":"FilesCount","done":3,"total":7})"},
      {UiEvent::Error{"сбой \"x\"\n"}, R"({"event":"Error","text":"сбой \"x\"\n"})"},
      {UiEvent::Done{}, R"({"event":"Done"})"},
      {UiEvent::Cancelled{}, R"({"event":"Cancelled"})"},
      {UiEvent::UpdateRunning{true}, R"({"event":"UpdateRunning","running":true})"},
      {UiEvent::SelfUpdateOffer{offer},
       R"({"event":"SelfUpdateOffer","offer":{"version":"1.0.30","url":"https://a.example/u.exe","sha256":"ab12","changelog":"новое","source_base_url":"https://a.example"}})"},
      {UiEvent::SourceReady{42, "Основной"}, R"({"event":"SourceReady","latency":42,"label":"Основной"})"},
      {UiEvent::HeroServers{nlohmann::json::parse(R"({"b":[1,2],"a":null})")},
       R"({"event":"HeroServers","value":{"a":null,"b":[1,2]}})"},
      {UiEvent::HeroServersError{"нет ответа"}, R"({"event":"HeroServersError","text":"нет ответа"})"},
      {UiEvent::ShowModal{"Заголовок", "Текст", "Подсказка"},
       R"({"event":"ShowModal","title":"Заголовок","message":"Текст","hint":"Подсказка"})"},
      {UiEvent::ShowModal{"Заголовок", "Текст", std::nullopt},
       R"({"event":"ShowModal","title":"Заголовок","message":"Текст","hint":null})"},
      {UiEvent::MirrorError{"HTTP 404", {{"A", "https://a"}, {"B", "https://b"}}},
       R"({"event":"MirrorError","error":"HTTP 404","mirrors":[{"name":"A","url":"https://a"},{"name":"B","url":"https://b"}]})"},
      {UiEvent::MirrorState{"https://a", ""}, R"({"event":"MirrorState","active_url":"https://a","preferred_url":""})"},
      {UiEvent::FeedDocument{"news", nlohmann::json::parse(R"([{"id":1}])")},
       R"({"event":"FeedDocument","feed":"news","document":[{"id":1}]})"},
      {UiEvent::FeedDocument{"news", nlohmann::json()}, R"({"event":"FeedDocument","feed":"news","document":null})"},
      {UiEvent::FeedDocument{"changelog", std::nullopt}, R"({"event":"FeedDocument","feed":"changelog"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_event_json(c.event), c.json);
    // Read back, the event writes the same line again.
    auto back = ui_event_from_json(nlohmann::json::parse(c.json));
    // The result holds either an event or an error, so it has to be checked before it is
    // dereferenced below.
    ASSERT_TRUE(back) << back.error();
    // Events are compared by kind and by their text rather than field by field; equal text covers
    // the fields that are written.
    EXPECT_EQ(back->index(), c.event.index());
    EXPECT_EQ(ui_event_json(*back), c.json);
  }
}

TEST(UiEventJson, ReadingRefusesMissingFieldsWrongTypesAndUnknownNames) {
  using nlohmann::json;
  // Each entry breaks one rule: not an object, no event name, an unknown name, a field absent or
  // of the wrong type. The counts must fit 32 unsigned bits, so -1 and 4294967296, which is 2^32,
  // are both refused. The last entry has a document but lacks the feed name, and only the document
  // is optional.
  const char* bad[] = {
      R"([1])",
      R"({"text":"x"})",
      R"({"event":"Nope"})",
      R"({"event":"Status"})",
      R"({"event":"Status","text":1})",
      R"({"event":"Progress","file_percent":"1","total_percent":2})",
      R"({"event":"FilesCount","done":-1,"total":2})",
      R"({"event":"FilesCount","done":4294967296,"total":2})",
      R"({"event":"UpdateRunning","running":1})",
      R"({"event":"ShowModal","title":"t","message":"m","hint":3})",
      R"({"event":"MirrorError","error":"e","mirrors":[{"name":"a"}]})",
      R"({"event":"SelfUpdateOffer","offer":{"version":"1"}})",
      R"({"event":"FeedDocument","document":[]})",
  };
  for (const char* text : bad) EXPECT_FALSE(ui_event_from_json(json::parse(text))) << text;
  // A null percentage reads as NaN; members it does not know are skipped.
  auto progress = ui_event_from_json(json::parse(R"({"event":"Progress","file_percent":null,"total_percent":5,"at_us":1})"));
  ASSERT_TRUE(progress);
  // This matches the writer, which puts null for a NaN percentage, so such an event can still be
  // read back.
  EXPECT_TRUE(std::isnan(progress->get_if<UiEvent::Progress>()->file_percent));
  EXPECT_EQ(progress->get_if<UiEvent::Progress>()->total_percent, 5);
}

TEST(UiEventJson, OddValuesStillGiveValidJson) {
  // JSON has no number for NaN or infinity, so both become null. Reading the line back therefore
  // gives NaN even where infinity was sent.
  EXPECT_EQ(
      ui_event_json(UiEvent::Progress{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}),
      R"({"event":"Progress","file_percent":null,"total_percent":null})");
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, the bytes ef bf bd. The
  // literals are split before "b" because it is a hex digit and would otherwise be taken into the
  // escape.
  EXPECT_EQ(ui_event_json(UiEvent::Log{"a\xff"
                                       "b"}),
            "{\"event\":\"Log\",\"text\":\"a\xef\xbf\xbd"
            "b\"}");
  // 2^100 is beyond what a 64-bit JSON integer can hold, so the writer stops at 2^64 - 1 =
  // 18446744073709551615 instead of wrapping round to 0.
  UiMillis huge = UiMillis(1) << 100;
  EXPECT_EQ(ui_event_json(UiEvent::SourceReady{huge, "x"}),
            R"({"event":"SourceReady","latency":18446744073709551615,"label":"x"})");
}

}  // namespace
}  // namespace launcher
