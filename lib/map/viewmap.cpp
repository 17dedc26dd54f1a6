// The public view map over MapTable.
#include "lib/map/viewmap.h"

#include "lib/map/maptable.h"

namespace {

// Indexed by the public type. The numbers agree except for the last: public 3 becomes MT_ANDMAP,
// which is 5 in the table, where 3 is MT_DOLLAR. GetType holds the reverse mapping, so the two
// must change together.
const int toTableType[4] = { MT_INCLUDE, MT_EXCLUDE, MT_OVERLAY, MT_ANDMAP };

} // namespace

ViewMap::ViewMap() : table(new MapTable), dirty(0) {}

ViewMap::~ViewMap()
{
    delete table;
}

// Disambiguation waits for the first query, so a run of inserts costs one rewrite. It can change
// the number of lines, which is why the count and the getters settle before they index.
void ViewMap::Settle()
{
    if (dirty) {
        table->Disambiguate(8);
        dirty = 0;
    }
}

MapTable *ViewMap::Table()
{
    Settle();
    return table;
}

void ViewMap::Clear()
{
    table->Clear();
    dirty = 0;
}

void ViewMap::Insert(const StrPtr &left, const StrPtr &right, int type)
{
    table->Insert(left, right, type >= 0 && type < 4 ? toTableType[type] : MT_INCLUDE);
    dirty = 1;
}

int ViewMap::Count()
{
    Settle();
    return table->Count();
}

const StrPtr *ViewMap::GetLeft(int i)
{
    Settle();
    // The table counts from its highest slot, the view from its first line: with 3 lines, i = 0
    // asks for ItemAt(2).
    MapItem *item = table->ItemAt(table->Count() - 1 - i);
    return item && i >= 0 ? &item->Lhs().Text() : nullptr;
}

const StrPtr *ViewMap::GetRight(int i)
{
    Settle();
    MapItem *item = table->ItemAt(table->Count() - 1 - i);
    return item && i >= 0 ? &item->Rhs().Text() : nullptr;
}

int ViewMap::GetType(int i)
{
    Settle();
    MapItem *item = table->ItemAt(table->Count() - 1 - i);
    if (!item || i < 0)
        return 0;
    switch (item->type) {
    case MT_EXCLUDE:
        return 1;
    case MT_OVERLAY:
        return 2;
    case MT_ANDMAP:
        return 3;
    default:
        return 0;
    }
}

int ViewMap::Translate(const StrPtr &path, StrBuf &out, int direction)
{
    Settle();
    return table->Translate(direction == 1 ? MapTable::RHS : MapTable::LHS, path, out) ? 1 : 0;
}

ViewMap *ViewMap::Join(int orientation, ViewMap *other, int otherOrientation)
{
    Settle();
    other->Settle();
    ViewMap *joined = new ViewMap;
    // The new map's own empty table gives way to the joined one. dirty stays 0, so the result is
    // used as the join left it.
    delete joined->table;
    joined->table = table->Join(orientation ? 0 : 1, other->table, otherOrientation ? 1 : 0);
    return joined;
}

void ViewMap::ValidatePath(const StrPtr &path, Error *e)
{
    MapPath parsed;
    parsed.Set(path);
    parsed.Validate(nullptr, e);
}
