#!/usr/bin/env python3
"""tools/skipreasons.py on CTest logs written here: each skip is found with
its reason, in tests run one per process, in shards and in scripts, and a
skip without a reason fails."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import skipreasons  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'skipreasons.py')


def block(number, name, output):
    """One test's record as CTest writes it into LastTest.log."""
    return ('%d/9 Testing: %s\n%d/9 Test: %s\nCommand: "x"\nDirectory: /b\n'
            '"%s" start time: Dec 16 06:15 UTC\nOutput:\n'
            '----------------------------------------------------------\n'
            '%s<end of output>\nTest time =   0.03 sec\n'
            '----------------------------------------------------------\nTest Passed.\n'
            '"%s" end time: Dec 16 06:15 UTC\n\n' % (number, name, number, name, name, output, name))


def gtest(name, reason_lines, passed=''):
    out = '[ RUN      ] %s\nx_test.cpp:12: Skipped\n' % name
    out += ''.join(line + '\n' for line in reason_lines)
    out += '[  SKIPPED ] %s (3 ms)\n' % name
    return out + passed


class SkipReasons(unittest.TestCase):
    def run_script(self, text):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, 'LastTest.log')
            with open(path, 'w', encoding='utf-8') as log:
                log.write(text)
            return subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)

    def test_skips_of_each_kind_are_found_with_their_reasons(self):
        cases = [
            ('one test per process',
             block(1, 'A.One', gtest('A.One', ['needs root'])),
             [('A.One', 'needs root')]),
            ('a reason over two lines',
             block(1, 'A.Two', gtest('A.Two', ['the device node needs root;', 'the FIFO was tried'])),
             [('A.Two', 'the device node needs root; the FIFO was tried')]),
            ('a shard with two skips among passes',
             block(1, 'test_x.shard0', '[ RUN      ] B.Ok\n[       OK ] B.Ok (1 ms)\n' +
                   gtest('B.One', ['first']) + gtest('B.Two', ['second'])),
             [('B.One', 'first'), ('B.Two', 'second')]),
            ('a script skipped by its exit code',
             block(1, 'nonroot.EndToEnd', 'skipped: the pass needs root\n'),
             [('nonroot.EndToEnd', 'the pass needs root')]),
            ('a shard in brief output, which names a skip by where it was raised',
             block(1, 'test_x.shard2', '/src/tests/x_test.cpp:217: Skipped\nstarted by the other tests\n'
                   'some output of a later test\n\n[==========] 72 tests from 38 test suites ran.\n'
                   '[  PASSED  ] 71 tests.\n[  SKIPPED ] 1 test.\n'),
             [('test_x.shard2 (x_test.cpp:217)', 'started by the other tests')]),
            ('a test that passed',
             block(1, 'C.Fine', '[ RUN      ] C.Fine\n[       OK ] C.Fine (1 ms)\n'),
             []),
            ('a skip without a reason',
             block(1, 'D.Bare', gtest('D.Bare', [''])),
             [('D.Bare', '')]),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(skipreasons.skips_of(text.splitlines(True)), expected)

    def test_the_list_is_printed_and_a_skip_without_a_reason_fails(self):
        good = block(1, 'A.One', gtest('A.One', ['needs root']))
        result = self.run_script(good)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('A.One: needs root', result.stdout)

        result = self.run_script(good + block(2, 'D.Bare', gtest('D.Bare', [])))
        self.assertEqual(result.returncode, 1)
        self.assertIn('D.Bare: NO REASON GIVEN', result.stdout)

        self.assertEqual(self.run_script(block(1, 'C.Fine', '[       OK ] C.Fine (1 ms)\n')).stdout, '')


if __name__ == '__main__':
    unittest.main()
