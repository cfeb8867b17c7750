#include "app/note_loop.h"

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/line_walker.h"

namespace notesum {

void NoteLoop::AddLines(BlockReader& input, std::int64_t count) {
  if (count > 0) WalkLines(input, lines_, LinePolicy::kAddEvery, {.lines = count});
}

}  // namespace notesum
