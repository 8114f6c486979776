/*
 * Tests HttpResponse::header and bodyText, which decodes a body into UTF-8 text according to the
 * declared charset. reply() builds a 200 response with at most one Content-Type. UTF-8 applies
 * when it is declared (any case, quoted, with or without the hyphen) or when the type is JSON or
 * +json with no charset. ISO-8859-1 applies when declared, when the charset is unknown, or for
 * non-JSON types with no charset. Bytes that are invalid in the chosen set throw HttpFormatError
 * rather than being replaced.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace tevano {
namespace {

HttpResponse reply(std::optional<std::string> contentType, std::string body) {
  HttpResponse response;
  response.status = 200;
  if (contentType) response.headers.emplace_back("Content-Type", *contentType);
  response.body = std::move(body);
  return response;
}

// Names match without regard to case and the first matching header wins. A missing header gives an
// empty string, not an error.
TEST(HttpResponseHeader, MatchesNamesWithoutLetterCase) {
  HttpResponse response;
  response.headers = {{"content-TYPE", "text/plain"}, {"Content-Type", "second"}};
  EXPECT_EQ(response.header("Content-Type"), "text/plain");
  EXPECT_EQ(response.header("X-Missing"), "");
}

TEST(HttpResponseBodyText, DecodesInTheDeclaredCharacterSet) {
  struct Row {
    std::optional<std::string> contentType;
    std::string body;
    std::string text;
  };
  const std::vector<Row> rows = {
      // UTF-8, declared or implied by JSON
      {"application/json; charset=utf-8", "{\"a\":\"Şube\"}", "{\"a\":\"Şube\"}"},
      {"application/json", "\"Kadıköy\"", "\"Kadıköy\""},
      {"application/problem+json", "\"ğ\"", "\"ğ\""},
      {"Application/JSON ; Charset=\"UTF-8\"", "\"ü\"", "\"ü\""},
      {"text/plain; charset=utf8", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      // ISO-8859-1: declared, unknown, or anything that is not JSON without a charset
      {"application/json; charset=iso-8859-1", "\"G\xF6z\"", "\"Göz\""},
      {"application/json; charset=latin1", "\xFF", "ÿ"},
      {"application/json; charset=x-unknown", "\xE9", "é"},
      {"text/html", "<p>\xDC</p>", "<p>Ü</p>"},
      {std::nullopt, "\xA0", "\u00a0"},
      // US-ASCII
      {"application/json; charset=us-ascii", "{\"a\":1}", "{\"a\":1}"},
      // empty bodies
      {"application/json", "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& row : rows) {
    // Each failure is labelled with its content type and body.
    SCOPED_TRACE(row.contentType.value_or("(none)") + " / " + row.body);
    EXPECT_EQ(reply(row.contentType, row.body).bodyText(), row.text);
  }
}

// In the first row, JSON without a charset implies UTF-8, so a byte that is valid only in Latin-1
// is rejected rather than reinterpreted.
TEST(HttpResponseBodyText, InvalidBytesAreAFormatFailure) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"application/json", "\"G\xF6z\""},                       // Latin-1 byte
      {"application/json; charset=utf-8", "\xC0\xAF"},          // overlong "/"
      {"application/json; charset=utf-8", "\xED\xA0\x80"},      // surrogate
      {"application/json; charset=utf-8", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {"application/json; charset=utf-8", "\xE2\x82"},          // cut short
      {"application/json; charset=utf-8", "\x80"},              // lone continuation
      {"application/json; charset=us-ascii", "\"\xC3\xBC\""},   // not ASCII
  };
  for (const auto& [contentType, body] : rows) {
    SCOPED_TRACE(contentType);
    EXPECT_THROW(reply(contentType, body).bodyText(), HttpFormatError);
  }
}

}  // namespace
}  // namespace tevano
