/*
 * Computes a note total by two routes and renders each as text, so that totals and errors compare
 * as plain strings. The slow route works on the bytes in memory; the other puts them in a
 * temporary file and runs NoteLoop over it. On both, an Exception becomes its kind and message
 * instead of leaving the function. The file route keeps its InputFile and BlockReader in function
 * statics, so its calls share them and must not overlap.
 */
#include "testing/plain_total.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/note_loop.h"
#include "app/parallel_loop.h"
#include "errors/errors.h"
#include "fraction/fraction.h"
#include "parse/note_line.h"

namespace notesum::testing_support {

std::string PlainNoteTotal(const std::string& bytes, std::int32_t count) {
  // Without a byte 26, find gives npos and substr keeps the whole input.
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  Fraction total{0, 1};
  std::size_t pos = 0;
  try {
    // Takes count lines even when the text has fewer, each missing one parsed as empty: "a\n" with
    // count 3 gives "a", "", "".
    for (std::int32_t i = 0; i < count; ++i) {
      std::string line;
      if (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? text.size() : lf + 1;
      }
      std::erase(line, '\r');
      NoteLine note = ParseNoteLine(line);
      ApplyDots(note.Value, note.DotCount);
      AddFraction(note.Value, total);
    }
  } catch (const Exception& e) {
    return std::string(e.KindName()) + ": " + e.Message;
  }
  return std::to_string(total.Numerator) + " " + std::to_string(total.Denominator);
}

namespace {

// The note loop over `bytes` in a real file: the one-thread loop, or with
// `piece_size` the shared loop with no threshold and pieces of that size;
// an error with its raise point when `with_address`.
std::string LoopOnFile(const std::string& bytes, std::int32_t count,
                       std::optional<std::int64_t> piece_size, bool with_address) {
  char path[] = "/tmp/notesum-loop-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
  static InputFile input;
  static BlockReader reader;
  input.Open(path);
  // The name goes before the result is checked, so an abort there leaves no file behind; the open
  // descriptor keeps the bytes readable.
  unlink(path);
  if (TakeIoResult() != 0) std::abort();
  reader.Stream(input.Descriptor(), input.SizeAtOpen());
  // Without a piece size the 1 only fills the field; that case takes the AddLines overload without
  // the input.
  const ParallelSettings settings{
      .threshold = 0,
      .piece_size = piece_size.value_or(1),
      .max_threads = 4,
      .records_per_worker = 64,
  };
  NoteLoop loop(settings);
  std::string outcome;
  try {
    if (piece_size) {
      loop.AddLines(reader, input, count);
    } else {
      loop.AddLines(reader, count);
    }
    const Fraction f = loop.Total();
    outcome = std::to_string(f.Numerator) + " " + std::to_string(f.Denominator);
  } catch (const Exception& e) {
    outcome = std::string(e.KindName()) + ": " + e.Message;
    if (with_address) outcome += " at " + std::to_string(e.RaiseAddress);
  }
  input.Close();
  TakeIoResult();
  return outcome;
}

}  // namespace

std::string NoteLoopTotal(const std::string& bytes, std::int32_t count) {
  return LoopOnFile(bytes, count, std::nullopt, false);
}

std::string LoopOutcome(const std::string& bytes, std::int32_t count,
                        std::optional<std::int64_t> piece_size) {
  return LoopOnFile(bytes, count, piece_size, true);
}

}  // namespace notesum::testing_support
