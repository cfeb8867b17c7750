// Spans over a test's own bytes, for the units that take what a block
// reader hands out, with the room behind them that the reader's buffer has.
#ifndef NOTESUM_TESTING_READ_SPANS_H_
#define NOTESUM_TESTING_READ_SPANS_H_

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "app/block_reader.h"

namespace notesum {

struct ReadSpanForTests {
  // Bytes [from, to) of `buffer`, which must reach BlockReader::kOverread
  // bytes past `to`: a test that gives less room ends at once.
  static ReadSpan Of(const std::vector<char>& buffer, std::size_t from, std::size_t to) {
    if (from > to || to + BlockReader::kOverread > buffer.size()) std::abort();
    return {buffer.data() + from, buffer.data() + to};
  }
};

}  // namespace notesum

#endif  // NOTESUM_TESTING_READ_SPANS_H_
