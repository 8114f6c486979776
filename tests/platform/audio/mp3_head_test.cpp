/*
 * Checks readMp3Lead and isMp3Head on heads built by hand. frame() writes one MPEG frame header,
 * zeroed side information, an optional Xing/Info header with an encoder tag, and zero padding, and
 * id3() writes an ID3v2 tag to put before it. readMp3Lead reports the sample rate and how many
 * lead samples the decoder outputs, which is zero when an encoder tag states the delays. isMp3Head
 * tells an MP3 from other files, or waits for more bytes.
 */
#include "platform/audio/mp3_head.h"

#include <gtest/gtest.h>
#include <string>

namespace tevano::testing {
namespace {

// A first frame: MPEG-1 layer III, 128 kbit/s, `rate` index, stereo or mono; then its side
// information and, if given, a Xing/Info header (flags: frames and bytes) and an encoder tag.
std::string frame(int rateIndex = 0, bool mono = false, const std::string& header = "",
                  const std::string& encoder = "", int version = 3) {
  std::string bytes;
  bytes += static_cast<char>(0xff);
  bytes += static_cast<char>(0xe0 | (version << 3) | (1 << 1) | 1);
  bytes += static_cast<char>((9 << 4) | (rateIndex << 2));
  bytes += static_cast<char>(mono ? 0xc4 : 0x44);
  // The side information takes 32 or 17 bytes for MPEG-1 stereo or mono, and 17 or 9 for MPEG-2,
  // so the Xing/Info header comes right after it.
  const std::size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  bytes += std::string(sideInfo, '\0');
  if (!header.empty()) {
    bytes += header;
    bytes += std::string("\0\0\0\x03", 4);  // flags: frames, bytes
    // The frame count and byte count that the flags announce, four bytes each.
    bytes += std::string(8, '\x01');
    bytes += encoder;
    bytes += std::string(36, '\0');  // the rest of the tag (delay and padding at 21)
  }
  bytes += std::string(400, '\0');
  return bytes;
}

std::string id3(std::size_t size) {
  std::string tag = "ID3";
  tag += std::string("\x04\x00\x00", 3);
  // The size goes in four bytes of 7 bits each: 300 becomes 0, 0, 2, 44, since 2 * 128 + 44 = 300.
  tag += static_cast<char>((size >> 21) & 0x7f);
  tag += static_cast<char>((size >> 14) & 0x7f);
  tag += static_cast<char>((size >> 7) & 0x7f);
  tag += static_cast<char>(size & 0x7f);
  return tag + std::string(size, 'x');
}

TEST(Mp3Lead, TheDecoderOutputsTheDelaysOfAnUntaggedFileAndTrimsATaggedOne) {
  constexpr std::int64_t kUntagged = kLameEncoderDelay + kMp3DecoderDelay;  // 1105
  struct Case {
    const char* name;
    std::string head;
    bool found;
    int rate;
    std::int64_t samples;
    bool tagged;
  };
  // An untagged file keeps the 1105 delay samples in the output. A LAME tag after an Info or Xing
  // header has them trimmed, even behind an ID3v2 tag, while a Xing header with another encoder
  // string counts as untagged. WAV bytes, empty input, a cut-off ID3v2 tag and a free format layer
  // II header yield no lead.
  const Case cases[] = {
      {"untagged 44.1 kHz stereo", frame(), true, 44100, kUntagged, false},
      {"untagged 48 kHz mono", frame(1, true), true, 48000, kUntagged, false},
      {"untagged MPEG-2 24 kHz", frame(1, false, "", "", 2), true, 24000, kUntagged, false},
      {"LAME tag", frame(0, false, "Info", "LAME3.100"), true, 44100, 0, true},
      {"LAME tag, mono, Xing", frame(0, true, "Xing", "LAME3.99r"), true, 44100, 0, true},
      {"after an ID3v2 tag", id3(300) + frame(0, false, "Info", "LAME3.100"), true, 44100, 0, true},
      {"Xing without an encoder tag", frame(0, false, "Xing", "XXXX"), true, 44100, kUntagged,
       false},
      {"a WAV file", "RIFF" + std::string(400, '\0'), false, 0, 0, false},
      {"empty", "", false, 0, 0, false},
      {"an ID3v2 tag longer than the head", id3(300).substr(0, 100), false, 0, 0, false},
      {"free format layer II", std::string("\xff\xfd\x90\x44", 4) + std::string(64, '\0'), false, 0,
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lead = readMp3Lead(c.head);
    ASSERT_EQ(lead.has_value(), c.found);
    if (!lead) continue;
    EXPECT_EQ(lead->sampleRate, c.rate);
    EXPECT_EQ(lead->samples, c.samples);
    EXPECT_EQ(lead->tagged, c.tagged);
  }
}

TEST(Mp3Head, TellsAnMp3ByItsFirstBytesAndWaitsWhileTooFewAreThere) {
  struct Case {
    const char* name;
    std::string head;
    bool complete;
    std::optional<bool> mp3;
  };
  // isMp3Head answers nullopt while too few bytes are there to decide and more may come. Once
  // `complete` says no more will come, too few bytes give a plain false.
  const Case cases[] = {
      {"an ID3v2 tag", id3(10), false, true},
      {"a layer III frame", frame(), false, true},
      {"an MPEG-2 frame", frame(1, false, "", "", 2), false, true},
      {"a WAV file", "RIFF" + std::string(40, '\0'), false, false},
      {"an Ogg file", "OggS" + std::string(40, '\0'), false, false},
      {"too few yet", "ID", false, std::nullopt},
      {"a sync byte, too few yet", "\xff", false, std::nullopt},
      {"too few, and no more", "ID", true, false},
      {"nothing at all", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isMp3Head(c.head, c.complete), c.mp3);
  }
}

}  // namespace
}  // namespace tevano::testing
