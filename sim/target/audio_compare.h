#pragma once
// What a recording holds against the bytes that were played. A stream runs
// before the first period and after the last, and a machine that holds up
// the player or the daemon makes the stream send mute where the card had
// nothing yet: runs of the mute byte around the played bytes, and cut in
// among them, take nothing away. Lost, repeated, reordered or changed bytes
// do; the comparison tells these apart and says where.
//
//   const vsim::AudioShape s = vsim::compareAudio(played, recording);
//   if (!s.nothingLost()) ... s.text ...

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

enum class AudioVerdict {
  Identical,     // the played bytes in one piece, only mute before and after
  MuteInserted,  // every played byte once and in order, runs of mute cut in
  Lost,          // played bytes missing (at the start, inside or at the end)
  Changed,       // bytes never played, or played bytes repeated or reordered
  Nothing,       // no played byte arrived: only mute, or nothing
};

struct AudioShape {
  AudioVerdict verdict = AudioVerdict::Nothing;
  uint64_t played = 0;    // bytes played
  uint64_t received = 0;  // bytes in the recording
  // Where the first played byte that arrived sits in the recording; only
  // mute comes before it (the whole recording when nothing arrived).
  uint64_t offset = 0;
  uint64_t trailingMute = 0;  // mute after the last played byte that arrived
  uint64_t cuts = 0;          // runs of mute cut in among the played bytes
  uint64_t insertedBytes = 0;
  uint64_t lostRuns = 0;
  uint64_t lostBytes = 0;
  // Index into the played bytes of the first cut, loss or change; the
  // played length when identical.
  uint64_t firstDifference = 0;
  // The recording's bytes from the offset, at most the played length, and
  // their checksum: the played ones when identical.
  uint64_t compared = 0;
  uint64_t checksum = 0;
  // One line for the console: "played bytes=N checksum=X received bytes=M
  // checksum=Y " and the shape ("identical"; "mute inserted: ...; nothing
  // lost"; "1200 bytes lost at played byte 40320"; "first difference at
  // byte ..."; "nothing but mute arrived").
  std::string text;

  bool nothingLost() const { return verdict == AudioVerdict::Identical || verdict == AudioVerdict::MuteInserted; }
};

// Linear in the two lengths. `mute` is the format's mute byte (not 0 for
// DSD); played audio may hold it too. Bytes count as lost where the
// received ones go on as played bytes further on, for 4096 bytes or up to
// the last byte that is not mute; anything else that is neither a played
// byte in order nor mute is a change.
AudioShape compareAudio(const std::vector<uint8_t>& played, const std::vector<uint8_t>& received, uint8_t mute = 0);

}  // namespace vsim
