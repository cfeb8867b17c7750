/*
 * Checks how an InputFile owns its descriptor and how two sets of file attributes are judged to be
 * one file. The first tests work on real temporary files and rearrange descriptor 0 of the test
 * process, so each saves standard input before and puts it back after. They share the thread's
 * pending I/O code with the class, so an expected code is taken, which clears it, before the next
 * step is judged. The identity tests mount nothing: they take the real attributes of one opened
 * file, alter copies field by field and pass the file system type as a plain argument. A
 * hand-written table fixes the telling cases, and a sweep then compares the code with a second
 * statement of the rule.
 */
#include "app/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/io_result.h"

namespace notesum {
namespace {

TEST(InputFileTest, AnInputThatIsNotOpenHoldsNoDescriptor) {
  // The program's clean-up closes an input that never opened: it must not
  // take descriptor 0, standard input or whatever file was parked there,
  // for its own. Descriptor 0 is a file here, so that closing it would show.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  // From here descriptor 0 is a second reference to the temporary file, independent of `file`, so
  // it stays open unless one of the blocks below closes it.
  ASSERT_EQ(dup2(file, STDIN_FILENO), STDIN_FILENO);
  {
    // Each block ends with the destructor, which calls Close(), so the check of descriptor 0
    // further down covers destruction as well as the explicit calls.
    const InputFile never_opened;
    EXPECT_FALSE(never_opened.IsOpen());
    EXPECT_EQ(never_opened.Descriptor(), -1);
    EXPECT_FALSE(never_opened.IsRegular());
  }
  {
    const std::string missing = std::string(path) + "-missing";
    InputFile failed;
    failed.Open(missing.c_str());
    // Taking the code also resets it to 0. Without that, the check after Close() below would still
    // see code 2 from the failed open.
    EXPECT_EQ(TakeIoResult(), kIoFileNotFound);
    EXPECT_FALSE(failed.IsOpen());
    EXPECT_EQ(failed.Descriptor(), -1);
    failed.Close();
    EXPECT_EQ(PendingIoResult(), 0) << "closing what never opened is no failure";
  }
  {
    InputFile folder;
    // On Linux a plain read-only open of a folder succeeds, so success of the system call alone is
    // not enough to call the input open. The object must report code 5 and keep no descriptor.
    folder.Open("/tmp");
    EXPECT_EQ(TakeIoResult(), kIoAccessDenied);
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_EQ(folder.Descriptor(), -1);
  }
  // F_GETFD changes nothing: it gives the descriptor's flags, 0 or more, when it is open and -1
  // when it is not.
  EXPECT_GE(fcntl(STDIN_FILENO, F_GETFD), 0) << "descriptor 0 was closed";
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
  close(file);
  unlink(path);
}

TEST(InputFileTest, WhatTheOpenFileWasGoesWithItsClose) {
  // The shared loop asks whether the input is a regular file before it reads
  // it at offsets of its own; a closed one is none, whatever it was.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Two bytes for the count line and four for the note line, LFs included, make 6. They are
  // written before Open() because SizeAtOpen() reports the size found then.
  ASSERT_EQ(write(file, "1\n1/4\n", 6), 6);
  close(file);
  InputFile input;
  input.Open(path);
  ASSERT_TRUE(input.IsOpen());
  EXPECT_GE(input.Descriptor(), 0);
  EXPECT_TRUE(input.IsRegular());
  EXPECT_EQ(input.SizeAtOpen(), 6);
  input.Close();
  EXPECT_EQ(PendingIoResult(), 0);
  EXPECT_FALSE(input.IsOpen());
  EXPECT_EQ(input.Descriptor(), -1);
  // IsRegular() tests the descriptor before the stored mode, so the answer turns false at Close()
  // whatever attributes are still held.
  EXPECT_FALSE(input.IsRegular());
  unlink(path);
}

TEST(InputFileTest, AnInputOnDescriptorZeroIsOpenLikeAnyOther) {
  // With standard input closed, input.txt is opened as descriptor 0.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  // An open takes the lowest free descriptor number, so with 0 free the next one gets exactly 0.
  // The saved copy keeps the real standard input alive meanwhile.
  close(STDIN_FILENO);
  {
    InputFile input;
    input.Open(path);
    EXPECT_EQ(input.Descriptor(), 0);
    EXPECT_TRUE(input.IsOpen());
    EXPECT_TRUE(input.IsRegular());
    struct stat st;
    struct statfs fs;
    ASSERT_EQ(stat(path, &st), 0);
    ASSERT_EQ(statfs(path, &fs), 0);
    EXPECT_TRUE(input.IsSameFile(st, fs.f_type)) << "the file on descriptor 0 is itself";
    input.Close();
    EXPECT_EQ(PendingIoResult(), 0);
    EXPECT_FALSE(input.IsOpen());
  }
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
  unlink(path);
}

// ---------------------------------------------------------------------------
// One file by any path or view.

// The types fstatfs gives: FUSE, an overlay, and two that show files of
// their own (ext4, tmpfs).
constexpr FileSystemType kFuseType = 0x65735546;
constexpr FileSystemType kOverlayType = 0x794c7630;
constexpr FileSystemType kExt4Type = 0xEF53;
constexpr FileSystemType kTmpfsType = 0x01021994;

// The rule, spelled out field by field.
bool OneFileByTheRule(const struct stat& a, FileSystemType a_type, const struct stat& b,
                      FileSystemType b_type) {
  // Block devices are settled first and by device number alone: two nodes with different inodes
  // but the same st_rdev are one, while a block device against a regular file is not.
  if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode)) {
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  }
  // Past this line both are regular files with equal inode numbers; a different inode rules out
  // even a view.
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_ino != b.st_ino) return false;
  const bool a_view = a_type == kFuseType || a_type == kOverlayType;
  const bool b_view = b_type == kFuseType || b_type == kOverlayType;
  if (a.st_dev == b.st_dev || a_view || b_view) return true;
  // Two ordinary file systems can hand out the same inode number by chance, so across devices the
  // size and both times must agree too.
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Moves a time forward, carrying whole seconds: 789000000 ns plus 1000000000 gives one more second
// and 789000000 ns again. The seconds must be taken before the remainder is cut, and `nanoseconds`
// must not be negative, as the division would not borrow.
timespec Later(timespec t, long nanoseconds) {
  t.tv_nsec += nanoseconds;
  t.tv_sec += t.tv_nsec / 1000000000;
  t.tv_nsec %= 1000000000;
  return t;
}

// An opened input.txt whose modification time was moved away from its
// change time, so that a mix-up of the two shows.
class OpenedNotes {
 public:
  OpenedNotes() {
    const int fd = mkstemp(path_);
    // A constructor returns nothing, so gtest's ASSERT macros cannot be used here; a failed set-up
    // aborts instead.
    if (fd < 0) std::abort();
    if (write(fd, "2\n1/4\n1/4\n", 10) != 10) std::abort();
    const timespec times[2] = {{981173106, 789000000}, {981173106, 789000000}};  // 2001
    // Sets the access and modification times to the past, while the kernel stamps the change time
    // with the present. It comes after the write, which would move the modification time again,
    // and before Open(), which records the attributes.
    if (futimens(fd, times) != 0) std::abort();
    close(fd);
    input_.Open(path_);
    if (TakeIoResult() != 0 || stat(path_, &st_) != 0) std::abort();
    struct statfs fs;
    if (statfs(path_, &fs) != 0) std::abort();
    type_ = fs.f_type;
  }
  // The name goes while `input_` is still open, since members are destroyed after this body. Linux
  // keeps the file itself until its last descriptor closes.
  ~OpenedNotes() { unlink(path_); }
  OpenedNotes(const OpenedNotes&) = delete;
  OpenedNotes& operator=(const OpenedNotes&) = delete;

  InputFile& input() { return input_; }
  const struct stat& st() const { return st_; }
  FileSystemType type() const { return type_; }

 private:
  char path_[32] = "/tmp/notesum-input-XXXXXX";
  InputFile input_;
  struct stat st_ = {};
  FileSystemType type_ = 0;
};

TEST(InputFileTest, TheSameFileFieldByField) {
  OpenedNotes notes;
  const struct stat& own = notes.st();
  ASSERT_NE(own.st_mtim.tv_sec, own.st_ctim.tv_sec) << "the premise: times apart";
  // With the opened file itself on a view, the same inode on another device is one file whatever
  // the size and times, so the rows that expect false for those would not hold.
  if (PassesThrough(notes.type())) GTEST_SKIP() << "the temporary folder is itself a view";
  struct Row {
    const char* name;
    void (*change)(struct stat& other, const struct stat& own);
    FileSystemType type;  // where `other` lives
    bool same;
  };
  const Row rows[] = {
      {"itself", [](struct stat&, const struct stat&) {}, kExt4Type, true},
      {"same device, every attribute moved",
       [](struct stat& o, const struct stat&) {
         // A file may be written between two looks at it, so on one device a matching inode is
         // enough.
         o.st_size += 1;
         o.st_mtim.tv_sec += 1;
         o.st_ctim.tv_sec += 1;
       },
       kExt4Type, true},
      {"same device, another inode", [](struct stat& o, const struct stat&) { o.st_ino += 1; },
       kExt4Type, false},
      {"another device, all alike", [](struct stat& o, const struct stat&) { o.st_dev += 1; },
       kExt4Type, true},
      {"another device, another inode",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_ino += 1;
       },
       kExt4Type, false},
      {"another device, another size",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_size += 1;
       },
       kExt4Type, false},
      {"another device, modified a second apart",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_mtim.tv_sec += 1;
       },
       kExt4Type, false},
      {"another device, modified a nanosecond apart",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_mtim = Later(o.st_mtim, 1);
       },
       kExt4Type, false},
      {"another device, changed a second apart",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_ctim.tv_sec += 1;
       },
       kExt4Type, false},
      {"another device, changed a nanosecond apart",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_ctim = Later(o.st_ctim, 1);
       },
       kExt4Type, false},
      {"another device, the two times crossed",
       [](struct stat& o, const struct stat& real) {
         o.st_dev += 1;
         // Both times are read from the untouched original; reading them from `o` would copy the
         // change time back onto itself after the first assignment.
         o.st_mtim = real.st_ctim;
         o.st_ctim = real.st_mtim;
       },
       kExt4Type, false},
      {"a FUSE view, every attribute stale",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_size = 0;
         o.st_mtim.tv_sec -= 1;
         o.st_ctim.tv_sec -= 1;
       },
       kFuseType, true},
      {"an overlay, every attribute its copy's",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_size += 1;
         o.st_mtim = Later(o.st_mtim, 1);
         o.st_ctim = Later(o.st_ctim, 1);
       },
       kOverlayType, true},
      {"a FUSE view, another inode",
       [](struct stat& o, const struct stat&) {
         o.st_dev += 1;
         o.st_ino += 1;
       },
       kFuseType, false},
      {"a character device of that device and inode",
       [](struct stat& o, const struct stat&) { o.st_mode = S_IFCHR | 0600; }, kExt4Type, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy, so changes do not add up from row to row.
    struct stat other = own;
    row.change(other, own);
    EXPECT_EQ(notes.input().IsSameFile(other, row.type), row.same);
  }
  notes.input().Close();
  EXPECT_FALSE(notes.input().IsSameFile(own, notes.type())) << "a closed input is no file";
}

TEST(IsOneFileTest, EveryCombinationOfFieldsFollowsTheRule) {
  // Small scope, both ways round: each side a regular file, a block or a
  // character device, on each kind of file system, against another whose
  // inode number, device, device number, size and both times each agree or
  // not, the times also crossed.
  OpenedNotes notes;
  const struct stat& base = notes.st();
  ASSERT_NE(base.st_mtim.tv_sec, base.st_ctim.tv_sec) << "the premise: times apart";
  const mode_t kinds[] = {S_IFREG | 0644, S_IFBLK | 0600, S_IFCHR | 0600};
  const FileSystemType types[] = {kExt4Type, kTmpfsType, kFuseType, kOverlayType};
  const std::vector<timespec> modified = {base.st_mtim, base.st_ctim, Later(base.st_mtim, 1),
                                          Later(base.st_mtim, 1000000000)};
  const std::vector<timespec> changed = {base.st_ctim, base.st_mtim, Later(base.st_ctim, 1),
                                         Later(base.st_ctim, 1000000000)};
  for (const mode_t own_kind : kinds) {
    for (const FileSystemType own_type : types) {
      struct stat own = base;
      own.st_mode = own_kind;
      // Any number serves here, as long as both sides start with the same one.
      own.st_rdev = 0x0701;
      for (const mode_t kind : kinds) {
        for (const FileSystemType type : types) {
          // Each bit makes one field differ: 5, for instance, moves the inode and the device
          // number and leaves the device and size alike.
          for (int bits = 0; bits < 16; ++bits) {
            for (const timespec& m : modified) {
              for (const timespec& c : changed) {
                struct stat other = own;
                other.st_mode = kind;
                if ((bits & 1) != 0) other.st_ino += 1;
                if ((bits & 2) != 0) other.st_dev += 1;
                if ((bits & 4) != 0) other.st_rdev += 1;
                if ((bits & 8) != 0) other.st_size += 1;
                other.st_mtim = m;
                other.st_ctim = c;
                const bool want = OneFileByTheRule(own, own_type, other, type);
                EXPECT_EQ(IsOneFile(own, own_type, other, type), want)
                    << own_kind << " " << own_type << " " << kind << " " << type << " " << bits;
                // The rule has no first or second file, so swapping the sides must give the same
                // answer.
                EXPECT_EQ(IsOneFile(other, type, own, own_type), want)
                    << kind << " " << type << " " << own_kind << " " << own_type << " " << bits;
              }
            }
          }
        }
      }
    }
  }
  // And the opened file itself against every other regular file.
  for (const FileSystemType type : types) {
    for (int bits = 0; bits < 16; ++bits) {
      struct stat other = base;
      if ((bits & 1) != 0) other.st_ino += 1;
      if ((bits & 2) != 0) other.st_dev += 1;
      if ((bits & 4) != 0) other.st_size += 1;
      // Here the fourth bit makes the change time equal the modification time, a real difference
      // because the premise above holds them apart. The device number is left out, as it plays no
      // part between regular files.
      if ((bits & 8) != 0) other.st_ctim = base.st_mtim;
      EXPECT_EQ(notes.input().IsSameFile(other, type),
                OneFileByTheRule(base, notes.type(), other, type))
          << type << " " << bits;
    }
  }
}

}  // namespace
}  // namespace notesum
