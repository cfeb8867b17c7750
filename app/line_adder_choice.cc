// The loader's choice of the per-line unit's build (app/line_adder_builds.h).
// The choice runs while the loader relocates the program, before the
// sanitizers' run-times are up, so this file is built without them.
#include "app/line_adder_builds.h"

#if NOTESUM_HOT_LOOP_BUILDS
#include <sys/platform/x86.h>

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/line_adder.h"
#include "parse/note_line.h"

namespace notesum {

AddSpanLinesBuild* ChooseAddSpanLines() {
  // The features that x86-64-v3 adds and the compiler may use, each as the C
  // library sees it: present, enabled by the kernel, and not masked.
  const bool v3 = CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) &&
                  CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(FMA) &&
                  CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) &&
                  CPU_FEATURE_ACTIVE(OSXSAVE);
  return v3 ? &AddSpanLinesV3 : &AddSpanLinesBaseline;
}

}  // namespace notesum

// The resolver the loader calls; a name of C linkage is what the attribute
// below can name.
extern "C" notesum::AddSpanLinesBuild* NotesumResolveAddSpanLines() {
  return notesum::ChooseAddSpanLines();
}

namespace notesum {

SpanOutcome AddSpanLines(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                         LinePolicy policy) __attribute__((ifunc("NotesumResolveAddSpanLines")));

}  // namespace notesum
#endif
