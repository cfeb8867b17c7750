// Runs the real binary in fresh folders and checks what a user sees: the
// bytes of "output.txt", the report on standard error and the exit status.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>

#include "app/test_process.h"

namespace notesum {
namespace {

using std::string_literals::operator""s;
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
        // Beyond 64 bits: the exact total, or an error instead of a wrapped one.
        RunCase{"quarters_with_31_dots",
                Repeat("2\n", 1) + Repeat("1/4" + std::string(31, '.') + "\n", 2),
                "4294967295 4294967296"},
        Fails("coprime_denominators", "3\n1/2147483647\n1/2147483646\n1/2147483645\n",
              "EIntOverflow", "Arithmetic overflow."),
        Fails("very_many_dots", "1\n1/4" + std::string(200, '.') + "\n", "EIntOverflow",
              "Arithmetic overflow.")),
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

const std::string kBigInput = [] {
  // Spans two read blocks, so that the second read happens inside the loop.
  std::string s = "40000\n";
  for (int i = 0; i < 40000; ++i) s += "1/4\n";
  return s;
}();

class FaultInjectionTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjectionTest, ReportsTheCauseAndLeavesTheFilesAsPromised) {
  const FaultCase& c = GetParam();
  TempFolder folder;
  folder.Write("input.txt", c.input);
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
  EXPECT_EQ(folder.Read("input.txt"), c.input);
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
        FaultCase{"read_count_fails", "read:input.txt:1:5", "1\n1/4\n", "I/O error 1117.", ""},
        FaultCase{"read_in_note_loop_fails", "read:input.txt:2:5", kBigInput, "I/O error 1117.",
                  ""},
        FaultCase{"read_interrupted_is_retried", "read:input.txt:1:4", "2\n1/4\n1/4\n", "", "1 2"},
        FaultCase{"close_input_fails", "close:input.txt:1:5", "2\n1/4\n1/4.\n", "I/O error 1117.",
                  "5 8"},
        FaultCase{"store_total_disk_full", "write:output.txt:1:28", "1\n1/4\n", "I/O error 112.",
                  ""},
        FaultCase{"store_total_short_write_completed", "write:output.txt:1:short",
                  "1\n-2147483647/3\n", "", "-2147483647 3"},
        FaultCase{"store_total_interrupted_is_retried", "write:output.txt:1:4", "1\n1/4\n", "",
                  "1 4"},
        FaultCase{"store_total_fails_after_short_write", "write:output.txt:1:short-then-28",
                  "1\n-2147483647/3\n", "I/O error 112.", "-21474"},
        FaultCase{"close_output_fails", "close:output.txt:1:5", "1\n1/4\n", "I/O error 1117.",
                  "1 4"}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace notesum
