// The error report as a user sees it: its cut, its bytes, the module name,
// and standard streams that are closed, unread or missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/end_to_end.h"

extern char** environ;

namespace notesum::end_to_end {
namespace {

// Starts the program in `folder` with `err_fd` as its standard error, as a
// shell does for runs that share one log, with `environment` added to ours.
pid_t StartWithError(const std::string& folder, int err_fd,
                     const std::vector<std::string>& environment = {}) {
  std::vector<std::string> variables(environment);
  for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  char* argv[] = {const_cast<char*>(kBinary), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, kBinary, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to a minute for `pid` to end, into `status`; one still running
// then is killed. Whether it ended by itself.
bool EndsWithinAMinute(pid_t pid, int& status) {
  for (int waited = 0; waited < 600; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) != 0) return true;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// The two ways a run ends in a report: an error of the run, which the one
// handler reports, and memory running out (from the first request on),
// which is reported from where it ran out and ends the process there.
struct Ending {
  const char* kind;
  const char* memory_fault;  // NOTESUM_MEMORY_FAULT, or nullptr
};

std::vector<Ending> Endings() {
  std::vector<Ending> endings = {{"EConvertError", nullptr}};
#if !defined(NOTESUM_SANITIZED)  // the sanitizer runtime owns malloc
  endings.push_back({"EOutOfMemory", "1"});
#endif
  return endings;
}

// The environment of a run that ends so, with the file-call fault `fault`
// too where one is given.
std::vector<std::string> EnvironmentOf(const Ending& ending, const std::string& fault = "") {
  std::vector<std::string> environment;
  std::string preload;
  if (!fault.empty()) {
    environment.push_back("NOTESUM_FAULT=" + fault);
    preload = NOTESUM_FAULT_LIBRARY;
  }
  if (ending.memory_fault != nullptr) {
    environment.push_back(std::string("NOTESUM_MEMORY_FAULT=") + ending.memory_fault);
    preload += (preload.empty() ? "" : ":") + std::string(NOTESUM_MEMORY_FAULT_LIBRARY);
  }
  if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
  return environment;
}

// The report of a run that ends so, on a standard error that takes it all.
ChildResult WholeReport(const std::string& folder, const Ending& ending) {
  ChildOptions options;
  options.environment = EnvironmentOf(ending);
  return RunChild(kBinary, folder, options);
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

TEST(ReportTest, TheModuleNameIsTheExecutablesWhateverNameItWasStartedBy) {
  // A caller may start the program under any name (a shell's exec -a):
  // with /proc and without it, the report names the file that runs, never
  // argv[0]. A copy by another name tells it from a name built in.
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4x\n");
  const std::string copy = folder.File("renamed");
  std::filesystem::copy_file(kBinary, copy);
  struct Case {
    std::string program;
    const char* started_as;
    std::string module;
  };
  const Case cases[] = {
      {kBinary, "other-name", std::filesystem::path(kBinary).filename().string()},
      {copy, "notesum", "renamed"},
  };
  for (const Case& c : cases) {
    for (const bool without_proc : {false, true}) {
      SCOPED_TRACE(c.module + (without_proc ? ", without /proc" : ", with /proc"));
#if defined(NOTESUM_SANITIZED)
      // The sanitizer runtime reads /proc itself, and says so on standard
      // error where it is missing.
      if (without_proc) continue;
#endif
      ChildOptions options;
      options.program_name = c.started_as;
      options.without_proc = without_proc;
      const ChildResult child = RunChild(c.program, folder.path(), options);
      if (child.exit_status == testing_support::kChildNoNamespace) {
        GTEST_SKIP() << "no mount namespace to unmount /proc in";
      }
      EXPECT_EQ(child.exit_status, 1);
      EXPECT_EQ(ModuleOf(child.err), c.module) << child.err;
    }
  }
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

TEST(ReportTest, RunsThatShareOneStandardErrorNeverInterleaveTheirReports) {
  // Two reports of other lengths, each run many times, two at once, into
  // one open file: what it holds is whole reports one after another.
  TempFolder convert;
  convert.Write("input.txt", "1\n1/4x\n");
  TempFolder count;
  count.Write("input.txt", "abc\n");
  const std::string reports[] = {RunChild(kBinary, convert.path()).err,
                                 RunChild(kBinary, count.path()).err};
  for (const std::string& report : reports) ASSERT_TRUE(ParseReport(report)) << report;
  TempFolder log;
  const int err_fd = open(log.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err_fd, 0);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t a = StartWithError(convert.path(), err_fd);
    const pid_t b = StartWithError(count.path(), err_fd);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_EQ(WaitFor(a), 1);
    ASSERT_EQ(WaitFor(b), 1);
  }
  close(err_fd);
  const std::string all = log.Read("err").value_or("");
  std::size_t at = 0;
  int whole = 0;
  while (at < all.size()) {
    std::size_t next = at;
    for (const std::string& report : reports) {
      if (all.compare(at, report.size(), report) == 0) next = at + report.size();
    }
    ASSERT_NE(next, at) << "no whole report at byte " << at << ": ["
                        << all.substr(at, reports[0].size()) << "]";
    at = next;
    ++whole;
  }
  EXPECT_EQ(whole, 2 * kRounds);
}

TEST(ReportTest, AFullNonBlockingStandardErrorDrainedLateStillGetsTheReport) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  // Full: not a byte more goes in.
  std::size_t filled = 0;
  const std::string block(4096, 'x');
  for (ssize_t put; (put = write(ends[1], block.data(), block.size())) > 0;) {
    filled += static_cast<std::size_t>(put);
  }
  ASSERT_EQ(errno, EAGAIN);
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4x\n");
  const pid_t pid = StartWithError(folder.path(), ends[1]);
  ASSERT_GT(pid, 0);
  close(ends[1]);
  // The reader comes back a moment later and drains it all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  EXPECT_EQ(WaitFor(pid), 1);
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'x'));
  const std::optional<Report> report = ParseReport(got.substr(filled));
  ASSERT_TRUE(report) << "[" << got.substr(filled) << "]";
  EXPECT_EQ(report->second_line, "''4x'' is not a valid integer value.");
}

TEST(ReportTest, AFullNonBlockingStandardErrorNeverDrainedDoesNotHoldTheRun) {
  // The wait for room is bounded: a reader that never comes costs the
  // report, not the run, however the run ends. A hang is what fails here,
  // not a time.
  for (const Ending& ending : Endings()) {
    SCOPED_TRACE(ending.kind);
    TempFolder folder;
    folder.Write("input.txt", "1\n1/4x\n");
    const std::optional<Report> report = ParseReport(WholeReport(folder.path(), ending).err);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->kind, ending.kind);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (write(ends[1], block.data(), block.size()) > 0) {
    }
    const pid_t pid = StartWithError(folder.path(), ends[1], EnvironmentOf(ending));
    ASSERT_GT(pid, 0);
    close(ends[1]);
    int status = 0;
    const bool ended = EndsWithinAMinute(pid, status);
    close(ends[0]);
    ASSERT_TRUE(ended) << "still waiting for room after a minute";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

TEST(ReportTest, AStandardErrorThatAlwaysSaysTryAgainDoesNotHoldTheRun) {
  // Room is reported but every write is refused, as on a pipe that another
  // writer fills the moment it has room: the wait ends by its time, however
  // often the descriptor says it is ready, and however the run ends. A hang
  // is what fails here.
  for (const Ending& ending : Endings()) {
    SCOPED_TRACE(ending.kind);
    TempFolder folder;
    folder.Write("input.txt", "1\n1/4x\n");
    const ChildResult whole = WholeReport(folder.path(), ending);
    const std::optional<Report> report = ParseReport(whole.err);
    ASSERT_TRUE(report) << whole.err;
    ASSERT_EQ(report->kind, ending.kind);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = StartWithError(folder.path(), ends[1],
                                     EnvironmentOf(ending, "write:stderr:1:short-then-11"));
    ASSERT_GT(pid, 0);
    close(ends[1]);
    int status = 0;
    const bool ended = EndsWithinAMinute(pid, status);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    ASSERT_TRUE(ended) << "still waiting for room after a minute";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(got, whole.err.substr(0, whole.err.size() / 2)) << "the half that was taken";
  }
}

TEST(ReportTest, ModuleNameOfAnUnlinkedNameWithASecondLink) {
  // The name it was run by is gone; another link keeps the file, so it has
  // links still, and another file now bears the name the kernel shows.
  TempFolder folder;
  folder.Write("input.txt", "1\n1/4x\n");
  const std::string program = folder.File("notesum");
  std::filesystem::copy_file(kBinary, program);
  ASSERT_EQ(link(program.c_str(), folder.File("second").c_str()), 0);
  const int fd = open(program.c_str(), O_RDONLY);  // inherited by the child
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(program.c_str()), 0);
  std::filesystem::copy_file(kBinary, folder.File("notesum (deleted)"));
  const ChildResult child = RunChild("/proc/self/fd/" + std::to_string(fd), folder.path());
  close(fd);
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(ModuleOf(child.err), "notesum") << child.err;
}

}  // namespace
}  // namespace notesum::end_to_end
