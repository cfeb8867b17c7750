// Runs the real binary in fresh folders and checks what a user sees: the
// bytes of "output.txt", the report on standard error and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "testing/test_process.h"

namespace notesum {
namespace {

using namespace std::string_literals;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::RunChild;
using testing_support::TempFolder;

constexpr char kBinary[] = NOTESUM_BINARY;

// The two report lines, each with CR LF, then the extra CR LF.
struct Report {
  std::string kind;
  std::string second_line;
};

std::optional<Report> ParseReport(const std::string& err) {
  static const std::regex kForm(
      "Exception (\\w+) in module notesum at [0-9A-F]{8,}\\.\r\n([^\r]*)\r\n\r\n");
  std::smatch m;
  if (!std::regex_match(err, m, kForm)) return std::nullopt;
  return Report{m[1], m[2]};
}

struct Outcome {
  ChildResult child;
  std::optional<std::string> output;  // "output.txt", nullopt when absent
};

Outcome RunWithInput(const std::string& input, const ChildOptions& options = {}) {
  TempFolder folder;
  folder.Write("input.txt", input);
  Outcome outcome{RunChild(kBinary, folder.path(), options), folder.Read("output.txt")};
  EXPECT_EQ(folder.Read("input.txt"), input) << "input.txt was modified";
  return outcome;
}

void ExpectTotal(const Outcome& o, const std::string& total) {
  EXPECT_EQ(o.child.exit_status, 0) << o.child.err;
  EXPECT_EQ(o.output, total);
  EXPECT_EQ(o.child.err, "");
  EXPECT_EQ(o.child.out, "");
}

void ExpectReport(const ChildResult& child, const std::string& kind,
                  const std::string& second_line) {
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.out, "");
  const std::optional<Report> report = ParseReport(child.err);
  ASSERT_TRUE(report) << "not a report: [" << child.err << "]";
  EXPECT_EQ(report->kind, kind);
  EXPECT_EQ(report->second_line, second_line);
}

// ---------------------------------------------------------------------------
// Reading rules: input bytes and the total, or the report, they give.

struct RunCase {
  const char* name;
  std::string input;
  std::string total;      // expected "output.txt" when the run succeeds
  std::string kind = "";  // set: the run fails with this kind; "output.txt" stays empty
  std::string second_line = "";
};

RunCase Fails(const char* name, std::string input, std::string kind, std::string second_line) {
  return {name, std::move(input), "", std::move(kind), std::move(second_line)};
}

std::string Repeat(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

const char kEmptyText[] = "'''' is not a valid integer value.";
const char kBadCount[] = "Invalid numeric input.";

// 32766 lines of 1/4 after a count line of `count_line`, then `tail`: with a
// count line of 7 bytes the lines end at byte 131071 of the file, the last
// byte of the first read block, and with 8 bytes at the end of that block.
std::string QuartersThen(const std::string& count_line, const std::string& tail) {
  std::string s = count_line;
  for (int i = 0; i < 32766; ++i) s += "1/4\n";
  return s + tail;
}
std::string TwoBlocksOfHalves() { return Repeat("1/2\n", 65536); }
std::string EachAfterCr(const std::string& digits) {
  std::string s;
  for (const char c : digits) s += std::string("\r") + c;
  return s;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ReadingRulesTest : public testing::TestWithParam<RunCase> {};

TEST_P(ReadingRulesTest, GivesTheTotalOrTheReport) {
  const RunCase& c = GetParam();
  const Outcome o = RunWithInput(c.input);
  if (c.kind.empty()) {
    ExpectTotal(o, c.total);
  } else {
    ExpectReport(o.child, c.kind, c.second_line);
    EXPECT_EQ(o.output, "") << "output.txt should exist and be empty";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingRulesTest,
    testing::Values(
        // The overview's example, and the empty totals.
        RunCase{"dotted_quarter_and_eighth", "2\n1/4.\n1/8\n", "1 2"},
        RunCase{"count_zero", "0", "0 1"}, RunCase{"empty_file", "", "0 1"},
        RunCase{"blanks_only", "\n \t\r\n\x01\x1f ", "0 1"},
        // The loop count is the low 32 bits, signed.
        RunCase{"negative_count", "-3\n1/4\n", "0 1"},
        RunCase{"two_to_32_plus_one", "4294967297\n1/4\n1/4\n", "1 4"},
        RunCase{"two_to_31", "2147483648\n1/4\n", "0 1"},
        RunCase{"two_to_32_minus_one", "4294967295\n1/4\n", "0 1"},
        RunCase{"minus_two_to_32_plus_three", "-4294967293\n" + Repeat("1/4\n", 4), "3 4"},
        RunCase{"most_negative", "-9223372036854775808\n1/4\n", "0 1"},
        RunCase{"hex_minus_one", "$FFFFFFFFFFFFFFFF\n1/4\n", "0 1"},
        // Count forms.
        RunCase{"plus", "+5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"leading_zeros", "005\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"dollar", "$5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"x", "x5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"upper_x", "X5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"zero_x", "0x5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"zero_upper_x", "0X5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"hex_sixteen", "0x10\n" + Repeat("1/16\n", 16), "1 1"},
        RunCase{"dollar_sixteen", "$10\n" + Repeat("1/16\n", 16), "1 1"},
        // Only the first 32 bytes are the count; the rest of its line is ignored.
        RunCase{"thirty_two_zeros_then_one", std::string(32, '0') + "1\n1/4\n", "0 1"},
        RunCase{"text_after_count", "3 and some words\n" + Repeat("1/4\n", 3), "3 4"},
        RunCase{"count_of_exactly_32_bytes", std::string(31, '0') + "5\n" + Repeat("1/4\n", 5),
                "5 4"},
        RunCase{"count_after_empty_lines", "\n\n2\n1/4\n1/4\n", "1 2"},
        Fails("count_with_letters", "3abc\n1/4\n", "EInOutError", kBadCount),
        Fails("count_too_big", "9223372036854775808\n", "EInOutError", kBadCount),
        Fails("count_too_small", "-9223372036854775809\n", "EInOutError", kBadCount),
        Fails("seventeen_hex_digits", "$10000000000000000\n", "EInOutError", kBadCount),
        Fails("byte_order_mark",
              "\xEF\xBB\xBF"
              "1\n1/4\n",
              "EInOutError", kBadCount),
        Fails("count_of_33_bytes", "+" + std::string(32, '1') + "\n", "EInOutError", kBadCount),
        // Line ends.
        RunCase{"crlf_and_no_final_line_end", "2\r\n1/4\r\n1/4.", "5 8"},
        RunCase{"lone_cr_inside_line", "1\n1/\r4\n", "1 4"},
        Fails("cr_only_line_ends", "2\r1/4\r1/4\r", "EConvertError", kEmptyText),
        Fails("fewer_lines_than_count", "3\n1/4\n1/4\n", "EConvertError", kEmptyText),
        RunCase{"more_lines_than_count", "1\n1/4\n1/2\nrubbish\n", "1 4"},
        // Byte 26 ends the input.
        RunCase{"ctrl_z_after_last_note",
                "1\n1/4\n\x1a"
                "1/2\n",
                "1 4"},
        Fails("ctrl_z_inside_second_line",
              "3\n1/4\n1/2\x1a"
              "1/4\n1/4\n",
              "EConvertError", kEmptyText),
        // At the edges of a read block: the byte 26 ends the input there, and
        // the two blocks of halves after it are never read.
        Fails("ctrl_z_last_byte_of_a_block", QuartersThen("32767 \n", "\x1a" + TwoBlocksOfHalves()),
              "EConvertError", kEmptyText),
        Fails("ctrl_z_first_byte_of_a_block",
              QuartersThen("32767  \n", "\x1a" + TwoBlocksOfHalves()), "EConvertError", kEmptyText),
        RunCase{"ctrl_z_last_byte_of_the_file", QuartersThen("32766 \n", "\x1a"), "16383 2"},
        Fails("ctrl_z_after_count",
              "2\x1a"
              "1/4\n1/4\n",
              "EConvertError", kEmptyText),
        // Bytes inside note lines.
        RunCase{"byte_zero_in_line", "1\n1/4\0x\n"s, "1 4"},
        RunCase{"utf8_after_dot", "1\n1/4.\xc3\xa9\n", "15 32"},
        Fails("invalid_denominator", "1\n1/4x\n", "EConvertError",
              "''4x'' is not a valid integer value."),
        Fails("numerator_with_byte_zero", "1\na\0b/4\n"s, "EConvertError", "''a."),
        Fails("invalid_line_stops_the_run", "3\n1/4\nx\n1/0\n", "EConvertError", kEmptyText),
        // Signs and zeros as the arithmetic leaves them.
        RunCase{"negative_quarter", "1\n-1/4\n", "1 -4"},
        RunCase{"negative_dotted_quarter", "1\n-1/4.\n", "-3 8"},
        RunCase{"negative_whole", "1\n-2/1\n", "-2 1"},
        RunCase{"one_over_zero", "2\n1/0\n3/8.\n", "1 0"},
        Fails("one_over_zero_twice", "2\n1/0\n1/0\n", "EDivByZero", "Division by zero."),
        // A dot on a note over 0: n = m = 0 already in the dotted value.
        Fails("dotted_note_over_zero", "1\n1/0.\n", "EDivByZero", "Division by zero."),
        // Beyond 64 bits: the exact total, or an error instead of a wrapped one.
        RunCase{"quarters_with_31_dots",
                Repeat("2\n", 1) + Repeat("1/4" + std::string(31, '.') + "\n", 2),
                "4294967295 4294967296"},
        Fails("coprime_denominators", "3\n1/2147483647\n1/2147483646\n1/2147483645\n",
              "EIntOverflow", "Arithmetic overflow."),
        Fails("very_many_dots", "1\n1/4" + std::string(200, '.') + "\n", "EIntOverflow",
              "Arithmetic overflow."),
        // The wide path: the Gcd rule ends at a negative value (n and m
        // beyond 64 bits), and the sign of the sum goes where the rule puts it.
        RunCase{"wide_gcd_ends_at_a_negative_value", "1\n-1/1518500256..\n", "1 -867714432"},
        RunCase{"wide_gcd_after_a_whole_note", "2\n1/1\n-1/1518500256..\n",
                "-867714431 -867714432"},
        // The note loop leaves its common denominator for a negative note and
        // must not reuse what it had cached for it.
        RunCase{"cached_lines_after_a_negative_note", "3\n1/4\n-1/2\n1/4\n", "0 1"},
        // The common numerator overflows, on a cached and an uncached line.
        Fails("common_numerator_overflows", "4\n1/2147483647\n1/1073741824.\n1/1\n1/1\n",
              "EIntOverflow", "Arithmetic overflow."),
        // A line of 8 bytes 0 is too long to be a key of the line cache: all
        // of its key bytes would be 0, the mark of an empty slot.
        Fails("line_of_eight_bytes_0", "1\n" + std::string(8, '\0') + "\n", "EConvertError",
              kEmptyText),
        // The count ends among the lines of one 64-byte stretch, with more
        // of the file after it.
        RunCase{"count_ends_inside_a_stretch_of_lines", "3\n" + Repeat("1/4\n", 40), "3 4"},
        // The second read block holds one byte, the last note's dot.
        RunCase{"a_last_block_of_one_byte", "32766   \n" + Repeat("1/4\n", 32765) + "1/4.",
                "65533 8"},
        // A line across two blocks grows the common denominator; the quarters
        // after it must not add what was kept for the old one.
        RunCase{"a_line_across_blocks_grows_the_common_denominator",
                "32770\n" + Repeat("1/4\n", 32766) + "1/3\n" + Repeat("1/4\n", 3), "98311 12"},
        // Past the range, a number stays invalid, whatever digits follow in
        // pieces between CRs: with 64-bit wrapping they would come back to 1.
        Fails("decimal_past_the_range_then_digits_between_crs",
              "1\n2147483648" + EachAfterCr("05654269332163657729") + "/4\n", "EConvertError",
              "''214748364805654269332163657729'' is not a valid integer value."),
        Fails("hex_past_the_range_then_digits_between_crs",
              "1\n$100000000" + EachAfterCr("0000000000000001") + "/4\n", "EConvertError",
              "''$1000000000000000000000001'' is not a valid integer value.")),
    [](const testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST(ReadingRulesTest, LongLinesAcrossReadBlocks) {
  // Lines far longer than any read block, with CRs and the dot run spread
  // over block boundaries, give what short lines give.
  const std::string blanks(300000, ' ');
  const std::string input = "3\r\n" + blanks + "1/4\r\n" + "1/" + std::string(400000, '0') +
                            "8\r\n" + "1/16" + std::string(500000, '.') + "\r\n";
  const Outcome o = RunWithInput(input);
  EXPECT_EQ(o.child.exit_status, 1);  // 500000 dots cannot fit
  ExpectReport(o.child, "EIntOverflow", "Arithmetic overflow.");

  const std::string ok =
      "3\r\n" + blanks + "1/4\r\n" + "1/" + std::string(400000, '0') + "8\r\n" + "1/16\r\r\r..\r\n";
  ExpectTotal(RunWithInput(ok), "31 64");
}

// ---------------------------------------------------------------------------
// Failures of the file steps and the report.

TEST(FileStepsTest, NoInputFile) {
  TempFolder folder;
  folder.Write("output.txt", "old content");
  const ChildResult child = RunChild(kBinary, folder.path());
  ExpectReport(child, "EInOutError", "The specified file was not found.");
  EXPECT_EQ(folder.Read("output.txt"), "old content");

  TempFolder empty;
  ExpectReport(RunChild(kBinary, empty.path()), "EInOutError", "The specified file was not found.");
  EXPECT_EQ(empty.Read("output.txt"), std::nullopt) << "output.txt must not be created";
}

TEST(FileStepsTest, InputFileIsAFolder) {
  TempFolder folder;
  ASSERT_EQ(mkdir(folder.File("input.txt").c_str(), 0755), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "File access denied.");
  EXPECT_EQ(folder.Read("output.txt"), std::nullopt);
}

TEST(FileStepsTest, OutputFileIsAFolder) {
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4\n");
  ASSERT_EQ(mkdir(folder.File("output.txt").c_str(), 0755), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "File access denied.");
}

TEST(FileStepsTest, OutputFileIsCreatedForEveryoneToReadAndWrite) {
  // As any new file: 0666, less what the umask takes away.
  const mode_t mask = umask(0);
  umask(mask);
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4\n");
  ASSERT_EQ(RunChild(kBinary, folder.path()).exit_status, 0);
  struct stat st;
  ASSERT_EQ(stat(folder.File("output.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST(FileStepsTest, FullDiskWhenStoringTheTotal) {
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4\n");
  ASSERT_EQ(symlink("/dev/full", folder.File("output.txt").c_str()), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 112.");
}

TEST(FileStepsTest, CurrentFolderRemoved) {
  TempFolder folder;
  const std::string gone = folder.File("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ChildOptions options;
  options.remove_folder_first = true;
  ExpectReport(RunChild(kBinary, gone, options), "EInOutError", "Invalid file name - input.txt.");
}

TEST(FileStepsTest, FileSizeLimitEndsWithStatusOneNotASignal) {
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4\n");
  ChildOptions options;
  options.limits = {{RLIMIT_FSIZE, 0}};
  const ChildResult child = RunChild(kBinary, folder.path(), options);
  ExpectReport(child, "EInOutError", "I/O error 27.");  // EFBIG, by its own number
  EXPECT_EQ(folder.Read("output.txt"), "");
}

TEST(FileStepsTest, TooManyOpenFiles) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own and fails first";
#endif
  // Raise the limit until the loader gets through and the program itself is
  // the one that runs out.
  bool seen = false;
  for (rlim_t limit = 3; limit < 16 && !seen; ++limit) {
    TempFolder folder;
    folder.Write("input.txt", "1\n1/4\n");
    ChildOptions options;
    options.limits = {{RLIMIT_NOFILE, limit}};
    const ChildResult child = RunChild(kBinary, folder.path(), options);
    if (child.exit_status == 0) break;
    if (const auto report = ParseReport(child.err)) {
      EXPECT_EQ(report->kind, "EInOutError");
      EXPECT_EQ(report->second_line, "Too many open files.");
      EXPECT_EQ(child.exit_status, 1);
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << "no limit gave the program's own report";
}

TEST(ReportTest, LongInvalidNumeratorIsCutAfter1024Characters) {
  const std::string numerator(2000, '9');
  const Outcome o = RunWithInput("1\n" + numerator + "/4\n");
  EXPECT_EQ(o.child.exit_status, 1);
  ASSERT_EQ(o.child.err.size(), 1024u + 2);
  EXPECT_EQ(o.child.err.substr(1024), "\r\n");
  const std::string second = o.child.err.substr(o.child.err.find("\r\n") + 2);
  EXPECT_EQ(second.substr(0, 4), "''99");
  EXPECT_EQ(second.find_first_not_of('9', 2), 1024 - (o.child.err.find("\r\n") + 2));
}

TEST(ReportTest, HighBytesComeBackUnchanged) {
  std::string high;
  for (int c = 128; c <= 255; ++c) high += static_cast<char>(c);
  const Outcome o = RunWithInput("1\n" + high + "/4\n");
  ExpectReport(o.child, "EConvertError", "''" + high + "'' is not a valid integer value.");
}

TEST(ReportTest, ClosedStandardStreams) {
  for (const bool close_stdout : {false, true}) {
    ChildOptions options;
    options.close_stderr = true;
    options.close_stdout = close_stdout;
    const Outcome o = RunWithInput("1\n1/4x\n", options);
    EXPECT_EQ(o.child.exit_status, 1);
    EXPECT_EQ(o.child.signal, 0);
    EXPECT_EQ(o.output, "") << "the report must never land in output.txt";
    EXPECT_EQ(o.child.err, "");
  }
}

TEST(ReportTest, AClosedStandardErrorDoesNotStopTheRun) {
  // It is parked like the others, and the run does its work.
  ChildOptions options;
  options.close_stderr = true;
  ExpectTotal(RunWithInput("2\n1/4\n1/4\n", options), "1 2");
}

TEST(ReportTest, AStandardErrorNobodyReadsEndsWithStatusOneNotASignal) {
  ChildOptions options;
  options.stderr_unread = true;  // a pipe whose reader has gone: SIGPIPE
  const Outcome o = RunWithInput("1\n1/4x\n", options);
  EXPECT_EQ(o.child.signal, 0);
  EXPECT_EQ(o.child.exit_status, 1);
}

TEST(ReportTest, StandardInputAndErrorClosed) {
  // Unguarded, "input.txt" would take descriptor 0 and "output.txt"
  // descriptor 2, where the report goes.
  ChildOptions options;
  options.close_stdin = options.close_stderr = true;
  const Outcome failed = RunWithInput("1\n1/4x\n", options);
  EXPECT_EQ(failed.child.exit_status, 1);
  EXPECT_EQ(failed.child.signal, 0);
  EXPECT_EQ(failed.output, "") << "the report landed in output.txt";
  options.close_stdout = true;  // all three closed
  const Outcome ok = RunWithInput("2\n1/4\n1/4\n", options);
  EXPECT_EQ(ok.child.exit_status, 0);
  EXPECT_EQ(ok.output, "1 2");
}

TEST(ReportTest, AStandardStreamThatCannotBeGuardedLeavesTheReportToStandardError) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own and fails first";
#endif
  // With no descriptor to spare, a closed standard input or output cannot be
  // parked; nothing is written there, so the run goes on and reports, on the
  // open standard error, that it could not open its files.
  for (const bool close_stdin : {true, false}) {
    ChildOptions options;
    options.close_stdin = close_stdin;
    options.close_stdout = !close_stdin;
    options.limits = {{RLIMIT_NOFILE, 3}};
    const Outcome o = RunWithInput("1\n1/4\n", options);
    ExpectReport(o.child, "EInOutError", "Too many open files.");
  }
  // With just enough for the pipe and the two files, it parks and succeeds:
  // no end of the pipe is kept that it does not need.
  ChildOptions options;
  options.close_stdin = true;
  options.limits = {{RLIMIT_NOFILE, 5}};
  ExpectTotal(RunWithInput("1\n1/4\n", options), "1 4");
}

TEST(ReportTest, SuccessIsSilent) {
  ChildOptions options;
  options.close_stdout = true;  // nothing would have been written there anyway
  const Outcome o = RunWithInput("2\n1/2\n1/2\n", options);
  ExpectTotal(o, "1 1");
}

}  // namespace
}  // namespace notesum

namespace notesum {
namespace {

// ---------------------------------------------------------------------------
// Injected failures at every file step, through a preloaded library.

struct FaultCase {
  const char* name;
  std::string fault;  // NOTESUM_FAULT
  std::string input;
  std::string second_line;            // empty: the run must succeed
  std::optional<std::string> output;  // "output.txt" afterwards; nullopt: absent
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Coarse timestamps cannot then hide a rewrite within the same tick.
void SetModifiedLongAgo(const std::string& path) {
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const std::string& BigInput() {
  static const std::string input = [] {
    // Spans two read blocks, so that the second read happens inside the loop.
    std::string s = "40000\n";
    for (int i = 0; i < 40000; ++i) s += "1/4\n";
    return s;
  }();
  return input;
}

class FaultInjectionTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjectionTest, ReportsTheCauseAndLeavesTheFilesAsPromised) {
  const FaultCase& c = GetParam();
  TempFolder folder;
  folder.Write("input.txt", c.input);
  SetModifiedLongAgo(folder.File("input.txt"));
  ChildOptions options;
  options.environment = {"LD_PRELOAD=" NOTESUM_FAULT_LIBRARY, "NOTESUM_FAULT=" + c.fault};
  const ChildResult child = RunChild(kBinary, folder.path(), options);
  if (c.second_line.empty()) {
    EXPECT_EQ(child.exit_status, 0) << child.err;
    EXPECT_EQ(child.err, "");
  } else {
    ExpectReport(child, "EInOutError", c.second_line);
  }
  EXPECT_EQ(folder.Read("output.txt"), c.output);
  if (c.fault.find("rewrite") == std::string::npos && c.fault.find("append") == std::string::npos) {
    EXPECT_EQ(folder.Read("input.txt"), c.input);
  }
}

// Linux error numbers: EIO 5, ENOTDIR 20, EACCES 13, EMFILE 24, ENOSPC 28,
// EINTR 4. EIO is reported by a code of its own, 1117, since 5 means access
// denied.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultInjectionTest,
    testing::Values(
        FaultCase{"open_input_denied", "open:input.txt:1:13", "1\n1/4\n", "File access denied.",
                  std::nullopt},
        FaultCase{"open_input_path", "open:input.txt:1:20", "1\n1/4\n",
                  "Invalid file name - input.txt.", std::nullopt},
        FaultCase{"create_output_too_many", "open:output.txt:1:24", "1\n1/4\n",
                  "Too many open files.", std::nullopt},
        FaultCase{"create_output_path", "open:output.txt:1:20", "1\n1/4\n",
                  "Invalid file name - output.txt.", std::nullopt},
        // What the open file is, asked at each step that needs it.
        FaultCase{"looking_at_the_open_input_fails", "fstat:input.txt:1:5", "1\n1/4\n",
                  "I/O error 1117.", std::nullopt},
        FaultCase{"looking_at_the_open_output_fails", "fstat:output.txt:1:5", "1\n1/4\n",
                  "I/O error 1117.", ""},
        FaultCase{"looking_at_the_input_after_the_loop_fails", "fstat:input.txt:2:5", "1\n1/4\n",
                  "I/O error 1117.", ""},
        FaultCase{"read_count_fails", "read:input.txt:1:5", "1\n1/4\n", "I/O error 1117.", ""},
        // The rest of the count line spans a block; its read fails: that
        // code stops the run, and replaces the 106 of an invalid count.
        FaultCase{"read_fails_while_skipping_the_count_line", "read:input.txt:2:5",
                  "1 " + std::string(200000, 'x') + "\n1/4\n", "I/O error 1117.", ""},
        FaultCase{"read_failure_replaces_the_invalid_count", "read:input.txt:2:5",
                  "abc " + std::string(200000, 'x') + "\n1/4\n", "I/O error 1117.", ""},
        // A count text of the full 32 bytes that ends the first block: the
        // next block is read only to skip the rest of the line.
        FaultCase{"read_failure_after_a_full_count_text_at_a_block_end", "read:input.txt:2:5",
                  std::string(131040, ' ') + std::string(32, 'y') + "\n1/4\n", "I/O error 1117.",
                  ""},
        FaultCase{"read_in_note_loop_fails", "read:input.txt:2:5", BigInput(), "I/O error 1117.",
                  ""},
        FaultCase{"read_interrupted_is_retried", "read:input.txt:1:4", "2\n1/4\n1/4\n", "", "1 2"},
        // And the end of the file after it is still the end, though errno
        // still says EINTR.
        FaultCase{"read_interrupted_then_the_end_of_the_file", "read:input.txt:1:4", "2\n1/4\n1/4",
                  "", "1 2"},
        FaultCase{"close_input_fails", "close:input.txt:1:5", "2\n1/4\n1/4.\n", "I/O error 1117.",
                  "5 8"},
        FaultCase{"store_total_disk_full", "write:output.txt:1:28", "1\n1/4\n", "I/O error 112.",
                  ""},
        FaultCase{"store_total_short_write_completed", "write:output.txt:1:short",
                  "1\n-2147483647/3\n", "", "-2147483647 3"},
        FaultCase{"store_total_interrupted_is_retried", "write:output.txt:1:4", "1\n1/4\n", "",
                  "1 4"},
        FaultCase{"store_total_writes_nothing", "write:output.txt:1:zero", "1\n1/4\n",
                  "I/O error 1117.", ""},
        FaultCase{"store_total_fails_after_short_write", "write:output.txt:1:short-then-28",
                  "1\n-2147483647/3\n", "I/O error 112.", "-21474"},
        FaultCase{"close_output_fails", "close:output.txt:1:5", "1\n1/4\n", "I/O error 1117.",
                  "1 4"},
        // A file system without locks is written without one (ENOLCK 37,
        // EOPNOTSUPP 95); an interrupted lock is taken again.
        FaultCase{"lock_unsupported", "flock:output.txt:1:37", "1\n1/4\n", "", "1 4"},
        FaultCase{"lock_not_supported_here", "flock:output.txt:1:95", "1\n1/4\n", "", "1 4"},
        FaultCase{"lock_interrupted_is_retried", "flock:output.txt:1:4", "1\n1/4\n", "", "1 4"},
        // Cutting output.txt fails, or is interrupted and done again.
        FaultCase{"cut_fails", "ftruncate:output.txt:1:5", "1\n1/4\n", "I/O error 1117.", ""},
        FaultCase{"cut_interrupted_is_retried", "ftruncate:output.txt:1:4", "1\n1/4\n", "", "1 4"},
        FaultCase{"lock_fails_otherwise", "flock:output.txt:1:13", "1\n1/4\n",
                  "File access denied.", ""},
        // Another program rewrites input.txt while it is read: a total of
        // two versions is no total. Whether or not a byte of it is still to
        // be read, every run that reaches the end of the loop checks.
        FaultCase{"input_rewritten_in_the_loop", "read:input.txt:2:rewrite", BigInput(),
                  "I/O error 32.", ""},
        FaultCase{"input_rewritten_before_the_count", "read:input.txt:1:rewrite", "0\n1/4\n",
                  "I/O error 32.", ""},
        // A writer that keeps the time still changes the size.
        FaultCase{"input_grown_with_its_time_kept", "read:input.txt:2:append", BigInput(),
                  "I/O error 32.", ""},
        // A change within the same second shows in the nanoseconds alone.
        FaultCase{"input_changed_within_the_same_second", "read:input.txt:2:nudge", BigInput(),
                  "I/O error 32.", ""},
        // A change of mode alone changes no byte.
        FaultCase{"input_chmod_in_the_loop", "read:input.txt:2:chmod", BigInput(), "", "10000 1"}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST(FaultInjectionTest, TheWaitingTotalIsStoredBeforeTheReport) {
  // After a failure to close input.txt, the total already written to
  // output.txt's memory reaches the file before the report is written.
  TempFolder folder;
  folder.Write("input.txt", "2\n1/4\n1/4.\n");
  ChildOptions options;
  options.environment = {"LD_PRELOAD=" NOTESUM_FAULT_LIBRARY, "NOTESUM_FAULT=close:input.txt:1:5",
                         "NOTESUM_OUTPUT_AT_REPORT=" + folder.File("at-report")};
  ExpectReport(RunChild(kBinary, folder.path(), options), "EInOutError", "I/O error 1117.");
  EXPECT_EQ(folder.Read("at-report"), "3");
  EXPECT_EQ(folder.Read("output.txt"), "5 8");
}

// ---------------------------------------------------------------------------
// One run, one file: output.txt is never input.txt, one run at a time holds
// it, and a run never dies by a signal.

struct SameFileCase {
  const char* name;
  // Lays out input.txt and output.txt in `folder` as one file; returns the
  // path of the file that holds the notes.
  std::string (*lay_out)(const TempFolder& folder);
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

const char kNotes[] = "2\n1/4\n1/4\n";

class SameFileTest : public testing::TestWithParam<SameFileCase> {};

TEST_P(SameFileTest, IsRefusedAndNothingIsCut) {
  TempFolder folder;
  const std::string notes = GetParam().lay_out(folder);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 32.");
  std::ifstream in(notes, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kNotes);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SameFileTest,
    testing::Values(SameFileCase{"output_links_to_input",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   EXPECT_EQ(symlink("input.txt", f.File("output.txt").c_str()), 0);
                                   return f.File("input.txt");
                                 }},
                    SameFileCase{"input_links_to_output",
                                 [](const TempFolder& f) {
                                   f.Write("output.txt", kNotes);
                                   EXPECT_EQ(symlink("output.txt", f.File("input.txt").c_str()), 0);
                                   return f.File("output.txt");
                                 }},
                    SameFileCase{"hard_link",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   EXPECT_EQ(link(f.File("input.txt").c_str(),
                                                  f.File("output.txt").c_str()),
                                             0);
                                   return f.File("input.txt");
                                 }},
                    SameFileCase{"path_through_the_parent",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   const std::string folder_name =
                                       f.path().substr(f.path().rfind('/') + 1);
                                   EXPECT_EQ(symlink(("../" + folder_name + "/input.txt").c_str(),
                                                     f.File("output.txt").c_str()),
                                             0);
                                   return f.File("input.txt");
                                 }}),
    [](const testing::TestParamInfo<SameFileCase>& param) {
      return std::string(param.param.name);
    });

TEST(OneRunOneFileTest, DevicesAreNeitherRefusedNorCutNorLocked) {
  // Many runs may write to /dev/null at once; a lock on it stops none.
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(flock(null_fd, LOCK_EX), 0);
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  ASSERT_EQ(symlink("/dev/null", folder.File("output.txt").c_str()), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  close(null_fd);
}

TEST(OneRunOneFileTest, AFifoAsInputIsReadWhileItIsWritten) {
  // Only a regular input.txt can be told to have changed: a FIFO changes its
  // time with every write, and its notes arrive while the run reads them.
  TempFolder folder;
  ASSERT_EQ(mkfifo(folder.File("input.txt").c_str(), 0644), 0);
  std::thread writer([&folder] {
    const int fd = open(folder.File("input.txt").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string first = "2\n1/";
    const std::string rest = "4\n1/4\n";
    EXPECT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the run waits for the rest
    EXPECT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
  });
  const ChildResult child = RunChild(kBinary, folder.path());
  writer.join();
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

TEST(OneRunOneFileTest, AnOutputHeldByAnotherRunIsLeftAlone) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  folder.Write("output.txt", "3 4");
  const int held = open(folder.File("output.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 32.");
  EXPECT_EQ(folder.Read("output.txt"), "3 4");
  // Once it is let go, the next run takes it.
  ASSERT_EQ(close(held), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

TEST(OneRunOneFileTest, ADanglingLinkIntoAMissingFolderIsAnInvalidName) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  ASSERT_EQ(symlink("missing/total.txt", folder.File("output.txt").c_str()), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "Invalid file name - output.txt.");
}

// The module name of a report, whatever the program is called.
std::optional<std::string> ModuleOf(const std::string& err) {
  static const std::regex kFirstLine("Exception \\w+ in module (.*) at [0-9A-F]{8,}\\.\r\n[^]*");
  std::smatch m;
  if (!std::regex_match(err, m, kFirstLine)) return std::nullopt;
  return m[1];
}

TEST(OneRunOneFileTest, ModuleNameOfARemovedExecutable) {
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4x\n");
  // A removed program, run by its descriptor: the kernel calls it
  // "notesum (deleted)", but its name is notesum.
  const std::string copy = folder.File("notesum");
  std::filesystem::copy_file(kBinary, copy);
  const int fd = open(copy.c_str(), O_RDONLY);  // inherited by the child
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ChildResult child = RunChild("/proc/self/fd/" + std::to_string(fd), folder.path());
  close(fd);
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(ModuleOf(child.err), "notesum") << child.err;

  // A program that really is named so keeps its name.
  const std::string odd = folder.File("notesum (deleted)");
  std::filesystem::copy_file(kBinary, odd);
  child = RunChild(odd, folder.path());
  EXPECT_EQ(ModuleOf(child.err), "notesum (deleted)") << child.err;
}

TEST(OneRunOneFileTest, TheReportReachesStandardErrorWithoutDevNull) {
  ChildOptions options;
  options.without_dev_null = true;
  options.close_stdin = true;  // parked on something other than /dev/null
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4x\n");
  const ChildResult child = RunChild(kBinary, folder.path(), options);
  if (child.exit_status == testing_support::kChildNoNamespace) {
    GTEST_SKIP() << "no mount namespace to hide /dev/null in";
  }
  ExpectReport(child, "EConvertError", "''4x'' is not a valid integer value.");
  EXPECT_EQ(folder.Read("output.txt"), "");
  options.close_stdout = true;
  folder.Write("input.txt", kNotes);
  const ChildResult ok = RunChild(kBinary, folder.path(), options);
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

// What a run under memory pressure may end in: its own outcome, or the
// report of running out of memory; never a signal.
void ExpectOwnOutcomeOrOutOfMemory(const ChildResult& child, const std::string& what,
                                   bool& out_of_memory_seen) {
  SCOPED_TRACE(what);
  EXPECT_EQ(child.signal, 0) << child.err;
  const std::optional<Report> report = ParseReport(child.err);
  if (child.exit_status == 0) {
    EXPECT_EQ(child.err, "");
  } else {
    EXPECT_EQ(child.exit_status, 1);
    ASSERT_TRUE(report) << "not a report: [" << child.err << "]";
    if (report->kind == "EOutOfMemory") {
      EXPECT_EQ(report->second_line, "Out of memory.");
      out_of_memory_seen = true;
    } else {
      EXPECT_EQ(report->kind, "EConvertError");
    }
  }
}

TEST(OneRunOneFileTest, MemoryRunningOutAtAnyPointEndsInAReport) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  for (const char* input : {"1\n1/4\n", "1\n1/4x\n"}) {
    bool out_of_memory_seen = false;
    // From the first request for memory on, then from later ones, until the
    // run needs no more than it gets; also with the runtime's reserve for
    // error objects gone, so that throwing one fails as well.
    for (const char* mode : {"", "first-and-"}) {
      for (int first_failing = 1; first_failing <= 24; ++first_failing) {
        const std::string fault = mode + std::to_string(first_failing);
        ChildOptions options;
        options.environment = {"LD_PRELOAD=" NOTESUM_MEMORY_FAULT_LIBRARY,
                               "NOTESUM_MEMORY_FAULT=" + fault};
        const Outcome o = RunWithInput(input, options);
        ExpectOwnOutcomeOrOutOfMemory(o.child, input + fault, out_of_memory_seen);
      }
    }
    if (std::string(input).find('x') != std::string::npos) {
      EXPECT_TRUE(out_of_memory_seen) << "the failing run never ran out of memory";
    }
  }
}

std::string Decode(std::uint64_t address);
std::string DecodeInlined(std::uint64_t address);
int LineWith(const std::string& source, const std::string& text);

TEST(OneRunOneFileTest, RunningOutOfMemoryIsReportedAtAPointOfTheProgram) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  // Wherever memory runs out, the address is the same offset on every run,
  // inside the program, and it names a line of the program's own that asks
  // for memory, or the handler that takes over when the runtime cannot make
  // an error object (with its reserve for them gone, "first-and-").
  const auto program_size = std::filesystem::file_size(kBinary);
  const bool can_decode = !Decode(0x1000).empty();
  const std::string handler =
      "app/program.cc:" +
      std::to_string(LineWith("app/program.cc", "EndOutOfMemory(PointAfterThisCall())"));
  const std::string points[] = {
      handler,
      "app/line_cache.h:" + std::to_string(LineWith("app/line_cache.h", "slots_ = new Slots()")),
      "parse/note_line.cc:" + std::to_string(LineWith("parse/note_line.cc", "message.reserve(")),
      "errors/errors.h:" + std::to_string(LineWith("errors/errors.h", ": Message(message.substr(")),
  };
  bool handler_seen = false;
  for (const std::string mode : {"", "first-and-"}) {
    for (int first_failing = 1; first_failing <= 8; ++first_failing) {
      const std::string fault = mode + std::to_string(first_failing);
      SCOPED_TRACE(fault);
      std::uint64_t address[2] = {};
      for (std::uint64_t& a : address) {
        ChildOptions options;
        options.environment = {"LD_PRELOAD=" NOTESUM_MEMORY_FAULT_LIBRARY,
                               "NOTESUM_MEMORY_FAULT=" + fault};
        const Outcome o = RunWithInput("1\n1/4x\n", options);
        std::smatch m;
        static const std::regex kAddress(
            "Exception EOutOfMemory in module \\S+ at ([0-9A-F]{8,})\\.\r\n[^]*");
        if (std::regex_match(o.child.err, m, kAddress)) a = std::stoull(m[1], nullptr, 16);
      }
      if (address[0] == 0) continue;  // this run got all it asked for
      EXPECT_EQ(address[0], address[1]);
      EXPECT_LT(address[0], program_size);
      if (!can_decode) continue;
      const std::string decoded = DecodeInlined(address[0]);
      bool known = false;
      for (const std::string& point : points)
        known = known || decoded.find(point) != std::string::npos;
      EXPECT_TRUE(known) << decoded;
      handler_seen = handler_seen || decoded.find(handler) != std::string::npos;
    }
  }
  if (can_decode) {
    EXPECT_TRUE(handler_seen) << "the runtime never gave up on an error object";
  }
}

TEST(OneRunOneFileTest, AddressSpaceLimitsFromTheLoadersBorderUp) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime reserves terabytes of address space";
#endif
  constexpr rlim_t kStep = rlim_t{8} * 1024;
  const auto run_under = [](const char* input, rlim_t limit) {
    ChildOptions options;
    options.limits = {{RLIMIT_AS, limit}};
    return RunWithInput(input, options).child;
  };
  // Below a border the program cannot even be loaded: the loader gives up
  // (status 127) or the kernel ends the half-made process, before any code
  // of the program runs. The border is the first limit under which the
  // program's own code gives a report; found here, not assumed.
  rlim_t border = rlim_t{512} * 1024;
  for (;; border += kStep) {
    ASSERT_LT(border, rlim_t{256} << 20) << "the program never started";
    const ChildResult child = run_under("1\n1/4x\n", border);
    if (child.exit_status == 1 && ParseReport(child.err)) break;
    EXPECT_TRUE(child.exit_status == 127 || child.signal != 0)
        << "the program ran but gave no report: " << child.exit_status << " [" << child.err << "]";
  }
  for (const char* input : {"1\n1/4\n", "1\n1/4x\n"}) {
    bool out_of_memory_seen = false;
    for (rlim_t limit = border; limit < border + 128 * kStep; limit += kStep) {
      ExpectOwnOutcomeOrOutOfMemory(run_under(input, limit),
                                    input + std::to_string(limit / 1024) + " KiB",
                                    out_of_memory_seen);
    }
  }
}

// The first line of `source` that holds `text`, or 0.
int LineWith(const std::string& source, const std::string& text) {
  std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/" + source);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

// The lines of the I/O checks in the sources, by the check's name.
int LineOfCheck(const std::string& source, const std::string& check) {
  return LineWith(source, "NOTESUM_IO_CHECK(IoCheck::" + check + ")");
}

std::string DecodeWith(const char* options, std::uint64_t address) {
  char command[512];
  std::snprintf(command, sizeof command, "addr2line %s -e '%s' 0x%llx 2>/dev/null", options,
                NOTESUM_DEBUG_FILE, static_cast<unsigned long long>(address - 1));
  std::string decoded;
  if (FILE* p = popen(command, "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) decoded += buffer;
    pclose(p);
  }
  return decoded;
}

std::string Decode(std::uint64_t address) { return DecodeWith("", address); }
// With the inlined callers of the code there, innermost first.
std::string DecodeInlined(std::uint64_t address) { return DecodeWith("-i", address); }

TEST(OneRunOneFileTest, EveryCheckHasAnAddressOfItsOwnThatDecodesToIt) {
  struct Failure {
    const char* check;
    const char* source;
    void (*lay_out)(const TempFolder& folder);
    std::string fault;  // NOTESUM_FAULT, or empty
  };
  const auto notes = [](const TempFolder& f) { f.Write("input.txt", BigInput()); };
  const Failure failures[] = {
      {"kOpenInput", "app/run.cc", [](const TempFolder&) {}, ""},
      {"kCreateOutput", "app/run.cc",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         mkdir(f.File("output.txt").c_str(), 0755);
       },
       ""},
      {"kClaimOutput", "app/run.cc",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         ASSERT_EQ(symlink("input.txt", f.File("output.txt").c_str()), 0);
       },
       ""},
      {"kReadCount", "app/run.cc", [](const TempFolder& f) { f.Write("input.txt", "abc\n"); }, ""},
      {"kReadNoteLine", "app/note_loop.cc", notes, "read:input.txt:2:5"},
      // The same check where the first block ends exactly at a line end.
      {"kReadNoteLine", "app/note_loop.cc",
       [](const TempFolder& f) {
         std::string aligned = "4000000\n";
         while (aligned.size() < std::size_t{2} * 131072) aligned += "1/4\n";
         f.Write("input.txt", aligned);
       },
       "read:input.txt:2:5"},
      {"kInputUnchanged", "app/run.cc",
       [](const TempFolder& f) {
         f.Write("input.txt", BigInput());
         SetModifiedLongAgo(f.File("input.txt"));
       },
       "read:input.txt:2:rewrite"},
      {"kCloseInput", "app/run.cc", notes, "close:input.txt:1:5"},
      {"kCloseOutput", "app/run.cc",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         ASSERT_EQ(symlink("/dev/full", f.File("output.txt").c_str()), 0);
       },
       ""},
  };
  const bool can_decode = !Decode(0x1000).empty();
  std::map<std::uint64_t, std::string> check_at;
  std::map<std::string, std::uint64_t> address_of;
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.check);
    std::uint64_t address[2] = {};
    for (std::uint64_t& a : address) {
      TempFolder folder;
      failure.lay_out(folder);
      ChildOptions options;
      if (!failure.fault.empty()) {
        options.environment = {"LD_PRELOAD=" NOTESUM_FAULT_LIBRARY,
                               "NOTESUM_FAULT=" + failure.fault};
      }
      const ChildResult child = RunChild(kBinary, folder.path(), options);
      std::smatch m;
      static const std::regex kAddress(
          "Exception EInOutError in module \\S+ at ([0-9A-F]{8,})\\.\r\n[^]*");
      ASSERT_TRUE(std::regex_match(child.err, m, kAddress)) << child.err;
      a = std::stoull(m[1], nullptr, 16);
    }
    EXPECT_EQ(address[0], address[1]) << "not the same on every run";
    const auto [where, fresh] = check_at.emplace(address[0], failure.check);
    EXPECT_EQ(where->second, failure.check) << "the same address as another check";
    const auto [known, first] = address_of.emplace(failure.check, address[0]);
    EXPECT_EQ(known->second, address[0]) << "one check, two addresses";
    if (can_decode) {
      const int line = LineOfCheck(failure.source, failure.check);
      ASSERT_NE(line, 0);
      EXPECT_NE(Decode(address[0]).find(std::string(failure.source) + ":" + std::to_string(line)),
                std::string::npos)
          << Decode(address[0]);
    }
  }
  if (!can_decode) GTEST_SKIP() << "no addr2line to decode the addresses with";
}

TEST(ReportTest, EveryErrorKindIsReportedAtItsRaisePoint) {
  struct Case {
    const char* input;
    const char* kind;
    const char* source;
  };
  const Case cases[] = {
      {"1\n1/4x\n", "EConvertError", "parse/note_line.cc"},
      {"2\n1/0\n1/0\n", "EDivByZero", "fraction/fraction.cc"},
      {"3\n1/2147483647\n1/2147483646\n1/2147483645\n", "EIntOverflow", "fraction/fraction.cc"},
  };
  const auto program_size = std::filesystem::file_size(kBinary);
  const bool can_decode = !Decode(0x1000).empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::uint64_t address[2] = {};
    for (std::uint64_t& a : address) {
      const Outcome o = RunWithInput(c.input);
      std::smatch m;
      static const std::regex kAddress(
          "Exception (\\w+) in module \\S+ at ([0-9A-F]{8,})\\.\r\n[^]*");
      ASSERT_TRUE(std::regex_match(o.child.err, m, kAddress)) << o.child.err;
      ASSERT_EQ(m[1], c.kind);
      a = std::stoull(m[2], nullptr, 16);
    }
    // An offset into the program, not where the loader happened to put it.
    EXPECT_EQ(address[0], address[1]) << "not the same on every run";
    EXPECT_LT(address[0], program_size);
    if (!can_decode) continue;
    // The line it decodes to is a Raise of that very kind.
    std::smatch m;
    const std::string decoded = Decode(address[0]);
    static const std::regex kFileLine("(\\S+):(\\d+)[^]*");
    ASSERT_TRUE(std::regex_match(decoded, m, kFileLine)) << decoded;
    EXPECT_NE(m[1].str().find(c.source), std::string::npos) << decoded;
    std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/" + c.source);
    std::string line;
    for (int number = std::stoi(m[2]); number > 0 && std::getline(in, line);) --number;
    EXPECT_NE(line.find(std::string("Raise(") + c.kind), std::string::npos) << decoded << line;
  }
  if (!can_decode) GTEST_SKIP() << "no addr2line to decode the addresses with";
}

TEST(ReportTest, TheModuleNameOfAProgramAtTheLongestPath) {
  // The path of the program fills the largest path Linux takes, 4095 bytes:
  // the name it reports is still the whole last part of it.
  TempFolder folder;
  std::string path = folder.path();
  const std::string name(255, 'n');  // the longest file name
  while (path.size() + 1 + 200 + 1 + name.size() < 4095 - 1) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  }
  path += "/" + std::string(4095 - path.size() - 2 - name.size(), 'e');
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  const std::string program = path + "/" + name;
  ASSERT_EQ(program.size(), 4095u);
  std::filesystem::copy_file(kBinary, program);
  folder.Write("input.txt", "1\n1/4x\n");
  const ChildResult child = RunChild(program, folder.path());
  EXPECT_EQ(child.err.rfind("Exception EConvertError in module " + name + " at ", 0), 0u)
      << child.err;
}

TEST(ReportTest, TheModuleNameOfAProgramWithAShortName) {
  // Shorter than the name the program starts with.
  TempFolder folder;
  const std::string program = folder.File("n");
  std::filesystem::copy_file(kBinary, program);
  folder.Write("input.txt", "1\n1/4x\n");
  const ChildResult child = RunChild(program, folder.path());
  EXPECT_EQ(child.err.rfind("Exception EConvertError in module n at ", 0), 0u) << child.err;
}

// The manual's command that starts with `start` (in the page's source), with
// its continuation lines, as a reader copies it from the rendered page.
std::string ManualCommand(const std::string& start) {
  static const std::pair<std::string, std::string> kEscapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\fI", ""},  {"\\fP", ""},
      {"\\fB", ""}, {"\\&", ""},    {"\\e", "\\"},
  };
  std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/doc/notesum.1");
  std::string line;
  std::string command;
  while (std::getline(in, line)) {
    if (command.empty() && line.rfind(start, 0) != 0) continue;
    const bool continued = line.ends_with("\\e");
    for (const auto& [escape, text] : kEscapes) {
      for (std::size_t at = 0; (at = line.find(escape, at)) != std::string::npos;
           at += text.size()) {
        line.replace(at, escape.size(), text);
      }
    }
    command += line + "\n";
    if (!continued) break;
  }
  return command;
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

// The manual's failing example: a whole note written without its denominator.
constexpr char kManualsFailingRun[] = "3\n1/4\n1\n1/2\n";

TEST(ManualTest, ItsDecodingCommandNamesTheRaisePointOfAFailingRun) {
  std::string command = ManualCommand("addr2line \\-e \\fIFILE\\fP");
  const Outcome o = RunWithInput(kManualsFailingRun);
  std::smatch m;
  static const std::regex kReport(
      "Exception EConvertError in module notesum at ([0-9A-F]{8,})\\.\r\n"
      "'''' is not a valid integer value\\.\r\n\r\n");
  ASSERT_TRUE(std::regex_match(o.child.err, m, kReport)) << o.child.err;
  const std::pair<std::string, std::string> fill[] = {{"FILE", "'"s + kBinary + "'"},
                                                      {"ADDRESS", m[1]}};
  for (const auto& [name, value] : fill) {
    const std::size_t at = command.find(name);
    ASSERT_NE(at, std::string::npos) << command;
    command.replace(at, name.size(), value);
  }
  if (Decode(0x1000).empty()) GTEST_SKIP() << "no addr2line to decode the addresses with";
  // As printed: the file and line, and for some code the block within the line.
  const std::string decoded = Shell(command);
  static const std::regex kFileLine("(\\S+):(\\d+)( \\(discriminator \\d+\\))?\n");
  ASSERT_TRUE(std::regex_match(decoded, m, kFileLine)) << command << decoded;
  EXPECT_TRUE(m[1].str().ends_with("parse/note_line.cc")) << decoded;
  std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/parse/note_line.cc");
  std::string line;
  for (int number = std::stoi(m[2]); number > 0 && std::getline(in, line);) --number;
  EXPECT_NE(line.find("Raise(EConvertError"), std::string::npos) << decoded << line;
}

TEST(ManualTest, ItsLineFinderListsTheLinesTheProgramRejects) {
  std::string command = ManualCommand("$ awk");
  ASSERT_EQ(command.rfind("$ ", 0), 0u) << command;
  command.erase(0, 2);
  struct Case {
    const char* input;
    const char* listed;
  };
  const Case cases[] = {
      {kManualsFailingRun, "3: 1\n"},
      {"2\r\n1/4 \r\n1/2.\r\n", "2: 1/4 \r\n"},
      {"3\n1/4\n\n1/2\n", "3: \n"},
      // Every form of a valid line: nothing listed.
      {"3 notes\r\n  1/ 4\r\n-1/+8..x\r\n1/2.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempFolder folder;
    folder.Write("input.txt", c.input);
    EXPECT_EQ(Shell("cd '" + folder.path() + "' && " + command), c.listed);
    // The program agrees: it fails on a listed line and totals the rest.
    const ChildResult child = RunChild(kBinary, folder.path());
    EXPECT_EQ(child.exit_status, std::string(c.listed).empty() ? 0 : 1) << child.err;
  }
}

}  // namespace
}  // namespace notesum
