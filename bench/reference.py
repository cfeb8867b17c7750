#!/usr/bin/env python3
"""What a user would otherwise write: total the notes of input.txt with
fractions.Fraction and write "numerator denominator" to output.txt.

Plain on purpose: decimal numbers and trailing dots only, no error report.
"""
from fractions import Fraction


def main():
    with open("input.txt", "rb") as f:
        count = int(f.readline())
        total = Fraction(0)
        for _ in range(count):
            line = f.readline().rstrip(b"\r\n").decode("latin-1")
            note, dot, rest = line.partition(".")
            numerator, denominator = note.split("/")
            value = Fraction(int(numerator), int(denominator))
            dots = len(dot + rest)
            total += value * (2 - Fraction(1, 2**dots))
    with open("output.txt", "w") as f:
        f.write(f"{total.numerator} {total.denominator}")


if __name__ == "__main__":
    main()
