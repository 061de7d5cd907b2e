#pragma once
// What a recording holds against the bytes that were played. A stream runs
// before the first period and after the last, and a machine that holds up
// the player or the daemon makes the stream send mute where the card had
// nothing yet: runs of the mute byte around the played bytes, and cut in
// among them, take nothing away. Lost, repeated, reordered or changed bytes
// do; the comparison tells these apart and says where.
//
// Mute only ever comes in whole frames: a stream that sends half a frame of
// it moves every later sample onto another channel. So mute before the
// first played byte, after the last one and every run cut in among them
// count as mute only when they are a whole number of frames and a cut-in
// run sits on a frame boundary of the played stream; anything else is a
// change (partFrame, verdict Changed), and the text says where.
//
//   const vsim::AudioShape s = vsim::compareAudio(played, recording, frameBytes);
//   if (!s.nothingLost()) ... s.text ...

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

enum class AudioVerdict {
  Identical,     // the played bytes in one piece, only mute before and after
  MuteInserted,  // every played byte once and in order, runs of mute cut in
  Lost,          // played bytes missing (at the start, inside or at the end)
  Changed,       // bytes never played, played bytes repeated or reordered, or
                 // mute that is not whole frames on a frame boundary
  Nothing,       // no played byte arrived: only mute, or nothing
};

// A run of mute cut in among the played bytes.
struct MuteRun {
  uint64_t at = 0;     // played byte before which it was cut in (a frame boundary unless partFrame)
  uint64_t bytes = 0;  // its length (whole frames unless partFrame)
  uint64_t rx = 0;     // where it starts in the recording
};

struct AudioShape {
  AudioVerdict verdict = AudioVerdict::Nothing;
  uint64_t played = 0;    // bytes played
  uint64_t received = 0;  // bytes in the recording
  // Mute before the first played byte that arrived: where that byte sits in
  // the recording (the whole recording when nothing arrived).
  uint64_t offset = 0;
  // Mute after the last played byte that arrived, to the recording's end.
  uint64_t trailingMute = 0;
  uint64_t cuts = 0;           // runs of mute cut in among the played bytes
  uint64_t insertedBytes = 0;  // their bytes, all runs together
  uint64_t lostRuns = 0;
  uint64_t lostBytes = 0;
  // Index into the played bytes of the first cut, loss or change; the
  // played length when identical.
  uint64_t firstDifference = 0;
  // The recording's bytes from the first played byte that arrived to the
  // last (runs cut in among them included, mute around them not), and their
  // checksum: the played ones when identical, played - lostBytes +
  // insertedBytes of them unless changed.
  uint64_t compared = 0;
  uint64_t checksum = 0;
  uint32_t frameBytes = 1;
  std::vector<MuteRun> runs;  // every run cut in, in order (cuts of them)
  // Some mute before, among or after the played bytes was not a whole
  // number of frames on a frame boundary; the verdict is Changed.
  bool partFrame = false;
  // One line for the console: "played bytes=N checksum=X received bytes=M
  // checksum=Y " (M and Y: `compared` and `checksum`) and the shape
  // ("identical"; "mute inserted: ...; nothing lost"; "1200 bytes lost at
  // played byte 40320"; "part frame: ..."; "first difference at byte ...";
  // "nothing but mute arrived").
  std::string text;

  bool nothingLost() const { return verdict == AudioVerdict::Identical || verdict == AudioVerdict::MuteInserted; }
};

// Linear in the two lengths. `frameBytes` is the played format's bytes per
// frame (sample bytes times channels; 0 counts as 1). `mute` is the
// format's mute byte (not 0 for DSD); played audio may hold it too, and a
// run next to played mute is placed on a frame boundary among those bytes
// when one is there. Bytes count as lost where the received ones go on as
// played bytes further on, for 4096 bytes or up to the last byte that is
// not mute; anything else that is neither a played byte in order nor mute
// is a change.
AudioShape compareAudio(const std::vector<uint8_t>& played, const std::vector<uint8_t>& received,
                        uint32_t frameBytes, uint8_t mute = 0);

}  // namespace vsim
