#!/usr/bin/env python3
"""Tests of tools/include_graph.py: which includes go the wrong way, and the
cycles among headers."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_graph  # noqa: E402


class IncludeGraphTest(unittest.TestCase):
    def test_an_include_goes_down_or_stays_in_its_folder(self):
        graph = {
            "errors/never.h": ["errors/errors.h"],
            "fraction/fraction.cc": ["fraction/fraction.h", "errors/errors.h"],
            "parse/note_line.h": ["fraction/fraction.h", "app/files.h"],
            "fraction/fraction_test.cc": ["testing/plain_total.h"],
            "app/run.cc": ["parse/note_line.h", "testing/plain_total.h"],
            "app/run_test.cc": ["testing/test_process.h", "fuzz/x.h"],
            "app/end_to_end.h": ["testing/test_process.h"],
            "testing/plain_total.cc": ["app/run.h"],
            "bench/generate.cc": ["fuzz/x.h", "testing/plain_total.h"],
        }
        self.assertEqual(sorted(include_graph.wrong_way(graph)), [
            ("app/run.cc", "testing/plain_total.h"),
            ("app/run_test.cc", "fuzz/x.h"),
            ("fraction/fraction_test.cc", "testing/plain_total.h"),
            ("parse/note_line.h", "app/files.h"),
        ])

    def test_each_cycle_of_headers_once(self):
        graph = {
            # Entered from a header outside it, which is no part of it.
            "app/0.h": ["app/a.h"],
            "app/a.h": ["app/b.h"], "app/b.h": ["app/c.h", "app/d.h"], "app/c.h": ["app/a.h"],
            "app/d.h": [], "app/e.h": ["app/e.h"], "app/a.cc": ["app/a.h"],
        }
        self.assertEqual(sorted(include_graph.cycles(graph)),
                         [["app/a.h", "app/b.h", "app/c.h", "app/a.h"], ["app/e.h", "app/e.h"]])
        self.assertEqual(include_graph.cycles({"app/a.h": ["app/b.h"], "app/b.h": []}), [])


if __name__ == "__main__":
    unittest.main()
