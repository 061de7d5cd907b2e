// The end of a play through the real programs: a file whose length is not
// a whole number of periods, played by vellora-card-play into a card of
// vellora-bridge-sim, reaches vellora-target-sim as that file followed by
// nothing but the mute byte, in both modes of the period copy and in card
// geometries whose periods do not divide the file (or the buffer); a card
// prepared again in the middle of a play plays its new prefill whole; a
// pause loses nothing; and a play started as soon as the last one ended
// arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/card_play/card_play.h"
#include "sim/target/target_program.h"
#include "tests/common/audio_order.h"
#include "tests/system/system_rig.h"

namespace {

using vellora_test::judgeAudio;
using vellora_system::muteLetIn;
using vellora_system::occurrences;
using vellora_system::SystemRig;
using vellora_test::MuteAllowance;
using vellora_test::playedInOrder;

// Every play here is 16-bit stereo.
constexpr uint32_t kFrame = 4;

// Waits until the port saw the stream end and its recording stopped growing.
void waitForTheEnd(SystemRig& rig, const std::string& key, const std::string& disconnectsBefore) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end &&
         rig.targetSummary()[key]["disconnects"] == disconnectsBefore) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string bytes = rig.targetSummary()[key]["bytes"];
  for (int still = 0; still < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string now = rig.targetSummary()[key]["bytes"];
    still = now == bytes ? still + 1 : 0;
    bytes = now;
  }
}

// The recording of one stream: mute, the file, then only mute, the mute
// before the file in whole frames; with splits, each part of the file cut
// there may follow whole frames of mute of its own.
::testing::AssertionResult fileThenMute(const std::vector<uint8_t>& recording,
                                        const std::vector<uint8_t>& file, uint32_t frameBytes,
                                        const std::vector<std::size_t>& splits = {}) {
  std::size_t at = 0;
  std::size_t from = 0;
  std::vector<std::size_t> ends = splits;
  ends.push_back(file.size());
  for (const std::size_t end : ends) {
    const std::size_t before = at;
    while (at < recording.size() && recording[at] == 0) ++at;
    // The part's own leading mute bytes were skipped with the recording's.
    std::size_t own = 0;
    while (from + own < end && file[from + own] == 0) ++own;
    if (at - before < own || (at - before - own) % frameBytes != 0) {
      return ::testing::AssertionFailure() << at - before << " bytes of mute before file byte " << from
                                           << ", not whole frames of " << frameBytes << " bytes";
    }
    at -= own;
    const std::size_t start = at;
    for (std::size_t i = from; i < end && at < recording.size(); ++i, ++at) {
      if (recording[at] != file[i]) {
        ::testing::AssertionResult r = ::testing::AssertionFailure();
        r << "file byte " << i << " differs; sent from there:";
        for (std::size_t j = i; j < std::min({i + 16, end, i + recording.size() - at}); ++j) {
          r << " " << int{recording[at + j - i]} << "/" << int{file[j]};
        }
        return r;
      }
    }
    if (at - start < end - from) {
      return ::testing::AssertionFailure() << "only " << at - start << " of " << end - from
                                           << " bytes from file byte " << from << " arrived after "
                                           << start << " recorded bytes";
    }
    from = end;
  }
  std::size_t after = 0;
  for (std::size_t i = at; i < recording.size(); ++i) after += recording[i] != 0;
  if (after != 0) {
    return ::testing::AssertionFailure() << after << " bytes other than the mute byte after the file, in "
                                         << recording.size() - at;
  }
  return ::testing::AssertionSuccess();
}

// vellora-card-play into the card with these arguments.
std::vector<std::string> playerCommand(SystemRig& rig, int card, const std::vector<std::string>& args) {
  std::vector<std::string> command = {SystemRig::program("vellora-card-play"), "--dir", rig.simDir(), "--card",
                                      std::to_string(card)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Plays into the card with vellora-card-play and judges what the port
// recorded: by the check, and with mute cut into the played bytes only
// where the player paused or the daemon says it let mute in, no more than
// it says; no byte may go missing, come twice or change.
void playChecked(SystemRig& rig, int card, const std::vector<std::string>& args, const std::vector<uint8_t>& played,
                 const std::function<::testing::AssertionResult(const std::vector<uint8_t>&)>& check) {
  const std::string disconnects = rig.targetSummary()["amp:out"]["disconnects"];
  const size_t logFrom = rig.daemon().out().size();
  std::string out;
  const int status = rig.run(playerCommand(rig, card, args), {}, &out, nullptr, std::chrono::seconds(120),
                             SystemRig::standinPriority());
  ASSERT_EQ(status, 0) << out;
  waitForTheEnd(rig, "amp:out", disconnects);
  const std::vector<uint8_t> recording = rig.recording("amp", "out");
  const MuteAllowance allowed = muteLetIn({out}, rig.daemon().out().substr(logFrom));
  EXPECT_TRUE(judgeAudio(check(recording), recording, played, kFrame, allowed)) << out;
}

// A pattern of 1.5 s of 48 kHz 16-bit stereo in the rig's directory.
constexpr uint64_t PLAY_BYTES = 288000;

struct Geometry {
  uint32_t bufferBytes, periods;
};

std::vector<std::string> stereo16(const Geometry& g, const std::string& file) {
  return {"--format", "0x2", "--rate", "0x4", "--channels", "0x2", "--buffer", std::to_string(g.bufferBytes),
          "--periods", std::to_string(g.periods), "--raw", file, "--timeout-ms", "15000"};
}

// One target with one port, the daemon with these settings, the card it
// made for the port, and a pattern file of PLAY_BYTES in the rig's
// directory. The caller returns when this failed or skipped.
struct OnePort {
  int card = -1;
  std::string file;
};

void startOnePort(SystemRig& rig, const std::vector<std::string>& settings, const std::string& fileName,
                  OnePort& port) {
  VELLORA_SETUP_RIG(rig);
  ASSERT_TRUE(rig.startTargets({"--target", "amp", "--port", "out"})) << rig.targets().err();
  ASSERT_TRUE(rig.startDaemon(settings));
  port.card = rig.waitCard("amp", "out");
  ASSERT_GE(port.card, 0) << rig.daemon().out();
  port.file = rig.writePattern(PLAY_BYTES, 2, fileName);
  ASSERT_FALSE(port.file.empty());
}

void playFileEnds(const std::vector<std::string>& settings) {
  SystemRig rig;
  OnePort port;
  ASSERT_NO_FATAL_FAILURE(startOnePort(rig, settings, "end.pattern", port));
  if (::testing::Test::IsSkipped()) return;

  // Ending inside a period in each geometry (3332, 3333 with a 1-byte
  // block, 12288 bytes).
  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, PLAY_BYTES, 2);
  const Geometry geometries[] = {{9996, 3}, {10000, 3}, {61440, 5}};
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << g.bufferBytes << "/" << g.periods);
    playChecked(rig, port.card, stereo16(g, port.file), played,
                [&](const std::vector<uint8_t>& recording) { return fileThenMute(recording, played, kFrame); });
  }
  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
}

TEST(DaemonCardEdges, FileEndingInsideAPeriodIsFollowedOnlyByMute) { playFileEnds({}); }

TEST(DaemonCardEdges, DelayLineDeliversTheLastWriteThenMute) { playFileEnds({"unInitMemDet=enable"}); }

// An application recovering from an underrun prepares the card again
// without leaving the prepared state, after the daemon's read position has
// gone halfway round the buffer (100800 bytes are 10.5 buffers of 9600):
// the driver's counters start again from zero, and the new prefill must
// play from its first byte.
TEST(DaemonCardEdges, CardPreparedAgainPlaysTheNewPrefillFromItsStart) {
  SystemRig rig;
  OnePort port;
  ASSERT_NO_FATAL_FAILURE(startOnePort(rig, {}, "again.pattern", port));
  if (::testing::Test::IsSkipped()) return;

  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, PLAY_BYTES, 2);
  const std::size_t again = 100800;
  ASSERT_NE(played[again], 0) << "the second part must not start with the mute byte";
  std::vector<std::string> args = stereo16({9600, 4}, port.file);
  args.insert(args.end(), {"--prepare-again-after", std::to_string(again)});
  playChecked(rig, port.card, args, played,
              [&](const std::vector<uint8_t>& recording) { return fileThenMute(recording, played, kFrame, {again}); });
  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
}

// A pause: the application stops the card and starts it again 200 ms later
// without a new prepare; or it drains and stops the card and prepares it
// again 200 ms later. The buffer has fewer periods than the daemon's
// stream buffer has blocks. Every byte arrives in order, silence only
// where the card did not run: counted by the daemon where its stream plays
// on, one run at the pause where the stream stops with the card.
void playPauses(const std::vector<std::string>& settings) {
  SystemRig rig;
  OnePort port;
  ASSERT_NO_FATAL_FAILURE(startOnePort(rig, settings, "pause.pattern", port));
  if (::testing::Test::IsSkipped()) return;
  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, PLAY_BYTES, 2);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"stopped and started again", {"--restart-after", "96000"}},
      {"drained, prepared again after a pause", {"--prepare-again-after", "100800", "--pause-ms", "200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = stereo16({9600, 4}, port.file);
    args.insert(args.end(), c.args.begin(), c.args.end());
    playChecked(rig, port.card, args, played,
                [&](const std::vector<uint8_t>& recording) { return playedInOrder(recording, played, kFrame, 1); });
  }
  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
}

TEST(DaemonCardEdges, PauseLosesNoByte) { playPauses({}); }

TEST(DaemonCardEdges, PauseThatStopsTheStreamLosesNoByte) { playPauses({"alsaUnderrun=enable"}); }

// The next play starts as soon as the last one has ended, while the daemon
// is still ending that stream: the new play's prefill must not be
// overwritten by the silence of the connect that follows.
TEST(DaemonCardEdges, PlayStartedAsTheLastOneEndsArrivesWhole) {
  SystemRig rig;
  OnePort port;
  ASSERT_NO_FATAL_FAILURE(startOnePort(rig, {}, "next.pattern", port));
  if (::testing::Test::IsSkipped()) return;
  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, PLAY_BYTES, 2);
  const std::vector<std::string> command = playerCommand(rig, port.card, stereo16({30720, 4}, port.file));
  const std::string disconnects = rig.targetSummary()["amp:out"]["disconnects"];
  const size_t logFrom = rig.daemon().out().size();
  std::string first, next;
  const int rr = SystemRig::standinPriority();
  ASSERT_EQ(rig.run(command, {}, &first, nullptr, std::chrono::seconds(120), rr), 0) << first;
  ASSERT_EQ(rig.run(command, {}, &next, nullptr, std::chrono::seconds(120), rr), 0) << next;
  waitForTheEnd(rig, "amp:out", disconnects);
  const std::vector<uint8_t> recording = rig.recording("amp", "out");
  const std::string log = rig.daemon().out().substr(logFrom);
  EXPECT_TRUE(judgeAudio(fileThenMute(recording, played, kFrame), recording, played, kFrame, muteLetIn({next}, log)))
      << first << next << "connects during the plays: " << occurrences(log, "connect DONE");
  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
}

// A player between two tracks of different rates, without a pause: once a
// third of the file is written and taken, it stops, prepares the card with
// another rate and geometry and starts it again before the daemon looks.
// The port keeps the audio of its present stream only, so one change goes
// to a choice the daemon cannot connect (the first stream stays the last
// one: it must end with the first part's last byte) and one to 44.1 kHz
// (the new stream must start with the second part's first byte), in both
// modes of the period copy.
TEST(DaemonCardEdges, RateChangedBetweenTwoPlaysKeepsBothEnds) {
  const uint64_t split = PLAY_BYTES / 3;  // 40 writes of 2400 bytes
  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, PLAY_BYTES, 2);
  const std::vector<uint8_t> first(played.begin(), played.begin() + split);
  const std::vector<uint8_t> second(played.begin() + split, played.end());
  const struct {
    const char* name;
    std::vector<std::string> change;
    bool connects;  // the daemon connects for the new choice
  } changes[] = {
      {"to a choice without a format", {"--change-format", "0x4"}, false},
      {"to 44.1 kHz", {"--change-rate", "0x2"}, true},
  };
  for (const bool delayLine : {false, true}) {
    SCOPED_TRACE(delayLine ? "delay line" : "simple copy");
    SystemRig rig;
    OnePort port;
    ASSERT_NO_FATAL_FAILURE(
        startOnePort(rig, delayLine ? std::vector<std::string>{"unInitMemDet=enable"} : std::vector<std::string>{},
                     "change.pattern", port));
    if (::testing::Test::IsSkipped()) return;
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = stereo16({9600, 4}, port.file);
      args.insert(args.end(), {"--change-after", std::to_string(split), "--change-buffer", "8820",
                               "--change-periods", "4"});
      args.insert(args.end(), c.change.begin(), c.change.end());
      const std::vector<uint8_t>& part = c.connects ? second : first;
      const size_t logFrom = rig.daemon().out().size();
      std::string out;
      const int status = rig.run(playerCommand(rig, port.card, args), {}, &out, nullptr, std::chrono::seconds(120),
                                 SystemRig::standinPriority());
      ASSERT_EQ(status, c.connects ? 0 : 1) << out;
      waitForTheEnd(rig, "amp:out", "0");
      const std::vector<uint8_t> recording = rig.recording("amp", "out");
      const std::string log = rig.daemon().out().substr(logFrom);
      const MuteAllowance allowed = muteLetIn({out}, log, c.connects ? split : 0);
      EXPECT_TRUE(judgeAudio(fileThenMute(recording, part, kFrame), recording, part, kFrame, allowed))
          << out << "daemon during the play: " << occurrences(log, "card choice changed under the stream")
          << " \"card choice changed\", " << occurrences(log, "connect DONE") << " \"connect DONE\"";
    }
    EXPECT_EQ(rig.stopDaemon(), 0);
    EXPECT_EQ(rig.sanitizerReport(), "");
  }
}

}  // namespace
