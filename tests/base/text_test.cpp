#include "base/text.h"

#include <gtest/gtest.h>

namespace tevano {
namespace {

TEST(TrimWhiteSpace, RemovesAsciiAndUnicodeSpacesAtBothEndsOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  K1 ", "K1"},
      {"\xC2\xA0K 1\xC2\xA0", "K 1"},        // no-break spaces; the inner blank stays
      {"\xEF\xBB\xBFK1", "K1"},              // a byte-order mark from a paste
      {"K1\xE2\x80\x83\xE3\x80\x80", "K1"},  // em space, ideographic space
      {"\xC3\xA7", "\xC3\xA7"},              // ç: not a space although it starts with C3
      {"\xC2", "\xC2"},                      // a cut sequence is left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace tevano
