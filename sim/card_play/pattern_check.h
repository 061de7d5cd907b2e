#pragma once
// Checks a stream of the card player's test pattern as it arrives, in
// bounded memory (a recording of hours, or many ports at once):
//
//   vsim::PatternCheck check(playedBytes);
//   check.feed(data, n); ...
//   check.exact();
//
// The play starts at pattern offset 0. Mute bytes (0 for PCM) before it are
// the stream's starting cushion and are skipped. A run of mute inside it
// after which the pattern goes on where it stopped is mute put into the
// stream. Anything else breaks the pattern: when it goes on in place after a
// few wrong bytes, bytes were changed; when it goes on from elsewhere (a
// loss, a repeat) the check finds it again from 16 bytes that follow the
// pattern's recurrence, without knowing how much was lost, and from then on
// the offset is unknown. Bytes after the played ones are not checked.

#include <cstddef>
#include <cstdint>

namespace vsim {

class PatternCheck {
 public:
  struct Counts {
    uint64_t leadingMute = 0;  // mute bytes before the pattern starts
    uint64_t matched = 0;      // pattern bytes that arrived in order
    uint64_t muteRuns = 0;     // mute runs after which the pattern went on where it stopped
    uint64_t muteBytes = 0;
    uint64_t losses = 0;       // breaks after which it went on from elsewhere, or never again
    uint64_t changes = 0;      // breaks after which it went on in place
    uint64_t resyncs = 0;      // times it was found again at an unknown offset
    uint64_t firstDifference = UINT64_MAX;  // byte offset in the stream checked
  };

  // `played`: pattern bytes played (UINT64_MAX: every byte is checked).
  explicit PatternCheck(uint64_t played = UINT64_MAX);

  void feed(const uint8_t* data, size_t n);

  // A break still open at the end counts as a loss.
  Counts counts() const;
  // The pattern offset of the next byte is known: no resync so far.
  bool offsetKnown() const { return known_; }
  // Every played byte arrived once, in order, with nothing put in between.
  bool complete() const;
  bool exact() const;

 private:
  enum class State { Before, Following, Lost };

  void step(uint8_t b, uint64_t at);
  void following(uint8_t b, uint64_t at);
  void lost(uint8_t b);
  void breakAt(uint64_t at);
  void noteDifference(uint64_t at);

  uint64_t played_;
  uint64_t fed_ = 0;
  State state_ = State::Before;
  uint8_t start_[8] = {};  // the pattern's first bytes, before a window is full

  // Following: the last pattern bytes (up to 8, the earliest on top) and
  // the offset of the next; zeros_ mute bytes wait for what comes after.
  uint64_t window_ = 0;
  unsigned have_ = 0;
  uint64_t next_ = 0;
  bool known_ = true;
  uint64_t zeros_ = 0;
  uint64_t zeroStart_ = 0;

  // Lost: the pattern as it would have gone on in place, and the bytes
  // received since the break, each with the run of bytes that fit it.
  uint64_t placeWindow_ = 0;
  unsigned placeHave_ = 0;
  uint64_t placeNext_ = 0;
  unsigned placeRun_ = 0;
  uint64_t seenWindow_ = 0;
  unsigned seenHave_ = 0;
  unsigned seenRun_ = 0;

  Counts counts_;
};

}  // namespace vsim
