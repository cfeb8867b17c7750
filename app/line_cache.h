// The note loop's cache of short lines and the units they add to the total.
#ifndef NOTESUM_APP_LINE_CACHE_H_
#define NOTESUM_APP_LINE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "fraction/running_total.h"

namespace notesum {

// Most files hold a few dozen distinct short lines ("1/4", "1/8.", "3/16..")
// over and over. A line of at most 7 bytes, taken with its LF, is its own
// key: its bytes decide its parse, so a line seen before needs no parsing,
// only its units. The LF inside the key, where a line holds none, tells
// keys of different lengths apart even when a line holds bytes 0, and no
// key is 0, the mark of an empty slot.
//
// Two lines to a bucket, so that a few hundred distinct lines do not thrash
// one slot. Keys and units lie in arrays of their own, all indexed by the
// bucket: a line found in the first way then costs no address arithmetic
// beyond the bucket number.
//
// Every entry holds units for one generation of its total, so the hot loop
// needs no check of its own: the cache watches its total, which empties it
// within the very step that changes the generation. Only the buckets written since the last
// emptying are cleared, so the clearing costs no more than the writing did, however often it
// happens.
class LineCache final : public GenerationWatcher {
  static constexpr int kBucketBits = 12;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  static constexpr std::size_t kMaxWritten = 2 * kBuckets;
  static constexpr std::size_t kSecondWayWritten = kBuckets;  // a flag beside the bucket
  static_assert(2 * kBuckets - 1 <= UINT16_MAX);

 public:
  static constexpr std::ptrdiff_t kMaxKeyedLine = 7;

  struct Slots {
    std::uint64_t key[2][kBuckets];  // 0: an empty slot
    std::int64_t units[2][kBuckets];
    std::uint16_t written[kMaxWritten];  // the buckets written since the last emptying
  };

  // The slots come zeroed from calloc, which takes fresh pages from the
  // system for them: a page that is never written is never touched.
  LineCache() : slots_(static_cast<Slots*>(std::calloc(1, sizeof(Slots)))) {
    if (slots_ == nullptr) {
      // Asked again the way every request for memory is asked, which ends
      // the run in the out-of-memory report where it fails as well.
      slots_ = new Slots();
      owner_ = Owner::kNew;
    }
  }
  // Slots kept elsewhere, all zero when given and alive as long as the
  // cache: a worker's, in memory of its own that it has made present.
  explicit LineCache(Slots& zeroed) : slots_(&zeroed), owner_(Owner::kNone) {}
  ~LineCache() {
    if (owner_ == Owner::kNew) {
      delete slots_;
    } else if (owner_ == Owner::kCalloc) {
      std::free(slots_);
    }
  }
  LineCache(const LineCache&) = delete;
  LineCache& operator=(const LineCache&) = delete;

  // The key of the line at `line`, whose LF is `room` bytes before the 8th
  // byte (room = 7 - length, at least 0): its bytes and its LF, the bytes
  // after the LF cleared. A shift of a constant, not a table of masks: the
  // hot loop is bound by its instruction count, and a load more costs more.
  static std::uint64_t KeyOf(const char* line, std::ptrdiff_t room) {
    std::uint64_t bytes;
    std::memcpy(&bytes, line, sizeof bytes);  // little-endian: byte i is bits 8i to 8i+7
    return bytes & (~std::uint64_t{0} >> (8 * room));
  }

  static std::size_t BucketOf(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits));
  }

  // The bucket of a line of at most 7 bytes, without its LF: lets tests
  // build lines that share a bucket.
  static std::size_t BucketOfLine(std::string_view line) {
    char bytes[8] = {};
    std::memcpy(bytes, line.data(), line.size());
    bytes[line.size()] = '\n';
    return BucketOf(KeyOf(bytes, kMaxKeyedLine - static_cast<std::ptrdiff_t>(line.size())));
  }

  // Whether way `way` of `bucket` holds the line whose key is `key`.
  bool Holds(int way, std::size_t bucket, std::uint64_t key) const {
    return slots_->key[way][bucket] == key;
  }
  std::int64_t Units(int way, std::size_t bucket) const { return slots_->units[way][bucket]; }

  void NewGeneration(std::uint64_t generation) override { Sync(generation); }

  // Empties the cache unless it already holds units for `generation`.
  void Sync(std::uint64_t generation) {
    if (generation == generation_) return;
    generation_ = generation;
    if (written_count_ > kMaxWritten) {
      for (auto& way : slots_->key) {
        for (std::uint64_t& key : way) key = 0;
      }
    } else {
      for (std::size_t i = 0; i < written_count_; ++i) {
        const std::size_t bucket = slots_->written[i] & (kBuckets - 1);
        slots_->key[0][bucket] = 0;
        if ((slots_->written[i] & kSecondWayWritten) != 0) slots_->key[1][bucket] = 0;
      }
    }
    written_count_ = 0;
  }

  // The newest line goes first, the one it displaces second. The second way
  // is written, and cleared, only where it receives a line: a page that is
  // never written costs no page fault, and most buckets hold one line.
  void Insert(std::uint64_t key, std::int64_t units) {
    Slots& s = *slots_;
    const std::size_t bucket = BucketOf(key);
    std::size_t written = bucket;
    if (s.key[0][bucket] != 0) {
      s.key[1][bucket] = s.key[0][bucket];
      s.units[1][bucket] = s.units[0][bucket];
      written |= kSecondWayWritten;
    }
    s.key[0][bucket] = key;
    s.units[0][bucket] = units;
    if (written_count_ < kMaxWritten) {
      s.written[written_count_] = static_cast<std::uint16_t>(written);
    }
    ++written_count_;
  }

 private:
  enum class Owner : std::uint8_t { kCalloc, kNew, kNone };

  Slots* slots_;
  Owner owner_ = Owner::kCalloc;
  std::uint64_t generation_ = 0;   // no total's: every total starts above it
  std::size_t written_count_ = 0;  // past kMaxWritten: clear everything
};

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_CACHE_H_
