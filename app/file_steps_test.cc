// The file steps of a run and their failures: missing and odd files, full
// disks and limits, and every file call failing through a preloaded library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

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

TEST(FileStepsTest, AFileSizeLimitShorterThanTheTotalLeavesOutputEmpty) {
  // The first 5 bytes of "27500000 1" would read as the total 27500.
  TempFolder folder;
  folder.Write("input.txt", "1\n27500000/1\n");
  ChildOptions options;
  options.limits = {{RLIMIT_FSIZE, 5}};
  ExpectReport(RunChild(kBinary, folder.path(), options), "EInOutError", "I/O error 27.");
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

TEST(FileStepsTest, InputOnDescriptorZeroIsOpen) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own and fails first";
#endif
  // Standard input closed and no room to park it: input.txt gets descriptor
  // 0, which is an open file like any other, and the run fails only where
  // output.txt finds no descriptor left.
  TempFolder reference;
  reference.Write("input.txt", kNotes);
  ASSERT_EQ(mkdir(reference.File("output.txt").c_str(), 0755), 0);
  const std::optional<std::uint64_t> create_output =
      AddressOf(RunChild(kBinary, reference.path()).err, "EInOutError");
  ASSERT_TRUE(create_output);

  ChildOptions options;
  options.close_stdin = true;
  options.limits = {{RLIMIT_NOFILE, 3}};
  const Outcome o = RunWithInput(kNotes, options);
  ExpectReport(o.child, "EInOutError", "Too many open files.");
  EXPECT_EQ(AddressOf(o.child.err, "EInOutError"), create_output)
      << "not reported at the creation of output.txt";
}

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
  if (c.fault.find("rewrite") == std::string::npos && c.fault.find("append") == std::string::npos &&
      c.fault.find("cut") == std::string::npos) {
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
        // Where each open file lives, asked of both for the claim check.
        FaultCase{"asking_where_the_input_lives_fails", "fstatfs:input.txt:1:5", "1\n1/4\n",
                  "I/O error 1117.", std::nullopt},
        FaultCase{"asking_where_the_output_lives_fails", "fstatfs:output.txt:1:5", "1\n1/4\n",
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
        // What was stored of the total goes: its first bytes would read as
        // another total.
        FaultCase{"store_total_fails_after_short_write", "write:output.txt:1:short-then-28",
                  "1\n-2147483647/3\n", "I/O error 112.", ""},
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
        // A sandbox without the call, or a file that takes no lock (ENOSYS
        // 38, EINVAL 22): gone on without that kind of lock, as without
        // either kind.
        FaultCase{"lock_call_missing", "flock:output.txt:1:38", "1\n1/4\n", "", "1 4"},
        FaultCase{"lock_not_for_this_file", "flock:output.txt:1:22", "1\n1/4\n", "", "1 4"},
        FaultCase{"lock_held_elsewhere", "flock:output.txt:1:11", "1\n1/4\n", "I/O error 32.", ""},
        // The OFD record lock: held elsewhere (EAGAIN 11, or EACCES 13 as
        // some systems say it), missing here, interrupted, or failing for
        // another cause (EBADF 9).
        FaultCase{"record_lock_held_elsewhere", "fcntl:output.txt:1:11", "1\n1/4\n",
                  "I/O error 32.", ""},
        FaultCase{"record_lock_held_elsewhere_said_as_denied", "fcntl:output.txt:1:13", "1\n1/4\n",
                  "I/O error 32.", ""},
        FaultCase{"record_lock_unsupported", "fcntl:output.txt:1:37", "1\n1/4\n", "", "1 4"},
        FaultCase{"record_lock_not_supported_here", "fcntl:output.txt:1:95", "1\n1/4\n", "", "1 4"},
        FaultCase{"record_lock_not_for_this_file", "fcntl:output.txt:1:22", "1\n1/4\n", "", "1 4"},
        FaultCase{"record_lock_call_missing", "fcntl:output.txt:1:38", "1\n1/4\n", "", "1 4"},
        FaultCase{"record_lock_interrupted_is_retried", "fcntl:output.txt:1:4", "1\n1/4\n", "",
                  "1 4"},
        FaultCase{"record_lock_fails_otherwise", "fcntl:output.txt:1:9", "1\n1/4\n", "I/O error 9.",
                  ""},
        // The other errors each call can really return, each by its cause.
        FaultCase{"open_input_interrupted_is_retried", "open:input.txt:1:4", "1\n1/4\n", "", "1 4"},
        FaultCase{"open_input_too_many_links", "open:input.txt:1:40", "1\n1/4\n", "I/O error 40.",
                  std::nullopt},
        FaultCase{"create_output_of_a_running_program", "open:output.txt:1:26", "1\n1/4\n",
                  "I/O error 32.", std::nullopt},
        FaultCase{"create_output_read_only_file_system", "open:output.txt:1:30", "1\n1/4\n",
                  "File access denied.", std::nullopt},
        FaultCase{"looking_at_the_input_overflows", "fstat:input.txt:1:75", "1\n1/4\n",
                  "I/O error 75.", std::nullopt},
        FaultCase{"cut_not_permitted", "ftruncate:output.txt:1:1", "1\n1/4\n",
                  "File access denied.", ""},
        FaultCase{"cut_of_a_running_program", "ftruncate:output.txt:1:26", "1\n1/4\n",
                  "I/O error 32.", ""},
        FaultCase{"read_of_a_folder", "read:input.txt:1:21", "1\n1/4\n", "File access denied.", ""},
        FaultCase{"read_would_block", "read:input.txt:1:11", "1\n1/4\n", "I/O error 11.", ""},
        FaultCase{"read_invalid", "read:input.txt:1:22", "1\n1/4\n", "I/O error 22.", ""},
        // A failed store leaves nothing of the total: a closed pipe (EPIPE
        // 32, a code of its own since 32 means the file is in use), a file
        // too large (EFBIG 27), a full quota (EDQUOT 122), a device error,
        // a non-blocking file that is full (EAGAIN 11).
        FaultCase{"store_total_into_a_closed_pipe", "write:output.txt:1:32", "1\n1/4\n",
                  "I/O error 10032.", ""},
        FaultCase{"store_total_too_large", "write:output.txt:1:27", "1\n1/4\n", "I/O error 27.",
                  ""},
        FaultCase{"store_total_over_quota", "write:output.txt:1:122", "1\n1/4\n", "I/O error 112.",
                  ""},
        FaultCase{"store_total_device_error_after_short_write", "write:output.txt:1:short-then-5",
                  "1\n-2147483647/3\n", "I/O error 1117.", ""},
        FaultCase{"store_total_would_block_after_short_write", "write:output.txt:1:short-then-11",
                  "1\n-2147483647/3\n", "I/O error 11.", ""},
        // Linux has released the descriptor of an interrupted close: not
        // a failure, and nothing to close again.
        FaultCase{"close_input_interrupted", "close:input.txt:1:4", "1\n1/4\n", "", "1 4"},
        FaultCase{"close_output_interrupted", "close:output.txt:1:4", "1\n1/4\n", "", "1 4"},
        FaultCase{"close_output_disk_full", "close:output.txt:1:28", "1\n1/4\n", "I/O error 112.",
                  "1 4"},
        FaultCase{"close_output_over_quota", "close:output.txt:1:122", "1\n1/4\n", "I/O error 112.",
                  "1 4"},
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
        FaultCase{"input_chmod_in_the_loop", "read:input.txt:2:chmod", BigInput(), "", "10000 1"},
        // A file that shrinks while it is read ends before the size it had
        // at open: that end is no end of the notes, but a changed input,
        // whether the cut falls inside a line or at a line end, or only a
        // read says so and the file is whole.
        FaultCase{"input_cut_inside_a_line_in_the_loop", "read:input.txt:2:cut-150001", BigInput(),
                  "I/O error 32.", ""},
        FaultCase{"input_cut_at_a_line_end_in_the_loop", "read:input.txt:2:cut-140006", BigInput(),
                  "I/O error 32.", ""},
        FaultCase{"a_read_finds_the_end_early_in_the_loop", "read:input.txt:2:zero", BigInput(),
                  "I/O error 32.", ""},
        // The count itself cut short reads as another count, here an
        // invalid one: the change is what is reported.
        FaultCase{"input_cut_inside_the_count", "read:input.txt:1:cut-2", "0x5\n1/4\n1/4\n",
                  "I/O error 32.", ""},
        FaultCase{"input_cut_to_nothing_before_the_count", "read:input.txt:1:cut-0", kNotes,
                  "I/O error 32.", ""},
        FaultCase{"a_read_finds_the_end_before_the_count", "read:input.txt:1:zero", kNotes,
                  "I/O error 32.", ""},
        // A count reached before the cut reads nothing more; its size tells.
        FaultCase{"input_cut_after_the_counted_lines", "read:input.txt:1:cut-10",
                  "2\n1/4\n1/4\n1/8\n1/8\n", "I/O error 32.", ""}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST(FaultInjectionTest, AFailedStoreIsCutBackBeforeTheReport) {
  // Half of the total stored, then the disk is full: by the time the report
  // is written, nothing of it is left to be read.
  TempFolder folder;
  folder.Write("input.txt", "1\n-2147483647/3\n");
  ChildOptions options = WithFault("write:output.txt:1:short-then-28");
  options.environment.push_back("NOTESUM_OUTPUT_AT_REPORT=" + folder.File("at-report"));
  ExpectReport(RunChild(kBinary, folder.path(), options), "EInOutError", "I/O error 112.");
  EXPECT_EQ(folder.Read("at-report"), "closed 0");
  EXPECT_EQ(folder.Read("output.txt"), "");
}

TEST(FaultInjectionTest, EveryCollidingErrorNumberIsReportedByACodeOfItsOwn) {
  // The Linux numbers that would print as a code with another cause: ESRCH
  // 3, EPIPE 32, ENETDOWN 100, ENETUNREACH 101, EISCONN 106, EHOSTDOWN 112.
  // (EINTR, 4, is always taken again.)
  for (const int e : {3, 32, 100, 101, 106, 112}) {
    SCOPED_TRACE("errno " + std::to_string(e));
    TempFolder folder;
    folder.Write("input.txt", "1\n1/4\n");
    const ChildResult child =
        RunChild(kBinary, folder.path(), WithFault("write:output.txt:1:" + std::to_string(e)));
    ExpectReport(child, "EInOutError", "I/O error " + std::to_string(10000 + e) + ".");
    EXPECT_EQ(folder.Read("output.txt"), "");
  }
}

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

TEST(FaultInjectionTest, ARefusedOutputIsClosedBeforeTheReport) {
  // A refused output.txt is let go at once, with any lock the run took on
  // it, not held while the report goes out.
  struct Refusal {
    const char* name;
    std::string fault;
    bool output_is_input;
  } const refusals[] = {
      {"output.txt is input.txt", "flock:output.txt:9:11", true},
      {"flock held elsewhere", "flock:output.txt:1:11", false},
      {"record lock held elsewhere, flock taken", "fcntl:output.txt:1:11", false},
      {"cut fails, both locks taken", "ftruncate:output.txt:1:5", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    TempFolder folder;
    folder.Write("input.txt", kNotes);
    if (r.output_is_input) {
      ASSERT_EQ(symlink("input.txt", folder.File("output.txt").c_str()), 0);
    } else {
      folder.Write("output.txt", "old");
    }
    ChildOptions options = WithFault(r.fault);
    options.environment.push_back("NOTESUM_OUTPUT_AT_REPORT=" + folder.File("at-report"));
    const ChildResult child = RunChild(kBinary, folder.path(), options);
    EXPECT_EQ(child.exit_status, 1) << child.err;
    const std::size_t size = r.output_is_input ? sizeof kNotes - 1 : 3;
    EXPECT_EQ(folder.Read("at-report"), "closed " + std::to_string(size));
  }
}

}  // namespace
}  // namespace notesum::end_to_end
