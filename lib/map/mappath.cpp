// Parsing, validation, ordering, matching and expansion of map patterns.
#include "lib/map/mappath.h"

#include <cstring>
#include <utility>

#include "lib/support/error.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/tunables.h"

namespace {

// Highest index a wildcard of each kind may have in a valid pattern, plus one.
constexpr int StarLimit = 20;  // ten stars: 10 to 19
constexpr int DotsLimit = 23;  // three dots: 20 to 22

// wildIndex is a signed char, so the 109th "...", at 20 + 108 = 128, would wrap to a negative
// index. Held at 127 it stays above DotsLimit and StarLimit, and CheckWilds still refuses the
// pattern.
signed char ClampIndex(int index)
{
    return static_cast<signed char>(index > 127 ? 127 : index);
}

// Actions of the ordering tables: a result, or one of these.
constexpr int CmpChar = 2;   // compare the characters
constexpr int CmpNext = 3;   // equal so far, go on
constexpr int CmpWild = 4;   // compare the wildcards' ordinals, go on when equal

// Rows: class of a; columns: class of b (end, char, slash, %%n, *, ...).
const int coarseTable[6][6] = {
    { 0, -1, -1, 0, 0, 0 },
    { 1, CmpChar, CmpChar, 1, 1, 1 },
    { 1, CmpChar, CmpNext, 1, 1, 1 },
    { 0, -1, -1, 0, 0, 0 },
    { 0, -1, -1, 0, 0, 0 },
    { 0, -1, -1, 0, 0, 0 },
};

// At the first difference the end sorts lowest, then "...", then "%%n" and "*" as one class, then
// literals. In both tables a pair with an end element on either side yields a result, never an
// action to go on, which is what stops Compare before it reads past an array.
const int fineTable[6][6] = {
    { 0, -1, -1, -1, -1, -1 },
    { 1, CmpChar, CmpChar, 1, 1, 1 },
    { 1, CmpChar, CmpNext, 1, 1, 1 },
    { 1, -1, -1, CmpWild, CmpWild, 1 },
    { 1, -1, -1, CmpWild, CmpWild, 1 },
    { 1, -1, -1, -1, -1, CmpNext },
};

inline int PathCompareChar(char a, char b)
{
    return StrPtr::CaseCompareChar(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
}

inline bool PathEqualChar(char a, char b)
{
    return StrPtr::CaseEqualChar(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
}

// The parsed form of a path that was never set: the end element alone.
MapChar noChars[1] = { { 0, 0, cEOS } };

} // namespace

// Zeroed entries are empty ranges, so Expand writes nothing for a wildcard that the match did not
// fill. Translate depends on this.
void MapParams::Clear()
{
    std::memset(vector, 0, sizeof vector);
}

// An unset path points at the shared end element instead of null, so the walks over chars need no
// null check. It behaves as an empty pattern that matches only empty text.
MapPath::MapPath()
    : chars(noChars), tailStart(0), end(0), prefixLen(0), hasWild(0), wildCount(0), matchable(true)
{
}

MapPath::MapPath(const MapPath &other)
    : text(other.text), chars(noChars), tailStart(other.tailStart), end(other.end),
      prefixLen(other.prefixLen), hasWild(other.hasWild), wildCount(other.wildCount),
      matchable(other.matchable)
{
    // The shared element is never owned, so its pointer is simply kept. An owned array is
    // duplicated with its end element, hence end + 1.
    if (other.chars != noChars) {
        chars = new MapChar[end + 1];
        std::memcpy(chars, other.chars, sizeof(MapChar) * (end + 1));
    }
}

MapPath &MapPath::operator=(const MapPath &other)
{
    if (this != &other) {
        MapPath copy(other);
        text = copy.text;
        // The old array goes to copy, whose destructor releases it.
        std::swap(chars, copy.chars);
        tailStart = copy.tailStart;
        end = copy.end;
        prefixLen = copy.prefixLen;
        hasWild = copy.hasWild;
        wildCount = copy.wildCount;
        matchable = copy.matchable;
    }
    return *this;
}

MapPath::~MapPath()
{
    Free();
}

void MapPath::Free()
{
    if (chars != noChars)
        delete[] chars;
    // Back to the shared element, so the destructor has nothing to delete twice if the allocation
    // that follows in Set throws.
    chars = noChars;
}

void MapPath::Set(const StrPtr &source)
{
    // The source may be a view that starts at this path's own buffer. Such text is not copied onto
    // itself, only cut to the view's length.
    if (source.Text() != text.Text()) {
        text.Set(source);
    } else if (source.Length() < text.Length()) {
        // A shorter view of our own text.
        text.SetLength(source.Length());
        text.Terminate();
    }
    Free();

    int len = text.Length();
    // No element takes less than one character of text, so len elements plus the end element
    // always suffice.
    chars = new MapChar[len + 1];
    const char *p = text.Text();
    const char *e = p + len;
    int n = 0;
    int dots = 0;
    int stars = 0;
    wildCount = 0;

    while (p < e && *p) {
        MapChar &m = chars[n++];
        m.wildIndex = 0;
        if (*p == '/') {
            m.c = '/';
            m.charClass = cSLASH;
            ++p;
        } else if (p[0] == '.' && e - p >= 3 && p[1] == '.' && p[2] == '.') {
            m.c = '.';
            m.charClass = cDOTS;
            m.wildIndex = ClampIndex(20 + dots++);
            ++wildCount;
            p += 3;
        } else if (p[0] == '%' && e - p >= 2 && p[1] == '%') {
            if (e - p >= 3 && p[2] >= '0' && p[2] <= '9') {
                m.c = '%';
                m.charClass = cPERC;
                m.wildIndex = static_cast<signed char>(p[2] - '0');
                ++wildCount;
                p += 3;
            } else {
                // "%%" before anything but a digit is two literal percent signs.
                m.c = '%';
                m.charClass = cCHAR;
                MapChar &m2 = chars[n++];
                m2.c = '%';
                m2.charClass = cCHAR;
                m2.wildIndex = 0;
                p += 2;
            }
        } else if (*p == '*') {
            m.c = '*';
            m.charClass = cSTAR;
            m.wildIndex = ClampIndex(10 + stars++);
            ++wildCount;
            ++p;
        } else {
            m.c = *p++;
            m.charClass = cCHAR;
        }
    }
    chars[n].c = 0;
    chars[n].wildIndex = 0;
    chars[n].charClass = cEOS;
    end = n;

    prefixLen = 0;
    while (prefixLen < end && chars[prefixLen].IsLiteral())
        ++prefixLen;
    hasWild = prefixLen < end ? 1 : 0;

    tailStart = end;
    while (tailStart > 0 && chars[tailStart - 1].IsLiteral())
        --tailStart;

    // Values and backtrack points are held in fixed tables; a pattern with more
    // wildcards than they hold is never matched.
    matchable = dots <= DotsLimit - 20 && stars <= StarLimit - 10 && wildCount <= MaxBacktrack;
}

bool MapPath::CheckWilds(bool *seen, Error *e) const
{
    // Starting at 0 is what lets a leading pair through: "*..." passes at i = 1, since 0 < 0 is
    // false, while "a*..." fails at i = 2, since 0 < 1.
    int lastLiteral = 0;
    for (int i = 0; i < end; ++i) {
        const MapChar &m = chars[i];
        switch (m.charClass) {
        case cDOTS:
            // The limit is tested before seen is indexed, which keeps the index inside the
            // caller's MapParams::Size entries.
            if (m.wildIndex >= DotsLimit) {
                e->Set(MsgDb::WildDots) << text;
                return false;
            }
            seen[m.wildIndex] = true;
            break;
        case cSTAR:
            if (m.wildIndex >= StarLimit) {
                e->Set(MsgDb::WildStars) << text;
                return false;
            }
            // Stars are numbered apart, so the duplicate test they share can only catch a repeated
            // "%%n".
            [[fallthrough]];
        case cPERC:
            if (seen[m.wildIndex]) {
                e->Set(MsgDb::WildDuplicate) << text;
                return false;
            }
            seen[m.wildIndex] = true;
            break;
        default:
            lastLiteral = i;
            break;
        }
        // Two wildcards side by side say nothing one would not; only a path that
        // starts with them is let through.
        if (i > 0 && chars[i - 1].IsWild() && lastLiteral < i - 1) {
            e->Set(MsgDb::WildJuxtaposed) << text;
            return false;
        }
    }
    if (wildCount > Tunables::Get(TUNE_MAP_MAXWILD)) {
        e->Set(MsgDb::WildTooMany);
        return false;
    }
    return true;
}

void MapPath::ValidatePartner(Error *e)
{
    bool seen[MapParams::Size] = {};
    CheckWilds(seen, e);
}

void MapPath::Validate(MapPath *partner, Error *e)
{
    bool seen[MapParams::Size] = {};
    if (!CheckWilds(seen, e) || !partner)
        return;
    bool partnerSeen[MapParams::Size] = {};
    if (!partner->CheckWilds(partnerSeen, e))
        return;
    // The two sides are compared as sets of indices, so order is free: "%%1/%%2" pairs with
    // "%%2/%%1". A "*" (10) against a "..." (20) is a mismatch.
    if (std::memcmp(seen, partnerSeen, sizeof seen))
        e->Set(MsgDb::WildMismatch) << text << partner->text;
}

int MapPath::Compare(const MapPath &other, int fine) const
{
    const int (*table)[6] = fine ? fineTable : coarseTable;
    const MapChar *a = chars;
    const MapChar *b = other.chars;
    int wildPairs = 0;
    for (;; ++a, ++b) {
        switch (int action = table[a->charClass][b->charClass]) {
        case CmpChar:
            if (int d = PathCompareChar(a->c, b->c))
                return d;
            break;
        case CmpNext:
            break;
        case CmpWild: {
            ++wildPairs;
            // A "%%n" counts as its digit and a "*" as the number of wildcard pairs met so far. As
            // the first pair, "*" against "%%3" gives 1 - 3 = -2 and sorts lower; against "%%1" it
            // is equal and the walk goes on.
            int oa = a->charClass == cPERC ? a->wildIndex : wildPairs;
            int ob = b->charClass == cPERC ? b->wildIndex : wildPairs;
            if (oa != ob)
                return oa - ob;
            break;
        }
        default:
            return action;
        }
    }
}

// Each prefix element is one character, so pos serves as both element index and text offset. On a
// mismatch it stays at the first differing character, which lets MapTable::Search resume from
// there at the next node instead of at 0.
int MapPath::MatchHead(const StrPtr &path, int &pos) const
{
    const char *t = path.Text();
    int len = path.Length();
    while (pos < prefixLen) {
        if (pos >= len)
            return -1;
        if (int d = PathCompareChar(t[pos], chars[pos].c))
            return d;
        ++pos;
    }
    return 0;
}

// Values are written as the walk proceeds, so a failed match may leave partial ones in params.
// Entries of wildcards this pattern lacks are not touched.
bool MapPath::Match(const StrPtr &path, MapParams &params) const
{
    if (!matchable)
        return false;
    const char *t = path.Text();
    int len = path.Length();
    if (len < prefixLen)
        return false;

    if (hasWild) {
        // The literal tail must end the text; checking it first rejects most
        // candidates without backtracking.
        int tailLen = end - tailStart;
        // Prefix and tail may not claim the same characters: "ab*b" against "ab" has a tail of 1
        // with 0 characters left, and fails here.
        if (tailLen > len - prefixLen)
            return false;
        for (int k = 1; k <= tailLen; ++k)
            if (PathCompareChar(t[len - k], chars[end - k].c))
                return false;
    }

    bool trace = DebugOn(DT_MAP, 6);

    // In the hybrid case mode MatchHead folds while equality is exact, so the
    // prefix is compared again.
    int i = StrPtr::CurrentCaseMode() == StrPtr::CaseHybrid ? 0 : prefixLen;
    int pos = i;
    // Holds the element indices of the wildcards now holding text, oldest first. It cannot
    // overflow, because matchable implies at most MaxBacktrack wildcards.
    int backs[MaxBacktrack];
    int nBacks = 0;

    // Wildcards take as much as they can, then give back. "a*bc" on "abcbc": the star first takes
    // 1 to 5, "b" fails at 5 and again at 4, and with the star at 1 to 3 the rest fits, so its
    // value is "bc".
    for (;;) {
        const MapChar &m = chars[i];
        if (trace)
            DebugLog::Printf("matching %c vs %.*s\n", m.c ? m.c : '$', len - pos, t + pos);

        bool ok;
        switch (m.charClass) {
        case cEOS:
            if (pos == len)
                return true;
            ok = false;
            break;
        case cCHAR:
        case cSLASH:
            ok = pos < len && PathEqualChar(t[pos], m.c);
            if (ok) {
                ++pos;
                ++i;
            }
            break;
        default: {
            MapParam &v = params.vector[m.wildIndex];
            v.start = pos;
            if (m.charClass == cDOTS) {
                pos = len;
            } else {
                while (pos < len && t[pos] != '/')
                    ++pos;
            }
            v.end = pos;
            backs[nBacks++] = i;
            ++i;
            ok = true;
            break;
        }
        }
        if (ok)
            continue;

        // Give the newest wildcard one character less; one with nothing left to
        // give is dropped and the one before it shrinks.
        for (;;) {
            if (!nBacks)
                return false;
            int w = backs[nBacks - 1];
            MapParam &v = params.vector[chars[w].wildIndex];
            if (v.end > v.start) {
                // The walk resumes just after the shrunken wildcard; later ones are pushed again,
                // with fresh ranges, when it reaches them.
                pos = --v.end;
                i = w + 1;
                break;
            }
            --nBacks;
        }
    }
}

void MapPath::Expand(const StrPtr &matched, StrBuf &out, const MapParams &params) const
{
    bool trace = DebugOn(DT_MAP, 6);
    if (trace)
        DebugLog::Printf("Expand %s\n", text.Text());

    // out is cleared before matched is read, so the two must not be the same buffer. The offsets
    // in params are only meaningful for the text they were matched against.
    out.Clear();
    const char *src = matched.Text();
    int srcLen = matched.Length();
    for (int i = 0; i < end;) {
        if (chars[i].IsLiteral()) {
            int j = i;
            while (j < end && chars[j].IsLiteral())
                ++j;
            char *p = out.Alloc(j - i);
            for (; i < j; ++i)
                *p++ = chars[i].c;
            continue;
        }
        int index = chars[i].wildIndex;
        // An eleventh "..." has index 30, outside the table, and adds nothing.
        if (index >= 0 && index < MapParams::Size) {
            // Clamped so that values left from another match cannot reach outside
            // the text.
            const MapParam &v = params.vector[index];
            // In a text of 5 characters the range 3 to 9 becomes 3 to 5, and 9 to 12 becomes the
            // empty 5 to 5.
            int s = v.start < 0 ? 0 : v.start > srcLen ? srcLen : v.start;
            int e = v.end < s ? s : v.end > srcLen ? srcLen : v.end;
            if (trace)
                DebugLog::Printf("... %d %p to '%.*s'\n", index, static_cast<const void *>(src + s), e - s, src + s);
            out.Append(src + s, e - s);
        }
        ++i;
    }
    out.Terminate();

    if (trace)
        DebugLog::Printf("Expanded to %s\n", out.Text());
}

// The other pattern's first wildcard or end element stops the count. A result equal to PrefixLen()
// means this whole prefix begins the other pattern, the test MapTable::MakeTree uses to nest
// lines.
int MapPath::CommonPrefix(const MapPath &other) const
{
    int n = 0;
    while (n < prefixLen && other.chars[n].IsLiteral() && !PathCompareChar(chars[n].c, other.chars[n].c))
        ++n;
    return n;
}

namespace {

// A wildcard of a covering pattern and the run of the candidate's elements it took.
struct CoverPoint {
    int p;
    // The run is half open, from qStart up to but not including qEnd, in the candidate's elements.
    int qStart;
    int qEnd;
};

bool SameElement(const MapChar &x, const MapChar &y)
{
    if (x.charClass != y.charClass)
        return false;
    // Characters must be identical here whatever the case mode; a difference in case alone makes
    // Covers answer false, the answer it gives when unsure.
    return x.IsLiteral() ? x.c == y.c : x.IsWild() ? x.wildIndex == y.wildIndex : true;
}

// The partner with each wildcard replaced by the run its namesake took, compared
// element by element with the candidate's partner.
bool PartnerReads(const MapPath &partner, const MapPath &self, const MapPath &candidate,
                  const MapPath &candidatePartner, const CoverPoint *points, int nPoints)
{
    const MapChar *q = candidate.Chars();
    const MapChar *target = candidatePartner.Chars();
    int t = 0;
    for (int i = 0; i < partner.Length(); ++i) {
        const MapChar &m = partner.Chars()[i];
        if (!m.IsWild()) {
            if (!SameElement(m, target[t]))
                return false;
            ++t;
            continue;
        }
        int k = 0;
        while (k < nPoints && self.Chars()[points[k].p].wildIndex != m.wildIndex)
            ++k;
        if (k == nPoints)
            return false;
        for (int j = points[k].qStart; j < points[k].qEnd; ++j, ++t)
            if (!SameElement(q[j], target[t]))
                return false;
    }
    // Elements left over in the target mean that only its beginning was reproduced.
    return target[t].charClass == cEOS;
}

} // namespace

bool MapPath::Covers(const MapPath &candidate, const MapPath *partner,
                     const MapPath *candidatePartner) const
{
    // The search has the shape of Match, but runs over the candidate's elements, its wildcards
    // included. When partner is given, candidatePartner must be too. A partner that reads
    // differently counts as a mismatch, so other splits are still tried.
    const MapChar *q = candidate.chars;
    CoverPoint points[MaxBacktrack];
    int nPoints = 0;
    int i = 0;
    int j = 0;

    for (;;) {
        const MapChar &m = chars[i];
        bool ok;
        switch (m.charClass) {
        case cEOS:
            if (q[j].charClass == cEOS &&
                (!partner || PartnerReads(*partner, *this, candidate, *candidatePartner, points, nPoints)))
                return true;
            ok = false;
            break;
        case cCHAR:
        case cSLASH:
            // A literal never accepts a candidate's wildcard, which could stand for other text.
            ok = q[j].charClass == m.charClass && q[j].c == m.c;
            if (ok) {
                ++i;
                ++j;
            }
            break;
        default: {
            if (nPoints == MaxBacktrack)
                return false;
            int k = j;
            if (m.charClass == cDOTS) {
                k = candidate.end;
            } else {
                while (q[k].charClass != cEOS && q[k].charClass != cSLASH && q[k].charClass != cDOTS)
                    ++k;
            }
            points[nPoints++] = { i, j, k };
            j = k;
            ++i;
            ok = true;
            break;
        }
        }
        if (ok)
            continue;

        // The newest wildcard gives up one element.
        for (;;) {
            if (!nPoints)
                return false;
            CoverPoint &pt = points[nPoints - 1];
            if (pt.qEnd > pt.qStart) {
                // The element given up is offered to whatever follows the wildcard; an empty run
                // has nothing to give, and its point is dropped below.
                j = --pt.qEnd;
                i = pt.p + 1;
                break;
            }
            --nPoints;
        }
    }
}
