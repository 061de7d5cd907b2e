#include "sim/card_play/card_play.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/period_copy.h"
#include "sim/driver/sim_dir.h"
#include "sim/driver/sim_driver.h"

namespace {

using vsim::CardPlay;
using vsim::CardPlayOptions;

constexpr uint32_t RING = 32 * 7680;

// The daemon's side, cut down to what the player relies on: a card with an
// offer, a connect when the substream is prepared, and a reader that takes
// periods while the card runs. The simple reader waits for data, so these
// tests see the player's pacing, not underruns.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& dir, uint64_t formats, uint64_t rates, uint64_t channels,
             bool delayLine = false)
      : driver_(dir), delayLine_(delayLine) {
    control_ = driver_.openControl();
    card_ = driver_.openCard(static_cast<int>(driver_.create(control_, RING)));
    base_ = driver_.map(card_, RING + SYNC_MEM_CONTROL_SIZE);
    block_ = reinterpret_cast<SyncMemControl*>(base_ + RING);
    block_->formatMask = formats;
    block_->rateMask = rates;
    block_->channelMask = channels;
    block_->periodMin = 4;
    block_->periodMax = 32;
    block_->periodSizeMin = 6;
    block_->periodSizeMax = 7680;
    copy_.attach(base_, RING, block_);
    cardStore(block_->hostStatus, HOST_STATUS_READY, std::memory_order_release);
    driver_.wakeup(card_, 0);
    driver_.attach(card_, 0);
  }
  ~FakeDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    driver_.unmap(base_, RING + SYNC_MEM_CONTROL_SIZE);
    driver_.close(card_);
    driver_.close(control_);
  }
  void startReader() {
    thread_ = std::thread([this] { loop(); });
  }
  // The thread only connects; the caller makes the copy's calls, step by
  // step.
  void startByHand() {
    byHand_ = true;
    startReader();
  }
  // One call of the copy. `unpublished`: its new read position is kept
  // back until publish(), as a writer sees it between the copy's look at
  // the ring and its store of the position.
  void step(bool unpublished = false) {
    const uint32_t before = cardLoad(block_->readPos, std::memory_order_acquire);
    VELLORA::Stream out;
    if (copy_.fill(out, delayLine_, 0)) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.insert(received_.end(), out.data, out.data + out.size);
    }
    if (unpublished) {
      kept_ = cardLoad(block_->readPos, std::memory_order_acquire);
      cardStore(block_->readPos, before, std::memory_order_release);
    }
  }
  void publish() { cardStore(block_->readPos, kept_, std::memory_order_release); }
  const PeriodCopy::Stats& stats() const { return copy_.stats(); }
  std::vector<uint8_t> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  SyncMemControl& block() { return *block_; }
  // What the reader took, once it holds n bytes or after 10 s.
  std::vector<uint8_t> receivedAtLeast(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> got = received();
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      got = received();
    }
    return got;
  }

 private:
  void loop() {
    bool connected = false;
    while (!stop_) {
      const uint32_t mem = cardLoad(block_->memStatus, std::memory_order_acquire);
      if (!connected && (mem & MEM_STATUS_PREPARED)) {
        copy_.reset(cardLoad(block_->bufferBytes), cardLoad(block_->periodCount));
        cardStore(block_->hostStatus, HOST_STATUS_READY | HOST_STATUS_CONNECTED,
                  std::memory_order_release);
        connected = true;
      }
      const bool unread = cardLoad(block_->writeTotal, std::memory_order_acquire) != taken_;
      if (connected && !byHand_ && (mem & MEM_STATUS_RUNNING) && (delayLine_ || unread)) {
        VELLORA::Stream out;
        if (copy_.fill(out, delayLine_, 0)) {
          taken_ = static_cast<uint32_t>(taken_ + out.size);
          std::lock_guard<std::mutex> lock(mutex_);
          received_.insert(received_.end(), out.data, out.data + out.size);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  vsim::SimDriver driver_;
  bool delayLine_;
  bool byHand_ = false;
  uint32_t kept_ = 0;
  int control_ = -1, card_ = -1;
  uint8_t* base_ = nullptr;
  SyncMemControl* block_ = nullptr;
  PeriodCopy copy_;
  uint32_t taken_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<uint8_t> received_;
};

// A play may start anywhere in the stream (a player that goes on after a
// restart, a test that builds the expected bytes from an offset): the bytes
// from an offset are those of the stream from its start, for every width.
TEST(CardPlayPattern, BytesFromAnOffsetAreTheStreamsBytesThere) {
  for (const uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{255}, uint64_t{256},
                                uint64_t{65537}, (uint64_t{1} << 20) + 3, (uint64_t{1} << 40) + 5,
                                (uint64_t{1} << 61) - 9}) {
    SCOPED_TRACE(offset);
    const uint64_t before = std::min<uint64_t>(offset, 21);
    const std::vector<uint8_t> longer = CardPlay::pattern(offset - before, before + 64, 2);
    const std::vector<uint8_t> from(longer.begin() + static_cast<std::ptrdiff_t>(before), longer.end());
    for (const uint32_t sampleBytes : {1u, 2u, 3u, 4u, 8u}) {
      EXPECT_EQ(CardPlay::pattern(offset, 64, sampleBytes), from) << sampleBytes;
    }
  }
  // Far apart, the stream is not the same.
  EXPECT_NE(CardPlay::pattern(0, 64, 2), CardPlay::pattern(uint64_t{1} << 40, 64, 2));
}

// A loss, repeat or shift of whole frames shows within a few bytes, whatever
// the frame, only if no bytes repeat within a play: any 8 bytes in a row
// occur once. A run of 8 of the same byte (the mute of PCM or DSD) would
// read as a frame of mute inside the play.
TEST(CardPlayPattern, NoEightBytesInARowRepeatWithinAPlay) {
  constexpr uint64_t kPlay = 8u << 20;
  const std::vector<uint8_t> p = CardPlay::pattern(0, kPlay + 7, 1);
  std::vector<uint64_t> windows(kPlay);
  uint64_t w = 0;
  for (uint64_t k = 0; k < 7; ++k) w = w << 8 | p[k];
  size_t run = 1;
  size_t longest = 1;
  for (uint64_t k = 0; k < kPlay; ++k) {
    w = w << 8 | p[k + 7];
    windows[k] = w;
    run = k > 0 && p[k] == p[k - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 7u);
  std::sort(windows.begin(), windows.end());
  const auto twice = std::adjacent_find(windows.begin(), windows.end());
  EXPECT_TRUE(twice == windows.end()) << std::hex << *twice;
}

// Checkers follow a stream from any 8 of its bytes: each byte is the one
// the 8 before it call for, from the start and far into the stream.
TEST(CardPlayPattern, EachByteFollowsFromTheEightBefore) {
  for (const uint64_t offset : {uint64_t{0}, uint64_t{1} << 33}) {
    SCOPED_TRACE(offset);
    const std::vector<uint8_t> p = CardPlay::pattern(offset, 4096, 4);
    uint64_t window = 0;
    for (size_t k = 0; k < 8; ++k) window = window << 8 | p[k];
    for (size_t k = 8; k < p.size(); ++k) {
      ASSERT_EQ(CardPlay::patternFollows(window), p[k]) << k;
      window = window << 8 | p[k];
    }
  }
}

TEST(CardPlayChoice, WithinTheOffer) {
  const struct {
    const char* name;
    uint64_t formats, rates, channels;
    CardPlayOptions told;
    uint64_t format, rate, channelBits;
    uint32_t periods, buffer;
  } cases[] = {
      {"16-bit stereo 48k preferred", 0x2 | 0x8, 0x2 | 0x4, 0x1 | 0x2, {}, 0x2, 0x4, 0x2, 4, 7680},
      {"24-bit at 44.1k", 0x8 | 0x80, 0x2 | 0x8, 0x2, {}, 0x8, 0x2, 0x2, 4, 4 * 2646},
      {"period capped at the limit", 0x80, 0x40, 0x80, {}, 0x80, 0x40, 0x80, 4, 4 * 7680},
      {"DSD words", 0x0F000000, 0x8, 0x2, {}, 0x01000000, 0x8, 0x2, 4, 4 * 7056},
      {"told values are used as told", 0x2, 0x4, 0x2,
       [] { CardPlayOptions o; o.format = 0x3; o.rate = 0x9; o.channels = 0x4; o.bufferBytes = 9000; o.periodCount = 3; return o; }(),
       0x3, 0x9, 0x4, 3, 9000},
  };
  for (const auto& c : cases) {
    vsim::SimDirectory dir;
    FakeDaemon daemon(dir.path(), c.formats, c.rates, c.channels);
    CardPlayOptions o = c.told;
    o.dir = dir.path();
    o.bytes = 1;
    o.timeoutMs = 2000;
    CardPlay player(o);
    ASSERT_TRUE(player.open()) << c.name;
    player.choose();
    EXPECT_EQ(player.options().format, c.format) << c.name;
    EXPECT_EQ(player.options().rate, c.rate) << c.name;
    EXPECT_EQ(player.options().channels, c.channelBits) << c.name;
    EXPECT_EQ(player.options().periodCount, c.periods) << c.name;
    EXPECT_EQ(player.options().bufferBytes, c.buffer) << c.name;
  }
}

// The reader moves through the whole stream: every byte arrives once, in
// order, through a ring much shorter than the stream.
//
// The player sees the reader only through its position in the ring, so a
// reader that took a whole buffer between two of its looks would seem not
// to have moved. This reader takes a period every 300 us, far faster than a
// stream does; 32 periods keep a player that the loaded machine holds up
// for a few milliseconds out of that case.
TEST(CardPlayPacing, EveryByteArrivesOnceInOrder) {
  for (bool prefill : {true, false}) {
    vsim::SimDirectory dir;
    FakeDaemon daemon(dir.path(), 0x2, 0x4, 0x2);
    daemon.startReader();
    CardPlayOptions o;
    o.dir = dir.path();
    o.bytes = 80 * 1920 + 640;  // ends in a partial period
    o.periodCount = 32;
    o.prefill = prefill;
    o.timeoutMs = 5000;
    CardPlay player(o);
    ASSERT_TRUE(player.open());
    ASSERT_TRUE(player.choose());
    ASSERT_EQ(player.prepare(), 7u);
    if (prefill) player.prefillBuffer();
    player.start();
    player.playAll();
    ASSERT_EQ(player.remaining(), 0u);
    ASSERT_TRUE(player.drain());
    player.stop(); player.unprepare(); player.close();
    EXPECT_EQ(player.written(), o.bytes);
    const std::vector<uint8_t> expected = CardPlay::pattern(0, o.bytes, 2);
    EXPECT_EQ(player.checksum(), CardPlay::fnv1a(expected.data(), expected.size()));
    // The reader may still be on its way with the last period.
    const std::vector<uint8_t> got = daemon.receivedAtLeast(expected.size());
    ASSERT_GE(got.size(), expected.size()) << prefill;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << prefill;
  }
}

TEST(CardPlayPacing, DelayLineReaderGetsThePrefilledStreamOnce) {
  vsim::SimDirectory dir;
  FakeDaemon daemon(dir.path(), 0x2, 0x4, 0x2, true);
  daemon.startReader();
  CardPlayOptions o;
  o.dir = dir.path();
  o.bytes = 60 * 1920;
  o.timeoutMs = 5000;
  CardPlay player(o);
  ASSERT_TRUE(player.run());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint8_t> got = daemon.received();
  std::size_t lead = 0;
  while (lead < got.size() && got[lead] == 0) ++lead;
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(lead));
  // The last write stays in the delay line: everything before it arrives.
  const std::vector<uint8_t> expected = CardPlay::pattern(0, o.bytes - 1920, 2);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
}

// The copy looks at the ring before it moves its read position. A writer
// that found the ring empty and filled it between the two must not take
// that move as freeing what it had just written: the look did not see it,
// and a write over it would lose it before the next look.
TEST(CardPlayPacing, AMoveFromALookBeforeTheWritesFreesNoneOfThem) {
  constexpr uint32_t PERIOD = 1920;
  vsim::SimDirectory dir;
  FakeDaemon daemon(dir.path(), 0x2, 0x4, 0x2, true);
  daemon.startByHand();
  CardPlayOptions o;
  o.dir = dir.path();
  o.bytes = 40 * PERIOD;
  o.bufferBytes = 4 * PERIOD;
  o.periodCount = 4;
  o.timeoutMs = 200;  // each play that finds no room waits this long
  CardPlay player(o);
  ASSERT_TRUE(player.open());
  ASSERT_TRUE(player.choose());
  ASSERT_EQ(player.prepare(), 7u);
  player.start();
  ASSERT_EQ(player.play(PERIOD), PERIOD);
  daemon.step();      // takes the write in: the ring is empty to the writer
  daemon.step(true);  // finds nothing new; its move is not out yet
  player.play(4 * PERIOD);
  daemon.publish();
  player.play(PERIOD);
  for (int i = 0; i < 8; ++i) {
    daemon.step();
    player.play(PERIOD);
  }
  // The queue runs dry; the last write stays held.
  for (int i = 0; i < 12; ++i) daemon.step();
  EXPECT_EQ(daemon.stats().overwritten.load(), 0u);
  std::vector<uint8_t> got = daemon.received();
  std::vector<uint8_t> expected = CardPlay::pattern(0, player.written() - PERIOD, 2);
  for (auto* v : {&got, &expected}) {
    const auto lead = std::find_if(v->begin(), v->end(), [](uint8_t b) { return b != 0; });
    v->erase(v->begin(), lead);
  }
  ASSERT_GT(expected.size(), 4u * PERIOD);
  EXPECT_TRUE(got == expected) << got.size() << " bytes arrived of " << expected.size();
}

TEST(CardPlayPacing, NoDaemonNoConnect) {
  vsim::SimDirectory dir;
  FakeDaemon daemon(dir.path(), 0x2, 0x4, 0x2);  // attached, but no reader
  CardPlayOptions o;
  o.dir = dir.path();
  o.bytes = 1920;
  o.timeoutMs = 100;
  CardPlay player(o);
  ASSERT_TRUE(player.open());
  ASSERT_TRUE(player.choose());
  EXPECT_EQ(player.prepare(), 0u);
  // A card number that does not exist is not found.
  CardPlayOptions other = o;
  other.card = 7;
  CardPlay missing(other);
  EXPECT_FALSE(missing.open());
}

void writeWav(const std::string& path, uint16_t kind, uint16_t channels, uint32_t rate,
              uint16_t bits, const std::vector<uint8_t>& data, bool dataFirst = false) {
  auto le16 = [](std::string& s, uint16_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8)); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, uint16_t(v & 0xFFFF)); le16(s, uint16_t(v >> 16)); };
  std::string fmt = "fmt ";
  le32(fmt, 16);
  le16(fmt, kind);
  le16(fmt, channels);
  le32(fmt, rate);
  le32(fmt, rate * channels * bits / 8);
  le16(fmt, uint16_t(channels * bits / 8));
  le16(fmt, bits);
  std::string body = "data";
  le32(body, static_cast<uint32_t>(data.size()));
  body.append(data.begin(), data.end());
  std::string extra = "LIST";
  le32(extra, 3);
  extra += "abc";
  extra.push_back(0);  // pad byte of an odd chunk
  std::string all = "WAVE" + extra + (dataFirst ? body + fmt : fmt + body);
  std::string file = "RIFF";
  le32(file, static_cast<uint32_t>(all.size()));
  file += all;
  std::ofstream(path, std::ios::binary) << file;
}

TEST(CardPlayFiles, WavChoosesItsFormatAndPlaysItsData) {
  vsim::SimDirectory dir;
  FakeDaemon daemon(dir.path(), 0x2 | 0x8, 0x2 | 0x4, 0x2);
  daemon.startReader();
  std::vector<uint8_t> data(44100 / 10 * 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string path = dir.path() + "/tone.wav";
  writeWav(path, 1, 2, 44100, 16, data);

  CardPlayOptions o;
  o.dir = dir.path();
  o.source = CardPlayOptions::Source::Wav;
  o.file = path;
  o.timeoutMs = 5000;
  o.periodCount = 32;  // see EveryByteArrivesOnceInOrder
  CardPlay player(o);
  ASSERT_TRUE(player.run());
  EXPECT_EQ(player.options().format, 0x2u);
  EXPECT_EQ(player.options().rate, 0x2u);
  EXPECT_EQ(player.options().channels, 0x2u);
  EXPECT_EQ(player.written(), data.size());
  EXPECT_EQ(player.checksum(), CardPlay::fnv1a(data.data(), data.size()));
}

TEST(CardPlayFiles, BrokenWavHeadersAreRefused) {
  vsim::SimDirectory dir;
  FakeDaemon daemon(dir.path(), 0x2, 0x4, 0x2);
  const std::string path = dir.path() + "/bad.wav";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"data before fmt", [&] { writeWav(path, 1, 2, 48000, 16, {1, 2, 3, 4}, true); }},
      {"unknown sample kind", [&] { writeWav(path, 7, 2, 48000, 16, {1, 2, 3, 4}); }},
      {"rate not in the table", [&] { writeWav(path, 1, 2, 22050, 16, {1, 2, 3, 4}); }},
      {"no channels", [&] { writeWav(path, 1, 0, 48000, 16, {1, 2, 3, 4}); }},
      {"truncated", [&] { std::ofstream(path, std::ios::binary) << "RIFF\x10\0\0\0WAVEfmt "; }},
      {"not a WAV", [&] { std::ofstream(path, std::ios::binary) << "hello"; }},
      {"missing", [&] { std::remove(path.c_str()); }},
  };
  for (const auto& c : cases) {
    c.make();
    CardPlayOptions o;
    o.dir = dir.path();
    o.source = CardPlayOptions::Source::Wav;
    o.file = path;
    o.timeoutMs = 1000;
    CardPlay player(o);
    ASSERT_TRUE(player.open()) << c.name;
    EXPECT_FALSE(player.choose()) << c.name;
  }
}

}  // namespace
