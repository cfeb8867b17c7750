// The whole run over arbitrary file bytes: a total or an error report, never
// a crash, a hang or undefined behaviour; and the note loop against the
// plain one-line-at-a-time rule on the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/files.h"
#include "app/io_result.h"
#include "app/plain_total.h"
#include "app/report.h"
#include "app/run.h"
#include "errors/errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run reads and writes in the current folder: give it one of its own.
  char folder[] = "/tmp/notesum-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    // The note loop alone, with a count from the first bytes.
    const std::int32_t count = data[1] % 64;
    if (notesum::testing_support::NoteLoopTotal(bytes, count) !=
        notesum::testing_support::PlainNoteTotal(bytes, count)) {
      __builtin_trap();
    }
    return 0;
  }
  if (std::FILE* f = std::fopen("input.txt", "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static notesum::RunFiles files;
  try {
    notesum::RunMainSequence(files);
  } catch (const notesum::Exception& e) {
    const notesum::ReportText report = notesum::FormatErrorReport(e, e.RaiseAddress, "notesum");
    if (report.size == 0 || report.size > notesum::ReportText::kCapacity) __builtin_trap();
  }
  files.input.Close();
  files.output.Close();
  notesum::TakeIoResult();
  return 0;
}
