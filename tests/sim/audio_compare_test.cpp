// The one comparison of a recording with what was played, as the tests, the
// demo and "vellora-target-sim --compare" use it: mute cut in among the
// played bytes is told from bytes lost, repeated, reordered or changed.
#include "sim/target/audio_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/card_play/card_play.h"
#include "sim/target/target_program.h"

namespace {

using vsim::AudioVerdict;
using Bytes = std::vector<uint8_t>;

// The card player's 16-bit frame counter: it holds mute bytes of its own
// (the high byte of every sample below 256, the low byte of each multiple
// of 256), as real audio may.
const Bytes& played() {
  static const Bytes p = vsim::CardPlay::pattern(0, 20000, 2);
  return p;
}

Bytes part(const Bytes& from, size_t begin, size_t end) {
  return Bytes(from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}
Bytes mute(size_t n, uint8_t byte = 0) { return Bytes(n, byte); }
Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes changedAt(Bytes b, size_t at, uint8_t to) {
  b[at] = to;
  return b;
}

TEST(AudioCompare, TellsInsertedMuteFromLostRepeatedAndChangedBytes) {
  const Bytes& p = played();
  const size_t n = p.size();
  // Played bytes 1022 and 1023 are 0x00 0x02 (sample 511 holds 512).
  ASSERT_EQ(p[1022], 0);
  const Bytes startsMute = join({mute(10), p});
  struct Case {
    const char* what;
    Bytes played;
    Bytes received;
    uint8_t mute;
    AudioVerdict verdict;
    uint64_t offset;
    uint64_t cuts;
    uint64_t inserted;
    uint64_t lost;
    uint64_t firstDifference;
    const char* says;
  };
  const Case cases[] = {
      {"identical", p, p, 0, AudioVerdict::Identical, 0, 0, 0, 0, n, " identical"},
      {"identical with mute around", p, join({mute(5), p, mute(7)}), 0, AudioVerdict::Identical, 5, 0, 0, 0, n,
       " identical"},
      {"played mute at the start lines up with the leading mute", startsMute, join({mute(50), startsMute}), 0,
       AudioVerdict::Identical, 50, 0, 0, 0, n + 10, " identical"},
      {"one run inserted", p, join({mute(3), part(p, 0, 4000), mute(800), part(p, 4000, n), mute(2)}), 0,
       AudioVerdict::MuteInserted, 3, 1, 800, 0, 4000, "mute inserted: 1 run, 800 bytes, at played byte 4000; nothing lost"},
      {"three runs inserted", p,
       join({part(p, 0, 2000), mute(100), part(p, 2000, 6000), mute(200), part(p, 6000, 9000), mute(300),
             part(p, 9000, n)}),
       0, AudioVerdict::MuteInserted, 0, 3, 600, 0, 2000,
       "mute inserted: 3 runs, 600 bytes, at played bytes 2000, 6000, 9000; nothing lost"},
      // Where the played bytes hold mute next to the run, the run is
      // counted after them: the same shape either way.
      {"a run inserted before played mute", p, join({part(p, 0, 1022), mute(500), part(p, 1022, n)}), 0,
       AudioVerdict::MuteInserted, 0, 1, 500, 0, 1023, "at played byte 1023; nothing lost"},
      {"a run inserted after played mute", p, join({part(p, 0, 1023), mute(500), part(p, 1023, n)}), 0,
       AudioVerdict::MuteInserted, 0, 1, 500, 0, 1023, "at played byte 1023; nothing lost"},
      {"a run inserted with another mute byte", p,
       join({mute(10, 0x69), part(p, 0, 5000), mute(300, 0x69), part(p, 5000, n), mute(4, 0x69)}), 0x69,
       AudioVerdict::MuteInserted, 10, 1, 300, 0, 5000, "1 run, 300 bytes, at played byte 5000; nothing lost"},
      {"a run lost inside", p, join({mute(4), part(p, 0, 3000), part(p, 3600, n)}), 0, AudioVerdict::Lost, 4, 0, 0,
       600, 3000, "600 bytes lost at played byte 3000"},
      {"a run lost where mute was inserted", p, join({part(p, 0, 3000), mute(400), part(p, 3600, n)}), 0,
       AudioVerdict::Lost, 0, 1, 400, 600, 3000, "600 bytes lost at played byte 3000; mute inserted: 1 run, 400"},
      {"a byte turned into mute", p, changedAt(p, 5000, 0), 0, AudioVerdict::Lost, 0, 1, 1, 1, 5000,
       "1 byte lost at played byte 5000"},
      {"the end lost", p, join({mute(4), part(p, 0, n - 1000), mute(2000)}), 0, AudioVerdict::Lost, 4, 0, 0, 1000,
       n - 1000, "the last 1000 bytes played never arrived"},
      {"the start lost", p, join({mute(4), part(p, 700, n), mute(4)}), 0, AudioVerdict::Lost, 4, 0, 0, 700, 0,
       "the first 700 bytes played never arrived"},
      {"a byte changed", p, changedAt(p, 5000, static_cast<uint8_t>(p[5000] ^ 0xFF)), 0, AudioVerdict::Changed, 0, 0,
       0, 0, 5000, "first difference at byte 5000 (received byte 5000)"},
      {"a block repeated", p, join({part(p, 0, 6000), part(p, 5000, 6000), part(p, 6000, n)}), 0,
       AudioVerdict::Changed, 0, 0, 0, 0, 6000, "first difference at byte 6000"},
      {"two blocks swapped", p, join({part(p, 0, 2000), part(p, 3000, 4000), part(p, 2000, 3000), part(p, 4000, n)}),
       0, AudioVerdict::Changed, 0, 0, 0, 0, 2000, "first difference at byte 2000"},
      {"more after the played bytes", p, join({p, mute(10), part(p, 0, 100)}), 0, AudioVerdict::Changed, 0, 0, 0, 0,
       n, "bytes other than mute after the played ones"},
      {"something else", p, join({mute(8), Bytes(3000, 0x55)}), 0, AudioVerdict::Changed, 8, 0, 0, 0, 0,
       "what arrived is not what was played"},
      {"the wrong mute byte", p, join({mute(10, 0x69), p}), 0, AudioVerdict::Changed, 0, 0, 0, 0, 0,
       "first difference at byte 0"},
      {"nothing but mute", p, mute(5000), 0, AudioVerdict::Nothing, 5000, 0, 0, 0, 0, "nothing but mute arrived"},
      {"an empty recording", p, {}, 0, AudioVerdict::Nothing, 0, 0, 0, 0, 0, "nothing arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vsim::AudioShape s = vsim::compareAudio(c.played, c.received, c.mute);
    EXPECT_EQ(s.verdict, c.verdict) << s.text;
    EXPECT_EQ(s.offset, c.offset) << s.text;
    EXPECT_EQ(s.cuts, c.cuts) << s.text;
    EXPECT_EQ(s.insertedBytes, c.inserted) << s.text;
    EXPECT_EQ(s.lostBytes, c.lost) << s.text;
    EXPECT_EQ(s.firstDifference, c.firstDifference) << s.text;
    EXPECT_EQ(s.nothingLost(), c.verdict == AudioVerdict::Identical || c.verdict == AudioVerdict::MuteInserted);
    EXPECT_EQ(s.text.rfind("played bytes=" + std::to_string(c.played.size()) + " checksum=", 0), 0u) << s.text;
    EXPECT_NE(s.text.find(c.says), std::string::npos) << s.text;
    if (c.verdict == AudioVerdict::Identical) {
      EXPECT_TRUE(s.text.ends_with(" identical")) << s.text;
      EXPECT_EQ(s.checksum, vsim::audioChecksum(c.played.data(), c.played.size()));
    } else {
      EXPECT_EQ(s.text.find("identical"), std::string::npos) << s.text;
    }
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
  vsim::AudioShape s = vsim::compareAudio(p, r);
  EXPECT_EQ(s.verdict, AudioVerdict::Lost) << s.text;
  EXPECT_EQ(s.lostBytes, lost);
  EXPECT_EQ(s.cuts, p.size() / 65536 - 1);
  // The same bytes, nothing lost: every played byte with the mute cut in.
  Bytes whole = mute(1000);
  for (size_t at = 0; at < p.size(); at += 65536) {
    whole.insert(whole.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                 p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), at + 65536)));
    whole.insert(whole.end(), 3000, 0);
  }
  s = vsim::compareAudio(p, whole);
  EXPECT_EQ(s.verdict, AudioVerdict::MuteInserted) << s.text;
  EXPECT_EQ(s.cuts, p.size() / 65536 - 1);
  EXPECT_EQ(s.insertedBytes, 3000 * (p.size() / 65536 - 1));
}

}  // namespace
