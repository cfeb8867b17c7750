// Which loop adds the note lines of a run: a big regular file is shared among
// the CPUs (app/parallel_loop.h) as far as sharing pays, and the one-thread
// loop (app/note_loop.h) adds the rest, with the one-thread run's outcome
// byte for byte. Neither loop knows of the other.
#ifndef NOTESUM_APP_LOOP_CHOICE_H_
#define NOTESUM_APP_LOOP_CHOICE_H_

#include <cstdint>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/note_loop.h"
#include "app/parallel_loop.h"

namespace notesum {

// Adds `count` note lines of `file`, read through `input`, into `loop`.
// Raises on the first failure. `shared_lines`, when given, counts the lines
// that pieces on other threads added, a failure or not.
void AddNoteLines(BlockReader& input, const InputFile& file, std::int32_t count, NoteLoop& loop,
                  const ParallelSettings& settings = kParallelSettings,
                  std::int64_t* shared_lines = nullptr);

}  // namespace notesum

#endif  // NOTESUM_APP_LOOP_CHOICE_H_
