#include "app/reading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "errors/errors.h"
#include "parse/note_count.h"
#include "parse/note_line.h"
#include "testing/read_spans.h"

namespace notesum {
namespace {

// The first byte that is not blank, a byte at a time.
std::size_t PlainFirstNonBlank(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) <= ' ') ++i;
  return i;
}

TEST(SkipBlanksTest, FindsTheFirstNonBlankByteAtEveryPlace) {
  // Runs of blanks of every length across two 64-byte stretches, each ended
  // by a border byte or by the end of the run, with non-blank bytes behind
  // the end that must not be seen.
  const std::string borders = std::string("\x21\x7f\x80\xff\x1a", 5);
  const std::string blanks = std::string("\0\x01\t\n\r\x1f ", 7);
  for (std::size_t length = 0; length <= 130; ++length) {
    for (std::size_t end_byte = 0; end_byte <= borders.size(); ++end_byte) {
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i) bytes += blanks[(i * 3 + length) % blanks.size()];
      if (end_byte < borders.size()) bytes += borders[end_byte];
      // Behind the run: stale blanks, then a non-blank byte, none of which
      // is part of it.
      std::vector<char> buffer(bytes.begin(), bytes.end());
      buffer.resize(bytes.size() + BlockReader::kOverread, ' ');
      buffer[bytes.size() + 5] = 'x';
      const char* from = buffer.data();
      SCOPED_TRACE(std::to_string(length) + " blanks, border " + std::to_string(end_byte));
      EXPECT_EQ(static_cast<std::size_t>(SkipBlanks(ReadSpanForTests::Of(buffer, 0, bytes.size())) -
                                         from),
                PlainFirstNonBlank(bytes));
      // Every later start within the run, too.
      for (std::size_t start = 1; start <= bytes.size(); start += 13) {
        EXPECT_EQ(static_cast<std::size_t>(
                      SkipBlanks(ReadSpanForTests::Of(buffer, start, bytes.size())) - from),
                  start + PlainFirstNonBlank(bytes.substr(start)));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The count as the reading rule takes it from a file, where blanks fill whole
// read blocks and the count text straddles two of them.

struct CountRead {
  std::int64_t count;
  std::int32_t code;
  std::string next_line;  // the note the line after the count holds, or the error
};

CountRead ReadCountOfFile(const std::string& bytes) {
  char path[] = "/tmp/notesum-count-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  InputFile input;
  input.Open(path);
  unlink(path);
  EXPECT_EQ(TakeIoResult(), 0);
  static BlockReader reader;  // its buffer is large
  reader.Stream(input.Descriptor(), input.SizeAtOpen());
  CountRead read{ReadNoteCount(reader), TakeIoResult(), {}};
  NoteLineParser parser;
  ReadNoteLine(reader, parser);
  try {
    const NoteLine note = parser.Finish();
    read.next_line =
        std::to_string(note.Value.Numerator) + "/" + std::to_string(note.Value.Denominator);
  } catch (const EConvertError& e) {
    read.next_line = e.Message;
  }
  input.Close();
  return read;
}

TEST(ReadNoteCountTest, BlanksAndCountTextAcrossReadBlocks) {
  const std::size_t block = BlockReader::kBufferSize;
  for (const std::size_t blanks :
       {std::size_t{0}, block - 3, block - 2, block - 1, block, block + 1, 2 * block}) {
    SCOPED_TRACE(blanks);
    std::string lead;
    for (std::size_t i = 0; i < blanks; ++i) lead += " \n\t\r\x01"[i % 5];
    const CountRead valid = ReadCountOfFile(lead + "+12 x\n1/4\n");
    EXPECT_EQ(valid.count, 12);
    EXPECT_EQ(valid.code, 0);
    EXPECT_EQ(valid.next_line, "1/4");
    // Invalid, with the rest of its line skipped all the same.
    const CountRead invalid = ReadCountOfFile(lead + "12x y\n3/8\n");
    EXPECT_EQ(invalid.code, kIoInvalidNumericInput);
    EXPECT_EQ(invalid.next_line, "3/8");
  }
}

TEST(ReadNoteCountTest, EveryByteBeforeAndAfterTheCount) {
  // Bytes 0 to 32 are blank and 26 ends the input; any other byte joins the
  // count text, which the count form then reads.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string c(1, static_cast<char>(byte));
    for (const bool before : {true, false}) {
      const std::string text = before ? c + "5" : "5" + c;
      const CountRead read = ReadCountOfFile(text + "\n1/4\n");
      if (byte == 26) {
        // The input ends there: the count is what came before, and no
        // note line follows.
        EXPECT_EQ(read.count, before ? 0 : 5);
        EXPECT_EQ(read.code, 0);
        EXPECT_EQ(read.next_line, "'''' is not a valid integer value");
      } else if (byte <= 32) {
        EXPECT_EQ(read.count, 5);
        EXPECT_EQ(read.code, 0);
        // An LF after the count ends its line: an empty line comes next.
        EXPECT_EQ(read.next_line,
                  byte == '\n' && !before ? "'''' is not a valid integer value" : "1/4");
      } else {
        // The count form itself is tested on its own (parse/).
        const std::optional<std::int64_t> expected = ParseNoteCount(text);
        EXPECT_EQ(read.code, expected ? 0 : kIoInvalidNumericInput);
        if (expected) {
          EXPECT_EQ(read.count, *expected);
        }
        EXPECT_EQ(read.next_line, "1/4");
      }
    }
  }
}

}  // namespace
}  // namespace notesum
