#include "app/io_result.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "errors/errors.h"

namespace notesum {
namespace {

// A row of the message table other than the last; read off the table itself
// so that the two can never disagree.
bool HasMessageOfItsOwn(std::int32_t code) {
  return IoResultMessage(code, "").rfind("I/O error ", 0) != 0;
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
  if (HasMessageOfItsOwn(error_number)) return kIoOwnCodeBase + error_number;
  return error_number;
}

std::string IoResultMessage(std::int32_t code, const char* file_name) {
  switch (code) {
    case kIoFileNotFound:
      return "The specified file was not found";
    case kIoPathNotFound:
      return std::string("Invalid file name - ") + file_name;
    case kIoTooManyOpenFiles:
      return "Too many open files";
    case kIoAccessDenied:
      return "File access denied";
    case kIoReadBeyondEnd:
      return "Read beyond end of file";
    case kIoDiskFullOwn:
      return "Disk full";
    case kIoInvalidNumericInput:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

namespace io_internal {
std::int32_t pending_io_result = 0;
}  // namespace io_internal

std::int32_t TakeIoResult() { return std::exchange(io_internal::pending_io_result, 0); }

__attribute__((noinline)) void RaiseIoError(IoCheck check) {
  const std::int32_t code = TakeIoResult();
  EInOutError error(IoResultMessage(code, FileOfCheck(check)), code);
  error.RaiseAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw error;
}

}  // namespace notesum
