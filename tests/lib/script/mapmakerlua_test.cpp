// Map in Lua: reading mapping lines, listing them back, translating, joining
// and reversing, checked in Lua and against the view map used directly.
#include "tests/lib/script/luabindingtesthelp.h"

#include "lib/map/viewmap.h"
#include "lib/support/strbuf.h"

using scripttest::Global;
using scripttest::LuaBindingTest;

namespace {

// Drives ZQ.Map from Lua scripts and compares what it lists and translates with expected values.
// Most tests write the expected values into the script and collect misses; the last one feeds the
// same lines to a ViewMap and takes its answers as the expected ones. Line order matters
// throughout, because a later line overrides an earlier one where both match a path.
class MapMakerLuaTest : public LuaBindingTest {};

// The helper last builds a new map for each case and returns the map's final line in its three
// listings, so a case cannot affect the next one. It relies on the inserted line being the last
// after settling.
TEST_F(MapMakerLuaTest, ReadingLines)
{
    // One argument is split at a space, but a tab does not split it, and a text with one side is
    // used for both. A leading space ends an empty left side, and the later pieces run together on
    // the right. With two arguments, leading blanks before the mark are dropped and a trailing one
    // is kept. Just one mark is read, so '++' leaves a plus in the path, and a '+' on the right
    // replaces '&' on the left. to_a quotes both sides if either has a space; lhs and rhs quote
    // only their own.
    EXPECT_EQ(Misses(R"(
      -- Exclusions survive the view map's settling only where they take
      -- something away, so those cases start with an include line.
      local function last(base, ...)
        local m = ZQ.Map.new()
        if base then m:insert(base) end
        m:insert(...)
        local n = m:count()
        return m:to_a()[n], m:lhs()[n], m:rhs()[n], n
      end
      local all = '//depot/... //ws/...'
      for _, c in ipairs({
          -- base line, arguments, to_a, lhs, rhs of the inserted line
          {nil, {'//depot/a/... //ws/a/...'}, '//depot/a/... //ws/a/...', '//depot/a/...', '//ws/a/...'},
          {all, {'-//depot/a/... //ws/a/...'}, '-//depot/a/... //ws/a/...', '-//depot/a/...', '//ws/a/...'},
          {nil, {'//depot/x/...'}, '//depot/x/... //depot/x/...', '//depot/x/...', '//depot/x/...'},
          {nil, {'+//depot/x/...'}, '+//depot/x/... +//depot/x/...', '+//depot/x/...', '+//depot/x/...'},
          {nil, {' //depot/r/... //ws/ r/...'}, ' //depot/r/...//ws/r/...', '', '//depot/r/...//ws/r/...'},
          {nil, {'"//depot/a b/..." //ws/ab/...'}, '"//depot/a b/..." "//ws/ab/..."', '"//depot/a b/..."', '//ws/ab/...'},
          {nil, {'+//depot/o/... "//ws/o p/..."'}, '"+//depot/o/..." "//ws/o p/..."', '+//depot/o/...', '"//ws/o p/..."'},
          {nil, {'//depot/t\t//ws/t'}, '//depot/t\t//ws/t //depot/t\t//ws/t', '//depot/t\t//ws/t', '//depot/t\t//ws/t'},
          {all, {'  -//depot/n/...', '//ws/n/...'}, '-//depot/n/... //ws/n/...', '-//depot/n/...', '//ws/n/...'},
          {nil, {'//depot/a-b/...', '//ws/a-b/...'}, '//depot/a-b/... //ws/a-b/...', '//depot/a-b/...', '//ws/a-b/...'},
          {nil, {'++//depot/d/...', '//ws/d/...'}, '++//depot/d/... //ws/d/...', '++//depot/d/...', '//ws/d/...'},
          {all, {'"-//depot/q/..."', '//ws/q/...'}, '-//depot/q/... //ws/q/...', '-//depot/q/...', '//ws/q/...'},
          {nil, {'&//depot/m/...', '+//ws/m/...'}, '+//depot/m/... //ws/m/...', '+//depot/m/...', '//ws/m/...'},
          {nil, {'//depot/s/...', '//ws/s/... '}, '"//depot/s/..." "//ws/s/... "', '//depot/s/...', '"//ws/s/... "'},
        }) do
        local name = table.concat(c[2], '|')
        local line, left, right = last(c[1], table.unpack(c[2]))
        check(name .. ' to_a', line, c[3])
        check(name .. ' lhs', left, c[4])
        check(name .. ' rhs', right, c[5])
      end
    )"),
              "");
}

// Translation goes left to right unless the direction is false. //depot/main/tmp/x matches both
// lines, and the later exclusion wins, so the result is nil just as for a path outside the map.
// includes accepts a path that either side maps. A number is not taken as a boolean direction, and
// rejected inserts must leave the count at 2.
TEST_F(MapMakerLuaTest, TranslateAndIncludes)
{
    EXPECT_EQ(Misses(R"(
      local m = ZQ.Map.new()
      check('new is empty', m:isempty(), true)
      m:insert('//depot/main/... //ws/...')
      m:insert('-//depot/main/tmp/... //ws/tmp/...')
      check('count', m:count(), 2)
      check('isempty', m:isempty(), false)
      check('forward', m:translate('//depot/main/src/a.c'), '//ws/src/a.c')
      check('explicit forward', m:translate('//depot/main/a.c', true), '//ws/a.c')
      check('backward', m:translate('//ws/src/a.c', false), '//depot/main/src/a.c')
      check('excluded', m:translate('//depot/main/tmp/x'), nil)
      check('outside', m:translate('//other/x'), nil)
      check('includes left', m:includes('//depot/main/a'), true)
      check('includes right', m:includes('//ws/a'), true)
      check('includes neither', m:includes('//depot/main/tmp/a'), false)
      fails('number direction', function() m:translate('//ws/a', 1) end, 'no matching function')
      fails('no path', function() m:translate() end, 'no matching function')
      fails('insert number', function() m:insert(5) end, 'no matching function')
      fails('insert three', function() m:insert('a', 'b', 'c') end, 'no matching function')
      check('unchanged after errors', m:count(), 2)
      m:clear()
      check('cleared', m:isempty(), true)

      local one = ZQ.Map.new()
      one:insert('//depot/f //ws/f')
      check('right to left', one:translate('//ws/f', false), '//depot/f')
    )"),
              "");
}

// The join chains both maps: //depot/src/x.c becomes //ws/src/x.c in a and /home/me/src/x.c in b,
// while //depot/doc/x reaches //ws/doc/x, which b does not map. With three maps the first is
// ignored, so b:join(a, b) equals a:join(b). The class table is accepted in front of new's
// arguments but not join's. reverse works in place, keeps the line order and puts the exclusion
// mark on the new left side.
TEST_F(MapMakerLuaTest, JoinReverseAndCopy)
{
    EXPECT_EQ(Misses(R"(
      local a = ZQ.Map.new()
      a:insert('//depot/... //ws/...')
      local b = ZQ.Map:new()
      b:insert('//ws/src/... /home/me/src/...')
      for name, j in pairs({dot = ZQ.Map.join(a, b), colon = a:join(b), three = b:join(a, b)}) do
        check(name .. ' joined', j:translate('//depot/src/x.c'), '/home/me/src/x.c')
        check(name .. ' outside the join', j:translate('//depot/doc/x'), nil)
        check(name .. ' count', j:count(), 1)
      end
      check('a unchanged', table.concat(a:to_a(), ';'), '//depot/... //ws/...')
      check('b unchanged', table.concat(b:to_a(), ';'), '//ws/src/... /home/me/src/...')
      fails('join one', function() return ZQ.Map.join(a) end, 'no matching function')
      fails('join a table', function() return ZQ.Map:join(a, b) end, 'no matching function')

      local r = ZQ.Map.new()
      r:insert('//depot/... //ws/...')
      r:insert('-//depot/x/... //ws/x/...')
      r:reverse()
      check('reversed', table.concat(r:to_a(), ';'), '//ws/... //depot/...;-//ws/x/... //depot/x/...')
      check('reversed translate', r:translate('//ws/a'), '//depot/a')

      local copy = ZQ.Map.new(a)
      copy:insert('//depot2/... //ws2/...')
      check('copy grew', copy:count(), 2)
      check('original kept', a:count(), 1)
      check('colon copy', ZQ.Map:new(a):count(), 1)
      collectgarbage()
    )"),
              "");
}

// A copy of a map or a join holds lines too: the collector is told what they
// cost as it is for inserted lines, so a loop that drops copies or joins
// keeps about as many alive as one that drops maps built line by line
// (without that, nearly every copy was still alive at the loop's end).
// Alive is counted with a table of weak keys, which loses an entry once its
// map is freed.
TEST_F(MapMakerLuaTest, CopiesAndJoinsCostTheirLinesLikeInserts)
{
    // peak samples the live maps every 25 rounds and keeps the highest count; it collects first so
    // that garbage from the previous run does not disturb the pacing. The numbered areas keep the
    // 50 lines distinct, and the join is checked to hold 50 as well, so all three kinds carry a
    // similar load. The limit is relative: if inserts peak at 10 maps, up to 40 copies pass. The
    // peaks are part of the check names, so a miss shows them.
    EXPECT_EQ(Misses(R"(
      local function line(i)
        return string.format('//depot/area%03d/with/a/longer/path/... //ws/area%03d/with/a/longer/path/...', i, i)
      end
      local base = ZQ.Map.new()
      for i = 1, 50 do base:insert(line(i)) end
      local tail = ZQ.Map.new()
      tail:insert('//ws/... //home/someone/workspaces/main/...')
      local function peak(make)
        collectgarbage(); collectgarbage()
        local alive = setmetatable({}, {__mode = 'k'})
        local most = 0
        for i = 1, 1500 do
          alive[make()] = true
          if i % 25 == 0 then
            local n = 0
            for _ in pairs(alive) do n = n + 1 end
            if n > most then most = n end
          end
        end
        return most
      end
      local inserted = peak(function()
        local m = ZQ.Map.new()
        for i = 1, 50 do m:insert(line(i)) end
        return m
      end)
      local copied = peak(function() return ZQ.Map.new(base) end)
      local joined = peak(function() return ZQ.Map.join(base, tail) end)
      check('a join keeps the lines', ZQ.Map.join(base, tail):count(), 50)
      -- Copies pay their cost in one call, inserts line by line: a few
      -- more stay alive, not hundreds.
      check('copies alive ' .. copied .. ', inserted ' .. inserted, copied <= 4 * inserted, true)
      check('joins alive ' .. joined .. ', inserted ' .. inserted, joined <= 4 * inserted, true)
    )"),
              "");
}

// The Lua map answers as the view map does with the same lines.
TEST_F(MapMakerLuaTest, AgreesWithTheViewMap)
{
    struct Line {
        const char *left;
        const char *right;
        // 0 is a plain include, 1 an exclusion and 2 an overlay, written in Lua as no mark, '-'
        // and '+'.
        int type;
    };
    // The lines overlap on purpose, so their order decides: //depot/lib/x.h matches the first two
    // and goes to //ws/include/x.h by the second. %%1 carries a path part across, as in
    // //depot/core/doc/z.md to //ws/docs/core/z.md.
    const Line lines[] = {
        {"//depot/...", "//ws/...", 0},
        {"//depot/lib/*.h", "//ws/include/*.h", 0},
        {"//depot/lib/old/...", "//ws/lib/old/...", 1},
        {"//depot/%%1/doc/...", "//ws/docs/%%1/...", 0},
        {"//depot/over/...", "//ws/lib/...", 2},
    };
    // Each path is tried in both directions, so many of the expected answers are "nil", which must
    // agree too.
    const char *const paths[] = {
        "//depot/a.c",      "//depot/lib/x.h",       "//depot/lib/old/y.c", "//depot/core/doc/z.md",
        "//ws/include/x.h", "//ws/docs/core/readme", "//ws/lib/q",          "//elsewhere/a",
    };
    ViewMap view;
    std::string script = "m = ZQ.Map.new()\nresults = {}\n";
    // One loop fills both sides, which keeps the lines in the same order in the view and in the
    // script. The paths go into single-quoted Lua strings unescaped, so a new entry must not
    // contain a quote or a backslash.
    for (const Line &line : lines) {
        view.Insert(StrBuf(line.left), StrBuf(line.right), line.type);
        script += std::string("m:insert('") + (line.type == 1 ? "-" : line.type == 2 ? "+" : "") + line.left +
                  "', '" + line.right + "')\n";
    }
    for (const char *path : paths) {
        for (int direction = 0; direction < 2; ++direction) {
            StrBuf out;
            // Direction 0 is left to right and 1 is right to left, which the Lua call spells as
            // true and false. A path without a mapping becomes "nil" to match what tostring gives.
            std::string want = view.Translate(StrBuf(path), out, direction) ? out.Text() : "nil";
            std::string call = std::string("tostring(m:translate('") + path + "', " + (direction ? "false" : "true") +
                               "))";
            Error e;
            // The script starts by making a new map, so each run rebuilds m and no state passes
            // between paths.
            ASSERT_TRUE(Engine().DoString((script + "r = " + call).c_str(), &e)) << scripttest::Text(e);
            EXPECT_EQ(Global(Engine(), "r"), want) << path << " direction " << direction;
        }
    }
    // And the listing is the view map's settled lines.
    Error e;
    ASSERT_TRUE(Engine().DoString((script + "n = m:count()").c_str(), &e));
    // The expected number comes from the view, not from the size of the table, because settling
    // may change how many lines remain.
    EXPECT_EQ(Global(Engine(), "n"), std::to_string(view.Count()));
}

}  // namespace
