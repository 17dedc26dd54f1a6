// The view map table: insertion, ordering, the per-direction search tree,
// searching, translation and the debug dump.
#include "lib/map/maptable.h"

#include <algorithm>

#include "lib/support/errorid.h"
#include "lib/support/tunables.h"

char MapItem::TypeChar() const
{
    static const char chars[] = " -+$@&";
    return type >= 0 && type < 6 ? chars[type] : '?';
}

MapTable::MapTable() = default;

MapTable::~MapTable()
{
    Clear();
}

void MapTable::DropTrees()
{
    for (int d = 0; d < 2; ++d) {
        delete[] sorted[d];
        sorted[d] = nullptr;
        root[d] = nullptr;
        depth[d] = 0;
    }
    delete[] listed;
    listed = nullptr;
}

void MapTable::Clear()
{
    while (head) {
        MapItem *next = head->next;
        delete head;
        head = next;
    }
    DropTrees();
    count = 0;
    hasMaps = 0;
}

void MapTable::Insert(const StrPtr &lhs, const StrPtr &rhs, int type)
{
    MapItem *item = new MapItem;
    item->halves[0].Set(lhs);
    item->halves[1].Set(rhs);
    item->type = type;
    item->slot = count;
    item->next = head;
    head = item;
    ++count;
    if (type != MT_EXCLUDE)
        hasMaps = 1;
    DropTrees();
}

void MapTable::Insert(const MapPath &lhs, const MapPath &rhs, int type)
{
    MapItem *item = new MapItem;
    static_cast<MapPath &>(item->halves[0]) = lhs;
    static_cast<MapPath &>(item->halves[1]) = rhs;
    item->type = type;
    item->slot = count;
    item->next = head;
    head = item;
    ++count;
    if (type != MT_EXCLUDE)
        hasMaps = 1;
    DropTrees();
}

void MapTable::InsertTable(const MapTable &other, int forward, int reverse)
{
    for (MapItem *item = other.head; item; item = item->next) {
        if (forward)
            Insert(item->halves[0], item->halves[1], item->type);
        if (reverse)
            Insert(item->halves[1], item->halves[0], item->type);
    }
    Reverse();
}

void MapTable::Reverse()
{
    int top = head ? head->slot : 0;
    MapItem *reversed = nullptr;
    while (head) {
        MapItem *item = head;
        head = item->next;
        item->next = reversed;
        reversed = item;
        item->slot = top - item->slot;
    }
    head = reversed;
    DropTrees();
}

MapItem *MapTable::ItemAt(int index)
{
    if (index < 0 || index >= count)
        return nullptr;
    if (!listed) {
        listed = new MapItem *[count];
        int i = 0;
        for (MapItem *item = head; item; item = item->next)
            listed[i++] = item;
    }
    return listed[index];
}

void MapTable::Sort(int d)
{
    delete[] sorted[d];
    sorted[d] = new MapItem *[count > 0 ? count : 1];
    int n = 0;
    for (MapItem *item = head; item; item = item->next)
        sorted[d][n++] = item;

    // Lines by literal prefix, and among equal prefixes the higher slot first.
    std::sort(sorted[d], sorted[d] + n, [d](const MapItem *a, const MapItem *b) {
        int c = a->halves[d].Compare(b->halves[d], 0);
        return c ? c < 0 : a->slot > b->slot;
    });

    depth[d] = 0;
    sortedCaseMode[d] = StrPtr::CurrentCaseMode();
    root[d] = MakeTree(d, sorted[d], sorted[d] + n, nullptr, 1);
}

// Builds the search tree over the sorted lines [lo, hi). Every line whose literal
// prefix is a prefix of another line's pattern ends up above that line, so all
// lines whose prefix a path begins with lie on the one path a search walks down.
MapItem *MapTable::MakeTree(int d, MapItem **lo, MapItem **hi, MapItem *parent, int level)
{
    if (lo == hi)
        return nullptr;
    if (level > depth[d])
        depth[d] = level;

    const MapHalf &first = lo[0]->halves[d];
    long n = hi - lo;
    MapItem *node;

    if (n > 1 && first.CommonPrefix(hi[-1]->halves[d]) < first.PrefixLen()) {
        // Split near the middle, at the first line whose prefix leads to mid.
        MapItem **mid = lo + n / 2;
        const MapHalf &midHalf = (*mid)->halves[d];
        MapItem **at = lo;
        while (at < mid && (*at)->halves[d].CommonPrefix(midHalf) != (*at)->halves[d].PrefixLen())
            ++at;
        node = *at;
        MapHalf &h = node->halves[d];
        MapItem **insideEnd = at + 1 > mid ? at + 1 : mid;
        while (insideEnd < hi && h.CommonPrefix((*insideEnd)->halves[d]) == h.PrefixLen())
            ++insideEnd;
        h.before = MakeTree(d, lo, at, node, level + 1);
        h.inside = MakeTree(d, at + 1, insideEnd, node, level + 1);
        h.after = MakeTree(d, insideEnd, hi, node, level + 1);
    } else {
        // Every line begins with the first one's prefix: the lines with exactly
        // that prefix form a chain through inside, the rest hang below its end.
        MapItem **chainEnd = lo + 1;
        while (chainEnd < hi && (*chainEnd)->halves[d].PrefixLen() == first.PrefixLen())
            ++chainEnd;
        MapItem *last = chainEnd[-1];
        MapHalf &lh = last->halves[d];
        lh.before = lh.after = nullptr;
        lh.inside = MakeTree(d, chainEnd, hi, last, level + static_cast<int>(chainEnd - lo));
        for (MapItem **p = chainEnd - 1; p > lo; --p) {
            MapHalf &ph = p[-1]->halves[d];
            ph.before = ph.after = nullptr;
            ph.inside = *p;
        }
        if (level + (chainEnd - lo) - 1 > depth[d])
            depth[d] = level + static_cast<int>(chainEnd - lo) - 1;
        // Summaries of the chain, from its end up.
        for (MapItem **p = chainEnd - 1; p >= lo; --p) {
            MapItem *item = *p;
            MapHalf &ih = item->halves[d];
            ih.maxSlot = item->slot;
            ih.maxNonAndSlot = item->type == MT_ANDMAP ? -1 : item->slot;
            ih.andBelow = item->type == MT_ANDMAP;
            if (MapItem *in = ih.inside) {
                const MapHalf &c = in->halves[d];
                ih.maxSlot = std::max(ih.maxSlot, c.maxSlot);
                ih.maxNonAndSlot = std::max(ih.maxNonAndSlot, c.maxNonAndSlot);
                ih.andBelow |= c.andBelow;
            }
            MapItem *up = p > lo ? p[-1] : parent;
            ih.sharedPrefix = up ? ih.CommonPrefix(up->halves[d]) : 0;
        }
        return lo[0];
    }

    MapHalf &h = node->halves[d];
    h.maxSlot = node->slot;
    h.maxNonAndSlot = node->type == MT_ANDMAP ? -1 : node->slot;
    h.andBelow = node->type == MT_ANDMAP;
    for (MapItem *child : { h.before, h.inside, h.after }) {
        if (!child)
            continue;
        const MapHalf &c = child->halves[d];
        h.maxSlot = std::max(h.maxSlot, c.maxSlot);
        h.maxNonAndSlot = std::max(h.maxNonAndSlot, c.maxNonAndSlot);
        h.andBelow |= c.andBelow;
    }
    h.sharedPrefix = parent ? h.CommonPrefix(parent->halves[d]) : 0;
    return node;
}

// The answer of the table for a path: among the lines whose side d matches it,
// the one with the highest slot, unless that is an exclusion (no match). When it
// is an andmap, the highest matching line that is not an andmap answers instead,
// unless there is none or it is an exclusion.
MapItem *MapTable::Search(int d, const StrPtr &path)
{
    MapItem *best = nullptr;
    MapItem *bestNonAnd = nullptr;
    int bestSlot = -1;
    int bestNonAndSlot = -1;
    MapParams params;

    // Characters of the path known to equal the current node's literal prefix.
    int known = 0;
    MapItem *node = root[d];
    while (node) {
        const MapHalf &h = node->halves[d];
        // Nothing at or below this node can change the answer any more.
        if (h.maxSlot <= bestSlot && h.maxNonAndSlot <= bestNonAndSlot)
            break;
        if (known > h.sharedPrefix)
            known = h.sharedPrefix;
        if (known < h.PrefixLen()) {
            int r = h.MatchHead(path, known);
            if (r) {
                node = r < 0 ? h.before : h.after;
                continue;
            }
        }
        bool isAnd = node->type == MT_ANDMAP;
        bool better = node->slot > bestSlot;
        bool betterNonAnd = !isAnd && node->slot > bestNonAndSlot;
        if ((better || betterNonAnd) && !node->Inert() && h.Match(path, params)) {
            if (better) {
                best = node;
                bestSlot = node->slot;
            }
            if (betterNonAnd) {
                bestNonAnd = node;
                bestNonAndSlot = node->slot;
            }
        }
        node = h.inside;
    }

    if (!best)
        return nullptr;
    if (best->type == MT_ANDMAP)
        return bestNonAnd && bestNonAnd->type != MT_EXCLUDE ? bestNonAnd : best;
    return best->type == MT_EXCLUDE ? nullptr : best;
}

MapItem *MapTable::Check(int d, const StrPtr &path)
{
    if (!HasTree(d))
        Sort(d);
    return Search(d, path);
}

MapItem *MapTable::Translate(int d, const StrPtr &path, StrBuf &out)
{
    MapItem *item = Check(d, path);
    if (!item)
        return nullptr;

    // Wildcards of the other side that this side lacks expand to nothing.
    MapParams params;
    params.Clear();
    const MapHalf &from = item->halves[d];
    const MapHalf &to = item->halves[1 - d];
    if (!from.Match(path, params))
        return nullptr;
    to.Expand(path, out, params);

    if (DebugOn(DT_MAP, 5))
        DebugLog::Printf("MapTrans: %s (%d) -> %s\n", path.Text(), item->slot, out.Text());
    return item;
}

void MapTable::Dump(const char *title, int order)
{
    DebugLog::Printf("map %s: %d items, joinError %d, emptyReason %d\n", title, count, joinError,
                     emptyReason ? emptyReason->SubCode() : 0);
    for (int i = 0; i < count; ++i) {
        MapItem *item = ItemAt(order ? count - 1 - i : i);
        DebugLog::Printf("\t%c %s -> %s\n", item->TypeChar(), item->halves[0].Text().Text(),
                         item->halves[1].Text().Text());
    }
}
