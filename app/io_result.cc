#include "app/io_result.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "app/files.h"
#include "errors/errors.h"

namespace notesum {
namespace {

// The rows of the message table with a text of their own; every other code
// reads "I/O error <code>". Code 3's text names the file.
struct MessageRow {
  std::int32_t code;
  const char* text;
};
constexpr MessageRow kMessageTable[] = {
    {kIoFileNotFound, "The specified file was not found"},
    {kIoPathNotFound, "Invalid file name - "},
    {kIoTooManyOpenFiles, "Too many open files"},
    {kIoAccessDenied, "File access denied"},
    {kIoReadBeyondEnd, "Read beyond end of file"},
    {kIoDiskFullOwn, "Disk full"},
    {kIoInvalidNumericInput, "Invalid numeric input"},
};

constexpr const MessageRow* RowOf(std::int32_t code) {
  for (const MessageRow& row : kMessageTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Every code the manual gives a cause of its own: the rows with a text, and
// those that print as "I/O error <code>" but say one thing (32: the file is
// in use or is input.txt; 112: the disk is full; 1117: a device error).
constexpr std::int32_t kCodesWithACause[] = {
    kIoFileNotFound,  kIoPathNotFound, kIoTooManyOpenFiles,    kIoAccessDenied, kIoSharingViolation,
    kIoReadBeyondEnd, kIoDiskFullOwn,  kIoInvalidNumericInput, kIoDiskFull,     kIoDeviceError,
};

constexpr bool HasACause(std::int32_t code) {
  for (const std::int32_t c : kCodesWithACause) {
    if (c == code) return true;
  }
  return false;
}

// The file of the step that a check follows, which the message for code 3
// names.
constexpr const char* FileOfCheck(IoCheck check) {
  switch (check) {
    case IoCheck::kCreateOutput:
    case IoCheck::kClaimOutput:
    case IoCheck::kLockOutput:
    case IoCheck::kLockOutputRecords:
    case IoCheck::kCutOutput:
    case IoCheck::kWriteTotal:
    case IoCheck::kCloseOutput:
      return kOutputFileName;
    default:
      return kInputFileName;
  }
}

}  // namespace

std::int32_t IoResultFromErrno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return kIoFileNotFound;
    case ENOTDIR:
      return kIoPathNotFound;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kIoAccessDenied;
    case ETXTBSY:
      return kIoSharingViolation;
    case ENOSPC:
    case EDQUOT:
      return kIoDiskFull;
    case EIO:
      return kIoDeviceError;
    default:
      break;
  }
  // A number that would read as a code with a cause of its own, though its
  // cause is another (EPIPE is 32, EINTR 4, EHOSTDOWN 112), gets a code of
  // its own.
  if (HasACause(error_number)) return kIoOwnCodeBase + error_number;
  return error_number;
}

std::string IoResultMessage(std::int32_t code, const char* file_name) {
  const MessageRow* row = RowOf(code);
  if (row == nullptr) return "I/O error " + std::to_string(code);
  // One copy of the row's text for every row: a copy of code 3's alone is
  // compiled into 16-byte pieces, and "Invalid file nam" reads as a misspelling.
  std::string message = row->text;
  if (code == kIoPathNotFound) message += file_name;
  return message;
}

namespace io_internal {
constinit thread_local std::int32_t pending_io_result = 0;
}  // namespace io_internal

std::int32_t TakeIoResult() { return std::exchange(io_internal::pending_io_result, 0); }

__attribute__((noinline)) void RaiseIoError(IoCheck check) {
  const std::int32_t code = TakeIoResult();
  EInOutError error(IoResultMessage(code, FileOfCheck(check)), code);
  error.RaiseAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw error;
}

}  // namespace notesum
