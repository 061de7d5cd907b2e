#pragma once
// Checks what a sink received against what was played: the played bytes in
// order, in whole frames, with mute around them, and cut in among them only
// where a source said it let mute in, no more than it said.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/target/audio_compare.h"

namespace vellora_test {

// Mute one source let into a stream among its played bytes.
struct MuteSource {
  std::string name;    // who let it in
  uint64_t bytes = 0;  // how much (a pause: any length)
  // The played byte before which it came lies in [from, to]; a source that
  // cannot say where covers the whole play.
  uint64_t from = 0;
  uint64_t to = UINT64_MAX;
  // One run of any length at its place: a card stopped and started again,
  // whose stop the daemon's stream sends as mute for as long as it lasts.
  bool pause = false;
};

// What let mute into one stream, and what else was counted that lets none
// in by itself (a late cycle that found audio, a late player whose mute the
// daemon reports as its own).
struct MuteAllowance {
  std::vector<MuteSource> sources;
  std::vector<std::string> noted;
  void add(const std::string& name, uint64_t bytes, uint64_t at) { sources.push_back({name, bytes, at, at, false}); }
  void addUnplaced(const std::string& name, uint64_t bytes) { sources.push_back({name, bytes, 0, UINT64_MAX, false}); }
  void addPause(uint64_t from, uint64_t to) { sources.push_back({"pause", 0, from, to, true}); }
  // Per source: how many times and bytes, and the first places; then the
  // noted ones. "nothing" when empty.
  std::string text() const;
};

// The verdict on a comparison: lost, changed or part-frame audio fails
// whatever was allowed; each run of mute cut in must lie where sources let
// mute in, and be no longer than they let in there (a pause: one run of
// any length). `played` and `mute` place runs that border on played mute
// bytes, which the comparison reads as late as they can be.
::testing::AssertionResult judgeAudio(const vsim::AudioShape& shape, const std::vector<uint8_t>& played,
                                      const MuteAllowance& allowed, uint8_t mute = 0);

// The same, with a test's own check of the bytes as played (`exact`),
// whose message comes first when the verdict fails.
::testing::AssertionResult judgeAudio(const ::testing::AssertionResult& exact, const std::vector<uint8_t>& received,
                                      const std::vector<uint8_t>& played, uint32_t frameBytes,
                                      const MuteAllowance& allowed, uint8_t mute = 0);

// `got` holds mute, then `played` byte for byte, then only mute, all in
// whole frames of `frameBytes`. Up to `pauses` runs of mute may cut the
// played bytes. The message is the comparer's line.
::testing::AssertionResult playedInOrder(const std::vector<uint8_t>& got, const std::vector<uint8_t>& played,
                                         uint32_t frameBytes, std::size_t pauses, uint8_t mute = 0);

}  // namespace vellora_test
