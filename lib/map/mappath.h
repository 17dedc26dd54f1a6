// One side of a view-mapping line: a path pattern parsed into elements.
//
// Patterns hold literal characters, slashes and three kinds of wildcard: "..."
// (any text, slashes included), "*" (any text without a slash) and "%%" followed by
// a digit (numbered, matching like "*"). Every character comparison follows the
// case mode in force on the calling thread (StrPtr::CurrentCaseMode).
//
//   MapPath p;
//   p.Set("//depot/.../*.c");
//   int pos = 0;
//   MapParams params;
//   if (!p.MatchHead(path, pos) && p.Match(path, params)) ...
#pragma once

#include "lib/support/strbuf.h"

class Error;

// Element classes of a parsed pattern.
enum MapCharClass {
    cEOS = 0,    // the end element
    cCHAR = 1,   // a literal character
    cSLASH = 2,  // '/'
    cPERC = 3,   // %%n
    cSTAR = 4,   // *
    cDOTS = 5    // ...
};

// One parsed element. For a wildcard, c is the first character of its text and
// wildIndex addresses its entry in MapParams: the digit for %%n, 10 + k for the
// k-th "*" and 20 + k for the k-th "...".
struct MapChar {
    char c;
    signed char wildIndex;
    int charClass;

    bool IsWild() const { return charClass >= cPERC; }
    bool IsLiteral() const { return charClass == cCHAR || charClass == cSLASH; }
};

// The text range one wildcard took in a match: offsets into the matched text.
struct MapParam {
    int start;
    int end;
};

// The wildcard values of one match, indexed by MapChar::wildIndex.
struct MapParams {
    static constexpr int Size = 30;
    MapParam vector[Size];

    void Clear();
};

class MapPath {
public:
    // At most this many wildcards of one match are held for backtracking.
    static constexpr int MaxBacktrack = 20;

    MapPath();
    MapPath(const MapPath &other);
    MapPath &operator=(const MapPath &other);
    ~MapPath();

    // Parses text into elements. Parsing never fails; Validate judges the result.
    void Set(const StrPtr &text);
    void Set(const char *text) { Set(StrPtr(text)); }

    // The wildcard checks; the first failure is recorded in e. With a partner, the
    // partner gets the same checks and both must hold the same wildcards.
    void Validate(MapPath *partner, Error *e);
    // The checks on this path alone (the partner's half of Validate).
    void ValidatePartner(Error *e);

    // Ordering of two patterns. Coarse (fine 0) orders by literal prefix only, a
    // wildcard counting as the end; fine (1) also orders the wildcards.
    int Compare(const MapPath &other, int fine) const;

    // Compares the literal prefix with text from position pos, advancing pos past
    // the characters that agree. 0 when the whole prefix is there; otherwise below
    // zero when the text orders before the prefix (a text that ends inside it
    // included) and above zero when after.
    int MatchHead(const StrPtr &text, int &pos) const;

    // Wildcard match of a whole literal path, filling the wildcard values. The
    // literal prefix must already have been compared with MatchHead. A pattern that
    // validation would refuse for its number of wildcards never matches.
    bool Match(const StrPtr &text, MapParams &params) const;

    // Writes this pattern with each wildcard replaced by its value, a range of
    // matched, from params.
    void Expand(const StrPtr &matched, StrBuf &out, const MapParams &params) const;

    // The number of leading literal-prefix elements this pattern shares with other.
    int CommonPrefix(const MapPath &other) const;

    // True when every path the candidate matches is matched by this pattern too
    // (conservative: false when unsure). With partners (the other sides of the two
    // lines), this line must also map the candidate's paths as the candidate line
    // does: the partner, with this pattern's wildcards taken from the candidate,
    // must read as the candidate's partner.
    bool Covers(const MapPath &candidate, const MapPath *partner = nullptr,
                const MapPath *candidatePartner = nullptr) const;

    const StrBuf &Text() const { return text; }
    const MapChar *Chars() const { return chars; }
    int Length() const { return end; }  // elements before the end element
    int PrefixLen() const { return prefixLen; }
    int TailStart() const { return tailStart; }
    int HasWild() const { return hasWild; }
    int WildCount() const { return wildCount; }
    // False for a pattern whose wildcards exceed the value and backtracking tables
    // (more than three "...", more than ten "*" or more than MaxBacktrack in all).
    bool Matchable() const { return matchable; }

private:
    friend class MapTable;

    // Checks 1-5 of validation, filling seen (MapParams::Size entries); false
    // once one has failed.
    bool CheckWilds(bool *seen, Error *e) const;
    void Free();

    StrBuf text;
    MapChar *chars;  // end + 1 elements, the last one cEOS
    int tailStart;   // first element of the literal run that ends the pattern
    int end;         // index of the end element
    int prefixLen;
    int hasWild;
    int wildCount;
    bool matchable;
};
