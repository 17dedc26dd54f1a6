// The public view map: a table of mapping lines that settles itself before every
// query, so that a later line takes over what it overlaps of earlier ones and
// every path maps through at most one line in each direction.
//
//   ViewMap view;
//   view.Insert("//depot/...", "//ws/...", 0);
//   view.Insert("//depot/doc/...", "//ws/doc/...", 1);
//   StrBuf ws;
//   if (view.Translate("//depot/src/a.c", ws, 0)) ...
//
// Types at this boundary: 0 include, 1 exclude, 2 overlay, 3 andmap. Insert does
// not validate; callers check outside input with ValidatePath first. A map is used
// by one thread at a time (queries modify it).
#pragma once

class Error;
class MapTable;
class StrBuf;
class StrPtr;

class ViewMap {
public:
    ViewMap();
    ~ViewMap();
    ViewMap(const ViewMap &) = delete;
    ViewMap &operator=(const ViewMap &) = delete;

    // Removes every line.
    void Clear();
    // Appends a line; anything but types 0-3 is an include.
    void Insert(const StrPtr &left, const StrPtr &right, int type);

    int Count();
    // Side texts and type of line i of the view (0 the first line); null (type 0)
    // outside 0 to Count() - 1.
    const StrPtr *GetLeft(int i);
    const StrPtr *GetRight(int i);
    int GetType(int i);

    // 1 when path maps, with the result in out: direction 1 maps a right-side path
    // to the left, any other value left to right.
    int Translate(const StrPtr &path, StrBuf &out, int direction = 0);

    // The join of this map (orientation 0: as written, its right side is joined;
    // 1: reversed, its left side is joined) with the other (0: its left side is
    // joined; 1: its right side). The result, owned by the caller, maps this map's
    // remaining side onto the other's; an empty result's table tells why
    // (MapTable::EmptyReason).
    ViewMap *Join(int orientation, ViewMap *other, int otherOrientation);

    // Parses a path and records in e the first wildcard problem it has.
    static void ValidatePath(const StrPtr &path, Error *e);

    // The underlying table, settled.
    MapTable *Table();

private:
    void Settle();

    MapTable *table;
    int dirty;
};
