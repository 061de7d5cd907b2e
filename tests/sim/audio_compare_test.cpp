// The one comparison of a recording with what was played, as the tests, the
// demo and "vellora-target-sim --compare" use it: whole frames of mute cut
// in among the played bytes are told from bytes lost, repeated, reordered or
// changed, and from mute that moves the samples off their frames.
#include "sim/target/audio_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/card_play/card_play.h"
#include "sim/target/target_program.h"

namespace {

using vsim::AudioVerdict;
using vsim::MuteRun;
using Bytes = std::vector<uint8_t>;

Bytes part(const Bytes& from, size_t begin, size_t end) {
  return Bytes(from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}
Bytes mute(size_t n, uint8_t byte = 0) { return Bytes(n, byte); }
Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes setAt(Bytes b, size_t at, std::initializer_list<uint8_t> to) {
  for (const uint8_t v : to) b[at++] = v;
  return b;
}

std::string describe(const std::vector<MuteRun>& runs) {
  std::string t;
  for (const MuteRun& r : runs) {
    t += "{at " + std::to_string(r.at) + ", " + std::to_string(r.bytes) + " bytes, rx " + std::to_string(r.rx) + "} ";
  }
  return t;
}

TEST(AudioCompare, CountsMuteOnlyInWholeFramesAndSaysWhereBytesWentWrong) {
  // 16-bit stereo: frames of 4 bytes.
  const Bytes p = vsim::CardPlay::pattern(0, 20000, 2);
  const size_t n = p.size();
  // The places the cases cut at hold no mute of their own, so that the
  // figures below are the only reading.
  for (const size_t at : {2000, 3000, 3600, 4000, 4002, 4004, 5000, 5998, 6000, 6004, 8000, 9000, 19000, 19003}) {
    ASSERT_NE(p[at], 0) << at;
    ASSERT_NE(p[at - 1], 0) << at;
  }
  // Played mute that holds a frame boundary (6000) and mute that holds none.
  const Bytes mutedAcross = setAt(p, 5998, {0, 0, 0, 0});
  const Bytes mutedInside = setAt(p, 6001, {0, 0});
  // A frame lost where the byte that follows it is 0: the 0 is played, not
  // mute cut in.
  size_t zeroAfter = 1000;
  while (zeroAfter + 8 < n &&
         !(p[zeroAfter + 4] == 0 && p[zeroAfter] != 0 && p[zeroAfter + 5] != 0 && p[zeroAfter - 1] != 0)) {
    zeroAfter += 4;
  }
  ASSERT_LT(zeroAfter + 8, n);
  // A frame lost where the played bytes go on with mute after a run cut in:
  // the played mute is counted as arrived, the run stays whole frames.
  const Bytes resumesMuted = setAt(p, 3600, {0, 0});
  // The same where the last lost byte is 0: the run is the received mute.
  const Bytes lostMuted = setAt(p, 3599, {0});
  // The end lost where the play goes on with mute: the tail is lost from the
  // frame boundary, the mute after it is all trailing.
  const Bytes endsMuted = setAt(p, 19000, {0, 0});
  // 8-bit stereo, frames of 2 bytes.
  const Bytes p8 = vsim::CardPlay::pattern(0, 20000, 1);
  // DSD, 4 bytes a sample, stereo: its mute is 0x69.
  const Bytes dsd = vsim::CardPlay::pattern(0, 16000, 4);
  ASSERT_NE(dsd[8000], 0x69);
  ASSERT_NE(dsd[7999], 0x69);

  struct Case {
    const char* what;
    Bytes played;
    Bytes received;
    uint32_t frame;
    uint8_t mute;
    AudioVerdict verdict;
    uint64_t offset;
    uint64_t trailing;
    std::vector<MuteRun> runs;
    uint64_t lost;
    uint64_t firstDifference;
    bool partFrame;
    const char* says;
  };
  const Case cases[] = {
      {"identical", p, p, 4, 0, AudioVerdict::Identical, 0, 0, {}, 0, n, false, " identical"},
      {"whole frames of mute before and after", p, join({mute(8), p, mute(12)}), 4, 0, AudioVerdict::Identical, 8, 12,
       {}, 0, n, false, " identical"},
      {"half a frame of mute before", p, join({mute(2), p, mute(4)}), 4, 0, AudioVerdict::Changed, 2, 4, {}, 0, 0,
       true, "part frame: 2 bytes of mute before the first played byte (frames of 4 bytes)"},
      {"a frame and a half of mute after", p, join({p, mute(6)}), 4, 0, AudioVerdict::Changed, 0, 6, {}, 0, n, true,
       "part frame: 6 bytes of mute after played byte 20000 (frames of 4 bytes)"},
      {"whole frames cut in", p, join({mute(4), part(p, 0, 4000), mute(800), part(p, 4000, n), mute(8)}), 4, 0,
       AudioVerdict::MuteInserted, 4, 8, {{4000, 800, 4004}}, 0, 4000, false,
       "mute inserted: 1 run, 800 bytes, at played byte 4000; nothing lost"},
      {"three runs cut in", p,
       join({part(p, 0, 2000), mute(100), part(p, 2000, 6000), mute(200), part(p, 6000, 9000), mute(300),
             part(p, 9000, n)}),
       4, 0, AudioVerdict::MuteInserted, 0, 0, {{2000, 100, 2000}, {6000, 200, 6100}, {9000, 300, 9300}}, 0, 2000,
       false, "mute inserted: 3 runs, 600 bytes, at played bytes 2000, 6000, 9000; nothing lost"},
      {"whole frames cut in inside a frame", p, join({part(p, 0, 4002), mute(4), part(p, 4002, n)}), 4, 0,
       AudioVerdict::Changed, 0, 0, {{4002, 4, 4002}}, 0, 4002, true,
       "part frame: 4 bytes of mute cut in at played byte 4002, received byte 4002 (frames of 4 bytes)"},
      {"half a frame cut in on a boundary", p, join({part(p, 0, 4000), mute(2), part(p, 4000, n)}), 4, 0,
       AudioVerdict::Changed, 0, 0, {{4000, 2, 4000}}, 0, 4000, true,
       "part frame: 2 bytes of mute cut in at played byte 4000"},
      // As long as played: the shift pushes the last 2 played bytes out.
      {"half a frame cut in, the recording as long as the play", p,
       join({part(p, 0, 4000), mute(2), part(p, 4000, n - 2)}), 4, 0, AudioVerdict::Changed, 0, 0, {{4000, 2, 4000}}, 2,
       4000, true, "the last 2 bytes played never arrived; mute inserted: 1 run, 2 bytes, at played byte 4000; part frame"},
      // Cut in before or after the played mute, the recording is the same:
      // the run goes on the boundary among it.
      {"whole frames cut in after played mute", mutedAcross,
       join({part(mutedAcross, 0, 6002), mute(8), part(mutedAcross, 6002, n)}), 4, 0, AudioVerdict::MuteInserted, 0, 0,
       {{6000, 8, 6000}}, 0, 6000, false, "mute inserted: 1 run, 8 bytes, at played byte 6000; nothing lost"},
      {"whole frames cut in before played mute", mutedAcross,
       join({part(mutedAcross, 0, 5998), mute(8), part(mutedAcross, 5998, n)}), 4, 0, AudioVerdict::MuteInserted, 0, 0,
       {{6000, 8, 6000}}, 0, 6000, false, "at played byte 6000; nothing lost"},
      {"whole frames cut in by played mute without a boundary", mutedInside,
       join({part(mutedInside, 0, 6003), mute(4), part(mutedInside, 6003, n)}), 4, 0, AudioVerdict::Changed, 0, 0,
       {{6003, 4, 6003}}, 0, 6003, true, "part frame: 4 bytes of mute cut in at played byte 6003"},
      {"one frame lost", p, join({part(p, 0, 4000), part(p, 4004, n)}), 4, 0, AudioVerdict::Lost, 0, 0, {}, 4, 4000,
       false, "4 bytes lost at played byte 4000"},
      {"one frame lost before a played 0", p, join({part(p, 0, zeroAfter), part(p, zeroAfter + 4, n)}), 4, 0,
       AudioVerdict::Lost, 0, 0, {}, 4, zeroAfter, false, "4 bytes lost at played byte"},
      {"one frame repeated", p, join({part(p, 0, 4004), part(p, 4000, n)}), 4, 0, AudioVerdict::Changed, 0, 0, {}, 0,
       4004, false, "first difference at byte 4004 (received byte 4004)"},
      {"a byte changed", p, setAt(p, 5000, {static_cast<uint8_t>(p[5000] ^ 0xFF)}), 4, 0, AudioVerdict::Changed, 0, 0,
       {}, 0, 5000, false, "first difference at byte 5000 (received byte 5000)"},
      {"a frame turned into mute", p, setAt(p, 5000, {0, 0, 0, 0}), 4, 0, AudioVerdict::Lost, 0, 0,
       {{5004, 4, 5000}}, 4, 5000, false, "4 bytes lost at played byte 5000; mute inserted: 1 run, 4 bytes"},
      {"a run cut in where frames were lost", p, join({part(p, 0, 3000), mute(400), part(p, 3600, n)}), 4, 0,
       AudioVerdict::Lost, 0, 0, {{3600, 400, 3000}}, 600, 3000, false,
       "600 bytes lost at played byte 3000; mute inserted: 1 run, 400 bytes, at played byte 3600"},
      {"a run cut in where frames were lost, the play going on with mute", resumesMuted,
       join({part(resumesMuted, 0, 3000), mute(400), part(resumesMuted, 3600, n)}), 4, 0, AudioVerdict::Lost, 0, 0,
       {{3600, 400, 3000}}, 600, 3000, false, "600 bytes lost at played byte 3000"},
      {"a run cut in where frames were lost, the last of them 0", lostMuted,
       join({part(lostMuted, 0, 3000), mute(400), part(lostMuted, 3600, n)}), 4, 0, AudioVerdict::Lost, 0, 0,
       {{3600, 400, 3000}}, 600, 3000, false, "600 bytes lost at played byte 3000"},
      {"the end lost where the play goes on with mute", endsMuted, join({part(endsMuted, 0, 19000), mute(8)}), 4, 0,
       AudioVerdict::Lost, 0, 8, {}, 1000, 19000, false, "the last 1000 bytes played never arrived"},
      {"the end lost", p, join({mute(4), part(p, 0, 19000), mute(2000)}), 4, 0, AudioVerdict::Lost, 4, 2000, {}, 1000,
       19000, false, "the last 1000 bytes played never arrived"},
      {"the end lost inside a frame, mute after", p, join({part(p, 0, 19002), mute(8)}), 4, 0, AudioVerdict::Changed, 0,
       8, {}, 998, 19002, true, "part frame: 8 bytes of mute after played byte 19002"},
      {"the start lost", p, join({mute(4), part(p, 700, n), mute(4)}), 4, 0, AudioVerdict::Lost, 4, 4, {}, 700, 0,
       false, "the first 700 bytes played never arrived"},
      {"256 samples lost, 8-bit", p8, join({part(p8, 0, 5000), part(p8, 5256, p8.size())}), 2, 0, AudioVerdict::Lost, 0,
       0, {}, 256, 5000, false, "256 bytes lost at played byte 5000"},
      {"256 samples repeated, 8-bit", p8, join({part(p8, 0, 5256), part(p8, 5000, p8.size())}), 2, 0,
       AudioVerdict::Changed, 0, 0, {}, 0, 5256, false, "first difference at byte 5256"},
      {"DSD mute around and cut in", dsd,
       join({mute(16, 0x69), part(dsd, 0, 8000), mute(800, 0x69), part(dsd, 8000, dsd.size()), mute(8, 0x69)}), 8,
       0x69, AudioVerdict::MuteInserted, 16, 8, {{8000, 800, 8016}}, 0, 8000, false,
       "mute inserted: 1 run, 800 bytes, at played byte 8000; nothing lost"},
      {"DSD, half a frame of its mute before", dsd, join({mute(12, 0x69), dsd}), 8, 0x69, AudioVerdict::Changed, 12, 0,
       {}, 0, 0, true, "part frame: 12 bytes of mute before the first played byte (frames of 8 bytes)"},
      {"DSD, PCM's mute instead of its own", dsd, join({mute(16), dsd}), 8, 0x69, AudioVerdict::Changed, 0, 0, {}, 0, 0,
       false, "first difference at byte 0"},
      {"more after the played bytes", p, join({p, mute(8), part(p, 0, 100)}), 4, 0, AudioVerdict::Changed, 0, 0, {}, 0,
       n, false, "bytes other than mute after the played ones"},
      {"something else", p, join({mute(8), Bytes(3000, 0x55)}), 4, 0, AudioVerdict::Changed, 8, 0, {}, 0, 0, false,
       "what arrived is not what was played"},
      {"frames of 0 bytes count as 1", p, join({mute(3), p}), 0, 0, AudioVerdict::Identical, 3, 0, {}, 0, n, false,
       " identical"},
      {"nothing but mute", p, mute(5000), 4, 0, AudioVerdict::Nothing, 5000, 0, {}, 0, 0, false,
       "nothing but mute arrived"},
      {"an empty recording", p, {}, 4, 0, AudioVerdict::Nothing, 0, 0, {}, 0, 0, false, "nothing arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vsim::AudioShape s = vsim::compareAudio(c.played, c.received, c.frame, c.mute);
    EXPECT_EQ(s.verdict, c.verdict) << s.text;
    EXPECT_EQ(s.offset, c.offset) << s.text;
    EXPECT_EQ(s.trailingMute, c.trailing) << s.text;
    EXPECT_EQ(describe(s.runs), describe(c.runs)) << s.text;
    EXPECT_EQ(s.cuts, c.runs.size()) << s.text;
    uint64_t inserted = 0;
    for (const MuteRun& r : c.runs) inserted += r.bytes;
    EXPECT_EQ(s.insertedBytes, inserted) << s.text;
    EXPECT_EQ(s.lostBytes, c.lost) << s.text;
    EXPECT_EQ(s.firstDifference, c.firstDifference) << s.text;
    EXPECT_EQ(s.partFrame, c.partFrame) << s.text;
    EXPECT_EQ(s.frameBytes, c.frame == 0 ? 1u : c.frame);
    EXPECT_EQ(s.nothingLost(), c.verdict == AudioVerdict::Identical || c.verdict == AudioVerdict::MuteInserted);
    EXPECT_NE(s.text.find(c.says), std::string::npos) << s.text;
    // What the line calls received is the recording between its leading
    // and trailing mute; where nothing changed, the played bytes less the
    // lost ones and with the runs.
    const uint64_t between = c.verdict == AudioVerdict::Nothing ? 0 : c.received.size() - c.offset - c.trailing;
    EXPECT_EQ(s.compared, between) << s.text;
    if (c.verdict != AudioVerdict::Changed && c.verdict != AudioVerdict::Nothing) {
      EXPECT_EQ(s.compared, c.played.size() - c.lost + inserted) << s.text;
    }
    EXPECT_EQ(s.checksum, vsim::audioChecksum(c.received.data() + std::min(c.offset, c.received.size()), between));
    EXPECT_EQ(s.text.rfind("played bytes=" + std::to_string(c.played.size()) + " checksum=", 0), 0u) << s.text;
    EXPECT_NE(s.text.find(" received bytes=" + std::to_string(between) + " "), std::string::npos) << s.text;
    if (c.verdict == AudioVerdict::Identical) {
      EXPECT_TRUE(s.text.ends_with(" identical")) << s.text;
      EXPECT_EQ(s.checksum, vsim::audioChecksum(c.played.data(), c.played.size()));
    } else {
      EXPECT_EQ(s.text.find("identical"), std::string::npos) << s.text;
    }
    EXPECT_EQ(s.text.find("part frame") != std::string::npos, c.partFrame) << s.text;
  }
}

// Recordings of tens of megabytes are compared at once: one pass, whatever
// the shape (a quadratic walk would take minutes here).
TEST(AudioCompare, LongRecordingsWithManyCutsAndLosses) {
  const Bytes p = vsim::CardPlay::pattern(0, 24u << 20, 4);
  Bytes r = mute(1000);
  r.reserve(p.size() + (4u << 20));
  uint64_t lost = 0;
  for (size_t at = 0; at < p.size(); at += 65536) {
    const size_t end = std::min(p.size(), at + 65536);
    if ((at / 65536) % 50 == 7) {
      r.insert(r.end(), p.begin() + static_cast<std::ptrdiff_t>(at) + 512, p.begin() + static_cast<std::ptrdiff_t>(end));
      lost += 512;
    } else {
      r.insert(r.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(end));
    }
    r.insert(r.end(), 3000, 0);
  }
  vsim::AudioShape s = vsim::compareAudio(p, r, 8);
  EXPECT_EQ(s.verdict, AudioVerdict::Lost) << s.text;
  EXPECT_EQ(s.lostBytes, lost);
  EXPECT_EQ(s.cuts, p.size() / 65536 - 1);
  EXPECT_EQ(s.offset, 1000u);
  // The same bytes, nothing lost: every played byte with the mute cut in.
  Bytes whole = mute(1000);
  for (size_t at = 0; at < p.size(); at += 65536) {
    whole.insert(whole.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                 p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), at + 65536)));
    whole.insert(whole.end(), 3000, 0);
  }
  s = vsim::compareAudio(p, whole, 8);
  EXPECT_EQ(s.verdict, AudioVerdict::MuteInserted) << s.text;
  EXPECT_EQ(s.cuts, p.size() / 65536 - 1);
  EXPECT_EQ(s.insertedBytes, 3000 * (p.size() / 65536 - 1));
  EXPECT_EQ(s.runs.size(), s.cuts);
  for (size_t k = 0; k < s.runs.size(); ++k) {
    EXPECT_EQ(s.runs[k].at, 65536 * (k + 1));
    EXPECT_EQ(s.runs[k].rx, 1000 + (65536 + 3000) * (k + 1) - 3000);
  }
}

}  // namespace
