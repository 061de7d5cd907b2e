#pragma once
// Mute a source let into a stream among its audio: how many bytes, and how
// many bytes of audio the stream held before them. A test or a support
// engineer can so tell mute the daemon chose to send (an empty buffer, a
// stop, an idle card) from mute that crept in, and where.
//
// One thread adds, any thread reads; every word is atomic, so a reader
// never races the writer (it may see the last entry still growing). Mute
// added at the place of the last entry grows that entry; once the entries
// are used up, further mute is counted without its place.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VELLORA {

class MuteRecord {
 public:
  struct Entry {
    uint64_t at = 0;     // audio bytes before the mute
    uint64_t bytes = 0;  // mute bytes
  };
  static constexpr size_t kEntries = 512;

  // The writer, or anyone while no writer runs.
  void clear() {
    count_.store(0, std::memory_order_release);
    unplaced_.store(0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
  }
  void add(uint64_t at, uint64_t bytes) {
    if (bytes == 0) return;
    total_.fetch_add(bytes, std::memory_order_relaxed);
    const size_t n = count_.load(std::memory_order_relaxed);
    if (n > 0 && at_[n - 1].load(std::memory_order_relaxed) == at) {
      bytes_[n - 1].fetch_add(bytes, std::memory_order_release);
      return;
    }
    if (n == kEntries) {
      unplaced_.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
    at_[n].store(at, std::memory_order_relaxed);
    bytes_[n].store(bytes, std::memory_order_relaxed);
    count_.store(n + 1, std::memory_order_release);
  }

  std::vector<Entry> entries() const {
    const size_t n = count_.load(std::memory_order_acquire);
    std::vector<Entry> out(n);
    for (size_t i = 0; i < n; ++i) {
      out[i].bytes = bytes_[i].load(std::memory_order_acquire);
      out[i].at = at_[i].load(std::memory_order_relaxed);
    }
    return out;
  }
  // Mute added after the entries ran out, place unknown.
  uint64_t unplaced() const { return unplaced_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kEntries> at_{};
  std::array<std::atomic<uint64_t>, kEntries> bytes_{};
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> unplaced_{0};
  std::atomic<uint64_t> total_{0};
};

}  // namespace VELLORA
