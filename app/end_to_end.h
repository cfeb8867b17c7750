// What the end-to-end tests share: running the real binary in a fresh folder,
// reading its report, and finding the program's own source lines.
#ifndef NOTESUM_APP_END_TO_END_H_
#define NOTESUM_APP_END_TO_END_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_process.h"

namespace notesum::end_to_end {

using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::RunChild;
using testing_support::TempFolder;

inline constexpr char kBinary[] = NOTESUM_BINARY;

// Two notes that give "1 2".
inline constexpr char kNotes[] = "2\n1/4\n1/4\n";

// The two report lines, each with CR LF, then the extra CR LF.
struct Report {
  std::string kind;
  std::string second_line;
};
std::optional<Report> ParseReport(const std::string& err);
// The module name of a report, whatever the program is called.
std::optional<std::string> ModuleOf(const std::string& err);
// The error address of a report of `kind`, or nullopt.
std::optional<std::uint64_t> AddressOf(const std::string& err, const std::string& kind);

struct Outcome {
  ChildResult child;
  std::optional<std::string> output;  // "output.txt", nullopt when absent
};

// Runs the program on `input` in a fresh folder; input.txt must come back
// unchanged.
Outcome RunWithInput(const std::string& input, const ChildOptions& options = {});

void ExpectTotal(const Outcome& o, const std::string& total);
void ExpectReport(const ChildResult& child, const std::string& kind,
                  const std::string& second_line);

std::string Repeat(const std::string& line, int times);

// 40000 notes over two read blocks, so that the second read happens inside
// the note loop.
const std::string& BigInput();

// Coarse timestamps cannot then hide a rewrite within the same tick.
void SetModifiedLongAgo(const std::string& path);

// The options that preload the file-call fault library with `fault`.
ChildOptions WithFault(const std::string& fault);
// The options that preload the memory fault library with `fault`.
ChildOptions WithMemoryFault(const std::string& fault);

// Where the program's sources hold `text`: every "file:line", the file
// relative to the source tree, over the product's own folders. Tests find a
// check or a request for memory by what it is, wherever it has moved.
std::vector<std::string> SourceLinesWith(const std::string& text);

// The source line of an error address, by the debug information:
// "file:line ..." or empty when it cannot be decoded.
std::string Decode(std::uint64_t address);
// With the inlined callers of the code there, innermost first.
std::string DecodeInlined(std::uint64_t address);
// The innermost function at an error address, inlined ones included, as the
// debug information names it ("notesum::Exception::Exception(...)",
// "operator new(unsigned long)"); empty when it cannot be decoded.
std::string FunctionAt(std::uint64_t address);
// Whether a line of `decoded` names `file_line` ("app/run.cc:26") exactly:
// not line 260, not another file that ends in the same name.
bool Names(const std::string& decoded, const std::string& file_line);
// Whether this machine can decode addresses at all.
bool CanDecode();

}  // namespace notesum::end_to_end

#endif  // NOTESUM_APP_END_TO_END_H_
