/*
 * Checks the bytes WriteTotal stores by writing fractions to a temporary file and reading them
 * back. Each case takes the output through the same order of calls as the real run. All cases
 * share one path, so text left from an earlier case would show, as when "0 1" follows the longer
 * "1 -2".
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/io_result.h"

namespace notesum {
namespace {

TEST(WriteTotalTest, DecimalTextWithOneSpace) {
  struct {
    Fraction total;
    const char* text;
  } const cases[] = {
      {{3, 4}, "3 4"},
      {{1, -2}, "1 -2"},
      {{0, 1}, "0 1"},
      {{INT64_MIN, INT64_MAX}, "-9223372036854775808 9223372036854775807"},
      {{INT64_MIN, INT64_MIN}, "-9223372036854775808 -9223372036854775808"},
  };
  // Through a real file, so the stored bytes are what is compared.
  char path[] = "/tmp/notesum-write-total-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const InputFile no_input;
  for (const auto& c : cases) {
    OutputFile output;
    output.Create(path);
    output.Claim(no_input);
    output.Lock();
    output.LockRecords();
    output.Cut();
    WriteTotal(output, c.total);
    output.Close();
    ASSERT_EQ(TakeIoResult(), 0);
    FILE* f = std::fopen(path, "rb");
    // Larger than the longest text, 41 characters, so extra bytes after it would be read and fail
    // the comparison.
    char buffer[64] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, got), c.text);
  }
  unlink(path);
}

}  // namespace
}  // namespace notesum
