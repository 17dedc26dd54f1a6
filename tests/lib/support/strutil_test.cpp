#include "lib/support/strutil.h"

#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Vars = std::vector<std::pair<const char *, const char *>>;

void Fill(StrBufDict &dict, const Vars &vars)
{
    for (const auto &v : vars)
        dict.SetVar(v.first, v.second);
}

struct ExpandCase {
    const char *fmt;
    Vars vars;
    const char *expected;
};

const char *const lockedFmt = "%depotFile% - already locked by %user%[@%client%]";
const char *const branchFmt = "%!%[%argc% - no|No] target file(s) in branch view.";

TEST(StrUtilTest, Expand)
{
    const std::string longName(70, 'n');
    const std::string cutName(63, 'n');
    const std::string longFmt = "<%" + longName + "%>";

    const ExpandCase cases[] = {
        // Plain text and names.
        { "no markup", {}, "no markup" },
        { "", {}, "" },
        { "%user% wrote", { { "user", "bob" } }, "bob wrote" },
        { "a%nope%b", { { "user", "bob" } }, "ab" },
        { "%a%%b%", { { "a", "1" }, { "b", "2" } }, "12" },
        // The first value of a name bound twice is found.
        { "%a%", { { "a", "first" }, { "a", "second" } }, "first" },

        // A conditional after a name.
        { lockedFmt, { { "depotFile", "//d/a.c" }, { "user", "bob" }, { "client", "ws" } },
          "//d/a.c - already locked by bob@ws" },
        { lockedFmt, { { "depotFile", "//d/a.c" }, { "user", "bob" }, { "client", "" } },
          "//d/a.c - already locked by bob" },
        { lockedFmt, { { "depotFile", "//d/a.c" }, { "user", "bob" } },
          "//d/a.c - already locked by bob" },
        { lockedFmt, { { "user", "bob" }, { "client", "ws" } }, " - already locked by bob@ws" },

        // Alternatives.
        { branchFmt, { { "argc", "3" } }, "3 - no target file(s) in branch view." },
        { branchFmt, { { "argc", "" } }, "No target file(s) in branch view." },
        { branchFmt, {}, "No target file(s) in branch view." },
        { "x[ (%n% left)|, none left]y", { { "n", "2" } }, "x (2 left)y" },
        { "x[ (%n% left)|, none left]y", {}, "x, none lefty" },
        { "x[ (%n% left)]y", {}, "xy" },
        // Only one name is expanded inside a bracket.
        { "[%user%@%client%|none]", { { "user", "bob" }, { "client", "ws" } }, "bob@%client%" },
        { "[%user%@%client%|none]", { { "client", "ws" } }, "none" },
        // A bracket that does not close is copied as it stands from there on.
        { "a %user% [%user% b", { { "user", "bob" } }, "a bob [%user% b" },

        // Literals and percent signs.
        { "%'-n'%", {}, "-n" },
        { "use %'zq set -n'% first", {}, "use zq set -n first" },
        { "%'50%'%", {}, "50%" },
        { "%''%x", {}, "x" },
        { "100%%", {}, "100%" },
        { "%%%user%%%", { { "user", "bob" } }, "%bob%" },
        { "lone %", {}, "lone %" },
        { "a % b", {}, "a % b" },
        { "%user", { { "user", "bob" } }, "%user" },
        { "x %'unclosed", {}, "x %'unclosed" },
        { "x %'unclosed'", {}, "x %'unclosed'" },

        // Names are cut at 63 bytes.
        { longFmt.c_str(), { { cutName.c_str(), "cut" } }, "<cut>" },
    };

    for (const ExpandCase &c : cases) {
        SCOPED_TRACE(c.fmt);
        StrBufDict dict;
        Fill(dict, c.vars);
        StrBuf out;
        StrUtil::Expand(out, c.fmt, &dict);
        EXPECT_STREQ(out.Text(), c.expected);
        EXPECT_EQ(out.Length(), static_cast<int>(std::strlen(c.expected)));
    }
}

TEST(StrUtilTest, ExpandAppendsAndAcceptsNoDictionary)
{
    StrBuf out;
    out.Set("head: ");
    StrUtil::Expand(out, "%x% [%x%|none] 5%%", nullptr);
    EXPECT_STREQ(out.Text(), "head:  none 5%");

    // A format that is not NUL-terminated ends at its length.
    StrBufDict dict;
    dict.SetVar("user", "bob");
    const char text[] = "%user%%user%";
    out.Clear();
    StrUtil::Expand(out, StrPtr(text, 6), &dict);
    EXPECT_STREQ(out.Text(), "bob");
}

struct KeepCase {
    const char *fmt;
    Vars vars;
    const char *expected;
    std::vector<const char *> recorded;
};

TEST(StrUtilTest, ExpandKeep)
{
    const std::string longName(70, 'n');
    const std::string longFmt = "%" + longName + "%";

    const KeepCase cases[] = {
        { "zq -p %port% sync", { { "port", "ssl:1666" } }, "zq -p ssl:1666 sync", {} },
        { "run %tool% on %path%", { { "tool", "agent" } }, "run agent on %path%", { "path" } },
        { "%a% %b% %a%", {}, "%a% %b% %a%", { "a", "b", "a" } },
        { "%a%%b%", { { "a", "1" }, { "b", "2" } }, "12", {} },
        { "100%% of %x%", { { "x", "it" } }, "100% of it", {} },
        { "empty %e%.", { { "e", "" } }, "empty .", {} },
        // A lone '%' is dropped.
        { "abc%def", {}, "abcdef", {} },
        { "end%", {}, "end", {} },
        // No bracket or literal forms here.
        { "[%x%|y] %'q'%", { { "x", "v" } }, "[v|y] %'q'%", { "'q'" } },
        // Names are not cut.
        { longFmt.c_str(), { { longName.c_str(), "long" } }, "long", {} },
    };

    for (const KeepCase &c : cases) {
        SCOPED_TRACE(c.fmt);
        StrBufDict dict;
        Fill(dict, c.vars);
        StrBufDict record;
        StrBuf out;
        out.Set(">");
        StrUtil::ExpandKeep(out, c.fmt, &dict, &record);
        EXPECT_EQ(std::string(out.Text()), std::string(">") + c.expected);

        ASSERT_EQ(record.GetCount(), static_cast<int>(c.recorded.size()));
        for (size_t i = 0; i < c.recorded.size(); ++i) {
            StrPtr var, val;
            ASSERT_TRUE(record.GetVar(static_cast<int>(i), var, val));
            EXPECT_STREQ(var.Text(), c.recorded[i]);
            EXPECT_EQ(val.Length(), 0);
        }

        // Without a record the text is the same.
        StrBuf plain;
        StrUtil::ExpandKeep(plain, c.fmt, &dict);
        EXPECT_STREQ(plain.Text(), c.expected);
    }
}

} // namespace
