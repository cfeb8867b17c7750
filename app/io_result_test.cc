#include "app/io_result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace notesum {
namespace {

TEST(IoResultTest, ErrorNumbersMapByCause) {
  EXPECT_EQ(IoResultFromErrno(ENOENT), 2);
  EXPECT_EQ(IoResultFromErrno(ENOTDIR), 3);
  EXPECT_EQ(IoResultFromErrno(EMFILE), 4);
  EXPECT_EQ(IoResultFromErrno(ENFILE), 4);
  for (const int e : {EACCES, EPERM, EISDIR, EROFS}) EXPECT_EQ(IoResultFromErrno(e), 5) << e;
  EXPECT_EQ(IoResultFromErrno(ETXTBSY), 32);  // the file is in use
  EXPECT_EQ(IoResultFromErrno(ENOSPC), 112);
  EXPECT_EQ(IoResultFromErrno(EDQUOT), 112);
  // EIO is 5 on Linux, which would read as "access denied".
  EXPECT_NE(IoResultFromErrno(EIO), 5);
  // Numbers without a row keep their own, unless they would land on one.
  EXPECT_EQ(IoResultFromErrno(EFBIG), EFBIG);
  EXPECT_EQ(IoResultFromErrno(3), 10003);
  for (const int e : {3, 100, 101, 106}) {
    EXPECT_EQ(IoResultMessage(IoResultFromErrno(e), "input.txt").rfind("I/O error ", 0), 0u) << e;
  }
}

TEST(IoResultTest, MessageTable) {
  EXPECT_EQ(IoResultMessage(2, "input.txt"), "The specified file was not found");
  EXPECT_EQ(IoResultMessage(3, "output.txt"), "Invalid file name - output.txt");
  EXPECT_EQ(IoResultMessage(4, "input.txt"), "Too many open files");
  EXPECT_EQ(IoResultMessage(5, "input.txt"), "File access denied");
  EXPECT_EQ(IoResultMessage(100, "input.txt"), "Read beyond end of file");
  EXPECT_EQ(IoResultMessage(101, "input.txt"), "Disk full");
  EXPECT_EQ(IoResultMessage(106, "input.txt"), "Invalid numeric input");
  EXPECT_EQ(IoResultMessage(32, "input.txt"), "I/O error 32");
  EXPECT_EQ(IoResultMessage(112, "input.txt"), "I/O error 112");
  EXPECT_EQ(IoResultMessage(-7, "input.txt"), "I/O error -7");
}

}  // namespace
}  // namespace notesum
