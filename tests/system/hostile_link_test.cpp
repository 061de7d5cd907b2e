// The daemon, a well-behaved target and a hostile node or a misbehaving
// target on one link. The hostile node answers every discovery request from
// its silent UDP ports (and once from source port 0); the misbehaving target
// leaves one service of its ports unanswered, as a target whose firmware
// hangs does. The daemon must keep running, keep its cards, give the
// well-behaved target its card, stream to it exactly, release it when it
// goes, and keep every card's work and every scan short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge_scan.h"
#include "sim/card_play/card_play.h"
#include "sim/driver/sim_card.h"
#include "sim/target/audio_compare.h"
#include "tests/system/system_rig.h"

namespace {

using vellora_system::Child;
using vellora_test::judgeAudio;
using vellora_system::muteLetIn;
using vellora_system::linesStarting;
using vellora_system::loggedValues;
using vellora_system::PlayOptions;
using vellora_system::SystemRig;

struct Hostility {
  const char* name;
  unsigned flood;  // silent answering ports
  bool portZero;   // one answer from source port 0
};
void PrintTo(const Hostility& h, std::ostream* os) { *os << h.name; }

// The card-work gaps scans held, as the daemon reported them ("Card work
// gap : N ms in scan", logged from 100 ms), and the widest of them.
std::vector<long> scanGapsMs(const std::string& log) { return loggedValues(log, "Card work gap : ", " in scan"); }
long widestScanGapMs(const std::string& log) {
  const std::vector<long> gaps = scanGapsMs(log);
  return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
}

// Waits until the port's connection has ended, and its received bytes stop
// growing (the stand-in reads data on a thread of its own).
void waitStreamEnd(SystemRig& rig, const std::string& key) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end && rig.targetSummary()[key]["disconnects"] == "0") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string seen = rig.targetSummary()[key]["bytes"];
  for (int still = 0; still < 3 && std::chrono::steady_clock::now() < end + std::chrono::seconds(10);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string now = rig.targetSummary()[key]["bytes"];
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
}

// What a scan may hold the card work up: 250 ms between passes is what the
// code keeps, and the scan tests check it on a clock of their own. Here the
// daemon's loop runs in the idle scheduling class beside the other tests,
// so a loaded machine adds to every gap (beside eight busy loops at nice
// 10, up to about 3 s): a time-out only, that still catches a scan holding
// the card work through a whole listing of a silent target.
constexpr long kScanGapMs = 5000;

// Plays one second of the test pattern into the card `plays` times, a few
// seconds apart, and checks that each arrived at the port `key`
// ("target:port") exactly, with mute cut in only where the daemon says it
// let mute in; the stand-in records each connection afresh. Counts the plays made; false when a play could not run at all.
bool playExactly(SystemRig& rig, int card, unsigned plays, const std::string& key, unsigned& attempts) {
  const uint32_t sampleBytes = 2;
  const uint64_t bytes = 48000 * 2 * sampleBytes;  // one second
  const std::string file = rig.writePattern(bytes, sampleBytes, "exact.pattern");
  if (file.empty()) {
    ADD_FAILURE() << "no pattern file";
    return false;
  }
  const std::vector<uint8_t> played = vsim::CardPlay::pattern(0, bytes, sampleBytes);
  const size_t colon = key.find(':');
  PlayOptions o;
  o.periods = 32;
  attempts = 0;
  for (unsigned i = 0; i < plays; ++i) {
    std::string out;
    ++attempts;
    const size_t logFrom = rig.daemon().out().size();
    const int status = rig.play(card, file, o, &out);
    EXPECT_EQ(status, 0) << "play " << i << "\n" << out << rig.daemon().out();
    if (status != 0) return false;
    waitStreamEnd(rig, key);
    const std::vector<uint8_t> recording = rig.recording(key.substr(0, colon), key.substr(colon + 1));
    EXPECT_TRUE(judgeAudio(vsim::compareAudio(played, recording, vellora_system::frameBytesOf(o)), played,
                           muteLetIn({out}, rig.daemon().out().substr(logFrom))))
        << "play " << i << "\n" << out << rig.daemon().out();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  return true;
}

class HostileLinkTest : public ::testing::TestWithParam<Hostility> {};

TEST_P(HostileLinkTest, DaemonKeepsRunningAndStreamingToTheWellBehavedTarget) {
  const Hostility h = GetParam();
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  std::string error;
  const std::string hostileAt = rig.addTargetAddress(3, error);
  ASSERT_FALSE(hostileAt.empty()) << error;
  ASSERT_TRUE(rig.startTargets({"--target", "amp", "--address", "fe80::2:1", "--port", "out"}))
      << rig.targets().err();
  Child hostile;
  std::vector<std::string> argv{SystemRig::program("vellora-hostile-sim"), "--device",
                                rig.links().link(0).targetName, "--address", hostileAt, "--flood",
                                std::to_string(h.flood)};
  if (h.portZero) argv.push_back("--port-zero");
  ASSERT_TRUE(hostile.start(argv, {}, rig.links().targetNs().fd(), rig.dir() + "/hostile.out",
                            rig.dir() + "/hostile.err"));
  ASSERT_TRUE(hostile.waitOut("ready\n", std::chrono::seconds(10))) << hostile.err();

  ASSERT_TRUE(rig.startDaemon());
  const int card = rig.waitCard("amp", "out", std::chrono::seconds(30));
  ASSERT_GE(card, 0) << rig.daemon().out();
  vsim::SimCard watched;
  ASSERT_TRUE(watched.open(card, rig.simDir()));

  // Plays spread over at least two scans: each needs the card work to
  // connect and to disconnect again.
  unsigned attempts = 0;
  ASSERT_TRUE(playExactly(rig, card, 5, "amp:out", attempts));
  EXPECT_EQ(linesStarting(rig.daemon().out(), "connect DONE").size(), attempts);

  ASSERT_TRUE(rig.daemon().running()) << rig.daemon().out();
  const std::string log = rig.daemon().out();
  EXPECT_TRUE(linesStarting(log, "Scan Error").empty()) << log;
  EXPECT_TRUE(linesStarting(log, "lost node:").empty()) << log;
  EXPECT_FALSE(watched.removed());
  EXPECT_LE(widestScanGapMs(log), kScanGapMs) << log;
  std::printf("flood %u%s: widest card-work gap held by a scan %ld ms (logged from 100 ms), cut lines %zu\n",
              h.flood, h.portZero ? " and port 0" : "", widestScanGapMs(log), linesStarting(log, "Scan Cut ").size());
  if (h.portZero) {
    EXPECT_FALSE(linesStarting(log, "Find Skip source port 0 : ").empty()) << log;
  }
  if (h.flood > 0) {
    EXPECT_FALSE(linesStarting(log, "Scan Cut ").empty()) << log;
  }

  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
  // The hostile node answered at least two scans (three sweeps each).
  hostile.signal(SIGINT);
  EXPECT_EQ(hostile.wait(std::chrono::seconds(10)), 0);
  const std::string said = hostile.out();
  const size_t at = said.find("requests=");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_GE(std::strtoul(said.c_str() + at + 9, nullptr, 10), 6u) << said;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileLinkTest,
                         ::testing::Values(Hostility{"PortZeroAnswer", 0, true},
                                           Hostility{"SilentFlood", 100, false},
                                           Hostility{"FloodAndPortZero", 100, true}),
                         [](const ::testing::TestParamInfo<Hostility>& info) { return info.param.name; });

// A node beside the well-behaved target that answers badly.
enum class Misbehaving {
  SILENT_SYNC,     // a target's port endpoint leaves SYNCHRO_NODE_REQ unanswered
  SILENT_CONTROL,  // a target's ports, extra ones too, never answer on their control endpoints
  SILENT_STREAM,   // a target's ports, extra ones too, never answer the stream handshake
  KNOWN_SILENT,    // endpoints that answer their listing until the daemon knows them all,
                   // then only discovery, the name announcement and the port count
  FLOOD_BEFORE,    // endpoints on two addresses that sort before the well-behaved target's,
                   // answering discovery and nothing else
  GREETED_FLOOD,   // endpoints on many addresses that sort before the well-behaved target's,
                   // answering discovery and the name announcement, then nothing
};

struct Misbehaviour {
  const char* name;
  Misbehaving kind;
  unsigned count;  // the target's extra ports, or the node's endpoints
  unsigned ports;  // the port count the node's endpoints answer once they hang
  unsigned addresses = 0;  // the node's addresses, from fe80::2:6 on (0: as the kind has them)
};
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

constexpr std::chrono::seconds kScanInterval{20};
// What one scan takes at the most, as the daemon's limits add up (its
// waits; the card work run meanwhile and a stalled machine add to them),
// with slack for a loaded machine: well under the 20 s between scans.
constexpr long kScanTimeMs = static_cast<long>(ScanGuard::SCAN_BOUND / 1'000'000'000ULL) + 5000;
// Time-outs only: what is asserted is counted in the daemon's scans.
constexpr auto kCardTimeout = 3 * kScanInterval + std::chrono::milliseconds(kScanTimeMs);
constexpr auto kReleaseTimeout = 6 * kScanInterval + std::chrono::milliseconds(kScanTimeMs);

// The scans that ended in the log text ("Scan time : " closes each).
size_t scansIn(const std::string& text) { return linesStarting(text, "Scan time : ").size(); }

// The log from `from` up to the first line that starts with `line`, or
// the rest when there is none.
std::string logUpTo(const std::string& log, size_t from, const std::string& line) {
  const size_t at = log.find("\n" + line, from == 0 ? 0 : from - 1);
  return log.substr(from, at == std::string::npos ? std::string::npos : at + 1 - from);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class MisbehavingNodeTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingNodeTest, WellBehavedTargetGetsItsCardPlaysAndIsReleased) {
  const Misbehaviour m = GetParam();
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  std::string error;
  // The misbehaving target (fe80::2:1) sorts before the well-behaved one, so
  // whatever the daemon does port by port in address order meets it first.
  // The silent endpoints (fe80::2:6 on) sort after it: the share of new
  // targets a scan takes is not what this test is about.
  // Past the node's addresses when it has many of its own, so that they
  // all sort before it.
  const unsigned short ampByte = m.addresses == 0 ? 5 : static_cast<unsigned short>(6 + m.addresses);
  const std::string ampAt = rig.addTargetAddress(ampByte, error);
  ASSERT_FALSE(ampAt.empty()) << error;
  std::vector<std::string> targets{"--target", "amp", "--address", ampAt, "--port", "main"};
  Child hostile;
  if (m.kind == Misbehaving::KNOWN_SILENT || m.kind == Misbehaving::FLOOD_BEFORE ||
      m.kind == Misbehaving::GREETED_FLOOD) {
    std::vector<std::string> argv{SystemRig::program("vellora-hostile-sim"), "--device", rig.links().link(0).targetName,
                                  "--flood", std::to_string(m.count)};
    std::vector<unsigned short> addresses;
    if (m.kind == Misbehaving::KNOWN_SILENT) {
      // Four endpoints per address at most, as many new ones as a scan
      // takes from one address: the scans' share of new targets alone sets
      // how fast they become known. Known, they stay so while they answer
      // the name announcement.
      argv.insert(argv.end(), {"--known-ports", std::to_string(m.ports),
                               // Known after three scans, at 0, 20 and 40 s.
                               "--behave-for", "50"});
      for (unsigned short b = 6; b < 6 + (m.count + 3) / 4; ++b) addresses.push_back(b);
    } else if (m.kind == Misbehaving::GREETED_FLOOD) {
      // Greeted, each one would cost its listing's waits.
      argv.push_back("--known");
      for (unsigned short b = 6; b < 6 + m.addresses; ++b) addresses.push_back(b);
    } else {
      // fe80::2:3 and fe80::2:4 sort before the well-behaved fe80::2:5.
      addresses = {3, 4};
    }
    for (unsigned short b : addresses) {
      const std::string at = rig.addTargetAddress(b, error);
      ASSERT_FALSE(at.empty()) << error;
      argv.insert(argv.end(), {"--address", at});
    }
    ASSERT_TRUE(hostile.start(argv, {}, rig.links().targetNs().fd(), rig.dir() + "/hostile.out",
                              rig.dir() + "/hostile.err"));
    ASSERT_TRUE(hostile.waitOut("ready\n", std::chrono::seconds(10))) << hostile.err();
  } else {
    const char* what = m.kind == Misbehaving::SILENT_SYNC      ? "sync"
                       : m.kind == Misbehaving::SILENT_CONTROL ? "control"
                                                               : "stream";
    targets.insert(targets.end(), {"--target", "bad", "--address", "fe80::2:1", "--port", "out", "--hang", what,
                                   "--extra-ports", std::to_string(m.count)});
  }
  ASSERT_TRUE(rig.startTargets(targets)) << rig.targets().err();
  // The well-behaved target arrives once the daemon has met the other node.
  ASSERT_TRUE(rig.targetCommand("vanish amp"));
  ASSERT_TRUE(rig.startDaemon());
  // After the first scan has ended, so that every scan counted from the
  // arrival began after it (a time-out only).
  ASSERT_TRUE(rig.daemon().waitOut("Scan time : ", kCardTimeout)) << rig.daemon().out();
  ASSERT_TRUE(rig.targetCommand("appear amp"));
  const auto arrived = std::chrono::steady_clock::now();
  const size_t arrivedAt = rig.daemon().out().size();
  const int card = rig.waitCard("amp", "main", kCardTimeout);
  ASSERT_GE(card, 0) << "no card\n" << rig.daemon().out();
  const double cardAfter = secondsSince(arrived);
  // The first scan after its arrival gives it the card, the second at the
  // latest: the scans that ended before the one that attached it.
  ASSERT_TRUE(rig.daemon().waitOut("add node:", std::chrono::seconds(5)));
  const size_t scansBeforeCard = scansIn(logUpTo(rig.daemon().out(), arrivedAt, "add node:"));
  EXPECT_LE(scansBeforeCard, 1u) << rig.daemon().out();
  vsim::SimCard watched;
  ASSERT_TRUE(watched.open(card, rig.simDir()));
  unsigned attempts = 0;
  ASSERT_TRUE(playExactly(rig, card, 3, "amp:main", attempts));

  // Gone: three scans count it down and the fourth releases it, whatever
  // the other node costs them.
  ASSERT_TRUE(rig.targetCommand("vanish amp"));
  const auto vanished = std::chrono::steady_clock::now();
  const size_t vanishedAt = rig.daemon().out().size();
  EXPECT_TRUE(rig.daemon().waitOut("lost node:" + std::to_string(card) + " ", kReleaseTimeout)) << rig.daemon().out();
  const double releasedAfter = secondsSince(vanished);
  // Removed by the release thread, which the scan waits for up to 10 s.
  for (int i = 0; i < 200 && !watched.removed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(watched.removed());

  ASSERT_TRUE(rig.daemon().running()) << rig.daemon().out();
  const std::string log = rig.daemon().out();
  EXPECT_TRUE(linesStarting(log, "Scan Error").empty()) << log;
  EXPECT_EQ(linesStarting(log, "connect DONE").size(), attempts) << log;
  // Counted down by three scans (missing, or seen without its status items
  // when it vanished between the two listings of a scan), released by the
  // fourth; a scan under way when it vanished may still have seen it.
  const std::string countdown = logUpTo(log, vanishedAt, "lost node:");
  const size_t countedDown = linesStarting(countdown, "Scan Mis 3 ").size() + linesStarting(countdown, "Scan Mis 4 ").size();
  EXPECT_EQ(countedDown, 3u) << log;
  const size_t scansToRelease = scansIn(countdown) + 1;
  EXPECT_GE(scansToRelease, 4u) << log;
  EXPECT_LE(scansToRelease, 5u) << log;
  // The card work went on through every scan; the daemon logs a gap from 100 ms.
  const std::vector<long> gaps = scanGapsMs(log);
  const long widest = widestScanGapMs(log);
  EXPECT_LE(widest, kScanGapMs) << log;
  // Every scan ended; the daemon says so at the end of each.
  const std::vector<long> times = loggedValues(log, "Scan time : ");
  EXPECT_GE(times.size(), 1u + scansBeforeCard + scansToRelease) << "scans that reported their time\n" << log;
  const long longest = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  EXPECT_LE(longest, kScanTimeMs) << log;
  if (m.kind == Misbehaving::SILENT_SYNC) {
    // The target's failed listing is its own miss, logged with its address.
    EXPECT_FALSE(linesStarting(log, "Scan Mis 1 ").empty()) << log;
  }
  long askedFor = 0;
  if (m.kind == Misbehaving::KNOWN_SILENT) {
    // How long a scan kept asking the silent endpoints, as they saw it.
    hostile.signal(SIGINT);
    EXPECT_EQ(hostile.wait(std::chrono::seconds(10)), 0);
    const std::string said = hostile.out();
    const size_t answered = said.find("listing=");
    ASSERT_NE(answered, std::string::npos) << said;
    const size_t at = said.find("longest=");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_GT(std::strtoul(said.c_str() + answered + 8, nullptr, 10), 0u) << said;
    askedFor = std::strtol(said.c_str() + at + 8, nullptr, 10);
    EXPECT_LE(askedFor, kScanTimeMs) << said;
  }
  if (m.kind == Misbehaving::FLOOD_BEFORE) {
    // They answered the name announcement of no scan, so none was listed.
    EXPECT_FALSE(linesStarting(log, "Scan Cut silent : ").empty()) << log;
  }
  if (m.kind == Misbehaving::GREETED_FLOOD) {
    // None answered the port count asked of all at once: none was listed
    // one by one, and each scan said so.
    EXPECT_FALSE(linesStarting(log, "Scan Cut silent listing : ").empty()) << log;
    EXPECT_TRUE(linesStarting(log, "Scan Cut new : ").empty()) << log;
  }
  std::printf(
      "%s: card in scan %zu after arrival (%.1f s), %zu handshakes; scans %zu, longest %ld ms%s; widest scan-held "
      "card-work gap %ld ms, %zu logged; counted down by %zu scans, released by scan %zu after vanishing (%.1f s); "
      "attaches deferred %zu times\n",
      m.name, scansBeforeCard + 1, cardAfter, linesStarting(log, "Status : main").size(), times.size(), longest,
      askedFor != 0 ? (", asked for up to " + std::to_string(askedFor) + " ms").c_str() : "", widest, gaps.size(),
      countedDown, scansToRelease, releasedAfter, linesStarting(log, "Scan Cut attach : ").size());

  EXPECT_EQ(rig.stopDaemon(), 0);
  EXPECT_EQ(rig.sanitizerReport(), "");
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, MisbehavingNodeTest,
                         ::testing::Values(Misbehaviour{"SilentSync", Misbehaving::SILENT_SYNC, 0, 0},
                                           Misbehaviour{"SilentControl8", Misbehaving::SILENT_CONTROL, 8, 0},
                                           Misbehaviour{"SilentControl600", Misbehaving::SILENT_CONTROL, 600, 0},
                                           Misbehaviour{"SilentStream8", Misbehaving::SILENT_STREAM, 8, 0},
                                           Misbehaviour{"SilentStream600", Misbehaving::SILENT_STREAM, 600, 0},
                                           // Each costs its listing's waits once it hangs, 2.3 s.
                                           Misbehaviour{"KnownSilent17", Misbehaving::KNOWN_SILENT, 17, 20},
                                           Misbehaviour{"FloodBefore", Misbehaving::FLOOD_BEFORE, 200, 0},
                                           Misbehaviour{"GreetedFlood960", Misbehaving::GREETED_FLOOD, 960, 0, 64}),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.name; });

}  // namespace
