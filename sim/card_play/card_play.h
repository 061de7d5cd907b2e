#pragma once
// The ALSA application's stand-in: opens a card of the simulated driver,
// reads its offer, chooses a format, rate, channel count and ring geometry,
// moves the substream through open, prepared, running, stopped and closed,
// and writes periods paced by the daemon's read position, so that it never
// overwrites what the daemon has not taken yet. The daemon looks at the
// ring before it moves the position, so bytes written just before a move
// are taken as free only after a later move.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/driver/sim_card.h"

namespace vsim {

struct CardPlayOptions {
  std::string dir;  // the stand-in driver's directory (simDir() when empty)
  int card = 0;
  // The choice; 0 lets the player pick within the offer. A value given here
  // is used as it is, offered or not.
  uint64_t format = 0;
  uint64_t rate = 0;
  uint64_t channels = 0;
  uint32_t bufferBytes = 0;
  uint32_t periodCount = 0;
  // What to play: the test pattern, or a file.
  enum class Source { Pattern, Raw, Wav } source = Source::Pattern;
  std::string file;
  // Pattern: bytes to play (rounded down to whole frames); 0 with `seconds`.
  uint64_t bytes = 0;
  double seconds = 0;
  bool prefill = true;      // fill the whole buffer before starting
  int timeoutMs = 10000;    // longest wait for the daemon at any step
};

// Bytes per sample of a card format bit (0 when unknown).
uint32_t cardSampleBytes(uint64_t format);
// Bytes per frame of a card format bit and channel bit (0 when either is unknown).
uint32_t cardFrameBytes(uint64_t format, uint64_t channels);
// Rate in Hz a card rate bit stands for (words per second for DSD); 0 when unknown.
uint64_t cardRateHz(uint64_t rate);

class CardPlay {
 public:
  explicit CardPlay(CardPlayOptions options);

  // Maps the card and waits until the daemon has attached it.
  bool open();
  // Picks what the options leave open, from the offer (and a WAV header).
  bool choose();
  // Stores the choice, prepares the substream and waits until the daemon
  // has answered with a connect or an error. Returns the host status seen
  // (0 when the daemon did not answer in time).
  uint32_t prepare();
  // Recovery from an underrun: the substream is prepared again without
  // leaving the prepared state, so the driver's write counters start from
  // zero and the buffer counts as empty. As a driver resets its pointer
  // there, the daemon's read position counts again only once it moved.
  void prepareAgain();
  // Another choice for the next prepare, as between two tracks of
  // different rates: each value other than 0 replaces the present one; the
  // source goes on where it is.
  void rechoose(uint64_t format, uint64_t rate, uint32_t bufferBytes, uint32_t periodCount);
  // Waits until the daemon has answered a choice prepared on the status of
  // its earlier connection: that connection ends (hostStatus without
  // CONNECTED, or two wake-ups since `wakeups` was read), then a new one is
  // made or refused. Returns the host status then, 0 on time-out.
  uint32_t awaitNewConnection(uint32_t wakeups);
  // Fills the buffer (as far as the source has data) before starting.
  void prefillBuffer();
  void start();
  // Writes up to `bytes` more of the source, paced by the read position.
  // Returns the bytes written; fewer when the source ends, the card is
  // removed or the daemon stops taking data for longer than the timeout.
  uint64_t play(uint64_t bytes);
  // Plays the rest of the source.
  uint64_t playAll() { return play(UINT64_MAX); }
  // Waits until the daemon has taken everything written.
  bool drain();
  void stop();
  void unprepare();
  void close();

  // Runs every step: open, choose, prepare, optional prefill, start, play
  // the source, drain, stop, unprepare, close. False on the first step that fails.
  bool run();

  void setVolume(int32_t volume) { card_.setVolume(volume); }
  int32_t volume() { return card_.volume(); }

  SimCard& card() { return card_; }
  const CardPlayOptions& options() const { return options_; }
  uint32_t frameBytes() const { return frameBytes_; }
  uint32_t periodBytes() const { return periodBytes_; }
  uint64_t written() const { return written_; }
  uint64_t checksum() const { return checksum_; }
  // Times the writer was late while playing: the daemon's read position
  // went past the written bytes, or the writer was away longer than the
  // written-ahead audio lasts at twice the rate (the reader may have lapped
  // it unseen). A
  // late writer leaves old ring bytes where the daemon reads, as an
  // underrun would on real hardware.
  uint64_t late() const { return late_; }
  // Bytes the daemon's read position went past the written ones, over all
  // the times the writer was late: what it could not write in time.
  uint64_t lateBytes() const { return lateBytes_; }
  // A stop followed by a start (a pause, an underrun's recovery, a change
  // of choice): how much was written by the stop, and how much of it the
  // daemon had taken as far as the writer saw. Where the daemon's reader
  // stood at the stop lies between the two.
  struct Pause {
    uint64_t written = 0;
    uint64_t read = 0;
  };
  const std::vector<Pause>& pauses() const { return pauses_; }
  // Bytes of the source left to play (UINT64_MAX: unbounded).
  uint64_t remaining() const;

  // The test pattern, `n` bytes of it from byte `offset` of the stream: any 8
  // bytes in a row occur once within its first 2^61 bytes, so a loss,
  // repeat or shift of whole frames shows within 8 bytes of its place, for
  // frames of any size (8-bit mono included). No 8 bytes in a row are all
  // 0, and a run of 0 bytes of length L comes about once in 256^L bytes.
  // The bytes do not depend on `sampleBytes`.
  static void pattern(uint64_t offset, uint8_t* out, uint64_t n, uint32_t sampleBytes);
  static std::vector<uint8_t> pattern(uint64_t offset, uint64_t n, uint32_t sampleBytes);
  // The pattern byte that follows the 8 in `last8` (the earliest in the top
  // byte): each byte follows from the 8 before it, so a checker can follow
  // the stream from any 8 of its bytes without knowing their offset.
  static uint8_t patternFollows(uint64_t last8);
  // FNV-1a over bytes, continuing from hash.
  static uint64_t fnv1a(const uint8_t* data, uint64_t n, uint64_t hash = 14695981039346656037ull);

 private:
  bool readWavHeader();
  uint64_t nextChunk(uint8_t* out, uint64_t n);
  bool writeOne(uint64_t maxBytes);
  // False when the daemon's read position passed the written bytes.
  bool updateConsumed();
  // How far the read position's moves reach into the written bytes.
  uint64_t readUpTo() const { return consumed_ + owed_; }

  CardPlayOptions options_;
  SimCard card_;
  std::ifstream file_;
  uint64_t sourceBytes_ = 0;  // bytes the source holds (pattern or file data)
  uint64_t sourceDone_ = 0;   // bytes of the source read so far
  uint32_t sampleBytes_ = 0;
  uint32_t frameBytes_ = 0;
  uint32_t periodBytes_ = 0;
  uint64_t written_ = 0;
  uint64_t consumed_ = 0;
  uint32_t lastRead_ = 0;
  // Moves of the read position not yet counted as freeing written bytes,
  // the bytes written when the poll before the last move saw the position,
  // and those written at the last poll.
  uint64_t owed_ = 0;
  uint64_t seenBeforeMove_ = 0;
  uint64_t writtenAtPoll_ = 0;
  // After prepareAgain: the read position the daemon had, not yet moved.
  bool readStale_ = false;
  uint32_t staleRead_ = 0;
  uint64_t checksum_ = 14695981039346656037ull;
  uint64_t late_ = 0;
  uint64_t lateBytes_ = 0;
  std::vector<Pause> pauses_;
  bool stopped_ = false;
  Pause stoppedAt_;
  std::vector<uint8_t> chunk_;
};

}  // namespace vsim
