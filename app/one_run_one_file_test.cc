// One run, one file: output.txt is never input.txt, one run at a time holds
// it, and devices, FIFOs and links are taken for what they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

struct SameFileCase {
  const char* name;
  // Lays out input.txt and output.txt in `folder` as one file; returns the
  // path of the file that holds the notes.
  std::string (*lay_out)(const TempFolder& folder);
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFileTest : public testing::TestWithParam<SameFileCase> {};

TEST_P(SameFileTest, IsRefusedAndNothingIsCut) {
  TempFolder folder;
  const std::string notes = GetParam().lay_out(folder);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 32.");
  std::ifstream in(notes, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kNotes);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SameFileTest,
    testing::Values(SameFileCase{"output_links_to_input",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   EXPECT_EQ(symlink("input.txt", f.File("output.txt").c_str()), 0);
                                   return f.File("input.txt");
                                 }},
                    SameFileCase{"input_links_to_output",
                                 [](const TempFolder& f) {
                                   f.Write("output.txt", kNotes);
                                   EXPECT_EQ(symlink("output.txt", f.File("input.txt").c_str()), 0);
                                   return f.File("output.txt");
                                 }},
                    SameFileCase{"hard_link",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   EXPECT_EQ(link(f.File("input.txt").c_str(),
                                                  f.File("output.txt").c_str()),
                                             0);
                                   return f.File("input.txt");
                                 }},
                    SameFileCase{"path_through_the_parent",
                                 [](const TempFolder& f) {
                                   f.Write("input.txt", kNotes);
                                   const std::string folder_name =
                                       f.path().substr(f.path().rfind('/') + 1);
                                   EXPECT_EQ(symlink(("../" + folder_name + "/input.txt").c_str(),
                                                     f.File("output.txt").c_str()),
                                             0);
                                   return f.File("input.txt");
                                 }}),
    [](const testing::TestParamInfo<SameFileCase>& param) {
      return std::string(param.param.name);
    });

TEST(OneRunOneFileTest, DevicesAreNeitherRefusedNorCutNorLocked) {
  // Many runs may write to /dev/null at once; a lock on it stops none.
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(flock(null_fd, LOCK_EX), 0);
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  ASSERT_EQ(symlink("/dev/null", folder.File("output.txt").c_str()), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  close(null_fd);
}

TEST(OneRunOneFileTest, AFifoAsInputIsReadWhileItIsWritten) {
  // Only a regular input.txt can be told to have changed: a FIFO changes its
  // time with every write, and its notes arrive while the run reads them.
  TempFolder folder;
  ASSERT_EQ(mkfifo(folder.File("input.txt").c_str(), 0644), 0);
  std::thread writer([&folder] {
    const int fd = open(folder.File("input.txt").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string first = "2\n1/";
    const std::string rest = "4\n1/4\n";
    EXPECT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the run waits for the rest
    EXPECT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
  });
  const ChildResult child = RunChild(kBinary, folder.path());
  writer.join();
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

TEST(OneRunOneFileTest, AnOutputHeldByAnotherRunIsLeftAlone) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  folder.Write("output.txt", "3 4");
  const int held = open(folder.File("output.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 32.");
  EXPECT_EQ(folder.Read("output.txt"), "3 4");
  // Once it is let go, the next run takes it.
  ASSERT_EQ(close(held), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

TEST(OneRunOneFileTest, ADanglingLinkIntoAMissingFolderIsAnInvalidName) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  ASSERT_EQ(symlink("missing/total.txt", folder.File("output.txt").c_str()), 0);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "Invalid file name - output.txt.");
}

}  // namespace
}  // namespace notesum::end_to_end
