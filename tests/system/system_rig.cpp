/*
 * Runs the simulator programs as child processes and reads what they leave behind, for system
 * tests. Child forks and execs one program with its output sent to files, optionally inside a
 * given network namespace and at round-robin priority; its polling helpers reread those files.
 * SystemRig owns a temporary directory, the links from links_, one target simulator and one
 * daemon. setUp must succeed first, since every path hangs off dir_; startTargets must come before
 * targetCommand or targetSummary. The free functions parse player output and the daemon log, and
 * muteLetIn turns them into the allowance used to judge recorded audio.
 */
#include "tests/system/system_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sim/card_play/card_play.h"
#include "sim/driver/sim_card.h"
#include "tests/common/audio_order.h"

// Child::start copies this to build each child's environment.
extern char** environ;

namespace vellora_system {

// A missing or unreadable file gives an empty string, not distinguished from an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Gives "0x" and lowercase hex digits, the form playArgs passes for format, rate and channels; 32
// bytes holds any 64-bit value.
std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

// Matches do not overlap: the search resumes after the whole match, so "aa" occurs twice in
// "aaaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The last " late=" wins, so a closing report overrides earlier ones; -1 means the player never
// said, and 6 is the length of " late=".
long lateCount(const std::string& playerOutput) {
  const auto at = playerOutput.rfind(" late=");
  if (at == std::string::npos) return -1;
  return std::strtol(playerOutput.c_str() + at + 6, nullptr, 10);
}

size_t lateCycles(const std::string& daemonLog) {
  // "over time <us late> ..." is a late cycle; "over time change profile"
  // is what the worker did about them.
  size_t n = 0;
  // The search steps one character at a time; 10 is the length of "over time ". For example, "over
  // time 1200 ..." counts, while "over time change profile" does not.
  for (size_t at = daemonLog.find("over time "); at != std::string::npos; at = daemonLog.find("over time ", at + 1)) {
    const size_t digit = at + 10;
    if (digit < daemonLog.size() && daemonLog[digit] >= '0' && daemonLog[digit] <= '9') ++n;
  }
  return n;
}

namespace {

// "<name>=<number>" in the line, or false.
bool field(const std::string& line, const std::string& name, uint64_t& value) {
  // The first "name=" anywhere in the line is taken, even inside a longer name, which is why
  // callers may add a leading space.
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const char* from = line.c_str() + at + name.size() + 1;
  value = std::strtoull(from, &end, 10);
  // False also when no digit follows the '=', in which case value is left at 0.
  return end != from;
}

}  // namespace

// Offsets in the allowance are measured from playedFrom, so mute and pauses before it are left
// out.
vellora_test::MuteAllowance muteLetIn(const std::vector<std::string>& playerOutputs, const std::string& daemonLog,
                                      uint64_t playedFrom) {
  vellora_test::MuteAllowance allowed;
  // The port records its last connection only.
  const size_t connect = daemonLog.rfind("valid format ");
  // Everything from the last "valid format " line on; with no such line, the whole log.
  const std::string stream = connect == std::string::npos ? daemonLog : daemonLog.substr(connect);
  // A stream that stops with the card ("SSyncBuffer::stop") sends mute for
  // as long as the card is stopped, uncounted; one that plays on counts all
  // it sends.
  const bool streamStops = stream.find("SSyncBuffer::stop") != std::string::npos;
  uint64_t lateTimes = 0;
  uint64_t lateFrames = 0;
  bool unsaid = false;
  for (const std::string& out : playerOutputs) {
    for (const std::string& line : linesStarting(out, "pause ")) {
      uint64_t written = 0;
      uint64_t read = 0;
      // Pauses count only when the stream stops with the card; lines missing "at=" or "read=", or
      // written before playedFrom, are skipped.
      if (!streamStops || !field(line, "at", written) || !field(line, "read", read) || written < playedFrom) continue;
      // The pause runs from where the card had read, held between playedFrom and written, to where
      // the player had written. Example: playedFrom=1000, read=900, written=1500 gives addPause(0,
      // 500).
      allowed.addPause(std::max(std::min(read, written), playedFrom) - playedFrom, written - playedFrom);
    }
    const long n = lateCount(out);
    // A player with no "late=" adds nothing to the count but is reported as not having said.
    if (n < 0) unsaid = true;
    lateTimes += n < 0 ? 0 : static_cast<uint64_t>(n);
    uint64_t frames = 0;
    // The leading space makes this match " lateFrames=" only, not a longer name ending in
    // lateFrames.
    if (field(out, " lateFrames", frames)) lateFrames += frames;
  }
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);) {
    // Lines of the form "<source>: mute <bytes> ... at audio byte <place>"; the text before the
    // colon names the source for add.
    const size_t colon = line.find(": mute ");
    const size_t at = line.find(" at audio byte ");
    if (colon == std::string::npos || at == std::string::npos || at < colon) continue;
    // 7 and 15 are the lengths of ": mute " and " at audio byte ".
    const uint64_t bytes = std::strtoull(line.c_str() + colon + 7, nullptr, 10);
    const uint64_t place = std::strtoull(line.c_str() + at + 15, nullptr, 10);
    allowed.add(line.substr(0, colon), bytes, place);
  }
  if (lateTimes != 0 || unsaid) {
    std::ostringstream t;
    t << "players late " << lateTimes << " times, " << lateFrames << " frames unwritten (let in as the card copy's)";
    if (unsaid) t << ", a player that did not say";
    allowed.noted.push_back(t.str());
  }
  // Counted in the last connection only, as the mute lines are.
  const size_t cycles = lateCycles(stream);
  // The daemon's log queue drops records when it overflows: its figures
  // may then be short of what it let in.
  for (const std::string& line : linesStarting(stream, "BufferWorker passes ")) {
    const size_t at = line.find(" log dropped ");
    if (at == std::string::npos) continue;
    char* end = nullptr;
    // "log dropped <records> <lines>": the second number is read from where the first ended,
    // strtoull skipping the space between.
    const uint64_t records = std::strtoull(line.c_str() + at + 13, &end, 10);
    const uint64_t lines = std::strtoull(end, nullptr, 10);
    // Each such line with a nonzero total adds its own note, so several passes give several notes.
    if (records + lines != 0) {
      allowed.noted.push_back("the daemon's log dropped " + std::to_string(records) + " records and " +
                              std::to_string(lines) + " lines so far");
    }
  }
  if (cycles != 0) {
    allowed.noted.push_back("late cycles (\"over time\") " + std::to_string(cycles) +
                            " (what they served for want of audio is the stream buffer's)");
  }
  return allowed;
}

uint32_t frameBytesOf(const PlayOptions& options) { return vsim::cardFrameBytes(options.format, options.channels); }

// An empty prefix matches every line, which targetCommand relies on; a last line without a newline
// is still returned.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

// The number must follow the prefix directly; a line whose text there is not numeric gives 0, and
// an empty mustHold filters nothing.
std::vector<long> loggedValues(const std::string& text, const std::string& prefix, const std::string& mustHold) {
  std::vector<long> out;
  for (const std::string& line : linesStarting(text, prefix)) {
    if (!mustHold.empty() && line.find(mustHold) == std::string::npos) continue;
    out.push_back(std::strtol(line.c_str() + prefix.size(), nullptr, 10));
  }
  return out;
}

// Kills and reaps a child still running so it neither outlives the object nor stays a zombie;
// running() has already reaped one that ended.
Child::~Child() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// A Child starts once: an empty argv or an earlier start gives false. Entries in env replace
// inherited ones of the same name; netnsFd -1 keeps the caller's network namespace, and rr 0 keeps
// normal scheduling.
bool Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  int netnsFd, const std::string& outPath, const std::string& errPath, int rr) {
  if (argv.empty() || pid_ > 0) return false;
  outPath_ = outPath;
  errPath_ = errPath;
  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> envText;
  // The key is the text before the first '=', compared against env to drop overridden entries.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (env.count(key) == 0) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // args and envp point into argv and envText, which stay alive in the child's copy of memory
  // until execve.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* out = outPath_.c_str();
  const char* err = errPath_.c_str();

  // execve does no PATH search, so argv[0] must be a path, as program() gives.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // SIGKILL on parent death keeps the program from outliving the thread that forked it.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (rr != 0) {
      // SCHED_RESET_ON_FORK keeps the program's own children at normal priority; failure to set
      // the scheduler is ignored.
      const sched_param param{rr};
      (void)::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
    }
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed setup and 127 a failed exec, the shell's conventions; wait() reports them
    // as exit statuses.
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // status_ -1 means not yet reaped.
  pid_ = pid;
  status_ = -1;
  return true;
}

// Reaps at most once: afterwards status_ holds the exit code, or -2 when a signal ended the child,
// and no further waitpid is made.
bool Child::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return false;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Polls every 10 ms; -1 on timeout leaves the child running, otherwise the reaped status.
int Child::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Child::out() const { return readAll(outPath_); }
std::string Child::err() const { return readAll(errPath_); }

// Rereads the whole output file every 50 ms; count lets a caller wait for a further occurrence, as
// targetSummary does with before + 1.
bool Child::waitOut(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (occurrences(out(), text) >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Kills the daemon, then the targets, waiting up to 5 s each, then removes the directory with
// everything the children wrote.
SystemRig::~SystemRig() {
  daemon_.signal(SIGKILL);
  (void)daemon_.wait(std::chrono::seconds(5));
  targets_.signal(SIGKILL);
  (void)targets_.wait(std::chrono::seconds(5));
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Programs are found beside the running test binary; if readlink fails the bare name comes back,
// which execve will not look up on PATH.
std::string SystemRig::program(const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/') + 1) + name;
}

// Unset, empty, non-numeric ("12x") or outside 0 to 99 gives 5; "0" turns real-time scheduling off
// in Child::start.
int SystemRig::standinPriority() {
  const char* text = std::getenv("VELLORA_STANDIN_RR");
  if (text == nullptr || *text == '\0') return 5;
  char* end = nullptr;
  const long rr = std::strtol(text, &end, 10);
  return *end == '\0' && rr >= 0 && rr <= 99 ? static_cast<int>(rr) : 5;
}

// Order matters: the target program is checked, links_ set up, then the directory made; dir_ stays
// empty if mkdtemp fails, and the destructor then removes nothing.
bool SystemRig::setUp(std::string& error) {
  if (::access(program("vellora-target-sim").c_str(), X_OK) != 0) {
    error = program("vellora-target-sim") + " is not built";
    return false;
  }
  if (!links_.setUp(1, &error)) return false;
  char pattern[] = "/tmp/vellora-system-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = "mkdtemp failed";
    return false;
  }
  dir_ = pattern;
  std::error_code ec;
  std::filesystem::create_directory(simDir(), ec);
  return !ec;
}

// The address goes on link 0's target side and comes back as text, or empty on failure.
std::string SystemRig::addTargetAddress(unsigned short b, std::string& error) {
  const in6_addr address = vellora_test::linkLocal(2, b);
  if (!links_.addTargetAddress(0, address, &error)) return "";
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &address, text, sizeof text) ? text : "";
}

// The target simulator runs in the target namespace, records into dir_, takes commands from
// dir_/commands, and counts as started only once it prints "ready" within 15 s.
bool SystemRig::startTargets(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("vellora-target-sim"), "--device", links_.link(0).targetName,
                                "--record",  dir_,          "--commands", dir_ + "/commands"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!targets_.start(argv, {}, links_.targetNs().fd(), dir_ + "/targets.out", dir_ + "/targets.err",
                      standinPriority())) {
    return false;
  }
  return targets_.waitOut("ready\n", std::chrono::seconds(15));
}

bool SystemRig::targetCommand(const std::string& line) {
  // Every reply is one line after "ready": "ok <command>" or "error: ...".
  auto replies = [this] {
    const std::string out = targets_.out();
    // The leading newline counts only replies at line starts; each reply follows "ready" or
    // another line, so it always has one.
    return occurrences(out, "\nok ") + occurrences(out, "\nerror: ");
  };
  const size_t before = replies();
  // Non-blocking, so neither the open nor the write can hang the test.
  const int fd = ::open((dir_ + "/commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for one more reply than before.
  while (replies() <= before) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Commands go one at a time, so the newest reply is this one's.
  const std::vector<std::string> lines = linesStarting(targets_.out(), "");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Success only when the newest reply echoes this exact command: "ok summary" for "summary".
    if (it->compare(0, 3, "ok ") == 0 || it->compare(0, 7, "error: ") == 0) return *it == "ok " + line;
  }
  return false;
}

std::map<std::string, PortLine> SystemRig::targetSummary() {
  std::map<std::string, PortLine> ports;
  // Counting beforehand lets the wait below skip "end summary" lines left by earlier summaries.
  const size_t before = occurrences(targets_.out(), "end summary\n");
  if (!targetCommand("summary") || !targets_.waitOut("end summary\n", std::chrono::seconds(10), before + 1)) {
    return ports;
  }
  const std::string out = targets_.out();
  const size_t end = out.rfind("end summary\n");
  // The block between the last "ok summary" and the "end summary" after it; each "port <name>
  // key=value ..." line becomes one map, tokens without '=' are dropped, and a repeated name keeps
  // its last line.
  const size_t start = out.rfind("ok summary\n", end);
  for (const std::string& line : linesStarting(out.substr(start, end - start), "port ")) {
    std::istringstream in(line.substr(5));
    std::string name;
    in >> name;
    PortLine fields;
    for (std::string kv; in >> kv;) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) fields[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ports[name] = fields;
  }
  return ports;
}

std::vector<uint8_t> SystemRig::recording(const std::string& target, const std::string& port) {
  // Recordings are named <target>_<port>.raw in dir_; an absent file gives an empty vector.
  const std::string bytes = readAll(dir_ + "/" + target + "_" + port + ".raw");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool SystemRig::startDaemon(const std::vector<std::string>& settingLines,
                            const std::map<std::string, std::string>& env) {
  const std::string settings = dir_ + "/setting.inf";
  {
    // The settings file is rewritten on each start, with settingLines after the three fixed lines.
    std::ofstream f(settings);
    // A worker mode that sleeps between cycles, at round-robin priority.
    f << "Debug=stdout\nInterface=" << links_.link(0).hostName << "\nThredMode=0\n";
    for (const std::string& l : settingLines) f << l << "\n";
    if (!f) return false;
  }
  // env may override the card directory and driver log given here; the daemon runs in the test's
  // own network namespace.
  std::map<std::string, std::string> all{{"VELLORA_SIM_DIR", simDir()}, {"VELLORA_SIM_LOG", driverLog()}};
  for (const auto& [k, v] : env) all[k] = v;
  return daemon_.start({program("vellora-bridge-sim"), settings, "system test"}, all, -1, dir_ + "/daemon.out",
                       dir_ + "/daemon.err");
}

int SystemRig::stopDaemon(std::chrono::milliseconds timeout) {
  // SIGINT asks for an orderly stop; the result is the exit status, -2 if a signal ended it, or -1
  // if it still runs at the timeout.
  daemon_.signal(SIGINT);
  return daemon_.wait(timeout);
}

std::string SystemRig::sanitizerReport() const {
  const std::string err = daemon_.err();
  // The whole stderr comes back when any one marker appears, otherwise an empty string.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "runtime error:"}) {
    if (err.find(mark) != std::string::npos) return err;
  }
  return "";
}

std::vector<int> SystemRig::cards() const {
  std::vector<int> out;
  std::error_code ec;
  // A missing directory sets ec and yields no cards; a name after "vellora-alsa_" that is not
  // numeric gives card 0.
  for (const auto& entry : std::filesystem::directory_iterator(simDir(), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "vellora-alsa_";
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(std::atoi(name.c_str() + prefix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Polls every 50 ms and returns the lowest-numbered attached card whose block names this target
// and port, or -1 on timeout.
int SystemRig::waitCard(const std::string& target, const std::string& port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (int n : cards()) {
      vsim::SimCard card;
      if (!card.open(n, simDir()) || !card.attached()) continue;
      const SyncMemControl& b = card.block();
      // strnlen bounds the names, since the fields may fill their arrays with no terminator.
      if (std::string(b.targetName, strnlen(b.targetName, sizeof b.targetName)) == target &&
          std::string(b.portName, strnlen(b.portName, sizeof b.portName)) == port) {
        return n;
      }
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opens the card once, then polls every 20 ms until the masked host status equals value; false if
// the open fails or time runs out.
bool SystemRig::waitHostStatus(int card, uint32_t mask, uint32_t value, std::chrono::milliseconds timeout) {
  vsim::SimCard c;
  if (!c.open(card, simDir())) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while ((c.hostStatus() & mask) != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string SystemRig::writeFile(const std::string& name, const std::string& text) {
  const std::string path = dir_ + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << text;
  // The path on success, empty if the stream failed.
  return f ? path : std::string();
}

std::vector<std::string> SystemRig::driverRequests() const {
  std::vector<std::string> out;
  std::istringstream in(readAll(driverLog()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string SystemRig::writePattern(uint64_t bytes, uint32_t sampleBytes, const std::string& name) {
  const std::string path = dir_ + "/" + name;
  // The test pattern from offset 0; sampleBytes is the size of one sample, 2 for 16-bit.
  const std::vector<uint8_t> data = vsim::CardPlay::pattern(0, bytes, sampleBytes);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return f ? path : std::string();
}

std::vector<std::string> SystemRig::playArgs(int card, const std::string& file, const PlayOptions& o) const {
  std::vector<std::string> argv{program("vellora-card-play"), "--dir", simDir(), "--card", std::to_string(card),
                                "--format", hex(o.format), "--rate", hex(o.rate), "--channels", hex(o.channels),
                                "--timeout-ms", std::to_string(o.timeoutMs)};
  // An empty file name plays the built-in pattern for patternSeconds instead of a raw file.
  if (file.empty()) {
    argv.insert(argv.end(), {"--pattern", "--seconds", std::to_string(o.patternSeconds)});
  } else {
    argv.insert(argv.end(), {"--raw", file});
  }
  // A negative volume and zero periods leave those options off the command line.
  if (o.volume >= 0) {
    argv.push_back("--volume");
    argv.push_back(std::to_string(o.volume));
  }
  if (o.periods != 0) {
    argv.push_back("--periods");
    argv.push_back(std::to_string(o.periods));
  }
  return argv;
}

int SystemRig::play(int card, const std::string& file, const PlayOptions& options, std::string* output) {
  return run(playArgs(card, file, options), {}, output, nullptr, std::chrono::seconds(120), standinPriority());
}

bool SystemRig::startPlay(Child& child, int card, const std::string& file, const PlayOptions& options) {
  // runs_ is shared with run, so no two children write the same output files.
  const std::string base = dir_ + "/play" + std::to_string(++runs_);
  return child.start(playArgs(card, file, options), {}, -1, base + ".out", base + ".err", standinPriority());
}

// -3 if the child could not start, -1 on timeout (the Child's destructor then kills it), otherwise
// the exit status or -2; output is collected in every case.
int SystemRig::run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::string* out, std::string* err, std::chrono::milliseconds timeout, int rr) {
  Child child;
  const std::string base = dir_ + "/run" + std::to_string(++runs_);
  if (!child.start(argv, env, -1, base + ".out", base + ".err", rr)) return -3;
  const int status = child.wait(timeout);
  if (out) *out = child.out();
  if (err) *err = child.err();
  return status;
}

}  // namespace vellora_system
