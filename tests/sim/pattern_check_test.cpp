// The streaming check of the card player's pattern: what it calls mute put
// in, a loss, a change, and where it says the first difference is, for
// streams cut into pieces of any size.
#include "sim/card_play/pattern_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/card_play/card_play.h"

namespace {

using vsim::CardPlay;
using vsim::PatternCheck;

constexpr uint64_t kPlayed = 48000;
constexpr uint64_t kLead = 960;  // the stream's mute start

// The first offset after `from` where the pattern has a 0 byte.
uint64_t zeroAfter(const std::vector<uint8_t>& p, uint64_t from) {
  return static_cast<uint64_t>(std::find(p.begin() + static_cast<std::ptrdiff_t>(from), p.end(), 0) - p.begin());
}

struct Expect {
  uint64_t matched;
  uint64_t muteRuns;
  uint64_t muteBytes;
  uint64_t losses;
  uint64_t changes;
  uint64_t resyncs;
  uint64_t firstDifference;  // in the played bytes (the lead added below); UINT64_MAX: none
  bool complete;
  bool exact;
};

void expectCounts(const PatternCheck& check, const Expect& e) {
  const PatternCheck::Counts c = check.counts();
  EXPECT_EQ(c.leadingMute, kLead);
  EXPECT_EQ(c.matched, e.matched);
  EXPECT_EQ(c.muteRuns, e.muteRuns);
  EXPECT_EQ(c.muteBytes, e.muteBytes);
  EXPECT_EQ(c.losses, e.losses);
  EXPECT_EQ(c.changes, e.changes);
  EXPECT_EQ(c.resyncs, e.resyncs);
  EXPECT_EQ(c.firstDifference, e.firstDifference == UINT64_MAX ? UINT64_MAX : kLead + e.firstDifference);
  EXPECT_EQ(check.complete(), e.complete);
  EXPECT_EQ(check.exact(), e.exact);
  EXPECT_EQ(check.offsetKnown(), e.resyncs == 0);
}

TEST(PatternCheck, TellsMutePutInFromLossesAndChanges) {
  const std::vector<uint8_t> p = CardPlay::pattern(0, kPlayed + 64, 1);
  // Places where the pattern itself holds a 0 byte: mute put in just
  // before or after one must still count whole.
  const uint64_t zero = zeroAfter(p, 1000);
  ASSERT_LT(zero + 2, kPlayed);
  ASSERT_NE(p[zero + 1], 0);

  using Bytes = std::vector<uint8_t>;
  auto cut = [&](uint64_t from, uint64_t to) {
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes mute480(480, 0);
  Bytes changed = cut(0, kPlayed);
  changed[30000] ^= 0x40;
  Bytes mutedInPlace = cut(0, kPlayed);
  std::fill(mutedInPlace.begin() + 20000, mutedInPlace.begin() + 20480, 0);
  Bytes noise(4000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 1);
  constexpr uint64_t N = UINT64_MAX;

  const struct {
    const char* what;
    Bytes played;
    Expect e;
  } cases[] = {
      {"as played", cut(0, kPlayed), {kPlayed, 0, 0, 0, 0, 0, N, true, true}},
      {"mute put in", join({cut(0, 10000), mute480, cut(10000, kPlayed)}),
       {kPlayed, 1, 480, 0, 0, 0, 10000, true, false}},
      // Mute bytes are all alike: the run starts after the pattern's 0 either way.
      {"mute put in before a 0 of the pattern", join({cut(0, zero), mute480, cut(zero, kPlayed)}),
       {kPlayed, 1, 480, 0, 0, 0, zero + 1, true, false}},
      {"mute put in after a 0 of the pattern", join({cut(0, zero + 1), mute480, cut(zero + 1, kPlayed)}),
       {kPlayed, 1, 480, 0, 0, 0, zero + 1, true, false}},
      {"bytes lost", join({cut(0, 20000), cut(20037, kPlayed)}),
       {kPlayed - 37, 0, 0, 1, 0, 1, 20000, false, false}},
      {"bytes lost under mute", join({cut(0, 20000), mute480, cut(20037, kPlayed)}),
       {kPlayed - 37, 0, 0, 1, 0, 1, 20000, false, false}},
      {"bytes repeated", join({cut(0, 20000), cut(19936, kPlayed)}),
       {kPlayed + 64, 0, 0, 1, 0, 1, 20000, false, false}},
      {"a byte changed", changed, {kPlayed - 1, 0, 0, 0, 1, 0, 30000, true, false}},
      {"mute in place of bytes", mutedInPlace, {kPlayed - 480, 0, 0, 0, 1, 0, 20000, true, false}},
      {"the end cut off", cut(0, kPlayed - 100), {kPlayed - 100, 0, 0, 0, 0, 0, N, false, false}},
      {"noise for the end", join({cut(0, 40000), noise}), {40000, 0, 0, 1, 0, 0, 40000, false, false}},
      {"the first bytes lost", cut(5, kPlayed), {kPlayed - 5, 0, 0, 1, 0, 1, 0, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream(kLead, 0);
    stream.insert(stream.end(), c.played.begin(), c.played.end());
    stream.insert(stream.end(), 700, 0);  // the stream's mute end
    // Where the stream is cut into pieces makes no difference.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
      SCOPED_TRACE(piece);
      PatternCheck check(kPlayed);
      for (size_t at = 0; at < stream.size(); at += piece) {
        check.feed(stream.data() + at, std::min(piece, stream.size() - at));
      }
      expectCounts(check, c.e);
    }
  }
  // Once the played bytes are in, what follows is not the play's.
  Bytes stream(kLead, 0);
  stream.insert(stream.end(), p.begin(), p.begin() + kPlayed);
  stream.insert(stream.end(), noise.begin(), noise.end());
  PatternCheck check(kPlayed);
  check.feed(stream.data(), stream.size());
  expectCounts(check, {kPlayed, 0, 0, 0, 0, 0, N, true, true});
}

}  // namespace
