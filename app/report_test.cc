/*
 * Checks the exact bytes of the formatted error report: address padding, the added period, the
 * stop at byte 0 and the cut at the length limit, all through one helper with default address and
 * module.
 */
#include "app/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace notesum {
namespace {

using namespace std::string_literals;

std::string Format(const Exception& error, std::uintptr_t address = 0x1234,
                   std::string_view module = "notesum") {
  // The view points into the temporary report, which dies with this statement, so the text is
  // copied out here.
  return std::string(FormatErrorReport(error, address, module).view());
}

TEST(FormatErrorReportTest, TwoLinesWithTheAddedPeriod) {
  EXPECT_EQ(Format(EInOutError("The specified file was not found", 2)),
            "Exception EInOutError in module notesum at 00001234.\r\n"
            "The specified file was not found.\r\n");
  // Eight digits is a minimum: this nine-digit address is printed whole, while 0x1234 above is
  // padded to 00001234.
  EXPECT_EQ(Format(EDivByZero(), 0xABCDEF012),
            "Exception EDivByZero in module notesum at ABCDEF012.\r\n"
            "Division by zero.\r\n");
}

TEST(FormatErrorReportTest, PeriodRules) {
  struct {
    // Held as std::string, built with the s suffix where needed, so bytes after a byte 0 reach the
    // formatter.
    std::string message;
    std::string second_line;
  } const cases[] = {
      {"Ends with a period.", "Ends with a period."},
      {"", ""},
      {"a\0b"s, "a."},                // the message stops at its first byte 0
      {"\0hidden"s, ""},              // nothing before the byte 0: no period either
      {"100% %s %d", "100% %s %d."},  // inserted literally
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Format(EConvertError(c.message)),
        "Exception EConvertError in module notesum at 00001234.\r\n" + c.second_line + "\r\n");
  }
}

TEST(FormatErrorReportTest, CutAfter1024Characters) {
  const std::string report = Format(EConvertError(std::string(5000, 'z')));
  ASSERT_EQ(report.size(), 1024u);
  EXPECT_EQ(report.back(), 'z');  // neither the period nor the closing CR LF
  // Just fitting: the whole report is exactly 1024 characters.
  const std::string head = "Exception EConvertError in module m at 00001234.\r\n";
  // The 3 leaves room for the period and CR LF: 50 + 971 + 3 = 1024.
  const std::string fits(1024 - head.size() - 3, 'q');
  EXPECT_EQ(Format(EConvertError(fits), 0x1234, "m"), head + fits + ".\r\n");
}

}  // namespace
}  // namespace notesum
