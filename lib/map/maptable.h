// A view map table: an ordered list of lines, each pairing a left pattern with a
// right pattern, that tells in either direction which line maps a path and what
// the path becomes on the other side. A later line (higher slot) overrides an
// earlier one; an exclusion hides what earlier lines map.
//
//   MapTable t;
//   t.Insert("//depot/...", "//ws/...", MT_INCLUDE);
//   t.Insert("//depot/tmp/...", "//ws/tmp/...", MT_EXCLUDE);
//   StrBuf out;
//   if (t.Translate(MapTable::LHS, path, out)) ...
//
// Insertion never validates: callers validate patterns first (MapPath::Validate,
// ViewMap::ValidatePath). A table is used by one thread at a time; even searches
// modify it (the search trees are built on first use).
#pragma once

#include <vector>

#include "lib/map/mappath.h"

struct ErrorId;
class Joiner;

enum MapType {
    MT_INCLUDE = 0,  // maps left to right
    MT_EXCLUDE = 1,  // hides the path
    MT_OVERLAY = 2,  // maps without hiding earlier lines
    MT_DOLLAR = 3,   // an overlay variant, carried through joins
    MT_AT = 4,       // as MT_DOLLAR, carried through joins
    MT_ANDMAP = 5    // an additional mapping that takes nothing from lower lines
};

class MapItem;

// One side of a line with its search-tree node for that side.
class MapHalf : public MapPath {
public:
    MapItem *before = nullptr;
    MapItem *inside = nullptr;
    MapItem *after = nullptr;
    int maxSlot = 0;          // highest slot in this node and below it
    int sharedPrefix = 0;     // prefix elements shared with the parent node
    int andBelow = 0;         // an MT_ANDMAP line in this node or below it
    int maxNonAndSlot = -1;   // highest slot of a line that is not MT_ANDMAP
};

class MapItem {
public:
    MapItem *next = nullptr;
    int type = MT_INCLUDE;
    int slot = 0;
    MapHalf halves[2];

    const MapPath &Lhs() const { return halves[0]; }
    const MapPath &Rhs() const { return halves[1]; }
    const MapPath &Half(int d) const { return halves[d]; }
    // The dump character of the line's type.
    char TypeChar() const;
    // A line with a side holding more wildcards than a match can hold (never
    // validated) maps nothing and hides nothing.
    bool Inert() const { return !halves[0].Matchable() || !halves[1].Matchable(); }
};

class MapTable {
public:
    // Directions (which side a path is matched against).
    enum { LHS = 0, RHS = 1 };

    MapTable();
    ~MapTable();
    MapTable(const MapTable &) = delete;
    MapTable &operator=(const MapTable &) = delete;

    // Appends a line with the next slot. No validation.
    void Insert(const StrPtr &lhs, const StrPtr &rhs, int type);
    // Inserts every line of other (forward: as it is; reverse: sides swapped),
    // keeping its order.
    void InsertTable(const MapTable &other, int forward, int reverse);
    // Reverses the list: the line that was last gets the highest slot.
    void Reverse();
    // Frees every line; emptyReason and joinError keep their values.
    void Clear();

    int Count() const { return count; }
    // The line at index from the head of the list (0 = highest slot), or null.
    // Line i of the view is ItemAt(Count() - 1 - i).
    MapItem *ItemAt(int index);
    MapItem *Head() const { return head; }

    // Builds the sorted array and search tree of a direction. Searches build it
    // when it is missing or was ordered under another case mode (StrPtr::CurrentCaseMode).
    void Sort(int direction);
    // The line that maps path in the direction, or null.
    MapItem *Check(int direction, const StrPtr &path);
    // As Check, and writes the translated path into out.
    MapItem *Translate(int direction, const StrPtr &path, StrBuf &out);
    // Debug listing: order 0 highest slot first, 1 view order.
    void Dump(const char *title, int order = 0);

    // Joins this table's side with the other table's side: the result (owned by
    // the caller) maps this table's remaining side onto the other's. A join that
    // grows too large is empty, with EmptyReason telling why.
    MapTable *Join(int side, MapTable *other, int otherSide);
    // 1 when the pattern path intersects a line of this table, matched on the
    // direction's side, that is not an exclusion.
    int JoinTest(int direction, const StrPtr &path);
    // Appends a joined line unless one of the last lookback lines covers it.
    void InsertJoined(const StrPtr &lhs, const StrPtr &rhs, int type);
    // Rewrites the table so that every path maps through at most one line: a
    // later line takes over what it overlaps of earlier ones.
    void Disambiguate(int lookback = 8);
    // Calls joiner.Insert once for every way the two patterns match one path.
    static void JoinPaths(const MapPath &a, const MapPath &b, Joiner &joiner);

    int HasMaps() const { return hasMaps; }
    int JoinError() const { return joinError; }
    const ErrorId *EmptyReason() const { return emptyReason; }
    void SetEmptyReason(const ErrorId *reason) { emptyReason = reason; }
    int Lookback() const { return lookback; }
    void SetLookback(int n) { lookback = n; }
    int Depth(int direction) const { return depth[direction]; }

private:
    friend class MapJoiner;
    friend class MapDisambiguate;

    void Insert(const MapPath &lhs, const MapPath &rhs, int type);
    // InsertJoined; with sameMapping a covering line must also map the new line's
    // paths as it does.
    void InsertJoined(const StrPtr &lhs, const StrPtr &rhs, int type, bool sameMapping);
    void DropTrees();
    MapItem *Search(int direction, const StrPtr &path);
    bool HasTree(int d) const { return sorted[d] && sortedCaseMode[d] == StrPtr::CurrentCaseMode(); }
    MapItem *MakeTree(int d, MapItem **lo, MapItem **hi, MapItem *parent, int level);
    template <class J>
    void JoinInto(MapTable *out, J &joiner, int side, MapTable *other, int otherSide);
    // Through the search tree of side d: the lines with a slot above minSlot whose
    // side d may intersect probe (literal prefixes agree as far as both go, literal
    // tails do not conflict). Every line that does intersect it is among them.
    void Candidates(int d, const MapPath &probe, int minSlot, std::vector<MapItem *> &out, bool trace);

    int count = 0;
    MapItem *head = nullptr;
    MapItem **sorted[2] = { nullptr, nullptr };
    MapItem *root[2] = { nullptr, nullptr };
    int depth[2] = { 0, 0 };
    int sortedCaseMode[2] = { 0, 0 };
    MapItem **listed = nullptr;  // the list as an array, for ItemAt
    const ErrorId *emptyReason = nullptr;
    int joinError = 0;
    int hasMaps = 0;
    int lookback = 8;
};
