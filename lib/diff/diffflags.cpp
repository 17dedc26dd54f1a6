// The diff flag parser.
#include "lib/diff/diffflags.h"

#include "lib/support/strbuf.h"

// One pass over the text, left to right, switches on each character and overwrites the field it
// governs, so the last letter for a field wins and unknown characters are skipped. All four fields
// are reset first, so a reused object keeps nothing of an earlier parse. Digits build the context
// width wherever they stand: "1u2" gives 12.
void DiffFlags::Parse(const char *text)
{
    type = Normal;
    sequencer = Lines;
    lineEndMode = 0;
    context = 0;
    // Null leaves before the digit check, so context stays 0, while an empty text ends with -1.
    if (!text)
        return;

    bool digits = false;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case 'c':
        case 'C':
            type = Context;
            break;
        case 'u':
        case 'U':
            type = Unified;
            break;
        case 'n':
            type = Rcs;
            break;
        case 'h':
        case 'H':
            type = Html;
            sequencer = Words;
            break;
        case 'v':
            type = Html;
            sequencer = CharClasses;
            break;
        case 's':
            type = Summary;
            break;
        case 'l':
            sequencer = LinesIgnoreEnd;
            break;
        case 'b':
            sequencer = LinesIgnoreSpace;
            break;
        case 'w':
            sequencer = LinesIgnoreAllSpace;
            break;
        case 'g':
        case 'G':
            // g and x combine to 4 in either order.
            lineEndMode = lineEndMode == 3 ? 4 : 1;
            break;
        case 't':
        case 'T':
            lineEndMode = 2;
            break;
        case 'x':
        case 'X':
            lineEndMode = lineEndMode == 1 ? 4 : 3;
            break;
        default:
            if (*p >= '0' && *p <= '9') {
                // Saturates instead of wrapping on absurd digit runs.
                const int digit = *p - '0';
                // The test precedes the multiplication, so nothing overflows: 214748364 followed
                // by 7 gives exactly 2147483647, followed by 8 it saturates.
                context = context > (0x7fffffff - digit) / 10 ? 0x7fffffff : context * 10 + digit;
                digits = true;
            }
            break;
        }
    }
    // Keeps "u0" (no context) apart from "u", whose -1 becomes 3 in ContextLines.
    if (!digits)
        context = -1;
}

void DiffFlags::ParseText(const StrPtr &text)
{
    // The text may hold a NUL before its end; the parser stops there as a C
    // text would.
    StrBuf copy;
    copy.Set(text);
    Parse(copy.Text());
}
