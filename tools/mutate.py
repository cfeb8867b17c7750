#!/usr/bin/env python3
"""Mutation testing: does the suite catch a slip in the product code?

    tools/mutate.py [--files GLOB ...] [--function REGEX] [--group test|big]
                    [--jobs N] [--limit N] [--seed S] [--timeout SECONDS]
                    [--state FILE] [--scratch DIR] [--list] [--recheck OLD_STATE]
                    [--sanitize] [--merge STATE ...] [--report-only]

Applies one small slip at a time to the product sources (a relational or
equality operator swapped, && and || swapped, an integer constant moved by
one, a condition negated, a statement dropped, a returned bool flipped),
rebuilds incrementally, runs the chosen ctest group (the everyday one by
default, "big" for code that only the slow tests reach) and records whether a
test failed. A slip that compiles to the very same program (code and data
sections compared) is equivalent and needs no test. Each worker has a scratch
copy of the tree and a build folder of its own under --scratch, so the working
tree is never touched and an interrupted run leaves no slip behind. With
--sanitize the copies are built with AddressSanitizer and UBSan, which catch
slips that only break memory safety or hit undefined behaviour; use it with
--recheck on what survived the plain build.

Every result is appended to --state as it comes, so a second run with the
same --state skips what is done: runs are resumable. After tests are added,
--recheck OLD_STATE (with a new --state) tries again only what survived in
OLD_STATE. --seed and --limit pick
a reproducible sample. A slip that fails to compile is not counted. At the
end it prints the counts and each surviving slip as a diff with its key, a
hash of the file and of the line before and after that stays the same when
the line moves; slips listed by key in tools/mutants-equivalent.txt
("<key> <reason>") are reported as equivalent instead, with their reason.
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRODUCT_DIRS = ("fraction", "parse", "app", "errors")
# Test support, preload libraries and the entry line are not product code.
NOT_PRODUCT = re.compile(r"(_test\.cc|/main\.cc)$")
EQUIVALENTS = os.path.join(ROOT, "tools", "mutants-equivalent.txt")
PROGRAM_SECTIONS = (".text", ".rodata", ".data", ".data.rel.ro", ".init_array", ".fini_array",
                    ".eh_frame", ".gcc_except_table", ".tbss", ".bss")

SWAPS = [("<=", "<"), ("<", "<="), (">=", ">"), (">", ">="), ("==", "!="), ("!=", "=="),
         ("&&", "||"), ("||", "&&")]
FUNCTION = re.compile(r"^[A-Za-z_][\w:<>,*& ]*\b([A-Za-z_]\w*(?:::\w+)*)\s*\([^;]*$")
SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*|static_assert|namespace|template|using|case |default:)")


def sanitizer_environment():
    """What the asan test preset sets for its runs, so that a sanitized
    scratch build runs its tests as that preset does."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = json.load(f)
    for preset in presets.get("testPresets", []):
        if preset["name"] == "asan":
            return preset.get("environment", {})
    return {}


def key_of(mutant):
    text = "\0".join([mutant["file"], mutant["original"].strip(), mutant["mutated"].strip()])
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


def mutants_of(path, function_filter):
    lines = open(os.path.join(ROOT, path)).read().split("\n")
    function = ""
    in_block_comment = False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if in_block_comment:
            in_block_comment = "*/" not in stripped
            continue
        if stripped.startswith("/*"):
            in_block_comment = "*/" not in stripped
            continue
        if not line.startswith((" ", "\t", "}")):
            m = FUNCTION.match(line)
            if m:
                function = m.group(1)
        if SKIP_LINE.match(line) or not stripped:
            continue
        if function_filter and not re.search(function_filter, function):
            continue
        code = code_part(line)
        found = []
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
        if (re.match(r"^\s*[\w:.\->\[\]()]+\s*(\(|[-+*/|&]?=|\+\+|--)", code) and
                code.rstrip().endswith(";") and not re.match(r"^\s*(return|const |auto |static )",
                                                             code)):
            found.append(("drop statement", 0, len(line), ""))
        for index, (kind, s, e, new) in enumerate(found):
            mutated = line[:s] + new + line[e:]
            if mutated == line:
                continue
            yield {"id": f"{path}:{number}:{index}", "file": path, "line": number,
                   "kind": kind, "function": function, "original": line, "mutated": mutated}


class Worker:
    def __init__(self, scratch, index, group, timeout, sanitize=False):
        self.tree = os.path.join(scratch, f"tree-{index}")
        self.build = os.path.join(scratch, f"build-{index}" + ("-sanitized" if sanitize else ""))
        self.group = group
        self.timeout = timeout
        self.sanitize = sanitize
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
        kind = (["-DCMAKE_BUILD_TYPE=Debug", "-DNOTESUM_SANITIZE=ON"] if sanitize else
                ["-DCMAKE_BUILD_TYPE=Release", "-DNOTESUM_SANITIZE=OFF"])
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

    def compile(self):
        return subprocess.run(["cmake", "--build", self.build], capture_output=True).returncode == 0

    def run(self, mutant):
        path = os.path.join(self.tree, mutant["file"])
        original = open(path).read()
        lines = original.split("\n")
        lines[mutant["line"] - 1] = mutant["mutated"]
        try:
            with open(path, "w") as f:
                f.write("\n".join(lines))
            if not self.compile():
                return "invalid"
            if not self.sanitize and self.program_code() == self.baseline:
                # The compiler made the very same program of it: no test can
                # tell them apart, and none needs to.
                return "same code"
            exclude = "^(big|lintian)$" if self.group == "test" else None
            args = ["ctest", "--test-dir", self.build, "-j", "4", "--stop-on-failure",
                    "--timeout", str(self.timeout)]
            args += ["-LE", exclude] if exclude else ["-L", f"^{self.group}$"]
            env = dict(os.environ, **(sanitizer_environment() if self.sanitize else {}))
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
        finally:
            with open(path, "w") as f:
                f.write(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", nargs="*", default=[], help="globs, e.g. 'fraction/*.cc'")
    parser.add_argument("--function", default=None, help="regex on the enclosing function")
    parser.add_argument("--group", default="test", choices=["test", "big"])
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 4))
    parser.add_argument("--limit", type=int, default=0, help="a sample of this many slips")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=20, help="seconds a test may take")
    parser.add_argument("--sanitize", action="store_true",
                        help="build with AddressSanitizer and UBSan, so that a slip that only "
                             "breaks memory safety or hits undefined behaviour is caught")
    parser.add_argument("--state", default=os.path.join(ROOT, "build", "mutate-state.jsonl"))
    parser.add_argument("--scratch", default=os.path.join(tempfile.gettempdir(), "notesum-mutate"))
    parser.add_argument("--list", action="store_true", help="list the slips and stop")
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

    mutants = [m for f in product_files(args.files) for m in mutants_of(f, args.function)]
    random.Random(args.seed).shuffle(mutants)
    if args.recheck:
        # What survived and is not settled as equivalent.
        settled = set(equivalents())
        survivors = set()
        for line in open(args.recheck):
            entry = json.loads(line)
            if entry["outcome"] == "survived" and key_of(entry) not in settled:
                survivors.add((entry["original"].strip(), entry["mutated"].strip()))
        mutants = [m for m in mutants
                   if (m["original"].strip(), m["mutated"].strip()) in survivors]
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
    if args.report_only:
        report(mutants, done)
        return
    print(f"{len(mutants)} slips, {len(mutants) - len(todo)} done before, {len(todo)} to try",
          file=sys.stderr)
    os.makedirs(os.path.dirname(os.path.abspath(args.state)), exist_ok=True)
    lock = threading.Lock()
    queue = list(todo)

    def work(index):
        worker = Worker(args.scratch, index, args.group, args.timeout, args.sanitize)
        while True:
            with lock:
                if not queue:
                    return
                mutant = queue.pop(0)
            worker.failed = []
            outcome = worker.run(mutant)
            with lock:
                entry = dict(mutant, outcome=outcome, failed=worker.failed)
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
    report(mutants, done)


def equivalents():
    """The slips settled as equivalent, by key, with their reasons."""
    equivalent = {}
    if os.path.exists(EQUIVALENTS):
        for line in open(EQUIVALENTS):
            if line.strip() and not line.startswith("#"):
                key, _, reason = line.strip().partition(" ")
                equivalent[key] = reason
    return equivalent


def report(mutants, done):
    equivalent = equivalents()
    counts = {"caught": 0, "survived": 0, "equivalent": 0, "invalid": 0, "sanitizer": 0}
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
    tried = counts["caught"] + counts["survived"] + counts["equivalent"]
    print(f"slips tried: {tried} (and {counts['invalid']} that do not compile)")
    print(f"caught: {counts['caught']} ({counts['sanitizer']} of them only in the sanitizer "
          f"build), equivalent: {counts['equivalent']}, survived: {counts['survived']}")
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
