// The two files of a run. Every failure of an open, read, write or close is
// recorded as the pending I/O result code and left to the run's I/O checks.
#ifndef NOTESUM_APP_FILES_H_
#define NOTESUM_APP_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace notesum {

inline constexpr const char kInputFileName[] = "input.txt";
inline constexpr const char kOutputFileName[] = "output.txt";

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
  bool IsRegular() const { return fd_ >= 0 && regular_; }
  off_t SizeAtOpen() const { return size_at_open_; }
  // Whether `other` (what fstat says of another open file) is the open file
  // itself, by whatever path or view it was reached: for a regular file,
  // the same device and inode, or the same inode number, size, modification
  // and change times to the nanosecond, as a view that reports a device of
  // its own (a FUSE passthrough, an overlay mount) shows it; for a block
  // device, the same device number. Character devices, FIFOs and sockets
  // are never one file with another.
  bool IsSameFile(const struct stat& other) const;
  // Records code 32 when the open file is a regular file whose size or
  // modification time is no longer what it was at open: its bytes may have
  // changed under the reader, and a total of two versions is no total.
  void CheckUnchanged();

 private:
  int fd_ = -1;
  // What the file was at open.
  bool regular_ = false;
  bool block_device_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  dev_t device_number_ = 0;  // of a block device
  off_t size_at_open_ = 0;
  timespec modified_at_open_ = {};
  timespec changed_at_open_ = {};
};

// "output.txt": opened or created, claimed for this run, locked, cut to
// length 0, and its text kept in memory until Close() stores it in one
// write. Each step after Create() does nothing once an earlier one failed,
// and each is followed by an I/O check of its own.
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
  // path or view (see InputFile::IsSameFile).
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
