/*
 * Trims white space from both ends of a UTF-8 view by repeatedly removing one recognised space
 * sequence of one, two or three bytes. The result is a subview of the same buffer, so that buffer
 * must outlive it.
 */
#include "base/text.h"

#include <cstddef>
#include <initializer_list>

namespace tevano {

namespace {

// The length of the white-space character at the start of text, 0 if there is none.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(0);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  // Two-byte spaces, matched only when both bytes are present.
  if (text.size() >= 2 && b == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    const unsigned char c = byte(1);
    const unsigned char d = byte(2);
    if (b == 0xE1 && c == 0x9A && d == 0x80) return 3;  // U+1680
    if (b == 0xE2 && c == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0xE2 && c == 0x81 && d == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && c == 0x80 && d == 0x80) return 3;  // U+3000
    if (b == 0xEF && c == 0xBB && d == 0xBF) return 3;  // U+FEFF
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  // Tries the shortest tail first. One ASCII whitespace byte can never be the last byte of a
  // multi-byte sequence, and a longer tail counts only if it is exactly one whole space sequence.
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= length && leadingSpace(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tevano
