// Output ports and status items of the targets discovery found.
#include "discovery/find.h"

#include "base/syslog.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>

namespace VELLORA {
namespace {

using KALMO::SysLog::DEBUG;
using KALMO::SysLog::WARNING;

// 512 bytes hold 4096 bits, one per index 0..4095, so ports 1..4095 fit; a port-count answer that
// carries bitmaps holds two of them back to back (1024 bytes).
constexpr size_t kBitmapSize = 512;
// A count of this or more has outgrown the bitmap, which is then ignored.
constexpr unsigned kBitmapReach = 4096;
// Placeholder a target may put in its information text; infoText replaces it with the target's own
// address in brackets.
constexpr const char* kMyAddress = "[myaddress]";

// The port kind a mode asks for: the lowest kind bit wins; 0 for none.
uint16_t kindOf(Find::MODE mode) {
  // Mode 9 (MODE_PORT_KIND1 | MODE_INDEX_OPTION0) gives kind 1; mode 0x18 names no kind and gives
  // 0, which the one-index getPort turns into false.
  if (mode & Find::MODE_PORT_KIND1) return 1;
  if (mode & Find::MODE_PORT_KIND2) return 2;
  if (mode & Find::MODE_PORT_KIND4) return 4;
  return 0;
}

// Same precedence as kindOf, so a mode naming several kinds accepts only the lowest; kind 1 also
// accepts 0, a target that reports no kind.
bool kindFits(Find::MODE mode, uint16_t kind) {
  if (mode & Find::MODE_PORT_KIND1) return kind == 1 || kind == 0;
  if (mode & Find::MODE_PORT_KIND2) return kind == 2;
  if (mode & Find::MODE_PORT_KIND4) return kind == 4;
  return false;
}

// The empty address the queries clear their outputs to; when it is still empty afterwards, nothing
// was found and the index is passed over. The interface index is not compared.
bool isZero(const KALMO::IPAddress& a) {
  static const uint8_t zero[16] = {};
  return std::memcmp(a.address, zero, sizeof zero) == 0 && a.port == 0;
}

// Least significant bit first: index 10 reads bit 2 of byte 1. The index must stay below 4096 to
// remain inside the 512 bytes.
bool present(const uint8_t* bitmap, unsigned index) {
  return (bitmap[index >> 3] >> (index & 7)) & 1;
}

// A count reported by a target, cut to what the host lists at most.
unsigned capped(unsigned count, unsigned most, const char* what, const std::string& target) {
  // For example, a count of 5000 against a limit of 4095 is logged and cut to 4095.
  if (count <= most) return count;
  WARNING << "Vellora Find " << what << " count over limit : " << target << " " << count << ">" << most;
  return most;
}

// The time a listing of one target may still take.
bool overBudget(const KALMO::Clock& start, const KALMO::Clock& limit) {
  KALMO::Clock now;
  now.now();
  // True only when the time since start is strictly greater than the limit.
  return KALMO::Clock(now - start).Comp(limit) > 0;
}

}  // namespace

std::string Find::infoText(const KALMO::IPAddress& target, const Receive& answer) const {
  std::string text;
  answer.get_str(text);
  // Only the first occurrence of the placeholder is replaced.
  const size_t at = text.find(kMyAddress);
  if (at != std::string::npos) {
    std::string address;
    target.get_V6_str(address);
    text.replace(at, std::strlen(kMyAddress), "[" + address + "]");
  }
  return text;
}

bool Find::getPort(const KALMO::IPAddress& target, MODE mode, uint16_t& count0, uint16_t& count1, uint8_t* bitmap0,
                   uint8_t* bitmap1) {
  count0 = 0;
  count1 = 0;
  // The bitmaps are preset to all ones, so every index counts as present unless the answer carries
  // bitmaps.
  if (bitmap0 != nullptr) std::memset(bitmap0, 0xFF, kBitmapSize);
  if (bitmap1 != nullptr) std::memset(bitmap1, 0xFF, kBitmapSize);
  // False only when the probe is acknowledged or the socket fails; a silent or refusing target
  // yields true with both counts 0.
  if (probe(target)) return false;

  Receive answer;
  int result = portCount(target, answer);
  if (result == ACK_SOCKET_ERROR) return false;
  if (result != ACK_OK) return true;
  // Option2 carries the port kind. The first question names no kind, so a target that answers with
  // one is asked again for the mode's kind; Match{2, kind} drops an answer for a different nonzero
  // kind.
  if (answer.getOption2() != 0) {
    const uint16_t kind = kindOf(mode);
    // The repeated question names the kind; an answer for another kind is
    // a late answer to the first one.
    result = exchange(target, Send(PORT_REQ, 0, 0, 0, kind, 1), PORT_ANS, answer, true, Match{2, kind});
    if (result == ACK_SOCKET_ERROR) return false;
    if (result != ACK_OK) return true;
  }
  if (!kindFits(mode, answer.getOption2())) return true;
  if (mode & MODE_INDEX_OPTION0) count0 = answer.getOption0();
  if (mode & MODE_INDEX_OPTION1) count1 = answer.getOption1();
  // The bitmaps are taken only when the payload is exactly 1024 bytes; otherwise they stay all
  // ones.
  if (answer.size_data() == 2 * kBitmapSize) {
    if (bitmap0 != nullptr) std::memcpy(bitmap0, answer.get_data(), kBitmapSize);
    if (bitmap1 != nullptr) std::memcpy(bitmap1, answer.get_data() + kBitmapSize, kBitmapSize);
  }
  return true;
}

int Find::portCount(const KALMO::IPAddress& target, Receive& answer) {
  auto kept = counts_.find(target);
  // Without a kept answer from askPortCounts, the question is asked now. A kept answer is consumed
  // here, so the next listing asks again.
  if (kept == counts_.end()) return sendAck(target, Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, answer, true);
  // Asked together with the others: taken once.
  const int result = kept->second.result;
  answer = std::move(kept->second.answer);
  counts_.erase(kept);
  return result;
}

bool Find::getPort(const KALMO::IPAddress& target, MODE mode, uint16_t index, KALMO::IPAddress& port,
                   uint16_t& portVersion, std::string& portName, SynchroNodeInfo& syncInfo) {
  port = KALMO::IPAddress{};
  syncInfo = SynchroNodeInfo{};
  if (probe(target)) return false;
  const uint16_t kind = kindOf(mode);
  if (kind == 0) return false;
  // Option0 wins over option1 when both bits are set; with mode 9 the index goes in option0 and
  // the kind is 1.
  int position;
  if (mode & MODE_INDEX_OPTION0) {
    position = 0;
  } else if (mode & MODE_INDEX_OPTION1) {
    position = 1;
  } else {
    return false;
  }
  const Send request(PORT_REQ, 0, position == 0 ? index : 0, position == 1 ? index : 0, kind, 1);
  Receive answer;
  // Taken by code and sender alone: the port's answer carries nothing that
  // names the index asked, and a target may fill option0 and option1 with
  // anything (its port count, say).
  int result = sendAck(target, request, PORT_ANS, answer, true);
  // walk reads this to mark the listing as cut when an index got no answer.
  lastSilent_ = result == ACK_TIMEOUT;
  if (result == ACK_SOCKET_ERROR) return false;
  // An acknowledged answer with option2 of 0 names no port; port stays empty and the index is
  // skipped.
  if (result != ACK_OK || answer.getOption2() == 0) return true;
  portVersion = answer.getOption3();
  answer.get_str(portName);
  // A version above the host's leaves port empty, so nothing is stored, though the version and
  // name were already written.
  if (!versionFits(portVersion)) return true;
  port = target;
  // The port keeps the target's address and scope and takes the port number from option2, in
  // network order.
  port.port = htons(answer.getOption2());
  // Kind 4 ports get no synchro query; syncInfo stays zero.
  if (kind == 4) return true;

  Receive sync;
  result = sendAck(port, Send(SYNCHRO_NODE_REQ, 0), SYNCHRO_NODE_ANS, sync, true);
  // A silent synchro node makes the whole query false, which ends the caller's listing. A refusal
  // leaves syncInfo zero and still returns true.
  if (result == ACK_SOCKET_ERROR || result == ACK_TIMEOUT) return false;
  if (result == ACK_OK) {
    syncInfo.option0 = sync.getOption0();
    syncInfo.option1 = sync.getOption1();
    syncInfo.option2 = sync.getOption2();
    syncInfo.option3 = sync.getOption3();
  }
  return true;
}

bool Find::getStatus(const KALMO::IPAddress& target, uint16_t& count) {
  count = 0;
  if (probe(target)) return false;
  Receive answer;
  const int result = sendAck(target, Send(STATUSITEM_REQ, 0, 0, 0, 0, 1), STATUSITEM_ANS, answer, true);
  if (result == ACK_SOCKET_ERROR) return false;
  // Any result other than acknowledgement leaves the count at 0, so the listing has no indexes.
  if (result == ACK_OK) count = answer.getOption0();
  return true;
}

bool Find::getStatus(const KALMO::IPAddress& target, uint16_t index, KALMO::IPAddress& controlAddress,
                     uint16_t& itemVersion, std::string& itemName, KALMO::IPAddress& linkAddress, uint16_t& kind) {
  controlAddress = KALMO::IPAddress{};
  kind = 0;
  if (probe(target)) return false;
  Receive answer;
  // By code and sender alone, as the port's answer.
  const int result = sendAck(target, Send(STATUSITEM_REQ, 0, index, 0, 0, 1), STATUSITEM_ANS, answer, true);
  lastSilent_ = result == ACK_TIMEOUT;
  if (result == ACK_SOCKET_ERROR) return false;
  if (result != ACK_OK) return true;
  itemVersion = answer.getOption3();
  // Address and port only when the payload holds all 18 bytes of them.
  answer.get_add_str(linkAddress, itemName);
  // As with ports, a version above the host's leaves controlAddress empty and the item unstored.
  if (!versionFits(itemVersion)) return true;
  controlAddress = target;
  // The control endpoint takes the target's address with the port from option2; option1 carries
  // the item kind.
  controlAddress.port = htons(answer.getOption2());
  kind = answer.getOption1();
  return true;
}

uint16_t Find::resumeAt(const std::map<KALMO::IPAddress, uint16_t>& resume, const KALMO::IPAddress& target,
                        unsigned last) {
  auto it = resume.find(target);
  // The count may have shrunk since.
  if (it == resume.end() || it->second < 1 || it->second > last) return 1;
  return it->second;
}

void Find::resumeFrom(std::map<KALMO::IPAddress, uint16_t>& resume, const KALMO::IPAddress& target,
                      const Reach& reach) {
  // A listing that ran to its end leaves next at 1, and the record is dropped.
  if (reach.next <= 1) {
    resume.erase(target);
    return;
  }
  // The MAX_RESUMED cap only blocks targets not yet recorded; a recorded target's start is always
  // updated.
  if (resume.size() >= MAX_RESUMED && resume.count(target) == 0) return;
  resume[target] = reach.next;
}

// The indexes of one listing: from `from` to `last`, then round from 1,
// each once. `ask` asks one index (false: the listing fails); the time
// limit may end the walk once it took one index, and an index left
// unanswered makes the listing cut.
template <typename Ask>
bool Find::walk(const std::string& what, const std::string& targetName, unsigned last, Reach& reach, Ask ask) {
  KALMO::Clock start;
  start.now();
  const unsigned from = reach.from;
  for (unsigned n = 0; n < last; ++n) {
    // With from 4 and last 6, the walk asks 4, 5, 6, 1, 2, 3.
    const unsigned i = (from - 1 + n) % last + 1;
    // The budget is not checked before the first index, so each listing makes progress. Cut at i 1
    // with from 4, it logs "1-3 left out" and the next listing starts at 1.
    if (n != 0 && overBudget(start, listLimit)) {
      const unsigned stop = from == 1 ? last : from - 1;
      WARNING << "Vellora Find " << what << " listing time limit : " << targetName << " " << i << "-" << stop
              << " left out";
      reach.cut = true;
      reach.next = static_cast<uint16_t>(i);
      return true;
    }
    // Reset before each index: an index skipped by the bitmap sends nothing and must not keep the
    // last index's silence.
    lastSilent_ = false;
    if (!ask(static_cast<uint16_t>(i))) return false;
    if (lastSilent_) reach.cut = true;
  }
  return true;
}

bool Find::findTarget(const TargetMap& found, PortMap& ports, MODE mode) {
  ReachMap reach;
  return findTarget(found, ports, mode, reach);
}

bool Find::findTarget(const TargetMap& found, PortMap& ports, MODE mode, ReachMap& reach) {
  ports.clear();
  reach.clear();
  for (const auto& [target, info] : found) {
    if (!NotisName(target)) return false;
    uint16_t count0 = 0;
    uint16_t count1 = 0;
    // Only the first bitmap is read; both its counts and indexes follow the mode's option bit.
    uint8_t bitmap0[kBitmapSize];
    if (!getPort(target, mode, count0, count1, bitmap0, nullptr)) return false;

    Receive answer;
    const int result = sendAck(target, Send(TARGETINFO_REQ, 0), TARGETINFO_ANS, answer, true);
    if (result == ACK_SOCKET_ERROR) return false;
    // The information text is fetched once per target and shared by all of its ports; it is empty
    // when not acknowledged.
    const std::string text = result == ACK_OK ? infoText(target, answer) : std::string();

    const unsigned last = capped(count0, MAX_PORTS, "port", info.targetName);
    // A count of 4096 or more disables the bitmap. Since last is capped at 4095, present() stays
    // inside the 512 bytes.
    const bool useBitmap = count0 < kBitmapReach;
    Reach& reached = reach[target];
    // A capped count already makes the listing cut before any index is asked.
    reached.cut = last < count0;
    reached.from = resumeAt(resumePorts_, target, last);
    // Ports of this target stored so far; two different ones make it a
    // multiport target (two indexes that name one port do not).
    std::set<KALMO::IPAddress> stored;
    const bool walked = walk("port", info.targetName, last, reached, [&](uint16_t i) {
      if (useBitmap && !present(bitmap0, i)) return true;
      KALMO::IPAddress port;
      uint16_t portVersion = 0;
      std::string portName;
      SynchroNodeInfo syncInfo;
      if (!getPort(target, mode, i, port, portVersion, portName, syncInfo)) return false;
      if (isZero(port)) return true;
      // Ports are keyed by endpoint, so a later index naming the same endpoint overwrites the
      // record, which is reset first.
      TargetConnectInfo& record = ports[port];
      record = TargetConnectInfo{};
      record.productID = info.productID;
      record.portIndex = i;
      record.version = portVersion;
      record.targetName = info.targetName;
      record.infoText = text;
      record.targetAddress = target;
      record.portName = portName;
      record.syncInfo = syncInfo;
      DEBUG << "Vellora Find Sink Out: " << record.targetName << " " << record.portIndex << " " << record.version
            << " [" << record.targetAddress.interfaceIndex << "]";
      stored.insert(port);
      // At the second distinct port, both stored ports are marked; each later one marks itself
      // when inserted.
      if (stored.size() >= 2) {
        record.multiport = true;
        if (stored.size() == 2) {
          for (const KALMO::IPAddress& other : stored) ports[other].multiport = true;
        }
      }
      return true;
    });
    if (!walked) return false;
    // The resume point is recorded only for a listing that did not fail.
    resumeFrom(resumePorts_, target, reached);
  }
  return true;
}

bool Find::findTarget(const TargetMap& found, StatusMap& items) {
  ReachMap reach;
  return findTarget(found, items, reach);
}

bool Find::findTarget(const TargetMap& found, StatusMap& items, ReachMap& reach) {
  items.clear();
  reach.clear();
  for (const auto& [target, info] : found) {
    if (!NotisName(target)) return false;
    uint16_t count = 0;
    if (!getStatus(target, count)) return false;
    const unsigned last = capped(count, MAX_STATUS_ITEMS, "status", info.targetName);
    Reach& reached = reach[target];
    reached.cut = last < count;
    reached.from = resumeAt(resumeItems_, target, last);
    const bool walked = walk("status", info.targetName, last, reached, [&](uint16_t i) {
      KALMO::IPAddress control;
      KALMO::IPAddress link;
      uint16_t itemVersion = 0;
      std::string itemName;
      uint16_t kind = 0;
      if (!getStatus(target, i, control, itemVersion, itemName, link, kind)) return false;
      if (isZero(control)) return true;
      // Items are keyed by control address; a later index with the same address overwrites every
      // field of the record.
      TargetStatusInfo& record = items[control];
      record.productID = info.productID;
      record.index = i;
      record.version = itemVersion;
      record.targetName = info.targetName;
      record.kind = kind;
      record.linkAddress = link;
      record.itemName = itemName;
      DEBUG << "Vellora Find Status: " << record.itemName << " " << record.index << " " << record.version << " ["
            << record.linkAddress.interfaceIndex << "]" << record.kind;
      return true;
    });
    if (!walked) return false;
    resumeFrom(resumeItems_, target, reached);
  }
  return true;
}

bool Find::getOutput(const KALMO::IPAddress& target, uint16_t index, KALMO::IPAddress& port,
                     TargetConnectInfo& record) {
  port = KALMO::IPAddress{};
  KALMO::IPAddress t = target;
  t.port = htons(DISCOVERY_PORT);
  // Only local interfaces of the same kind are tried: loopback with loopback, others with others.
  const bool targetIsLoopback = t.isLoopback();
  for (const KALMO::IPAddress& local : getIfList()) {
    if (targetIsLoopback != local.isLoopback()) continue;
    // Answers from ::1 carry no scope, so neither may the address asked.
    t.interfaceIndex = targetIsLoopback ? 0 : local.interfaceIndex;
    uint16_t portVersion = 0;
    std::string portName;
    SynchroNodeInfo syncInfo;
    // The mode is fixed at kind 1 with the index in option0. The first interface that yields a
    // port is used; the result is true with an empty port when none does.
    if (!getPort(t, static_cast<MODE>(MODE_PORT_KIND1 | MODE_INDEX_OPTION0), index, port, portVersion, portName,
                 syncInfo)) {
      return false;
    }
    if (isZero(port)) continue;
    record.portIndex = index;
    record.version = portVersion;
    record.portName = portName;
    record.targetAddress = t;
    record.syncInfo = syncInfo;
    Receive answer;
    // Name and information text come from unicast questions to the same scoped address; either
    // stays as it was when not acknowledged.
    int result = sendAck(t, Send(FIND_REQ, 0), FIND_ANS, answer, true);
    if (result == ACK_SOCKET_ERROR) return false;
    if (result == ACK_OK) answer.get_str(record.targetName);
    result = sendAck(t, Send(TARGETINFO_REQ, 0), TARGETINFO_ANS, answer, true);
    if (result == ACK_SOCKET_ERROR) return false;
    if (result == ACK_OK) record.infoText = infoText(t, answer);
    return true;
  }
  return true;
}

bool Find::is_multiport(const PortMap& ports, const KALMO::IPAddress& endpoint) {
  for (const auto& entry : ports) {
    const KALMO::IPAddress& key = entry.first;
    // Multiport here means another key with the same address and interface index but a different
    // port; the check is a linear pass over the map.
    if (std::memcmp(key.address, endpoint.address, sizeof key.address) == 0 &&
        key.interfaceIndex == endpoint.interfaceIndex && key.port != endpoint.port) {
      return true;
    }
  }
  return false;
}

}  // namespace VELLORA
