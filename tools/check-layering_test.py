#!/usr/bin/env python3
"""Tests of tools/check-layering.py on scratch trees: an upward include fails
the check in either form of include, a downward one and a system header
passes it.

    python3 tools/check-layering_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layering.py")

# Headers every scratch tree holds: one of a low area, one of a high one, and
# one named like a system header under the net area.
HEADERS = ["lib/support/strbuf.h", "lib/sys/filesys.h", "net/if.h"]


def run_check(files):
    """Writes the files (path -> text) into a scratch tree beside HEADERS and
    runs the check on it; returns (exit code, error output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in [(h, "#pragma once\n") for h in HEADERS] + list(files.items()):
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayeringTest(unittest.TestCase):
    def test_upward_includes_fail(self):
        cases = [
            ("quoted from the root", '#include "lib/sys/filesys.h"\n'),
            ("angle brackets", "#include <lib/sys/filesys.h>\n"),
            ("angle brackets, spaced", "  #  include   <lib/sys/filesys.h>\n"),
            ("quoted beside the file", '#include "../sys/filesys.h"\n'),
        ]
        for name, line in cases:
            with self.subTest(name):
                code, err = run_check({"lib/support/strbuf.cpp": "#pragma once\n" + line})
                self.assertEqual(code, 1, err)
                self.assertIn("lib/support/strbuf.cpp:2: lib/support includes lib/sys/filesys.h", err)

    def test_downward_and_outside_includes_pass(self):
        cases = [
            ("quoted, downward", '#include "lib/support/strbuf.h"\n'),
            ("angle brackets, downward", "#include <lib/support/strbuf.h>\n"),
            ("own area", "#include <lib/sys/filesys.h>\n"),
            ("a system header", "#include <string>\n#include <sys/stat.h>\n"),
        ]
        for name, line in cases:
            with self.subTest(name):
                code, err = run_check({"lib/sys/filesys.cpp": line})
                self.assertEqual(code, 0, err)

    def test_angled_name_the_tree_does_not_hold_is_a_system_header(self):
        # <net/if.h> exists here, so from platform it is an upward include;
        # <net/route.h> does not, so it is the system's.
        code, err = run_check({"platform/linux/socket.cpp": "#include <net/route.h>\n"})
        self.assertEqual(code, 0, err)
        code, err = run_check({"platform/linux/socket.cpp": "#include <net/if.h>\n"})
        self.assertEqual(code, 1, err)
        self.assertIn("platform includes net/if.h of net", err)


if __name__ == "__main__":
    unittest.main()
