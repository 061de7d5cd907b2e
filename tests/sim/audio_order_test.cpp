// The audio verdict of the tests: mute cut in only where a source let it
// in, no more than it let in, in whole frames; a pause lets in one run of
// any length at its place.
#include "tests/common/audio_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vellora_test::MuteAllowance;

constexpr uint32_t kFrame = 4;

// 64 played bytes, none of them mute, but for one whole frame of mute
// bytes at [40, 44) when asked for.
std::vector<uint8_t> played(bool muteFrame = false) {
  std::vector<uint8_t> p(64);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i + 1);
  if (muteFrame) std::fill(p.begin() + 40, p.begin() + 44, 0);
  return p;
}

// 8 bytes of mute, the played bytes with `cuts` (place, length) of mute cut
// in, and 8 bytes of mute; `drop` bytes taken out at `dropAt`.
std::vector<uint8_t> recording(const std::vector<uint8_t>& p, const std::vector<std::pair<size_t, size_t>>& cuts,
                               size_t dropAt = 0, size_t drop = 0) {
  std::vector<uint8_t> r(8, 0);
  for (size_t i = 0; i <= p.size(); ++i) {
    for (const auto& [at, n] : cuts) {
      if (at == i) r.insert(r.end(), n, 0);
    }
    if (i == p.size()) break;
    if (drop != 0 && i >= dropAt && i < dropAt + drop) continue;
    r.push_back(p[i]);
  }
  r.insert(r.end(), 8, 0);
  return r;
}

TEST(AudioOrder, MuteIsAllowedOnlyWhereAndAsMuchAsASourceLetItIn) {
  const struct {
    const char* name;
    bool muteFrame;
    std::vector<std::pair<size_t, size_t>> cuts;
    size_t dropAt, drop;
    MuteAllowance allowed;
    bool passes;
    const char* says;  // in the message
  } cases[] = {
      {"identical, nothing let in", false, {}, 0, 0, {}, true, "identical"},
      {"a run where nothing let mute in", false, {{16, 8}}, 0, 0, {}, false, "no source let mute in there"},
      {"a run as long as a source let in there", false, {{16, 8}}, 0, 0, {{{"buffer", 8, 16, 16}}, {}}, true, ""},
      {"a run longer than let in there", false, {{16, 8}}, 0, 0, {{{"buffer", 4, 16, 16}}, {}}, false,
       "only 4 bytes were let in there"},
      {"two sources at one place add up", false, {{16, 8}}, 0, 0,
       {{{"buffer", 4, 16, 16}, {"copy", 4, 16, 16}}, {}}, true, ""},
      {"a run elsewhere than let in", false, {{16, 8}}, 0, 0, {{{"buffer", 8, 32, 32}}, {}}, false,
       "no source let mute in there"},
      {"mute let in once covers one run", false, {{16, 8}, {32, 8}}, 0, 0,
       {{{"buffer", 8, 16, 16}, {"copy", 8, 0, UINT64_MAX}}, {}}, true, ""},
      {"what a run took is gone for the next", false, {{16, 8}, {32, 8}}, 0, 0,
       {{{"buffer", 12, 0, UINT64_MAX}}, {}}, false, "only 4 bytes were let in there"},
      {"a pause lets in one run of any length", false, {{16, 400}}, 0, 0, {{{"pause", 0, 12, 20, true}}, {}}, true,
       ""},
      {"a pause lets in one run only", false, {{16, 8}, {20, 8}}, 0, 0, {{{"pause", 0, 12, 20, true}}, {}}, false,
       "no source let mute in there"},
      {"a pause lets in nothing away from it", false, {{32, 8}}, 0, 0, {{{"pause", 0, 12, 20, true}}, {}}, false,
       "no source let mute in there"},
      {"a part frame fails whatever was let in", false, {{16, 2}}, 0, 0, {{{"buffer", 2, 16, 16}}, {}}, false,
       "part frame"},
      {"lost bytes fail whatever was let in", false, {{16, 8}}, 32, 4, {{{"buffer", 8, 0, UINT64_MAX}}, {}}, false,
       "lost"},
      // The comparison reads the run after the played mute frame.
      {"a run before played mute", true, {{40, 8}}, 0, 0, {{{"buffer", 8, 40, 40}}, {}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> p = played(c.muteFrame);
    const std::vector<uint8_t> r = recording(p, c.cuts, c.dropAt, c.drop);
    const ::testing::AssertionResult verdict =
        vellora_test::judgeAudio(vsim::compareAudio(p, r, kFrame), p, c.allowed);
    EXPECT_EQ(static_cast<bool>(verdict), c.passes) << verdict.message();
    EXPECT_NE(std::string(verdict.message()).find(c.says), std::string::npos) << verdict.message();
    // A test's own check that passed does not let the verdict pass.
    const ::testing::AssertionResult withExact =
        vellora_test::judgeAudio(::testing::AssertionSuccess(), r, p, kFrame, c.allowed);
    EXPECT_EQ(static_cast<bool>(withExact), c.passes) << withExact.message();
  }
}

TEST(AudioOrder, TheVerdictNamesEachSourceAndWhatItLetIn) {
  MuteAllowance allowed;
  allowed.add("SyncBuffer empty", 1920, 9600);
  allowed.add("SyncBuffer empty", 1920, 9600);
  allowed.add("Buffer unwritten", 600, 12000);
  allowed.addPause(96000, 105600);
  allowed.noted.push_back("late cycles 2");
  EXPECT_EQ(allowed.text(),
            "SyncBuffer empty 2 times, 3840 bytes at played byte 9600; Buffer unwritten 1 time, 600 bytes at played "
            "byte 12000; pause 1 time (a run of any length each) at played byte 96000..105600; late cycles 2");
  EXPECT_EQ(MuteAllowance().text(), "nothing");
}

}  // namespace
