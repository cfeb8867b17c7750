// The manual's own commands, run as a reader copies them from the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <utility>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

using namespace std::string_literals;

// The manual's command that starts with `start` (in the page's source), with
// its continuation lines, as a reader copies it from the rendered page.
std::string ManualCommand(const std::string& start) {
  static const std::pair<std::string, std::string> kEscapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\fI", ""},  {"\\fP", ""},
      {"\\fB", ""}, {"\\&", ""},    {"\\e", "\\"},
  };
  std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/doc/notesum.1");
  std::string line;
  std::string command;
  while (std::getline(in, line)) {
    if (command.empty() && line.rfind(start, 0) != 0) continue;
    const bool continued = line.ends_with("\\e");
    for (const auto& [escape, text] : kEscapes) {
      for (std::size_t at = 0; (at = line.find(escape, at)) != std::string::npos;
           at += text.size()) {
        line.replace(at, escape.size(), text);
      }
    }
    command += line + "\n";
    if (!continued) break;
  }
  return command;
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

// A decoding command of the manual with the program and a report's address
// filled in; empty when either place is missing.
std::string Filled(std::string command, const std::string& address) {
  const std::pair<std::string, std::string> fill[] = {{"FILE", "'"s + kBinary + "'"},
                                                      {"ADDRESS", address}};
  for (const auto& [name, value] : fill) {
    const std::size_t at = command.find(name);
    if (at == std::string::npos) return "";
    command.replace(at, name.size(), value);
  }
  return command;
}

// The manual's failing example: a whole note written without its denominator.
constexpr char kManualsFailingRun[] = "3\n1/4\n1\n1/2\n";

TEST(ManualTest, ItsDecodingCommandNamesTheRaisePointOfAFailingRun) {
  // The manual's failing example, and memory that runs out from the first
  // request on: each decodes to the program's own line that raised it.
  struct Case {
    const char* kind;
    const char* second_line;
    const char* input;
    std::string memory_fault;  // empty: none
    const char* file;          // the source file of the raise point
    const char* text;          // what its line holds
  };
  const Case cases[] = {
      {"EConvertError", "'''' is not a valid integer value.", kManualsFailingRun, "",
       "parse/int_text.cc", "Raise(EConvertError"},
      {"EOutOfMemory", "Out of memory.", kManualsFailingRun, "1", "app/out_of_memory.cc",
       "EndOutOfMemory("},
  };
  const bool can_decode = CanDecode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
#if defined(NOTESUM_SANITIZED)
    if (!c.memory_fault.empty()) continue;  // the sanitizer runtime owns malloc
#endif
    const Outcome o = RunWithInput(
        c.input, c.memory_fault.empty() ? ChildOptions{} : WithMemoryFault(c.memory_fault));
    std::smatch m;
    static const std::regex kReport(
        "Exception (\\w+) in module notesum at ([0-9A-F]{8,})\\.\r\n([^\r]*)\r\n\r\n");
    ASSERT_TRUE(std::regex_match(o.child.err, m, kReport)) << o.child.err;
    EXPECT_EQ(m[1].str(), c.kind);
    EXPECT_EQ(m[3].str(), c.second_line);
    const std::string command = Filled(ManualCommand("addr2line \\-e \\fIFILE\\fP"), m[2]);
    ASSERT_FALSE(command.empty());
    if (!can_decode) continue;
    // As printed: the file and line, and for some code the block within
    // the line.
    const std::string decoded = Shell(command);
    static const std::regex kFileLine("(\\S+):(\\d+)( \\(discriminator \\d+\\))?\n");
    ASSERT_TRUE(std::regex_match(decoded, m, kFileLine)) << command << decoded;
    EXPECT_TRUE(m[1].str().ends_with(c.file)) << decoded;
    std::ifstream in(std::string(NOTESUM_SOURCE_DIR) + "/" + c.file);
    std::string line;
    for (int number = std::stoi(m[2]); number > 0 && std::getline(in, line);) --number;
    EXPECT_NE(line.find(c.text), std::string::npos) << decoded << line;
  }
  if (!can_decode) GTEST_SKIP() << "no addr2line to decode the addresses with";
}

TEST(ManualTest, ItsInlineDecodingTellsApartTwoChecksOfOneLine) {
  // The overflow check of a reduced fraction, failing for the numerator of a
  // sum and for the denominator of a dotted value.
  const std::string inputs[] = {"3\n1/2147483647\n1/2147483646\n1/2147483645\n",
                                "1\n1/4" + std::string(61, '.') + "\n"};
  const std::string plain = ManualCommand("addr2line \\-e \\fIFILE\\fP");
  const std::string inlined = ManualCommand("addr2line \\-f \\-i \\-e \\fIFILE\\fP");
  std::string address[2];
  for (int i = 0; i < 2; ++i) {
    const Outcome o = RunWithInput(inputs[i]);
    std::smatch m;
    static const std::regex kReport(
        "Exception EIntOverflow in module notesum at ([0-9A-F]{8,})\\.[^]*");
    ASSERT_TRUE(std::regex_match(o.child.err, m, kReport)) << o.child.err;
    address[i] = m[1];
  }
  if (address[0] == address[1]) GTEST_SKIP() << "the check is one place in this build";
  if (!CanDecode()) GTEST_SKIP() << "no addr2line to decode the addresses with";
  const std::string line = Shell(Filled(plain, address[0]));
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(Shell(Filled(plain, address[1])), line) << "the two checks no longer share a line";
  const std::string calls[] = {Shell(Filled(inlined, address[0])),
                               Shell(Filled(inlined, address[1]))};
  // Each function and line from the check outward: the check's, then the
  // call's it was compiled into.
  for (const std::string& call : calls) {
    EXPECT_NE(call.find(line), std::string::npos) << call;
    EXPECT_GE(std::count(call.begin(), call.end(), '\n'), 4) << call;
  }
  EXPECT_NE(calls[0], calls[1]);
}

TEST(ManualTest, ItsLineFinderListsTheLinesTheProgramRejects) {
  std::string command = ManualCommand("$ awk");
  ASSERT_EQ(command.rfind("$ ", 0), 0u) << command;
  command.erase(0, 2);
  struct Case {
    const char* input;
    const char* listed;
  };
  const Case cases[] = {
      {kManualsFailingRun, "3: 1\n"},
      {"2\r\n1/4 \r\n1/2.\r\n", "2: 1/4 \r\n"},
      {"3\n1/4\n\n1/2\n", "3: \n"},
      // Every form of a valid line: nothing listed.
      {"3 notes\r\n  1/ 4\r\n-1/+8..x\r\n1/2.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempFolder folder;
    folder.Write("input.txt", c.input);
    EXPECT_EQ(Shell("cd '" + folder.path() + "' && " + command), c.listed);
    // The program agrees: it fails on a listed line and totals the rest.
    const ChildResult child = RunChild(kBinary, folder.path());
    EXPECT_EQ(child.exit_status, std::string(c.listed).empty() ? 0 : 1) << child.err;
  }
}

}  // namespace
}  // namespace notesum::end_to_end
