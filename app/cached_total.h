// What the line walker adds into, and how it treats the lines it cannot
// simply take.
#ifndef NOTESUM_APP_CACHED_TOTAL_H_
#define NOTESUM_APP_CACHED_TOTAL_H_

#include <cstdint>

#include "app/line_cache.h"
#include "fraction/running_total.h"

namespace notesum {

namespace cached_total_internal {

// The cache of a CachedTotal, as a base of it: a base is made before the
// members of its class and ends after them, whatever their order, so the
// total never watches a cache that is not yet made or is gone already.
struct CacheFirst {
  CacheFirst() = default;
  explicit CacheFirst(LineCache::Slots& zeroed) : cache(zeroed) {}

  LineCache cache;
};

}  // namespace cached_total_internal

// A running total and the cache of the lines it has seen, made and ending
// together: the cache watches the total, and no cache is ever read against
// another total.
struct CachedTotal : cached_total_internal::CacheFirst {
  CachedTotal() = default;
  // With slots kept elsewhere: see LineCache.
  explicit CachedTotal(LineCache::Slots& zeroed) : CacheFirst(zeroed) {}

  RunningTotal total{&cache};
};

// What the walk does with a line that is not a positive note of the common
// shape with at most 31 dots, or whose units would take the total's N or L
// past 64 bits.
enum class LinePolicy : std::uint8_t {
  kAddEvery,        // adds it the one-by-one way, raising where that raises
  kStopAtUncommon,  // stops before it and raises nothing: the line, and the
                    // total it needs, are for the one-thread loop to settle
};

}  // namespace notesum

#endif  // NOTESUM_APP_CACHED_TOTAL_H_
