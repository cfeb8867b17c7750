#include "app/line_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace notesum {
namespace {

using namespace std::string_literals;

// The key of a line as the loop takes it: its bytes, then its LF, in a
// buffer whose bytes after the LF are not part of it.
std::uint64_t KeyOfLine(const std::string& line) {
  std::string buffer = line + "\n" + std::string(8, 'z');
  return LineCache::KeyOf(buffer.data(),
                          LineCache::kMaxKeyedLine - static_cast<std::ptrdiff_t>(line.size()));
}

TEST(LineCacheTest, EveryLineOfUpToSevenBytesHasAKeyOfItsOwn) {
  // All lines of up to 3 bytes over bytes that matter: 0, LF's neighbours,
  // digits and the marks of a note; and a few longer ones.
  const std::string alphabet = "\0\x01/.14\xff"s;
  std::vector<std::string> lines = {""};
  for (std::size_t length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& line : lines) {
      if (line.size() != length - 1) continue;
      for (const char c : alphabet) longer.push_back(line + c);
    }
    lines.insert(lines.end(), longer.begin(), longer.end());
  }
  for (const std::string& line : {"1/16..."s, "\0\0\0\0\0\0\0"s, "3/16.."s}) lines.push_back(line);
  std::set<std::uint64_t> keys;
  for (const std::string& line : lines) {
    const std::uint64_t key = KeyOfLine(line);
    EXPECT_NE(key, 0u) << "0 marks an empty slot";
    EXPECT_TRUE(keys.insert(key).second) << "two lines share a key";
  }
}

TEST(LineCacheTest, TheSecondWayKeepsTheLineTheNewestDisplaced) {
  // Two lines of one bucket, and a third.
  std::string first;
  std::string second;
  std::set<std::size_t> seen;
  for (int n = 1; second.empty(); ++n) {
    const std::string line = std::to_string(n) + "/8";
    if (first.empty() && !seen.insert(LineCache::BucketOfLine(line)).second) continue;
    if (first.empty()) {
      first = line;
    } else if (LineCache::BucketOfLine(line) == LineCache::BucketOfLine(first)) {
      second = line;
    }
  }
  const std::size_t bucket = LineCache::BucketOfLine(first);
  LineCache cache;
  cache.Sync(1);
  cache.Insert(KeyOfLine(first), 11);
  EXPECT_TRUE(cache.Holds(0, bucket, KeyOfLine(first)));
  EXPECT_EQ(cache.Units(0, bucket), 11);
  cache.Insert(KeyOfLine(second), 22);
  EXPECT_TRUE(cache.Holds(0, bucket, KeyOfLine(second)));
  EXPECT_EQ(cache.Units(0, bucket), 22);
  EXPECT_TRUE(cache.Holds(1, bucket, KeyOfLine(first)));
  EXPECT_EQ(cache.Units(1, bucket), 11);
}

// Whether either way holds the line whose key is `key`.
bool Holds(const LineCache& cache, std::uint64_t key) {
  const std::size_t bucket = LineCache::BucketOf(key);
  return cache.Holds(0, bucket, key) || cache.Holds(1, bucket, key);
}

TEST(LineCacheTest, ANewGenerationEmptiesBothWaysAndTheSameOneNothing) {
  // 500 lines fit the list of written buckets; 9999 overflow it, and then
  // the whole cache is emptied instead.
  for (const int lines : {500, 9999}) {
    SCOPED_TRACE(lines);
    LineCache cache;
    cache.Sync(1);
    std::vector<std::uint64_t> keys;
    for (int n = 1; n <= lines; ++n) {
      keys.push_back(KeyOfLine(std::to_string(n) + "/64"));
      cache.Insert(keys.back(), n);
    }
    cache.Sync(1);
    EXPECT_TRUE(Holds(cache, keys.back()));
    cache.Sync(2);
    for (const std::uint64_t key : keys) EXPECT_FALSE(Holds(cache, key));
  }
}

TEST(LineCacheTest, SlotsKeptElsewhereOutliveTheCache) {
  // A worker's cache lies in memory of the worker's own, within a larger
  // region: the cache uses the slots it is given and, gone, leaves them, and
  // what it wrote there, to their owner.
  struct Region {
    std::uint64_t before;
    LineCache::Slots slots;
  };
  const auto region = std::make_unique<Region>();
  const std::uint64_t key = KeyOfLine("1/4");
  const std::size_t bucket = LineCache::BucketOf(key);
  {
    LineCache cache(region->slots);
    cache.Sync(1);
    cache.Insert(key, 5);
    EXPECT_TRUE(cache.Holds(0, bucket, key));
  }
  EXPECT_EQ(region->slots.key[0][bucket], key);
  EXPECT_EQ(region->slots.units[0][bucket], 5);
}

// ---------------------------------------------------------------------------
// The cache against a model: per bucket the newest line and the one it
// displaced, with their units, all forgotten when the generation changes.

class ModelCache {
 public:
  struct Entry {
    std::uint64_t key;
    std::int64_t units;
  };
  using Bucket = std::array<std::optional<Entry>, 2>;

  void Sync(std::uint64_t generation) {
    if (generation == generation_) return;
    generation_ = generation;
    buckets_.clear();
  }
  void Insert(std::uint64_t key, std::int64_t units) {
    Bucket& bucket = buckets_[LineCache::BucketOf(key)];
    if (bucket[0]) bucket[1] = bucket[0];
    bucket[0] = Entry{key, units};
  }
  Bucket Find(std::size_t bucket) const {
    const auto found = buckets_.find(bucket);
    return found == buckets_.end() ? Bucket{} : found->second;
  }

 private:
  std::uint64_t generation_ = 0;  // a new cache's: no total has it
  std::map<std::size_t, Bucket> buckets_;
};

// Keys of real lines, at least three for every bucket, by bucket.
const std::vector<std::vector<std::uint64_t>>& KeysByBucket() {
  static const std::vector<std::vector<std::uint64_t>> keys = [] {
    std::vector<std::vector<std::uint64_t>> by_bucket;
    for (int n = 1; n <= 99999; ++n) {
      const std::uint64_t key = KeyOfLine(std::to_string(n) + "/8");
      const std::size_t bucket = LineCache::BucketOf(key);
      if (bucket >= by_bucket.size()) by_bucket.resize(bucket + 1);
      by_bucket[bucket].push_back(key);
    }
    return by_bucket;
  }();
  return keys;
}

// The units a line has in a generation: any function of both will do, so
// long as one line has one value per generation, as in the note loop.
std::int64_t UnitsFor(std::uint64_t key, std::uint64_t generation) {
  return static_cast<std::int64_t>((key ^ (generation * 0x9E3779B97F4A7C15ull)) >> 1) - 12345;
}

// Runs a cache and its model side by side, comparing every slot of a bucket
// after each step that touches it and every slot of all after each Sync.
class CacheAndModel {
 public:
  explicit CacheAndModel(std::string name) : name_(std::move(name)) {}

  void Sync(std::uint64_t generation) {
    generation_ = generation;
    cache_.Sync(generation);
    model_.Sync(generation);
    ++steps_;
    ExpectAllSame();
  }
  void Insert(std::uint64_t key) {
    cache_.Insert(key, UnitsFor(key, generation_));
    model_.Insert(key, UnitsFor(key, generation_));
    ++steps_;
    ExpectSame(LineCache::BucketOf(key));
  }
  void ExpectAllSame() {
    for (std::size_t bucket = 0; bucket < KeysByBucket().size(); ++bucket) ExpectSame(bucket);
  }
  bool failed() const { return failures_ != 0; }

 private:
  void ExpectSame(std::size_t bucket) {
    const ModelCache::Bucket expected = model_.Find(bucket);
    for (const int way : {0, 1}) {
      const std::optional<ModelCache::Entry>& slot = expected[static_cast<std::size_t>(way)];
      // An empty slot holds the key 0, which no line has.
      const bool same =
          slot ? cache_.Holds(way, bucket, slot->key) && cache_.Units(way, bucket) == slot->units
               : cache_.Holds(way, bucket, 0);
      if (!same && ++failures_ <= 5) {
        ADD_FAILURE() << name_ << ": after step " << steps_ << ", way " << way << " of bucket "
                      << bucket << " should "
                      << (slot ? "hold key " + std::to_string(slot->key) : "be empty");
      }
    }
  }

  std::string name_;
  LineCache cache_;
  ModelCache model_;
  std::uint64_t generation_ = 0;
  int steps_ = 0;
  int failures_ = 0;
};

TEST(LineCacheModelTest, EveryBucketFilledBothWaysInBothOrders) {
  const auto& keys = KeysByBucket();
  ASSERT_EQ(keys.size() & (keys.size() - 1), 0u) << "premise: every bucket has lines";
  for (const auto& in_bucket : keys) ASSERT_GE(in_bucket.size(), 3u) << "premise";
  const std::size_t buckets = keys.size();
  for (const bool upward : {true, false}) {
    CacheAndModel both(upward ? "first to last" : "last to first");
    both.Sync(1);
    // The first way of every bucket, then the second, then a third line
    // that pushes the first out; then the same generation again, which
    // keeps them, and two new ones, which empty every slot.
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < buckets; ++i) {
        both.Insert(keys[upward ? i : buckets - 1 - i][round]);
      }
      both.ExpectAllSame();
    }
    both.Sync(1);
    both.Sync(2);
    both.Insert(keys.front()[0]);
    both.Insert(keys.back()[0]);
    both.Sync(1);  // back to an earlier generation: still another one
    for (std::size_t i = 0; i < buckets; ++i) both.Insert(keys[i][i % 3]);
    both.Sync(3);
    ASSERT_FALSE(both.failed());
  }
}

TEST(LineCacheModelTest, EmptiedAfterAnyNumberOfWritesAroundItsList) {
  // The buckets written since the last emptying are listed, up to a limit,
  // and past it the whole cache is cleared: sequences of every length around
  // one and two writes per bucket, written to the same few buckets or to
  // all, the first and the last bucket last, also where nothing before
  // wrote to it.
  const auto& keys = KeysByBucket();
  const std::size_t buckets = keys.size();
  std::vector<std::size_t> lengths;
  for (const std::size_t around : {buckets, 2 * buckets, 3 * buckets}) {
    for (std::size_t n = around - 2; n <= around + 2; ++n) lengths.push_back(n);
  }
  for (const std::size_t length : lengths) {
    for (const int pattern : {0, 1, 2, 3, 4}) {
      CacheAndModel both("length " + std::to_string(length) + " pattern " +
                         std::to_string(pattern));
      both.Sync(7);
      for (std::size_t i = 0; i < length; ++i) {
        const std::size_t left = length - 1 - i;
        std::size_t bucket = 0;
        switch (pattern) {
          case 0:  // every bucket in turn, ending on the last
            bucket = (buckets - 1 + buckets - left % buckets) % buckets;
            break;
          case 1:  // only the first and the last, alternately
            bucket = left % 2 == 0 ? 0 : buckets - 1;
            break;
          case 2:  // all buckets from the last down, ending on the first
            bucket = left % buckets;
            break;
          case 3:  // one bucket in the middle, then the first, fresh
            bucket = left == 0 ? 0 : buckets / 2;
            break;
          case 4:  // one bucket in the middle, then the last, fresh
            bucket = left == 0 ? buckets - 1 : buckets / 2;
            break;
        }
        both.Insert(keys[bucket][i % 3]);
      }
      both.Sync(8);
      // Written again after the emptying, and emptied again.
      both.Insert(keys.front()[1]);
      both.Insert(keys.back()[2]);
      both.Sync(9);
      ASSERT_FALSE(both.failed());
    }
  }
}

TEST(LineCacheModelTest, RandomSequences) {
  // Mostly lines of a few buckets, the first and the last among them, so
  // that buckets fill and overflow; generations that stay, move on or come
  // back; now and then a burst of lines of every bucket.
  const auto& keys = KeysByBucket();
  const std::size_t buckets = keys.size();
  std::mt19937_64 rng(16);
  for (int sequence = 0; sequence < 40; ++sequence) {
    CacheAndModel both("sequence " + std::to_string(sequence));
    std::vector<std::size_t> hot = {0, buckets - 1};
    for (int i = 0; i < 6; ++i) hot.push_back(rng() % buckets);
    std::uint64_t generation = 1 + rng() % 3;
    both.Sync(generation);
    for (int step = 0; step < 3000; ++step) {
      const std::uint64_t roll = rng() % 1000;
      if (roll < 20) {
        generation = roll < 5 ? 1 + rng() % 4 : generation + 1;
        both.Sync(generation);
      } else if (roll < 30) {
        both.Sync(generation);
      } else if (roll < 32) {
        const std::size_t burst = rng() % (3 * buckets);
        for (std::size_t i = 0; i < burst; ++i) {
          const auto& in_bucket = keys[rng() % buckets];
          both.Insert(in_bucket[rng() % in_bucket.size()]);
        }
      } else {
        const auto& in_bucket = keys[hot[rng() % hot.size()]];
        both.Insert(in_bucket[rng() % std::min<std::size_t>(in_bucket.size(), 4)]);
      }
    }
    both.ExpectAllSame();
    ASSERT_FALSE(both.failed());
  }
}

}  // namespace
}  // namespace notesum
