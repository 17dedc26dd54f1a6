#!/usr/bin/env python3
"""Lists the tests a CTest run skipped, each with the reason it gave.

    tools/skipreasons.py BUILD/Testing/Temporary/LastTest.log

A Google Test skip prints "<file>:<line>: Skipped", its reason on the lines
after, then "[  SKIPPED ] <name> (<n> ms)"; a script test that CTest counts as
skipped by its exit code says why in a line starting with "skipped:". The
reasons of every skipped test (whole executables run as shards included) are
printed; a skip without a reason makes the exit status 1.
"""
import re
import sys

TEST_START = re.compile(r'^\d+/\d+ Test: (.+)$')
GTEST_SKIP = re.compile(r'^.+:\d+: Skipped$')
GTEST_SKIPPED = re.compile(r'^\[  SKIPPED \] (\S+) \(\d+ ms\)$')
SCRIPT_SKIP = re.compile(r'^skipped: (.+)$', re.IGNORECASE)


def skips_of(log_lines):
    """(test name, reason) for each skip in the log, in order."""
    found = []
    ctest_name = None
    reason = None  # the lines of a Google Test skip's reason while they are read
    gtest_skips = 0
    first_output = None
    for line in log_lines:
        line = line.rstrip('\n')
        start = TEST_START.match(line)
        if start:
            ctest_name, reason, gtest_skips, first_output = start.group(1), None, 0, None
            continue
        if ctest_name is None:
            continue
        if line == '<end of output>':
            # A script test that CTest counts as skipped by its exit code.
            script = SCRIPT_SKIP.match(first_output or '')
            if script and not gtest_skips:
                found.append((ctest_name, script.group(1).strip()))
            ctest_name = None
            continue
        if GTEST_SKIP.match(line):
            reason = []
            continue
        skipped = GTEST_SKIPPED.match(line)
        if skipped and reason is not None:
            found.append((skipped.group(1), ' '.join(part.strip() for part in reason if part.strip())))
            reason = None
            gtest_skips += 1
            continue
        if reason is not None:
            reason.append(line)
        elif line == 'Output:':
            first_output = ''
        elif first_output == '' and line and not line.startswith('---'):
            first_output = line
    return found


def main(argv):
    if len(argv) != 2:
        print('usage: tools/skipreasons.py LastTest.log', file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding='utf-8', errors='replace') as log:
            found = skips_of(log)
    except OSError as error:
        print('tools/skipreasons.py: %s' % error, file=sys.stderr)
        return 2
    if not found:
        return 0
    print('Skipped (%d), with their reasons:' % len(found))
    unexplained = 0
    for name, reason in sorted(found):
        if not reason:
            unexplained += 1
            reason = 'NO REASON GIVEN: a skip must say why (GTEST_SKIP() << "why")'
        print('    %s: %s' % (name, reason))
    return 1 if unexplained else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
