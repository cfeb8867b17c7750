#!/usr/bin/env python3
"""Mutation testing: does the suite catch a slip in the product code?

    tools/mutate.py [--files GLOB ...] [--function REGEX] [--group test|big]
                    [--jobs N] [--test-jobs N] [--limit N] [--seed S] [--timeout SECONDS]
                    [--state FILE] [--scratch DIR] [--list] [--recheck OLD_STATE]
                    [--sanitize] [--merge STATE ...] [--report-only]

Applies one small slip at a time to the product sources, rebuilds
incrementally, runs the chosen ctest group (the everyday one by default, "big"
for code that only the slow tests reach) and records whether a test failed.
The slips are those people make: a relational or equality operator swapped,
&& and || swapped, an integer constant moved by one, a condition negated, a
statement dropped, a returned bool flipped, two neighbouring statements or
if-blocks swapped, two arguments of a call swapped, a variable in place of
another of the same type in scope, a character literal moved to its
neighbour or its other case, a bit test `(x & flag) != 0` written as
`x > flag` or `x >= flag`, one S_IS* macro for another, and a function that
reports a failure by its result raising instead (see RAISE_BY_FOLDER). A slip
of the kinds
meant to keep types that the compiler warns about is not counted. A slip that
compiles to the very same program (code and data sections compared) is
equivalent and needs no test. The tests of the slip's own folder run first,
then, if they pass, the whole group. Each worker has a scratch copy of the
tree and a build folder of its own under --scratch, so the working tree is
never touched and an interrupted run leaves no slip behind. With --sanitize
the copies are built with AddressSanitizer and UBSan, which catch slips that
only break memory safety or hit undefined behaviour; use it with --recheck on
what survived the plain build. With --sanitize thread they are built with
ThreadSanitizer and run the tests named Parallel, as the tsan preset does,
which catch slips that only make a data race.

Every result is appended to --state as it comes, so a second run with the
same --state skips what is done: runs are resumable. After tests are added,
--recheck OLD_STATE (with a new --state) tries again only what survived in
OLD_STATE. --seed and --limit pick
a reproducible sample. A slip that fails to compile is not counted. At the
end it prints the counts and each surviving slip as a diff with its key: a
hash of its file, the function that holds it (classes and namespaces
included), its text and which of the identical slips in that function it is,
so that the key stays the same when lines move and two places never share
one. Slips listed by key in tools/mutants-equivalent.txt ("<key>[,<key>...]
<reason>": one reason a row, said once for every slip it settles) are
reported as equivalent instead, with their reason; --stale-equivalents lists
the keys that match no slip of the current sources.

A branch believed never to run is not settled here but marked where it
stands, `if (NOTESUM_NEVER(condition))` (errors/never.h): the builds with
tests end the process when the condition holds, so a slip that makes it hold
is caught. Its body, and dropping or moving the whole test, are slips no run
can see by design, and are not made.

The report states the run's wall time, and the time the slips in the state
file took in all, across resumed runs.
"""
import argparse
import difflib
import fnmatch
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRODUCT_DIRS = ("fraction", "parse", "app", "errors")
# Test support, preload libraries and the entry line are not product code.
NOT_PRODUCT = re.compile(r"(_test\.cc|/main\.cc|/end_to_end\.(cc|h))$")
EQUIVALENTS = os.path.join(ROOT, "tools", "mutants-equivalent.txt")
# The unit tests of each product folder, run first on a slip there.
FOLDER_TESTS = {"parse": ["parse_test"], "fraction": ["fraction_test"],
                "app": ["app_test", "end_to_end_test"], "errors": ["errors_test"]}
PRESETS = os.path.join(ROOT, "CMakePresets.json")
NEVER = "NOTESUM_NEVER("
PROGRAM_SECTIONS = (".text", ".rodata", ".data", ".data.rel.ro", ".init_array", ".fini_array",
                    ".eh_frame", ".gcc_except_table", ".tbss", ".bss")

SWAPS = [("<=", "<"), ("<", "<="), (">=", ">"), (">", ">="), ("==", "!="), ("!=", "=="),
         ("&&", "||"), ("||", "&&")]
SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*|static_assert|namespace|template|using|case |default:)")
STAT_MACROS = ("S_ISREG", "S_ISDIR", "S_ISCHR", "S_ISBLK", "S_ISFIFO", "S_ISLNK", "S_ISSOCK")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch",
            "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "requires",
            "noexcept", "alignas", "__attribute__", "defined", "do", "else", "try", "new",
            "delete", "throw", "case", "default", "operator"}
# Kinds whose slip is meant to keep every type: one that the compiler warns
# about (a narrowing, a sign change) is no slip of that kind, and is not counted.
SAME_TYPE_KINDS = ("swap arguments", "replace variable")

# Return to raise. This code base reports a failure in two ways: a function
# that may fail where its caller has a way on (a fast path that does not
# apply, a count that is not one, the end of the input) returns false,
# std::nullopt, nullptr or -1; a failure that ends the run is raised with
# Raise (errors/errors.h), which throws to the one handler that writes the
# report (the file steps record an I/O code that the run's next check
# raises). The slip is the first written where the second was meant: the
# function throws where it should have answered, and the caller's own way on
# is never taken. It is written as this code base raises, with the kind each
# folder raises: a parser's EConvertError, the arithmetic's EIntOverflow, an
# I/O step's EInOutError with a code of its table. A `throw` of anything else
# would only test that the handler catches it; a recorded code would be a
# slip in when a check runs, which dropped and swapped statements already
# make. Names are written in full and errors/errors.h is included, so that
# the slip compiles wherever it stands.
FAILURE_RETURN = re.compile(r"\breturn (false|std::nullopt|nullptr|-1);")
RAISE_BY_FOLDER = {
    "parse": '::notesum::Raise(::notesum::EConvertError(""));',
    "fraction": "::notesum::Raise(::notesum::EIntOverflow());",
    "app": '::notesum::Raise(::notesum::EInOutError("Read beyond end of file", 100));',
    "errors": '::notesum::Raise(::notesum::EConvertError(""));',
}
RAISE_INCLUDE = '#include "errors/errors.h"'


def sanitizer_environment(sanitizer):
    """What the asan or tsan test preset sets for its runs, so that a
    sanitized scratch build runs its tests as that preset does."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = json.load(f)
    for preset in presets.get("testPresets", []):
        if preset["name"] == {"address": "asan", "thread": "tsan"}[sanitizer]:
            return preset.get("environment", {})
    return {}


def key_of(mutant):
    """A key per place: the file, the enclosing function, the line and its slip
    as text, and which of the identical slips in that function it is. Lines
    may move; the key stays."""
    text = "\0".join([mutant["file"], mutant["function"], mutant["original"].strip(),
                      mutant["mutated"].strip(), str(mutant.get("ordinal", 0))])
    return hashlib.sha1(text.encode()).hexdigest()[:10]


def product_files(patterns):
    listed = subprocess.run(["git", "ls-files"] + list(PRODUCT_DIRS), cwd=ROOT, text=True,
                            capture_output=True, check=True).stdout.split()
    files = [f for f in listed if f.endswith((".cc", ".h")) and not NOT_PRODUCT.search(f)]
    if patterns:
        files = [f for f in files if any(fnmatch.fnmatch(f, p) for p in patterns)]
    return files


def code_part(line):
    """The line without a trailing // comment and without string literals' insides."""
    cut = line.split("//", 1)[0]
    return re.sub(r'"(\\.|[^"\\])*"', lambda m: '"' + "_" * (len(m.group(0)) - 2) + '"', cut)


def matching_paren(code, open_at):
    depth = 0
    for i in range(open_at, len(code)):
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        if depth == 0:
            return i
    return None


def blank_out(source):
    """The source with comments, string and character literals and
    preprocessor lines turned into blanks, so that braces and parentheses
    can be counted; every line keeps its length."""
    out = list(source)
    i, n = 0, len(source)
    at_line_start = True
    while i < n:
        c = source[i]
        if at_line_start and c == "#":
            while i < n and source[i] != "\n":
                # A continued directive runs on to the next line.
                if source[i] == "\\" and i + 1 < n and source[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if source.startswith("//", i):
            while i < n and source[i] != "\n":
                out[i] = " "
                i += 1
            continue
        if source.startswith("/*", i):
            while i < n and not source.startswith("*/", i):
                if source[i] != "\n":
                    out[i] = " "
                i += 1
            for j in range(i, min(i + 2, n)):
                out[j] = " "
            i += 2
            continue
        if c in "\"'" and not (c == "'" and i > 0 and source[i - 1].isalnum()):
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = "_"
            i = j + 1
            continue
        i += 1
    return "".join(out)


def function_of_lines(source):
    """For each line (from 1), the function that holds it: its name with the
    classes around it, "Class::Method", for functions at namespace scope, in
    classes and in namespaces alike; "" outside any function."""
    code = blank_out(source)
    line_starts = [0] + [i + 1 for i, c in enumerate(code) if c == "\n"]
    scopes = []  # (kind, name) per open brace: namespace, class, function, block
    head_start = 0
    names = [""] * (len(line_starts) + 1)
    line = 1

    def current_function():
        for kind, name in reversed(scopes):
            if kind == "function":
                return name
        return ""

    def classes():
        return [name for kind, name in scopes if kind == "class"]

    for i, c in enumerate(code):
        while line < len(line_starts) and i >= line_starts[line]:
            line += 1
        if not names[line]:
            names[line] = current_function()
        if c in ";":
            head_start = i + 1
        elif c == "{":
            head = " ".join(code[head_start:i].split())
            kind, name = "block", ""
            if current_function():
                kind = "block"
            elif re.match(r"^(inline )?namespace\b", head) or re.match(r'^extern "_*"$', head):
                kind = "namespace"
            elif re.search(r"\b(class|struct|union)\s+(\w+)[^()]*$", head):
                kind, name = "class", re.search(r"\b(class|struct|union)\s+(\w+)", head).group(2)
            elif "(" in head and not re.search(r"\benum\b", head) and not head.endswith("="):
                # The name before the first parenthesis that is not an
                # attribute: `T Class::Name(` or a constructor `Name(`.
                for m in re.finditer(r"((?:~?\w+::)*~?\w+|operator\s*\S+?)\s*\(", head):
                    word = m.group(1).split("::")[-1]
                    if word in KEYWORDS or word.startswith("__") or word.isupper():
                        continue
                    qualified = m.group(1)
                    if "::" not in qualified and classes():
                        qualified = "::".join(classes() + [qualified])
                    kind, name = "function", qualified
                    break
            scopes.append((kind, name))
            head_start = i + 1
            if kind == "function":
                names[line] = name
        elif c == "}":
            if scopes:
                scopes.pop()
            head_start = i + 1
        elif c == ":" and i + 1 < len(code) and code[i + 1] != ":" and code[i - 1] != ":":
            # An access label (`public:`) ends a head; an initializer list does not.
            if re.search(r"\b(public|private|protected)\s*$", code[head_start:i]):
                head_start = i + 1
    return names


def split_arguments(code, open_at, close_at):
    """The top-level arguments between the parentheses, as (start, end) spans."""
    spans, depth, start = [], 0, open_at + 1
    for i in range(open_at + 1, close_at):
        ch = code[i]
        if ch in "([{<" and not (ch == "<" and code[i - 1] == " "):
            depth += 1
        elif ch in ")]}>" and not (ch == ">" and (code[i - 1] in " -" or code[i + 1: i + 2] == " ")):
            depth -= 1
        elif ch == "," and depth == 0:
            spans.append((start, i))
            start = i + 1
    spans.append((start, close_at))
    return spans


DECLARATION = re.compile(
    r"^\s*(?:(?:const|constexpr|static|auto)\s+)*((?:std::|::)?[A-Za-z_][\w:]*(?:<[^;=()]*>)?)"
    r"((?:\s*[*&])*\s*(?:const\s+)?)\s*([a-z_]\w*)\s*(?:=|;|\{|\[)")
PARAMETER = re.compile(r"(?:const\s+)?((?:std::)?[A-Za-z_][\w:]*(?:<[^,()]*>)?)((?:\s*[*&])*)\s*"
                       r"(?:const\s+)?([a-z_]\w*)\s*$")


def normal_type(base, marks):
    return base.replace(" ", "") + marks.replace(" ", "").replace("&", "").replace("const", "")


def variables_by_line(lines, functions):
    """For each line, the variables declared before it in its function (its
    parameters and earlier locals) and the members of its class, with their
    types as written: name -> type."""
    in_scope = [dict() for _ in range(len(lines) + 1)]
    members = {}
    current, seen = None, {}
    for number, line in enumerate(lines, 1):
        function = functions[number]
        code = code_part(line)
        if function != current:
            current, seen = function, {}
            if function:
                # The parameters, from the signature (this line or the one above).
                signature = " ".join(code_part(l) for l in lines[max(0, number - 3):number])
                m = re.search(re.escape(function.split("::")[-1]) + r"\s*\(([^()]*)\)", signature)
                if m:
                    for parameter in m.group(1).split(","):
                        pm = PARAMETER.search(parameter.strip())
                        if pm:
                            seen[pm.group(3)] = normal_type(pm.group(1), pm.group(2))
        if not function:
            dm = DECLARATION.match(code)
            if dm and dm.group(3).endswith("_"):
                members[dm.group(3)] = normal_type(dm.group(1), dm.group(2))
        in_scope[number] = dict(seen)
        if function and "::" in function:
            for name, type_ in members.items():
                in_scope[number].setdefault(name, type_)
        if function:
            dm = DECLARATION.match(code)
            if dm and dm.group(1) not in KEYWORDS and dm.group(1) not in ("return", "else"):
                seen[dm.group(3)] = normal_type(dm.group(1), dm.group(2))
            for fm in re.finditer(r"\bfor \((?:const )?([\w:]+)((?:\s*[*&])*)\s*([a-z_]\w*)\s*[=:]",
                                  code):
                seen[fm.group(3)] = normal_type(fm.group(1), fm.group(2))
    return in_scope


SIMPLE_STATEMENT = re.compile(r"^\s*[^\s{}].*;\s*$")


def statement_units(lines, number_from):
    """The statement at line `number_from` (from 1) as a span of lines: a
    one-line statement, or an if-block up to its closing brace at the same
    indentation with no else. None for anything else."""
    first = code_part(lines[number_from - 1])
    indent = len(first) - len(first.lstrip())
    stripped = first.strip()
    if not stripped or SKIP_LINE.match(first) or stripped.startswith(("}", "else", "{")):
        return None
    if re.match(r"^if \(.*\{$", stripped):
        for end in range(number_from, min(len(lines), number_from + 40)):
            code = code_part(lines[end])
            if code.strip() == "}" and len(code) - len(code.lstrip()) == indent:
                return (number_from, end + 1)
            if code.strip().startswith("}") and len(code) - len(code.lstrip()) == indent:
                return None  # an else follows
        return None
    if SIMPLE_STATEMENT.match(first) and stripped.count(";") == 1 and (
            stripped.endswith(";") and (stripped.count("(") == stripped.count(")"))):
        if re.match(r"^(return|break|continue|case|default|goto)\b", stripped):
            return None
        return (number_from, number_from)
    return None


def is_declaration(text):
    m = DECLARATION.match(text)
    return bool(m) and m.group(1) not in KEYWORDS and m.group(1) != "return"


def char_neighbours(literal):
    """Other character literals one slip away: the codes on either side, and
    the other case of a letter."""
    body = literal[1:-1]
    escapes = {"\\n": 10, "\\r": 13, "\\t": 9, "\\0": 0, "\\\\": 92, "\\'": 39, '\\"': 34}
    if body in escapes:
        code = escapes[body]
    elif len(body) == 1:
        code = ord(body)
    elif re.match(r"^\\x[0-9a-fA-F]{1,2}$", body):
        code = int(body[2:], 16)
    else:
        return []

    def spelled(c):
        if 32 <= c < 127 and chr(c) not in "'\\":
            return f"'{chr(c)}'"
        return f"'\\x{c:02x}'"

    found = [spelled(c) for c in (code - 1, code + 1) if 0 <= c < 128]
    if 32 < code < 127 and chr(code).isalpha():
        found.append(spelled(ord(chr(code).swapcase())))
    return [f for f in found if f != literal]


def never_lines(lines):
    """The lines of branches marked as never running (NEVER): for each line
    that tests the mark, where its condition ends (the column after the
    parenthesis that closes the if's condition); and the lines of a braced
    body that follows it, as None."""
    marked = {}
    for number, line in enumerate(lines, 1):
        code = code_part(line)
        m = re.match(r"^\s*(?:\} else )?if \(", code)
        if not m or NEVER not in code:
            continue
        close = matching_paren(code, m.end() - 1)
        marked[number] = close + 1 if close is not None else len(code)
        if code.rstrip().endswith("{"):
            indent = len(code) - len(code.lstrip())
            for end in range(number, len(lines)):
                body = code_part(lines[end])
                if body.strip().startswith("}") and len(body) - len(body.lstrip()) == indent:
                    break
                marked[end + 1] = None
    return marked


def mutants_of(path, function_filter):
    return mutants_of_source(path, open(os.path.join(ROOT, path)).read(), function_filter)


def mutants_of_source(path, source, function_filter):
    """The slips of one file's text, `path` being where it lies in the tree."""
    lines = source.split("\n")
    never = never_lines(lines)
    functions = function_of_lines(source)
    variables = variables_by_line(lines, functions)
    blanked = blank_out(source).split("\n")
    in_block_comment = False
    ordinals = {}
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if in_block_comment:
            in_block_comment = "*/" not in stripped
            continue
        if stripped.startswith("/*"):
            in_block_comment = "*/" not in stripped
            continue
        function = functions[number]
        if SKIP_LINE.match(line) or not stripped:
            continue
        if function_filter and not re.search(function_filter, function):
            continue
        if number in never and never[number] is None:
            continue  # the body of a branch that no run takes
        code = code_part(line)
        found = []  # (kind, start, end, new text, lines replaced)
        # Binary operators only: the code is clang-formatted, so a binary
        # operator has a blank on each side, where template brackets, shifts,
        # arrows and unary signs have none.
        for old, new in SWAPS:
            for m in re.finditer(r"(?<= )" + re.escape(old) + r"(?= )", code):
                found.append((f"swap {old} {new}", m.start(), m.end(), new))
        for m in re.finditer(r"(?<![\w.$'])(\d+)(?![\w.'])", code):
            value = int(m.group(1))
            found.append((f"const {value}+1", m.start(), m.end(), str(value + 1)))
            if value > 0:
                found.append((f"const {value}-1", m.start(), m.end(), str(value - 1)))
        m = re.match(r"^\s*(?:\} else )?if \(", code)
        if m:
            close = matching_paren(code, m.end() - 1)
            if close is not None:
                condition = code[m.end():close]
                found.append(("negate condition", m.end(), close, "!(" + condition + ")"))
        if re.match(r"^\s*return (true|false);", code):
            flipped = "false" if "true" in code else "true"
            s = code.index("return ") + 7
            found.append(("flip return", s, code.index(";"), flipped))
        if function:
            m = FAILURE_RETURN.search(code)
            raise_text = RAISE_BY_FOLDER.get(path.split("/")[0])
            if m and raise_text:
                found.append(("return to raise", m.start(), m.end(), raise_text))
        if (re.match(r"^\s*[\w:.\->\[\]()]+\s*(\(|[-+*/|&]?=|\+\+|--)", code) and
                code.rstrip().endswith(";") and not re.match(r"^\s*(return|const |auto |static )",
                                                             code)):
            found.append(("drop statement", 0, len(line), ""))
        # A character literal one code away, or in its other case.
        for m in re.finditer(r"(?<![\w])'(\\x[0-9a-fA-F]{1,2}|\\.|[^'\\])'", line.split("//")[0]):
            for other in char_neighbours(m.group(0)):
                found.append((f"char {m.group(0)} {other}", m.start(), m.end(), other))
        # A bit test written as a comparison.
        for m in re.finditer(r"\(([\w.\->\[\]]+) & ([\w:.\->\[\]]+)\) != 0", code):
            for op in (">", ">="):
                found.append((f"bit test as {op}", m.start(), m.end(),
                              f"{m.group(1)} {op} {m.group(2)}"))
        # One file-kind test for another.
        for m in re.finditer(r"\b(" + "|".join(STAT_MACROS) + r")\b", code):
            for other in STAT_MACROS:
                if other != m.group(1):
                    found.append((f"stat {m.group(1)} {other}", m.start(), m.end(), other))
        if function:
            blank = blanked[number - 1] if number - 1 < len(blanked) else code
            # The arguments of a call swapped, two neighbours at a time.
            for m in re.finditer(r"\b([A-Za-z_][\w:]*)\s*\(", blank):
                if m.group(1) in KEYWORDS or m.group(1).isupper() or m.group(1) == function:
                    continue
                close = matching_paren(blank, m.end() - 1)
                if close is None:
                    continue
                spans = split_arguments(blank, m.end() - 1, close)
                for (s1, e1), (s2, e2) in zip(spans, spans[1:]):
                    a, b = line[s1:e1], line[s2:e2]
                    if a.strip() and b.strip() and a.strip() != b.strip():
                        new = (line[s1:s1 + len(a) - len(a.lstrip())] + b.strip() + line[e1:s2] +
                               " " + a.strip())
                        found.append(("swap arguments", s1, e2, new))
            # A variable in place of another of the same type in scope.
            scope = variables[number]
            declared = DECLARATION.match(code)
            for m in re.finditer(r"(?<![\w.>:])([a-z_]\w*)\b(?!\s*\()", blank):
                name = m.group(1)
                if name not in scope or (declared and declared.start(3) == m.start()):
                    continue
                others = sorted(v for v, t in scope.items() if t == scope[name] and v != name)
                for other in others[:3]:
                    found.append(("replace variable", m.start(), m.end(), other))
        if number in never:
            # Only the test itself; the branch it guards never runs.
            found = [f for f in found if f[0] != "drop statement" and f[2] <= never[number]]
        made = set()
        for kind, s, e, new in found:
            mutated = line[:s] + new + line[e:]
            if mutated == line or mutated in made:
                continue  # no slip, or one that another kind wrote already
            made.add(mutated)
            yield mutant(path, number, 1, kind, function, line, mutated, ordinals)
        # Two neighbouring statements or if-blocks swapped.
        if function:
            unit = statement_units(lines, number)
            if unit:
                after = unit[1] + 1
                following = statement_units(lines, after) if after <= len(lines) else None
                # A test of the never mark moved is as unseen as one dropped.
                if following and any(n in never for n in range(unit[0], following[1] + 1)):
                    following = None
                if following and functions[after] == function:
                    first = lines[unit[0] - 1:unit[1]]
                    second = lines[following[0] - 1:following[1]]
                    if not (is_declaration(code_part(first[0])) and
                            is_declaration(code_part(second[0]))) and first != second:
                        yield mutant(path, number, len(first) + len(second), "swap statements",
                                     function, "\n".join(first + second),
                                     "\n".join(second + first), ordinals)


def mutant(path, number, count, kind, function, original, mutated, ordinals):
    place = (function, original.strip(), mutated.strip())
    ordinal = ordinals.get(place, 0)
    ordinals[place] = ordinal + 1
    m = {"file": path, "line": number, "lines": count, "kind": kind, "function": function,
         "original": original, "mutated": mutated, "ordinal": ordinal}
    if kind == "return to raise":
        m["include"] = RAISE_INCLUDE
    m["id"] = f"{path}:{number}:{key_of(m)}"
    return m


class Worker:
    def __init__(self, scratch, index, group, timeout, sanitize=False, test_jobs=4):
        self.tree = os.path.join(scratch, f"tree-{index}")
        self.build = os.path.join(scratch, f"build-{index}" + {
            None: "", "address": "-sanitized", "thread": "-thread-sanitized"}[sanitize])
        self.group = group
        self.timeout = timeout
        self.sanitize = sanitize
        self.test_jobs = test_jobs
        # Every tracked file afresh, so that the tests are today's and a slip
        # an interrupted run left behind is gone. A file whose bytes are
        # unchanged is left as it is, and is not rebuilt; a changed one is
        # written afresh with the current time, never its own, which may be
        # older than objects that an earlier run built from its old bytes.
        files = subprocess.run(["git", "ls-files"], cwd=ROOT, text=True, capture_output=True,
                               check=True).stdout.split("\n")
        for f in filter(None, files):
            source, copy = os.path.join(ROOT, f), os.path.join(self.tree, f)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            new = open(source, "rb").read()
            if not os.path.exists(copy) or open(copy, "rb").read() != new:
                with open(copy, "wb") as out:
                    out.write(new)
                shutil.copymode(source, copy)
        kind = {None: ["-DCMAKE_BUILD_TYPE=Release", "-DNOTESUM_SANITIZE=OFF"],
                "address": ["-DCMAKE_BUILD_TYPE=Debug", "-DNOTESUM_SANITIZE=ON"],
                "thread": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DNOTESUM_SANITIZE=OFF",
                           "-DNOTESUM_THREAD_SANITIZE=ON"]}[sanitize]
        subprocess.run(["cmake", "-S", self.tree, "-B", self.build, "-G", "Ninja"] + kind,
                       check=True, capture_output=True)
        self.compile()
        self.baseline = self.program_code()

    def program_code(self):
        """A hash of what the program executes and reads: its code and data
        sections, without the debug information, which records lines."""
        digest = hashlib.sha1()
        with tempfile.TemporaryDirectory() as work:
            for section in PROGRAM_SECTIONS:
                out = os.path.join(work, section.strip("."))
                subprocess.run(["objcopy", f"--dump-section={section}={out}",
                                os.path.join(self.build, "notesum"), os.path.join(work, "copy")],
                               capture_output=True)
                if os.path.exists(out):
                    digest.update(section.encode() + b"\0" + open(out, "rb").read())
        return digest.hexdigest()

    def compile(self, target=None):
        """Whether the build succeeds, and what it printed."""
        # Two compile jobs a worker: the machine is shared, and a slip
        # rebuilds one file.
        args = ["cmake", "--build", self.build, "-j", "2"] + (["--target", target] if target else [])
        result = subprocess.run(args, capture_output=True, text=True)
        return result.returncode == 0, result.stdout + result.stderr

    def ctest(self, args):
        env = dict(os.environ, **(sanitizer_environment(self.sanitize) if self.sanitize else {}))
        exclude = everyday_exclusion() if self.group == "test" else None
        args = ["ctest", "-j", str(self.test_jobs), "--stop-on-failure", "--timeout",
                str(self.timeout)] + args
        args += ["-LE", exclude] if exclude else ["-L", f"^{self.group}$"]
        if self.sanitize == "thread":
            args += ["-R", "Parallel"]  # the tests that run threads, as the tsan preset
        try:
            result = subprocess.run(args, capture_output=True, text=True, env=env,
                                    timeout=self.timeout * 4)
        except subprocess.TimeoutExpired:
            return "caught (timeout)"
        if result.returncode == 0:
            return "survived"
        self.failed = re.findall(r"Test +#\d+: (\S+) .*?\*\*\*(?:Failed|Timeout|Exception)",
                                 result.stdout)[:3]
        return "caught (sanitizer build)" if self.sanitize else "caught"

    def run(self, mutant):
        path = os.path.join(self.tree, mutant["file"])
        original = open(path).read()
        lines = original.split("\n")
        start = mutant["line"] - 1
        lines[start:start + mutant.get("lines", 1)] = mutant["mutated"].split("\n")
        if mutant.get("include"):
            lines.insert(0, mutant["include"])
        try:
            with open(path, "w") as f:
                f.write("\n".join(lines))
            # The program first: a slip that compiles to the very same
            # program needs no test, and it is the quickest build to compare.
            built, output = self.compile("notesum")
            if not built:
                return "invalid"
            if mutant["kind"] in SAME_TYPE_KINDS and "warning:" in output:
                return "invalid"  # another type: not a slip of this kind
            if not self.sanitize and self.program_code() == self.baseline:
                # The compiler made the very same program of it: no test can
                # tell them apart, and none needs to.
                return "same code"
            # The tests of the slip's own folder catch most slips, and they
            # build and run in a fraction of the time of the whole suite.
            folder = os.path.join(self.build, os.path.dirname(mutant["file"]))
            if os.path.isdir(folder) and self.compile_folder(mutant["file"]):
                outcome = self.ctest(["--test-dir", folder])
                if outcome != "survived":
                    return outcome
            built, output = self.compile()
            if not built:
                return "invalid"
            if mutant["kind"] in SAME_TYPE_KINDS and "warning:" in output:
                return "invalid"
            return self.ctest(["--test-dir", self.build])
        finally:
            with open(path, "w") as f:
                f.write(original)

    def compile_folder(self, file):
        """Builds the tests of the file's folder; false when none are known."""
        targets = FOLDER_TESTS.get(os.path.dirname(file))
        if not targets:
            return False
        return all(self.compile(t)[0] for t in targets)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", nargs="*", default=[], help="globs, e.g. 'fraction/*.cc'")
    parser.add_argument("--function", default=None, help="regex on the enclosing function")
    parser.add_argument("--group", default="test", choices=["test", "big"])
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 4),
                        help="workers, each with a scratch tree and build of its own")
    parser.add_argument("--test-jobs", type=int, default=4, help="tests a worker runs at once")
    parser.add_argument("--limit", type=int, default=0, help="a sample of this many slips")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=120,
                        help="seconds a test may take: a loaded machine slows the shared "
                        "loop's tests twentyfold, and a slow test is no caught slip")
    parser.add_argument("--sanitize", nargs="?", const="address", default=None,
                        choices=["address", "thread"],
                        help="build with AddressSanitizer and UBSan (the default), so that a slip "
                             "that only breaks memory safety or hits undefined behaviour is "
                             "caught, or with ThreadSanitizer (thread), which runs the tests "
                             "named Parallel and catches a slip that only makes a data race")
    parser.add_argument("--state", default=os.path.join(ROOT, "build", "mutate-state.jsonl"))
    parser.add_argument("--scratch", default=os.path.join(tempfile.gettempdir(), "notesum-mutate"))
    parser.add_argument("--list", action="store_true", help="list the slips and stop")
    parser.add_argument("--skip-listed", action="store_true",
                        help="do not try the slips the equivalents file settles: a survivor "
                             "runs the whole suite, most of a run's time; the report counts "
                             "them apart")
    parser.add_argument("--stale-equivalents", action="store_true",
                        help="list the rows of the equivalents file that match no slip of the "
                             "current sources, and stop")
    parser.add_argument("--report-only", action="store_true",
                        help="print the report of what --state holds, trying nothing")
    parser.add_argument("--merge", nargs="*", default=[], metavar="STATE",
                        help="later results of the same slips, e.g. a --recheck or --sanitize "
                             "run, that override those in --state in the report")
    parser.add_argument("--recheck", default=None, metavar="OLD_STATE",
                        help="try only the slips that survived in OLD_STATE and are not listed "
                             "as equivalent, found again in the current sources by their line's "
                             "text, wherever it moved")
    args = parser.parse_args()

    if args.stale_equivalents:
        keys = {key_of(m) for f in product_files([]) for m in mutants_of(f, None)}
        rows = equivalents()
        stale = [k for k in rows if k not in keys]
        for k in stale:
            print(f"{k} {rows[k]}")
        print(f"{len(stale)} of {len(rows)} keys match no slip")
        return
    mutants = [m for f in product_files(args.files) for m in mutants_of(f, args.function)]
    random.Random(args.seed).shuffle(mutants)
    if args.recheck:
        # What survived and is not settled as equivalent, by key: the same
        # place wherever its line moved.
        settled = set(equivalents())
        survivors = set()
        for line in open(args.recheck):
            entry = json.loads(line)
            if entry["outcome"] == "survived" and key_of(entry) not in settled:
                survivors.add(key_of(entry))
        mutants = [m for m in mutants if key_of(m) in survivors]
    if args.limit:
        mutants = mutants[:args.limit]
    if args.list:
        for m in mutants:
            print(f"{key_of(m)} {m['id']} [{m['kind']}] in {m['function']}: "
                  f"{m['mutated'].strip()}")
        print(f"{len(mutants)} slips")
        return
    done = {}
    if os.path.exists(args.state):
        for line in open(args.state):
            entry = json.loads(line)
            done[entry["id"]] = entry
    for later in args.merge:
        for line in open(later):
            entry = json.loads(line)
            if entry["id"] in done and done[entry["id"]]["mutated"] == entry["mutated"]:
                done[entry["id"]] = entry
    todo = [m for m in mutants if m["id"] not in done or
            done[m["id"]]["mutated"] != m["mutated"]]
    if args.skip_listed:
        settled = equivalents()
        todo = [m for m in todo if key_of(m) not in settled]
    if args.report_only:
        report(mutants, done, args.skip_listed)
        return
    print(f"{len(mutants)} slips, {len(mutants) - len(todo)} done before, {len(todo)} to try",
          file=sys.stderr)
    os.makedirs(os.path.dirname(os.path.abspath(args.state)), exist_ok=True)
    lock = threading.Lock()
    queue = list(todo)
    started = time.monotonic()

    def work(index):
        worker = Worker(args.scratch, index, args.group, args.timeout, args.sanitize,
                        args.test_jobs)
        while True:
            with lock:
                if not queue:
                    return
                mutant = queue.pop(0)
            worker.failed = []
            began = time.monotonic()
            outcome = worker.run(mutant)
            with lock:
                entry = dict(mutant, outcome=outcome, failed=worker.failed,
                             seconds=round(time.monotonic() - began, 1))
                done[mutant["id"]] = entry
                with open(args.state, "a") as f:
                    f.write(json.dumps(entry) + "\n")
                print(f"{len(done)}: {outcome:<16} {mutant['id']} [{mutant['kind']}]",
                      file=sys.stderr)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(min(args.jobs, len(todo)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report(mutants, done, args.skip_listed, wall=time.monotonic() - started, jobs=len(threads))


KEY = re.compile(r"^[0-9a-f]{10}$")


def parse_equivalents(text):
    """The slips settled as equivalent, by key, with their reasons: a row is
    its keys, joined by commas, and the one reason that settles them all."""
    equivalent = {}
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        keys, _, reason = line.strip().partition(" ")
        for key in keys.split(","):
            if not KEY.match(key) or not reason.strip():
                raise ValueError(f"{EQUIVALENTS}:{number}: not '<key>[,<key>...] <reason>'")
            if key in equivalent:
                raise ValueError(f"{EQUIVALENTS}:{number}: {key} is settled twice")
            equivalent[key] = reason.strip()
    return equivalent


def equivalents():
    if not os.path.exists(EQUIVALENTS):
        return {}
    with open(EQUIVALENTS) as f:
        return parse_equivalents(f.read())


def everyday_exclusion():
    """The labels the everyday test preset leaves out (the slow group, the
    package and source checks), as its filter says."""
    with open(PRESETS) as f:
        presets = json.load(f)
    for preset in presets.get("testPresets", []):
        if preset["name"] == "test":
            return preset["filter"]["exclude"]["label"]
    raise ValueError("CMakePresets.json has no test preset")


def duration(seconds):
    minutes, seconds = divmod(int(round(seconds)), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min {seconds:02d} s" if hours else f"{minutes} min {seconds:02d} s"


def report(mutants, done, skip_listed=False, wall=None, jobs=0):
    equivalent = equivalents()
    counts = {"caught": 0, "survived": 0, "equivalent": 0, "invalid": 0, "sanitizer": 0,
              "untried": 0, "not run": 0}
    survivors = []
    same_code = []
    for m in mutants:
        outcome = done.get(m["id"], {}).get("outcome", "not run")
        if outcome.startswith("caught"):
            counts["caught"] += 1
            counts["sanitizer"] += outcome == "caught (sanitizer build)"
        elif outcome == "invalid":
            counts["invalid"] += 1
        elif outcome == "same code":
            counts["equivalent"] += 1
            same_code.append(m)
        elif outcome == "survived" and key_of(m) in equivalent:
            counts["equivalent"] += 1
        elif outcome == "survived":
            counts["survived"] += 1
            survivors.append(m)
        elif skip_listed and key_of(m) in equivalent:
            counts["untried"] += 1
        else:
            counts["not run"] += 1
    tried = counts["caught"] + counts["survived"] + counts["equivalent"]
    listed = sum(1 for m in mutants if key_of(m) in equivalent and
                 done.get(m["id"], {}).get("outcome") == "survived")
    print(f"slips tried: {tried} (and {counts['invalid']} that do not compile or change a type)")
    print(f"caught: {counts['caught']} ({counts['sanitizer']} of them only in the sanitizer "
          f"build), equivalent: {counts['equivalent']} ({len(same_code)} compile to the same "
          f"program, {listed} by a reason in the equivalents file), "
          f"survived: {counts['survived']}")
    if counts["untried"]:
        print(f"not tried, settled by a reason in the equivalents file: {counts['untried']}")
    if counts["not run"]:
        print(f"not run yet: {counts['not run']}")
    keys = {key_of(m) for m in mutants}
    print(f"equivalents file: {len(equivalent)} keys, {sum(k in keys for k in equivalent)} of "
          f"them name a slip of this run")
    if wall is not None:
        print(f"wall time of this run: {duration(wall)} ({jobs} workers, "
              f"{len(mutants)} slips in scope)")
    spent = sum(done.get(m["id"], {}).get("seconds", 0) for m in mutants)
    if spent:
        print(f"time the slips in scope took, summed over workers and resumed runs: "
              f"{duration(spent)}")
    for m in same_code:
        print(f"equivalent {key_of(m)} {m['id']} [{m['kind']}]: compiles to the same program")
    for m in mutants:
        if key_of(m) in equivalent and done.get(m["id"], {}).get("outcome") == "survived":
            print(f"equivalent {key_of(m)} {m['id']} [{m['kind']}]: {equivalent[key_of(m)]}")
    for m in survivors:
        print(f"\nsurvived {key_of(m)} {m['id']} [{m['kind']}] in {m['function']}")
        sys.stdout.writelines(difflib.unified_diff(
            [m["original"] + "\n"], [m["mutated"] + "\n"], f"a/{m['file']}", f"b/{m['file']}",
            n=0, lineterm="\n"))


if __name__ == "__main__":
    main()
