/*
 * Inspects the first bytes of an MP3 to tell whether they look like one, and to find its sample
 * rate and how much lead a decoder must still skip. Both functions parse the four-byte MPEG header
 * that comes right after an optional ID3v2 tag. readMp3Lead also looks past the side information
 * for a Xing or Info header and the encoder tag behind it.
 */
#include "platform/audio/mp3_head.h"

#include <array>

namespace tevano {
namespace {

std::uint8_t at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

std::optional<Mp3Lead> readMp3Lead(std::string_view head) {
  std::size_t frame = 0;
  if (head.size() >= 10 && head.substr(0, 3) == "ID3") {
    // The tag's size is syncsafe: 7 bits a byte; a footer adds 10 more.
    const std::size_t size = (static_cast<std::size_t>(at(head, 6) & 0x7f) << 21) |
                             (static_cast<std::size_t>(at(head, 7) & 0x7f) << 14) |
                             (static_cast<std::size_t>(at(head, 8) & 0x7f) << 7) |
                             static_cast<std::size_t>(at(head, 9) & 0x7f);
    // Size bytes 00 00 02 01 give (2 << 7) | 1 = 257, so the frame starts at 10 + 257 = 267, or at
    // 277 when the footer flag is set.
    frame = 10 + size + ((at(head, 5) & 0x10) ? 10 : 0);
  }
  if (frame + 4 > head.size()) return std::nullopt;
  const std::uint8_t b1 = at(head, frame + 1);
  const std::uint8_t b2 = at(head, frame + 2);
  const std::uint8_t b3 = at(head, frame + 3);
  const bool sync = at(head, frame) == 0xff && (b1 & 0xe0) == 0xe0;
  const int version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = (b1 >> 1) & 3;    // 1: layer III
  const int rateIndex = (b2 >> 2) & 3;
  if (!sync || version == 1 || layer != 1 || rateIndex == 3) return std::nullopt;
  constexpr std::array<int, 3> kRates{44100, 48000, 32000};
  Mp3Lead lead;
  // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: rate index 0 gives 44100, 22050 or
  // 11025.
  lead.sampleRate = kRates[static_cast<std::size_t>(rateIndex)] >> (version == 3   ? 0
                                                                    : version == 2 ? 1
                                                                                   : 2);
  const bool mono = ((b3 >> 6) & 3) == 3;
  const std::size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::size_t xing = frame + 4 + sideInfo;
  // Without a usable tag, the whole lead of 576 + 529 = 1105 samples is left to skip.
  lead.samples = kLameEncoderDelay + kMp3DecoderDelay;
  if (xing + 8 > head.size()) return lead;
  const auto id = head.substr(xing, 4);
  if (id != "Xing" && id != "Info") return lead;
  const std::uint8_t flags = at(head, xing + 7);
  std::size_t lame = xing + 8;
  // With all four flags set, the encoder tag starts 8 + 112 = 120 bytes after the Xing id.
  if (flags & 1) lame += 4;    // frames
  if (flags & 2) lame += 4;    // bytes
  if (flags & 4) lame += 100;  // seek table
  if (flags & 8) lame += 4;    // quality
  if (lame + 24 > head.size()) return lead;
  const auto encoder = head.substr(lame, 4);
  if (encoder != "LAME" && encoder != "Lavc" && encoder != "Lavf") return lead;
  // The tag's delay and padding: 12 bits each, 21 bytes into it. GStreamer trims by them.
  lead.tagged = true;
  lead.samples = 0;
  return lead;
}

std::optional<bool> isMp3Head(std::string_view head, bool complete) {
  if (head.size() < 4) {
    if (complete) return false;
    // Too few bytes to tell: empty input, "I" or "ID" may still become a tag and so wait, while a
    // first byte other than 0xff rules an MP3 out.
    if (std::string_view("ID3").substr(0, head.size()) == head) return std::nullopt;
    if (!head.empty() && at(head, 0) != 0xff) return false;
    return std::nullopt;
  }
  if (head.substr(0, 3) == "ID3") return true;
  const std::uint8_t b1 = at(head, 1);
  const std::uint8_t b2 = at(head, 2);
  const bool sync = at(head, 0) == 0xff && (b1 & 0xe0) == 0xe0;
  const int version = (b1 >> 3) & 3;
  const int layer = (b1 >> 1) & 3;
  const int bitrate = (b2 >> 4) & 15;
  const int rate = (b2 >> 2) & 3;
  return sync && version != 1 && layer == 1 && bitrate != 15 && rate != 3;
}

}  // namespace tevano
