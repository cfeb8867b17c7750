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
  // Code address of the raise point; filled in by Raise() before the error
  // is thrown, and read only after.
  std::uintptr_t RaiseAddress{};
};

// The text of a kind's name or fixed message, as a template argument.
template <std::size_t N>
struct KindText {
  // Not explicit: the kinds below write their texts as plain literals.
  constexpr KindText(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N] = {};
};

// An error kind: a name of its own, which the report prints, under a base
// that groups it with its family, so that a handler may take a whole family.
// A kind with a fixed message is made without arguments.
template <KindText Name, typename Base, KindText FixedMessage = "">
class ErrorKind : public Base {
 public:
  using Base::Base;
  ErrorKind() requires(FixedMessage.chars[0] != '\0')
      : Base(std::string_view(FixedMessage.chars)) {}
  const char* KindName() const noexcept override { return Name.chars; }
};

// A number text that is not a valid integer.
using EConvertError = ErrorKind<"EConvertError", Exception>;
// The failures that the processor or the system would signal, and among
// them the arithmetic ones. A reduced part that does not fit in signed 64
// bits is raised as EIntOverflow instead of letting the arithmetic wrap.
using EExternal = ErrorKind<"EExternal", Exception>;
using EIntError = ErrorKind<"EIntError", EExternal>;
using EDivByZero = ErrorKind<"EDivByZero", EIntError, "Division by zero">;
using EIntOverflow = ErrorKind<"EIntOverflow", EIntError, "Arithmetic overflow">;
// The failures of memory.
using EHeapException = ErrorKind<"EHeapException", Exception>;
using EOutOfMemory = ErrorKind<"EOutOfMemory", EHeapException, "Out of memory">;

// A file step that failed, with its I/O result code.
class EInOutError : public Exception {
 public:
  EInOutError(std::string_view message, std::int32_t error_code)
      : Exception(message), ErrorCode(error_code) {}
  const char* KindName() const noexcept override { return "EInOutError"; }

  // The I/O result code that stopped the run.
  std::int32_t ErrorCode;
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
