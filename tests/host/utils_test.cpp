/*
 * Tests Utf8FromWide over null, empty, ASCII, non-ASCII and surrogate input; invalid UTF-16 gives
 * empty text rather than partial text.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <string>

namespace tevano::host {
namespace {

TEST(Utf8FromWideTest, ConvertsValidTextAndGivesEmptyTextOtherwise) {
  struct Case {
    const wchar_t* input;
    std::string expected;
  };
  // A high surrogate with no low one after it, between valid letters. The whole result is empty,
  // not "ab".
  const wchar_t loneHigh[] = {L'a', 0xD800, L'b', 0};
  const wchar_t loneLow[] = {0xDC00, 0};
  const Case cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"Tevano", "Tevano"},
      {L"first arg", "first arg"},
      {L"Ba\u015flat", "Ba\xc5\x9flat"},
      {L"\U0001F3B5", "\xf0\x9f\x8e\xb5"},  // a surrogate pair
      {loneHigh, ""},
      {loneLow, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8FromWide(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tevano::host
