// The one family of error kinds. A failure is raised as one of these where it
// arises and travels untouched to the single handler at the top of the
// program, which prints its kind name, its Message and the place it was
// raised.
#ifndef NOTESUM_ERRORS_ERRORS_H_
#define NOTESUM_ERRORS_ERRORS_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace notesum {

// The error report is cut after 1024 characters, so no more of a message or
// of the text it names is ever kept. This is what keeps a billion-character
// invalid number text from costing a billion bytes of memory.
inline constexpr std::size_t kMaxReportLength = 1024;

class Exception : public std::exception {
 public:
  explicit Exception(std::string_view message) : Message(message.substr(0, kMaxReportLength)) {}

  // The name the error report prints, e.g. "EInOutError".
  virtual const char* KindName() const noexcept { return "Exception"; }
  const char* what() const noexcept override { return Message.c_str(); }

  // Bytes, each the character of the same code; may hold a byte 0.
  std::string Message;
  // Code address of the raise point; filled in by Raise().
  std::uintptr_t RaiseAddress = 0;
};

// Each kind names itself; the report prints that name. The bases group
// related kinds, so that a handler may take a whole family: EIntError is
// the arithmetic one.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* KindName() const noexcept override { return "EConvertError"; }
};

class EInOutError : public Exception {
 public:
  EInOutError(std::string_view message, std::int32_t error_code)
      : Exception(message), ErrorCode(error_code) {}
  const char* KindName() const noexcept override { return "EInOutError"; }

  // The I/O result code that stopped the run.
  std::int32_t ErrorCode;
};

class EExternal : public Exception {
 public:
  using Exception::Exception;
  const char* KindName() const noexcept override { return "EExternal"; }
};

class EIntError : public EExternal {
 public:
  using EExternal::EExternal;
  const char* KindName() const noexcept override { return "EIntError"; }
};

class EDivByZero : public EIntError {
 public:
  EDivByZero() : EIntError("Division by zero") {}
  const char* KindName() const noexcept override { return "EDivByZero"; }
};

// A reduced part of a sum or of a dotted value that does not fit in signed
// 64 bits. Raised instead of letting the arithmetic wrap.
class EIntOverflow : public EIntError {
 public:
  EIntOverflow() : EIntError("Arithmetic overflow") {}
  const char* KindName() const noexcept override { return "EIntOverflow"; }
};

class EHeapException : public Exception {
 public:
  using Exception::Exception;
  const char* KindName() const noexcept override { return "EHeapException"; }
};

class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory() : EHeapException("Out of memory") {}
  const char* KindName() const noexcept override { return "EOutOfMemory"; }
};

// Throws `error` with the address just after the call to Raise as its raise
// point. Never inlined, so that the return address is the caller's own code.
template <typename Error>
[[noreturn]] __attribute__((noinline)) void Raise(Error error) {
  error.RaiseAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw error;
}

}  // namespace notesum

#endif  // NOTESUM_ERRORS_ERRORS_H_
