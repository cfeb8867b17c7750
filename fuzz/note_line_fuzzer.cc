// ParseNoteLine three ways: whole, fed in pieces of fuzzer-chosen sizes, and
// split by plain string search; all must agree, errors included. And the note
// loop's common-shape parser, wherever it accepts a line, against
// ParseNoteLine on that line without its CRs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "parse/int_text.h"
#include "parse/note_line.h"

namespace {

std::string Outcome(const auto& parse) {
  try {
    const notesum::NoteLine n = parse();
    return std::to_string(n.Value.Numerator) + "/" + std::to_string(n.Value.Denominator) + "." +
           std::to_string(n.DotCount);
  } catch (const notesum::EConvertError& e) {
    return "error " + e.Message;
  }
}

notesum::NoteLine SplitBySearch(std::string_view line) {
  const std::size_t slash = line.find('/');
  const std::string_view numerator_text =
      slash == std::string_view::npos ? std::string_view() : line.substr(0, slash);
  const std::int32_t numerator = notesum::TextToInt32(numerator_text);
  const std::size_t dot = line.find('.');
  std::string_view denominator_text;
  std::int64_t dots = 0;
  if (dot != std::string_view::npos) {
    dots = static_cast<std::int64_t>(line.size() - dot);
    if (slash != std::string_view::npos && dot > slash) {
      denominator_text = line.substr(slash + 1, dot - slash - 1);
    }
  } else if (slash != std::string_view::npos) {
    denominator_text = line.substr(slash + 1);
  }
  return {{numerator, notesum::TextToInt32(denominator_text)}, dots};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece sizes, the rest is the line.
  const std::size_t step = 1 + data[0] % 7;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = Outcome([&] { return notesum::ParseNoteLine(line); });
  const std::string pieces = Outcome([&] {
    notesum::NoteLineParser parser;
    for (std::size_t i = 0; i < line.size(); i += step) parser.Feed(line.substr(i, step));
    return parser.Finish();
  });
  const std::string searched = Outcome([&] { return SplitBySearch(line); });
  if (whole != pieces || whole != searched) __builtin_trap();
  notesum::NoteLine common{};
  if (notesum::ParseCommonShape(line, &common)) {
    std::string without_cr(line);
    std::erase(without_cr, '\r');
    if (Outcome([&] { return common; }) !=
        Outcome([&] { return notesum::ParseNoteLine(without_cr); })) {
      __builtin_trap();
    }
  }
  return 0;
}
