// The error report: two lines to standard error for every failure.
#ifndef NOTESUM_APP_REPORT_H_
#define NOTESUM_APP_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/files.h"
#include "errors/errors.h"

namespace notesum {

// The report is built in a fixed area, so that reporting needs no memory,
// not even after memory ran out.
struct ReportText {
  char data[kMaxReportLength];
  std::size_t size = 0;

  std::string_view view() const { return {data, size}; }
};

// "Exception <kind> in module <module> at <address>." CR LF
// "<message><period>" CR LF, where the message stops at its first byte 0, the
// period is added unless the message is empty or already ends with one, and
// the address is upper-case hex of at least 8 digits. Values are inserted
// literally. Cut after 1024 characters.
ReportText FormatErrorReport(const Exception& error, std::uintptr_t error_address,
                             std::string_view module_name);

// Stores the text waiting for "output.txt", then writes the report and a
// further CR LF to standard error in one write. Reports no failure of its
// own.
void WriteErrorReport(const Exception& error, std::uintptr_t error_address, OutputFile& output);

}  // namespace notesum

#endif  // NOTESUM_APP_REPORT_H_
