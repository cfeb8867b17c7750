// One run, one file: output.txt is never input.txt, one run at a time holds
// it, and devices, FIFOs and links are taken for what they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app/end_to_end.h"
#include "testing/views.h"

namespace notesum::end_to_end {
namespace {

using testing_support::BindfsView;
using testing_support::EnterOwnMountNamespace;
using testing_support::LoopDevice;
using testing_support::OverlayMount;

// A record lock on the whole of `fd`'s file.
bool RecordLock(int fd, int command, short type) {
  struct flock whole = {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, command, &whole) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  const int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(flock(null_fd, LOCK_EX), 0);
  ASSERT_TRUE(RecordLock(null_fd, F_OFD_SETLK, F_WRLCK)) << std::strerror(errno);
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

// ---------------------------------------------------------------------------
// One file by any view: a view that shows it under a device of its own.

// Where the claim check raises: a refusal of input.txt by a link.
std::optional<std::uint64_t> ClaimCheckAddress() {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  if (symlink("input.txt", folder.File("output.txt").c_str()) != 0) return std::nullopt;
  return AddressOf(RunChild(kBinary, folder.path()).err, "EInOutError");
}

// input.txt and output.txt reach the file `real` once by its own path and
// once as `viewed`, both ways round: refused at the claim check, the notes
// untouched.
void ExpectOneFileBothWays(const std::string& real, const std::string& viewed) {
  struct stat r;
  struct stat v;
  ASSERT_EQ(stat(real.c_str(), &r), 0);
  ASSERT_EQ(stat(viewed.c_str(), &v), 0);
  // The premise: the view shows another device, and the same inode number.
  ASSERT_NE(r.st_dev, v.st_dev);
  ASSERT_EQ(r.st_ino, v.st_ino);
  const std::optional<std::uint64_t> claim = ClaimCheckAddress();
  ASSERT_TRUE(claim);
  for (const bool input_viewed : {true, false}) {
    SCOPED_TRACE(input_viewed ? "input.txt through the view" : "output.txt through the view");
    TempFolder run;
    ASSERT_EQ(symlink((input_viewed ? viewed : real).c_str(), run.File("input.txt").c_str()), 0);
    ASSERT_EQ(symlink((input_viewed ? real : viewed).c_str(), run.File("output.txt").c_str()), 0);
    const ChildResult child = RunChild(kBinary, run.path());
    ExpectReport(child, "EInOutError", "I/O error 32.");
    EXPECT_EQ(AddressOf(child.err, "EInOutError"), claim) << "not refused at the claim check";
    EXPECT_EQ(ReadFile(real), kNotes);
  }
}

TEST(OneRunOneFileTest, TheSameFileThroughABindfsViewIsRefusedBothWays) {
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  TempFolder folder;
  ASSERT_EQ(mkdir(folder.File("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.File("view").c_str(), 0755), 0);
  folder.Write("real/notes", kNotes);
  // Its modification time moved far from its change time (touch -m -d), so
  // that a view that mixed the two up would show.
  SetModifiedLongAgo(folder.File("real/notes"));
  const BindfsView view(folder.File("real"), folder.File("view"));
  if (!view.failure().empty()) GTEST_SKIP() << view.failure();
  ExpectOneFileBothWays(folder.File("real/notes"), folder.File("view/notes"));
}

TEST(OneRunOneFileTest, OneInodeNumberOnTwoFileSystemsOfTheirOwn) {
  // Two tmpfs mounts number their files alike: the first file of each has
  // the same inode number, and neither passes another's files through. Two
  // files there are one only when size and both times agree as well; the
  // change time, which no tool can set, tells a copy from the file. Where
  // they all agree the run is refused, a refusal being safe.
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  const std::optional<std::uint64_t> claim = ClaimCheckAddress();
  ASSERT_TRUE(claim);
  for (const bool changed_apart : {true, false}) {
    SCOPED_TRACE(changed_apart ? "change times apart" : "all alike");
    bool premise = false;
    // All alike needs both times set within one tick of the clock; a try
    // that misses it takes two new mounts.
    for (int attempt = 0; attempt < 20 && !premise; ++attempt) {
      TempFolder folder;
      for (const char* name : {"a", "b"}) {
        ASSERT_EQ(mkdir(folder.File(name).c_str(), 0755), 0);
        ASSERT_EQ(mount("none", folder.File(name).c_str(), "tmpfs", 0, nullptr), 0)
            << std::strerror(errno);
      }
      folder.Write("a/notes", kNotes);
      folder.Write("b/notes", kNotes);
      const timespec times[2] = {{946684800, 0}, {946684800, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, folder.File("a/notes").c_str(), times, 0), 0);
      if (changed_apart) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(utimensat(AT_FDCWD, folder.File("b/notes").c_str(), times, 0), 0);
      struct stat a;
      struct stat b;
      ASSERT_EQ(stat(folder.File("a/notes").c_str(), &a), 0);
      ASSERT_EQ(stat(folder.File("b/notes").c_str(), &b), 0);
      ASSERT_NE(a.st_dev, b.st_dev);
      if (a.st_ino != b.st_ino) GTEST_SKIP() << "tmpfs numbers the files of two mounts apart here";
      const bool ctime_alike =
          a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
      premise = ctime_alike != changed_apart;
      if (premise) {
        TempFolder run;
        ASSERT_EQ(symlink(folder.File("a/notes").c_str(), run.File("input.txt").c_str()), 0);
        ASSERT_EQ(symlink(folder.File("b/notes").c_str(), run.File("output.txt").c_str()), 0);
        const ChildResult child = RunChild(kBinary, run.path());
        if (changed_apart) {
          EXPECT_EQ(child.exit_status, 0) << child.err;
          EXPECT_EQ(ReadFile(folder.File("b/notes")), "1 2");
        } else {
          ExpectReport(child, "EInOutError", "I/O error 32.");
          EXPECT_EQ(AddressOf(child.err, "EInOutError"), claim);
          EXPECT_EQ(ReadFile(folder.File("b/notes")), kNotes);
        }
        EXPECT_EQ(ReadFile(folder.File("a/notes")), kNotes);
      }
      umount2(folder.File("a").c_str(), MNT_DETACH);
      umount2(folder.File("b").c_str(), MNT_DETACH);
    }
    if (!premise) GTEST_SKIP() << "the two change times could not be had as wanted";
  }
}

// ---------------------------------------------------------------------------
// A view whose attributes are stale: a FUSE view keeps a file's size and
// times for about a second after it last asked for them, so a file changed
// through its real path shows its old ones in the view meanwhile.

struct StaleViewCase {
  const char* name;
  bool created_empty_through_the_view;  // else first written through the real path
  bool input_viewed;                    // else output.txt is reached through the view
};

void PrintTo(const StaleViewCase& c, std::ostream* os) { *os << c.name; }

class StaleViewTest : public testing::TestWithParam<StaleViewCase> {};

// Whether the view shows another size or modification time than the real
// path.
bool Stale(const std::string& real, const std::string& viewed) {
  struct stat r;
  struct stat v;
  return stat(real.c_str(), &r) == 0 && stat(viewed.c_str(), &v) == 0 &&
         (r.st_size != v.st_size || r.st_mtim.tv_sec != v.st_mtim.tv_sec ||
          r.st_mtim.tv_nsec != v.st_mtim.tv_nsec);
}

TEST_P(StaleViewTest, IsRefusedAtTheClaimAndNothingIsCut) {
  const StaleViewCase& c = GetParam();
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  TempFolder folder;
  ASSERT_EQ(mkdir(folder.File("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.File("view").c_str(), 0755), 0);
  const BindfsView view(folder.File("real"), folder.File("view"));
  if (!view.failure().empty()) GTEST_SKIP() << view.failure();
  const std::optional<std::uint64_t> claim = ClaimCheckAddress();
  ASSERT_TRUE(claim);
  // Each try takes a file of its own. Whether the run met the stale
  // attributes is known only if the view still shows them after it: a
  // machine slow enough to let them expire meanwhile tries again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const std::string name = "notes-" + std::to_string(attempt);
    const std::string real = folder.File("real/" + name);
    const std::string viewed = folder.File("view/" + name);
    if (c.created_empty_through_the_view) {
      const int fd = open(viewed.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(close(fd), 0);
    } else {
      folder.Write("real/" + name, "1\n1/8\n");
    }
    struct stat cached;
    ASSERT_EQ(stat(viewed.c_str(), &cached), 0);  // what the view keeps
    folder.Write("real/" + name, kNotes);
    if (!Stale(real, viewed)) continue;
    TempFolder run;
    ASSERT_EQ(symlink((c.input_viewed ? viewed : real).c_str(), run.File("input.txt").c_str()), 0);
    ASSERT_EQ(symlink((c.input_viewed ? real : viewed).c_str(), run.File("output.txt").c_str()), 0);
    const ChildResult child = RunChild(kBinary, run.path());
    const bool met_stale = Stale(real, viewed);
    ExpectReport(child, "EInOutError", "I/O error 32.");
    EXPECT_EQ(AddressOf(child.err, "EInOutError"), claim) << "not refused at the claim check";
    EXPECT_EQ(ReadFile(real), kNotes);
    if (met_stale) return;
  }
  FAIL() << "the view's attributes never stayed stale through a run";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StaleViewTest,
    testing::Values(StaleViewCase{"rewritten_then_read_through_the_view", false, true},
                    StaleViewCase{"rewritten_then_written_through_the_view", false, false},
                    StaleViewCase{"created_empty_in_the_view_then_read_through_it", true, true},
                    StaleViewCase{"created_empty_in_the_view_then_written_through_it", true,
                                  false}),
    [](const testing::TestParamInfo<StaleViewCase>& param) {
      return std::string(param.param.name);
    });

TEST(OneRunOneFileTest, TheSameFileThroughAnOverlayMountIsRefusedBothWays) {
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  TempFolder folder;
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir(folder.File(name).c_str(), 0755), 0);
  }
  folder.Write("upper/notes", kNotes);
  folder.Write("lower/older", kNotes);
  const OverlayMount overlay(folder.File("lower"), folder.File("upper"), folder.File("work"),
                             folder.File("merged"));
  if (!overlay.failure().empty()) GTEST_SKIP() << overlay.failure();
  ExpectOneFileBothWays(folder.File("upper/notes"), folder.File("merged/notes"));
  // Read through the overlay, a file of the lower layer is that file too.
  TempFolder run;
  ASSERT_EQ(symlink(folder.File("merged/older").c_str(), run.File("input.txt").c_str()), 0);
  ASSERT_EQ(symlink(folder.File("lower/older").c_str(), run.File("output.txt").c_str()), 0);
  ExpectReport(RunChild(kBinary, run.path()), "EInOutError", "I/O error 32.");
  EXPECT_EQ(ReadFile(folder.File("lower/older")), kNotes);
}

TEST(OneRunOneFileTest, ALowerFileCopiedUpForWritingIsRefusedToo) {
  // Opened for writing through the overlay, a file of the lower layer is
  // copied up: a new file with the inode number, size and modification time
  // of the old one, but a change time of its own. A view's attributes are no
  // proof that it shows another file, so the copy is refused like the file
  // itself: neither is cut.
  const std::string no_namespace = EnterOwnMountNamespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  TempFolder folder;
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir(folder.File(name).c_str(), 0755), 0);
  }
  folder.Write("lower/notes", kNotes);
  const OverlayMount overlay(folder.File("lower"), folder.File("upper"), folder.File("work"),
                             folder.File("merged"));
  if (!overlay.failure().empty()) GTEST_SKIP() << overlay.failure();
  // Past the clock tick of the notes' change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::optional<std::uint64_t> claim = ClaimCheckAddress();
  ASSERT_TRUE(claim);
  TempFolder run;
  ASSERT_EQ(symlink(folder.File("lower/notes").c_str(), run.File("input.txt").c_str()), 0);
  ASSERT_EQ(symlink(folder.File("merged/notes").c_str(), run.File("output.txt").c_str()), 0);
  const ChildResult child = RunChild(kBinary, run.path());
  ExpectReport(child, "EInOutError", "I/O error 32.");
  EXPECT_EQ(AddressOf(child.err, "EInOutError"), claim) << "not refused at the claim check";
  EXPECT_EQ(ReadFile(folder.File("lower/notes")), kNotes);
  EXPECT_EQ(ReadFile(folder.File("upper/notes")), kNotes) << "the copy was cut";
}

TEST(OneRunOneFileTest, OneBlockDeviceAsBothFilesIsRefused) {
  // Two device nodes of one loop device: other inodes, one disk.
  TempFolder folder;
  std::string disk = kNotes;
  disk.resize(4096, '\0');
  folder.Write("disk", disk);
  {
    const LoopDevice loop(folder.File("disk"));
    if (!loop.failure().empty()) GTEST_SKIP() << loop.failure();
    TempFolder run;
    for (const char* name : {"input.txt", "output.txt"}) {
      ASSERT_EQ(mknod(run.File(name).c_str(), S_IFBLK | 0600, loop.device_number()), 0)
          << std::strerror(errno);
    }
    ExpectReport(RunChild(kBinary, run.path()), "EInOutError", "I/O error 32.");
  }
  EXPECT_EQ(folder.Read("disk"), disk) << "the notes were written over";
}

TEST(OneRunOneFileTest, TwoBlockDevicesAreTwoFiles) {
  // The notes on one disk, the total onto another: a block device is one
  // file with another only when both are that disk.
  TempFolder folder;
  std::string notes = kNotes;
  notes.resize(4096, '\0');
  folder.Write("notes", notes);
  folder.Write("total", std::string(4096, '\0'));
  {
    const LoopDevice from(folder.File("notes"));
    if (!from.failure().empty()) GTEST_SKIP() << from.failure();
    const LoopDevice to(folder.File("total"));
    if (!to.failure().empty()) GTEST_SKIP() << to.failure();
    TempFolder run;
    ASSERT_EQ(mknod(run.File("input.txt").c_str(), S_IFBLK | 0600, from.device_number()), 0)
        << std::strerror(errno);
    ASSERT_EQ(mknod(run.File("output.txt").c_str(), S_IFBLK | 0600, to.device_number()), 0)
        << std::strerror(errno);
    const ChildResult child = RunChild(kBinary, run.path());
    EXPECT_EQ(child.exit_status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    // Through the devices themselves, whose caches hold what was written.
    EXPECT_TRUE(run.Read("input.txt") == notes) << "the notes were written over";
    const std::optional<std::string> total = run.Read("output.txt");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->substr(0, 4), std::string("1 2\0", 4));
  }
}

TEST(OneRunOneFileTest, OneCharacterDeviceAsBothFilesIsNotRefused) {
  // /dev/null by two nodes of its own: nothing read, nothing kept.
  TempFolder folder;
  for (const char* name : {"input.txt", "output.txt"}) {
    const int made = mknod(folder.File(name).c_str(), S_IFCHR | 0600, makedev(1, 3));
    // As a package build runs, without privileges.
    if (made != 0 && errno == EPERM) GTEST_SKIP() << "no device nodes without privileges";
    ASSERT_EQ(made, 0) << std::strerror(errno);
  }
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.err, "");
}

// ---------------------------------------------------------------------------
// A lock held by another program, of either kind, shared or exclusive.

struct LockCase {
  const char* name;
  int open_flags;
  // Takes the lock on `fd`; true when it holds.
  bool (*take)(int fd);
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class HeldLockTest : public testing::TestWithParam<LockCase> {};

TEST_P(HeldLockTest, LeavesOutputUnchangedUntilItIsLetGo) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  folder.Write("output.txt", "3 4");
  const int held = open(folder.File("output.txt").c_str(), GetParam().open_flags);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(GetParam().take(held)) << std::strerror(errno);
  ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 32.");
  EXPECT_EQ(folder.Read("output.txt"), "3 4");
  ASSERT_EQ(close(held), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "1 2");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeldLockTest,
    testing::Values(
        LockCase{"flock_shared", O_RDONLY, [](int fd) { return flock(fd, LOCK_SH) == 0; }},
        LockCase{"flock_exclusive", O_RDONLY, [](int fd) { return flock(fd, LOCK_EX) == 0; }},
        LockCase{"ofd_read", O_RDONLY, [](int fd) { return RecordLock(fd, F_OFD_SETLK, F_RDLCK); }},
        LockCase{"ofd_write", O_RDWR, [](int fd) { return RecordLock(fd, F_OFD_SETLK, F_WRLCK); }},
        // Classic record locks of another process meet OFD locks too.
        LockCase{"classic_read", O_RDONLY, [](int fd) { return RecordLock(fd, F_SETLK, F_RDLCK); }},
        LockCase{"classic_write", O_RDWR, [](int fd) { return RecordLock(fd, F_SETLK, F_WRLCK); }}),
    [](const testing::TestParamInfo<LockCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Other kinds of file as input.txt and output.txt.

TEST(OneRunOneFileTest, AFifoWithAReaderAsOutputGetsTheTotal) {
  TempFolder folder;
  folder.Write("input.txt", kNotes);
  ASSERT_EQ(mkfifo(folder.File("output.txt").c_str(), 0644), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = open(folder.File("output.txt").c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[64];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  });
  const ChildResult child = RunChild(kBinary, folder.path());
  reader.join();
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(got, "1 2");
}

TEST(OneRunOneFileTest, AFifoAsOutputWhoseReaderHasGoneIsAClosedPipe) {
  // EPIPE is 32 on Linux, which would read as the file being in use: it is
  // reported by a code of its own. Both ends are driven in order: the
  // reader goes before the notes arrive, so the store meets no reader.
  TempFolder folder;
  ASSERT_EQ(mkfifo(folder.File("input.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(folder.File("output.txt").c_str(), 0644), 0);
  std::thread other_side([&] {
    const int notes = open(folder.File("input.txt").c_str(), O_WRONLY);
    const int total = open(folder.File("output.txt").c_str(), O_RDONLY);
    if (total >= 0) close(total);
    if (notes < 0) return;
    EXPECT_EQ(write(notes, kNotes, std::strlen(kNotes)), static_cast<ssize_t>(std::strlen(kNotes)));
    close(notes);
  });
  const ChildResult child = RunChild(kBinary, folder.path());
  other_side.join();
  ExpectReport(child, "EInOutError", "I/O error 10032.");
}

TEST(OneRunOneFileTest, ACharacterDeviceAsInputIsRead) {
  TempFolder folder;
  ASSERT_EQ(symlink("/dev/null", folder.File("input.txt").c_str()), 0);
  const ChildResult child = RunChild(kBinary, folder.path());
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(folder.Read("output.txt"), "0 1");
}

TEST(OneRunOneFileTest, ASocketIsNoFileToOpen) {
  // Linux opens no socket by its name: ENXIO, 6, by its own number.
  for (const char* name : {"input.txt", "output.txt"}) {
    SCOPED_TRACE(name);
    TempFolder folder;
    if (std::strcmp(name, "output.txt") == 0) folder.Write("input.txt", kNotes);
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = folder.File(name);
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ExpectReport(RunChild(kBinary, folder.path()), "EInOutError", "I/O error 6.");
    close(socket_fd);
  }
}

}  // namespace
}  // namespace notesum::end_to_end
