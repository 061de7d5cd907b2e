#include "sim/card_play/pattern_check.h"

#include "sim/card_play/card_play.h"

namespace vsim {

namespace {

// Bytes in a row that must fit before a break counts as over: 8 in place,
// 8 more after a full window from elsewhere. No 8 bytes in a row repeat in
// a play, so neither fits by chance where the pattern went on otherwise.
constexpr unsigned kFit = 8;

// The byte expected after `window` (holding `have` bytes, the next at
// pattern offset `next`): while fewer than 8 are known, the play's start.
uint8_t expectedAfter(const uint8_t (&start)[8], uint64_t window, unsigned have, uint64_t next) {
  if (have < 8) return next < 8 ? start[next] : 0;
  return CardPlay::patternFollows(window);
}

void push(uint64_t& window, unsigned& have, uint8_t b) {
  window = window << 8 | b;
  if (have < 8) ++have;
}

}  // namespace

PatternCheck::PatternCheck(uint64_t played) : played_(played) {
  CardPlay::pattern(0, start_, sizeof start_, 1);
}

void PatternCheck::feed(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) step(data[i], fed_ + i);
  fed_ += n;
}

void PatternCheck::step(uint8_t b, uint64_t at) {
  switch (state_) {
    case State::Before:
      if (b == 0) {
        ++counts_.leadingMute;
        return;
      }
      state_ = State::Following;
      following(b, at);
      return;
    case State::Following:
      following(b, at);
      return;
    case State::Lost:
      lost(b);
      return;
  }
}

void PatternCheck::following(uint8_t b, uint64_t at) {
  if (known_ && next_ >= played_) return;  // after the play: its mute end
  const uint8_t expected = expectedAfter(start_, window_, have_, next_);
  // A mute byte where the pattern has one is taken as the pattern's: mute
  // bytes are all alike, so a run put in just there still counts whole
  // once the pattern goes on.
  if (b == expected && (zeros_ == 0 || b != 0)) {
    if (zeros_ != 0) {
      ++counts_.muteRuns;
      counts_.muteBytes += zeros_;
      noteDifference(zeroStart_);
      zeros_ = 0;
    }
    push(window_, have_, b);
    ++next_;
    ++counts_.matched;
    return;
  }
  if (b == 0) {
    if (zeros_++ == 0) zeroStart_ = at;
    return;
  }
  // The pattern does not go on where it stopped. The mute before may stand
  // in place of pattern bytes, so it is checked with what follows.
  const uint64_t zeros = zeros_;
  const uint64_t from = zeros != 0 ? zeroStart_ : at;
  zeros_ = 0;
  breakAt(from);
  for (uint64_t k = 0; k < zeros; ++k) step(0, from + k);
  step(b, at);
}

void PatternCheck::breakAt(uint64_t at) {
  noteDifference(at);
  state_ = State::Lost;
  placeWindow_ = window_;
  placeHave_ = have_;
  placeNext_ = next_;
  placeRun_ = 0;
  seenWindow_ = 0;
  seenHave_ = 0;
  seenRun_ = 0;
}

void PatternCheck::lost(uint8_t b) {
  // In place: the bytes the pattern has there, whatever arrived.
  const uint8_t expected = expectedAfter(start_, placeWindow_, placeHave_, placeNext_);
  placeRun_ = b == expected ? placeRun_ + 1 : 0;
  push(placeWindow_, placeHave_, expected);
  ++placeNext_;
  if (placeRun_ == kFit) {
    ++counts_.changes;
    counts_.matched += kFit;
    window_ = placeWindow_;
    have_ = placeHave_;
    next_ = placeNext_;
    state_ = State::Following;
    return;
  }
  // From elsewhere: bytes that follow the 8 received before them. Mute
  // follows itself, but the pattern never holds 8 mute bytes in a row.
  const bool fits = seenHave_ == 8 && seenWindow_ != 0 && b == CardPlay::patternFollows(seenWindow_);
  seenRun_ = fits ? seenRun_ + 1 : 0;
  push(seenWindow_, seenHave_, b);
  if (seenRun_ == kFit) {
    ++counts_.losses;
    ++counts_.resyncs;
    counts_.matched += 8 + kFit;
    window_ = seenWindow_;
    have_ = 8;
    known_ = false;
    state_ = State::Following;
  }
}

void PatternCheck::noteDifference(uint64_t at) {
  if (counts_.firstDifference == UINT64_MAX) counts_.firstDifference = at;
}

PatternCheck::Counts PatternCheck::counts() const {
  Counts c = counts_;
  if (state_ == State::Lost) ++c.losses;
  return c;
}

bool PatternCheck::complete() const {
  return state_ == State::Following && known_ && next_ == played_;
}

bool PatternCheck::exact() const {
  return complete() && counts_.matched == played_ && counts_.muteRuns == 0 && counts_.losses == 0 &&
         counts_.changes == 0;
}

}  // namespace vsim
