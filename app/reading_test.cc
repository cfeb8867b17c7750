#include "app/reading.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "app/block_reader.h"

namespace notesum {
namespace {

// The first byte that is not blank, a byte at a time.
std::size_t PlainFirstNonBlank(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) <= ' ') ++i;
  return i;
}

TEST(SkipBlanksTest, FindsTheFirstNonBlankByteAtEveryPlace) {
  // Runs of blanks of every length across two 64-byte stretches, each ended
  // by a border byte or by the end of the run, with non-blank bytes behind
  // the end that must not be seen.
  const std::string borders = std::string("\x21\x7f\x80\xff\x1a", 5);
  const std::string blanks = std::string("\0\x01\t\n\r\x1f ", 7);
  for (std::size_t length = 0; length <= 130; ++length) {
    for (std::size_t end_byte = 0; end_byte <= borders.size(); ++end_byte) {
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i) bytes += blanks[(i * 3 + length) % blanks.size()];
      if (end_byte < borders.size()) bytes += borders[end_byte];
      // Behind the run: stale blanks, then a non-blank byte, none of which
      // is part of it.
      std::vector<char> buffer(bytes.begin(), bytes.end());
      buffer.resize(bytes.size() + BlockReader::kOverread, ' ');
      buffer[bytes.size() + 5] = 'x';
      const char* from = buffer.data();
      const char* to = from + bytes.size();
      SCOPED_TRACE(std::to_string(length) + " blanks, border " + std::to_string(end_byte));
      EXPECT_EQ(static_cast<std::size_t>(SkipBlanks(from, to) - from), PlainFirstNonBlank(bytes));
      // Every later start within the run, too.
      for (std::size_t start = 1; start <= bytes.size(); start += 13) {
        EXPECT_EQ(static_cast<std::size_t>(SkipBlanks(from + start, to) - from),
                  start + PlainFirstNonBlank(bytes.substr(start)));
      }
    }
  }
}

}  // namespace
}  // namespace notesum
