// Writes a deterministic input.txt of a given kind and size, and prints the
// total it must give. The total is computed independently of the program:
// every note of a kind is a whole multiple of 1/L for one fixed L, so the sum
// is a plain integer count of 1/L units, reduced once at the end.
//
//   notesum-generate musical|mixed|long COUNT FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>

namespace {

__extension__ using U128 = unsigned __int128;

// xorshift64*: fixed seed, the same file on every machine.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // Uniform enough for choosing among a few options.
  unsigned Below(unsigned n) { return static_cast<unsigned>((Next() >> 32) % n); }
};

struct Note {
  unsigned numerator;
  unsigned denominator;
  unsigned dots;
  unsigned leading_blanks = 0;
};

// Denominators weighted like real music: mostly quarters, eighths, sixteenths.
Note Musical(Random& r) {
  static constexpr struct {
    unsigned denominator;
    unsigned weight;
  } kTable[] = {{1, 2}, {2, 8}, {4, 35}, {8, 30}, {16, 18}, {32, 5}, {64, 2}};
  if (r.Below(100) < 3) return {1, r.Below(2) == 0 ? 12u : 24u, 0};  // triplets, sextuplets
  unsigned pick = r.Below(100);
  unsigned denominator = 4;
  for (const auto& row : kTable) {
    if (pick < row.weight) {
      denominator = row.denominator;
      break;
    }
    pick -= row.weight;
  }
  const unsigned roll = r.Below(100);
  const unsigned dots = roll < 85 ? 0 : roll < 97 ? 1 : 2;
  return {1, denominator, dots};
}

Note Mixed(Random& r) {
  static constexpr unsigned kDenominators[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32};
  return {1 + r.Below(7), kDenominators[r.Below(12)], r.Below(4)};
}

Note Long(Random& r) {
  Note note = Musical(r);
  const unsigned roll = r.Below(100);
  if (roll < 5) note.leading_blanks = 100 + r.Below(400);
  if (roll >= 95 && note.denominator != 12 && note.denominator != 24) note.dots = 3 + r.Below(12);
  return note;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s musical|mixed|long COUNT FILE\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  Note (*make)(Random&) = kind == "musical" ? Musical : kind == "mixed" ? Mixed : Long;
  if (kind != "musical" && kind != "mixed" && kind != "long") {
    std::fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 2;
  }
  // A multiple of every b * 2^d the kind can produce.
  const std::uint64_t unit = kind == "mixed"     ? 3360ull * 8
                             : kind == "musical" ? 3ull << 8
                                                 : 3ull << 20;

  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  std::fprintf(out, "%llu\n", count);
  Random r;
  U128 units = 0;
  std::string line;
  for (unsigned long long i = 0; i < count; ++i) {
    const Note n = make(r);
    line.assign(n.leading_blanks, ' ');
    line += std::to_string(n.numerator);
    line += '/';
    line += std::to_string(n.denominator);
    line.append(n.dots, '.');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    // a/b * (2^(d+1)-1)/2^d in units of 1/unit.
    units += static_cast<U128>(n.numerator) * ((2ull << n.dots) - 1) *
             (unit / (static_cast<std::uint64_t>(n.denominator) << n.dots));
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  const auto total = static_cast<std::uint64_t>(units);
  const std::uint64_t g = std::gcd(total, unit);
  std::printf("%llu %llu\n", static_cast<unsigned long long>(total / g),
              static_cast<unsigned long long>(unit / g));
  return 0;
}
