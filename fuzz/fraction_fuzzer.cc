// The fraction arithmetic against exact wide integers and the literal rule:
// the reduced result, or EIntOverflow, or EDivByZero. Then a list of notes
// through RunningTotal against AddFraction one at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"

namespace {

__extension__ using I128 = __int128;

I128 Abs(I128 v) { return v < 0 ? -v : v; }

I128 Gcd128(I128 a, I128 b) {
  a = Abs(a);
  b = Abs(b);
  while (b != 0) {
    const I128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The remainder rule, literally, on 128-bit values, with the stall made
// explicit.
I128 RuleGcd(I128 x, I128 y) {
  while (x != 0 && y != 0) {
    const I128 bx = x;
    const I128 by = y;
    if (x > y) {
      x %= y;
    } else {
      y %= x;
    }
    if (x == bx && y == by) return Gcd128(x, y);
  }
  return x + y;
}

bool Fits(I128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

std::string Expected(I128 n, I128 m) {
  if (n == 0 && m == 0) return "EDivByZero";
  const I128 g = RuleGcd(n, m);
  if (!Fits(n / g) || !Fits(m / g)) return "EIntOverflow";
  return std::to_string(static_cast<std::int64_t>(n / g)) + "/" +
         std::to_string(static_cast<std::int64_t>(m / g));
}

template <typename F>
std::string Got(F&& f) {
  try {
    const notesum::Fraction r = f();
    return std::to_string(r.Numerator) + "/" + std::to_string(r.Denominator);
  } catch (const notesum::Exception& e) {
    return e.KindName();
  }
}

std::int64_t Take(const std::uint8_t*& data, std::size_t& size) {
  std::int64_t v = 0;
  const std::size_t n = size < sizeof v ? size : sizeof v;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t mode = Take(data, size);
  // Parts of at most 62 bits, often far fewer, so that the exact n and m of
  // the check fit in 128 bits.
  const int shift = 2 + static_cast<int>(((mode >> 8) & 0xFF) % 62);
  const auto part = [&](std::int64_t v) { return v >> shift; };
  const std::int64_t a = part(Take(data, size));
  const std::int64_t b = part(Take(data, size));
  const std::int64_t c = part(Take(data, size));
  const std::int64_t d = part(Take(data, size));

  notesum::Fraction target{c, d};
  const std::string sum = Got([&] {
    notesum::AddFraction({a, b}, target);
    return target;
  });
  if (sum !=
      Expected(static_cast<I128>(a) * d + static_cast<I128>(b) * c, static_cast<I128>(d) * b)) {
    __builtin_trap();
  }

  // Dots on 32-bit parts: up to 31 dots n and m stay within 2^94.
  const auto a32 = static_cast<std::int32_t>(a);
  const auto b32 = static_cast<std::int32_t>(b);
  const std::int64_t dots = (mode >> 16) & 127;
  notesum::Fraction value{a32, b32};
  const std::string dotted = Got([&] {
    notesum::ApplyDots(value, dots);
    return value;
  });
  if (dots == 0) {
    if (dotted != std::to_string(a32) + "/" + std::to_string(b32)) __builtin_trap();
  } else if (dots <= 31) {
    const I128 n = static_cast<I128>(a32) * b32 * ((I128{2} << dots) - 1);
    const I128 m = static_cast<I128>(b32) * b32 * (I128{1} << dots);
    if (dotted != Expected(n, m)) __builtin_trap();
  }

  // The rest: a list of small notes, as the note loop adds them.
  std::vector<notesum::Fraction> notes;
  while (size >= 2) {
    const auto num = static_cast<std::int8_t>(data[0]);
    const auto den = static_cast<std::int8_t>(data[1]);
    notes.push_back({num, den});
    data += 2;
    size -= 2;
  }
  notesum::Fraction plain{0, 1};
  const std::string one_by_one = Got([&] {
    for (const auto& n : notes) notesum::AddFraction(n, plain);
    return plain;
  });
  notesum::RunningTotal running;
  const std::string fast = Got([&] {
    for (const auto& n : notes) running.Add(n);
    return running.Total();
  });
  if (one_by_one != fast) __builtin_trap();
  return 0;
}
