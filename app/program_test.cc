#include "app/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstddef>
#include <new>
#include <thread>
#include <vector>

namespace notesum {
namespace {

TEST(OutOfMemoryTest, EndsInTheReportWithStatusOne) {
  PrepareProcess();
  // More than any machine can give, of each form. The report goes out
  // without a thrown object, since throwing one needs memory too.
  const char* const kReport =
      "Exception EOutOfMemory in module [^ ]+ at [0-9A-F]{8,}\\.\r\nOut of memory\\.\r\n\r\n";
  EXPECT_EXIT(
      {
        void* p = ::operator new (std::size_t{1} << 62);
        ::operator delete(p);
      },
      testing::ExitedWithCode(1), kReport);
  EXPECT_EXIT(
      {
        void* p = ::operator new[](std::size_t{1} << 62);
        ::operator delete[](p);
      },
      testing::ExitedWithCode(1), kReport);
}

TEST(OutOfMemoryTest, ThreadsRunningOutAtOnceGiveOneReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrepareProcess();
  // Whether two of them overlap is up to the scheduler: several tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EXIT(
        {
          constexpr int kThreads = 8;
          std::barrier start(kThreads);
          std::vector<std::thread> threads;
          threads.reserve(kThreads);
          for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&start] {
              start.arrive_and_wait();
              void* p = ::operator new (std::size_t{1} << 62);
              ::operator delete(p);
            });
          }
          for (std::thread& t : threads) t.join();
        },
        testing::ExitedWithCode(1),
        // The sanitizer's runtime warns of each failed request, also while
        // the report is written, between its two writes or after them.
        "^(==[0-9]+==WARNING: [^\n]*\n)*"
        "Exception EOutOfMemory in module [^ ]+ at [0-9A-F]{8,}\\.\r\nOut of memory\\.\r\n"
        "(==[0-9]+==WARNING: [^\n]*\n)*\r\n(==[0-9]+==WARNING: [^\n]*\n)*$");
  }
}

TEST(TerminateTest, ATerminateWithMemoryToSpareIsNoOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrepareProcess();
  // A thread whose handle is destroyed while it runs ends the process with
  // no exception current, as the runtime's failure to make an error object
  // does; here memory is plentiful, so no report claims it ran out.
  EXPECT_EXIT(
      {
        std::thread running([] {
          for (;;) pause();
        });
      },
      testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace notesum
