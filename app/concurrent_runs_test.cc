// Many runs at once in one folder, while other inputs are swapped in by
// rename: each run takes output.txt for itself, so what is left there is
// always one run's whole total, never a mix of two. Slow by nature, so kept
// out of the everyday suite (ctest label "big"); CI runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/test_process.h"

extern char** environ;

namespace notesum {
namespace {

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

TEST(ConcurrentRunsTest, OutputIsAlwaysOneRunsWholeTotal) {
  // Totals of different lengths, so that a shorter one written over a longer
  // one would show.
  const struct {
    std::string input;
    std::string total;
  } variants[] = {
      {Lines("1/8000\n", 4000), "1 2"},
      {Lines("1/1000000007\n", 7000), "7000 1000000007"},
      {Lines("1/4\n", 3), "3 4"},
  };
  std::set<std::string> totals;
  TempFolder folder;
  TempFolder errors;
  for (std::size_t v = 0; v < std::size(variants); ++v) {
    folder.Write("variant-" + std::to_string(v), variants[v].input);
    totals.insert(variants[v].total);
  }
  const auto swap_in = [&](std::size_t v) {
    const std::string next = folder.File("next");
    // Renaming a link onto another link of the same file leaves both.
    unlink(next.c_str());
    ASSERT_EQ(link(folder.File("variant-" + std::to_string(v)).c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), folder.File("input.txt").c_str()), 0);
  };
  static const std::regex kReport(
      "Exception EInOutError in module notesum at [0-9A-F]{8,}\\.\r\nI/O error 32\\.\r\n\r\n");
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::remove(folder.File("output.txt").c_str());
    swap_in(static_cast<std::size_t>(round) % std::size(variants));
    std::vector<pid_t> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      runs.push_back(Start(folder.path(), errors.File(std::to_string(i))));
      ASSERT_GT(runs.back(), 0);
      swap_in(static_cast<std::size_t>(round + i + 1) % std::size(variants));
    }
    bool one_succeeded = false;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(runs[static_cast<std::size_t>(i)], &status, 0),
                runs[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
      const std::string err = errors.Read(std::to_string(i)).value_or("?");
      if (WEXITSTATUS(status) == 0) {
        EXPECT_EQ(err, "");
        one_succeeded = true;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(std::regex_match(err, kReport)) << "[" << err << "]";
        ++refused;
      }
    }
    EXPECT_TRUE(one_succeeded);
    const std::string output = folder.Read("output.txt").value_or("(none)");
    ASSERT_TRUE(totals.count(output) == 1) << "output.txt holds [" << output << "]";
  }
  // The runs really did meet: some found output.txt held by another.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace notesum
