#include "sim/target/audio_compare.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "sim/target/target_program.h"

namespace vsim {

namespace {

// Received bytes that must follow the played ones at a later place before
// the bytes between count as lost rather than changed; long enough that
// real audio does not repeat by chance within it.
constexpr uint64_t kResyncWindow = 4096;
// Places of cuts and losses the line names; the counts cover all of them.
constexpr size_t kListed = 6;
// Byte pairs the line shows where the bytes differ.
constexpr uint64_t kShownPairs = 8;

// Appends the pieces. (g++ 12 at -O3 warns of overlaps that are not there
// in "text" + std::string.)
void add(std::string& t, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view p : pieces) t.append(p);
}
std::string number(uint64_t v) { return std::to_string(v); }
std::string bytes(uint64_t n) {
  std::string t = number(n);
  t.append(n == 1 ? " byte" : " bytes");
  return t;
}

// How the walk below went, before it is put in words.
struct Walk {
  std::vector<std::string> losses;  // a phrase per lost run (the first kListed)
  std::string partFrame;            // the first mute that was not whole frames
  bool changed = false;
  uint64_t changedAt = 0;  // played index
  uint64_t changedRx = 0;  // received index
  std::string why;
};

void addMute(std::string& t, const AudioShape& s) {
  add(t, {"mute inserted: ", number(s.cuts), s.cuts == 1 ? " run, " : " runs, ", bytes(s.insertedBytes),
          s.cuts == 1 ? ", at played byte " : ", at played bytes "});
  for (size_t k = 0; k < s.runs.size() && k < kListed; ++k) add(t, {k ? ", " : "", number(s.runs[k].at)});
  if (s.runs.size() > kListed) t.append(", ...");
}

std::string shapeText(const AudioShape& s, const Walk& w) {
  std::string t;
  switch (s.verdict) {
    case AudioVerdict::Identical:
      return "identical";
    case AudioVerdict::Nothing:
      return s.received == 0 ? "nothing arrived" : "nothing but mute arrived";
    case AudioVerdict::MuteInserted:
      addMute(t, s);
      t.append("; nothing lost");
      return t;
    case AudioVerdict::Lost:
    case AudioVerdict::Changed:
      break;
  }
  for (const std::string& l : w.losses) add(t, {t.empty() ? "" : "; ", l});
  if (s.lostRuns > w.losses.size()) add(t, {"; ", number(s.lostRuns), " runs lost, ", bytes(s.lostBytes), " in all"});
  if (s.cuts > 0) {
    if (!t.empty()) t.append("; ");
    addMute(t, s);
  }
  if (s.partFrame) add(t, {t.empty() ? "" : "; ", w.partFrame});
  if (w.changed) {
    add(t, {t.empty() ? "" : "; ", "first difference at byte ", number(w.changedAt), " (received byte ",
            number(w.changedRx), "): ", w.why});
  }
  return t;
}

// A few received/played byte pairs from where they differ.
std::string pairsAt(const std::vector<uint8_t>& played, uint64_t i, const std::vector<uint8_t>& received,
                    uint64_t j) {
  std::string t = " (received/played:";
  for (uint64_t k = 0; k < kShownPairs && j + k < received.size(); ++k) {
    add(t, {" ", number(received[j + k]), "/", i + k < played.size() ? number(played[i + k]) : "-"});
  }
  t.append(")");
  return t;
}

}  // namespace

AudioShape compareAudio(const std::vector<uint8_t>& played, const std::vector<uint8_t>& received, uint32_t frameBytes,
                        uint8_t mute) {
  AudioShape s;
  Walk w;
  const uint64_t frame = frameBytes == 0 ? 1 : frameBytes;
  const uint64_t np = played.size();
  const uint64_t nr = received.size();
  s.frameBytes = static_cast<uint32_t>(frame);
  s.played = np;
  s.received = nr;
  auto notMute = [mute](uint8_t b) { return b != mute; };
  const auto firstSound = std::find_if(received.begin(), received.end(), notMute);
  const uint64_t r0 = static_cast<uint64_t>(firstSound - received.begin());
  // The index after the last received byte that is not mute.
  const uint64_t lastSound =
      nr - static_cast<uint64_t>(std::find_if(received.rbegin(), received.rend(), notMute) - received.rbegin());

  // Greedy: each received byte is the next played byte when it equals it,
  // else inserted mute; matching a byte as early as it can is never worse,
  // so this finds the played bytes with mute cut in whenever they are there.
  // Lost bytes show as a received byte that is neither; then the received
  // bytes that follow are looked for further on in the played ones.
  uint64_t i = 0;
  uint64_t j = 0;
  bool any = false;      // a played byte matched
  uint64_t pending = 0;  // unmatched mute since the last match
  // Played index after the last played byte that a received byte other
  // than mute matched: the played bytes from there to i are mute, so mute
  // pending now may have been cut in anywhere among them.
  uint64_t soundEnd = 0;
  bool marked = false;  // firstDifference is set
  auto mark = [&](uint64_t at) {
    s.firstDifference = marked ? std::min(s.firstDifference, at) : at;
    marked = true;
  };
  auto partFrame = [&](uint64_t at, std::string what) {
    mark(at);
    if (s.partFrame) return;
    s.partFrame = true;
    add(what, {" (frames of ", bytes(frame), ")"});
    w.partFrame = "part frame: " + what;
  };
  // Where the received bytes from `from` go on as played bytes after
  // played byte i (np when nowhere).
  auto resync = [&](uint64_t from) {
    if (from >= lastSound) return np;
    const uint64_t window = std::min(kResyncWindow, lastSound - from);
    const auto key = received.begin() + static_cast<std::ptrdiff_t>(from);
    const auto found = std::search(played.begin() + static_cast<std::ptrdiff_t>(i + 1), played.end(),
                                   std::boyer_moore_horspool_searcher(key, key + static_cast<std::ptrdiff_t>(window)));
    return static_cast<uint64_t>(found - played.begin());
  };

  if (np == 0 && firstSound != received.end()) {
    w.changed = true;
    w.changedRx = r0;
    w.why = "bytes other than mute after the played ones";
  } else if (firstSound != received.end()) {
    // Played mute at the start lines up with the end of the recording's
    // leading mute: the rest of that is leading, not inserted.
    const uint64_t p0 = static_cast<uint64_t>(std::find_if(played.begin(), played.end(), notMute) - played.begin());
    j = r0 >= p0 ? r0 - p0 : 0;
    while (j < nr) {
      const uint8_t b = received[j];
      if (i < np && b == played[i]) {
        if (!any) {
          s.offset = j;
          if (j % frame != 0) partFrame(0, bytes(j) + " of mute before the first played byte");
        } else if (pending > 0) {
          // On the last frame boundary among the played mute before i, when
          // there is one and the run is whole frames.
          MuteRun run;
          run.at = i / frame * frame;
          const bool whole = pending % frame == 0 && run.at >= soundEnd;
          if (!whole) run.at = i;
          run.bytes = pending;
          run.rx = j - (i - run.at) - pending;
          mark(run.at);
          if (!whole) {
            partFrame(run.at, bytes(pending) + " of mute cut in at played byte " + number(run.at) + ", received byte " +
                                  number(run.rx));
          }
          s.runs.push_back(run);
          s.insertedBytes += pending;
        }
        pending = 0;
        any = true;
        ++i;
        ++j;
        if (b != mute) soundEnd = i;
        continue;
      }
      if (b == mute) {
        ++pending;
        ++j;
        continue;
      }
      w.changedAt = i;
      w.changedRx = j;
      if (i == np) {
        w.why = "bytes other than mute after the played ones";
        w.changed = true;
        break;
      }
      // The received bytes from here, up to the last that is not mute, as
      // played bytes further on: the ones between were lost. Played mute
      // just before the place found may be the end of the mute here (a
      // loss that a played 0 follows): as much of it as leaves the rest
      // whole frames.
      uint64_t k = resync(j);
      uint64_t most = 0;
      while (k < np && most < pending && k - most > i + 1 && played[k - most - 1] == mute) ++most;
      uint64_t take = most;
      while (take > 0 && (pending - take) % frame != 0) --take;
      if (take == 0 && pending % frame != 0) take = most;
      k -= take;
      pending -= take;
      j -= take;
      if (k >= np) {
        w.why = any ? "a byte never played there, or played bytes repeated or out of order"
                    : "what arrived is not what was played";
        w.changed = true;
        break;
      }
      mark(i);
      if (w.losses.size() < kListed) {
        std::string l;
        if (i == 0) {
          add(l, {"the first ", bytes(k), " played never arrived"});
        } else {
          add(l, {bytes(k - i), " lost at played byte ", number(i)});
        }
        w.losses.push_back(std::move(l));
      }
      s.lostRuns += 1;
      s.lostBytes += k - i;
      i = k;
    }
  }
  s.cuts = s.runs.size();

  if (w.changed) {
    s.verdict = AudioVerdict::Changed;
    mark(w.changedAt);
    w.why += pairsAt(played, w.changedAt, received, w.changedRx);
    if (!any) s.offset = r0;
    s.trailingMute = nr - lastSound;
  } else if (!any) {
    s.verdict = AudioVerdict::Nothing;
    s.offset = nr;
  } else {
    if (pending > 0) {
      // Where the played bytes end short, the played mute before i may be
      // trailing mute too: the tail is then lost from the frame boundary
      // among it.
      const uint64_t at = i / frame * frame;
      if (at < soundEnd || (pending + i - at) % frame != 0 || (i == np && at != i)) {
        partFrame(i, bytes(pending) + " of mute after played byte " + number(i));
      } else if (i < np) {
        pending += i - at;
        i = at;
      }
    }
    s.trailingMute = pending;
    if (i < np) {
      mark(i);
      if (w.losses.size() < kListed) {
        std::string l;
        add(l, {"the last ", bytes(np - i), " played never arrived"});
        w.losses.push_back(std::move(l));
      }
      s.lostRuns += 1;
      s.lostBytes += np - i;
    }
    if (s.partFrame) {
      s.verdict = AudioVerdict::Changed;
    } else if (s.lostRuns > 0) {
      s.verdict = AudioVerdict::Lost;
    } else if (s.cuts > 0) {
      s.verdict = AudioVerdict::MuteInserted;
    } else {
      s.verdict = AudioVerdict::Identical;
      s.firstDifference = np;
    }
  }

  s.compared = std::min(nr, s.offset) + s.trailingMute >= nr ? 0 : nr - s.offset - s.trailingMute;
  s.checksum = audioChecksum(received.data() + std::min(nr, s.offset), s.compared);
  char head[160];
  std::snprintf(head, sizeof head, "played bytes=%llu checksum=%016llx received bytes=%llu checksum=%016llx ",
                static_cast<unsigned long long>(np),
                static_cast<unsigned long long>(audioChecksum(played.data(), np)),
                static_cast<unsigned long long>(s.compared), static_cast<unsigned long long>(s.checksum));
  s.text = head;
  s.text.append(shapeText(s, w));
  return s;
}

}  // namespace vsim
