// Map in Lua: the client library's view map (ViewMap) with its text
// conventions: a leading '-', '+' or '&' on the left side gives a line's type
// (exclude, overlay, andmap), and double quotes enclose a side with blanks.
//
//   local m = ZQ.Map.new()
//   m:insert('//depot/... //ws/...')
//   m:insert('-//depot/tmp/...', '//ws/tmp/...')
//   m:translate('//depot/a.c')         --> '//ws/a.c'
//   ZQ.Map.join(m, other):to_a()
#pragma once

#include <memory>
#include <string>
#include <vector>

class ViewMap;
struct lua_State;

namespace ZQLua {

class ZQMapMaker {
public:
    ZQMapMaker();
    // Takes the map over.
    explicit ZQMapMaker(std::unique_ptr<ViewMap> map);
    ~ZQMapMaker();
    ZQMapMaker(const ZQMapMaker &) = delete;
    ZQMapMaker &operator=(const ZQMapMaker &) = delete;

    // One line as text: the left side up to the first blank outside quotes,
    // the rest (blanks outside quotes dropped) the right side; a single path
    // maps to itself.
    void Insert(const std::string &line);
    // The two sides given apart; a prefix on either side sets the type (the
    // right side's wins), leading blanks are dropped.
    void Insert(const std::string &left, const std::string &right);
    void Clear();
    int Count();
    // The translation, or false: left to right, or right to left.
    bool Translate(const std::string &path, bool leftToRight, std::string &out);
    bool Includes(const std::string &path);
    // Swaps the sides of every line; each keeps its type.
    void Reverse();
    // The lines as text: the left sides with their prefix, the right sides,
    // and whole lines; a side with a blank is quoted.
    std::vector<std::string> Lefts();
    std::vector<std::string> Rights();
    std::vector<std::string> Lines();

    // A new map holding the lines of this one.
    std::unique_ptr<ViewMap> Copy();
    // The join of a and b (a's right side with b's left side); neither changes.
    static std::shared_ptr<ZQMapMaker> Join(ZQMapMaker &a, ZQMapMaker &b);

    ViewMap &Map() { return *map; }

private:
    std::unique_ptr<ViewMap> map;
};

}  // namespace ZQLua

// Registers Map into the table at the absolute stack index table.
void RegisterZQMapMakerLua(lua_State *L, int table);
