/*
 * Turns a reply's raw headers and body bytes into text. bodyText reads every Content-Type entry
 * through contentTypeOf, which splits each one into list items and takes the first item that names
 * a charset, else the first with a media type. charsetOf then maps that charset to UTF-8, US-ASCII
 * or Latin-1. UTF-8 and ASCII bodies are checked and returned unchanged, and Latin-1 bodies are
 * converted to UTF-8, so the result is always UTF-8 or an HttpFormatError.
 */
#include "platform/http_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tevano {
namespace {

// Only ASCII A-Z is folded and every other byte passes through as is, so comparisons do not depend
// on the locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

struct ContentType {
  std::string mediaType;               // lower case, "" when not declared
  std::optional<std::string> charset;  // lower case, unquoted
};

// The media type is the text before the first ';'. Parameters are scanned in order, and any
// without '=' are skipped. The first charset parameter wins: "Text/HTML; Charset=\"UTF-8\"" gives
// "text/html" and "utf-8".
ContentType parseContentType(std::string_view value) {
  ContentType result;
  auto semicolon = value.find(';');
  result.mediaType = lowered(trimWhiteSpace(value.substr(0, semicolon)));
  while (semicolon != std::string_view::npos) {
    auto start = semicolon + 1;
    semicolon = value.find(';', start);
    auto parameter =
        value.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start);
    auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equalsIgnoringCase(trimWhiteSpace(parameter.substr(0, equals)), "charset")) continue;
    auto charset = trimWhiteSpace(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
      charset = trimWhiteSpace(charset.substr(1, charset.size() - 2));
    }
    result.charset = lowered(charset);
    break;
  }
  return result;
}

// Splits a header value at the commas outside quoted strings.
std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash inside quotes skips the next character, so an escaped quote does not end the
    // quoted string. An empty value still yields one empty item.
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && value[i] == ',') {
      items.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(value.substr(start));
  return items;
}

// "Content-Type" as a receiver reads it. A repeated header comes as several entries or joined
// into one with ", "; the first media type that names a charset counts, else the first one.
ContentType contentTypeOf(const HttpHeaders& headers) {
  std::optional<ContentType> first;
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoringCase(name, "Content-Type")) continue;
    for (auto item : listItems(value)) {
      auto type = parseContentType(item);
      // Returning here means a charset in a later entry outranks an earlier entry that only names
      // a media type.
      if (type.charset) return type;
      if (!first && !type.mediaType.empty()) first = std::move(type);
    }
  }
  return first.value_or(ContentType{});
}

bool isJson(std::string_view mediaType) {
  // A suffix match such as "application/ld+json". The size test keeps a bare "+json" from
  // counting.
  return mediaType == "application/json" ||
         (mediaType.size() > 5 && mediaType.substr(mediaType.size() - 5) == "+json");
}

enum class Charset { utf8, latin1, ascii };

Charset charsetOf(const ContentType& type) {
  // With no declared charset, JSON defaults to UTF-8 and everything else to Latin-1.
  if (!type.charset) return isJson(type.mediaType) ? Charset::utf8 : Charset::latin1;
  const std::string& name = *type.charset;
  if (name == "utf-8" || name == "utf8") return Charset::utf8;
  if (name == "us-ascii" || name == "ascii" || name == "ansi_x3.4-1968" || name == "us") {
    return Charset::ascii;
  }
  // ISO-8859-1 under its other names, and every charset not known here.
  return Charset::latin1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int length;
    std::uint32_t min;
    std::uint32_t code;
    if ((b & 0xE0) == 0xC0) {
      // For example, bytes C3 A9 give code 0x03, then (0x03<<6)|0x29 = 0xE9, which is at least
      // min, so they are accepted. C0 80 decodes to 0, which is below 0x80, so this overlong form
      // is rejected.
      length = 2, min = 0x80, code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = b & 0x07;
    } else {
      return false;
    }
    // A multi-byte sequence cut off at the end of the body fails.
    if (i + length > bytes.size()) return false;
    for (int k = 1; k < length; ++k) {
      auto c = static_cast<std::uint8_t>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // A Latin-1 byte equals its code point, so 0xE9 becomes C3 A9 and 0x41 stays 'A'.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Returns the value of the first header whose name matches, ignoring case. It returns "" when the
// header is absent, which looks the same as an empty value.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string HttpResponse::bodyText() const {
  switch (charsetOf(contentTypeOf(headers))) {
    case Charset::utf8:
      // Throws on invalid bytes rather than replacing them.
      if (!isValidUtf8(body)) throw HttpFormatError("the reply body is not valid UTF-8");
      return body;
    case Charset::ascii:
      for (char c : body) {
        if (static_cast<std::uint8_t>(c) >= 0x80) {
          throw HttpFormatError("the reply body is not valid US-ASCII");
        }
      }
      return body;
    case Charset::latin1:
      return latin1ToUtf8(body);
  }
  // Only reached for a Charset value outside the three enumerators.
  return body;
}

}  // namespace tevano
