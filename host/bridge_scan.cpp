#include "host/bridge_scan.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <utility>

#include "base/syslog.h"

using KALMO::SysLog::INFO;

KALMO::IPAddress ScanTurns::nodeOf(const KALMO::IPAddress& endpoint) {
  KALMO::IPAddress node = endpoint;
  node.port = 0;
  return node;
}

void ScanTurns::begin() {
  // A scan that was not ended still counts.
  if (open_) end();
  open_ = true;
  ++scan_;
  waitingNow_.clear();
  waitingSet_.clear();
  servedNow_.clear();
}

void ScanTurns::waiting(const KALMO::IPAddress& endpoint) {
  const KALMO::IPAddress node = nodeOf(endpoint);
  if (waitingSet_.insert(node).second) waitingNow_.push_back(node);
}

void ScanTurns::served(const KALMO::IPAddress& endpoint) { servedNow_.insert(nodeOf(endpoint)); }

void ScanTurns::wasted(const KALMO::IPAddress& endpoint) {
  if (wasted_.size() < MAX_WAITING) wasted_.insert(nodeOf(endpoint));
}

void ScanTurns::answered(const KALMO::IPAddress& endpoint) { wasted_.erase(nodeOf(endpoint)); }

void ScanTurns::end() {
  if (!open_) return;
  open_ = false;
  // The next queue: those that waited before and got no turn, in their
  // places; then those that began to wait now; then those served now that
  // left something over.
  struct Entry {
    int group;
    uint64_t order;
    KALMO::IPAddress node;
    uint64_t since;
  };
  std::vector<Entry> next;
  next.reserve(waitingNow_.size());
  uint64_t seq = 0;
  for (const KALMO::IPAddress& node : waitingNow_) {
    ++seq;
    if (servedNow_.count(node) != 0) {
      next.push_back(Entry{2, seq, node, scan_});
      continue;
    }
    auto before = waits_.find(node);
    if (before != waits_.end()) {
      next.push_back(Entry{0, before->second.place, node, before->second.since});
    } else {
      next.push_back(Entry{1, seq, node, scan_});
    }
  }
  std::sort(next.begin(), next.end(), [](const Entry& a, const Entry& b) {
    return a.group != b.group ? a.group < b.group : a.order < b.order;
  });
  if (next.size() > MAX_WAITING) next.resize(MAX_WAITING);
  waits_.clear();
  uint64_t place = 0;
  for (const Entry& e : next) waits_[e.node] = Wait{++place, e.since};
}

uint64_t ScanTurns::placeOf(const KALMO::IPAddress& endpoint) const {
  auto it = waits_.find(nodeOf(endpoint));
  return it == waits_.end() ? UINT64_MAX : it->second.place;
}

unsigned ScanTurns::waited(const KALMO::IPAddress& endpoint) const {
  auto it = waits_.find(nodeOf(endpoint));
  if (it == waits_.end()) return 0;
  const uint64_t scans = scan_ - it->second.since;
  return scans < UINT_MAX ? static_cast<unsigned>(scans) : UINT_MAX;
}

unsigned ScanTurns::priority(const KALMO::IPAddress& endpoint) const {
  const uint64_t place = placeOf(endpoint);
  // Places run from 1 to MAX_WAITING.
  return place == UINT64_MAX ? 0u : static_cast<unsigned>(MAX_WAITING + 1 - place);
}

bool ScanTurns::before(const KALMO::IPAddress& a, const KALMO::IPAddress& b) const {
  const bool aWasted = wasted_.count(nodeOf(a)) != 0;
  const bool bWasted = wasted_.count(nodeOf(b)) != 0;
  if (aWasted != bWasted) return bWasted;
  return placeOf(a) < placeOf(b);
}

void ScanTurns::order(std::vector<KALMO::IPAddress>& endpoints) const {
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [this](const KALMO::IPAddress& a, const KALMO::IPAddress& b) { return before(a, b); });
}

void ScanGuard::begin(const KALMO::Clock& start, const std::set<KALMO::IPAddress>& withNodes) {
  start_ = start;
  ++scan_;
  cuts_ = Cuts{};
  newThisScan_ = 0;
  listedThisScan_ = 0;
  withNodes_ = withNodes;
  unlisted_.clear();
  newPerAddress_.clear();
  turns_.begin();
  for (auto it = silent_.begin(); it != silent_.end();) {
    it = --it->second <= 0 ? silent_.erase(it) : std::next(it);
  }
  for (auto it = known_.begin(); it != known_.end();) {
    // A target with an attached port stays known: its listing decides.
    if (withNodes_.count(it->first) != 0) {
      ++it;
      continue;
    }
    it = --it->second.scansLeft <= 0 ? known_.erase(it) : std::next(it);
  }
}

bool ScanGuard::spent(const KALMO::Clock& now, uint64_t budget) const {
  return KALMO::Clock(now - start_).Comp(KALMO::Clock(budget)) > 0;
}

bool ScanGuard::admit(const KALMO::IPAddress& target, const KALMO::Clock& now) {
  // Announcing costs one wait for all, so only what is sure to be left
  // out is turned away here.
  if (known(target)) {
    if (!spent(now, LIST_BUDGET)) return true;
    ++cuts_.known;
    cut(target);
    return false;
  }
  if (silent_.count(target) != 0) {
    ++cuts_.silent;
    unlisted_.insert(target);
    return false;
  }
  if (spent(now, NEW_BUDGET)) {
    ++cuts_.budget;
    cut(target);
    return false;
  }
  return true;
}

void ScanGuard::heard(const KALMO::IPAddress& target, bool answeredName) {
  if (answeredName) return;
  // A known target that went quiet is left to the countdown of its ports.
  if (!known(target)) skipLater(target);
}

bool ScanGuard::mayList(const KALMO::IPAddress& target, const KALMO::Clock& now) {
  if (known(target)) {
    // The first listing of a scan is never cut: the queue must get on even
    // when discovery alone used up the time.
    if (!spent(now, LIST_BUDGET) || listedThisScan_ == 0) {
      ++listedThisScan_;
      turns_.served(target);
      return true;
    }
    ++cuts_.known;
    cut(target);
    return false;
  }
  int& fromNode = newPerAddress_[ScanTurns::nodeOf(target)];
  if (fromNode >= NEW_PER_ADDRESS) {
    ++cuts_.sender;
    cut(target);
    return false;
  }
  if (newThisScan_ >= NEW_PER_SCAN) {
    ++cuts_.perScan;
    cut(target);
    return false;
  }
  // Unlike a known one, a new target may wait for a scan that has time
  // for it.
  if (spent(now, NEW_BUDGET)) {
    ++cuts_.budget;
    cut(target);
    return false;
  }
  ++fromNode;
  ++newThisScan_;
  ++listedThisScan_;
  turns_.served(target);
  return true;
}

void ScanGuard::cut(const KALMO::IPAddress& target) {
  // Bounded by the answers a discovery run keeps.
  unlisted_.insert(target);
  turns_.waiting(target);
}

std::vector<KALMO::IPAddress> ScanGuard::listOrder(const VELLORA::Find::TargetMap& targets) const {
  std::vector<KALMO::IPAddress> order;
  order.reserve(targets.size());
  for (const auto& entry : targets) order.push_back(entry.first);
  turns_.order(order);
  return order;
}

void ScanGuard::listed(const KALMO::IPAddress& target, bool answered) {
  if (answered) {
    remember(target);
    silent_.erase(target);
    turns_.answered(target);
    return;
  }
  turns_.wasted(target);
  if (!known(target)) skipLater(target);
}

void ScanGuard::silentListing(const KALMO::IPAddress& target) {
  ++cuts_.silentListing;
  // A listing of it that got no answer at all, asked before it began.
  listed(target, false);
}

void ScanGuard::cutListing(const KALMO::IPAddress& target) {
  ++cuts_.listing;
  cut(target);
}

void ScanGuard::remember(const KALMO::IPAddress& target) {
  auto it = known_.find(target);
  if (it == known_.end() && known_.size() >= MAX_KNOWN) {
    // Full: the entry given up is one without an attached port, the least
    // recently answered; a target with one is recorded in any case (there
    // are as many of those as cards at the most).
    auto oldest = known_.end();
    for (auto k = known_.begin(); k != known_.end(); ++k) {
      if (withNodes_.count(k->first) != 0) continue;
      if (oldest == known_.end() || k->second.answeredIn < oldest->second.answeredIn) oldest = k;
    }
    if (oldest != known_.end()) {
      known_.erase(oldest);
    } else if (withNodes_.count(target) == 0) {
      return;
    }
  }
  known_[target] = Known{KNOWN_SCANS, scan_};
}

void ScanGuard::skipLater(const KALMO::IPAddress& target) {
  // With the record full the target is simply tried again: the announcement
  // costs it no wait of its own.
  if (silent_.size() < MAX_SILENT || silent_.count(target) != 0) silent_[target] = SILENT_SCANS + 1;
}

void ScanGuard::end() {
  if (cuts_.silent != 0) INFO << "Scan Cut silent : " << cuts_.silent;
  if (cuts_.sender != 0) INFO << "Scan Cut sender : " << cuts_.sender;
  if (cuts_.perScan != 0) INFO << "Scan Cut new : " << cuts_.perScan;
  if (cuts_.budget != 0) INFO << "Scan Cut budget : " << cuts_.budget;
  if (cuts_.known != 0) INFO << "Scan Cut known : " << cuts_.known;
  if (cuts_.silentListing != 0) INFO << "Scan Cut silent listing : " << cuts_.silentListing;
  if (cuts_.listing != 0) INFO << "Scan Cut listing : " << cuts_.listing;
  turns_.end();
}

std::string scanAddressText(const KALMO::IPAddress& address) {
  std::string s;
  address.get_str(s);
  return s;
}

void planScan(std::map<KALMO::IPAddress, VELLORA::Find::StatusSort>& statusMap,
              std::map<KALMO::IPAddress, ScanNodeState>& nodes, const VELLORA::Find::PortMap& ports,
              const VELLORA::Find::StatusMap& items, const std::set<KALMO::IPAddress>& unlisted,
              const std::set<KALMO::IPAddress>& pending, std::set<KALMO::IPAddress>& failedNodes, ScanPlan& plan,
              bool& rescan) {
  // Ports that vanished: an idle node is counted down, then given up. A
  // port whose target was not listed has not vanished.
  for (auto it = statusMap.begin(); it != statusMap.end();) {
    const KALMO::IPAddress& address = it->first;
    if (ports.count(address) != 0 || unlisted.count(address) != 0) {
      ++it;
      continue;
    }
    auto node = nodes.find(address);
    if (node != nodes.end() && node->second.busy) {
      ++it;
      continue;
    }
    if (node != nodes.end() && node->second.aliveCount > 0) {
      --node->second.aliveCount;
      rescan = true;
      INFO << "Scan Mis 3 " << node->second.aliveCount << " " << scanAddressText(address);
      ++it;
      continue;
    }
    plan.lost.insert(address);
    it = statusMap.erase(it);
  }

  // Ports found: new ones are attached, changed ones counted down and then
  // attached again with their new chain.
  for (const auto& [address, record] : ports) {
    VELLORA::Find::StatusSort chain;
    VELLORA::Find::SortStatus(address, record.portIndex, true, items, chain);
    auto stored = statusMap.find(address);
    auto node = nodes.find(address);
    if (stored == statusMap.end()) {
      statusMap[address] = chain;
      plan.candidates[address] = ScanCandidate{record, std::move(chain)};
      continue;
    }
    if (stored->second == chain) {
      // Left out of an earlier attach step: still a candidate, not a new port.
      if (node == nodes.end() && pending.count(address) != 0) {
        plan.candidates[address] = ScanCandidate{record, std::move(chain)};
        continue;
      }
      if (node != nodes.end() && node->second.aliveCount != SCAN_ALIVE_COUNT) {
        INFO << "Scan Rec  " << node->second.aliveCount << " " << scanAddressText(address);
        node->second.aliveCount = SCAN_ALIVE_COUNT;
      }
      continue;
    }
    if (node != nodes.end() && node->second.busy) continue;
    if (node != nodes.end() && node->second.aliveCount > 0) {
      --node->second.aliveCount;
      rescan = true;
      INFO << "Scan Mis 4 " << node->second.aliveCount << " " << scanAddressText(address);
      continue;
    }
    stored->second = chain;
    plan.lost.insert(address);
    plan.candidates[address] = ScanCandidate{record, std::move(chain)};
  }

  // Failed nodes are released and forgotten; the next scan sees their
  // ports as new. A failed port is not attached again in this scan even
  // when its changed chain made it a candidate: its entry is gone, so the
  // next scan would attach it a second time.
  for (const KALMO::IPAddress& address : failedNodes) {
    auto stored = statusMap.find(address);
    if (stored == statusMap.end()) continue;
    plan.lost.insert(address);
    statusMap.erase(stored);
    plan.candidates.erase(address);
  }
  failedNodes.clear();
}
