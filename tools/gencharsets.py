#!/usr/bin/env python3
"""Generates the code tables of the character-set converters (lib/i18n/charsetmap*.cpp).

Run at development time from the repository root:

    python3 tools/gencharsets.py            # writes the tables
    python3 tools/gencharsets.py --check    # fails when a committed table is stale

Sources:
  * the single-byte code pages, cp949, cp936 and cp950 come from Python's codecs;
  * Shift-JIS comes from glibc's WINDOWS-31J charmap and EUC-JP from glibc's
    EUC-JP-MS charmap (/usr/share/i18n/charmaps, gzipped). A charmap line marked
    %IRREVERSIBLE% is a second code of a character: it is read, never written.

Every table is an array of (key, value) pairs of 16-bit values sorted by key; the
converters search it with a binary search. The few places where our converters
differ from these sources are listed below as plain data, each with its reason.
User-defined (private-use) areas are not in the tables: the converters compute
them, so the generator drops them from its sources.
"""

import argparse
import codecs
import gzip
import os
import re
import sys

CHARMAP_DIR = '/usr/share/i18n/charmaps'
OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib', 'i18n')

# ---------------------------------------------------------------------------
# Single-byte code pages: (table index, Python codec, first byte covered).
# The index is the converters' table number; bytes below 0x80 are ASCII in all.
# The ISO 8859 tables start at 0xA0: their 0x80-0x9F are C1 controls, which the
# converters treat as untranslatable.
SIMPLE_TABLES = [
    (0, 'cp437', 0x80),        # winoem
    (1, 'mac_roman', 0x80),    # macosroman
    (2, 'iso8859_15', 0xA0),
    (3, 'iso8859_5', 0xA0),
    (4, 'koi8_r', 0x80),
    (5, 'cp1251', 0x80),
    (6, 'cp1252', 0x80),       # winansi
    (7, 'cp850', 0x80),
    (8, 'cp858', 0x80),
    (9, 'cp1253', 0x80),
    (10, 'iso8859_7', 0xA0),   # the 2003 edition: euro A4, drachma A5, ypogegrammeni AA
    (11, 'cp737', 0x80),
    (12, 'cp1250', 0x80),
    (13, 'cp852', 0x80),
    (14, 'iso8859_2', 0xA0),
]

# ---------------------------------------------------------------------------
# Deviations from the sources, as data.

# Code page 932 reads the single bytes A0 and FD-FF as these private-use
# characters; glibc's charmap leaves them out. Both directions keep them so that
# such bytes survive a round trip.
SJIS_EXTRA_SINGLE = {0xA0: 0xF8F0, 0xFD: 0xF8F1, 0xFE: 0xF8F2, 0xFF: 0xF8F3}

# Characters written as an existing code although that code reads as something
# else: YEN SIGN and OVERLINE are what 5C and 7E show in JIS X 0201 fonts, so
# Japanese text keeps them as those bytes instead of failing.
SJIS_EXTRA_WRITE = {0x00A5: 0x5C, 0x203E: 0x7E}
EUCJP_EXTRA_WRITE = {0x00A5: 0x5C, 0x203E: 0x7E,
                     # BROKEN BAR: the JIS X 0212 code 2243 (8F A2 C3), which
                     # EUC-JP-MS reads as FULLWIDTH BROKEN BAR.
                     0x00A6: 0x2243}

# EUC-JP mirrors code page 932's extra single bytes after 8E (keys A0, FD-FF),
# in both directions, so that text converted from Shift-JIS converts back.
EUCJP_EXTRA_KANA = {0xA0: 0xF8F0, 0xFD: 0xF8F1, 0xFE: 0xF8F2, 0xFF: 0xF8F3}

# cp936 is Windows code page 936: GBK plus the euro sign as the single byte 80.
CP936_EXTRA = {0x80: 0x20AC}

# Code page 950 holds eight box-drawing characters twice (A27E-A2A7 and F9E9-F9FD);
# Windows writes them as the F9xx codes, where Python's codec picks the A2xx ones.
def cp950_preferred(cp, candidates):
    if 0x2500 <= cp <= 0x257F:
        high = [c for c in candidates if c >= 0xF900]
        if len(high) == 1:
            return high[0]
    return None

# Python's cp950 adds the ETEN extensions C6A1-C7FC (kana and the like); Windows
# code page 950 keeps that range for user-defined characters, so they are left
# out.
def cp950_excluded(code):
    lead, trail = code >> 8, code & 0xFF
    return (lead == 0xC6 and trail >= 0xA1) or lead in (0xC7, 0xC8)

# User-defined areas, computed by the converters rather than looked up.
def sjis_user_defined(code):
    return 0xF0 <= (code >> 8) <= 0xF9

def eucjp_user_defined(code):
    # Two-byte rows 85-94 (F5A1-FEFE) and the same rows after 8F.
    return code > 0xFF and (code >> 8) >= 0xF5

# ---------------------------------------------------------------------------

class Table:
    """One direction of a code: key -> value, one value per key."""

    def __init__(self, name):
        self.name = name
        self.rows = {}

    def add(self, key, value, replace=False):
        if not (0 <= key <= 0xFFFF and 0 <= value <= 0xFFFF):
            raise ValueError('%s: %x -> %x out of range' % (self.name, key, value))
        old = self.rows.get(key)
        if old is not None and old != value and not replace:
            raise ValueError('%s: key %04x maps to both %04x and %04x' % (self.name, key, old, value))
        self.rows[key] = value

    def sorted_rows(self):
        return sorted(self.rows.items())


def read_charmap(name):
    """Yields (code point, byte string, reversible) for each line of a glibc charmap."""
    path = os.path.join(CHARMAP_DIR, name + '.gz')
    line_re = re.compile(r'^(%IRREVERSIBLE%)?<U([0-9A-Fa-f]{4,8})>\s+((?:/x[0-9a-fA-F]{2})+)\s')
    in_map = False
    with gzip.open(path, 'rt', encoding='ascii', errors='replace') as f:
        for line in f:
            if line.startswith('CHARMAP'):
                in_map = True
                continue
            if line.startswith('END CHARMAP'):
                break
            if not in_map:
                continue
            m = line_re.match(line)
            if not m:
                if line.startswith('<U') and '..' in line.split()[0]:
                    raise ValueError('%s: ranges are not supported: %s' % (name, line.strip()))
                continue
            cp = int(m.group(2), 16)
            data = bytes(int(x, 16) for x in m.group(3).split('/x')[1:])
            yield cp, data, m.group(1) is None


def decode_one(codec, data):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    if len(text) != 1:
        return None
    return ord(text)


def encode_one(codec, cp):
    try:
        data = chr(cp).encode(codec)
    except UnicodeEncodeError:
        return None
    return int.from_bytes(data, 'big')


def build_simple():
    tables = []
    for index, codec, first in SIMPLE_TABLES:
        to_uni = []
        from_uni = Table('simple %d from unicode' % index)
        for b in range(first, 0x100):
            cp = decode_one(codec, bytes([b]))
            if cp is None or cp > 0xFFFF:
                to_uni.append(0xFFFD)
                continue
            to_uni.append(cp)
            from_uni.add(cp, b)
        tables.append((index, codec, first, to_uni, from_uni))
    return tables


def build_shiftjis():
    to_uni = Table('shiftjis to unicode')
    from_uni = Table('unicode to shiftjis')
    for cp, data, reversible in read_charmap('WINDOWS-31J'):
        code = int.from_bytes(data, 'big')
        if len(data) == 1:
            # ASCII and the half-width katakana; controls below 20 are passed
            # through without a lookup and 80 is a lead byte to the reader.
            if not (0x20 <= code <= 0x7F or 0xA1 <= code <= 0xDF):
                continue
        elif sjis_user_defined(code):
            continue
        to_uni.add(code, cp)
        if reversible:
            from_uni.add(cp, code)
    for code, cp in SJIS_EXTRA_SINGLE.items():
        to_uni.add(code, cp)
        from_uni.add(cp, code)
    for cp, code in SJIS_EXTRA_WRITE.items():
        from_uni.add(cp, code)
    return to_uni, from_uni


def sjis_to_jis(code):
    s1, s2 = code >> 8, code & 0xFF
    base = 0x70 if s1 < 0xA0 else 0xB0
    if s2 >= 0x9F:
        return ((s1 - base) * 2) << 8 | (s2 - 0x7E)
    return ((s1 - base) * 2 - 1) << 8 | (s2 - (0x20 if s2 >= 0x80 else 0x1F))


def build_eucjp():
    to_uni = Table('eucjp to unicode')
    from_uni = Table('unicode to eucjp')
    for cp, data, reversible in read_charmap('EUC-JP-MS'):
        if len(data) == 1:
            code = data[0]
            # ASCII only: the charmap's C1 controls are lead bytes to the reader.
            if not 0x20 <= code <= 0x7F:
                continue
        elif data[0] == 0x8E:
            code = data[1]
        elif data[0] == 0x8F:
            full = int.from_bytes(data[1:], 'big')
            if eucjp_user_defined(full):
                continue
            code = full - 0x8080
        else:
            code = int.from_bytes(data, 'big')
            # Rows 89-92 are taken from code page 932 below; 85-94 are user-defined.
            if eucjp_user_defined(code):
                continue
        to_uni.add(code, cp)
        if reversible:
            from_uni.add(cp, code)
    # NEC-selected IBM extensions: code page 932's ED40-EEFC in their JIS rows
    # 89-92 (F9A1-FCFE). Read only: the same characters are written as their
    # IBM extension codes in JIS X 0212 rows 83-84.
    for cp, data, reversible in read_charmap('WINDOWS-31J'):
        code = int.from_bytes(data, 'big')
        if len(data) == 2 and 0xED40 <= code <= 0xEEFC:
            to_uni.add(sjis_to_jis(code) | 0x8080, cp)
    for code, cp in EUCJP_EXTRA_KANA.items():
        to_uni.add(code, cp)
        from_uni.add(cp, code)
    for cp, code in EUCJP_EXTRA_WRITE.items():
        from_uni.add(cp, code)
    return to_uni, from_uni


def build_python_dbcs(codec, name, leads, excluded=lambda code: False, extra=None,
                      preferred=lambda cp, candidates: None):
    to_uni = Table(name + ' to unicode')
    from_uni = Table('unicode to ' + name)
    for lead in leads:
        for trail in range(0x40, 0xFF):
            code = lead << 8 | trail
            if excluded(code):
                continue
            cp = decode_one(codec, bytes([lead, trail]))
            if cp is None or cp > 0xFFFF:
                continue
            to_uni.add(code, cp)
    for code, cp in (extra or {}).items():
        to_uni.add(code, cp)
    # One code per character: the code the codec writes, or the only one.
    by_cp = {}
    for code, cp in to_uni.rows.items():
        by_cp.setdefault(cp, []).append(code)
    for cp, candidates in by_cp.items():
        if len(candidates) == 1:
            from_uni.add(cp, candidates[0])
            continue
        written = preferred(cp, candidates) or encode_one(codec, cp)
        if written not in candidates:
            raise ValueError('%s: U+%04X has codes %s and the codec writes %s' %
                             (name, cp, [hex(c) for c in candidates], written))
        from_uni.add(cp, written)
    return to_uni, from_uni


# ---------------------------------------------------------------------------
# Output

HEADER = '''// Generated by tools/gencharsets.py from {source}. Do not edit.
#include "lib/i18n/charsetmaps.h"

'''


def format_rows(rows, per_line=8):
    lines = []
    for i in range(0, len(rows), per_line):
        chunk = rows[i:i + per_line]
        lines.append('    ' + ' '.join('{0x%04x, 0x%04x},' % kv for kv in chunk))
    return '\n'.join(lines)


def format_values(values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append('    ' + ' '.join('0x%04x,' % v for v in values[i:i + per_line]))
    return '\n'.join(lines)


def emit_pair(prefix, to_uni, from_uni):
    out = []
    for table, name in ((to_uni, prefix + 'ToUnicode'), (from_uni, 'UnicodeTo' + prefix)):
        rows = table.sorted_rows()
        out.append('const CharSetMapEntry %sMap[] = {\n%s\n};\n' % (name, format_rows(rows)))
        out.append('const int %sCount = %d;\n\n' % (name, len(rows)))
    return ''.join(out)


def render_all():
    files = {}

    body = [HEADER.format(source="Python's single-byte codecs")]
    simple = build_simple()
    for index, codec, first, to_uni, from_uni in simple:
        body.append('// Table %d: %s\n' % (index, codec))
        body.append('static const CharSetMapEntry simpleFrom%d[] = {\n%s\n};\n' %
                    (index, format_rows(from_uni.sorted_rows())))
        body.append('static const uint16_t simpleTo%d[] = {\n%s\n};\n\n' %
                    (index, format_values(to_uni)))
    body.append('const SimpleCharSetTable SimpleCharSetTables[SimpleCharSetTableCount] = {\n')
    for index, codec, first, to_uni, from_uni in simple:
        body.append('    {simpleFrom%d, %d, simpleTo%d, 0x%02x},\n' %
                    (index, len(from_uni.rows), index, first))
    body.append('};\n')
    files['charsetmapsimple.cpp'] = ''.join(body)

    files['charsetmapshiftjis.cpp'] = (HEADER.format(source="glibc's WINDOWS-31J charmap") +
                                       emit_pair('ShiftJis', *build_shiftjis()))
    files['charsetmapeucjp.cpp'] = (HEADER.format(source="glibc's EUC-JP-MS and WINDOWS-31J charmaps") +
                                    emit_pair('EucJp', *build_eucjp()))
    files['charsetmapcp949.cpp'] = (HEADER.format(source="Python's cp949 codec") +
                                    emit_pair('Cp949', *build_python_dbcs('cp949', 'cp949', range(0x81, 0xFF))))
    files['charsetmapcp936.cpp'] = (HEADER.format(source="Python's gbk codec") +
                                    emit_pair('Cp936', *build_python_dbcs('gbk', 'cp936', range(0x81, 0xFF),
                                                                          extra=CP936_EXTRA)))
    files['charsetmapcp950.cpp'] = (HEADER.format(source="Python's cp950 codec") +
                                    emit_pair('Cp950', *build_python_dbcs('cp950', 'cp950', range(0x81, 0xFF),
                                                                          excluded=cp950_excluded,
                                                                          preferred=cp950_preferred)))
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--check', action='store_true', help='compare with the committed files')
    parser.add_argument('--out', default=OUT_DIR, help='output directory')
    args = parser.parse_args()

    files = render_all()
    stale = []
    for name, text in sorted(files.items()):
        path = os.path.join(args.out, name)
        if args.check:
            try:
                with open(path, encoding='ascii') as f:
                    if f.read() != text:
                        stale.append(name)
            except FileNotFoundError:
                stale.append(name)
            continue
        with open(path, 'w', encoding='ascii', newline='\n') as f:
            f.write(text)
        print('wrote %s' % os.path.normpath(path))
    if stale:
        print('stale: ' + ', '.join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
