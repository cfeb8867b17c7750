// The pending I/O result code: every failed open, read, write or close sets
// it, and only the I/O check after each file step of the run examines it.
#ifndef NOTESUM_APP_IO_RESULT_H_
#define NOTESUM_APP_IO_RESULT_H_

#include <cstdint>
#include <string>

namespace notesum {

// I/O result codes with a message of their own. Codes 2 to 5 and 32 follow
// the file-system error codes that stored reports and callers already know;
// 100 to 106 are the run's own.
enum IoResultCode : std::int32_t {
  kIoFileNotFound = 2,
  kIoPathNotFound = 3,
  kIoTooManyOpenFiles = 4,
  kIoAccessDenied = 5,
  kIoSharingViolation = 32,
  kIoReadBeyondEnd = 100,
  kIoDiskFullOwn = 101,
  kIoInvalidNumericInput = 106,
  kIoDiskFull = 112,
  kIoDeviceError = 1117,
  // An error number that would read as one of the codes above, though its
  // cause is another, is reported as this base plus the number.
  kIoOwnCodeBase = 10000,
};

// The I/O checks of a run, one for each file step. Each raises from a point
// of its own, so that the report's address tells which step failed.
enum class IoCheck : std::uint8_t {
  kOpenInput,
  kCreateOutput,
  kClaimOutput,        // refusing input.txt itself, by any path or view
  kLockOutput,         // flock
  kLockOutputRecords,  // the OFD record lock
  kCutOutput,
  kReadCount,
  kReadNoteLine,
  kInputUnchanged,
  kWriteTotal,
  kCloseInput,
  kCloseOutput,
};

// The I/O result code for a Linux error number, chosen by cause.
std::int32_t IoResultFromErrno(int error_number);

// The message of the I/O message table; code 3 names `file_name`.
std::string IoResultMessage(std::int32_t code, const char* file_name);

namespace io_internal {
// Pending per thread: a file step that fails on one thread is for that
// thread's next check alone. Constant-initialised, so that reading it costs
// one load and no call.
extern constinit thread_local std::int32_t pending_io_result;
}  // namespace io_internal

// Records a failure; a later failure replaces an earlier code.
inline void SetIoResult(std::int32_t code) { io_internal::pending_io_result = code; }
inline std::int32_t PendingIoResult() { return io_internal::pending_io_result; }
// Takes the pending code and sets it back to 0.
std::int32_t TakeIoResult();

// Raises EInOutError for a pending code, with the caller's return address,
// the point just after the check, as its raise point.
[[noreturn]] void RaiseIoError(IoCheck check);

}  // namespace notesum

// The I/O check. A macro so that every check in the run is its own point in
// the code and the hot path pays only a load and a branch. The check's own
// constant in the call keeps the compiler from merging the raise calls of
// different checks into one, which would give them one address.
#define NOTESUM_IO_CHECK(check)                                            \
  do {                                                                     \
    if (::notesum::PendingIoResult() != 0) ::notesum::RaiseIoError(check); \
  } while (false)

#endif  // NOTESUM_APP_IO_RESULT_H_
