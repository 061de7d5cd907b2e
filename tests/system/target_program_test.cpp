// vellora-target-sim as the daemon's discovery client and control channel
// see it over the veth link: its targets, ports, status chains and volume,
// and its commands to vanish, come back, change a chain and the volume; its
// summaries and recordings; and its comparison of a recording with what was
// played.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "discovery/control.h"
#include "discovery/find.h"
#include "protocol/format_configure.h"
#include "protocol/ssync.h"
#include "tests/system/system_rig.h"

namespace {

using vellora_system::SystemRig;
using VELLORA::Find;

constexpr uint64_t kUs = 1000000ull;  // Clock units
constexpr uint64_t kMs = 1000000000ull;

struct Seen {
  Find::TargetMap targets;
  Find::PortMap ports;
  Find::StatusMap items;
  bool ok = false;
};

Seen discover(SystemRig& rig) {
  Find::Setting s;
  s.productID = 0;
  s.name = "system test";
  Find find(s);
  Seen seen;
  if (!find.open(std::list<std::string>{rig.links().link(0).hostName})) return seen;
  const auto mode = static_cast<Find::MODE>(Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION0);
  seen.ok = find.findTarget(seen.targets) && find.findTarget(seen.targets, seen.ports, mode) &&
            find.findTarget(seen.targets, seen.items);
  return seen;
}

Find::StatusSort chainOf(const Seen& seen, const std::string& portName) {
  Find::StatusSort chain;
  for (const auto& [address, record] : seen.ports) {
    if (record.portName == portName) Find::SortStatus(address, record.portIndex, true, seen.items, chain);
  }
  return chain;
}

TEST(TargetProgram, PresentsTargetsPortsAndChainsAndFollowsCommands) {
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  ASSERT_TRUE(rig.startTargets(
      {"--target", "amp", "--product", "7", "--port", "left", "--port", "right", "--linked", "sub", "--volume",
       "-1200"}))
      << rig.targets().err();
  Seen seen = discover(rig);
  ASSERT_TRUE(seen.ok);
  ASSERT_EQ(seen.targets.size(), 1u);
  EXPECT_EQ(seen.targets.begin()->second.targetName, "amp");
  EXPECT_EQ(seen.targets.begin()->second.productID, 7u);
  ASSERT_EQ(seen.ports.size(), 2u);
  // The first port's chain holds its own item and the linked device.
  const Find::StatusSort left = chainOf(seen, "left");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.front().ownPort, 1);
  EXPECT_EQ(left.back().itemName, "sub");
  EXPECT_EQ(chainOf(seen, "right").size(), 1u);

  // The volume as the control channel reads it: the chain end's.
  VELLORA::Control control(VELLORA::Control::Setting{"test", ~uint64_t{0}});
  ASSERT_TRUE(control.open());
  ASSERT_TRUE(control.connect(left));
  int16_t volume = 0;
  ASSERT_TRUE(control.getVolume(volume));
  EXPECT_EQ(volume, -1200);
  ASSERT_TRUE(control.setVolume(-3000));
  EXPECT_EQ(rig.targetSummary()["amp:left"]["volume"], "-3000");
  ASSERT_TRUE(rig.targetCommand("volume amp:left -600"));
  ASSERT_TRUE(control.update());
  ASSERT_TRUE(control.getVolume(volume));
  EXPECT_EQ(volume, -600);

  // Vanished: discovery finds nothing; back: the same chain, volume kept.
  ASSERT_TRUE(rig.targetCommand("vanish amp"));
  seen = discover(rig);
  ASSERT_TRUE(seen.ok);
  EXPECT_TRUE(seen.targets.empty());
  ASSERT_TRUE(rig.targetCommand("appear amp"));
  seen = discover(rig);
  ASSERT_TRUE(seen.ok);
  EXPECT_TRUE(chainOf(seen, "left") == left);
  EXPECT_EQ(rig.targetSummary()["amp:left"]["volume"], "-600");

  // A changed chain: one more device behind the first port.
  ASSERT_TRUE(rig.targetCommand("link amp rear"));
  seen = discover(rig);
  EXPECT_EQ(chainOf(seen, "left").size(), 3u);
  EXPECT_EQ(chainOf(seen, "right").size(), 1u);
  ASSERT_TRUE(rig.targetCommand("unlink amp"));
  EXPECT_EQ(chainOf(discover(rig), "left").size(), 1u);

  EXPECT_FALSE(rig.targetCommand("volume amp:left 5"));  // outside 0 .. -6000
  EXPECT_FALSE(rig.targetCommand("vanish nobody"));
}

// A host stream of one block over and over, none of its bytes mute,
// until it is disconnected.
class EndlessSource : public VELLORA::SSync {
 public:
  EndlessSource() {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i % 250 + 1);
  }
  bool getNewStream(VELLORA::Stream& s) override {
    if (syncState.load() == Disconnecting) return false;
    s.data = block_.data();
    s.size = block_.size();
    return true;
  }

 private:
  std::vector<uint8_t> block_ = std::vector<uint8_t>(1920);
};

// A summary asked for while audio arrives: the recording it writes holds
// exactly the bytes its line counts. A script that copies the recording
// once the line looks complete (the stream's disconnect counted) must not
// get fewer bytes than the line says arrived.
TEST(TargetProgram, EachSummaryRecordingHoldsExactlyItsCountedBytes) {
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  ASSERT_TRUE(rig.startTargets({"--target", "amp", "--port", "out"})) << rig.targets().err();
  const Seen seen = discover(rig);
  ASSERT_TRUE(seen.ok);
  ASSERT_EQ(seen.ports.size(), 1u);
  const KALMO::IPAddress port = seen.ports.begin()->first;

  // 48 kHz 16-bit stereo in 1 ms cycles: a packet about every millisecond.
  const uint64_t format = 0x02 | 0x0200 | (uint64_t{1} << 34) | (uint64_t{1} << 35);
  EndlessSource host;
  ASSERT_TRUE(host.open(static_cast<VELLORA::SSync::THRED_MODE>(0), 10 * kMs,
                        static_cast<unsigned short>(port.interfaceIndex & 0xFFFF), "system test", 77, -1, -1, 0));
  bool sinkSet = false;
  for (int attempt = 0; attempt < 5 && !sinkSet; ++attempt) sinkSet = host.setSink(port, 0, false);
  ASSERT_TRUE(sinkSet);
  ASSERT_TRUE(host.setSinkConfigure(VELLORA::FormatConfigure(format)));
  ASSERT_TRUE(host.configTransferVar(1000 * kUs, 0));
  ASSERT_TRUE(host.connectPrepare());
  ASSERT_TRUE(host.connect(-1));
  ASSERT_TRUE(host.connectWait());
  host.play();

  std::vector<std::string> differing;
  uint64_t first = 0;
  uint64_t last = 0;
  // At least 30 summaries, and on until a tenth of a second of audio has
  // arrived between the first and the last (a stream that starts slowly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  for (int round = 0; round < 30 || (last <= first + 48000 * 4 / 10 &&
                                     std::chrono::steady_clock::now() < deadline);
       ++round) {
    rounds = round + 1;
    const std::string counted = rig.targetSummary()["amp:out"]["bytes"];
    ASSERT_FALSE(counted.empty()) << rig.targets().out();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(rig.dir() + "/amp_out.raw", ec);
    ASSERT_FALSE(ec) << ec.message();
    if (std::to_string(size) != counted) {
      differing.push_back("summary " + std::to_string(round) + ": bytes=" + counted + ", recording " +
                          std::to_string(size));
    }
    last = std::stoull(counted);
    if (round == 0) first = last;
  }
  host.disconnect();
  host.close();
  // Audio went on arriving while the summaries were asked for.
  EXPECT_GT(last, first + 48000 * 4 / 10);
  EXPECT_TRUE(differing.empty()) << differing.size() << " of " << rounds
                                 << " summaries differ from their recordings, e.g. " << differing.front();
}

// The by-hand comparison: its exit status tells whether every played byte
// arrived (only whole frames of mute around or among them) from lost or
// changed audio, and its line says which, so that a script under "set -e"
// stops only on a fault.
TEST(TargetProgram, CompareExitsZeroOnlyWhenNothingPlayedWasLostOrChanged) {
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  std::string played;
  for (int i = 0; i < 20000; ++i) played += static_cast<char>(i % 253 + 1 + (i / 253) % 2);
  const std::string mute(400, '\0');
  struct Case {
    const char* what;
    std::string received;
    std::vector<std::string> options;
    int status;
    const char* says;
  };
  const std::vector<std::string> frame4 = {"--frame", "4"};
  const Case cases[] = {
      {"identical", mute + played + mute, frame4, 0, " identical"},
      {"mute inserted", played.substr(0, 9000) + mute + played.substr(9000), frame4, 0,
       "mute inserted: 1 run, 400 bytes, at played byte 9000; nothing lost"},
      // Whole frames of 2 bytes, half frames of 4.
      {"mute inserted in frames of 2", played.substr(0, 9002) + std::string(2, '\0') + played.substr(9002),
       {"--frame", "2"}, 0, "mute inserted: 1 run, 2 bytes, at played byte 9002; nothing lost"},
      {"part frame", played.substr(0, 9002) + std::string(2, '\0') + played.substr(9002), frame4, 1,
       "part frame: 2 bytes of mute cut in at played byte 9002"},
      {"lost", played.substr(0, 9000) + played.substr(9500), frame4, 1, "500 bytes lost at played byte 9000"},
      {"changed", played.substr(0, 9000) + "x" + played.substr(9001), frame4, 1, "first difference at byte 9000"},
      {"nothing", mute, frame4, 1, "nothing but mute arrived"},
      {"another mute byte", std::string(8, '\x69') + played + std::string(8, '\x69'), {"--mute", "0x69", "--frame", "8"},
       0, " identical"},
      {"another mute byte not given", std::string(8, '\x69') + played, frame4, 1, "first difference at byte 0"},
  };
  const std::string playedFile = rig.writeFile("played.raw", played);
  ASSERT_FALSE(playedFile.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string received = rig.writeFile("received.raw", c.received);
    std::vector<std::string> command = {SystemRig::program("vellora-target-sim"), "--compare", playedFile, received};
    command.insert(command.end(), c.options.begin(), c.options.end());
    std::string out, err;
    EXPECT_EQ(rig.run(command, {}, &out, &err, std::chrono::seconds(30)), c.status) << out << err;
    EXPECT_EQ(out.rfind("played bytes=20000 ", 0), 0u) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // Without the frame, or with one that cannot be, nothing is compared.
  const std::string received = rig.writeFile("received.raw", played);
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {}, {"--frame", "0"}, {"--frame", "x"}, {"--frame"}, {"--frame", "4", "--mute", "256"}, {"--frames", "4"}}) {
    std::vector<std::string> command = {SystemRig::program("vellora-target-sim"), "--compare", playedFile, received};
    command.insert(command.end(), options.begin(), options.end());
    std::string out, err;
    EXPECT_EQ(rig.run(command, {}, &out, &err, std::chrono::seconds(30)), 2) << out << err;
    EXPECT_EQ(out, "");
  }
  // A file that is missing, or a directory, cannot be read.
  for (const std::string& unreadable : {rig.dir() + "/none.raw", rig.dir()}) {
    std::string out, err;
    EXPECT_EQ(rig.run({SystemRig::program("vellora-target-sim"), "--compare", playedFile, unreadable, "--frame", "4"}, {},
                      &out, &err,
                      std::chrono::seconds(30)),
              2)
        << unreadable << "\n" << out << err;
  }
}

// Two targets on one discovery address would look like one target to the
// daemon (its targets are keyed by address), which would then make cards
// for the ports of only one of them, without an error. The program refuses
// such a layout and names the targets, whether the shared address was
// given or is the device's own.
TEST(TargetProgram, RefusesTargetsThatShareAnAddress) {
  SystemRig rig;
  VELLORA_SETUP_RIG(rig);
  const std::string device = rig.links().link(0).hostName;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"neither has an address", {"--target", "a", "--port", "p", "--target", "b", "--port", "q"}},
      {"the same address given twice",
       {"--target", "a", "--address", "fe80::7:7", "--port", "p", "--target", "b", "--address", "fe80::7:7",
        "--port", "q"}},
      {"the third of three without one",
       {"--target", "a", "--port", "p", "--target", "b", "--address", "fe80::7:8", "--port", "q", "--target",
        "c", "--port", "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{SystemRig::program("vellora-target-sim"), "--device", device};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    const int status = rig.run(argv, {}, &out, &err, std::chrono::seconds(10));
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    EXPECT_NE(err.find("share the address"), std::string::npos) << err;
    EXPECT_NE(err.find("--address"), std::string::npos) << err;
  }
}

}  // namespace
