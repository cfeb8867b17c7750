// The manual's own commands, run as a reader copies them from the page.
#include <gtest/gtest.h>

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

// The manual's failing example: a whole note written without its denominator.
constexpr char kManualsFailingRun[] = "3\n1/4\n1\n1/2\n";

TEST(ManualTest, ItsDecodingCommandNamesTheRaisePointOfAFailingRun) {
  std::string command = ManualCommand("addr2line \\-e \\fIFILE\\fP");
  const Outcome o = RunWithInput(kManualsFailingRun);
  std::smatch m;
  static const std::regex kReport(
      "Exception EConvertError in module notesum at ([0-9A-F]{8,})\\.\r\n"
      "'''' is not a valid integer value\\.\r\n\r\n");
  ASSERT_TRUE(std::regex_match(o.child.err, m, kReport)) << o.child.err;
  const std::pair<std::string, std::string> fill[] = {{"FILE", "'"s + kBinary + "'"},
                                                      {"ADDRESS", m[1]}};
  for (const auto& [name, value] : fill) {
    const std::size_t at = command.find(name);
    ASSERT_NE(at, std::string::npos) << command;
    command.replace(at, name.size(), value);
  }
  if (!CanDecode()) GTEST_SKIP() << "no addr2line to decode the addresses with";
  // As printed: the file and line, and for some code the block within the line.
  const std::string decoded = Shell(command);
  static const std::regex kFileLine("(\\S+):(\\d+)( \\(discriminator \\d+\\))?\n");
  ASSERT_TRUE(std::regex_match(decoded, m, kFileLine)) << command << decoded;
  // A line of the parser's; a relative name is the source tree's, as the
  // build maps it.
  const std::string file = m[1].str();
  EXPECT_NE(file.find("parse/"), std::string::npos) << decoded;
  std::ifstream in(file.starts_with("/") ? file : std::string(NOTESUM_SOURCE_DIR) + "/" + file);
  std::string line;
  for (int number = std::stoi(m[2]); number > 0 && std::getline(in, line);) --number;
  EXPECT_NE(line.find("Raise(EConvertError"), std::string::npos) << decoded << line;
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
