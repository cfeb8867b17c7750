// The error report as a user sees it: its cut, its bytes, the module name,
// and standard streams that are closed, unread or missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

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

TEST(ReportTest, ModuleNameOfARemovedExecutable) {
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

TEST(ReportTest, TheReportReachesStandardErrorWithoutDevNull) {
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

TEST(ReportTest, TheModuleNameOfAProgramAtTheLongestPath) {
  // The path of the program fills the largest path Linux takes, 4095 bytes:
  // the name it reports is still the whole last part of it.
  TempFolder folder;
  std::string path = folder.path();
  const std::string name(255, 'n');  // the longest file name
  while (path.size() + 1 + 200 + 1 + name.size() < 4095 - 1) {
    path.append(1, '/').append(200, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  }
  const std::size_t last = 4095 - path.size() - 2 - name.size();
  path.append(1, '/').append(last, 'e');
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

}  // namespace
}  // namespace notesum::end_to_end
