#include "tests/common/audio_order.h"

#include "sim/target/audio_compare.h"

namespace vellora_test {

::testing::AssertionResult playedInOrder(const std::vector<uint8_t>& got,
                                         const std::vector<uint8_t>& played, std::size_t pauses,
                                         uint8_t mute) {
  const vsim::AudioShape s = vsim::compareAudio(played, got, mute);
  if (!s.nothingLost()) return ::testing::AssertionFailure() << s.text;
  if (s.cuts > pauses) {
    return ::testing::AssertionFailure() << s.cuts << " runs of mute cut the played bytes, at most " << pauses
                                         << " expected: " << s.text;
  }
  return ::testing::AssertionSuccess() << s.cuts << " cuts";
}

}  // namespace vellora_test
