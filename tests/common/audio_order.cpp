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

::testing::AssertionResult judgeAudio(const ::testing::AssertionResult& exact, const std::vector<uint8_t>& received,
                                      const std::vector<uint8_t>& played, const std::string& late, uint8_t mute) {
  if (exact) return exact;
  const vsim::AudioShape shape = vsim::compareAudio(played, received, mute);
  if (late.empty()) {
    return ::testing::AssertionFailure() << exact.message() << "\nnothing was late; what arrived: " << shape.text;
  }
  if (shape.nothingLost()) return ::testing::AssertionSuccess() << shape.text << "; late: " << late;
  return ::testing::AssertionFailure() << exact.message() << "\nwhat arrived: " << shape.text << "\nlate: " << late;
}

::testing::AssertionResult judgeAudio(const vsim::AudioShape& shape, const std::string& late) {
  if (shape.verdict == vsim::AudioVerdict::Identical) return ::testing::AssertionSuccess() << shape.text;
  if (late.empty()) return ::testing::AssertionFailure() << "nothing was late; what arrived: " << shape.text;
  if (shape.nothingLost()) return ::testing::AssertionSuccess() << shape.text << "; late: " << late;
  return ::testing::AssertionFailure() << "what arrived: " << shape.text << "\nlate: " << late;
}

}  // namespace vellora_test
