// The two files of a run. Every failure of an open, read, write or close is
// recorded as the pending I/O result code and left to the run's I/O checks.
#ifndef NOTESUM_APP_FILES_H_
#define NOTESUM_APP_FILES_H_

#include <cstddef>
#include <string_view>

namespace notesum {

// "input.txt", read in large blocks. The input ends at the end of the file,
// at its first byte 26 (Ctrl-Z), or at a failed read, whichever comes first;
// no byte at or after the first byte 26 is ever read.
class InputFile {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{128} * 1024;
  // Readers may load up to this many bytes past end(), never past the
  // buffer; what they find there is stale and must be masked off.
  static constexpr std::size_t kOverread = 64;

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { Close(); }

  // Opens `name` read-only. A folder counts as access denied.
  void Open(const char* name);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // The unread bytes of the current block.
  const char* begin() const { return pos_; }
  const char* end() const { return end_; }
  void Advance(const char* to) { pos_ = to; }
  // Fetches the next block once the current one is used up. Returns false at
  // the end of input.
  bool Refill();

 private:
  int fd_ = -1;
  bool at_end_ = false;
  const char* pos_ = buffer_;
  const char* end_ = buffer_;
  char buffer_[kBufferSize + kOverread] = {};
};

// "output.txt": created empty, and its text kept in memory until Close()
// stores it in one write.
class OutputFile {
 public:
  static constexpr std::size_t kCapacity = 64;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Creates `name`, or cuts an existing file to length 0.
  void Create(const char* name);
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
  int fd_ = -1;
  std::size_t size_ = 0;
  char text_[kCapacity];
};

}  // namespace notesum

#endif  // NOTESUM_APP_FILES_H_
