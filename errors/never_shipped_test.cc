// The mark as the shipped program has it, whatever this build checks.
#undef NOTESUM_CHECK_NEVER
#define NOTESUM_CHECK_NEVER 0
#include "errors/never.h"

namespace notesum::never_test {

bool InShippedForm(bool condition, int& evaluations) {
  bool taken = false;
  if (NOTESUM_NEVER((++evaluations, condition))) taken = true;
  return taken;
}

}  // namespace notesum::never_test
