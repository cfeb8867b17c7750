// Running out of memory anywhere in a run ends in the report, at a point of
// the program's own, never in a signal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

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

TEST(MemoryTest, MemoryRunningOutAtAnyPointEndsInAReport) {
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
        const Outcome o = RunWithInput(input, WithMemoryFault(fault));
        ExpectOwnOutcomeOrOutOfMemory(o.child, input + fault, out_of_memory_seen);
      }
    }
    if (std::string(input).find('x') != std::string::npos) {
      EXPECT_TRUE(out_of_memory_seen) << "the failing run never ran out of memory";
    }
  }
}

TEST(MemoryTest, RunningOutOfMemoryIsReportedAtAPointOfTheProgram) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  // Wherever memory runs out, the address is the same offset on every run,
  // inside the program, and the innermost function there, by the debug
  // information, is the program's own: its allocation function, or the
  // handler that takes over when the runtime cannot make an error object
  // (with its reserve for them gone, "first-and-"). Never the library's
  // allocator code inlined into the caller.
  constexpr char kAllocation[] = "operator new(unsigned long)";
  constexpr char kHandler[] = "notesum::(anonymous namespace)::EndWhenTerminated()";
  const auto program_size = std::filesystem::file_size(kBinary);
  const bool can_decode = CanDecode();
  bool handler_seen = false;
  bool allocation_seen = false;
  for (const std::string mode : {"", "first-and-"}) {
    for (int first_failing = 1; first_failing <= 8; ++first_failing) {
      const std::string fault = mode + std::to_string(first_failing);
      SCOPED_TRACE(fault);
      std::uint64_t address[2] = {};
      for (std::uint64_t& a : address) {
        const Outcome o = RunWithInput("1\n1/4x\n", WithMemoryFault(fault));
        a = AddressOf(o.child.err, "EOutOfMemory").value_or(0);
      }
      if (address[0] == 0) continue;  // this run got all it asked for
      EXPECT_EQ(address[0], address[1]);
      EXPECT_LT(address[0], program_size);
      if (!can_decode) continue;
      const std::string function = FunctionAt(address[0]);
      const bool in_handler = function == kHandler;
      const bool in_allocation = function == kAllocation;
      EXPECT_TRUE(in_handler || in_allocation) << function << " at " << DecodeInlined(address[0]);
      handler_seen = handler_seen || in_handler;
      allocation_seen = allocation_seen || in_allocation;
    }
  }
  if (can_decode) {
    EXPECT_TRUE(handler_seen) << "the runtime never gave up on an error object";
    EXPECT_TRUE(allocation_seen) << "no request for memory ever failed";
  }
}

TEST(MemoryTest, AddressSpaceLimitsFromTheLoadersBorderUp) {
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

}  // namespace
}  // namespace notesum::end_to_end
