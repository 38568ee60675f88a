#include "user/control/server_error_markers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

TEST(ServerErrorMarkers, MatchesEveryMarkerInTheCaseItsListAllows) {
  const char* matching[] = {
      // Lowered in full: Cyrillic capitals match too.
      "Ошибка ЗАГРУЗКИ МАНИФЕСТА: сеть недоступна",
      "Ошибка чтения манифеста",
      "Ошибка Парсинга Манифеста: expected value",
      "МАНИФЕСТ НЕ НАЙДЕН на сервере",
      "Подпись MANIFEST.SIG не прочитана",
      "Ошибка При Загрузке Файла data.pak",
      // Lowered in ASCII only.
      "сервер ответил HTTP 404 Not Found",
      "Status 404",
      "Error Sending Request for url",
      "Connection refused (os error 111)",
      "Failed to connect to 127.0.0.1",
      "Connection reset by peer",
      "Connection timed out",
      "operation Timed Out",
      "read Timeout",
      "DNS error: no record",
      "error resolving host",
      "TLS handshake failed",
      "invalid peer Certificate",
      "Unexpected EOF while reading",
      "Broken Pipe",
  };
  for (const char* text : matching) EXPECT_TRUE(matches_server_marker(text)) << text;

  const char* other[] = {
      "Операция отменена", "Нет места на диске", "HTTP 500 Internal Server Error", "", "манифест устарел",
      "time out",  // the words apart are not the marker
      // The network list is matched with ASCII letters lowered only: capitals outside ASCII whose
      // lower-case form is an ASCII letter (KELVIN SIGN is "k", capital I with dot above is "i") do
      // not make a marker.
      "BRO\u212AEN PIPE",
      "read T\u0130MEOUT",
      // And Cyrillic look-alikes of Latin capitals are other letters.
      "\u0422IMEOUT",
  };
  for (const char* text : other) EXPECT_FALSE(matches_server_marker(text)) << text;
}

TEST(ServerErrorMarkers, EveryMarkerIsWrittenInLowerCase) {
  for (auto list : {server_markers_any_case(), server_markers_ascii_case()}) {
    for (std::string_view m : list) {
      for (char c : m) EXPECT_FALSE(c >= 'A' && c <= 'Z') << m;
      EXPECT_TRUE(matches_server_marker(m)) << m;
    }
  }
}

}  // namespace
}  // namespace launcher
