/*
 * Runs a simulated set of network audio targets from command-line or settings-file options.
 * parseProgramArgs and loadProgramSettings fill ProgramOptions; start checks them, resolves one
 * discovery address per target and builds each target's sinks and extra endpoints on a shared
 * TargetSim engine. A target is visible while it holds discovery, control and debug objects: show
 * builds them, and hide tears them down after saving the control items' volumes into the target so
 * they survive. command applies text commands under the mutex that guards the target list, while
 * summary, recordSummary and format read each sink's counters and can write its kept audio.
 */
#include "sim/target/target_program.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/file_inf.h"
#include "base/ip_address.h"
#include "sim/target/control.h"
#include "sim/target/debug.h"
#include "sim/target/discovery.h"
#include "sim/target/sink.h"
#include "sim/target/target_sim.h"

namespace vsim {

namespace {

// Every target's discovery address uses this port, so resolveAll can compare whole addresses to
// find targets that would collide.
constexpr uint16_t kDiscoveryPort = 19642;
// Control endpoints keep fixed ports, so a target that comes back presents
// the same status chain: 19700 + 64 per target + the item index.
constexpr uint16_t kItemPortBase = 19700;
// Fixed item ports per slot: with at most 8 named ports and 55 linked devices, item indices run 1
// to 63, so one target's ports never reach the next slot's. For example, slot 1, item 3 gives
// 19700 + 64 + 3 = 19767.
constexpr size_t kItemsPerTarget = 64;
constexpr size_t kMaxTargets = 16;
constexpr size_t kMaxPorts = 8;
// 64 - 8 - 1 = 55, so the last linked item index is at most 8 + 55 = 63, still below
// kItemsPerTarget; item index 0 is never used.
constexpr size_t kMaxLinked = kItemsPerTarget - kMaxPorts - 1;

constexpr uint64_t bit(unsigned n) { return uint64_t{1} << n; }

// What every sink accepts: all channel codes, 16/24/32-bit integer PCM at
// the 44.1 and 48 kHz families up to x16, and 1-bit DSD in 32-bit words at
// DSD64 to DSD512, either bit order.
SinkConfig sinkConfig() {
  SinkConfig c;
  const uint64_t channels = 0x3F;
  const uint64_t families = bit(33) | bit(34);
  uint64_t pcmRates = 0;
  // k = 0..4 sets bits 35 to 39.
  for (unsigned k = 0; k <= 4; ++k) pcmRates |= bit(35 + k);
  uint64_t dsdRates = 0;
  // m = 6..9 sets bits 41 to 44, so the DSD rate bits never overlap the PCM rate bits.
  for (unsigned m = 6; m <= 9; ++m) dsdRates |= bit(35 + m);
  c.pcm = channels | 0x0200 | 0x0400 | 0x0800 | families | pcmRates;
  const uint64_t dsd = channels | 0x10000 | 0x400000 | 0x2000000 | families | dsdRates;
  // dsdLsb and dsdMsb differ only in the one extra bit each sets.
  c.dsdLsb = dsd | 0x100000;
  c.dsdMsb = dsd | 0x200000;
  return c;
}

// Splits at commas and drops empty pieces, so "a,,b," gives {a, b} and an empty string gives an
// empty list; spaces stay part of a piece.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, ',')) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}


// Parses the whole string with base 0, so "0x10" gives 16 and "010" gives 8. Trailing characters,
// overflow (errno set) or an empty string fail, and out is left untouched on failure. A leading
// minus is refused because strtoull would wrap "-1" to the maximum value.
bool parseUnsigned(const std::string& text, uint64_t& out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// Checks the limits shared by both option sources and by start: 1 to 16 targets, each named, with
// 1 to 8 ports and at most 55 linked devices. Each target also needs a device of its own or a
// global one. The first failure sets error and stops.
bool checkTargets(const ProgramOptions& o, std::string& error) {
  if (o.targets.empty()) {
    error = "no target";
    return false;
  }
  if (o.targets.size() > kMaxTargets) {
    error = "more than " + std::to_string(kMaxTargets) + " targets";
    return false;
  }
  for (const ProgramTarget& t : o.targets) {
    if (t.name.empty()) {
      error = "a target without a name";
      return false;
    }
    if (t.ports.empty() || t.ports.size() > kMaxPorts) {
      error = "target " + t.name + " needs 1 to " + std::to_string(kMaxPorts) + " ports";
      return false;
    }
    if (t.linked.size() > kMaxLinked) {
      error = "target " + t.name + " has too many linked devices";
      return false;
    }
    // Compares the extras against what the named ports leave: 3 named ports allow MAX_LISTED_PORTS
    // - 3 extras.
    if (t.extraPorts > MAX_LISTED_PORTS - t.ports.size()) {
      error = "target " + t.name + " lists more than " + std::to_string(MAX_LISTED_PORTS) + " ports";
      return false;
    }
    if (t.device.empty() && o.device.empty()) {
      error = "target " + t.name + " has no device";
      return false;
    }
  }
  return true;
}

// Every word of a list of services ("sync,control"); false for an unknown one.
bool parseHang(const std::string& text, unsigned& hang) {
  // ORs into hang rather than replacing it; an empty list leaves hang as it was and succeeds.
  for (const std::string& word : splitList(text)) {
    const unsigned h = hangOf(word);
    if (h == 0) return false;
    hang |= h;
  }
  return true;
}

}  // namespace

// Signed counterpart of parseUnsigned with an inclusive range: with -6000..0, "-6000" passes and
// "1" fails. out changes only on success.
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Maps one service word to its HANG_* flag; 0 marks an unknown word, so callers test for 0 and OR
// the flags together.
unsigned hangOf(const std::string& word) {
  if (word == "sync") return HANG_SYNC;
  if (word == "control") return HANG_CONTROL;
  if (word == "stream") return HANG_STREAM;
  return 0;
}

// Folds each byte in by xor, then multiply. Passing an earlier result back as hash continues the
// checksum, so hashing a and then b equals hashing their concatenation.
uint64_t audioChecksum(const uint8_t* data, uint64_t n, uint64_t hash) {
  for (uint64_t i = 0; i < n; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// Reads options as name/value pairs: every option takes exactly one value, so an option in last
// place is an error. Per-target options change the most recently added target, whether it came
// from --target or from a --settings file. The finished result is checked with checkTargets.
bool parseProgramArgs(int argc, const char* const* argv, ProgramOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (!hasValue) {
      error = "missing value for " + a;
      return false;
    }
    // Consumes the value here, so the loop's ++i moves on to the next option name.
    const std::string v = argv[++i];
    const bool needTarget = a == "--product" || a == "--address" || a == "--port" || a == "--linked" ||
                            a == "--volume" || a == "--extra-ports" || a == "--hang";
    if (needTarget && o.targets.empty()) {
      error = a + " before --target";
      return false;
    }
    int64_t n = 0;
    uint64_t u = 0;
    if (a == "--settings") {
      // Settings load in place: their values overwrite earlier options and their targets are
      // appended, and later options can overwrite them in turn.
      if (!loadProgramSettings(v, o, error)) return false;
    } else if (a == "--device") {
      o.device = v;
    } else if (a == "--record") {
      o.recordDir = v;
    } else if (a == "--commands") {
      o.commandPath = v;
    } else if (a == "--drop-every") {
      if (!parseUnsigned(v, o.dropEvery)) {
        error = "bad value for --drop-every";
        return false;
      }
    } else if (a == "--keep-audio" || a == "--check-counter") {
      // Only the exact strings 0 and 1 pass; the conditional then picks which flag the reference
      // sets.
      if (v != "0" && v != "1") {
        error = "bad value for " + a + " (0 or 1)";
        return false;
      }
      (a == "--keep-audio" ? o.keepAudio : o.checkCounter) = v == "1";
    } else if (a == "--target") {
      o.targets.emplace_back();
      o.targets.back().name = v;
    } else if (a == "--product") {
      if (!parseUnsigned(v, u)) {
        error = "bad value for --product";
        return false;
      }
      o.targets.back().productID = u;
    } else if (a == "--address") {
      o.targets.back().address = v;
    } else if (a == "--port") {
      o.targets.back().ports.push_back(v);
    } else if (a == "--linked") {
      o.targets.back().linked.push_back(v);
    } else if (a == "--volume") {
      if (!parseNumber(v, -6000, 0, n)) {
        error = "bad value for --volume (-6000 to 0)";
        return false;
      }
      o.targets.back().volume = static_cast<int16_t>(n);
    } else if (a == "--extra-ports") {
      if (!parseNumber(v, 0, MAX_LISTED_PORTS, n)) {
        error = "bad value for --extra-ports (0 to " + std::to_string(MAX_LISTED_PORTS) + ")";
        return false;
      }
      o.targets.back().extraPorts = static_cast<unsigned>(n);
    } else if (a == "--hang") {
      const unsigned hang = hangOf(v);
      if (hang == 0) {
        error = "bad value for --hang (sync, control or stream)";
        return false;
      }
      // ORs, so repeating --hang adds services; unlike the settings file's Hang, each --hang takes
      // one word.
      o.targets.back().hang |= hang;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  return checkTargets(o, error);
}

// Fills options from a group-based settings file. The global group sets device, record directory,
// command path and drop rate only where a key is non-empty, and every other group becomes a new
// target named after it. Absent per-target numbers keep ProgramTarget's defaults. A bad number
// aborts with the file and group in the error, leaving the targets added so far in o.
bool loadProgramSettings(const std::string& path, ProgramOptions& o, std::string& error) {
  KALMO::FileInf file;
  if (!file.load(path, 0)) {
    error = "cannot load " + path;
    return false;
  }
  file.set_current_group("global");
  if (!file.get("Device").empty()) o.device = file.get("Device");
  if (!file.get("Record").empty()) o.recordDir = file.get("Record");
  if (!file.get("Commands").empty()) o.commandPath = file.get("Commands");
  if (!file.get("DropEvery").empty() && !parseUnsigned(file.get("DropEvery"), o.dropEvery)) {
    error = path + ": bad DropEvery";
    return false;
  }
  for (const auto& [group, keys] : file.groups) {
    if (group == "global") continue;
    file.set_current_group(group);
    ProgramTarget t;
    t.name = group;
    t.device = file.get("Device");
    t.address = file.get("Address");
    // Ports and Linked are comma lists with empty pieces dropped, so an absent Ports key gives no
    // ports, which checkTargets rejects later.
    t.ports = splitList(file.get("Ports"));
    t.linked = splitList(file.get("Linked"));
    if (!file.get("ProductID").empty() && !parseUnsigned(file.get("ProductID"), t.productID)) {
      error = path + ": bad ProductID in [" + group + "]";
      return false;
    }
    int64_t n = 0;
    if (!file.get("Volume").empty()) {
      if (!parseNumber(file.get("Volume"), -6000, 0, n)) {
        error = path + ": bad Volume in [" + group + "]";
        return false;
      }
      t.volume = static_cast<int16_t>(n);
    }
    if (!file.get("ExtraPorts").empty()) {
      if (!parseNumber(file.get("ExtraPorts"), 0, MAX_LISTED_PORTS, n)) {
        error = path + ": bad ExtraPorts in [" + group + "]";
        return false;
      }
      t.extraPorts = static_cast<unsigned>(n);
    }
    // Hang takes a comma list such as "sync,control"; an absent key leaves no hang.
    if (!parseHang(file.get("Hang"), t.hang)) {
      error = path + ": bad Hang in [" + group + "] (sync, control or stream)";
      return false;
    }
    o.targets.push_back(std::move(t));
  }
  return true;
}

// Holds the options, the engine and the targets. Callers of these helpers hold mu when they touch
// targets, except snapshot, which takes it itself.
struct TargetProgram::Impl {
  struct Port {
    std::string name;
    uint16_t index = 0;
    std::unique_ptr<Sink> sink;      // none for an extra port
    EndpointId stub = NO_ENDPOINT;   // an extra port's endpoint
    unsigned hang = 0;               // HANG_*
    int16_t volume = 0;  // its own volume item, kept while the target is hidden
    // The endpoint the hang scripts go on: the sink's handshake endpoint, or the stub of an extra
    // port.
    EndpointId endpoint() const { return sink ? sink->handshakeEndpoint() : stub; }
  };
  struct Target {
    ProgramTarget layout;
    // Position in options.targets; itemPort uses it to pick the target's block of fixed control
    // ports.
    size_t slot = 0;
    KALMO::IPAddress address;  // discovery endpoint
    std::vector<Port> ports;
    std::vector<Port> extras;  // after the named ports, without a sink
    std::vector<int16_t> linkedVolumes;  // one per linked device, while hidden
    // While the target answers discovery: its endpoints, control items and
    // debug port (the control and debug handlers sit on its endpoints).
    std::unique_ptr<DiscoverySim> discovery;
    // -1 whenever discovery is null; otherwise the id addTarget returned, passed to every
    // itemEndpoint call.
    int discoveryId = -1;
    std::unique_ptr<ControlSim> control;
    std::unique_ptr<DebugPort> debug;
  };

  // Item ids on a control endpoint: a port's item has a play item and a
  // volume item, a linked device a volume item.
  static constexpr uint16_t PORT_VOLUME_ID = 2;
  static constexpr uint16_t LINKED_VOLUME_ID = 1;

  explicit Impl(ProgramOptions o) : options(std::move(o)) {}

  ProgramOptions options;
  TargetSim engine;
  // Taken by start, command, snapshot and the destructor.
  mutable std::mutex mu;  // targets
  std::vector<Target> targets;

  // Fixed control port of an item: 19700 + slot × 64 + index, so slot 2, item 5 gives 19833.
  static uint16_t itemPort(const Target& t, size_t itemIndex) {
    return static_cast<uint16_t>(kItemPortBase + t.slot * kItemsPerTarget + itemIndex);
  }

  // Builds what discovery answers for a target. Each named port gets a port entry and a kind-1
  // item on its fixed control port, then come the linked devices as kind-0 items, then each extra
  // port, whose item has no fixed control port. It needs at least one named port because of
  // front().
  TargetSpec discoverySpec(const Target& t) const {
    TargetSpec s;
    s.address = t.address;
    s.device = t.layout.device.empty() ? options.device : t.layout.device;
    s.productID = t.layout.productID;
    s.name = t.layout.name;
    for (const Port& p : t.ports) {
      PortSpec ps;
      ps.index = p.index;
      ps.name = p.name;
      ps.reportPort = portOf(p.sink->address());
      s.ports.push_back(ps);
      StatusItemSpec item;
      item.index = p.index;
      item.kind = 1;
      item.name = p.name;
      item.link = ipv6("::1", p.index);
      item.controlPort = itemPort(t, p.index);
      s.items.push_back(item);
    }
    // Linked devices hang one behind the other on the first port's item.
    uint16_t behind = t.ports.front().index;
    // Linked items start after the named ports. With ports 1 and 2 and linked A and B, A is item 3
    // behind item 1 and B is item 4 behind item 3, matching linkedItem.
    uint16_t index = static_cast<uint16_t>(t.ports.size() + 1);
    for (const std::string& name : t.layout.linked) {
      StatusItemSpec item;
      item.index = index;
      item.kind = 0;
      item.name = name;
      item.link = t.address;
      // The link carries the item it sits behind as its port, in network byte order, with the
      // interface index cleared.
      item.link.port = htons(behind);
      item.link.interfaceIndex = 0;
      item.controlPort = itemPort(t, index);
      s.items.push_back(item);
      behind = index;
      ++index;
    }
    // Extra items come after the linked ones, on ports the system chooses:
    // the fixed ones are for the named ports and linked devices.
    for (const Port& p : t.extras) {
      PortSpec ps;
      ps.index = p.index;
      ps.name = p.name;
      // An extra port reports its stub's own address, whose port the system chose in create.
      ps.reportPort = portOf(engine.address(p.stub));
      s.ports.push_back(ps);
      StatusItemSpec item;
      // With 2 named ports and 2 linked devices, extra port 3 is item 5, matching itemOf.
      item.index = itemOf(t, p);
      item.kind = 1;
      item.name = p.name;
      item.link = ipv6("::1", p.index);
      s.items.push_back(item);
    }
    return s;
  }

  // Makes a target visible from scratch: any earlier discovery, control and debug are torn down
  // first, saving their volumes, and then rebuilt with those volumes. On failure the target stays
  // hidden.
  bool show(Target& t, std::string& error) {
    hide(t);
    // Keeps the saved linked volumes and gives devices added since then the layout volume;
    // shrinking drops the last entries.
    t.linkedVolumes.resize(t.layout.linked.size(), t.layout.volume);
    auto d = std::make_unique<DiscoverySim>(engine);
    const int id = d->addTarget(discoverySpec(t));
    if (id < 0) {
      error = "target " + t.layout.name + ": discovery endpoints cannot be created";
      return false;
    }
    auto c = std::make_unique<ControlSim>(engine);
    // The saved volumes become the items' starting values, so volumes set while the target was
    // hidden take effect here.
    for (const Port& p : t.ports) {
      (void)c->attach(d->itemEndpoint(id, p.index),
                      {ControlItemSpec::play(), ControlItemSpec::volume(p.volume)});
    }
    for (size_t j = 0; j < t.layout.linked.size(); ++j) {
      (void)c->attach(d->itemEndpoint(id, linkedItem(t, j)), {ControlItemSpec::volume(t.linkedVolumes[j])});
    }
    for (const Port& p : t.extras) {
      (void)c->attach(d->itemEndpoint(id, itemOf(t, p)), {ControlItemSpec::play(), ControlItemSpec::volume(p.volume)});
    }
    // The debug port sits on the target's discovery endpoint itself.
    t.debug = std::make_unique<DebugPort>(engine, d->endpoint(id));
    // These fields are set only after every step succeeds; applyHang below needs t.discovery and
    // discoveryId to reach the item endpoints.
    t.discovery = std::move(d);
    t.discoveryId = id;
    t.control = std::move(c);
    // The control endpoints are new: what a port leaves unanswered goes on.
    for (const Port& p : t.ports) applyHang(t, p);
    for (const Port& p : t.extras) applyHang(t, p);
    return true;
  }

  // A port that hangs a service: engine scripts on its endpoints, which go
  // before every handler there. The port's own endpoint outlives the
  // target's hiding; its control endpoint is made anew by every show.
  void applyHang(const Target& t, const Port& p) {
    Script silent;
    silent.action = Script::Action::SILENT;
    Script handled;
    handled.action = Script::Action::HANDLER;
    const EndpointId at = p.endpoint();
    // Clears both scripts first, so a port whose hang is now 0 (after mend) answers normally
    // again.
    engine.unscript(at, ANY_CODE);
    engine.unscript(at, VELLORA::SYNCHRO_NODE_REQ);
    // A stream hang silences every code on the port's endpoint but puts the sync request back on
    // its handler, so the port still lists while its stream goes unanswered.
    if (p.hang & HANG_STREAM) {
      engine.script(at, ANY_CODE, silent);
      engine.script(at, VELLORA::SYNCHRO_NODE_REQ, handled);  // it still lists
    }
    if (p.hang & HANG_SYNC) engine.script(at, VELLORA::SYNCHRO_NODE_REQ, silent);
    // A hidden target has no control endpoints; show calls this again once they exist.
    if (!t.discovery) return;
    const EndpointId item = t.discovery->itemEndpoint(t.discoveryId, itemOf(t, p));
    // The item's control script is cleared and set anew on every call, like the port scripts
    // above.
    engine.unscript(item, ANY_CODE);
    if (p.hang & HANG_CONTROL) engine.script(item, ANY_CODE, silent);
  }

  // Keeps the volumes the items hold, then takes the target off the link.
  void hide(Target& t) {
    // Only a visible target has control items to read; a hidden one already holds its volumes.
    if (t.control) {
      for (Port& p : t.ports) p.volume = volumeOf(t, itemOf(t, p), PORT_VOLUME_ID);
      for (Port& p : t.extras) p.volume = volumeOf(t, itemOf(t, p), PORT_VOLUME_ID);
      for (size_t j = 0; j < t.linkedVolumes.size(); ++j) {
        t.linkedVolumes[j] = volumeOf(t, linkedItem(t, j), LINKED_VOLUME_ID);
      }
    }
    // The debug and control handlers sit on discovery's endpoints, so they go first.
    t.debug.reset();
    t.control.reset();
    t.discovery.reset();
    t.discoveryId = -1;
  }

  // A named port's item has its index; an extra port's comes after the
  // linked devices' items.
  static uint16_t itemOf(const Target& t, const Port& p) {
    return static_cast<uint16_t>(p.sink ? p.index : p.index + t.layout.linked.size());
  }
  // Linked device j is item (named ports + 1 + j); with 3 named ports, the first linked item is 4.
  static uint16_t linkedItem(const Target& t, size_t j) {
    return static_cast<uint16_t>(t.ports.size() + 1 + j);
  }

  // Reads a live item's volume and clamps it to VOLUME_FLOOR..VOLUME_FULL before narrowing to
  // int16_t; it needs both t.control and t.discovery.
  int16_t volumeOf(const Target& t, uint16_t item, uint16_t id) const {
    const int64_t v = t.control->volume(t.discovery->itemEndpoint(t.discoveryId, item), id);
    return static_cast<int16_t>(std::clamp<int64_t>(v, ControlItemSpec::VOLUME_FLOOR, ControlItemSpec::VOLUME_FULL));
  }

  // The volume the host reads for a port: the item at the end of its chain
  // (the last linked device for the first port, when there are any).
  bool chainEndLinked(const Target& t, const Port& p) const {
    return p.index == t.ports.front().index && !t.layout.linked.empty();
  }
  int16_t portVolume(const Target& t, const Port& p) const {
    const bool linked = chainEndLinked(t, p);
    // When hidden, returns the values hide saved or setPortVolume stored.
    if (!t.control) return linked ? t.linkedVolumes.back() : p.volume;
    return linked ? volumeOf(t, linkedItem(t, t.layout.linked.size() - 1), LINKED_VOLUME_ID)
                  : volumeOf(t, itemOf(t, p), PORT_VOLUME_ID);
  }
  // Writes where portVolume reads: the last linked device for the first port when there are linked
  // devices, otherwise the port's own item. A hidden target stores the value for the next show.
  // setVolume's result is ignored.
  void setPortVolume(Target& t, Port& p, int16_t v) {
    const bool linked = chainEndLinked(t, p);
    if (!t.control) {
      (linked ? t.linkedVolumes.back() : p.volume) = v;
      return;
    }
    if (linked) {
      const uint16_t item = linkedItem(t, t.layout.linked.size() - 1);
      (void)t.control->setVolume(t.discovery->itemEndpoint(t.discoveryId, item), LINKED_VOLUME_ID, v);
    } else {
      (void)t.control->setVolume(t.discovery->itemEndpoint(t.discoveryId, itemOf(t, p)), PORT_VOLUME_ID, v);
    }
  }

  // The discovery endpoint of a target: its own address, or the first
  // link-local address of its device.
  bool resolveAddress(const ProgramTarget& layout, KALMO::IPAddress& address, std::string& error) const {
    // The target's own device wins over the global one, and its interface index becomes the
    // address's scope.
    const std::string device = layout.device.empty() ? options.device : layout.device;
    const unsigned scope = ::if_nametoindex(device.c_str());
    if (scope == 0) {
      error = "no interface " + device;
      return false;
    }
    if (layout.address.empty()) {
      if (!linkLocalOf(device, address)) {
        error = "no link-local address on " + device;
        return false;
      }
      // Either way the address ends up on kDiscoveryPort.
      address.port = htons(kDiscoveryPort);
    } else {
      address = ipv6(layout.address, kDiscoveryPort, scope);
      if (address.isUnspecified()) {
        error = "bad address " + layout.address;
        return false;
      }
    }
    // Set after both branches, so a link-local address found on the device also carries the
    // interface index.
    address.interfaceIndex = scope;
    return true;
  }

  // Hosts key targets by their discovery address: two targets on one
  // address would show as one, and the ports of the other would get no
  // card. Refused before any target is created.
  bool resolveAll(std::vector<KALMO::IPAddress>& addresses, std::string& error) const {
    addresses.clear();
    for (const ProgramTarget& layout : options.targets) {
      KALMO::IPAddress a;
      if (!resolveAddress(layout, a, error)) return false;
      // Compares each new address with all earlier ones; addresses[j] belongs to
      // options.targets[j], so the error names the earlier target.
      for (size_t j = 0; j < addresses.size(); ++j) {
        // Every discovery address has the same port: equal means one address.
        if (!(addresses[j] == a)) continue;
        std::string text;
        a.get_V6_str(text);
        const std::string device = layout.device.empty() ? options.device : layout.device;
        error = "targets " + options.targets[j].name + " and " + layout.name + " share the address " + text +
                " on " + device + ": give each target its own --address (an address of " + device + ")";
        return false;
      }
      addresses.push_back(a);
    }
    return true;
  }

  // Builds one target in the given slot: a sink per named port bound to the target's IP, then an
  // endpoint per extra port, then shows it. Indices run on from the named ports into the extras,
  // so 2 named and 2 extra ports get 1 to 4, and the extras are named x3 and x4. On any failure
  // nothing is added to targets.
  bool create(const ProgramTarget& layout, size_t slot, const KALMO::IPAddress& address, std::string& error) {
    Target t;
    t.layout = layout;
    t.slot = slot;
    t.address = address;
    KALMO::IPAddress sinkAt = t.address;
    // Port 0 lets the system choose each endpoint's port.
    sinkAt.port = 0;
    uint16_t index = 1;
    for (const std::string& name : layout.ports) {
      Port p;
      p.name = name;
      p.index = index++;
      p.volume = layout.volume;
      SinkConfig config = sinkConfig();
      config.keepAudio = options.keepAudio;
      config.checkCounter = options.checkCounter;
      p.sink = std::make_unique<Sink>(engine, sinkAt, config);
      // Both sink endpoints must exist: discoverySpec reports the sink's address, and applyHang
      // scripts its handshake endpoint.
      if (p.sink->handshakeEndpoint() == NO_ENDPOINT || p.sink->controlEndpoint() == NO_ENDPOINT) {
        error = "port " + layout.name + ":" + name + ": sink endpoints cannot be created";
        return false;
      }
      p.sink->dropEvery(options.dropEvery);
      p.hang = layout.hang;
      t.ports.push_back(std::move(p));
    }
    for (unsigned i = 0; i < layout.extraPorts; ++i) {
      Port p;
      p.index = index++;
      p.name = "x" + std::to_string(p.index);
      p.volume = layout.volume;
      p.hang = layout.hang;
      p.stub = engine.addEndpoint(sinkAt);
      if (p.stub == NO_ENDPOINT) {
        error = "port " + layout.name + ":" + p.name + ": its endpoint cannot be created";
        return false;
      }
      // It lists like any port; there is no sink behind it.
      engine.onCode(p.stub, VELLORA::SYNCHRO_NODE_REQ,
                    [](TargetSim& sim, const Datagram& d) { return sim.reply(d, Answer{}); });
      // Every other datagram reaches a handler that only returns true.
      engine.onEndpoint(p.stub, [](TargetSim&, const Datagram&) { return true; });
      t.extras.push_back(std::move(p));
    }
    // Shown before push_back, so a target whose show fails never enters targets.
    if (!show(t, error)) return false;
    targets.push_back(std::move(t));
    return true;
  }

  // Every port's line; with `audio`, each port's audio too, taken with its
  // counters in one hold of the sink's lock.
  void snapshot(std::vector<PortSummary>& out, std::vector<std::vector<uint8_t>>* audio) const {
    // Clears out, then appends one line per named port in target order; extras have no sink and
    // get no line. recordSummary passes an empty audio vector, so index k in both vectors refers
    // to the same port.
    out.clear();
    std::lock_guard<std::mutex> lock(mu);
    for (const Target& t : targets) {
      for (const Port& p : t.ports) {
        // The sink counts and checksums every byte it receives, kept or not.
        std::vector<uint8_t> kept;
        const SinkStats s = p.sink->snapshot(audio ? &kept : nullptr);
        if (audio) audio->push_back(std::move(kept));
        PortSummary r;
        r.target = t.layout.name;
        r.port = p.name;
        r.packets = s.packets;
        r.resends = s.resendRequests;
        r.gaps = s.gaps;
        r.bytes = s.audioBytes;
        r.checksum = s.checksum;
        r.silences = s.counterSilences;
        r.breaks = s.counterBreaks;
        r.resyncs = s.counterResyncs;
        // Reads the live item when the target is visible, otherwise the saved value.
        r.volume = portVolume(t, p);
        r.connects = s.connects;
        r.disconnects = s.disconnects;
        r.wireFormat = p.sink->wireFormat();
        out.push_back(r);
      }
    }
  }

  // Linear search by exact name; the first match wins.
  Target* findTarget(const std::string& name) {
    for (Target& t : targets) {
      if (t.layout.name == name) return &t;
    }
    return nullptr;
  }

  // "TARGET:PORT"; null when there is no such port.
  Port* findPort(const std::string& text, Target** owner = nullptr) {
    // Splits at the first colon. Named ports are searched before extras, so a named port wins over
    // an extra with the same name. owner is written only on success.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return nullptr;
    Target* t = findTarget(text.substr(0, colon));
    if (!t) return nullptr;
    for (std::vector<Port>* list : {&t->ports, &t->extras}) {
      for (Port& p : *list) {
        if (p.name != text.substr(colon + 1)) continue;
        if (owner) *owner = t;
        return &p;
      }
    }
    return nullptr;
  }
};

TargetProgram::TargetProgram(ProgramOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TargetProgram::~TargetProgram() {
  // Discovery and debug handlers go before the sinks whose ports they report.
  std::lock_guard<std::mutex> lock(impl_->mu);
  // hide drops debug, control and discovery for every target while the sinks still exist; clear
  // then destroys the sinks.
  for (Impl::Target& t : impl_->targets) impl_->hide(t);
  impl_->targets.clear();
}

// Starts the configured targets once the engine runs. The options are checked again because the
// constructor takes them unchecked. All addresses are resolved before any target exists, so a
// shared address creates nothing. A later create failure leaves the targets already built in place
// and visible.
bool TargetProgram::start(std::string& error) {
  if (!impl_->engine.running()) {
    error = "the target engine did not start";
    return false;
  }
  if (!checkTargets(impl_->options, error)) return false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<KALMO::IPAddress> addresses;
  if (!impl_->resolveAll(addresses, error)) return false;
  impl_->targets.reserve(impl_->options.targets.size());
  for (size_t i = 0; i < impl_->options.targets.size(); ++i) {
    if (!impl_->create(impl_->options.targets[i], i, addresses[i], error)) return false;
  }
  return true;
}

// Runs one whitespace-separated command under mu and answers "ok <line>" or "error: ...", with the
// return value matching. Each verb is accepted only with its exact word count, so "volume -300"
// sets every named port and "volume a:p -300" sets one; a wrong count falls through to unknown
// command.
bool TargetProgram::command(const std::string& line, std::string& reply) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    reply = "error: empty command";
    return false;
  }
  const std::string& verb = words[0];
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Looks up words[at] as a target, giving null when the word is missing or unknown.
  auto target = [&](size_t at) -> Impl::Target* {
    return words.size() > at ? impl_->findTarget(words[at]) : nullptr;
  };
  int64_t n = 0;
  uint64_t u = 0;
  std::string error;
  if ((verb == "vanish" || verb == "appear") && words.size() == 2) {
    Impl::Target* t = target(1);
    if (!t) {
      reply = "error: no target " + words[1];
      return false;
    }
    if (verb == "vanish") {
      impl_->hide(*t);
    } else if (!t->discovery && !impl_->show(*t, error)) {
      reply = "error: " + error;
      return false;
    }
  } else if ((verb == "link" && words.size() == 3) || (verb == "unlink" && words.size() == 2)) {
    Impl::Target* t = target(1);
    if (!t) {
      reply = "error: no target " + words[1];
      return false;
    }
    // Keeps linked devices within kMaxLinked, so the item ports stay inside the target's 64-port
    // slot.
    if (verb == "link" && t->layout.linked.size() >= kMaxLinked) {
      reply = "error: too many linked devices";
      return false;
    }
    // hide saves the current volumes before the chain changes. The target is shown again only if
    // it was visible; a hidden one picks up the new chain at its next appear.
    const bool visible = t->discovery != nullptr;
    impl_->hide(*t);
    if (verb == "link") {
      t->layout.linked.push_back(words[2]);
    } else {
      // unlink removes every linked device at once.
      t->layout.linked.clear();
    }
    // New devices start at the layout volume; removed ones drop their saved volumes.
    t->linkedVolumes.resize(t->layout.linked.size(), t->layout.volume);
    // The chain is what discovery answers: a visible target shows the new one at once.
    if (visible && !impl_->show(*t, error)) {
      reply = "error: " + error;
      return false;
    }
  } else if (verb == "drop" && (words.size() == 2 || words.size() == 3)) {
    // The count is the last word. With only a count, every named port's sink changes, extras
    // excluded.
    if (!parseUnsigned(words.back(), u)) {
      reply = "error: bad count " + words.back();
      return false;
    }
    if (words.size() == 3) {
      Impl::Port* p = impl_->findPort(words[1]);
      // Extra ports have no sink to drop packets in.
      if (!p || !p->sink) {
        reply = "error: no port with a sink " + words[1];
        return false;
      }
      p->sink->dropEvery(u);
    } else {
      for (Impl::Target& t : impl_->targets) {
        for (Impl::Port& p : t.ports) p.sink->dropEvery(u);
      }
    }
  } else if (verb == "refuse" && words.size() == 3) {
    // The port's control endpoint leaves the next K item queries without
    // an answer (three of them fail one control connect): a target that,
    // busy or behind a lossy link, misses a connect.
    if (!parseUnsigned(words[2], u)) {
      reply = "error: bad count " + words[2];
      return false;
    }
    Impl::Target* t = nullptr;
    Impl::Port* p = impl_->findPort(words[1], &t);
    if (!p) {
      reply = "error: no port " + words[1];
      return false;
    }
    // refuse needs the live control endpoint, so it fails on a hidden target. The fault lives in
    // the current ControlSim and is gone after the next show, which makes a new one.
    if (!t->control || !t->discovery) {
      reply = "error: target " + t->layout.name + " is hidden";
      return false;
    }
    ControlFault f;
    f.reply = Reply::silent();
    // Counts beyond INT32_MAX are clamped before narrowing to int.
    f.times = static_cast<int>(std::min<uint64_t>(u, INT32_MAX));
    t->control->fault(t->discovery->itemEndpoint(t->discoveryId, Impl::itemOf(*t, *p)), VELLORA::CONTROLITEM_REQ, f);
  } else if ((verb == "hang" && words.size() == 3) || (verb == "mend" && words.size() == 2)) {
    // mend uses 0, so the loop below clears each chosen port's hang; hang ORs the service into
    // what the port already has.
    const unsigned what = verb == "hang" ? hangOf(words[2]) : 0;
    if (verb == "hang" && what == 0) {
      reply = "error: bad service " + words[2] + " (sync, control or stream)";
      return false;
    }
    Impl::Target* t = nullptr;
    std::vector<Impl::Port*> chosen;
    // A word with a colon picks one port; otherwise it names a target, and all its named and extra
    // ports are chosen.
    if (words[1].find(':') != std::string::npos) {
      Impl::Port* p = impl_->findPort(words[1], &t);
      if (!p) {
        reply = "error: no port " + words[1];
        return false;
      }
      chosen.push_back(p);
    } else if ((t = target(1)) != nullptr) {
      for (Impl::Port& p : t->ports) chosen.push_back(&p);
      for (Impl::Port& p : t->extras) chosen.push_back(&p);
    } else {
      reply = "error: no target " + words[1];
      return false;
    }
    for (Impl::Port* p : chosen) {
      p->hang = verb == "hang" ? p->hang | what : 0;
      // Applied at once to the port's endpoint and, when the target is visible, to its control
      // item; a hidden target gets the control part at show.
      impl_->applyHang(*t, *p);
    }
  } else if (verb == "volume" && (words.size() == 2 || words.size() == 3)) {
    // The volume is the last word. With only a volume, every named port of every target is set,
    // extras excluded.
    if (!parseNumber(words.back(), -6000, 0, n)) {
      reply = "error: bad volume " + words.back() + " (-6000 to 0)";
      return false;
    }
    if (words.size() == 3) {
      Impl::Target* t = nullptr;
      Impl::Port* p = impl_->findPort(words[1], &t);
      if (!p) {
        reply = "error: no port " + words[1];
        return false;
      }
      impl_->setPortVolume(*t, *p, static_cast<int16_t>(n));
    } else {
      for (Impl::Target& t : impl_->targets) {
        for (Impl::Port& p : t.ports) impl_->setPortVolume(t, p, static_cast<int16_t>(n));
      }
    }
  } else if (verb == "summary" && words.size() == 1) {
    // Below, outside the lock.
  } else {
    reply = "error: unknown command: " + line;
    return false;
  }
  // summary only checks its word count here and answers ok like every other accepted command.
  reply = "ok " + line;
  return true;
}

// Counters only, no audio; snapshot takes mu itself.
std::vector<PortSummary> TargetProgram::summary() const {
  std::vector<PortSummary> out;
  impl_->snapshot(out, nullptr);
  return out;
}

bool TargetProgram::recordSummary(std::vector<PortSummary>& ports) const {
  const bool record = !impl_->options.recordDir.empty() && impl_->options.keepAudio;
  std::vector<std::vector<uint8_t>> audio;
  impl_->snapshot(ports, record ? &audio : nullptr);
  if (!record) return true;
  // Written outside every lock: the sinks go on receiving meanwhile.
  bool ok = true;
  for (size_t k = 0; k < ports.size(); ++k) {
    const std::string path = impl_->options.recordDir + "/" + ports[k].target + "_" + ports[k].port + ".raw";
    const std::string part = path + ".part";
    {
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(audio[k].data()), static_cast<std::streamsize>(audio[k].size()));
      file.close();
      // close flushes the stream, so checking after it also catches write errors that appear only
      // on flush.
      if (!file) {
        (void)std::remove(part.c_str());
        ok = false;
        continue;
      }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
      (void)std::remove(part.c_str());
      ok = false;
    }
  }
  return ok;
}

// Builds one text line per port. snprintf cuts each line to 511 characters, and the checksum
// prints as 16 zero-padded hex digits.
std::string TargetProgram::format(const std::vector<PortSummary>& ports) {
  std::string text;
  char line[512];
  for (const PortSummary& p : ports) {
    std::snprintf(line, sizeof line,
                  "port %s:%s packets=%llu resends=%llu gaps=%llu bytes=%llu checksum=%016llx "
                  "volume=%d connects=%llu disconnects=%llu wire=0x%llx silences=%llu breaks=%llu resyncs=%llu\n",
                  p.target.c_str(), p.port.c_str(), static_cast<unsigned long long>(p.packets),
                  static_cast<unsigned long long>(p.resends), static_cast<unsigned long long>(p.gaps),
                  static_cast<unsigned long long>(p.bytes), static_cast<unsigned long long>(p.checksum),
                  p.volume, static_cast<unsigned long long>(p.connects),
                  static_cast<unsigned long long>(p.disconnects), static_cast<unsigned long long>(p.wireFormat),
                  static_cast<unsigned long long>(p.silences), static_cast<unsigned long long>(p.breaks),
                  static_cast<unsigned long long>(p.resyncs));
    text += line;
  }
  return text;
}

}  // namespace vsim
