#pragma once
// The attach step of a target scan: which of the scan's candidate ports are
// attached in this scan, in which order, and when a port whose target did
// not answer is tried again. Its turns are its own (ScanTurns, counted per
// node as the listing's are): a node served in the listing has had no
// attach turn, and one waiting for an attach is not served by a listing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "discovery/find.h"
#include "host/bridge_scan.h"

// When a port whose target missed its control connect or stream handshake
// is tried again: after 1, 2, 4, then every MAX_WAIT_SCANS scans while it
// keeps failing with the same chain. A changed chain starts over; so does a
// port that vanished and came back (its record is dropped by retain).
class AttachBackoff {
 public:
  static constexpr int32_t MAX_WAIT_SCANS = 8;
  // A port without a record is simply tried at every scan.
  static constexpr size_t MAX_RECORDS = 4096;

  // Scans to wait after the n-th failure in a row (n >= 1).
  static int32_t waitScans(int32_t failures);

  // A new scan.
  void begin() { ++scan_; }
  // May the port be attached in this scan? Drops the record of a port whose
  // chain changed.
  bool due(const KALMO::IPAddress& port, const VELLORA::Find::StatusSort& chain);
  void failed(const KALMO::IPAddress& port, const VELLORA::Find::StatusSort& chain);
  void connected(const KALMO::IPAddress& port) { records_.erase(port); }
  // Failures in a row so far (0 without a record).
  int32_t failures(const KALMO::IPAddress& port) const;
  bool holds(const KALMO::IPAddress& port) const { return records_.count(port) != 0; }
  // Keeps the records of the ports for which `keep` is true.
  template <typename Keep>
  void retain(Keep keep) {
    for (auto it = records_.begin(); it != records_.end();) it = keep(it->first) ? std::next(it) : records_.erase(it);
  }
  size_t size() const { return records_.size(); }

 private:
  struct Record {
    int32_t failures = 0;
    uint64_t nextScan = 0;
    VELLORA::Find::StatusSort chain;
  };
  uint64_t scan_ = 0;
  std::map<KALMO::IPAddress, Record> records_;
};

// The order of a scan's attaches: one port of every node (sender address
// and scope) in turn, the first port of each, then the second ..., and
// among the nodes, the one whose ports waited longest for an attach first
// (`turns`, the attach's own), then key order. Within a node, one port of
// each of its targets in turn, key order within a target. Neither a node
// answering from many endpoints, nor a target with many ports, nor one
// whose ports keep failing holds back another node's card, and a port that
// waited is not passed by ports that are merely newer.
std::vector<KALMO::IPAddress> attachOrder(const std::map<KALMO::IPAddress, ScanCandidate>& candidates,
                                          const ScanTurns& turns);

// How one attach went.
enum class AttachResult {
  DONE,   // attached, or given up while its chain stays the same
  AGAIN,  // its target did not answer: tried again after its back-off
  STOP,   // this host failed (a socket, memory): the rest wait too
};

// One scan's attach step: the due candidates in attachOrder, until
// ATTACH_BUDGET has run out (at least one attach per scan, so that what was
// left out gets on). Every candidate left out, for any cause (its back-off,
// the budget, a failure of this host, its own target's silence), keeps its
// record, goes into `pending` (a candidate again in the next scan) and its
// node waits for its turn in `turns`: the attach's own turns, begun and
// ended by the caller around the step. `now` reads the clock; `attachOne`
// attaches one port. Returns the number the budget cut.
unsigned attachStep(const std::map<KALMO::IPAddress, ScanCandidate>& candidates, AttachBackoff& backoff,
                    ScanTurns& turns, std::set<KALMO::IPAddress>& pending,
                    const std::function<KALMO::Clock()>& now,
                    const std::function<AttachResult(const KALMO::IPAddress&, const ScanCandidate&)>& attachOne);

