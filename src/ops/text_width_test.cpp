#include "ops/text_width.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(TextWidth, ColumnsNotCodePoints) {
  struct Case {
    const char* text;
    size_t columns;
  } cases[] = {
      {"abc", 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},          // 日本: two wide characters
      {"e\xCC\x81", 1},                         // e + combining acute accent
      {"\xF0\x9F\x98\x80", 2},                  // an emoji
      {"a\tb", 3},                              // a control character shows as a blank
      {"a\xFF" "b", 3},                         // an invalid byte shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

TEST(TextWidth, FitCutsAtColumnsAndKeepsCharactersWhole) {
  EXPECT_EQ(fit_columns("short", 10), "short");
  EXPECT_EQ(fit_columns("line\nbreak", 20), "line break");
  EXPECT_EQ(fit_columns("abcdefghij", 5), "abcd\xE2\x80\xA6");
  // Wide characters are not split: 日本語 is 6 columns, 4 fit with the ellipsis in 5.
  EXPECT_EQ(fit_columns("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5), "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6");
  EXPECT_EQ(display_width(fit_columns("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4)), 3u);
}

}  // namespace
}  // namespace vesk
