#include "app/program.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

namespace notesum {
namespace {

TEST(OutOfMemoryTest, EndsInTheReportWithStatusOne) {
  PrepareProcess();
  // More than any machine can give. The report goes out without a thrown
  // object, since throwing one needs memory too.
  EXPECT_EXIT(
      {
        void* p = ::operator new (std::size_t{1} << 62);
        ::operator delete(p);
      },
      testing::ExitedWithCode(1),
      "Exception EOutOfMemory in module [^ ]+ at [0-9A-F]{8,}\\.\r\nOut of memory\\.\r\n\r\n");
}

}  // namespace
}  // namespace notesum
