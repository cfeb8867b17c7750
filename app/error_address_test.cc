// Every error is reported at an address of its own raise point: the same on
// every run, inside the program, and decoded to that very line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

TEST(ErrorAddressTest, EveryCheckHasAnAddressOfItsOwnThatDecodesToIt) {
  struct Failure {
    const char* check;
    void (*lay_out)(const TempFolder& folder);
    std::string fault;  // NOTESUM_FAULT, or empty
  };
  const auto notes = [](const TempFolder& f) { f.Write("input.txt", BigInput()); };
  const Failure failures[] = {
      {"kOpenInput", [](const TempFolder&) {}, ""},
      {"kCreateOutput",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         mkdir(f.File("output.txt").c_str(), 0755);
       },
       ""},
      {"kClaimOutput",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         ASSERT_EQ(symlink("input.txt", f.File("output.txt").c_str()), 0);
       },
       ""},
      // Each lock, and the cut, refuses from a point of its own: the
      // address tells which lock another holds.
      {"kLockOutput", [](const TempFolder& f) { f.Write("input.txt", kNotes); },
       "flock:output.txt:1:11"},
      {"kLockOutputRecords", [](const TempFolder& f) { f.Write("input.txt", kNotes); },
       "fcntl:output.txt:1:11"},
      {"kCutOutput", [](const TempFolder& f) { f.Write("input.txt", kNotes); },
       "ftruncate:output.txt:1:5"},
      {"kReadCount", [](const TempFolder& f) { f.Write("input.txt", "abc\n"); }, ""},
      {"kReadNoteLine", notes, "read:input.txt:2:5"},
      // The same check where the first block ends exactly at a line end.
      {"kReadNoteLine",
       [](const TempFolder& f) {
         std::string aligned = "4000000\n";
         while (aligned.size() < std::size_t{2} * 131072) aligned += "1/4\n";
         f.Write("input.txt", aligned);
       },
       "read:input.txt:2:5"},
      {"kInputUnchanged",
       [](const TempFolder& f) {
         f.Write("input.txt", BigInput());
         SetModifiedLongAgo(f.File("input.txt"));
       },
       "read:input.txt:2:rewrite"},
      // A file that shrank, found by the loop's early end, and by the count's.
      {"kInputUnchanged", notes, "read:input.txt:2:zero"},
      {"kInputUnchanged", [](const TempFolder& f) { f.Write("input.txt", "0x5\n1/4\n"); },
       "read:input.txt:1:cut-2"},
      {"kCloseInput", notes, "close:input.txt:1:5"},
      {"kCloseOutput",
       [](const TempFolder& f) {
         f.Write("input.txt", kNotes);
         ASSERT_EQ(symlink("/dev/full", f.File("output.txt").c_str()), 0);
       },
       ""},
  };
  const bool can_decode = CanDecode();
  std::map<std::uint64_t, std::string> check_at;
  std::map<std::string, std::uint64_t> address_of;
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.check);
    std::uint64_t address[2] = {};
    for (std::uint64_t& a : address) {
      TempFolder folder;
      failure.lay_out(folder);
      const ChildResult child =
          RunChild(kBinary, folder.path(),
                   failure.fault.empty() ? ChildOptions{} : WithFault(failure.fault));
      const std::optional<std::uint64_t> found = AddressOf(child.err, "EInOutError");
      ASSERT_TRUE(found) << child.err;
      a = *found;
    }
    EXPECT_EQ(address[0], address[1]) << "not the same on every run";
    const auto [where, fresh] = check_at.emplace(address[0], failure.check);
    EXPECT_EQ(where->second, failure.check) << "the same address as another check";
    const auto [known, first] = address_of.emplace(failure.check, address[0]);
    EXPECT_EQ(known->second, address[0]) << "one check, two addresses";
    if (can_decode) {
      // Each check stands once in the sources, wherever it has moved.
      const std::vector<std::string> lines =
          SourceLinesWith(std::string("NOTESUM_IO_CHECK(IoCheck::") + failure.check + ")");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(Names(Decode(address[0]), lines[0]))
          << Decode(address[0]) << " is not " << lines[0];
    }
  }
  if (!can_decode) GTEST_SKIP() << "no addr2line to decode the addresses with";
}

TEST(ErrorAddressTest, EveryErrorKindIsReportedAtItsRaisePoint) {
  struct Case {
    const char* input;
    const char* kind;
  };
  const Case cases[] = {
      {"1\n1/4x\n", "EConvertError"},
      {"2\n1/0\n1/0\n", "EDivByZero"},
      {"3\n1/2147483647\n1/2147483646\n1/2147483645\n", "EIntOverflow"},
  };
  const auto program_size = std::filesystem::file_size(kBinary);
  const bool can_decode = CanDecode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::uint64_t address[2] = {};
    for (std::uint64_t& a : address) {
      const Outcome o = RunWithInput(c.input);
      const std::optional<std::uint64_t> found = AddressOf(o.child.err, c.kind);
      ASSERT_TRUE(found) << o.child.err;
      a = *found;
    }
    // An offset into the program, not where the loader happened to put it.
    EXPECT_EQ(address[0], address[1]) << "not the same on every run";
    EXPECT_LT(address[0], program_size);
    if (!can_decode) continue;
    // The line it decodes to is a Raise of that very kind.
    std::smatch m;
    const std::string decoded = Decode(address[0]);
    static const std::regex kFileLine("(\\S+):(\\d+)[^]*");
    ASSERT_TRUE(std::regex_match(decoded, m, kFileLine)) << decoded;
    // A relative name is the source tree's, as the build maps it.
    const std::string file = m[1].str();
    std::ifstream in(file.starts_with("/") ? file : std::string(NOTESUM_SOURCE_DIR) + "/" + file);
    std::string line;
    for (int number = std::stoi(m[2]); number > 0 && std::getline(in, line);) --number;
    EXPECT_NE(line.find(std::string("Raise(") + c.kind), std::string::npos) << decoded << line;
  }
  if (!can_decode) GTEST_SKIP() << "no addr2line to decode the addresses with";
}

}  // namespace
}  // namespace notesum::end_to_end
