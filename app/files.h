// The two files of a run. Every failure of an open, read, write or close is
// recorded as the pending I/O result code and left to the run's I/O checks.
#ifndef NOTESUM_APP_FILES_H_
#define NOTESUM_APP_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace notesum {

inline constexpr const char kInputFileName[] = "input.txt";
inline constexpr const char kOutputFileName[] = "output.txt";

// A file system's type, as fstatfs gives it.
using FileSystemType = decltype(statfs::f_type);

// Whether a file system of this type shows the files of another one under a
// device of its own, passing them through: FUSE (bindfs and its like) and
// overlay mounts. Such a view may show a file's attributes as they were a
// second ago, or as its copy has them.
bool PassesThrough(FileSystemType type);

// Whether two open files, `a` and `b` as fstat and fstatfs say them, are one
// file, by whatever path or view each was reached. Regular files: the same
// inode number, and the same device, or a view of one in the other (either
// lives on a file system that passes files through), whatever sizes and
// times it shows; on two other devices, the same size, modification and
// change times to the nanosecond as well. Block devices: the same device
// number. Character devices, FIFOs and sockets are never one file with
// another. A view that gives its files inode numbers of its own cannot be
// told from another file.
bool IsOneFile(const struct stat& a, FileSystemType a_type, const struct stat& b,
               FileSystemType b_type);

// "input.txt": the descriptor and what the file was at open. Its bytes are
// read through a BlockReader.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { Close(); }

  // Opens `name` read-only. A folder counts as access denied.
  void Open(const char* name);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // The open descriptor, -1 when closed.
  int Descriptor() const { return fd_; }

  // Whether the open file is a regular file, and its size when it was opened.
  bool IsRegular() const { return fd_ >= 0 && S_ISREG(at_open_.st_mode); }
  off_t SizeAtOpen() const { return at_open_.st_size; }
  // Whether `other`, what fstat and fstatfs say of another open file, is
  // the open file itself (IsOneFile).
  bool IsSameFile(const struct stat& other, FileSystemType other_type) const;
  // Records code 32 when the open file is a regular file whose reading
  // ended before the size it had at open (`ended_early`, as its block
  // reader found it), or whose size or modification time is no longer what
  // it was at open: its bytes may have changed under the reader, and a total
  // of two versions is no total.
  void CheckUnchanged(bool ended_early);

 private:
  int fd_ = -1;
  // What the file was at open, and where it lives.
  struct stat at_open_ = {};
  FileSystemType file_system_ = 0;
};

// "output.txt": opened or created, claimed for this run, locked, cut to
// length 0, and its text kept in memory until Close() stores it in one
// write. Each step is followed by an I/O check of its own, which ends the
// run where the step failed: Claim() and Write() are never called after a
// failed step, and the other steps after Create() do nothing once an
// earlier one failed (a refusal closes the file).
class OutputFile {
 public:
  static constexpr std::size_t kCapacity = 64;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Opens `name` for writing, creating it when it does not exist. Cuts
  // nothing: that waits for Cut(), so that a refused run changes nothing.
  void Create(const char* name);
  // Refuses the open file with code 32 when it is `input` itself, by any
  // path or view (IsOneFile).
  void Claim(const InputFile& input);
  // For a regular file, an exclusive flock, held until Close(); another
  // holder of it, shared or exclusive, refuses the file with code 32. Where
  // the file system has no such locks, the run goes on without one.
  void Lock();
  // For a regular file, an open-file-description write lock (fcntl
  // F_OFD_SETLK) on the whole file, held until Close(); a record lock of
  // another holder, read or write, OFD or classic, refuses the file with
  // code 32. Where there are no such locks, the run goes on without one.
  void LockRecords();
  // Cuts a regular file to length 0. Devices, FIFOs and terminals are
  // neither locked nor cut: they are shared by design.
  void Cut();
  bool IsOpen() const { return fd_ >= 0; }
  // Appends to the text in memory; fails only beyond kCapacity, which the
  // total never reaches.
  void Write(std::string_view text);
  // Stores the waiting text, if any. The memory is emptied even when the
  // store fails; a regular file is then cut back to length 0, so that a part
  // of a total is never taken for one. The code recorded is the store's.
  void StoreWaitingText();
  // Stores the waiting text, then closes.
  void Close();

 private:
  // Records `code` and closes the file unchanged.
  void Refuse(std::int32_t code);

  int fd_ = -1;
  bool regular_ = false;
  std::size_t size_ = 0;
  char text_[kCapacity];
};

}  // namespace notesum

#endif  // NOTESUM_APP_FILES_H_
