#include "app/run.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/loop_choice.h"
#include "app/note_loop.h"
#include "app/reading.h"
#include "errors/never.h"
#include "fraction/fraction.h"

namespace notesum {

void WriteTotal(OutputFile& output, const Fraction& total) {
  // Two 20-character numbers and the space.
  char text[41];
  // INT64_MIN takes all 20 characters, a sign and 19 digits, so neither conversion can run out of
  // room.
  char* end = std::to_chars(text, text + 20, total.Numerator).ptr;
  *end++ = ' ';
  end = std::to_chars(end, end + 20, total.Denominator).ptr;
  output.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void RunMainSequence(RunFiles& files) {
  files.input.Open(kInputFileName);
  NOTESUM_IO_CHECK(IoCheck::kOpenInput);
  files.output.Create(kOutputFileName);
  NOTESUM_IO_CHECK(IoCheck::kCreateOutput);
  files.output.Claim(files.input);
  NOTESUM_IO_CHECK(IoCheck::kClaimOutput);
  files.output.Lock();
  NOTESUM_IO_CHECK(IoCheck::kLockOutput);
  files.output.LockRecords();
  NOTESUM_IO_CHECK(IoCheck::kLockOutputRecords);
  files.output.Cut();
  NOTESUM_IO_CHECK(IoCheck::kCutOutput);

  files.reader.Stream(files.input.Descriptor(), files.input.SizeAtOpen());
  const std::int64_t note_count = ReadNoteCount(files.reader);
  // A count cut short by a file that shrank is no invalid count: the loop
  // meets the same early end at once, and the changed-input check tells.
  if (files.reader.EndedEarly()) TakeIoResult();
  NOTESUM_IO_CHECK(IoCheck::kReadCount);

  NoteLoop loop;
  // Only the low 32 bits count, as a signed number.
  const auto loop_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(note_count));
  AddNoteLines(files.reader, files.input, loop_count, loop);
  files.input.CheckUnchanged(files.reader.EndedEarly());
  NOTESUM_IO_CHECK(IoCheck::kInputUnchanged);

  // The total, at most 41 bytes, goes into output.txt's memory, which is
  // open here (a failed step before ended the run at its check) and holds
  // 64: the write records no failure.
  WriteTotal(files.output, loop.Total());
  if (NOTESUM_NEVER(PendingIoResult() != 0)) RaiseIoError(IoCheck::kWriteTotal);
  files.input.Close();
  NOTESUM_IO_CHECK(IoCheck::kCloseInput);
  files.output.Close();
  NOTESUM_IO_CHECK(IoCheck::kCloseOutput);
}

}  // namespace notesum
