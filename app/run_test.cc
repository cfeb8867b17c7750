#include "app/run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/io_result.h"

namespace notesum {
namespace {

struct CountCase {
  std::string text;
  std::optional<std::int64_t> expected;
};

class ParseNoteCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(ParseNoteCountTest, AcceptsExactlyTheCountForm) {
  EXPECT_EQ(ParseNoteCount(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNoteCountTest,
    testing::Values(
        CountCase{"5", 5}, CountCase{"+5", 5}, CountCase{"-5", -5}, CountCase{"005", 5},
        CountCase{"$5", 5}, CountCase{"x5", 5}, CountCase{"X5", 5}, CountCase{"0x5", 5},
        CountCase{"0X5", 5}, CountCase{"$10", 16}, CountCase{"$9", 9}, CountCase{"$a", 10},
        CountCase{"$f", 15}, CountCase{"$F", 15}, CountCase{"$A", 10}, CountCase{"-0x10", -16},
        CountCase{"9223372036854775807", INT64_MAX}, CountCase{"-9223372036854775808", INT64_MIN},
        CountCase{"00000000000000000000009223372036854775807", INT64_MAX},
        CountCase{"9223372036854775808", std::nullopt},
        CountCase{"-9223372036854775809", std::nullopt}, CountCase{"$FFFFFFFFFFFFFFFF", -1},
        CountCase{"$8000000000000000", INT64_MIN}, CountCase{"-$8000000000000000", INT64_MIN},
        CountCase{"-$FFFFFFFFFFFFFFFF", 1}, CountCase{"$0000FFFFFFFFFFFFFFFF", -1},
        CountCase{"$10000000000000000", std::nullopt}, CountCase{"", std::nullopt},
        CountCase{"+", std::nullopt}, CountCase{"$", std::nullopt}, CountCase{"0x", std::nullopt},
        CountCase{"--1", std::nullopt}, CountCase{"+-1", std::nullopt},
        CountCase{"3abc", std::nullopt}, CountCase{"1.0", std::nullopt},
        CountCase{"$1g", std::nullopt},
        CountCase{"\xEF\xBB\xBF"
                  "1",
                  std::nullopt},
        CountCase{"0x0x1", std::nullopt}));

TEST(ParseNoteCountTest, ReadsNothingPastItsText) {
  // The count text lies in a larger buffer; what follows it there is not
  // part of it.
  EXPECT_EQ(ParseNoteCount(std::string_view("0x1", 1)), 0);
  EXPECT_EQ(ParseNoteCount(std::string_view("+0x1", 2)), 0);
}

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
    WriteTotal(output, c.total);
    output.Close();
    ASSERT_EQ(TakeIoResult(), 0);
    FILE* f = std::fopen(path, "rb");
    char buffer[64] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, got), c.text);
  }
  unlink(path);
}

TEST(IoResultTest, ErrorNumbersMapByCause) {
  EXPECT_EQ(IoResultFromErrno(ENOENT), 2);
  EXPECT_EQ(IoResultFromErrno(ENOTDIR), 3);
  EXPECT_EQ(IoResultFromErrno(EMFILE), 4);
  EXPECT_EQ(IoResultFromErrno(ENFILE), 4);
  for (const int e : {EACCES, EPERM, EISDIR, EROFS}) EXPECT_EQ(IoResultFromErrno(e), 5) << e;
  EXPECT_EQ(IoResultFromErrno(ETXTBSY), 32);  // the file is in use
  EXPECT_EQ(IoResultFromErrno(ENOSPC), 112);
  EXPECT_EQ(IoResultFromErrno(EDQUOT), 112);
  // EIO is 5 on Linux, which would read as "access denied".
  EXPECT_NE(IoResultFromErrno(EIO), 5);
  // Numbers without a row keep their own, unless they would land on one.
  EXPECT_EQ(IoResultFromErrno(EFBIG), EFBIG);
  EXPECT_EQ(IoResultFromErrno(3), 10003);
  for (const int e : {3, 100, 101, 106}) {
    EXPECT_EQ(IoResultMessage(IoResultFromErrno(e), "input.txt").rfind("I/O error ", 0), 0u) << e;
  }
}

TEST(IoResultTest, MessageTable) {
  EXPECT_EQ(IoResultMessage(2, "input.txt"), "The specified file was not found");
  EXPECT_EQ(IoResultMessage(3, "output.txt"), "Invalid file name - output.txt");
  EXPECT_EQ(IoResultMessage(4, "input.txt"), "Too many open files");
  EXPECT_EQ(IoResultMessage(5, "input.txt"), "File access denied");
  EXPECT_EQ(IoResultMessage(100, "input.txt"), "Read beyond end of file");
  EXPECT_EQ(IoResultMessage(101, "input.txt"), "Disk full");
  EXPECT_EQ(IoResultMessage(106, "input.txt"), "Invalid numeric input");
  EXPECT_EQ(IoResultMessage(32, "input.txt"), "I/O error 32");
  EXPECT_EQ(IoResultMessage(112, "input.txt"), "I/O error 112");
  EXPECT_EQ(IoResultMessage(-7, "input.txt"), "I/O error -7");
}

}  // namespace
}  // namespace notesum
