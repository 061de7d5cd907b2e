// Output ports and status items against stand-in targets on [::1].
#include "tests/discovery/find_fixture.h"

#include <cstdio>
#include <set>
#include <vector>

namespace disc_test {
namespace {

using namespace std::chrono_literals;

// Slow sanitizer builds take seconds for thousands of exchanges.
constexpr uint64_t kNoBudget = 300'000'000'000'000ULL;  // 300 s

// The mode most listings here use: ports of kind 1, with the port index carried in option0.
// askedPorts reads option0, so it matches this mode.
const Find::MODE kMode = static_cast<Find::MODE>(Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION0);

// Sets only index, name and kind; the tests then change version, sync words or replies on the
// returned copy.
vsim::PortSpec port(uint16_t index, const char* name, uint16_t kind = 1) {
  vsim::PortSpec p;
  p.index = index;
  p.name = name;
  p.kind = kind;
  return p;
}

// Same pattern for a status item: index, kind, the link address the item reports, and its name.
vsim::StatusItemSpec item(uint16_t index, uint16_t kind, const KALMO::IPAddress& link, const char* name) {
  vsim::StatusItemSpec i;
  i.index = index;
  i.kind = kind;
  i.link = link;
  i.name = name;
  return i;
}

// Port indexes asked one by one (option0) at an endpoint.
std::multiset<uint16_t> askedPorts(const vsim::TargetSim& engine, vsim::EndpointId ep) {
  // Takes every PORT_REQ the endpoint received and keeps only those with a nonzero option0. This
  // leaves out the count query, which carries option0 of zero. Being a multiset, an index asked
  // twice shows a count of 2.
  std::multiset<uint16_t> asked;
  for (const auto& d : engine.received(ep, VELLORA::PORT_REQ)) {
    if (d.option0() != 0) asked.insert(d.option0());
  }
  return asked;
}

// Same for STATUSITEM_REQ: requests with option0 of zero are count queries and are left out.
std::multiset<uint16_t> askedItems(const vsim::TargetSim& engine, vsim::EndpointId ep) {
  std::multiset<uint16_t> asked;
  for (const auto& d : engine.received(ep, VELLORA::STATUSITEM_REQ)) {
    if (d.option0() != 0) asked.insert(d.option0());
  }
  return asked;
}

// Target A has two ports and an info text; target B has one port and refuses its info request.
// Every port of both must still come back as a filled record, three in all.
TEST_F(FindTest, PortListingFillsEveryRecord) {
  vsim::TargetSpec a = elsewhere();
  a.productID = 3;
  a.infoText = "at [myaddress] and [myaddress]";
  a.ports = {port(1, "front"), port(2, "rear")};
  a.ports[0].version = 1;
  a.ports[0].sync[0] = 11;
  a.ports[0].sync[3] = 44;
  const int ta = add(a);
  vsim::TargetSpec b = elsewhere();
  b.ports = {port(1, "only")};
  const int tb = add(b);
  vsim::Script refuse;
  refuse.action = vsim::Script::Action::REFUSE;
  // B's refused info request leaves only its info text empty; its port is still listed.
  engine.script(targets.endpoint(tb), VELLORA::TARGETINFO_REQ, refuse);

  Find::TargetMap found = this->found({ta, tb});
  // The records take productID from this map entry, which is why front reports 3.
  found[targets.address(ta)].productID = 3;
  Find::PortMap ports;
  ASSERT_TRUE(client().findTarget(found, ports, kMode));
  ASSERT_EQ(ports.size(), 3u);

  const Find::TargetConnectInfo& front = ports.at(targets.portAddress(ta, 1));
  EXPECT_EQ(front.productID, 3u);
  EXPECT_EQ(front.portIndex, 1);
  EXPECT_EQ(front.version, 1);
  EXPECT_EQ(front.targetName, found[targets.address(ta)].targetName);
  // Only the first "[myaddress]" becomes the bracketed address the target answered from; the
  // second stays as written.
  EXPECT_EQ(front.infoText, "at [::1] and [myaddress]");
  EXPECT_TRUE(front.targetAddress == targets.address(ta));
  EXPECT_EQ(front.portName, "front");
  // A's two ports share one address with different port numbers, so both are marked multiport. B's
  // single port is not, although it too sits on ::1, so the flag is worked out within one target's
  // ports.
  EXPECT_TRUE(front.multiport);
  // Sync words 0 and 3 were set to 11 and 44; words 1 and 2 were untouched and come back as 0.
  EXPECT_EQ(front.syncInfo, (Find::SynchroNodeInfo{11, 0, 0, 44}));
  const Find::TargetConnectInfo& rear = ports.at(targets.portAddress(ta, 2));
  EXPECT_EQ(rear.portName, "rear");
  EXPECT_TRUE(rear.multiport);
  const Find::TargetConnectInfo& only = ports.at(targets.portAddress(tb, 1));
  EXPECT_FALSE(only.multiport);
  EXPECT_EQ(only.infoText, "");
  // Every target on ::1 shares the address, so only A's own view is telling.
  EXPECT_TRUE(Find::is_multiport(ports, targets.portAddress(ta, 1)));

  // Each target gets exactly one name announcement, and its port 1 gets exactly one synchro query.
  for (int t : {ta, tb}) {
    EXPECT_EQ(targets.announcedNames(t), std::vector<std::string>{"REZO ZOZU"});
    EXPECT_EQ(engine.count(targets.portEndpoint(t, 1), VELLORA::SYNCHRO_NODE_REQ), 1u);
  }
}

// Each case gives the ports present, whether a bitmap payload is sent, the reported count, and
// then how many indexes must be asked, with the first and last.
TEST_F(FindTest, PortCountsPickWhichPortsAreAsked) {
  struct Case {
    const char* what;
    std::vector<uint16_t> ports;
    bool bitmap;
    int reported;
    size_t asked;
    uint16_t first;
    uint16_t last;
  };
  // 0x0a has bits 1 and 3 set, so only indexes 1 and 3 are asked. With no bitmap and a count of 3,
  // indexes 1, 2 and 3 are all asked, and two records result. A count of 65535 ignores the bitmap
  // and asks 1..MAX_PORTS. A count of 0 asks nothing.
  const std::vector<Case> cases = {
      {"bitmap byte 0x0a: ports 1 and 3", {1, 3}, true, -1, 2, 1, 3},
      {"no bitmap: every port up to the count", {1, 3}, false, 3, 3, 1, 3},
      {"a count past the bitmap ignores it and stops at the cap", {1}, true, 65535, Find::MAX_PORTS, 1, Find::MAX_PORTS},
      {"count 0", {}, true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsim::TargetSpec layout = elsewhere();
    for (uint16_t i : c.ports) layout.ports.push_back(port(i, "p"));
    layout.bitmap = c.bitmap;
    layout.reportedPorts = c.reported;
    const int t = add(layout);
    // Without this the time limit could end the 65535 case before MAX_PORTS indexes, and the last
    // index asked would fall short.
    client().listLimit = kNoBudget;  // the cap, not the clock, ends this listing
    Find::PortMap ports;
    ASSERT_TRUE(client().findTarget(found({t}), ports, kMode));
    // The records always equal the ports that exist, however many indexes were asked.
    EXPECT_EQ(ports.size(), c.ports.size());
    const auto asked = askedPorts(engine, targets.endpoint(t));
    EXPECT_EQ(asked.size(), c.asked);
    if (!asked.empty()) {
      EXPECT_EQ(*asked.begin(), c.first);
      EXPECT_EQ(*asked.rbegin(), c.last);
    }
  }
}

// The target holds 3 ports of kind 1 and 5 of kind 2. A countKind 0 answer is used directly as the
// kind-1 count (5, one request) and gives nothing for kind 2. A kind answer makes the client ask a
// second time for the wanted kind. count1 is filled only when MODE_INDEX_OPTION1 is set, and with
// no kind bit nothing is accepted.
TEST_F(FindTest, PortCountKinds) {
  struct Case {
    const char* what;
    uint16_t countKind;
    uint16_t mode;
    uint16_t count0;
    uint16_t count1;
    size_t requests;
  };
  // Ports 1..3 of kind 1 and 1..5 of kind 2.
  const std::vector<Case> cases = {
      {"kind 0 answer taken as it is for kind 1", 0, Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION0, 5, 0, 1},
      {"kind 0 answer does not fit kind 2", 0, Find::MODE_PORT_KIND2 | Find::MODE_INDEX_OPTION0, 0, 0, 1},
      {"kind answer asks again for kind 1", 2, Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION0, 3, 0, 2},
      {"kind answer asks again for kind 2, count 1", 1, Find::MODE_PORT_KIND2 | Find::MODE_INDEX_OPTION1, 0, 5, 2},
      {"both counts", 1, Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION0 | Find::MODE_INDEX_OPTION1, 3, 3, 2},
      {"no kind bit accepts nothing", 0, Find::MODE_INDEX_OPTION0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsim::TargetSpec layout = elsewhere();
    for (uint16_t i = 1; i <= 3; ++i) layout.ports.push_back(port(i, "a", 1));
    for (uint16_t i = 1; i <= 5; ++i) layout.ports.push_back(port(i, "b", 2));
    layout.countKind = c.countKind;
    const int t = add(layout);
    // Starting at 99 shows that getPort writes both counts, including the zeros.
    uint16_t count0 = 99;
    uint16_t count1 = 99;
    uint8_t bitmap0[512];
    uint8_t bitmap1[512];
    ASSERT_TRUE(client().getPort(targets.address(t), static_cast<Find::MODE>(c.mode), count0, count1, bitmap0,
                                 bitmap1));
    EXPECT_EQ(count0, c.count0);
    EXPECT_EQ(count1, c.count1);
    EXPECT_EQ(engine.count(targets.endpoint(t), VELLORA::PORT_REQ), c.requests);
  }
}

// With no bitmap payload, both bitmaps are filled with 0xFF.
TEST_F(FindTest, BitmapsStayAllOnesWithoutTheirPayload) {
  vsim::TargetSpec layout = elsewhere();
  layout.ports = {port(1, "p")};
  layout.bitmap = false;
  const int t = add(layout);
  uint16_t count0 = 0;
  uint16_t count1 = 0;
  uint8_t bitmap0[512];
  // Starting zeroed means an untouched buffer would fail the check below.
  uint8_t bitmap1[512] = {};
  ASSERT_TRUE(client().getPort(targets.address(t), kMode, count0, count1, bitmap0, bitmap1));
  EXPECT_EQ(count0, 1);
  // The AND equals 0xFF only when both bytes are 0xFF.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(bitmap0[i] & bitmap1[i], 0xFF) << i;
}

// Packs four 16-bit words into one value, with o0 lowest. For example, options(1, 1, 0, 0) is
// 0x10001.
uint64_t options(uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3) {
  return uint64_t{o0} | (uint64_t{o1} << 16) | (uint64_t{o2} << 32) | (uint64_t{o3} << 48);
}

// A target whose one port and one status item answer with `option0` (and
// `option1`) of its own choosing: a count, a sequence number, anything. The
// answers are taken by their code and sender; what a target puts in the
// words that carry nothing for these answers must not lose a port or item.
struct FreeWordsTarget {
  // Three endpoints on ::1 with ports the system picks. Only target answers; port and control
  // exist so that their port numbers can be named in the answers. The lambdas capture word0 and
  // word1 by value.
  FreeWordsTarget(vsim::TargetSim& engine, uint16_t word0, uint16_t word1) : engine(engine) {
    target = engine.addEndpoint(vsim::ipv6("::1", 0));
    port = engine.addEndpoint(vsim::ipv6("::1", 0));
    control = engine.addEndpoint(vsim::ipv6("::1", 0));
    // The address holds the port in network order, while the answers carry it as a plain word.
    const uint16_t portNumber = ntohs(engine.address(port).port);
    const uint16_t controlNumber = ntohs(engine.address(control).port);
    engine.onCode(target, VELLORA::PORT_REQ, [=](vsim::TargetSim& sim, const vsim::Datagram& d) {
      // Both words zero is the count query. The answer gives one port with no bitmap.
      if (d.option0() == 0 && d.option1() == 0) {
        // One port; kind 0 means no second count query. No bitmap: ask it.
        return sim.reply(d, vsim::Answer{-1, VELLORA::STATUS_ACK, options(1, 1, 0, 0), {}});
      }
      // Every other request gets the port named "out". The free words go in option0 and option1,
      // the port endpoint's number in option2, and 1 in option3, which the test reads back as the
      // version.
      return sim.reply(d, vsim::Answer::withText("out", options(word0, word1, portNumber, 1)));
    });
    engine.onCode(target, VELLORA::STATUSITEM_REQ, [=](vsim::TargetSim& sim, const vsim::Datagram& d) {
      // option0 of zero is the item count query; the answer is one item.
      if (d.option0() == 0) return sim.reply(d, vsim::Answer{-1, VELLORA::STATUS_ACK, options(1, 0, 0, 0), {}});
      // The name follows 18 fixed bytes, so the client reads "vol".
      std::vector<uint8_t> payload(18, 0);
      payload[15] = 1;  // hangs on ::1, own port 1
      payload[17] = 1;
      payload.insert(payload.end(), {'v', 'o', 'l'});
      // option2 names the control endpoint; option1 of 1 is the kind the test expects back.
      return sim.reply(d, vsim::Answer{-1, VELLORA::STATUS_ACK, options(word0, 1, controlNumber, 1), payload});
    });
  }
  // Removes all three endpoints so that an earlier case's target stops answering before the next
  // case runs.
  ~FreeWordsTarget() {
    for (vsim::EndpointId e : {target, port, control}) engine.removeEndpoint(e);
  }
  KALMO::IPAddress address() const { return engine.address(target); }
  KALMO::IPAddress portAddress() const { return engine.address(port); }
  KALMO::IPAddress controlAddress() const { return engine.address(control); }

  vsim::TargetSim& engine;
  vsim::EndpointId target, port, control;
};

// Each case fills the free words differently. Single lookups and full listings must still find the
// same port and item.
TEST_F(FindTest, AnswersAreTakenByCodeAndSenderWhateverTheirFreeWordsHold) {
  const Find::MODE byOption1 = static_cast<Find::MODE>(Find::MODE_PORT_KIND1 | Find::MODE_INDEX_OPTION1);
  const struct {
    const char* what;
    Find::MODE mode;
    uint16_t word0, word1;
  } cases[] = {
      {"the index echoed", kMode, 1, 0},
      {"nothing", kMode, 0, 0},
      {"a port count in option0", kMode, 3, 0},
      {"all ones", kMode, 0xFFFF, 0xFFFF},
      {"index in option1, option1 holds a count", byOption1, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreeWordsTarget t(engine, c.word0, c.word1);
    KALMO::IPAddress endpoint;
    uint16_t version = 0;
    std::string name;
    Find::SynchroNodeInfo sync;
    // Asks port index 1 directly, using the case's mode.
    ASSERT_TRUE(client().getPort(t.address(), c.mode, 1, endpoint, version, name, sync));
    EXPECT_TRUE(endpoint == t.portAddress());
    EXPECT_EQ(name, "out");
    EXPECT_EQ(version, 1);

    KALMO::IPAddress control;
    KALMO::IPAddress link;
    uint16_t kind = 0;
    // The item lookup always uses index 1, whatever the case's mode.
    ASSERT_TRUE(client().getStatus(t.address(), 1, control, version, name, link, kind));
    EXPECT_TRUE(control == t.controlAddress());
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(name, "vol");
  }

  // The daemon's listings, with a target that counts in option0.
  FreeWordsTarget t(engine, 3, 0);
  // Built by hand because this target was not added through the fixture. A word0 of 3 in every
  // answer must still give exactly one port.
  Find::TargetMap found;
  found[t.address()].targetName = "free";
  Find::PortMap ports;
  ASSERT_TRUE(client().findTarget(found, ports, kMode));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(ports.begin()->first == t.portAddress());
  EXPECT_EQ(ports.begin()->second.portIndex, 1);
  Find::StatusMap items;
  ASSERT_TRUE(client().findTarget(found, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.begin()->first == t.controlAddress());
  EXPECT_EQ(items.begin()->second.itemName, "vol");
}

// Index 2 reports the UDP port that index 1 uses, so both answers land on one endpoint key.
TEST_F(FindTest, TwoIndexesNamingOnePortLeaveOneRecordThatIsNotMultiport) {
  vsim::TargetSpec layout = elsewhere();
  layout.ports = {port(1, "first"), port(2, "again")};
  layout.ports[0].udpPort = 35001;
  // Only one record results, and it is index 2's. No other port number of that address is left, so
  // it is not multiport.
  layout.ports[1].reportPort = 35001;
  const int t = add(layout);
  Find::PortMap ports;
  ASSERT_TRUE(client().findTarget(found({t}), ports, kMode));
  ASSERT_EQ(ports.size(), 1u);
  const Find::TargetConnectInfo& r = ports.begin()->second;
  // The record kept is the later index's.
  EXPECT_EQ(r.portIndex, 2);
  EXPECT_EQ(r.portName, "again");
  EXPECT_FALSE(r.multiport);
}

// Here "listed" means the port record appears and "result" is what findTarget returns. A wrong
// sender on the synchro answer, or silence to it, fails the whole listing. A refused synchro still
// lists the port, with empty sync info.
TEST_F(FindTest, PortAnswersThatAreSkipped) {
  struct Case {
    const char* what;
    uint16_t hostVersion;
    uint16_t portVersion;
    vsim::Reply reply;
    vsim::Reply syncReply;
    bool listed;
    bool result;
  };
  // An extra target whose endpoint serves as the wrong sender.
  const vsim::EndpointId third = targets.endpoint(add(elsewhere()));
  vsim::Reply refusalFromThird = vsim::Reply::refuse();
  refusalFromThird.from = third;
  const std::vector<Case> cases = {
      {"plain", 1, 1, {}, {}, true, true},
      {"accepted answer from a third endpoint", 1, 1, vsim::Reply::fromEndpoint(third), {}, false, true},
      {"refusal from a third endpoint", 1, 1, refusalFromThird, {}, false, true},
      {"synchro answered from a third endpoint", 1, 1, {}, vsim::Reply::fromEndpoint(third), false, false},
      {"newer protocol", 1, 2, {}, {}, false, true},
      {"version check off", 0, 9, {}, {}, true, true},
      {"refused", 1, 1, vsim::Reply::refuse(), {}, false, true},
      {"echoed", 1, 1, vsim::Reply::echo(), {}, false, true},
      {"silent", 1, 1, vsim::Reply::silent(), {}, false, true},
      {"synchro refused", 1, 1, {}, vsim::Reply::refuse(), true, true},
      {"synchro silent ends the listing", 1, 1, {}, vsim::Reply::silent(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsim::TargetSpec layout = elsewhere();
    layout.ports = {port(2, "p")};
    layout.ports[0].version = c.portVersion;
    layout.ports[0].reply = c.reply;
    layout.ports[0].syncReply = c.syncReply;
    layout.ports[0].sync[1] = 7;
    layout.bitmap = false;  // port 1 is asked too and answers "no such port"
    const int t = add(layout);
    // Host version 1 skips a port that reports version 2. Version 0 accepts any port version, even
    // 9.
    setting.version = c.hostVersion;
    // A Find opened with this case's setting.
    Find f(setting);
    ASSERT_TRUE(f.open());
    Find::PortMap ports;
    EXPECT_EQ(f.findTarget(found({t}), ports, kMode), c.result);
    ASSERT_EQ(ports.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      // Sync word 1 is 7 only when the synchro query was answered; a refusal leaves it 0.
      const uint16_t sync = c.syncReply.kind == vsim::Reply::Kind::ANSWER ? 7 : 0;
      EXPECT_EQ(ports.begin()->second.syncInfo.option1, sync);
    }
    // Indexes 1 and 2 are each asked exactly once in every case, so a skipped answer does not lead
    // to the index being asked again.
    EXPECT_EQ(askedPorts(engine, targets.endpoint(t)), (std::multiset<uint16_t>{1, 2}));
  }
}

// Item answers are skipped like port answers, but the item listing always returns true.
TEST_F(FindTest, ItemAnswersThatAreSkipped) {
  struct Case {
    const char* what;
    uint16_t hostVersion;
    uint16_t itemVersion;
    vsim::Reply reply;
    bool listed;
  };
  const vsim::EndpointId third = targets.endpoint(add(elsewhere()));
  const std::vector<Case> cases = {
      {"plain", 1, 1, {}, true},
      {"newer protocol", 1, 2, {}, false},
      {"version check off", 0, 9, {}, true},
      {"refused", 1, 1, vsim::Reply::refuse(), false},
      {"echoed", 1, 1, vsim::Reply::echo(), false},
      {"silent", 1, 1, vsim::Reply::silent(), false},
      {"answered from a third endpoint", 1, 1, vsim::Reply::fromEndpoint(third), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsim::TargetSpec layout = elsewhere();
    layout.items = {item(2, 1, vsim::ipv6("::1", 1), "volume")};
    layout.items[0].version = c.itemVersion;
    layout.items[0].reply = c.reply;
    const int t = add(layout);  // item 1 is refused as absent
    setting.version = c.hostVersion;
    Find f(setting);
    ASSERT_TRUE(f.open());
    Find::StatusMap items;
    // Here findTarget reports success even when the only item is skipped.
    EXPECT_TRUE(f.findTarget(found({t}), items));
    ASSERT_EQ(items.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(items.begin()->second.itemName, "volume");
      EXPECT_EQ(items.begin()->second.index, 2);
    }
    EXPECT_EQ(askedItems(engine, targets.endpoint(t)), (std::multiset<uint16_t>{1, 2}));
  }
}

// Whatever happens to the name announcement, port and item listings and getTarget carry on.
TEST_F(FindTest, AnUnansweredNameAnnouncementDoesNotStopDiscovery) {
  struct Case {
    const char* what;
    vsim::Script::Action action;
  };
  const std::vector<Case> cases = {{"refused", vsim::Script::Action::REFUSE},
                                   {"echoed", vsim::Script::Action::ECHO},
                                   {"silent", vsim::Script::Action::SILENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vsim::TargetSpec layout = elsewhere();
    layout.ports = {port(1, "p")};
    layout.items = {item(1, 1, vsim::ipv6("::1", 1), "i")};
    const int t = add(layout);
    vsim::Script s;
    s.action = c.action;
    // Only the announcement request is scripted; all other requests are answered normally.
    engine.script(targets.endpoint(t), VELLORA::NOTISNAME_REQ, s);
    Find::PortMap ports;
    Find::StatusMap items;
    EXPECT_TRUE(client().findTarget(found({t}), ports, kMode));
    EXPECT_TRUE(client().findTarget(found({t}), items));
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(items.size(), 1u);
    uint64_t id = 0;
    std::string name;
    // getTarget still returns the target's name.
    EXPECT_TRUE(client().getTarget(targets.address(t), id, name));
    EXPECT_EQ(name, "target");
  }
}

// A count query that is refused, echoed back or unanswered counts as zero. Nothing is listed and
// no index is asked, yet both listings return true.
TEST_F(FindTest, CountAnswersThatListNothing) {
  for (const vsim::Reply& reply : {vsim::Reply::refuse(), vsim::Reply::echo(), vsim::Reply::silent()}) {
    vsim::TargetSpec layout = elsewhere();
    layout.ports = {port(1, "p")};
    layout.items = {item(1, 1, vsim::ipv6("::1", 1), "i")};
    layout.portCountReply = reply;
    layout.itemCountReply = reply;
    const int t = add(layout);
    Find::PortMap ports;
    Find::StatusMap items;
    EXPECT_TRUE(client().findTarget(found({t}), ports, kMode));
    EXPECT_TRUE(client().findTarget(found({t}), items));
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(items.empty());
    // No index question follows a failed count.
    EXPECT_TRUE(askedPorts(engine, targets.endpoint(t)).empty());
    EXPECT_TRUE(askedItems(engine, targets.endpoint(t)).empty());
  }
}

// With probing active, an acknowledged probe makes both listings return false and send no
// PORT_REQ. A refused probe lets the queries go on.
TEST_F(FindTest, AnAcknowledgedProbeStopsTheQueries) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "refused");
    vsim::TargetSpec layout = elsewhere();
    layout.ports = {port(1, "p")};
    layout.items = {item(1, 1, vsim::ipv6("::1", 1), "i")};
    layout.acknowledgeProbe = acknowledged;
    const int t = add(layout);
    setting.probeActive = true;
    Find f(setting);
    ASSERT_TRUE(f.open());
    Find::PortMap ports;
    Find::StatusMap items;
    // Only the acknowledged probe stops the listing; a refused one returns true.
    EXPECT_EQ(f.findTarget(found({t}), ports, kMode), !acknowledged);
    EXPECT_EQ(f.findTarget(found({t}), items), !acknowledged);
    EXPECT_EQ(ports.size(), acknowledged ? 0u : 1u);
    EXPECT_EQ(items.size(), acknowledged ? 0u : 1u);
    // The two requests are the count query and index 1.
    EXPECT_EQ(engine.count(targets.endpoint(t), VELLORA::PORT_REQ), acknowledged ? 0u : 2u);
  }
}

// Port 1 answers and the other 3999 indexes are silent, so only the time budget ends each listing.
TEST_F(FindTest, AListingStopsAtItsTimeBudget) {
  vsim::TargetSpec layout = elsewhere();
  layout.ports = {port(1, "p")};
  layout.reportedPorts = 4000;
  layout.bitmap = false;                      // so every port is asked
  layout.absentPort = vsim::Reply::silent();  // 100 ms for each of 3999 ports
  layout.items = {item(1, 1, vsim::ipv6("::1", 1), "i")};
  layout.reportedItems = 4000;
  layout.absentItem = vsim::Reply::silent();
  const int t = add(layout);
  Find& f = client();
  // On this scale 10^12 is one second, matching kNoBudget's 300 s. At 100 ms per silent index, a
  // listing gets through about ten indexes.
  f.listLimit = 1'000'000'000'000ULL;  // 1 s
  Find::PortMap ports;
  Find::StatusMap items;
  bool listedPorts = false;
  bool listedItems = false;
  // Two listings of about 1 s each account for the 1900 ms lower bound.
  const long long ms = timedMs([&] {
    listedPorts = f.findTarget(found({t}), ports, kMode);
    listedItems = f.findTarget(found({t}), items);
  });
  EXPECT_TRUE(listedPorts);
  EXPECT_TRUE(listedItems);
  EXPECT_EQ(ports.size(), 1u);  // what came before the budget ran out stays
  EXPECT_EQ(items.size(), 1u);
  // Far below the roughly 400 s it would take to wait out every silent index.
  EXPECT_LT(ms, 5000);
  EXPECT_GE(ms, 1900);
  // About ten indexes a listing, so fewer than 30 shows the budget stopped each one.
  EXPECT_LT(askedPorts(engine, targets.endpoint(t)).size(), 30u);
  EXPECT_LT(askedItems(engine, targets.endpoint(t)).size(), 30u);
}

// The port count asked of many targets at once costs one wait for all
// (and once more for those that did not answer), however many are silent;
// an answer is kept for that target's next listing, which does not ask
// again.
TEST_F(FindTest, PortCountsOfManyTargetsCostOneSharedWait) {
  // Forty targets that never answer the count query, plus one that does.
  constexpr int kSilent = 40;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    vsim::TargetSpec layout = elsewhere();
    layout.ports = {port(1, "p")};
    layout.portCountReply = vsim::Reply::silent();
    silent.push_back(add(layout));
  }
  vsim::TargetSpec good = elsewhere();
  good.ports = {port(1, "p"), port(2, "q")};
  const int g = add(good);
  std::vector<KALMO::IPAddress> all;
  for (int id : silent) all.push_back(targets.address(id));
  all.push_back(targets.address(g));
  Find& f = client();
  bool asked = false;
  // Counts for all 41 targets are asked in one call.
  const long long ms = timedMs([&] { asked = f.askPortCounts(all); });
  ASSERT_TRUE(asked);
  std::printf("port count of %d silent targets and one answering: %lld ms\n", kSilent, ms);
  // If the waits were taken one after another, 40 silences of 100 ms would take 4000 ms.
  EXPECT_LT(ms, 1500) << "one by one they take " << kSilent * 100 << " ms";
  for (int id : silent) {
    EXPECT_TRUE(f.countSilent(targets.address(id)));
    // Silent targets get the count query twice; the one that answered gets it once.
    EXPECT_EQ(askedFor(id, VELLORA::PORT_REQ, 0), 2u);  // asked twice, as the announcement
  }
  EXPECT_FALSE(f.countSilent(targets.address(g)));
  EXPECT_EQ(askedFor(g, VELLORA::PORT_REQ, 0), 1u);
  Find::PortMap ports;
  // The count kept from askPortCounts is used, so no new count query is sent.
  ASSERT_TRUE(f.findTarget(found({g}), ports, kMode));
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(askedFor(g, VELLORA::PORT_REQ, 0), 1u) << "the kept count was asked again";
  // Kept for one listing: the next one asks.
  ASSERT_TRUE(f.findTarget(found({g}), ports, kMode));
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(askedFor(g, VELLORA::PORT_REQ, 0), 2u);
  // A new round forgets the last one's silence.
  ASSERT_TRUE(f.askPortCounts({targets.address(g)}));
  EXPECT_FALSE(f.countSilent(targets.address(silent.front())));
}

// A port count that comes back from an endpoint that was not asked is not
// the asked target's answer, nor kept for the endpoint it came from: that
// one's listing asks its own count and lists its own ports.
TEST_F(FindTest, PortCountFromAnEndpointNotAskedIsNotKept) {
  // B has three ports. A's count answer is sent from B's endpoint instead of A's own.
  vsim::TargetSpec other = elsewhere();
  other.ports = {port(1, "p"), port(2, "q"), port(3, "r")};
  const int b = add(other);
  vsim::TargetSpec asked = elsewhere();
  asked.ports = {port(1, "p")};
  // Only the count answer is redirected; A's other answers are unchanged.
  asked.portCountReply = vsim::Reply::fromEndpoint(targets.endpoint(b));
  const int a = add(asked);
  Find& f = client();
  ASSERT_TRUE(f.askPortCounts({targets.address(a)}));
  // A is marked silent because its answer came from an endpoint it was not asked at. B is neither
  // marked silent nor given a count, since it was never asked.
  EXPECT_TRUE(f.countSilent(targets.address(a)));
  EXPECT_FALSE(f.countSilent(targets.address(b)));
  EXPECT_EQ(askedFor(b, VELLORA::PORT_REQ, 0), 0u);
  Find::PortMap ports;
  ASSERT_TRUE(f.findTarget(found({b}), ports, kMode));
  // B's own listing asks its count once and lists all three of its ports.
  EXPECT_EQ(askedFor(b, VELLORA::PORT_REQ, 0), 1u) << "the answer of another was taken for its count";
  EXPECT_EQ(ports.size(), 3u);
}

// A listing cut by its time limit resumes in the next listing where the
// cut stopped, wrapping round past the last index: a port far down a list
// of silent indexes is reached within the listings it takes to cover the
// indexes before it, and so is an item.
TEST_F(FindTest, ACutListingResumesWhereItStopped) {
  // Only index 40 answers; indexes 1..39 are silent.
  vsim::TargetSpec layout = elsewhere();
  layout.ports = {port(40, "far")};
  layout.reportedPorts = 4000;
  layout.bitmap = false;                      // so every port is asked
  layout.absentPort = vsim::Reply::silent();  // 100 ms each
  layout.items = {item(40, 1, vsim::ipv6("::1", 40), "far")};
  layout.reportedItems = 4000;
  layout.absentItem = vsim::Reply::silent();
  const int t = add(layout);
  Find& f = client();
  // 950 ms at 100 ms per silent index is about ten indexes. Listing 1 would ask 1..10, listing 4
  // would ask 31..40, so 40 is expected around listing 4.
  f.listLimit = 950'000'000'000ULL;  // ten indexes a listing
  int portIn = 0;
  int itemIn = 0;
  // Stops once both index 40 port and item have been listed, or after eight listings.
  for (int listing = 1; listing <= 8 && (portIn == 0 || itemIn == 0); ++listing) {
    Find::PortMap ports;
    Find::StatusMap items;
    ASSERT_TRUE(f.findTarget(found({t}), ports, kMode));
    ASSERT_TRUE(f.findTarget(found({t}), items));
    if (portIn == 0 && !ports.empty()) portIn = listing;
    if (itemIn == 0 && !items.empty()) itemIn = listing;
  }
  std::printf("port 40 in listing %d, item 40 in listing %d\n", portIn, itemIn);
  // Three to five listings leaves room for a listing that gets through one index more or less than
  // ten.
  EXPECT_GE(portIn, 3);
  EXPECT_LE(portIn, 5);
  EXPECT_GE(itemIn, 3);
  EXPECT_LE(itemIn, 5);
  // Each index up to 40 asked once on the way: none twice, none passed
  // over where one listing stopped and the next went on.
  const auto asked = askedPorts(engine, targets.endpoint(t));
  const auto askedItem = askedItems(engine, targets.endpoint(t));
  // Exactly one question per index shows that resuming neither repeats the index where a listing
  // stopped nor skips the next one.
  for (uint16_t i = 1; i <= 40; ++i) {
    EXPECT_EQ(asked.count(i), 1u) << "port " << i;
    EXPECT_EQ(askedItem.count(i), 1u) << "item " << i;
  }
}

// The amp's item records carry the amp's product ID and link address. The speaker's item reports
// the amp's item 1 as its link.
TEST_F(FindTest, StatusItemsOfATargetAndOfADeviceLinkedBehindIt) {
  vsim::TargetSpec amp = elsewhere();
  amp.productID = 8;
  amp.ports = {port(1, "out")};
  amp.items = {item(1, 1, vsim::ipv6("::1", 1), "amp volume"), item(2, 2, vsim::ipv6("::1", 1), "amp mute")};
  amp.items[0].version = 1;
  const int ta = add(amp);
  // A speaker that hangs on the amplifier's item 1.
  vsim::TargetSpec speaker = elsewhere();
  // The link takes the amp's item 1 address with port 1 (htons, because the address holds network
  // order) and interface index 0.
  KALMO::IPAddress link = targets.itemAddress(ta, 1);
  link.port = htons(1);
  link.interfaceIndex = 0;
  speaker.items = {item(1, 0, link, "speaker")};
  const int ts = add(speaker);

  Find::TargetMap found = this->found({ta, ts});
  found[targets.address(ta)].productID = 8;
  Find::StatusMap items;
  ASSERT_TRUE(client().findTarget(found, items));
  ASSERT_EQ(items.size(), 3u);
  const Find::TargetStatusInfo& volume = items.at(targets.itemAddress(ta, 1));
  // The productID comes from the found map, which was set only for the amp.
  EXPECT_EQ(volume.productID, 8u);
  EXPECT_EQ(volume.index, 1);
  EXPECT_EQ(volume.version, 1);
  EXPECT_EQ(volume.kind, 1);
  EXPECT_EQ(volume.itemName, "amp volume");
  EXPECT_TRUE(volume.linkAddress == vsim::ipv6("::1", 1));
  const Find::TargetStatusInfo& s = items.at(targets.itemAddress(ts, 1));
  EXPECT_EQ(s.kind, 0);
  // The speaker's link address comes back exactly as it was set.
  EXPECT_TRUE(s.linkAddress == link);
  EXPECT_EQ(targets.announcedNames(ts).size(), 1u);

}

// Cuts the item payload at payloadLimit bytes; -1 means no cut.
TEST_F(FindTest, ShortItemPayloadsKeepTheLinkAddress) {
  struct Case {
    int limit;
    bool linkRead;
    const char* name;
  };
  // With 18 bytes the link address survives but the name is empty. With 17 or fewer the item is
  // still listed, but with a default address and no name.
  const std::vector<Case> cases = {{-1, true, "tweeter"}, {18, true, ""}, {17, false, ""}, {10, false, ""}, {0, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    vsim::TargetSpec layout = elsewhere();
    layout.items = {item(1, 0, vsim::ipv6("fe80::77", 3), "tweeter")};
    layout.items[0].payloadLimit = c.limit;
    const int t = add(layout);
    Find::StatusMap items;
    ASSERT_TRUE(client().findTarget(found({t}), items));
    ASSERT_EQ(items.size(), 1u);
    const Find::TargetStatusInfo& i = items.begin()->second;
    EXPECT_EQ(i.itemName, c.name);
    EXPECT_TRUE(i.linkAddress == (c.linkRead ? vsim::ipv6("fe80::77", 3) : KALMO::IPAddress{}));
  }
}

// 65535 items are reported but only one exists. The asking must stop at MAX_STATUS_ITEMS.
TEST_F(FindTest, StatusCountIsCapped) {
  vsim::TargetSpec layout = elsewhere();
  layout.items = {item(1, 1, vsim::ipv6("::1", 1), "i")};
  layout.reportedItems = 65535;
  const int t = add(layout);
  // So the time limit cannot stop the listing before it reaches the cap.
  client().listLimit = kNoBudget;
  Find::StatusMap items;
  ASSERT_TRUE(client().findTarget(found({t}), items));
  EXPECT_EQ(items.size(), 1u);
  const auto asked = askedItems(engine, targets.endpoint(t));
  // Indexes 1..MAX_STATUS_ITEMS are each asked once, and none beyond.
  EXPECT_EQ(asked.size(), Find::MAX_STATUS_ITEMS);
  EXPECT_EQ(*asked.rbegin(), Find::MAX_STATUS_ITEMS);
}

// A loopback address whose port differs from the target's still finds the target, and the record
// names the target's real address.
TEST_F(FindTest, SingleOutputLookupOnLoopback) {
  vsim::TargetSpec layout;  // [::1]:19642
  layout.name = "desk";
  layout.infoText = "[myaddress]";
  layout.ports = {port(1, "a"), port(2, "b")};
  const int t = add(layout);
  Find& f = client();
  KALMO::IPAddress endpoint;
  Find::TargetConnectInfo record;
  record.productID = 42;
  // productID is set beforehand and must survive the lookup.
  ASSERT_TRUE(f.getOutput(vsim::ipv6("::1", 5555), 2, endpoint, record));
  EXPECT_TRUE(endpoint == targets.portAddress(t, 2));
  EXPECT_EQ(record.portIndex, 2);
  EXPECT_EQ(record.portName, "b");
  EXPECT_EQ(record.targetName, "desk");
  EXPECT_EQ(record.infoText, "[::1]");
  EXPECT_TRUE(record.targetAddress == vsim::ipv6("::1", 19642));
  // getOutput leaves the caller's productID in place.
  EXPECT_EQ(record.productID, 42u);

  // Index 3 does not exist. The call still returns true, but the endpoint comes back as the
  // default address.
  ASSERT_TRUE(f.getOutput(vsim::ipv6("::1", 0), 3, endpoint, record));
  EXPECT_TRUE(endpoint == KALMO::IPAddress{});
}

// A key counts as multiport only when another key has the same address and interface but a
// different port.
TEST(FindMultiport, SameAddressAndInterfaceOtherPort) {
  Find::PortMap ports;
  ports[vsim::ipv6("fe80::1", 100, 2)] = {};
  struct Case {
    KALMO::IPAddress endpoint;
    bool multi;
  };
  // Differing only in port is multiport. The same endpoint, another interface, or another address
  // is not.
  const std::vector<Case> cases = {
      {vsim::ipv6("fe80::1", 101, 2), true},
      {vsim::ipv6("fe80::1", 100, 2), false},
      {vsim::ipv6("fe80::1", 101, 3), false},
      {vsim::ipv6("fe80::2", 101, 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Find::is_multiport(ports, c.endpoint), c.multi);
  // An empty map has no other port, so the result is false.
  EXPECT_FALSE(Find::is_multiport(Find::PortMap{}, vsim::ipv6("fe80::1", 1, 2)));
}

}  // namespace
}  // namespace disc_test
