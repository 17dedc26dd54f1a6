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
GTEST_SKIP = re.compile(r'^(.+:\d+): Skipped$')
GTEST_SKIPPED = re.compile(r'^\[  SKIPPED \] (\S+) \(\d+ ms\)$')
# The summary of a run in brief output (the sanitizer build's shards), whose
# skips are named by where they were raised, not by their test.
GTEST_SKIPPED_COUNT = re.compile(r'^\[  SKIPPED \] (\d+) tests?\.$')
SCRIPT_SKIP = re.compile(r'^skipped: (.+)$', re.IGNORECASE)


def skips_of(log_lines):
    """(test name, reason) for each skip in the log, in order."""
    found = []
    ctest_name = None
    pending = None  # (where, reason lines) of a Google Test skip being read
    gtest_skips = brief_count = 0
    first_output = None

    def close_pending(name=None):
        nonlocal pending, gtest_skips
        where, lines = pending
        lines = [part.strip() for part in lines if part.strip()]
        if name is None:
            # Brief output: what follows the reason's first line may be any
            # later test's output.
            lines = lines[:1]
        found.append((name or '%s (%s)' % (ctest_name, where), ' '.join(lines)))
        pending = None
        gtest_skips += 1

    for line in log_lines:
        line = line.rstrip('\n')
        start = TEST_START.match(line)
        if start:
            ctest_name, pending, first_output = start.group(1), None, None
            gtest_skips = brief_count = 0
            continue
        if ctest_name is None:
            continue
        skip = GTEST_SKIP.match(line)
        skipped = GTEST_SKIPPED.match(line)
        if pending is not None:
            if skipped:
                close_pending(skipped.group(1))
                continue
            # In brief output no name follows the reason: it ends where other
            # output begins.
            if line == '<end of output>' or line.startswith('[') or skip:
                close_pending()
            else:
                pending[1].append(line)
                continue
        if line == '<end of output>':
            # A script test that CTest counts as skipped by its exit code.
            script = SCRIPT_SKIP.match(first_output or '')
            if script and not gtest_skips:
                found.append((ctest_name, script.group(1).strip()))
            elif brief_count > gtest_skips:
                found.append((ctest_name, ''))
            ctest_name = None
            continue
        if skip:
            pending = (skip.group(1).rsplit('/', 1)[-1], [])
            continue
        count = GTEST_SKIPPED_COUNT.match(line)
        if count:
            brief_count = int(count.group(1))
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
