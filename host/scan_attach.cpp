/*
 * Decides which of a scan's candidate ports get an attach attempt, in what order, and when a
 * failing port is tried again. attachStep first asks AttachBackoff::due for each candidate, orders
 * the due ones with attachOrder, then calls attachOne on each until the time budget runs out or
 * this host fails. A DONE result erases the port's back-off record and AGAIN lengthens its wait.
 * Every skipped port is added to `pending` and its target is marked waiting in `turns`.
 */
#include "host/scan_attach.h"

#include <algorithm>
#include <climits>

// Failure counts 1, 2, 3 and 4 give waits of 1, 2, 4 and 8 scans. Anything above 4 returns
// MAX_WAIT_SCANS directly, so the shift never runs with a large count.
int32_t AttachBackoff::waitScans(int32_t failures) {
  if (failures <= 1) return 1;
  if (failures > 4) return MAX_WAIT_SCANS;
  return std::min<int32_t>(int32_t{1} << (failures - 1), MAX_WAIT_SCANS);
}

// A record made under another chain is erased here, so the port is due at once and its next
// failure counts from one.
bool AttachBackoff::due(const KALMO::IPAddress& port, const VELLORA::Find::StatusSort& chain) {
  auto it = records_.find(port);
  if (it == records_.end()) return true;
  if (!(it->second.chain == chain)) {
    records_.erase(it);
    return true;
  }
  return it->second.nextScan <= scan_;
}

void AttachBackoff::failed(const KALMO::IPAddress& port, const VELLORA::Find::StatusSort& chain) {
  auto it = records_.find(port);
  if (it == records_.end()) {
    // When the table is full, a new port gets no record and so stays due at every scan.
    if (records_.size() >= MAX_RECORDS) return;
    it = records_.emplace(port, Record{}).first;
  }
  Record& r = it->second;
  // A changed chain resets the count before the increment. Example: the second failure with the
  // same chain at scan 10 sets nextScan to 12.
  if (!(r.chain == chain)) r = Record{};
  if (r.failures < INT32_MAX) ++r.failures;
  r.chain = chain;
  r.nextScan = scan_ + static_cast<uint64_t>(waitScans(r.failures));
}

int32_t AttachBackoff::failures(const KALMO::IPAddress& port) const {
  auto it = records_.find(port);
  return it == records_.end() ? 0 : it->second.failures;
}

std::vector<KALMO::IPAddress> attachOrder(const std::map<KALMO::IPAddress, ScanCandidate>& candidates,
                                          const ScanTurns& turns) {
  struct Entry {
    KALMO::IPAddress node;
    size_t inTarget;  // the port's place among its target's candidates
    KALMO::IPAddress target;
    KALMO::IPAddress address;
    size_t inNode = 0;  // the port's place among its node's candidates
  };
  std::vector<Entry> entries;
  entries.reserve(candidates.size());
  std::map<KALMO::IPAddress, size_t> perTarget;
  for (const auto& [address, candidate] : candidates) {
    const KALMO::IPAddress& target = candidate.record.targetAddress;
    // Map order makes this index the port's place among its target's ports by address: 0 for the
    // first, 1 for the next.
    entries.push_back(Entry{ScanTurns::nodeOf(target), perTarget[target]++, target, address});
  }
  // Each node's own round: one port of each of its targets in turn.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.node != b.node) return a.node < b.node;
    if (a.inTarget != b.inTarget) return a.inTarget < b.inTarget;
    if (a.target != b.target) return a.target < b.target;
    return a.address < b.address;
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    // The first sort makes each node's entries contiguous, so this numbers them 0, 1, 2 within the
    // node.
    entries[i].inNode = i > 0 && entries[i - 1].node == entries[i].node ? entries[i - 1].inNode + 1 : 0;
  }
  // Then one port of every node in turn; nodes in key order where their
  // turns are equal.
  std::stable_sort(entries.begin(), entries.end(), [&turns](const Entry& a, const Entry& b) {
    if (a.inNode != b.inNode) return a.inNode < b.inNode;
    return turns.before(a.node, b.node);
  });
  std::vector<KALMO::IPAddress> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(e.address);
  return order;
}

unsigned attachStep(const std::map<KALMO::IPAddress, ScanCandidate>& candidates, AttachBackoff& backoff,
                    ScanTurns& turns, std::set<KALMO::IPAddress>& pending,
                    const std::function<KALMO::Clock()>& now,
                    const std::function<AttachResult(const KALMO::IPAddress&, const ScanCandidate&)>& attachOne) {
  auto later = [&](const KALMO::IPAddress& address, const ScanCandidate& candidate) {
    pending.insert(address);
    turns.waiting(candidate.record.targetAddress);
  };
  std::map<KALMO::IPAddress, ScanCandidate> due;
  for (const auto& [address, candidate] : candidates) {
    if (backoff.due(address, candidate.chain)) {
      due.emplace(address, candidate);
    } else {
      later(address, candidate);
    }
  }
  const KALMO::Clock start = now();
  bool tried = false;
  bool stopped = false;
  unsigned cut = 0;
  for (const KALMO::IPAddress& address : attachOrder(due, turns)) {
    const ScanCandidate& candidate = due.at(address);
    // The budget is checked only once something has been tried, so every scan makes at least one
    // attempt. Ports skipped after a STOP are not counted in `cut`.
    if (stopped || (tried && KALMO::Clock(now() - start).Comp(KALMO::Clock(ScanGuard::ATTACH_BUDGET)) > 0)) {
      if (!stopped) ++cut;
      later(address, candidate);
      continue;
    }
    tried = true;
    // The node's turn is spent before the attempt, so a failing attach still counts as served.
    turns.served(candidate.record.targetAddress);
    switch (attachOne(address, candidate)) {
      case AttachResult::DONE:
        backoff.connected(address);
        break;
      case AttachResult::AGAIN:
        // On a busy machine or a lossy link that happens once, so the port
        // is tried again; one that keeps failing waits longer and longer,
        // so it cannot cost every scan its waits.
        backoff.failed(address, candidate.chain);
        later(address, candidate);
        break;
      case AttachResult::STOP:
        later(address, candidate);
        stopped = true;
        break;
    }
  }
  return cut;
}

