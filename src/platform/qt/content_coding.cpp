/*
 * Undoes HTTP content codings on a whole reply body and reads Content-Length values. decode walks
 * the Content-Encoding list from last to first and hands each coding to a zlib or Brotli loop.
 * Each loop fills a fixed buffer and appends it under a byte limit. Every decoding failure throws
 * HttpTransportError with a short reason.
 */
#include "platform/qt/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <limits>
#include <memory>
#include <vector>

#include "platform/http_client.h"

namespace tevano::content_coding {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, since a non-blank character was already found.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // The <= lets a trailing comma yield one last, empty item, which is dropped; "a,,b" gives a and
  // b.
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    const auto item =
        trimmed(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

[[noreturn]] void fail(const std::string& why) {
  throw HttpTransportError("the reply body cannot be decoded: " + why);
}

void appendChecked(std::string& out, const unsigned char* bytes, std::size_t size,
                   std::size_t limit) {
  // The check subtracts so it cannot overflow; out never exceeds limit, so limit - out.size()
  // cannot wrap.
  if (size > limit - out.size()) fail("larger than " + std::to_string(limit) + " bytes decoded");
  out.append(reinterpret_cast<const char*>(bytes), size);
}

// One zlib-family stream per call; gzip may hold several members back to back.
std::string inflateAll(const std::string& body, int windowBits, bool members, std::size_t limit) {
  // avail_in is a uInt, so a larger body could not be handed to zlib in one go.
  if (body.size() > std::numeric_limits<uInt>::max()) fail("too large to decode");
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) fail("no decoder");
  // inflateEnd runs on every exit, including each throw from fail.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  unsigned char buffer[16384];
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int status = inflate(&stream, Z_NO_FLUSH);
    // The output of each call is kept before its status is judged.
    appendChecked(out, buffer, sizeof buffer - stream.avail_out, limit);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) return out;
      const auto* next = stream.next_in;
      // Input left after a stream's end is allowed only for gzip, and only when it begins with the
      // two bytes that open a gzip member. inflateReset then decodes that member.
      if (!members || stream.avail_in < 2 || next[0] != 0x1f || next[1] != 0x8b) {
        fail("bytes after the end of the data");
      }
      inflateReset(&stream);
      continue;
    }
    // All input used without reaching the end means the body was cut short.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) fail("the data ends early");
    // No progress with input and room left: nothing more will come of it.
    if (status == Z_BUF_ERROR && stream.avail_out != 0) fail("corrupt data");
    if (status != Z_OK && status != Z_BUF_ERROR) fail(stream.msg ? stream.msg : "corrupt data");
  }
}

std::string gunzip(const std::string& body, std::size_t limit) {
  // Adding 16 to windowBits makes zlib expect a gzip wrapper.
  return inflateAll(body, 15 + 16, true, limit);
}

// "deflate" is meant as zlib data; some servers send the raw stream.
std::string inflateDeflate(const std::string& body, std::size_t limit) {
  // A zlib header has compression method 8 in the low nibble of its first byte, and its first two
  // bytes, read big-endian, are a multiple of 31. Otherwise -15 tells zlib there is no header.
  const bool zlibHeader =
      body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0f) == 8 &&
      ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 == 0;
  return inflateAll(body, zlibHeader ? 15 : -15, false, limit);
}

std::string unbrotli(const std::string& body, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) fail("no decoder");
  const auto* in = reinterpret_cast<const uint8_t*>(body.data());
  std::size_t availableIn = body.size();
  std::string out;
  uint8_t buffer[16384];
  for (;;) {
    uint8_t* next = buffer;
    std::size_t availableOut = sizeof buffer;
    const auto result = BrotliDecoderDecompressStream(state.get(), &availableIn, &in, &availableOut,
                                                      &next, nullptr);
    appendChecked(out, buffer, sizeof buffer - availableOut, limit);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after a complete Brotli stream are refused, as for zlib data.
        if (availableIn != 0) fail("bytes after the end of the data");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer was full; the next turn appends it and goes on.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        fail("the data ends early");
      case BROTLI_DECODER_RESULT_ERROR:
        fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace

std::string decode(std::string_view codings, std::string body, std::size_t limit) {
  const auto items = listItems(codings);
  // Codings are applied in listed order, so they are undone from the last: "gzip, br" is
  // unbrotlied first, then gunzipped.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto coding = lowered(*it);
    if (coding == "identity") continue;
    if (body.empty()) return body;  // nothing was coded (a reply without content)
    if (coding == "gzip" || coding == "x-gzip") {
      body = gunzip(body, limit);
    } else if (coding == "deflate") {
      body = inflateDeflate(body, limit);
    } else if (coding == "br") {
      body = unbrotli(body, limit);
    } else {
      // An unknown coding throws rather than pass coded bytes on as plain.
      fail("unknown coding " + coding);
    }
  }
  return body;
}

std::optional<std::size_t> announcedLength(std::string_view value) {
  std::optional<std::size_t> length;
  for (auto item : listItems(value)) {
    // At most 18 digits keeps the value below 10^18, so stoull cannot overflow; signs, inner
    // spaces and other text are refused.
    if (item.size() > 18 || item.find_first_not_of("0123456789") != std::string_view::npos) {
      throw HttpTransportError("the reply has an unusable Content-Length");
    }
    const auto n = static_cast<std::size_t>(std::stoull(std::string(item)));
    // Equal repeats such as "42, 42" collapse into one value, and differing ones throw. A blank
    // value gives nullopt.
    if (length && *length != n) {
      throw HttpTransportError("the reply has two different Content-Length values");
    }
    length = n;
  }
  return length;
}

}  // namespace tevano::content_coding
