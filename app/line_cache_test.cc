#include "app/line_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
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

}  // namespace
}  // namespace notesum
