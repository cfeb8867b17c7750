// Many runs at once in one folder, while other inputs are swapped in by
// rename: each run takes output.txt for itself, so what is left there is
// always one run's whole total, never a mix of two; a cooperating tool that
// takes an OFD lock on output.txt is kept out of, and keeps the runs out.
// Slow by nature, so kept out of the everyday suite (ctest label "big"); CI
// runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_process.h"
#include "testing/views.h"

extern char** environ;

namespace notesum {
namespace {

using testing_support::BindfsView;
using testing_support::EnterOwnMountNamespace;
using testing_support::TempFolder;

constexpr char kBinary[] = NOTESUM_BINARY;
constexpr int kRunsAtOnce = 10;
constexpr int kRounds = 200;

std::string Lines(const std::string& line, int times) {
  std::string s = std::to_string(times) + "\n";
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

// Starts the program in `folder` with its standard error in `err_path`.
pid_t Start(const std::string& folder, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  char* argv[] = {const_cast<char*>(kBinary), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, kBinary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// One folder of inputs swapped in by rename, and rounds of runs at once in
// it, each run reaching it by a path of its own.
class Rounds {
 public:
  Rounds() {
    for (std::size_t v = 0; v < std::size(variants_); ++v) {
      folder_.Write("variant-" + std::to_string(v), variants_[v].input);
      totals_.insert(variants_[v].total);
    }
  }

  const TempFolder& folder() const { return folder_; }
  bool IsATotal(const std::string& output) const { return totals_.count(output) == 1; }

  struct Outcome {
    std::string output;  // what output.txt holds after the round
    int succeeded = 0;
    // The refusals, by the address of the check that refused them.
    std::map<std::string, int> refused_at;
    std::vector<std::string> other_reports;
  };

  // Starts kRunsAtOnce runs, the i-th in `paths[i % paths.size()]`, while
  // the inputs are swapped.
  Outcome Run(int round, const std::vector<std::string>& paths) {
    static const std::regex kReport(
        "Exception EInOutError in module notesum at ([0-9A-F]{8,})\\.\r\nI/O error "
        "32\\.\r\n\r\n");
    Outcome outcome;
    std::remove(folder_.File("output.txt").c_str());
    SwapIn(static_cast<std::size_t>(round) % std::size(variants_));
    std::vector<pid_t> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const std::string& path = paths[static_cast<std::size_t>(i) % paths.size()];
      runs.push_back(Start(path, errors_.File(std::to_string(i))));
      EXPECT_GT(runs.back(), 0);
      SwapIn(static_cast<std::size_t>(round + i + 1) % std::size(variants_));
    }
    for (int i = 0; i < kRunsAtOnce; ++i) {
      int status = 0;
      EXPECT_EQ(waitpid(runs[static_cast<std::size_t>(i)], &status, 0),
                runs[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal";
      const std::string err = errors_.Read(std::to_string(i)).value_or("?");
      std::smatch m;
      if (WEXITSTATUS(status) == 0) {
        EXPECT_EQ(err, "");
        ++outcome.succeeded;
      } else if (std::regex_match(err, m, kReport)) {
        EXPECT_EQ(WEXITSTATUS(status), 1);
        ++outcome.refused_at[m[1]];
      } else {
        outcome.other_reports.push_back(err);
      }
    }
    outcome.output = folder_.Read("output.txt").value_or("(none)");
    return outcome;
  }

 private:
  struct Variant {
    std::string input;
    std::string total;
  };
  // Totals of different lengths, so that a shorter one written over a
  // longer one would show.
  const Variant variants_[3] = {
      {Lines("1/8000\n", 4000), "1 2"},
      {Lines("1/1000000007\n", 7000), "7000 1000000007"},
      {Lines("1/4\n", 3), "3 4"},
  };

  void SwapIn(std::size_t v) {
    const std::string next = folder_.File("next");
    // Renaming a link onto another link of the same file leaves both.
    unlink(next.c_str());
    ASSERT_EQ(link(folder_.File("variant-" + std::to_string(v)).c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), folder_.File("input.txt").c_str()), 0);
  }

  TempFolder folder_;
  TempFolder errors_;
  std::set<std::string> totals_;
};

TEST(ConcurrentRunsTest, OutputIsAlwaysOneRunsWholeTotal) {
  Rounds rounds;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Rounds::Outcome o = rounds.Run(round, {rounds.folder().path()});
    EXPECT_GT(o.succeeded, 0);
    EXPECT_EQ(o.other_reports, std::vector<std::string>{});
    for (const auto& [address, count] : o.refused_at) refused += count;
    ASSERT_TRUE(rounds.IsATotal(o.output)) << "output.txt holds [" << o.output << "]";
  }
  // The runs really did meet: some found output.txt held by another.
  EXPECT_GT(refused, 0);
}

// What a cooperating tool saw while it held its lock.
struct Cooperation {
  long held = 0;       // times it held the lock on an output.txt
  long changed = 0;    // times output.txt changed while it held it
  long not_whole = 0;  // times it found neither nothing nor a whole total
};

// A tool that, until `stop` exists, takes an OFD write lock on output.txt
// (waiting for it), looks at it twice a moment apart, and lets go.
[[noreturn]] void Cooperate(const Rounds& rounds, int report_fd) {
  Cooperation seen;
  const std::string path = rounds.folder().File("output.txt");
  const std::string stop = rounds.folder().File("stop");
  const auto look = [](int fd, struct stat& st) {
    char text[64];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    fstat(fd, &st);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  while (access(stop.c_str(), F_OK) != 0) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {  // between rounds
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLKW, &whole) == 0) {
      ++seen.held;
      struct stat before;
      struct stat after;
      const std::string first = look(fd, before);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const std::string second = look(fd, after);
      if (first != second || before.st_size != after.st_size ||
          before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
          before.st_mtim.tv_sec != after.st_mtim.tv_sec) {
        ++seen.changed;
      }
      if (!first.empty() && !rounds.IsATotal(first)) ++seen.not_whole;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const ssize_t put = write(report_fd, &seen, sizeof seen);
  _exit(put == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
}

TEST(ConcurrentRunsTest, ACooperatingToolsOfdLockKeepsRunsOutAndIsKeptOut) {
  Rounds rounds;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t tool = fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) Cooperate(rounds, report[1]);
  close(report[1]);
  std::map<std::string, int> refused_at;
  int empty_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Rounds::Outcome o = rounds.Run(round, {rounds.folder().path()});
    EXPECT_EQ(o.other_reports, std::vector<std::string>{});
    for (const auto& [address, count] : o.refused_at) refused_at[address] += count;
    // Every run may have met the tool's lock: then output.txt was made and
    // never cut or written.
    if (o.succeeded == 0 && o.output.empty()) {
      ++empty_rounds;
      continue;
    }
    ASSERT_TRUE(rounds.IsATotal(o.output)) << "output.txt holds [" << o.output << "]";
  }
  rounds.folder().Write("stop", "");
  Cooperation seen;
  EXPECT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  EXPECT_EQ(status, 0);
  std::cout << "the tool held the lock " << seen.held << " times; output.txt changed under it "
            << seen.changed << " times, held neither nothing nor a whole total " << seen.not_whole
            << " times; rounds with every run refused: " << empty_rounds << "\n";
  for (const auto& [address, count] : refused_at) {
    std::cout << "  refused at " << address << ": " << count << "\n";
  }
  EXPECT_GT(seen.held, 0);
  EXPECT_EQ(seen.changed, 0) << "a run wrote output.txt while the tool held it";
  EXPECT_EQ(seen.not_whole, 0);
  // Refused at two checks: by another run's flock, and by the tool's lock,
  // which no run holds without the flock.
  EXPECT_EQ(refused_at.size(), 2u);
}

TEST(ConcurrentRunsTest, RunsThroughABindfsViewBesideRunsThroughTheRealPath) {
  // A measurement, not a promise: a view that forwards no lock lets a run
  // through it and a run through the real path both take output.txt. Runs
  // of two inputs with totals of other lengths share one output.txt, half
  // of them reaching it through the view; what is seen is printed. The runs
  // themselves must still end in a total or a report, never a signal.
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  TempFolder shared;
  TempFolder view_point;
  const BindfsView view(shared.path(), view_point.path());
  if (!view.failure().empty()) GTEST_SKIP() << view.failure();
  TempFolder real_side;
  TempFolder view_side;
  real_side.Write("input.txt", Lines("1/1000000007\n", 7000));
  view_side.Write("input.txt", Lines("1/4\n", 3));
  const std::set<std::string> totals = {"7000 1000000007", "3 4"};
  ASSERT_EQ(symlink(shared.File("output.txt").c_str(), real_side.File("output.txt").c_str()), 0);
  ASSERT_EQ(
      symlink((view_point.path() + "/output.txt").c_str(), view_side.File("output.txt").c_str()),
      0);
  TempFolder errors;
  static const std::regex kRefused(
      "Exception EInOutError in module notesum at [0-9A-F]{8,}\\.\r\nI/O error 32\\.\r\n\r\n");
  int mixed = 0;
  int empty = 0;
  int refused = 0;
  std::map<std::string, int> other_reports;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::remove(shared.File("output.txt").c_str());
    std::vector<pid_t> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      runs.push_back(
          Start(i % 2 == 0 ? real_side.path() : view_side.path(), errors.File(std::to_string(i))));
      ASSERT_GT(runs.back(), 0);
    }
    for (int i = 0; i < kRunsAtOnce; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(runs[static_cast<std::size_t>(i)], &status, 0),
                runs[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
      const std::string err = errors.Read(std::to_string(i)).value_or("?");
      if (WEXITSTATUS(status) == 0) continue;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      if (std::regex_match(err, kRefused)) {
        ++refused;
      } else {
        ++other_reports[err.substr(err.find("\r\n") + 2)];
      }
    }
    const std::string output = shared.Read("output.txt").value_or("");
    if (output.empty()) {
      ++empty;
    } else if (totals.count(output) == 0) {
      ++mixed;
    }
  }
  std::cout << "through a bindfs view beside the real path, " << kRounds << " rounds of "
            << kRunsAtOnce << " runs: output.txt held a mix of two totals after " << mixed
            << " rounds, nothing after " << empty << "; " << refused << " of "
            << kRounds * kRunsAtOnce << " runs refused with code 32; other reports:\n";
  for (const auto& [text, count] : other_reports) std::cout << "  " << count << " x " << text;
  RecordProperty("rounds_mixed", mixed);
  RecordProperty("rounds_empty", empty);
  RecordProperty("runs_refused", refused);
}

}  // namespace
}  // namespace notesum
