// The attach step over many scans on a virtual clock, with the listing in
// front of it as the bridge runs both: whose port is tried first, and that a
// node answering from many endpoints takes no more turns than a node of one.
#include "host/scan_attach.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/bridge_scan.h"
#include "sim/target/target_sim.h"

namespace {

using VELLORA::Find;

// Picoseconds after an arbitrary origin.
KALMO::Clock at(uint64_t ms) { return KALMO::Clock(1'000'000'000'000'000ULL + ms * 1'000'000'000ULL); }

using vsim::ipv6;

// Nodes are sender addresses with their scope: the same address on another
// link is a node of its own.
TEST(AttachOrder, OnePortOfEveryNodeInTurnAndWhoWaitedForAnAttachFirst) {
  const KALMO::IPAddress x1 = ipv6("fe80::1:1", 19601, 7);
  const KALMO::IPAddress x2 = ipv6("fe80::1:1", 19602, 7);
  const KALMO::IPAddress y = ipv6("fe80::3:1", 19642, 7);
  const KALMO::IPAddress z = ipv6("fe80::1:1", 19642, 8);
  const KALMO::IPAddress x1a = ipv6("fe80::1:1", 40001, 7), x1b = ipv6("fe80::1:1", 40002, 7);
  const KALMO::IPAddress x2a = ipv6("fe80::1:1", 40003, 7), x2b = ipv6("fe80::1:1", 40004, 7);
  const KALMO::IPAddress ya = ipv6("fe80::3:1", 40001, 7);
  const KALMO::IPAddress za = ipv6("fe80::1:1", 40001, 8);
  std::map<KALMO::IPAddress, ScanCandidate> candidates;
  for (const auto& [port, target] : std::vector<std::pair<KALMO::IPAddress, KALMO::IPAddress>>{
           {x1a, x1}, {x1b, x1}, {x2a, x2}, {x2b, x2}, {ya, y}, {za, z}}) {
    candidates[port].record.targetAddress = target;
  }
  ScanTurns turns;
  // Nobody waited: key order of the nodes, and within node x one port of
  // each of its targets in turn.
  EXPECT_EQ(attachOrder(candidates, turns), (std::vector<KALMO::IPAddress>{x1a, za, ya, x2a, x1b, x2b}));
  // y waited for an attach; x got its turn and left ports over; z neither.
  turns.begin();
  turns.served(x1);
  turns.waiting(x2);
  turns.waiting(y);
  turns.end();
  EXPECT_EQ(attachOrder(candidates, turns), (std::vector<KALMO::IPAddress>{ya, x1a, za, x2a, x1b, x2b}));
}

// Scans of targets and their ports: each scan lists the answering targets
// through ScanGuard (20 ms a listing), then runs the attach step over the
// ports of the listed targets that have no card yet, each try costing
// `tryMs` of the attach budget. A port left out keeps waiting, as the
// bridge's pending ports do.
struct ScanModel {
  struct Target {
    std::vector<KALMO::IPAddress> ports;
  };
  std::map<KALMO::IPAddress, Target> targets;  // those answering discovery
  ScanGuard guard;
  AttachBackoff backoff;
  ScanTurns turns;
  std::set<KALMO::IPAddress> pending;
  std::set<KALMO::IPAddress> carded;
  uint64_t tryMs = 60;

  // One scan; `attachOne` says how one try went.
  void scan(const std::function<AttachResult(const KALMO::IPAddress&)>& attachOne) {
    guard.begin(at(0));
    backoff.begin();
    Find::TargetMap found;
    for (const auto& entry : targets) {
      if (guard.admit(entry.first, at(100))) found[entry.first];
    }
    uint64_t clock = 200;
    std::map<KALMO::IPAddress, ScanCandidate> candidates;
    for (const KALMO::IPAddress& t : guard.listOrder(found)) {
      guard.heard(t, true);
      if (!guard.mayList(t, at(clock))) continue;
      clock += 20;
      guard.listed(t, true);
      for (const KALMO::IPAddress& port : targets.at(t).ports) {
        if (carded.count(port) == 0) candidates[port].record.targetAddress = t;
      }
    }
    guard.end();
    for (const auto& entry : candidates) pending.erase(entry.first);
    clock = 0;
    turns.begin();
    (void)attachStep(
        candidates, backoff, turns, pending, [&] { return at(clock); },
        [&](const KALMO::IPAddress& port, const ScanCandidate&) {
          clock += tryMs;
          const AttachResult result = attachOne(port);
          if (result == AttachResult::DONE) carded.insert(port);
          return result;
        });
    turns.end();
  }
};

// Where the neighbour's endpoints sort against the renderer's (fe80::2:1
// scope 7): before, after, or among them (the same address on another
// link, its port numbers on both sides of the renderer's).
enum class Sorts { BEFORE, AFTER, AMONG };
// When the neighbour first answers against the renderer.
enum class Came { BEFORE, WITH, AFTER };

struct NeighbourCase {
  Sorts sorts;
  Came came;
};

std::string caseName(const NeighbourCase& c) {
  const char* sorts[] = {"sorting before", "sorting after", "sorting among"};
  const char* came[] = {"came before", "came with", "came after"};
  return std::string(sorts[static_cast<int>(c.sorts)]) + ", " + came[static_cast<int>(c.came)];
}

// One node answering from 40 endpoints, each a target with 102 ports that
// never answer their control connect, beside a renderer whose port missed
// its handshake once: the renderer's port gets its card within two scans
// after its back-off ends.
TEST(AttachStep, OnceFailedPortGetsItsCardBesideANodeOfManyTargets) {
  constexpr unsigned kEndpoints = 40;
  constexpr unsigned kPortsEach = 102;
  constexpr int kScans = 60;
  std::vector<NeighbourCase> cases;
  for (Sorts s : {Sorts::BEFORE, Sorts::AFTER, Sorts::AMONG}) {
    for (Came c : {Came::BEFORE, Came::WITH, Came::AFTER}) cases.push_back(NeighbourCase{s, c});
  }
  for (const NeighbourCase& c : cases) {
    SCOPED_TRACE(caseName(c));
    const KALMO::IPAddress renderer = ipv6("fe80::2:1", 19642, 7);
    const KALMO::IPAddress rendererPort = ipv6("fe80::2:1", 40001, 7);
    const char* node = c.sorts == Sorts::BEFORE ? "fe80::1:1" : c.sorts == Sorts::AFTER ? "fe80::3:1" : "fe80::2:1";
    const uint32_t scope = c.sorts == Sorts::AMONG ? 8 : 7;
    std::map<KALMO::IPAddress, ScanModel::Target> neighbour;
    uint16_t portNumber = static_cast<uint16_t>(40001 - kEndpoints * kPortsEach / 2);
    for (unsigned e = 0; e < kEndpoints; ++e) {
      ScanModel::Target& t = neighbour[ipv6(node, static_cast<uint16_t>(19622 + e), scope)];
      for (unsigned p = 0; p < kPortsEach; ++p) t.ports.push_back(ipv6(node, portNumber++, scope));
    }
    const int neighbourFrom = c.came == Came::BEFORE ? 1 : c.came == Came::WITH ? 3 : 4;
    const int rendererFrom = c.came == Came::BEFORE ? 12 : 3;

    ScanModel model;
    int failedIn = 0;
    int cardIn = 0;
    for (int scan = 1; scan <= kScans && cardIn == 0; ++scan) {
      if (scan == neighbourFrom) model.targets.insert(neighbour.begin(), neighbour.end());
      if (scan == rendererFrom) model.targets[renderer].ports = {rendererPort};
      model.scan([&](const KALMO::IPAddress& port) {
        if (port != rendererPort) return AttachResult::AGAIN;
        // One lost answer at its first try.
        if (failedIn == 0) {
          failedIn = scan;
          return AttachResult::AGAIN;
        }
        cardIn = scan;
        return AttachResult::DONE;
      });
    }
    // A new port is tried in the scan it first answers: the neighbour's
    // node takes one turn ahead of it at the most, not one per endpoint.
    ASSERT_NE(failedIn, 0) << "the renderer's port was never tried";
    EXPECT_EQ(failedIn, rendererFrom);
    // Its back-off after one failure ends with the next scan.
    EXPECT_NE(cardIn, 0) << "no card in " << kScans - failedIn << " scans after its failure";
    if (cardIn != 0) {
      EXPECT_LE(cardIn - failedIn, 2) << "card in scan " << cardIn << ", failed in " << failedIn;
    }
  }
}

}  // namespace
