#!/usr/bin/env python3
"""Tests of tools/mutate.py: its lexer, the places and keys of its slips, each
kind of slip on a small piece of code, and the equivalents file's rows."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutate  # noqa: E402


def slips(source, path="parse/example.cc"):
    return list(mutate.mutants_of_source(path, source, None))


def kinds_and_texts(source, path="parse/example.cc"):
    return {(m["kind"], m["mutated"].strip()) for m in slips(source, path)}


class LexerTest(unittest.TestCase):
    def test_blank_out_keeps_every_line_and_its_length(self):
        source = ('#include "a.h"\n'
                  '#define TWO(x) \\\n'
                  '  (x + x)\n'
                  'int f() { return g("}{", \'{\'); }  // } comment\n'
                  '/* { */ int n = 1\'000;\n')
        blanked = mutate.blank_out(source)
        self.assertEqual([len(l) for l in blanked.split("\n")],
                         [len(l) for l in source.split("\n")])
        # Braces only where the code has them: not in a directive, a string,
        # a character literal or a comment; a digit separator is no quote.
        self.assertEqual(blanked.count("{"), 1)
        self.assertEqual(blanked.count("}"), 1)
        self.assertNotIn("TWO", blanked)
        self.assertIn("1'000", blanked)

    def test_code_part_drops_the_comment_and_the_insides_of_strings(self):
        self.assertEqual(mutate.code_part('f("a < b", x < y);  // x < y'), 'f("_____", x < y);  ')
        self.assertEqual(mutate.code_part(r'f("a\"b");'), 'f("____");')

    def test_matching_paren_and_arguments(self):
        code = "Call(a(b, c), Pair<int, long>(d), e)"
        close = mutate.matching_paren(code, 4)
        self.assertEqual(close, len(code) - 1)
        spans = mutate.split_arguments(code, 4, close)
        self.assertEqual([code[s:e].strip() for s, e in spans],
                         ["a(b, c)", "Pair<int, long>(d)", "e"])

    def test_function_of_each_line(self):
        source = "\n".join([
            "namespace notesum {",                      # 1
            "namespace {",                              # 2
            "int Free(int a) {",                        # 3
            "  return a;",                              # 4
            "}",                                        # 5
            "}  // namespace",                          # 6
            "class Reader {",                           # 7
            " public:",                                 # 8
            "  explicit Reader(int fd) : fd_(fd) {",    # 9
            "    Open();",                              # 10
            "  }",                                      # 11
            "  bool Done() const { return fd_ < 0; }",  # 12
            " private:",                                # 13
            "  int fd_;",                               # 14
            "};",                                       # 15
            "void Reader::Open() {",                    # 16
            "  auto f = [&](int x) { return x; };",     # 17
            "  if (f(1)) {",                            # 18
            "    fd_ = 0;",                             # 19
            "  }",                                      # 20
            "}",                                        # 21
            'extern "C" int Hook(int x) {',             # 22
            "  return x;",                              # 23
            "}",                                        # 24
            "}  // namespace notesum",                  # 25
        ])
        names = mutate.function_of_lines(source)
        expected = {1: "", 4: "Free", 7: "", 10: "Reader::Reader", 12: "Reader::Done", 14: "",
                    17: "Reader::Open", 19: "Reader::Open", 23: "Hook", 25: ""}
        self.assertEqual({n: names[n] for n in expected}, expected)

    def test_statement_units(self):
        lines = ["void First() {", "  a = 1;", "  if (a) {", "    b();", "  }", "  if (c) {",
                 "    d();", "  } else {", "    e();", "  }", "  return a;", "}"]
        self.assertEqual(mutate.statement_units(lines, 2), (2, 2))
        self.assertEqual(mutate.statement_units(lines, 3), (3, 5))
        self.assertIsNone(mutate.statement_units(lines, 6))   # an else follows
        self.assertIsNone(mutate.statement_units(lines, 11))  # a return stays put


class KeyTest(unittest.TestCase):
    SOURCE = "\n".join([
        "int First(int a, int b) {",
        "  if (a < b) return a;",
        "  a = b - a;",
        "  if (a < b) return a;",
        "  return a < 0 ? b : a;",
        "}",
        "int Second(int a, int b) {",
        "  if (a < b) return a;",
        "  return b;",
        "}",
    ])

    def test_a_key_stays_when_lines_move(self):
        before = {mutate.key_of(m) for m in slips(self.SOURCE)}
        after = {mutate.key_of(m) for m in slips("// A comment.\n\n" + self.SOURCE)}
        self.assertEqual(before, after)

    def test_no_two_places_share_a_key(self):
        found = slips(self.SOURCE)
        keys = [mutate.key_of(m) for m in found]
        self.assertEqual(len(keys), len(set(keys)))
        # The same slip of the same text: twice in First, told apart by
        # ordinal; once in Second.
        same = [m for m in found
                if m["kind"] == "swap < <=" and m["original"].strip() == "if (a < b) return a;"]
        self.assertEqual(sorted((m["function"], m["ordinal"]) for m in same),
                         [("First", 0), ("First", 1), ("Second", 0)])

    def test_a_key_changes_with_the_file_the_function_and_the_text(self):
        m = slips(self.SOURCE)[0]
        for field, other in (("file", "app/other.cc"), ("function", "Third"),
                             ("original", m["original"] + " "), ("mutated", m["mutated"] + "x")):
            changed = dict(m, **{field: other})
            if field == "original":
                self.assertEqual(mutate.key_of(changed), mutate.key_of(m))  # blanks around
            else:
                self.assertNotEqual(mutate.key_of(changed), mutate.key_of(m), field)


class SlipKindsTest(unittest.TestCase):
    def test_each_kind_on_its_own_line(self):
        source = "\n".join([
            "bool First(int a, int b, const Stat& st, int flags) {",
            "  if (a <= b && flags != 0) return true;",
            "  Call(a, b);",
            "  a += 2;",
            "  if (c == 'a') return false;",
            "  if ((flags & kFlag) != 0) return S_ISREG(st.st_mode);",
            "  return a == 0;",
            "}",
        ])
        found = kinds_and_texts(source)
        for expected in [
                ("swap <= <", "if (a < b && flags != 0) return true;"),
                ("swap && ||", "if (a <= b || flags != 0) return true;"),
                ("swap != ==", "if (a <= b && flags == 0) return true;"),
                ("negate condition", "if (!(a <= b && flags != 0)) return true;"),
                ("swap arguments", "Call(b, a);"),
                ("drop statement", ""),
                ("const 2+1", "a += 3;"),
                ("const 2-1", "a += 1;"),
                ("replace variable", "a += 2;".replace("a", "b", 1)),
                ("char 'a' '`'", "if (c == '`') return false;"),
                ("char 'a' 'b'", "if (c == 'b') return false;"),
                ("char 'a' 'A'", "if (c == 'A') return false;"),
                ("return to raise", 'if (c == \'a\') ::notesum::Raise(::notesum::EConvertError(""));'),
                ("bit test as >", "if (flags > kFlag) return S_ISREG(st.st_mode);"),
                ("stat S_ISREG S_ISDIR", "if ((flags & kFlag) != 0) return S_ISDIR(st.st_mode);"),
                ("swap statements", "a += 2;\n  Call(a, b);"),
        ]:
            self.assertIn(expected, found)
        # Flipping a returned bool: only a plain return of a literal.
        flips = {text for kind, text in found if kind == "flip return"}
        self.assertEqual(flips, set())
        self.assertIn(("flip return", "return false;"), kinds_and_texts(
            "bool Second() {\n  return true;\n}"))

    def test_return_to_raise_raises_the_folders_kind_and_brings_its_header(self):
        source = "std::optional<int> First(int a) {\n  if (a < 0) return std::nullopt;\n  return a;\n}"
        for path, kind in (("parse/a.cc", "EConvertError"), ("fraction/a.cc", "EIntOverflow"),
                           ("app/a.cc", "EInOutError")):
            raised = [m for m in slips(source, path) if m["kind"] == "return to raise"]
            self.assertEqual(len(raised), 1, path)
            self.assertIn(f"::notesum::Raise(::notesum::{kind}(", raised[0]["mutated"])
            self.assertEqual(raised[0]["include"], '#include "errors/errors.h"')
        # Every value that reports a failure, and none that reports a result.
        for value, made in (("false", 1), ("nullptr", 1), ("-1", 1), ("true", 0), ("0", 0),
                            ("p", 0)):
            raised = [m for m in slips("T First() {\n  return %s;\n}" % value)
                      if m["kind"] == "return to raise"]
            self.assertEqual(len(raised), made, value)

    def test_no_slip_outside_functions_comments_or_strings(self):
        source = "\n".join([
            "// if (a < b) return false;",
            "constexpr int kSize = 4;",
            "int First() {",
            '  Log("a < b && c");',
            "}",
        ])
        found = slips(source)
        self.assertEqual({m["kind"] for m in found if m["line"] == 1}, set())
        self.assertEqual({m["kind"] for m in found if m["line"] == 2}, {"const 4+1", "const 4-1"})
        self.assertEqual({m["kind"] for m in found if m["line"] == 4}, {"drop statement"})

    def test_a_branch_marked_never_keeps_only_the_slips_of_its_test(self):
        source = "\n".join([
            "void First(Wide n, Wide m) {",
            "  if (NOTESUM_NEVER(n.IsZero() && m.IsZero())) Raise(EDivByZero(1));",
            "  const Wide g = WideGcd(n, m);",
            "  if (NOTESUM_NEVER(g.IsZero())) {",
            "    Raise(EDivByZero(2));",
            "  }",
            "  Use(g, n);",
            "}",
        ])
        found = slips(source)
        by_line = {}
        for m in found:
            by_line.setdefault(m["line"], set()).add(m["kind"])
        self.assertEqual(by_line[2], {"swap && ||", "negate condition", "replace variable"})
        self.assertEqual(by_line[4], {"negate condition", "replace variable"})
        self.assertNotIn(5, by_line)
        # Nothing moves a marked test, nor moves past one.
        swapped = [m for m in found if m["kind"] == "swap statements"]
        self.assertEqual(swapped, [])
        self.assertIn("drop statement", by_line[7])


class EquivalentsTest(unittest.TestCase):
    def test_one_reason_for_each_key_of_its_row(self):
        rows = mutate.parse_equivalents(
            "# comment\n\n0123456789,abcdef0123 the same reason\nfedcba9876 another\n")
        self.assertEqual(rows, {"0123456789": "the same reason", "abcdef0123": "the same reason",
                                "fedcba9876": "another"})

    def test_a_row_that_is_not_keys_and_a_reason_is_refused(self):
        for text in ("0123456789\n", "0123456789, reason\n", "012345678 reason\n",
                     "0123456789 a\n0123456789 b\n", "0123456789,0123456789 twice\n"):
            with self.assertRaises(ValueError, msg=text):
                mutate.parse_equivalents(text)

    def test_the_tracked_file_parses(self):
        mutate.equivalents()


if __name__ == "__main__":
    unittest.main()
