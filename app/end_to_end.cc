/*
 * Runs the built program on an input in a temporary folder, checks its output and exit, and ties
 * the addresses in its error reports to source lines. The Outcome of RunWithInput suits
 * ExpectTotal, and its child part ExpectReport. An address taken by AddressOf can go through
 * Decode or DecodeInlined to Names, which looks for a "file:line" of the form SourceLinesWith
 * returns. The fault helpers only build options, which act once a child is run with them.
 */
#include "app/end_to_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace notesum::end_to_end {

std::optional<Report> ParseReport(const std::string& err) {
  // The whole text must be one report: anything before it, or after the blank line that ends it,
  // fails the match.
  static const std::regex kForm(
      "Exception (\\w+) in module notesum at [0-9A-F]{8,}\\.\r\n([^\r]*)\r\n\r\n");
  std::smatch m;
  if (!std::regex_match(err, m, kForm)) return std::nullopt;
  return Report{m[1], m[2]};
}

std::optional<std::string> ModuleOf(const std::string& err) {
  // "[^]*" takes the rest of the text, line breaks included, which "." would not match.
  static const std::regex kFirstLine("Exception \\w+ in module (.*) at [0-9A-F]{8,}\\.\r\n[^]*");
  std::smatch m;
  if (!std::regex_match(err, m, kFirstLine)) return std::nullopt;
  return m[1];
}

std::optional<std::uint64_t> AddressOf(const std::string& err, const std::string& kind) {
  static const std::regex kAddress("Exception (\\w+) in module \\S+ at ([0-9A-F]{8,})\\.\r\n[^]*");
  std::smatch m;
  // A report of another kind gives nothing, so an address is never taken from the wrong exception.
  if (!std::regex_match(err, m, kAddress) || m[1] != kind) return std::nullopt;
  return std::stoull(m[2], nullptr, 16);
}

Outcome RunWithInput(const std::string& input, const ChildOptions& options) {
  TempFolder folder;
  folder.Write("input.txt", input);
  // Braced initializers are evaluated left to right, so the child has run before its output is
  // read.
  Outcome outcome{RunChild(kBinary, folder.path(), options), folder.Read("output.txt")};
  EXPECT_EQ(folder.Read("input.txt"), input) << "input.txt was modified";
  return outcome;
}

void ExpectTotal(const Outcome& o, const std::string& total) {
  EXPECT_EQ(o.child.exit_status, 0) << o.child.err;
  EXPECT_EQ(o.output, total);
  EXPECT_EQ(o.child.err, "");
  EXPECT_EQ(o.child.out, "");
}

void ExpectReport(const ChildResult& child, const std::string& kind,
                  const std::string& second_line) {
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.out, "");
  const std::optional<Report> report = ParseReport(child.err);
  // Leaves this function on failure, as the lines below read through the optional; the caller
  // still goes on.
  ASSERT_TRUE(report) << "not a report: [" << child.err << "]";
  EXPECT_EQ(report->kind, kind);
  EXPECT_EQ(report->second_line, second_line);
}

std::string Repeat(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

const std::string& BigInput() {
  // Built once and shared: 6 bytes of count and 40000 lines of 4 bytes, 160006 in all.
  static const std::string input = "40000\n" + Repeat("1/4\n", 40000);
  return input;
}

void SetModifiedLongAgo(const std::string& path) {
  // The access time, then the modification time, in seconds and nanoseconds.
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

ChildOptions WithFault(const std::string& fault) {
  ChildOptions options;
  options.environment = {"LD_PRELOAD=" NOTESUM_FAULT_LIBRARY, "NOTESUM_FAULT=" + fault};
  return options;
}

ChildOptions WithMemoryFault(const std::string& fault) {
  ChildOptions options;
  // WithFault sets LD_PRELOAD too, so the two environments cannot simply be joined.
  options.environment = {"LD_PRELOAD=" NOTESUM_MEMORY_FAULT_LIBRARY,
                         "NOTESUM_MEMORY_FAULT=" + fault};
  return options;
}

std::vector<std::string> SourceLinesWith(const std::string& text) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  const fs::path root = NOTESUM_SOURCE_DIR;
  for (const char* folder : {"app", "errors", "fraction", "parse"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      const bool source = name.ends_with(".cc") || name.ends_with(".h");
      // Tests and these helpers are left out, since they may quote the text sought.
      if (source && !name.ends_with("_test.cc") && name.rfind("end_to_end", 0) != 0) {
        files.push_back(entry.path());
      }
    }
    // A directory is listed in no set order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (line.find(text) != std::string::npos) {
          found.push_back(fs::relative(file, root).string() + ":" + std::to_string(number));
        }
      }
    }
  }
  return found;
}

namespace {

// A return address lies just past its call and may belong to the next line; one byte less falls
// inside the call. The result is empty where the command prints nothing.
std::string DecodeWith(const char* options, std::uint64_t address) {
  char command[512];
  std::snprintf(command, sizeof command, "addr2line %s -e '%s' 0x%llx 2>/dev/null", options,
                NOTESUM_DEBUG_FILE, static_cast<unsigned long long>(address - 1));
  std::string decoded;
  if (FILE* p = popen(command, "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) decoded += buffer;
    pclose(p);
  }
  return decoded;
}

}  // namespace

std::string Decode(std::uint64_t address) { return DecodeWith("", address); }
std::string FunctionAt(std::uint64_t address) {
  // A function's name, then its file and line, for each inlined frame,
  // innermost first.
  const std::string decoded = DecodeWith("-f -i -C", address);
  const std::string name = decoded.substr(0, decoded.find('\n'));
  return name == "??" ? std::string() : name;
}
std::string DecodeInlined(std::uint64_t address) { return DecodeWith("-i", address); }
// Whether a decoded line is `file_line` or ends with it after a slash: "/src/app/a.cc:12" matches
// "a.cc:12", but "/src/app/ba.cc:12" does not.
bool Names(const std::string& decoded, const std::string& file_line) {
  std::size_t start = 0;
  while (start < decoded.size()) {
    std::size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string line = decoded.substr(start, end - start);
    // addr2line may add " (discriminator 3)" after the line number, which would defeat the
    // comparison of endings.
    line = line.substr(0, line.find(" (discriminator"));
    if (line == file_line || line.ends_with("/" + file_line)) return true;
    start = end + 1;
  }
  return false;
}

// The address need not be known: addr2line answers even then with question marks, so empty text
// means that the tool or the debug file cannot be used.
bool CanDecode() { return !Decode(0x1000).empty(); }

}  // namespace notesum::end_to_end
