// The one-thread note loop: reads note lines and adds their dotted values
// into its running total, exactly as ReadNoteLine, ParseNoteLine, ApplyDots
// and AddFraction would one line at a time. It is the line walker's adding
// way over the count (app/line_walker.h, which says why its lines are the
// ones read one by one; app/line_adder.h, why each adds what it would).
// NoteLoopTest and LoopFallbackTest (app/note_loop_test.cc) hold it to a
// plain loop of those four calls (testing/plain_total.h) over random and
// awkward files, and app/reading_rules_test.cc to hand-worked outcomes.
#ifndef NOTESUM_APP_NOTE_LOOP_H_
#define NOTESUM_APP_NOTE_LOOP_H_

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "fraction/fraction.h"

namespace notesum {

// The loop's state: the total it adds into and the cache of the lines it has
// seen, owned together.
class NoteLoop {
 public:
  // Reads `count` note lines (none when it is 0 or negative) and adds them
  // in order, finding the lines of a block ahead of parsing them. Raises on
  // the first line that fails, as reading them one by one would, with none
  // after it added.
  void AddLines(BlockReader& input, std::int64_t count);

  // The total so far, as AddFraction would have left it.
  Fraction Total() const { return lines_.total.Total(); }
  // What it adds into, for another loop to add into as well.
  CachedTotal& Lines() { return lines_; }

 private:
  CachedTotal lines_;
};

}  // namespace notesum

#endif  // NOTESUM_APP_NOTE_LOOP_H_
