#pragma once
// The bookkeeping of one target scan, apart from the nodes it decides about:
// which attached ports are counted down, which are given up and which are
// candidates for an attach, and the listing's shares, budgets and turns. The
// attach step itself is in host/scan_attach.h. The unit of a scan is the
// output port.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "discovery/find.h"

// How many scans a port may miss (or show a changed chain) while idle.
constexpr int32_t SCAN_ALIVE_COUNT = 3;

// What a scan knows of an attached port when it decides.
struct ScanNodeState {
  bool busy = false;        // its stream is connecting, connected or disconnecting
  int32_t aliveCount = -1;  // scans left before it is given up
};

// A port the scan attaches, with the record and chain it was found with.
struct ScanCandidate {
  VELLORA::Find::TargetConnectInfo record;
  VELLORA::Find::StatusSort chain;
};

struct ScanPlan {
  std::set<KALMO::IPAddress> lost;  // nodes to release
  std::map<KALMO::IPAddress, ScanCandidate> candidates;
};

// The decisions of one scan once discovery has answered: ports that
// vanished, ports found (new, unchanged, changed), failed nodes. Ports in
// `unlisted` (their target was not listed in this scan) are left as they
// are: neither counted down nor given up. Ports in `pending` (left out of
// an earlier attach step) are candidates again while they are found with
// the same chain. Updates statusMap, the nodes' counts and failedNodes
// (emptied) and fills the plan; sets rescan when a port was counted down.
// No node is touched, so the bookkeeping can be checked on its own.
void planScan(std::map<KALMO::IPAddress, VELLORA::Find::StatusSort>& statusMap,
              std::map<KALMO::IPAddress, ScanNodeState>& nodes, const VELLORA::Find::PortMap& ports,
              const VELLORA::Find::StatusMap& items, const std::set<KALMO::IPAddress>& unlisted,
              const std::set<KALMO::IPAddress>& pending, std::set<KALMO::IPAddress>& failedNodes, ScanPlan& plan,
              bool& rescan);

// Who waited and who goes next, for one kind of work of a scan: the
// listing (ScanGuard's, for its shares and budgets) or the attach step (for
// its budget, a back-off, a failure); a turn in one is no turn in the other.
// Turns are counted per node (sender address and scope): a node
// answering from many endpoints, or a target with many ports, waits and
// goes as one. A node that something was turned away from in a scan without
// getting a turn queues behind the nodes that waited before it; one that got
// its turn but left something over goes to the back of the queue, behind
// those that got none. In the next scan the queue goes first, oldest first,
// then the nodes that did not wait, in key order. A node that neither waited
// nor got a turn in a scan (it did not answer) leaves the queue.
class ScanTurns {
 public:
  // Nodes queued at the most; one beyond it is served in key order.
  static constexpr size_t MAX_WAITING = 4096;

  static KALMO::IPAddress nodeOf(const KALMO::IPAddress& endpoint);

  // A new scan: the queue of the last one is what orders this one.
  void begin();
  // Something of the endpoint's node was turned away or left over.
  void waiting(const KALMO::IPAddress& endpoint);
  // The endpoint's node got its turn.
  void served(const KALMO::IPAddress& endpoint);
  // A listing of the endpoint's node got no answer at all: the node goes
  // behind every node that never wasted one, until a listing of it is
  // answered again.
  void wasted(const KALMO::IPAddress& endpoint);
  void answered(const KALMO::IPAddress& endpoint);
  // The scan is over: the queue for the next one. Once per scan; a second
  // call does nothing.
  void end();

  // Scans the endpoint's node has waited up to this one (0: it did not).
  unsigned waited(const KALMO::IPAddress& endpoint) const;
  // Higher goes first: the node that waited longest, 0 for one that did
  // not wait.
  unsigned priority(const KALMO::IPAddress& endpoint) const;
  // True when a goes before b: a node that wasted a listing goes after
  // every node that did not, then by the queue.
  bool before(const KALMO::IPAddress& a, const KALMO::IPAddress& b) const;
  // The endpoints in the order they take their turns (equal ones in the
  // order given).
  void order(std::vector<KALMO::IPAddress>& endpoints) const;
  size_t size() const { return waits_.size(); }

 private:
  struct Wait {
    uint64_t place = 0;  // in the queue, from 1
    uint64_t since = 0;  // the scan in which it began to wait
  };
  uint64_t placeOf(const KALMO::IPAddress& endpoint) const;

  uint64_t scan_ = 0;
  bool open_ = false;
  std::map<KALMO::IPAddress, Wait> waits_;        // the queue this scan is served by
  std::vector<KALMO::IPAddress> waitingNow_;      // nodes that waited in this scan, in order
  std::set<KALMO::IPAddress> waitingSet_;
  std::set<KALMO::IPAddress> servedNow_;
  std::set<KALMO::IPAddress> wasted_;             // nodes, MAX_WAITING at the most
};

// What the targets may cost one scan. Any node on the link can answer
// discovery from as many endpoints as it likes, and each one that then
// stays silent costs every later query's full wait; the scan runs on the
// thread of the card work and holds every countdown, release and attach
// until it ends. So:
//  - discovery announces the host's name to every answering endpoint at
//    once, with one wait for all the answers (and once more to those that
//    did not answer); one that answers neither is silent: not listed, and
//    passed over for the next SILENT_SCANS scans;
//  - the port count, the first question of a listing, goes to every new
//    target (not seen answering lately) that answered, again at once with
//    one wait for all; one that does not answer it is silent like the
//    above, spends no share, and its node goes behind every node that never
//    wasted a listing;
//  - new targets that answered it are listed at most NEW_PER_ADDRESS per
//    node and NEW_PER_SCAN in all in one scan, and none once the scan has
//    run for NEW_BUDGET, the first listing of a scan included;
//  - known targets (answered lately) are listed until the scan has run for
//    LIST_BUDGET; at least one known target is listed in every scan;
//  - a listing cut short (its time limit, a cap, an unanswered index)
//    leaves its target unlisted, and its next listing resumes where the cut
//    stopped (Find).
// Whatever a share or a budget turns away has waited (ScanTurns) and goes
// first in the next scan. A target that answered discovery but was not
// listed, for whatever cause, is in unlisted(): its ports are not counted
// as missing. Each kind of cut is logged once per scan with its count.
// Every record is bounded, whatever the number of senders seen.
class ScanGuard {
 public:
  static constexpr int NEW_PER_ADDRESS = 4;
  static constexpr int NEW_PER_SCAN = 8;
  static constexpr uint64_t NEW_BUDGET = 3'000'000'000'000ULL;  // 3 s
  // Time after which no further target is listed. A listing under way when
  // it runs out ends by Find::listLimit (ports and items 5 s each).
  static constexpr uint64_t LIST_BUDGET = 4'000'000'000'000ULL;  // 4 s
  // Time for the attaches of one scan (one silent port costs about 40 ms of
  // control connect or stream handshake; card work runs between them). The
  // rest wait for the next scan.
  static constexpr uint64_t ATTACH_BUDGET = 2'000'000'000'000ULL;  // 2 s
  // Time one port's control connect may wait for its own target's answers.
  // A chain of a few devices takes milliseconds, about 30 of its exchanges
  // at their slowest; one that reports thousands of items and answers each
  // late would hold the scan for minutes.
  static constexpr uint64_t ATTACH_CONNECT_LIMIT = 1'000'000'000'000ULL;  // 1 s
  // What one scan takes at the most, as the limits above add up: the
  // discovery sweeps, the name announcement and the new targets' port
  // count (well under 1 s), listings started within LIST_BUDGET and the
  // one under way then (its announcement, port count and information, up
  // to listLimit of ports, its announcement and item count, up to listLimit
  // of items, one query past each limit: about 11 s), the attaches started within ATTACH_BUDGET and the one under
  // way then (ATTACH_CONNECT_LIMIT, one exchange past it, and a stream
  // handshake: under 2 s); releases add up to 10 s each. Waits alone: the
  // card work run meanwhile and a stalled machine add to it.
  static constexpr uint64_t SCAN_BOUND = 19'000'000'000'000ULL;  // 19 s
  static constexpr int32_t SILENT_SCANS = 3;
  // Scans a known target stays known without answering.
  static constexpr int32_t KNOWN_SCANS = 8;
  static constexpr size_t MAX_KNOWN = 256;
  static constexpr size_t MAX_SILENT = 1024;

  struct Cuts {
    unsigned silent = 0;   // passed over, silent lately
    unsigned sender = 0;   // over the node's share
    unsigned perScan = 0;  // over the scan's share
    unsigned budget = 0;   // new targets past the scan's time for them
    unsigned known = 0;    // known targets past the scan's time
    unsigned silentListing = 0;  // new targets that did not answer their port count
    unsigned listing = 0;  // listings cut short
  };

  // A new scan that began at `start`; `withNodes` are the targets that have
  // an attached port (never dropped from the known record). Ages the records.
  void begin(const KALMO::Clock& start, const std::set<KALMO::IPAddress>& withNodes = {});
  // Discovery answered from `target`: may its name be announced?
  bool admit(const KALMO::IPAddress& target, const KALMO::Clock& now);
  // The target answered discovery; `answeredName` when it answered the
  // name announcement too. One that did not is silent and not listed.
  void heard(const KALMO::IPAddress& target, bool answeredName);
  // May the target be listed now? False (counted, and waiting) past a share
  // or a budget.
  bool mayList(const KALMO::IPAddress& target, const KALMO::Clock& now);
  // The target's listing ended; `answered` when any of its queries got an
  // answer.
  void listed(const KALMO::IPAddress& target, bool answered);
  // A new target answered the name announcement but not its port count,
  // asked of all at once: not listed, silent for the next SILENT_SCANS.
  void silentListing(const KALMO::IPAddress& target);
  // The target's listing was cut short: unlisted in this scan (what it
  // reached is found as usual), and its node left something over.
  void cutListing(const KALMO::IPAddress& target);
  bool known(const KALMO::IPAddress& target) const { return known_.count(target) != 0; }
  // Scans the target's node has waited for its turn, up to this one.
  unsigned waited(const KALMO::IPAddress& target) const { return turns_.waited(target); }
  unsigned priority(const KALMO::IPAddress& target) const { return turns_.priority(target); }
  // The order in which the targets are listed: who waited longest first.
  std::vector<KALMO::IPAddress> listOrder(const VELLORA::Find::TargetMap& targets) const;
  // The targets that answered discovery but were not listed in this scan.
  const std::set<KALMO::IPAddress>& unlisted() const { return unlisted_; }
  // Logs the cuts of this scan, one line per kind that cut anything, and
  // closes the listing's turns.
  void end();
  ScanTurns& turns() { return turns_; }

  const Cuts& cuts() const { return cuts_; }
  size_t knownCount() const { return known_.size(); }
  size_t silentCount() const { return silent_.size(); }

 private:
  struct Known {
    int32_t scansLeft = 0;
    uint64_t answeredIn = 0;  // the scan it last answered in
  };
  void skipLater(const KALMO::IPAddress& target);
  // Turned away by a share or a budget, or listed in part: unlisted in
  // this scan, and waiting.
  void cut(const KALMO::IPAddress& target);
  void remember(const KALMO::IPAddress& target);
  // True once the scan has run longer than the budget (ps).
  bool spent(const KALMO::Clock& now, uint64_t budget) const;

  KALMO::Clock start_;
  uint64_t scan_ = 0;
  Cuts cuts_;
  int newThisScan_ = 0;
  int listedThisScan_ = 0;  // counted before the listing starts
  std::map<KALMO::IPAddress, int> newPerAddress_;  // key: node
  std::map<KALMO::IPAddress, Known> known_;
  std::map<KALMO::IPAddress, int32_t> silent_;     // scans still passed over
  std::set<KALMO::IPAddress> withNodes_;
  std::set<KALMO::IPAddress> unlisted_;            // answered discovery, not listed in this scan
  ScanTurns turns_;
};

// An endpoint as the scan's log lines print it (address and port).
std::string scanAddressText(const KALMO::IPAddress& address);
