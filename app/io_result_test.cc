#include "app/io_result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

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

TEST(IoResultTest, EveryErrorNumberHasACodeOfOneMeaning) {
  // What each code means, as the manual states it: a code with a cause of
  // its own is reached only by the error numbers of that cause.
  struct Cause {
    std::int32_t code;
    std::vector<int> error_numbers;
  };
  const Cause kCauses[] = {
      {2, {ENOENT}},                        // not found
      {3, {ENOTDIR}},                       // a folder on the way is missing
      {4, {EMFILE, ENFILE}},                // too many open files
      {5, {EACCES, EPERM, EISDIR, EROFS}},  // access denied
      {32, {ETXTBSY}},                      // in use (and the program's own refusals)
      {112, {ENOSPC, EDQUOT}},              // full
      {1117, {EIO}},                        // device error
  };
  // Codes with a cause, of which the program sets the rest itself (100 and
  // 101 have a text but no error number leads to them).
  const std::set<std::int32_t> kCodesWithACause = {2, 3, 4, 5, 32, 100, 101, 106, 112, 1117};
  std::map<int, std::int32_t> cause_of;  // error number -> its cause's code
  for (const Cause& cause : kCauses) {
    for (const int e : cause.error_numbers) cause_of[e] = cause.code;
  }
  // Linux gives error numbers from 1 to 4095; every one of them is walked.
  std::map<std::int32_t, int> first_with_code;
  for (int e = 1; e <= 4095; ++e) {
    SCOPED_TRACE("errno " + std::to_string(e));
    const std::int32_t code = IoResultFromErrno(e);
    if (const auto it = cause_of.find(e); it != cause_of.end()) {
      EXPECT_EQ(code, it->second);
      continue;
    }
    // Its own number, or, where that is a code with another cause, a code
    // of its own, and never one that another number has.
    EXPECT_FALSE(kCodesWithACause.contains(code)) << code;
    EXPECT_EQ(code, kCodesWithACause.contains(e) ? 10000 + e : e);
    const auto [where, fresh] = first_with_code.emplace(code, e);
    EXPECT_TRUE(fresh) << "the code of errno " << where->second << " too";
    EXPECT_EQ(IoResultMessage(code, "input.txt"), "I/O error " + std::to_string(code));
  }
  // The numbers that collide on Linux, by name.
  EXPECT_EQ(IoResultFromErrno(EPIPE), 10032);
  EXPECT_EQ(IoResultFromErrno(EINTR), 10004);
  EXPECT_EQ(IoResultFromErrno(ESRCH), 10003);
  EXPECT_EQ(IoResultFromErrno(ENETDOWN), 10100);
  EXPECT_EQ(IoResultFromErrno(ENETUNREACH), 10101);
  EXPECT_EQ(IoResultFromErrno(EISCONN), 10106);
  EXPECT_EQ(IoResultFromErrno(EHOSTDOWN), 10112);
}

TEST(IoResultTest, TheManualListsEveryCodeOfItsOwn) {
  std::ifstream in(NOTESUM_SOURCE_DIR "/doc/notesum.1");
  ASSERT_TRUE(in);
  const std::string manual(std::istreambuf_iterator<char>(in), {});
  // Every error number the system has a name for; the others cannot be met.
  for (int e = 1; e <= 4095; ++e) {
    const std::int32_t code = IoResultFromErrno(e);
    if (code < 10000 || strerrorname_np(e) == nullptr) continue;
    EXPECT_NE(manual.find("\n.B " + std::to_string(code) + "\n"), std::string::npos)
        << "code " << code << " of errno " << e << " is not in the manual";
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
