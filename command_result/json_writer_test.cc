// SPDX-License-Identifier: Apache-2.0
#include "command_result/json_writer.h"

#include <gtest/gtest.h>

namespace dravelin {
namespace {

// Starts from an empty string, so the result is exactly what one call appends, quotes included.
std::string jsonString(std::string_view text) {
  std::string out;
  writeJsonString(out, text);
  return out;
}

TEST(JsonWriterTest, EscapesExactlyWhatJsonNeeds) {
  using namespace std::string_literals;
  // `text` owns its length so that a row can hold a NUL: "\0x"s keeps both characters, where the
  // plain literal would end at the NUL and give an empty text.
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c\td", R"("a\"b\\c\td")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\0x"s, R"("\u0000x")"},
      // Kept as they are: "/", U+007F and everything beyond ASCII.
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // U+D7FF and U+E000 surround the surrogates and share their lead byte.
      {"\xED\x9F\xBF\xEE\x80\x80", "\"\xED\x9F\xBF\xEE\x80\x80\""},
      // A cut-off sequence stays as it is.
      {"\xED\xA0", "\"\xED\xA0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
}

// The prefix must survive: a writer that assigned to `out` instead of appending would break the
// lists and envelopes built piece by piece in one string.
TEST(JsonWriterTest, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  writeJsonString(out, "v\n");
  EXPECT_EQ(out, R"({"k":"v\n")");
}

TEST(JsonWriterTest, WritesListsCompactly) {
  struct Case {
    std::vector<std::string> texts;
    std::string json;
  };
  // No texts and one empty text must differ, [] against [""]; the later rows check the comma
  // between elements and the escapes within them.
  const Case cases[] = {
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"a", "b"}, R"(["a","b"])"},
      {{"sdk-5.0.1.20-aarch64", "q\"", "t\t"}, R"(["sdk-5.0.1.20-aarch64","q\"","t\t"])"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since the writer never clears it.
    std::string out;
    writeJsonList(out, c.texts);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace dravelin
