/*
 * Offers scripts a Lua type named Map, which wraps a ViewMap: an ordered list of lines with a left
 * side, a right side and a type. Text given to insert is split into sides, and a leading prefix
 * character becomes the type; the list methods turn the type back into its prefix and add quotes
 * where a side holds a space. Reversing, copying and joining work on newly built maps. The binding
 * functions at the end check arguments, convert results and tell Lua's collector how much text the
 * maps hold.
 */
#include "lib/script/ext/mapmakerlua.h"

#include "lib/map/viewmap.h"
#include "lib/script/luabind.h"
#include "lib/support/strbuf.h"

#include <lua.hpp>

namespace {

// The type a prefix character gives, or -1 when it is none.
int MapMakerPrefixType(char c)
{
    // These numbers are the types handed to ViewMap::Insert, with 0 for a line without prefix.
    // They are also the positions in the table of MapMakerPrefixText, so the two must change
    // together.
    switch (c) {
    case '-':
        return 1;
    case '+':
        return 2;
    case '&':
        return 3;
    default:
        return -1;
    }
}

const char *MapMakerPrefixText(int type)
{
    static const char *const prefixes[] = {"", "-", "+", "&"};
    // A type outside 0 to 3 gives no prefix instead of reading past the table.
    return type >= 0 && type <= 3 ? prefixes[type] : "";
}

std::string MapMakerText(const StrPtr *side)
{
    // A null side and an empty one both become an empty string, so callers can pass GetLeft or
    // GetRight results straight in.
    return side && side->Length() ? std::string(side->Text(), static_cast<size_t>(side->Length())) : std::string();
}

bool MapMakerHasBlank(const std::string &side)
{
    // Only a space counts, matching the single character that splits a line in Insert. A side with
    // a tab is therefore written without quotes.
    return side.find(' ') != std::string::npos;
}

// Reads one side given on its own (insert with two arguments): quotes toggle
// and are dropped, blanks before anything is taken are dropped, and a prefix
// character before anything is taken sets type.
std::string MapMakerReadSide(const std::string &text, int &type)
{
    std::string out;
    // Counts the prefix as well as the kept characters, so only the first character can be a
    // prefix: "-+x" sets type 1 and returns "+x". Without a prefix, type keeps the caller's value.
    int taken = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // Quotes protect leading blanks: a quoted " a" keeps its space, while the same text
        // unquoted gives "a".
        if ((c == ' ' || c == '\t') && taken == 0 && !quoted)
            continue;
        int prefix = MapMakerPrefixType(c);
        // Quotes do not matter here, so a prefix is recognised inside them too. Lefts writes it
        // that way.
        if (prefix >= 0 && taken == 0) {
            type = prefix;
            ++taken;
            continue;
        }
        out += c;
        ++taken;
    }
    return out;
}

}  // namespace

namespace ZQLua {

ZQMapMaker::ZQMapMaker() : map(std::make_unique<ViewMap>()) {}

// Takes the map over. It must not be null, since the methods use it without a check.
ZQMapMaker::ZQMapMaker(std::unique_ptr<ViewMap> map) : map(std::move(map)) {}

ZQMapMaker::~ZQMapMaker() = default;

// Splits one line at its unquoted spaces. For -//a/... //b/... the left side is first "-//a/..."
// and the right "//b/..."; the prefix then gives type 1 and leaves "//a/..." on the left.
void ZQMapMaker::Insert(const std::string &line)
{
    std::string left, right;
    bool quoted = false;
    bool onRight = false;
    for (char c : line) {
        // Quotes only switch the splitting off and on and are not stored, so "//a b/..." in quotes
        // stays one side with its space.
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // The spaces themselves are dropped, so several between the two sides act like one.
        if (c == ' ' && !quoted) {
            onRight = true;
            continue;
        }
        (onRight ? right : left) += c;
    }
    if (right.empty())
        right = left;
    int type = 0;
    if (!left.empty() && MapMakerPrefixType(left[0]) >= 0) {
        type = MapMakerPrefixType(left[0]);
        left.erase(0, 1);
    }
    map->Insert(StrBuf(left.c_str()), StrBuf(right.c_str()), type);
}

void ZQMapMaker::Insert(const std::string &leftText, const std::string &rightText)
{
    // Both sides share this variable and the right one is read last, so its prefix wins: "-a" with
    // "+b" is stored as a and b with type 2.
    int type = 0;
    std::string left = MapMakerReadSide(leftText, type);
    std::string right = MapMakerReadSide(rightText, type);
    // An empty right side stays empty here; it is not filled from the left.
    map->Insert(StrBuf(left.c_str()), StrBuf(right.c_str()), type);
}

void ZQMapMaker::Clear()
{
    map->Clear();
}

int ZQMapMaker::Count()
{
    return map->Count();
}

// Returns false and leaves out untouched when the map has no translation for the path. An empty
// out with true is a translation to empty text.
bool ZQMapMaker::Translate(const std::string &path, bool leftToRight, std::string &out)
{
    StrBuf result;
    if (!map->Translate(StrBuf(path.c_str()), result, leftToRight ? 0 : 1))
        return false;
    out = MapMakerText(&result);
    return true;
}

bool ZQMapMaker::Includes(const std::string &path)
{
    std::string ignored;
    // A path counts when it translates in either direction; the second is tried only if the first
    // fails.
    return Translate(path, true, ignored) || Translate(path, false, ignored);
}

// Swaps the sides of each line but keeps its type and position, so -//a //b becomes -//b //a.
void ZQMapMaker::Reverse()
{
    // The result is built apart, because the lines are still being read from the current map.
    auto reversed = std::make_unique<ViewMap>();
    int count = map->Count();
    for (int i = 0; i < count; ++i) {
        const StrPtr *left = map->GetLeft(i);
        const StrPtr *right = map->GetRight(i);
        if (!left || !right)
            break;
        reversed->Insert(*right, *left, map->GetType(i));
    }
    // This frees the old ViewMap, so references and side pointers taken from it earlier are no
    // longer valid.
    map = std::move(reversed);
}

std::vector<std::string> ZQMapMaker::Lefts()
{
    std::vector<std::string> out;
    int count = map->Count();
    for (int i = 0; i < count; ++i) {
        std::string left = MapMakerText(map->GetLeft(i));
        // The prefix goes inside the quotes: type 1 with the left side //a b gives "-//a b" as one
        // quoted text.
        std::string text = MapMakerPrefixText(map->GetType(i)) + left;
        out.push_back(MapMakerHasBlank(left) ? "\"" + text + "\"" : text);
    }
    return out;
}

// The prefix belongs to the left side, so the right sides are listed without it, even for typed
// lines.
std::vector<std::string> ZQMapMaker::Rights()
{
    std::vector<std::string> out;
    int count = map->Count();
    for (int i = 0; i < count; ++i) {
        std::string right = MapMakerText(map->GetRight(i));
        out.push_back(MapMakerHasBlank(right) ? "\"" + right + "\"" : right);
    }
    return out;
}

// Writes lines that the one-argument Insert can read back, as long as neither side is empty or
// contains a quote character.
std::vector<std::string> ZQMapMaker::Lines()
{
    std::vector<std::string> out;
    int count = map->Count();
    for (int i = 0; i < count; ++i) {
        std::string left = MapMakerText(map->GetLeft(i));
        std::string right = MapMakerText(map->GetRight(i));
        std::string prefix = MapMakerPrefixText(map->GetType(i));
        // One space in either side quotes both. Type 1 with //a b and //c gives "-//a b" "//c",
        // while //a and //c give -//a //c.
        if (MapMakerHasBlank(left) || MapMakerHasBlank(right))
            out.push_back("\"" + prefix + left + "\" \"" + right + "\"");
        else
            out.push_back(prefix + left + " " + right);
    }
    return out;
}

// Inserts every line again into a new map, in order, so later changes to one map do not reach the
// other.
std::unique_ptr<ViewMap> ZQMapMaker::Copy()
{
    auto copy = std::make_unique<ViewMap>();
    int count = map->Count();
    for (int i = 0; i < count; ++i) {
        const StrPtr *left = map->GetLeft(i);
        const StrPtr *right = map->GetRight(i);
        if (!left || !right)
            break;
        copy->Insert(*left, *right, map->GetType(i));
    }
    return copy;
}

std::shared_ptr<ZQMapMaker> ZQMapMaker::Join(ZQMapMaker &a, ZQMapMaker &b)
{
    // The join works on copies, which keeps it away from the maps the script still holds. It also
    // allows a and b to be the same object.
    std::unique_ptr<ViewMap> left = a.Copy();
    std::unique_ptr<ViewMap> right = b.Copy();
    // The map returned by ViewMap::Join is owned by the new object, while the two copies end with
    // this function.
    return std::make_shared<ZQMapMaker>(std::unique_ptr<ViewMap>(left->Join(0, right.get(), 0)));
}

}  // namespace ZQLua

namespace {

using luab::Arg::Boolean;
using luab::Arg::Is;
using luab::Arg::String;
using luab::Arg::Table;
using ZQLua::ZQMapMaker;

// Leaves a list numbered from 1 on the Lua stack and returns 1, the number of results for the
// binding to pass on.
int MapMakerPushList(lua_State *L, const std::vector<std::string> &texts)
{
    lua_createtable(L, static_cast<int>(texts.size()), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        lua_pushlstring(L, texts[i].data(), texts[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int MapMakerTranslate(lua_State *L, luab::Args &a, bool leftToRight)
{
    std::string out;
    // Argument 1 is the map itself, so the path is argument 2. A failed translation gives nil,
    // which a script can tell from an empty string.
    if (a.Self<ZQMapMaker>()->Translate(a.String(2), leftToRight, out))
        lua_pushlstring(L, out.data(), out.size());
    else
        lua_pushnil(L);
    return 1;
}

// A line costs about its text twice over (both sides, kept and parsed), as
// an insert tells the collector.
size_t MapMakerLineCost(size_t textLength)
{
    // Two sides of 7 characters each, such as //a/... and //b/..., make 14 characters and a cost
    // of 28.
    return 2 * textLength;
}

// What the lines of a map cost, as if each had been inserted.
size_t MapMakerLinesCost(ZQMapMaker &maker)
{
    ViewMap &map = maker.Map();
    size_t text = 0;
    const int count = map.Count();
    for (int i = 0; i < count; ++i) {
        const StrPtr *left = map.GetLeft(i);
        const StrPtr *right = map.GetRight(i);
        // Prefixes, quotes and the separating space are not counted, so the figure can be slightly
        // below what inserting the whole line reported: 28 here against 30 for the 15 characters
        // of //a/... //b/...
        text += (left ? static_cast<size_t>(left->Length()) : 0) + (right ? static_cast<size_t>(right->Length()) : 0);
    }
    return MapMakerLineCost(text);
}

// A copy or a join holds lines it was never given by insert: its cost is told
// to the collector with the object's own, or loops that drop them pile them up.
int MapMakerNew(lua_State *L, ZQMapMaker *other)
{
    // A null other makes an empty map, whose lines cost 0.
    auto made = other ? std::make_unique<ZQMapMaker>(other->Copy()) : std::make_unique<ZQMapMaker>();
    // The cost has to be worked out before the push, because the move leaves made empty.
    const size_t lines = MapMakerLinesCost(*made);
    const int pushed = luab::PushOwned(L, std::move(made));
    luab::AddCost(lines);
    return pushed;
}

int MapMakerJoin(lua_State *L, ZQMapMaker &a, ZQMapMaker &b)
{
    std::shared_ptr<ZQMapMaker> joined = ZQMapMaker::Join(a, b);
    // Counted while joined still holds the object; the push below moves it away.
    const size_t lines = MapMakerLinesCost(*joined);
    const int pushed = luab::PushShared(L, std::move(joined));
    luab::AddCost(lines);
    return pushed;
}

}  // namespace

void RegisterZQMapMakerLua(lua_State *L, int table)
{
    luab::Usertype<ZQMapMaker> type(L, "Map");
    // With two maps, as in a:join(b), arguments 1 and 2 are joined. With three, the first only
    // carries the call: m:join(a, b) joins a and b and leaves m out.
    type.Method("join", {luab::Overload({Is<ZQMapMaker>, Is<ZQMapMaker>},
                                        [](lua_State *S, luab::Args &a) {
                                            return MapMakerJoin(S, *a.Self<ZQMapMaker>(1), *a.Self<ZQMapMaker>(2));
                                        }),
                         luab::Overload({Is<ZQMapMaker>, Is<ZQMapMaker>, Is<ZQMapMaker>},
                                        [](lua_State *S, luab::Args &a) {
                                            return MapMakerJoin(S, *a.Self<ZQMapMaker>(2), *a.Self<ZQMapMaker>(3));
                                        })});
    type.Method("insert", {luab::Overload({Is<ZQMapMaker>, String},
                                          [](lua_State *, luab::Args &a) {
                                              // Kept in a local because both the insert and the
                                              // cost need the text.
                                              const std::string line = a.String(2);
                                              a.Self<ZQMapMaker>()->Insert(line);
                                              luab::AddCost(MapMakerLineCost(line.size()));
                                              return 0;
                                          }),
                           luab::Overload({Is<ZQMapMaker>, String, String}, [](lua_State *, luab::Args &a) {
                               const std::string left = a.String(2), right = a.String(3);
                               a.Self<ZQMapMaker>()->Insert(left, right);
                               luab::AddCost(MapMakerLineCost(left.size() + right.size()));
                               return 0;
                           })});
    type.Method("clear", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *, luab::Args &a) {
                    a.Self<ZQMapMaker>()->Clear();
                    return 0;
                })});
    type.Method("count", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) {
                    lua_pushinteger(S, a.Self<ZQMapMaker>()->Count());
                    return 1;
                })});
    type.Method("isempty", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) {
                    lua_pushboolean(S, a.Self<ZQMapMaker>()->Count() == 0);
                    return 1;
                })});
    // Without the third argument the path is translated from left to right; false asks for right
    // to left.
    type.Method("translate",
                {luab::Overload({Is<ZQMapMaker>, String},
                                [](lua_State *S, luab::Args &a) { return MapMakerTranslate(S, a, true); }),
                 luab::Overload({Is<ZQMapMaker>, String, Boolean},
                                [](lua_State *S, luab::Args &a) { return MapMakerTranslate(S, a, a.Boolean(3)); })});
    type.Method("reverse", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *, luab::Args &a) {
                    a.Self<ZQMapMaker>()->Reverse();
                    return 0;
                })});
    type.Method("includes", {luab::Overload({Is<ZQMapMaker>, String}, [](lua_State *S, luab::Args &a) {
                    lua_pushboolean(S, a.Self<ZQMapMaker>()->Includes(a.String(2)));
                    return 1;
                })});
    type.Method("lhs", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) {
                    return MapMakerPushList(S, a.Self<ZQMapMaker>()->Lefts());
                })});
    type.Method("rhs", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) {
                    return MapMakerPushList(S, a.Self<ZQMapMaker>()->Rights());
                })});
    type.Method("to_a", {luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) {
                    return MapMakerPushList(S, a.Self<ZQMapMaker>()->Lines());
                })});
    // The forms with a leading Table serve calls that pass a table first, as a colon call on the
    // type does, so the map to copy is then argument 2. A given map is copied, not shared.
    type.Factory({
        luab::Overload({}, [](lua_State *S, luab::Args &) { return MapMakerNew(S, nullptr); }),
        luab::Overload({Is<ZQMapMaker>}, [](lua_State *S, luab::Args &a) { return MapMakerNew(S, a.Self<ZQMapMaker>(1)); }),
        luab::Overload({Table}, [](lua_State *S, luab::Args &) { return MapMakerNew(S, nullptr); }),
        luab::Overload({Table, Is<ZQMapMaker>},
                       [](lua_State *S, luab::Args &a) { return MapMakerNew(S, a.Self<ZQMapMaker>(2)); }),
    });
    type.Store(table);
}
