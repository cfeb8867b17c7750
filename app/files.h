// The two files of a run. Every failure of an open, read, write or close is
// recorded as the pending I/O result code and left to the run's I/O checks.
#ifndef NOTESUM_APP_FILES_H_
#define NOTESUM_APP_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace notesum {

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
  // Whether the open file is a regular file that is `device` and `inode`.
  bool IsRegularFile(dev_t device, ino_t inode) const;
  // Records code 32 when the open file is a regular file whose size or
  // modification time is no longer what it was at open: its bytes may have
  // changed under the reader, and a total of two versions is no total.
  void CheckUnchanged();

 private:
  int fd_ = -1;
  // What the file was at open; only kept for a regular file.
  bool regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_at_open_ = 0;
  timespec modified_at_open_ = {};
};

// "output.txt": opened or created, claimed for this run and cut to length 0,
// and its text kept in memory until Close() stores it in one write.
class OutputFile {
 public:
  static constexpr std::size_t kCapacity = 64;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Opens `name` for writing, creating it when it does not exist. Cuts
  // nothing: that waits for Claim(), so that a refused run changes nothing.
  void Create(const char* name);
  // Makes the open file this run's, then cuts it to length 0. For a regular
  // file: refuses it with code 32 when it is `input` itself (by any link),
  // and takes an exclusive lock on it, held until Close(), refusing it with
  // code 32 when another run holds it. A file system without locks goes
  // without one. Devices, FIFOs and terminals are neither refused nor cut.
  // A refused file is closed unchanged.
  void Claim(const InputFile& input);
  bool IsOpen() const { return fd_ >= 0; }
  // Appends to the text in memory; fails only beyond kCapacity, which the
  // total never reaches.
  void Write(std::string_view text);
  // Stores the waiting text, if any. The memory is emptied even when the
  // store fails.
  void StoreWaitingText();
  // Stores the waiting text, then closes.
  void Close();

 private:
  // Records `code` and closes the file unchanged.
  void Refuse(std::int32_t code);

  int fd_ = -1;
  std::size_t size_ = 0;
  char text_[kCapacity];
};

}  // namespace notesum

#endif  // NOTESUM_APP_FILES_H_
