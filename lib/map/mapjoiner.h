// The receivers of MapTable::JoinPaths: each complete intersection of two patterns
// becomes one output line of a join, a join test or a disambiguation.
#pragma once

#include <vector>

#include "lib/map/maptable.h"
#include "lib/support/vararray.h"

// The joined text built by MapTable::JoinPaths (this StrBuf) and the values of
// both patterns' wildcards as ranges of it.
class Joiner : public StrBuf {
public:
    Joiner() { params.Clear(); params2.Clear(); }
    virtual ~Joiner() = default;

    // Called once per complete intersection.
    virtual void Insert() = 0;

    // Set when a joined pattern would need more than map.maxwild new wildcards.
    int badJoin = 0;
    MapParams params;   // the first pattern's wildcards
    MapParams params2;  // the second pattern's wildcards

    // A backtrack point of MapTable::JoinPaths.
    struct Point {
        const MapChar *a;
        const MapChar *b;
        MapParam *entry;    // the wildcard value it extends
        MapParam *partner;  // where two wildcards met: the other one's value
        int state;
        int counter;
        int length;         // joined text length to return to; both values end there
    };
    std::vector<Point> points;
};

// Output lines of a join: both sides of line1 expanded with the first pattern's
// wildcards (a join test keeps the tested path's restriction).
class MapJoiner : public Joiner {
public:
    explicit MapJoiner(MapTable *out) : table(out) {}

    void Insert() override;

    MapTable *table;
    MapItem *line1 = nullptr;
    MapItem *line2 = nullptr;
    StrBuf newLeft;
    StrBuf newRight;

protected:
    // The type of a line joined from lines of these two types.
    static int JoinType(int type1, int type2);
    void Add(const MapPath &left, const MapParams &leftParams, const MapPath &right,
             const MapParams &rightParams, int type);
};

// Output lines of MapTable::Join: line1's remaining side onto line2's.
class MapJoiner2 : public MapJoiner {
public:
    MapJoiner2(MapTable *out, int s1, int s2) : MapJoiner(out), side1(s1), side2(s2) {}

    void Insert() override;

    int side1;
    int side2;
};

// Exclusions of disambiguation: line1 restricted to where it overlaps a line
// above it.
class MapDisambiguate : public MapJoiner {
public:
    explicit MapDisambiguate(MapTable *out) : MapJoiner(out) {}

    void Insert() override;
};

// Candidate pairs of a tree-guided join, ordered like the nested walk over both
// lists: first line's slot, highest first, then the second's.
struct MapPair {
    MapItem *item1;
    MapItem *item2;
    const MapHalf *half1;
    const MapHalf *half2;
};

class MapPairArray : public VVarArray {
public:
    ~MapPairArray() override;

    int Compare(const void *a, const void *b) const override;
    void Destroy(void *elem) const override;

    void Add(MapItem *item1, MapItem *item2, const MapHalf *half1, const MapHalf *half2);
    MapPair *At(int i) const { return static_cast<MapPair *>(Get(i)); }
    // Destroys every pair.
    void Empty();
};
