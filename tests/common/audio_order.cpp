/*
 * Turns an audio comparison into a gtest verdict. judgeAudio walks each run of mute cut into the
 * played bytes and charges it to the sources that cover its place. It takes byte budgets first and
 * then one unused pause. MuteAllowance::text names those sources in every message. playedInOrder
 * only counts the cuts against a limit.
 */
#include "tests/common/audio_order.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "sim/target/audio_compare.h"

namespace vellora_test {

namespace {

// Distinct places a summary names per source; the counts cover all of them.
constexpr size_t kListed = 4;

// A source spanning 0..UINT64_MAX prints as "anywhere", a single byte as its number, and any other
// span as "from..to", e.g. 10..20.
std::string place(const MuteSource& s) {
  if (s.from == 0 && s.to == UINT64_MAX) return "anywhere";
  if (s.from == s.to) return std::to_string(s.from);
  return std::to_string(s.from) + ".." + std::to_string(s.to);
}

}  // namespace

std::string MuteAllowance::text() const {
  // Sums are grouped by name in the order names first appear. The map alone would sort them
  // alphabetically, so `order` keeps the first-seen order.
  struct Sum {
    size_t count = 0;
    uint64_t bytes = 0;
    bool pause = false;
    std::vector<std::string> places;  // distinct ones
    bool more = false;
  };
  std::vector<std::string> order;
  std::map<std::string, Sum> sums;
  for (const MuteSource& s : sources) {
    if (sums.count(s.name) == 0) order.push_back(s.name);
    Sum& sum = sums[s.name];
    ++sum.count;
    sum.bytes += s.bytes;
    sum.pause = sum.pause || s.pause;
    const std::string at = place(s);
    // A place already listed is skipped before the cap check, so repeats of it never set `more`.
    if (std::find(sum.places.begin(), sum.places.end(), at) != sum.places.end()) continue;
    // Only the first kListed distinct places are kept; a fifth distinct one sets `more`, which
    // prints ", ...".
    if (sum.places.size() < kListed) {
      sum.places.push_back(at);
    } else {
      sum.more = true;
    }
  }
  std::ostringstream t;
  for (const std::string& name : order) {
    const Sum& s = sums[name];
    // A nonzero write position means an earlier name was written, so a separator goes first.
    if (t.tellp() > 0) t << "; ";
    t << name << " " << s.count << (s.count == 1 ? " time" : " times");
    if (s.pause) {
      t << " (a run of any length each)";
    } else {
      t << ", " << s.bytes << " bytes";
    }
    t << " at played byte";
    for (size_t i = 0; i < s.places.size(); ++i) t << (i ? ", " : " ") << s.places[i];
    if (s.more) t << ", ...";
  }
  for (const std::string& n : noted) t << (t.tellp() > 0 ? "; " : "") << n;
  const std::string out = t.str();
  return out.empty() ? "nothing" : out;
}

::testing::AssertionResult judgeAudio(const vsim::AudioShape& shape, const std::vector<uint8_t>& played,
                                      const MuteAllowance& allowed, uint8_t mute) {
  const std::string what = "what arrived: " + shape.text + "\nmute let in by: " + allowed.text();
  if (shape.partFrame || !shape.nothingLost()) return ::testing::AssertionFailure() << what;
  // `left` holds each byte source's remaining budget. `pauseUsed` marks a pause already spent,
  // since each pause covers one run.
  std::vector<uint64_t> left;
  std::vector<bool> pauseUsed;
  for (const MuteSource& s : allowed.sources) {
    left.push_back(s.bytes);
    pauseUsed.push_back(false);
  }
  for (const vsim::MuteRun& run : shape.runs) {
    // A run next to played mute bytes reads as late as it can be: it may
    // have come before any of them.
    uint64_t lo = std::min<uint64_t>(run.at, played.size());
    while (lo > 0 && played[lo - 1] == mute) --lo;
    // A source covers a run when [from, to] meets [lo, run.at]. E.g. a run at 100 with played
    // bytes 98 and 99 mute gives lo 98, so a source placed at 98 still covers it.
    auto covers = [&](const MuteSource& s) { return s.from <= run.at && s.to >= lo; };
    uint64_t there = 0;
    for (size_t i = 0; i < allowed.sources.size(); ++i) {
      if (!allowed.sources[i].pause && covers(allowed.sources[i])) there += left[i];
    }
    // Budgets are taken in source order only when the covering ones together suffice. Otherwise
    // none is spent and a pause is tried instead.
    if (there >= run.bytes) {
      uint64_t need = run.bytes;
      for (size_t i = 0; i < allowed.sources.size() && need > 0; ++i) {
        if (allowed.sources[i].pause || !covers(allowed.sources[i])) continue;
        const uint64_t take = std::min(need, left[i]);
        left[i] -= take;
        need -= take;
      }
      continue;
    }
    bool paused = false;
    for (size_t i = 0; i < allowed.sources.size() && !paused; ++i) {
      if (allowed.sources[i].pause && !pauseUsed[i] && covers(allowed.sources[i])) {
        pauseUsed[i] = true;
        paused = true;
      }
    }
    if (paused) continue;
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "a run of " << run.bytes << " bytes of mute before played byte " << run.at << " (received byte " << run.rx
      << "): ";
    // There being zero means no byte source covered the run's place at all.
    if (there == 0) {
      r << "no source let mute in there";
    } else {
      r << "only " << there << " bytes were let in there";
    }
    return r << "\n" << what;
  }
  return ::testing::AssertionSuccess() << what;
}

::testing::AssertionResult judgeAudio(const ::testing::AssertionResult& exact, const std::vector<uint8_t>& received,
                                      const std::vector<uint8_t>& played, uint32_t frameBytes,
                                      const MuteAllowance& allowed, uint8_t mute) {
  const vsim::AudioShape shape = vsim::compareAudio(played, received, frameBytes, mute);
  ::testing::AssertionResult r = judgeAudio(shape, played, allowed, mute);
  // If either check passes, the judged verdict stands. When both fail, the exact check's message
  // leads.
  if (r || exact) return r;
  return ::testing::AssertionFailure() << exact.message() << "\n" << r.message();
}

::testing::AssertionResult playedInOrder(const std::vector<uint8_t>& got, const std::vector<uint8_t>& played,
                                         uint32_t frameBytes, std::size_t pauses, uint8_t mute) {
  const vsim::AudioShape s = vsim::compareAudio(played, got, frameBytes, mute);
  if (s.partFrame || !s.nothingLost()) return ::testing::AssertionFailure() << s.text;
  // More cuts than the allowed pauses fail. Whole frames and no loss were already required just
  // above.
  if (s.cuts > pauses) {
    return ::testing::AssertionFailure() << s.cuts << " runs of mute cut the played bytes, at most " << pauses
                                         << " expected: " << s.text;
  }
  return ::testing::AssertionSuccess() << s.cuts << " cuts";
}

}  // namespace vellora_test
