// Checks a recording of vellora-card-play's test pattern without holding it
// in memory:
//
//   bench_soak_check RECORDING PLAYED-BYTES
//
// The play starts at pattern offset 0. Leading silence (the stream's
// starting cushion) and whatever follows the played bytes are skipped.
// Inside the pattern, a run of silence after which it goes on where it
// stopped is an inserted silence; anything else is a loss (the pattern goes
// on from elsewhere) or wrong (it goes on in place after bytes that are not
// the pattern). After a loss the check finds the pattern again from its
// recurrence, without knowing how much was lost, so the received byte count
// no longer tells whether everything arrived.
// Prints one line and exits 0 only when every played byte arrived once, in
// order, with nothing inserted.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/card_play/pattern_check.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_soak_check RECORDING PLAYED-BYTES\n");
    return 2;
  }
  errno = 0;
  char* end = nullptr;
  const uint64_t playedBytes = std::strtoull(argv[2], &end, 0);
  if (errno != 0 || end == argv[2] || *end != '\0' || playedBytes == 0) {
    std::fprintf(stderr, "bad byte count %s\n", argv[2]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  vsim::PatternCheck check(playedBytes);
  std::vector<uint8_t> chunk(1 << 18);
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) check.feed(chunk.data(), got);
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const vsim::PatternCheck::Counts c = check.counts();
  const bool exact = check.exact();
  std::printf("played=%" PRIu64 " received-bytes=%" PRIu64 "/%" PRIu64 " leading-silence=%" PRIu64
              " inserted-silences=%" PRIu64 " inserted-bytes=%" PRIu64 " losses=%" PRIu64 " wrong=%" PRIu64 " %s",
              playedBytes, c.matched, playedBytes, c.leadingMute, c.muteRuns, c.muteBytes, c.losses, c.changes,
              exact ? "byte-exact" : "NOT byte-exact");
  if (!exact && c.firstDifference != UINT64_MAX) {
    std::printf(" first-difference-at=%" PRIu64, c.firstDifference);
  }
  if (c.resyncs != 0) std::printf(" resynchronised=%" PRIu64 " (lost bytes unknown)", c.resyncs);
  if (!check.complete()) std::printf(" incomplete");
  std::printf("\n");
  return exact ? 0 : 1;
}
