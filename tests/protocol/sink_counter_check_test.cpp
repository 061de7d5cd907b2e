// The stand-in sink's checks for long, fast streams: without keeping the
// audio it still counts and checksums it, and it finds silence put into the
// card player's test pattern, and losses, repeats and changed bytes.
#include "tests/protocol/ssync_fixture.h"

#include "sim/card_play/card_play.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace vellora_test;

// The card player's pattern from byte `offset`, `count` bytes of it.
void appendPattern(std::vector<uint8_t>& out, uint64_t offset, uint64_t count) {
  const std::vector<uint8_t> p = vsim::CardPlay::pattern(offset, count, 4);
  out.insert(out.end(), p.begin(), p.end());
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(SinkCounterCheck, FindsSilenceAndDisorderWithOrWithoutKeepingAudio) {
  VELLORA_REQUIRE_PRIVATE_NET();
  constexpr uint32_t kFrameBytes = 32;  // 8 channels of 32 bits
  constexpr uint64_t kBytes = 8 * 4800 * 4;
  constexpr uint64_t kHalf = kBytes / 2;
  struct Case {
    const char* what;
    bool keep;
    // The audio: the pattern's first kBytes with a change in the middle.
    uint64_t muteInserted;  // mute bytes put in after the first half
    uint64_t skipped;       // bytes left out after the first half
    uint64_t repeated;      // bytes of the first half played again
    bool changeByte;        // a byte of the second half changed
    uint64_t silences;
    uint64_t breaks;
    uint64_t resyncs;  // the pattern found again after a loss or repeat
  };
  const Case cases[] = {
      {"the pattern as played, kept", true, 0, 0, 0, false, 0, 0, 0},
      {"the pattern as played, not kept", false, 0, 0, 0, false, 0, 0, 0},
      {"one period of silence inside it", false, 480 * kFrameBytes, 0, 0, false, 1, 0, 0},
      {"a frame left out", false, 0, kFrameBytes, 0, false, 0, 1, 1},
      {"a frame played twice", false, 0, 0, kFrameBytes, false, 0, 1, 1},
      {"a byte changed", false, 0, 0, 0, true, 0, 1, 0},
      {"silence, then a byte changed", false, 480 * kFrameBytes, 0, 0, true, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> audio;
    appendPattern(audio, 0, kHalf);
    audio.insert(audio.end(), c.muteInserted, 0);
    appendPattern(audio, kHalf - c.repeated + c.skipped, kHalf + c.repeated - c.skipped);
    if (c.changeByte) audio[audio.size() - kHalf / 2] ^= 0x5A;

    vsim::SinkConfig config = pcmSink();
    config.keepAudio = c.keep;
    config.checkCounter = true;
    StreamRun r(config);
    ASSERT_TRUE(openTo(r.host, *r.sink, r.mode));
    ASSERT_TRUE(r.host.setSinkConfigure(kEight32At192k));
    ASSERT_TRUE(var1ms(r.host));
    r.host.setAudio(audio, 480 * kFrameBytes, 0);
    ASSERT_TRUE(connectHost(r.host));
    r.host.play();
    ASSERT_TRUE(eventually([&] { return r.host.allHandedOut(); }, std::chrono::seconds(30)));
    // The prefill's mute comes first, the source's silence after the audio.
    ASSERT_TRUE(r.sink->waitAudio(audio.size() + kFrameBytes, std::chrono::seconds(30)));
    r.host.disconnect();

    const vsim::SinkStats s = r.sink->stats();
    EXPECT_EQ(s.counterSilences, c.silences);
    EXPECT_EQ(s.counterSilenceBytes, c.muteInserted);
    EXPECT_EQ(s.counterBreaks, c.breaks);
    EXPECT_EQ(s.counterResyncs, c.resyncs);
    // The first difference lies after the prefill's mute, at the middle.
    if (c.silences + c.breaks == 0) {
      EXPECT_EQ(s.counterFirstDifference, UINT64_MAX);
    } else {
      EXPECT_GE(s.counterFirstDifference, kHalf);
      EXPECT_LT(s.counterFirstDifference, s.audioBytes);
    }
    EXPECT_GE(s.audioBytes, audio.size());
    const std::vector<uint8_t> kept = r.sink->audio();
    if (c.keep) {
      EXPECT_EQ(kept.size(), s.audioBytes);
      EXPECT_EQ(s.checksum, fnv1a(kept));
      EXPECT_FALSE(r.sink->packets().empty());
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(r.sink->packets().empty());
    }
  }
}

}  // namespace
