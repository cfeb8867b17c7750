// Inputs of a billion bytes in one line: memory must stay bounded whatever
// the length of a line or of the file. Slow by nature, so kept out of the
// everyday suite (ctest label "big"); CI runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "testing/test_process.h"

namespace notesum {
namespace {

using testing_support::ChildResult;
using testing_support::RunChild;
using testing_support::TempFolder;

constexpr char kBinary[] = NOTESUM_BINARY;
constexpr long kMemoryLimitKib = 16L * 1024;
constexpr long long kBillion = 1000000000;

// Writes head, then `count` copies of `fill`, then tail, in large blocks.
void WriteBig(const std::string& path, const std::string& head, char fill, long long count,
              const std::string& tail) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  static char block[1 << 20];
  std::memset(block, fill, sizeof block);
  for (long long left = count; left > 0;) {
    const auto n = static_cast<size_t>(std::min<long long>(left, sizeof block));
    ASSERT_EQ(write(fd, block, n), static_cast<ssize_t>(n));
    left -= static_cast<long long>(n);
  }
  ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(close(fd), 0);
}

// Runs the program on head + count * fill + tail, in a fresh folder.
ChildResult RunOnBig(const TempFolder& folder, const std::string& head, char fill, long long count,
                     const std::string& tail) {
  WriteBig(folder.File("input.txt"), head, fill, count, tail);
  return RunChild(kBinary, folder.path());
}

std::string SecondLine(const std::string& err) {
  const std::size_t first = err.find("\r\n");
  return first == std::string::npos ? "" : err.substr(first + 2);
}

TEST(BigInputTest, BillionDigitNumeratorIsCutInTheReport) {
  TempFolder folder;
  const ChildResult child = RunOnBig(folder, "1\n", '7', kBillion, "/4\n");
  EXPECT_EQ(child.exit_status, 1);
  ASSERT_EQ(child.err.size(), 1024u + 2);  // cut after 1024, then the extra CR LF
  EXPECT_EQ(SecondLine(child.err).substr(0, 6), "''7777");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

TEST(BigInputTest, BillionDigitsWithoutSlashNameTheEmptyText) {
  TempFolder folder;
  const ChildResult child = RunOnBig(folder, "1\n", '7', kBillion, "\n");
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(SecondLine(child.err), "'''' is not a valid integer value.\r\n\r\n");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

TEST(BigInputTest, BillionDotsOverflow) {
  TempFolder folder;
  const ChildResult child = RunOnBig(folder, "1\n1/4", '.', kBillion, "\n");
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(SecondLine(child.err), "Arithmetic overflow.\r\n\r\n");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

TEST(BigInputTest, BillionBlanksBeforeAValidNote) {
  TempFolder folder;
  const ChildResult child = RunOnBig(folder, "1\n", ' ', kBillion, "1/4\n");
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 4");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

TEST(BigInputTest, TenMillionNotes) {
  TempFolder folder;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += i % 2 == 0 ? "1/4\n" : "1/8.\n";
  {
    const int fd = open(folder.File("input.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = "10000000\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int i = 0; i < 10000; ++i) {
      ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    close(fd);
  }
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  // 5,000,000 quarters and 5,000,000 dotted eighths: 5e6 * (1/4 + 3/16).
  EXPECT_EQ(folder.Read("output.txt"), "2187500 1");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

TEST(BigInputTest, AHundredMillionNotesOnEveryCpu) {
  // Some 450 MB: the loop shares them among the CPUs, with the memory of a
  // buffer and a cache per thread, and the count ends a line short of the
  // file, so that the one-thread loop finishes the last piece.
  TempFolder folder;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += i % 2 == 0 ? "1/4\n" : "1/8.\n";
  {
    const int fd = open(folder.File("input.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = "99999999\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int i = 0; i < 100000; ++i) {
      ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    close(fd);
  }
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  // 50,000,000 quarters and 49,999,999 dotted eighths: 12500000 + 149999997/16.
  EXPECT_EQ(folder.Read("output.txt"), "349999997 16");
  EXPECT_LT(child.max_rss_kib, kMemoryLimitKib);
}

}  // namespace
}  // namespace notesum
