// Intersection of two patterns and what is built on it: joins of two tables, the
// join test of the ignore rules, joined insertion and disambiguation.
#include <algorithm>

#include "lib/map/mapjoiner.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/tunables.h"

namespace {

inline bool EqualChar(char a, char b)
{
    return StrPtr::CaseEqualChar(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
}

inline int CompareChar(char a, char b)
{
    return StrPtr::CaseCompareChar(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
}

// Actions of the intersection automaton.
enum JoinAction {
    J_OK,     // both patterns ended together: one intersection
    J_MISS,   // no common path this way: backtrack
    J_MATCH,  // equal literals: advance both
    J_LWILD,  // open A's wildcard empty
    J_RWILD,  // open B's wildcard empty
    J_LNEXT,  // A's open wildcard takes B's character
    J_RNEXT,  // B's open wildcard takes A's character
    J_STAR    // two wildcards meet: a new wildcard in the joined text
};

// Rows: class of A's element; columns: class of B's (end, char, slash, %%n, *, ...).
// State 0: no wildcard open.
const unsigned char actions0[6][6] = {
    { J_OK, J_MISS, J_MISS, J_RWILD, J_RWILD, J_RWILD },
    { J_MISS, J_MATCH, J_MISS, J_RWILD, J_RWILD, J_RWILD },
    { J_MISS, J_MISS, J_MATCH, J_RWILD, J_RWILD, J_RWILD },
    { J_LWILD, J_LWILD, J_LWILD, J_STAR, J_STAR, J_STAR },
    { J_LWILD, J_LWILD, J_LWILD, J_STAR, J_STAR, J_STAR },
    { J_LWILD, J_LWILD, J_LWILD, J_STAR, J_STAR, J_STAR },
};

// State 1 (A's wildcard open, A on it) and state 2 (B's open, B on it).
const unsigned char actions12[6][6] = {
    { J_OK, J_MISS, J_MISS, J_MISS, J_MISS, J_MISS },
    { J_MISS, J_MATCH, J_MISS, J_RNEXT, J_RNEXT, J_RNEXT },
    { J_MISS, J_MISS, J_MATCH, J_MISS, J_MISS, J_RNEXT },
    { J_MISS, J_LNEXT, J_MISS, J_STAR, J_STAR, J_STAR },
    { J_MISS, J_LNEXT, J_MISS, J_STAR, J_STAR, J_STAR },
    { J_MISS, J_LNEXT, J_LNEXT, J_STAR, J_STAR, J_STAR },
};

// Type of a line joined from a line of the first table and one of the second.
const unsigned char joinTypes[6][6] = {
    { MT_INCLUDE, MT_EXCLUDE, MT_OVERLAY, MT_DOLLAR, MT_AT, MT_ANDMAP },
    { MT_EXCLUDE, MT_EXCLUDE, MT_EXCLUDE, MT_EXCLUDE, MT_EXCLUDE, MT_EXCLUDE },
    { MT_OVERLAY, MT_EXCLUDE, MT_OVERLAY, MT_DOLLAR, MT_AT, MT_ANDMAP },
    { MT_DOLLAR, MT_EXCLUDE, MT_DOLLAR, MT_DOLLAR, MT_DOLLAR, MT_ANDMAP },
    { MT_AT, MT_EXCLUDE, MT_AT, MT_DOLLAR, MT_AT, MT_ANDMAP },
    { MT_ANDMAP, MT_EXCLUDE, MT_ANDMAP, MT_ANDMAP, MT_AT, MT_ANDMAP },
};

// The literal tails of two patterns cannot both end one path unless the shorter
// one ends the longer.
bool TailsAgree(const MapPath &x, const MapPath &y)
{
    int lx = x.Length() - x.TailStart();
    int ly = y.Length() - y.TailStart();
    int n = std::min(lx, ly);
    const MapChar *ex = x.Chars() + x.Length();
    const MapChar *ey = y.Chars() + y.Length();
    for (int k = 1; k <= n; ++k)
        if (CompareChar(ex[-k].c, ey[-k].c))
            return false;
    return true;
}

} // namespace

// ---- Joiners

int MapJoiner::JoinType(int type1, int type2)
{
    if (type1 < 0 || type1 > 5)
        type1 = MT_INCLUDE;
    if (type2 < 0 || type2 > 5)
        type2 = MT_INCLUDE;
    return joinTypes[type1][type2];
}

void MapJoiner::Add(const MapPath &left, const MapParams &leftParams, const MapPath &right,
                    const MapParams &rightParams, int type)
{
    // A side whose wildcards exceed the value tables produces nothing.
    if (!left.Matchable() || !right.Matchable())
        return;
    left.Expand(*this, newLeft, leftParams);
    right.Expand(*this, newRight, rightParams);
    table->InsertJoined(newLeft, newRight, type);
}

void MapJoiner::Insert()
{
    Add(line1->halves[0], params, line1->halves[1], params, JoinType(line1->type, line2->type));
}

void MapJoiner2::Insert()
{
    Add(line1->halves[1 - side1], params, line2->halves[1 - side2], params2,
        JoinType(line1->type, line2->type));
}

void MapDisambiguate::Insert()
{
    // An exclusion is redundant only where a line above maps its paths the same
    // way. Were it dropped under a line that maps them elsewhere, the excluded
    // line would still reach those paths in a join with another map.
    const MapPath &left = line1->halves[0];
    const MapPath &right = line1->halves[1];
    if (!left.Matchable() || !right.Matchable())
        return;
    left.Expand(*this, newLeft, params2);
    right.Expand(*this, newRight, params2);
    table->InsertJoined(newLeft, newRight, MT_EXCLUDE, true);
}

MapPairArray::~MapPairArray()
{
    Empty();
}

int MapPairArray::Compare(const void *a, const void *b) const
{
    const MapPair *x = static_cast<const MapPair *>(a);
    const MapPair *y = static_cast<const MapPair *>(b);
    if (x->item1->slot != y->item1->slot)
        return y->item1->slot - x->item1->slot;
    return y->item2->slot - x->item2->slot;
}

void MapPairArray::Destroy(void *elem) const
{
    delete static_cast<MapPair *>(elem);
}

void MapPairArray::Add(MapItem *item1, MapItem *item2, const MapHalf *half1, const MapHalf *half2)
{
    Put(new MapPair{ item1, item2, half1, half2 });
}

void MapPairArray::Empty()
{
    for (int i = 0; i < Count(); ++i)
        Destroy(Get(i));
    Clear();
}

// ---- Intersection of two patterns

void MapTable::JoinPaths(const MapPath &pa, const MapPath &pb, Joiner &j)
{
    j.Clear();
    if (!pa.Matchable() || !pb.Matchable())
        return;

    // The literal prefixes must agree where both have one; paths mostly share
    // their beginning, so compare from the end of the common part.
    const MapChar *ca = pa.Chars();
    const MapChar *cb = pb.Chars();
    int n = std::min(pa.PrefixLen(), pb.PrefixLen());
    for (int i = n - 1; i >= 0; --i)
        if (!EqualChar(ca[i].c, cb[i].c))
            return;

    // Values of wildcards one side has and the other lacks expand to nothing.
    j.params.Clear();
    j.params2.Clear();
    int maxWild = Tunables::Get(TUNE_MAP_MAXWILD);

    // The common prefix is not copied: output lines take their literal parts from
    // their own patterns, and the joined text holds only wildcard values.
    const MapChar *a = ca + n;
    const MapChar *b = cb + n;
    int state = 0;
    int counter = 0;
    std::vector<Joiner::Point> &points = j.points;
    points.clear();

    for (;;) {
        int action = (state ? actions12 : actions0)[a->charClass][b->charClass];
        switch (action) {
        case J_MATCH:
            if (!EqualChar(a->c, b->c))
                break;
            ++a;
            ++b;
            state = 0;
            continue;

        case J_LWILD: {
            MapParam &e = j.params.vector[a->wildIndex];
            e.start = e.end = j.Length();
            points.push_back({ a, b, &e, nullptr, 1, counter, j.Length() });
            ++a;
            state = 0;
            continue;
        }

        case J_RWILD: {
            MapParam &e = j.params2.vector[b->wildIndex];
            e.start = e.end = j.Length();
            points.push_back({ a, b, &e, nullptr, 2, counter, j.Length() });
            ++b;
            state = 0;
            continue;
        }

        case J_LNEXT: {
            MapParam &e = j.params.vector[a->wildIndex];
            j.AppendN(&b->c, 1);
            e.end = j.Length();
            ++b;
            if (actions12[a->charClass][b->charClass] == J_STAR) {
                state = 1;
                continue;
            }
            points.push_back({ a, b, &e, nullptr, 1, counter, j.Length() });
            ++a;
            state = 0;
            continue;
        }

        case J_RNEXT: {
            MapParam &e = j.params2.vector[b->wildIndex];
            j.AppendN(&a->c, 1);
            e.end = j.Length();
            ++a;
            if (actions12[a->charClass][b->charClass] == J_STAR) {
                state = 2;
                continue;
            }
            points.push_back({ a, b, &e, nullptr, 2, counter, j.Length() });
            ++b;
            state = 0;
            continue;
        }

        case J_STAR: {
            MapParam &ea = j.params.vector[a->wildIndex];
            MapParam &eb = j.params2.vector[b->wildIndex];
            int len = j.Length();
            if (state != 1)
                ea.start = len;
            if (state != 2)
                eb.start = len;
            if (a->charClass == cDOTS && b->charClass == cDOTS) {
                j.Append("...", 3);
            } else {
                j.Append("%%", 2);
                j.AppendInt(++counter);
            }
            ea.end = eb.end = j.Length();
            // Each point also restores the other wildcard's value, which the
            // branch tried before it may have extended.
            Joiner::Point resumeA = { a, b + 1, &ea, &eb, 1, counter, j.Length() };
            Joiner::Point resumeB = { a + 1, b, &eb, &ea, 2, counter, j.Length() };
            // The wildcard that was open already is pushed first, so the other
            // one is tried first on backtracking.
            if (state == 2) {
                points.push_back(resumeB);
                points.push_back(resumeA);
            } else {
                points.push_back(resumeA);
                points.push_back(resumeB);
            }
            ++a;
            ++b;
            state = 0;
            continue;
        }

        case J_OK:
            if (counter > maxWild) {
                j.badJoin = 1;
                return;
            }
            j.Insert();
            break;

        default:
            break;
        }

        // Miss: resume at the newest backtrack point.
        if (points.empty())
            return;
        Joiner::Point p = points.back();
        points.pop_back();
        a = p.a;
        b = p.b;
        state = p.state;
        counter = p.counter;
        j.SetLength(p.length);
        p.entry->end = p.length;
        if (p.partner)
            p.partner->end = p.length;
    }
}

// ---- Joined insertion

void MapTable::InsertJoined(const StrPtr &lhs, const StrPtr &rhs, int type)
{
    InsertJoined(lhs, rhs, type, false);
}

void MapTable::InsertJoined(const StrPtr &lhs, const StrPtr &rhs, int type, bool sameMapping)
{
    MapPath left;
    MapPath right;
    left.Set(lhs);
    right.Set(rhs);

    bool overlay = type == MT_OVERLAY || type == MT_DOLLAR;
    int n = 0;
    for (MapItem *item = head; item && n < lookback; item = item->next, ++n) {
        if (overlay || item->type == MT_OVERLAY || item->type == MT_DOLLAR) {
            // Overlays hide nothing: only an identical line makes one redundant.
            if (item->halves[0].Text() == lhs && item->halves[1].Text() == rhs)
                return;
        } else if (sameMapping ? item->halves[0].Covers(left, &item->halves[1], &right)
                               : item->halves[0].Covers(left) && item->halves[1].Covers(right)) {
            return;
        }
    }
    Insert(left, right, type);
}

// ---- Joins

void MapTable::Candidates(int d, const MapPath &probe, int minSlot, std::vector<MapItem *> &out, bool trace)
{
    if (!HasTree(d))
        Sort(d);
    std::vector<MapItem *> stack;
    if (root[d])
        stack.push_back(root[d]);
    const MapChar *pc = probe.Chars();
    while (!stack.empty()) {
        MapItem *node = stack.back();
        stack.pop_back();
        const MapHalf &hn = node->halves[d];
        if (hn.maxSlot <= minSlot)
            continue;
        int m = std::min(probe.PrefixLen(), hn.PrefixLen());
        int cmp = 0;
        for (int k = 0; k < m && !cmp; ++k)
            cmp = CompareChar(pc[k].c, hn.Chars()[k].c);
        if (trace)
            DebugLog::Printf("cmp %d %s %s\n", cmp, probe.Text().Text(), hn.Text().Text());
        // Lines before the node order before its prefix, lines after it after, and
        // lines inside begin with it: only an agreeing prefix leads everywhere.
        if (!cmp && node->slot > minSlot && TailsAgree(probe, hn))
            out.push_back(node);
        if (cmp <= 0 && hn.before)
            stack.push_back(hn.before);
        if (cmp >= 0 && hn.after)
            stack.push_back(hn.after);
        if (!cmp && hn.inside)
            stack.push_back(hn.inside);
    }
}

template <class J>
void MapTable::JoinInto(MapTable *out, J &joiner, int s1, MapTable *other, int s2)
{
    bool trace = DebugOn(DT_MAP, 3);
    if (trace) {
        Dump(s1 ? "rhs" : "lhs");
        other->Dump(s2 ? "rhs" : "lhs");
    }

    long long limit = std::min<long long>(Tunables::Get(TUNE_MAP_JOINMAX2),
                                          static_cast<long long>(count) + other->count +
                                              Tunables::Get(TUNE_MAP_JOINMAX1));
    joiner.badJoin = 0;

    if (other->HasTree(s2)) {
        // The other table has its search tree for that side: try only the lines
        // whose literal prefix agrees with this line's.
        MapPairArray pairs;
        std::vector<MapItem *> found;
        for (MapItem *ia = head; ia && out->count < limit && !joiner.badJoin; ia = ia->next) {
            const MapHalf &ha = ia->halves[s1];
            found.clear();
            other->Candidates(s2, ha, -1, found, trace);
            for (MapItem *ib : found)
                pairs.Add(ia, ib, &ha, &ib->halves[s2]);
            pairs.Sort();
            for (int i = 0; i < pairs.Count() && !joiner.badJoin; ++i) {
                MapPair *pair = pairs.At(i);
                joiner.line1 = pair->item1;
                joiner.line2 = pair->item2;
                JoinPaths(*pair->half1, *pair->half2, joiner);
            }
            pairs.Empty();
        }
    } else {
        for (MapItem *ia = head; ia && out->count < limit && !joiner.badJoin; ia = ia->next) {
            for (MapItem *ib = other->head; ib && !joiner.badJoin; ib = ib->next) {
                joiner.line1 = ia;
                joiner.line2 = ib;
                JoinPaths(ia->halves[s1], ib->halves[s2], joiner);
            }
        }
    }

    if (joiner.badJoin) {
        // Some intersection needed too many wildcards: a partial join would map
        // paths wrongly, so the result is empty and says why.
        out->joinError = 1;
        out->emptyReason = &MsgDb::JoinTooWild;
        out->Clear();
    } else {
        out->Reverse();
        if (out->count >= limit) {
            out->emptyReason = &MsgDb::JoinTooWild;
            out->Clear();
        } else if (!hasMaps && emptyReason) {
            out->emptyReason = emptyReason;
        } else if (!other->hasMaps && other->emptyReason) {
            out->emptyReason = other->emptyReason;
        }
    }

    if (trace)
        out->Dump("joined");
}

MapTable *MapTable::Join(int side, MapTable *other, int otherSide)
{
    MapTable *out = new MapTable;
    MapJoiner2 joiner(out, side, otherSide);
    JoinInto(out, joiner, side, other, otherSide);
    return out;
}

int MapTable::JoinTest(int d, const StrPtr &path)
{
    MapTable probe;
    probe.Insert(path, StrPtr(), MT_INCLUDE);
    MapTable out;
    MapJoiner joiner(&out);
    probe.JoinInto(&out, joiner, 0, this, d);
    return out.hasMaps;
}

// ---- Disambiguation

void MapTable::Disambiguate(int lookbackLines)
{
    MapTable out;
    out.lookback = lookbackLines;
    MapDisambiguate joiner(&out);

    // The lines above one that can overlap it, found through both sides' trees, in
    // slot order, highest first; bit 1: its left side may overlap, bit 2: its right.
    std::vector<MapItem *> found;
    std::vector<std::pair<MapItem *, int>> highs;

    // From the highest slot down: each line gets exclusions for what the lines
    // above it take, then goes in itself.
    for (MapItem *low = head; low; low = low->next) {
        if (low->type == MT_EXCLUDE)
            continue;
        joiner.line1 = low;
        highs.clear();
        for (int d = 0; d < 2; ++d) {
            found.clear();
            Candidates(d, low->halves[d], low->slot, found, false);
            for (MapItem *high : found)
                highs.emplace_back(high, 1 << d);
        }
        std::sort(highs.begin(), highs.end(),
                  [](const auto &x, const auto &y) { return x.first->slot > y.first->slot; });

        for (size_t i = 0; i < highs.size(); ++i) {
            MapItem *high = highs[i].first;
            int sides = highs[i].second;
            if (i + 1 < highs.size() && highs[i + 1].first == high)
                sides |= highs[++i].second;
            // Overlays hide nothing; an andmap adds a mapping on the left and takes
            // none away there.
            if (high->type == MT_OVERLAY || high->type == MT_DOLLAR || high->Inert())
                continue;
            joiner.line2 = high;
            if ((sides & 1) && high->type != MT_ANDMAP)
                JoinPaths(high->halves[0], low->halves[0], joiner);
            if (sides & 2)
                JoinPaths(high->halves[1], low->halves[1], joiner);
            joiner.badJoin = 0;
        }
        out.Insert(low->halves[0], low->halves[1], low->type);
    }

    out.Reverse();
    Clear();
    InsertTable(out, 1, 0);
}
