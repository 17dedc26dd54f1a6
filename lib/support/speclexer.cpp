/*
 * Cuts form text into tags, values and comments with a state machine driven by the class of the
 * current character. NextToken looks up state and class in the table, moves to the next state,
 * performs the action and repeats until an action yields a token. State and position carry over
 * between calls, so the caller must read in order: a tag with textMode off, then that field's
 * values in the mode its type calls for.
 */
#include "lib/support/speclexer.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace {

// These values are the column order of the table and of classNames; State is tied to the rows and
// stateNames, Action to actionNames.
enum CharClass { cSP, cNL, cCOLON, cHASH, cQUOTE, cOTHER, cEOS };

enum State {
    START, TAG,
    tTAGV, tVAL, tLOOK, tIND, QUOTE, QUOTE2,
    bTAGV, bVAL, bLOOK, bIND,
};

enum Action {
    aEOS, aADV, aADVB, aCMT, aDONE, aERR, aNOQUOTE, aNEWLINE,
    aSAVEADV, aSAVEEOL, aSAVE, aRTAG, aRVAL, aLINE, aLINENL,
};

const char *const classNames[] = { "sp", "nl", ":", "#", "\"", "*", "EOS" };
const char *const stateNames[] = {
    "START", "TAG", "tTAGV", "tVAL", "tLOOK", "tIND", "QUOTE", "QUOTE2",
    "bTAGV", "bVAL", "bLOOK", "bIND",
};
const char *const actionNames[] = {
    "EOS", "advance", "advance blank", "comment", "done values", "error",
    "no endquote", "add newline", "save start after advance", "save eol",
    "save start", "return tag", "return value", "append line", "append line + nl",
};

struct Transition {
    unsigned char next;
    unsigned char action;
};

// Next state and action by state and class of the current character.
const Transition table[12][7] = {
    //          sp               nl                :                #                "                *                EOS
    /* START */ { { START, aADV }, { START, aADV }, { START, aERR }, { START, aCMT }, { TAG, aSAVE },  { TAG, aSAVE },  { START, aEOS } },
    /* TAG   */ { { START, aERR }, { START, aERR }, { tTAGV, aRTAG }, { START, aERR }, { TAG, aADV },  { TAG, aADV },   { START, aERR } },
    /* tTAGV */ { { tTAGV, aADV }, { tLOOK, aADV }, { tVAL, aSAVE },  { tTAGV, aCMT }, { QUOTE, aSAVE }, { tVAL, aSAVE }, { START, aERR } },
    /* tVAL  */ { { tVAL, aADVB }, { tLOOK, aRVAL }, { tVAL, aADV },  { tLOOK, aRVAL }, { QUOTE, aADV }, { tVAL, aADV },  { tLOOK, aRVAL } },
    /* tLOOK */ { { tIND, aSAVEADV }, { tLOOK, aNEWLINE }, { START, aERR }, { tLOOK, aCMT }, { START, aDONE }, { START, aDONE }, { START, aDONE } },
    /* tIND  */ { { tIND, aSAVEADV }, { tLOOK, aNEWLINE }, { tVAL, aADV }, { tLOOK, aCMT }, { QUOTE, aADV }, { tVAL, aADV }, { START, aERR } },
    /* QUOTE */ { { QUOTE, aADV }, { QUOTE2, aSAVEEOL }, { QUOTE, aADV }, { QUOTE, aADV }, { tVAL, aADV }, { QUOTE, aADV }, { QUOTE2, aSAVEEOL } },
    /* QUOTE2*/ { { QUOTE2, aADV }, { QUOTE2, aADV }, { QUOTE2, aADV }, { QUOTE2, aADV }, { tVAL, aADV }, { QUOTE2, aADV }, { QUOTE, aNOQUOTE } },
    /* bTAGV */ { { bTAGV, aADV }, { bLOOK, aADV }, { bVAL, aSAVE },  { bVAL, aSAVE },  { bVAL, aSAVE },  { bVAL, aSAVE },  { START, aERR } },
    /* bVAL  */ { { bVAL, aADV },  { bLOOK, aLINE }, { bVAL, aADV },  { bVAL, aADV },   { bVAL, aADV },   { bVAL, aADV },   { bLOOK, aLINENL } },
    /* bLOOK */ { { bIND, aSAVEADV }, { bLOOK, aNEWLINE }, { START, aERR }, { bLOOK, aCMT }, { START, aDONE }, { START, aDONE }, { START, aDONE } },
    /* bIND  */ { { bIND, aADV },  { bLOOK, aNEWLINE }, { bVAL, aADV }, { bVAL, aADV },   { bVAL, aADV },   { bVAL, aADV },   { START, aERR } },
};

int Classify(char c)
{
    switch (c) {
    case '\t':
    // A carriage return counts as a blank, so one before a newline is dropped from a word or line
    // value.
    case '\r':
    case ' ':
        return cSP;
    case '\n':
        return cNL;
    case ':':
        return cCOLON;
    case '#':
        return cHASH;
    case '"':
        return cQUOTE;
    case 0:
        return cEOS;
    default:
        return cOTHER;
    }
}

} // namespace

SpecLexer::SpecLexer(const char *text)
    : position(text ? text : ""), charClass(Classify(*position)), line(1), state(START),
      pendingNewlines(0), newlineCount(0)
{
}

void SpecLexer::Advance()
{
    // The end is never passed.
    if (charClass == cEOS)
        return;
    if (charClass == cNL)
        ++line;
    ++position;
    charClass = Classify(*position);
}

int SpecLexer::NextToken(bool textMode, StrBuf &out, Error *e)
{
    const char *start = position;
    const char *end = position;
    const char *eol = nullptr;
    newlineCount = 0;
    if (textMode) {
        out.Reset();
        pendingNewlines = 0;
    }

    for (;;) {
        // A tag is returned before the caller knows the field's type, so the switch to the text
        // states happens here. The extra count makes a "##" right after the tag an SL_COMMENTLINE,
        // as no value precedes it.
        if (state == tTAGV) {
            ++newlineCount;
            if (textMode)
                state = bTAGV;
        }

        const Transition &t = table[state][charClass];
        if (DebugOn(DT_SPEC, 5))
            DebugLog::Printf("x[%s][%s] -> %s\n", stateNames[state], classNames[charClass],
                             actionNames[t.action]);
        state = t.next;

        switch (t.action) {
        case aEOS:
            return SL_END;

        case aADV:
            Advance();
            end = position;
            break;

        // The end mark stays put, so blanks that close a value are cut while those followed by
        // more text are kept: "a b " gives "a b".
        case aADVB:
            Advance();
            break;

        case aCMT: {
            if (charClass == cNL || charClass == cEOS)
                break;
            // The comment's text starts at its first '#'.
            const char *hash = position;
            Advance();
            if (charClass == cHASH) {
                while (charClass != cNL && charClass != cEOS)
                    Advance();
                out.Set(hash, static_cast<int>(position - hash));
                return newlineCount ? SL_COMMENTLINE : SL_COMMENT;
            }
            // A single '#': dropped up to the end of its line.
            while (charClass != cNL && charClass != cEOS)
                Advance();
            break;
        }

        // An unindented character ends the field. It is not consumed, so the next call reads it as
        // the start of a tag.
        case aDONE:
            return textMode ? SL_VALUE : SL_DONE;

        case aERR:
            out.Set(start, static_cast<int>(end - start));
            e->Set(MsgSupp::SpecSyntax) << out;
            return SL_END;

        case aNOQUOTE:
            out.Set(start, static_cast<int>((eol ? eol : position) - start));
            e->Set(MsgSupp::SpecEndQuote) << out;
            return SL_END;

        case aNEWLINE:
            Advance();
            ++newlineCount;
            // Blank lines are held back until another text line follows, so those at the end of a
            // block are dropped.
            if (textMode)
                ++pendingNewlines;
            break;

        // Start moves past each indent blank in the t states, but past just the first one in a
        // text block, so deeper indentation there is kept.
        case aSAVEADV:
            Advance();
            start = end = position;
            break;

        case aSAVEEOL:
            eol = position;
            break;

        case aSAVE:
            start = position;
            Advance();
            end = position;
            break;

        case aRTAG:
            out.Set(start, static_cast<int>(end - start));
            Advance();
            return SL_TAG;

        // The character that ended the value is left unread, so the next call can tell a comment
        // on this line from one on a later line.
        case aRVAL:
            out.Set(start, static_cast<int>(end - start));
            return SL_VALUE;

        case aLINE:
        case aLINENL:
            // A line cut short by the end of the text has no newline of its own and gets one, so
            // it ends like the others.
            if (t.action == aLINE)
                Advance();
            for (; pendingNewlines > 0; --pendingNewlines)
                out.Append("\n", 1);
            out.Append(start, static_cast<int>(position - start));
            if (t.action == aLINENL)
                out.Append("\n", 1);
            break;
        }
    }
}

void SpecLexer::ReportLine(Error *e) const
{
    // This is where reading stopped, which for an unclosed quote is the end of the form, not the
    // line with the quote.
    e->Set(MsgSupp::SpecErrorLine) << line;
}
