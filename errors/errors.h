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

// The report never shows more than 1024 characters, so a message is kept to
// that many. This is what keeps a billion-character invalid number text from
// costing a billion bytes of memory.
inline constexpr std::size_t kMaxMessageLength = 1024;

class Exception : public std::exception {
 public:
  explicit Exception(std::string_view message) : Message(message.substr(0, kMaxMessageLength)) {}

  // The name the error report prints, e.g. "EInOutError".
  virtual const char* KindName() const noexcept { return "Exception"; }
  const char* what() const noexcept override { return Message.c_str(); }

  // Bytes, each the character of the same code; may hold a byte 0.
  std::string Message;
  // Code address of the raise point; filled in by Raise().
  std::uintptr_t RaiseAddress = 0;
};

#define NOTESUM_ERROR_KIND(Name, Base)                               \
  class Name : public Base {                                         \
   public:                                                           \
    using Base::Base;                                                \
    const char* KindName() const noexcept override { return #Name; } \
  }

NOTESUM_ERROR_KIND(EConvertError, Exception);
NOTESUM_ERROR_KIND(EExternal, Exception);
NOTESUM_ERROR_KIND(EIntError, EExternal);
NOTESUM_ERROR_KIND(EHeapException, Exception);

#undef NOTESUM_ERROR_KIND

class EInOutError : public Exception {
 public:
  EInOutError(std::string_view message, std::int32_t error_code)
      : Exception(message), ErrorCode(error_code) {}
  const char* KindName() const noexcept override { return "EInOutError"; }

  // The I/O result code that stopped the run.
  std::int32_t ErrorCode;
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
