// The builds of the per-line unit (app/line_adder.h), one per instruction
// set, and the choice among them. The loader makes the choice once, at
// start-up, from what the C library finds the processor can do; AddSpanLines
// is the chosen build. The tests run each build on any machine that has its
// instruction set: the switch that masks the processor's AVX2 from the C
// library (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2) makes the loader choose
// the baseline, so the suite runs it on a machine that would never choose it.
#ifndef NOTESUM_APP_LINE_ADDER_BUILDS_H_
#define NOTESUM_APP_LINE_ADDER_BUILDS_H_

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/line_adder.h"
#include "parse/note_line.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define NOTESUM_HOT_LOOP_BUILDS 1
#else
#define NOTESUM_HOT_LOOP_BUILDS 0
#endif

namespace notesum {

#if NOTESUM_HOT_LOOP_BUILDS
using AddSpanLinesBuild = SpanOutcome(ReadSpan, std::int64_t, CachedTotal&, LinePolicy);

// For any x86-64 processor.
SpanOutcome AddSpanLinesBaseline(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                                 LinePolicy policy);
// For processors with AVX2, BMI1 and BMI2 (x86-64-v3): single-instruction
// bit clearing and variable shifts shorten the path of every line.
SpanOutcome AddSpanLinesV3(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                           LinePolicy policy);

// The build the loader makes AddSpanLines: the same answer each call.
AddSpanLinesBuild* ChooseAddSpanLines();
#endif

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_ADDER_BUILDS_H_
