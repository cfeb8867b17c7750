/*
 * Gives the shared loop first go, where it is compiled in, then hands the one-thread loop the
 * count left over.
 */
#include "app/loop_choice.h"

#include <cstdint>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/note_loop.h"
#include "app/parallel_loop.h"

namespace notesum {

void AddNoteLines(BlockReader& input, const InputFile& file, std::int32_t count, NoteLoop& loop,
                  const ParallelSettings& settings, std::int64_t* shared_lines) {
  std::int64_t added = 0;
#if NOTESUM_PARALLEL
  added = SumPiecesInParallel(input, file, count, loop.Lines(), settings, shared_lines);
#else
  static_cast<void>(file);
  static_cast<void>(settings);
  static_cast<void>(shared_lines);
#endif
  // With 60 of 100 lines added above, this asks for 40; without the shared loop, `added` stays 0
  // and it asks for all 100.
  loop.AddLines(input, count - added);
}

}  // namespace notesum
