#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target from the cases the tests use."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

NUMBERS = [b"0", b"007", b"2147483647", b"0000000000" b"2147483647", b"-2147483648", b"+5",
           b"2147483648", b"-2147483649", b"$10", b"x20", b"X1f", b"0x1F", b"0X8", b"$FFFFFFFF",
           b"$80000000", b"-$FFFFFFFF", b"$000000000FF", b"$100000000", b"$", b"0x", b"x",
           b"$0x10", b"  -7", b"4 ", b"- 1", b"\t1", b" ", b"", b"++1", b"1.5", b"1e3", b"4\0x",
           b"a\0b", b"\xd9\xa3", b"9" * 40]
LINES = [b"1/4", b"1/4.", b"3/8..", b"1/4.5", b"1/4.x", b"1/4. ", b"1/4./", b"-1/4", b"+1/4",
         b"1/-4", b"1/0", b"0/4", b" 1/4", b"1/ 4", b"1/4 ", b"1 /4", b"- 1/4", b"\t1/4",
         b"++1/4", b"", b"5", b"/4", b"1/", b"1/.", b"1.5/4", b"1/2/4", b"x/y", b"$10/x20",
         b"0x1F/0X8", b"$FFFFFFFF/1", b"2147483648/1", b"1/4\0x", b"a\0b/4", b"1\0.5/4",
         b"1/4" + b"." * 31, b"1/4.\xc3\xa9"]
FILES = [b"2\n1/4.\n1/8\n", b"0", b"", b"\n \t\r\n", b"-3\n1/4\n", b"4294967297\n1/4\n",
         b"0x10\n" + b"1/16\n" * 16, b"$FFFFFFFFFFFFFFFF\n1/4\n", b"0" * 32 + b"1\n1/4\n",
         b"3abc\n1/4\n", b"\xef\xbb\xbf1\n1/4\n", b"2\r\n1/4\r\n1/4.", b"2\r1/4\r1/4\r",
         b"3\n1/4\n1/2\x1a1/4\n", b"1\n1/4\0x\n", b"2\n1/0\n1/0\n",
         b"3\n1/2147483647\n1/2147483646\n1/2147483645\n", b"1\n-1/4.\n", b"1\n-2/1\n",
         b"2\n" + (b"1/4" + b"." * 31 + b"\n") * 2, b"1\n" + b"9" * 2000 + b"/4\n",
         b"5\n1/4\n1/8.\n3/16..\n1/12\n  1/4\n"]


def write(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for n in NUMBERS:
        write("text_to_int32", n)
    for i, line in enumerate(LINES):
        write("note_line", bytes([i % 7]) + line)
    for a, b, c, d, mode in [(1, 4, 0, 1, 0), (-1, 4, 1, -4, 1 << 16), (1, 0, 1, 0, 0),
                             (2**60, 3, 5, 2**59, 5 << 16), (1, 4, 3, 8, 31 << 16),
                             (-2**31, 212885833, 0, 1, 70 << 16)]:
        notes = bytes([1, 4, 255, 8, 1, 0, 0, 0])
        write("fraction", struct.pack("<qqqqq", mode, a << 2, b << 2, c << 2, d << 2) + notes)
    for i, data in enumerate(FILES):
        write("run", bytes([i % 2, len(data) % 64]) + data)


if __name__ == "__main__":
    main()
