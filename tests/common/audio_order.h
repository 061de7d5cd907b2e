#pragma once
// Checks what a sink received against what was played: the played bytes in
// order, with runs of the mute byte only around them and, where the play
// was paused, at a place the test cannot know beforehand.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/target/audio_compare.h"

namespace vellora_test {

// `got` holds mute, then `played` byte for byte, then only mute. Up to
// `pauses` runs of mute may cut the played bytes; a cut adds silence
// without taking any played byte away. The message is the comparer's line
// (vsim::compareAudio).
::testing::AssertionResult playedInOrder(const std::vector<uint8_t>& got,
                                         const std::vector<uint8_t>& played, std::size_t pauses,
                                         uint8_t mute = 0);

// The verdict on what a sink received: `exact` is the test's own check of
// the bytes as played. Where nothing was late (`late` empty) it is the
// verdict. Where something was (`late` says what: a player that had not
// written yet, a late cycle, a stream buffer run dry), mute may also have
// been cut in among the played bytes, so what arrived passes when every
// played byte came once and in order. Lost, repeated or changed audio
// fails whatever was late.
::testing::AssertionResult judgeAudio(const ::testing::AssertionResult& exact, const std::vector<uint8_t>& received,
                                      const std::vector<uint8_t>& played, const std::string& late, uint8_t mute = 0);

// The same, for a test whose own check is the comparer's: exactly the
// played bytes with only mute around them.
::testing::AssertionResult judgeAudio(const vsim::AudioShape& shape, const std::string& late);

}  // namespace vellora_test
