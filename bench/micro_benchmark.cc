// Micro-benchmarks of the per-note operations. Each checks its answer after
// timing, so that a broken fast path cannot post a good time.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/line_walker.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"
#include "parse/int_text.h"
#include "parse/note_line.h"

namespace notesum {
namespace {

// Aborts rather than returning a failure, so a wrong answer ends the whole run. Unlike assert, it
// still works in a build with NDEBUG. Call it after the timed loop, where its cost is not
// measured.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wrong result: %s\n", what);
    std::abort();
  }
}

void BM_TextToInt32(benchmark::State& state) {
  const std::vector<std::string> texts = {"4", "16", "2147483647", "  -7", "$FFFFFFFF", "0x1F"};
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) sum += TextToInt32(t);
    benchmark::DoNotOptimize(sum);
  }
  // One pass sums to 2147483690, already past a signed 32-bit int, so the first term is made 64
  // bits wide before the others are added. "$FFFFFFFF" is expected to wrap to -1, and "0x1F" to
  // give 31.
  Check(sum == static_cast<std::int64_t>(state.iterations()) *
                   (std::int64_t{4} + 16 + 2147483647 - 7 - 1 + 31),
        "TextToInt32");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_TextToInt32);

void BM_ParseNoteLine(benchmark::State& state) {
  const std::vector<std::string> lines = {"1/4", "1/8.", "3/16..", "1/12", "  1/4", "1/4. "};
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& l : lines) {
      const NoteLine n = ParseNoteLine(l);
      // Folds every parsed field into the sum, so that a wrong one shows in the check: "3/16.."
      // adds 3 + 16 + 2 = 21.
      sum += n.Value.Numerator + n.Value.Denominator + n.DotCount;
    }
    benchmark::DoNotOptimize(sum);
  }
  Check(sum == static_cast<std::int64_t>(state.iterations()) * (5 + 10 + 21 + 13 + 5 + 7),
        "ParseNoteLine");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseNoteLine);

void BM_Gcd(benchmark::State& state) {
  // Argument 0 is a small pair with common factor 64. Argument 1 is a pair near the top of the
  // 64-bit range with none, since 2^61 - 1 is odd.
  const std::int64_t a = state.range(0) == 0 ? 192 : 2305843009213693951;  // 3 * 2^6, 2^61 - 1
  const std::int64_t b = state.range(0) == 0 ? 256 : 1152921504606846976;  // 2^8, 2^60
  std::int64_t g = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g = Gcd(a, b));
  }
  Check(g == (state.range(0) == 0 ? 64 : 1), "Gcd");
}
BENCHMARK(BM_Gcd)->Arg(0)->Arg(1);

void BM_AddFraction(benchmark::State& state) {
  // A running total of quarters and eighths: the common musical case.
  Fraction total{0, 1};
  std::int64_t notes = 0;
  for (auto _ : state) {
    AddFraction({1, 4}, total);
    AddFraction({1, 8}, total);
    notes += 2;
    // Starts again long before the numerator, or the products in the check, can overflow however
    // many iterations run. The note count must be reset with the total, as the check compares the
    // two.
    if (total.Numerator > (1 << 30)) total = {0, 1}, notes = 0;
  }
  // A quarter and an eighth make 3/8, so n notes total 3n/16; this is compared by
  // cross-multiplying. After two notes, 8 * 3 * 2 = 3 * 16.
  Check(total.Denominator * 3 * notes == total.Numerator * 16 || notes == 0, "AddFraction");
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AddFraction);

void BM_ApplyDots(benchmark::State& state) {
  const auto dots = state.range(0);
  Fraction value{1, 4};
  for (auto _ : state) {
    // ApplyDots changes its argument in place, so each iteration needs a fresh 1/4 or the dots
    // would pile up.
    value = {1, 4};
    ApplyDots(value, dots);
    benchmark::DoNotOptimize(value);
  }
  Check(dots != 1 || value == Fraction{3, 8}, "ApplyDots 1");
  // 40 dots multiply by (2^41 - 1) / 2^40, so 1/4 becomes (2^41 - 1) / 2^42.
  Check(dots != 40 || value == Fraction{2199023255551, 4398046511104}, "ApplyDots 40");
}
BENCHMARK(BM_ApplyDots)->Arg(1)->Arg(2)->Arg(40);

void BM_RunningTotal(benchmark::State& state) {
  // The fast path's own cost per positive note, for comparison with
  // BM_AddFraction.
  RunningTotal total;
  std::int64_t notes = 0;
  for (auto _ : state) {
    total.Add({1, 4});
    total.Add({1, 8});
    notes += 2;
  }
  // Read once, after the loop, so only Add is timed.
  const Fraction t = total.Total();
  Check(t.Denominator * 3 * notes == t.Numerator * 16, "RunningTotal");
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RunningTotal);

void BM_WalkLines(benchmark::State& state) {
  // The hot loop over a file in the page cache: short lines found in the
  // cache (argument 0), or lines too long to be keyed, parsed each time
  // (argument 1). Per line, what the one-thread loop costs beyond its reads.
  const bool keyed = state.range(0) == 0;
  // Leading zeros lengthen the lines without changing their values, so one expected total serves
  // both arguments.
  const std::vector<std::string> notes =
      keyed ? std::vector<std::string>{"1/4", "1/8.", "3/16", "1/2"}
            : std::vector<std::string>{"00000001/4", "00000001/8.", "00000003/16", "00000001/2"};
  constexpr std::int64_t kLines = std::int64_t{1} << 20;
  std::string bytes;
  for (std::int64_t i = 0; i < kLines; ++i) bytes += notes[static_cast<std::size_t>(i) % 4] + "\n";
  char name[] = "/tmp/notesum-bench-XXXXXX";
  const int fd = mkstemp(name);
  Check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "the lines' file");
  // The open descriptor keeps the file readable until close, and no name is left behind if a later
  // check aborts.
  unlink(name);
  auto input = std::make_unique<BlockReader>();
  CachedTotal lines;
  for (auto _ : state) {
    // Only the sum starts over, so the total checked below is that of the last pass alone,
    // whatever the iteration count.
    lines.total.StartOver();
    input->ReadRange(fd, 0, static_cast<off_t>(bytes.size()));
    const WalkOutcome walked = WalkLines(*input, lines, LinePolicy::kAddEvery, {kLines});
    benchmark::DoNotOptimize(walked.lines);
  }
  close(fd);
  // 1/4 + 3/16 + 3/16 + 1/2 = 9/8 for every four lines.
  const Fraction t = lines.total.Total();
  // 2^20 lines are 2^18 groups of four, giving 9 * 262144 / 8 = 294912, a whole number, hence the
  // denominator 1.
  Check(t.Numerator == 9 * (kLines / 4) / 8 && t.Denominator == 1, "WalkLines");
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_WalkLines)->Arg(0)->Arg(1);

}  // namespace
}  // namespace notesum

BENCHMARK_MAIN();
