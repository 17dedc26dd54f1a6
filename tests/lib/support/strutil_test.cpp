/*
 * Checks the string helpers of StrUtil: template expansion, identifier validation, percent and hex
 * encoding, in-place edits, replacing, indenting, word splitting and the byte dump. Most tests are
 * tables: a row holds input and expected result, and a loop builds fresh buffers, makes the call
 * and compares text and often length. Str turns a counted string into a std::string, so NUL bytes
 * take part in comparisons, and ErrorText does the same for a formatted Error. Two tests touch
 * state that outlives them, the tunables and the debug hook, and put it back before their
 * expectations run.
 */
#include "lib/support/strutil.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace strutil_test {

using Vars = std::vector<std::pair<const char *, const char *>>;

// Passes the pairs on in list order and does not filter repeated names; the row that binds "a"
// twice needs both calls to reach the dictionary.
void Fill(StrBufDict &dict, const Vars &vars)
{
    for (const auto &v : vars)
        dict.SetVar(v.first, v.second);
}

// One row for Expand. The expected length is taken with strlen, so expected cannot hold a NUL
// byte.
struct ExpandCase {
    const char *fmt;
    Vars vars;
    const char *expected;
};

// The bracket stands or falls with %client%: "ws" gives "@ws" after the user, while an empty or
// unbound client drops the whole bracket, including the '@'.
const char *const lockedFmt = "%depotFile% - already locked by %user%[@%client%]";
// "%!%" is an ordinary name, "!", which the rows leave unbound, so it expands to nothing. The
// bracket has two arms: argc "3" selects the left one and gives "3 - no", an empty or missing argc
// selects "No".
const char *const branchFmt = "%!%[%argc% - no|No] target file(s) in branch view.";

TEST(StrUtilTest, Expand)
{
    // The format names 70 bytes but the dictionary binds the first 63, so the row yields "cut"
    // only if the name is shortened before the lookup. These strings must outlive the table, which
    // keeps their c_str() pointers.
    const std::string longName(70, 'n');
    const std::string cutName(63, 'n');
    const std::string longFmt = "<%" + longName + "%>";

    // Percent signs pair up from the left: "%%%user%%%" is read as "%%", "%user%", "%%" and gives
    // "%bob%". A '%' that finds no partner stays in the output, and so does the text after it.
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
        // A new dictionary for each row, so that a name bound by one row cannot satisfy a lookup
        // in the next.
        StrBufDict dict;
        Fill(dict, c.vars);
        StrBuf out;
        StrUtil::Expand(out, c.fmt, &dict);
        EXPECT_STREQ(out.Text(), c.expected);
        // The text comparison stops at the first NUL, so the length is checked too; it would
        // reveal surplus bytes behind the terminator.
        EXPECT_EQ(out.Length(), static_cast<int>(std::strlen(c.expected)));
    }
}

// A null dictionary behaves like one in which no name is bound: "%x%" gives nothing and
// "[%x%|none]" takes its second arm. The two blanks in the result are the one already in out and
// the one after "%x%".
TEST(StrUtilTest, ExpandAppendsAndAcceptsNoDictionary)
{
    StrBuf out;
    out.Set("head: ");
    StrUtil::Expand(out, "%x% [%x%|none] 5%%", nullptr);
    EXPECT_STREQ(out.Text(), "head:  none 5%");

    // A format that is not NUL-terminated ends at its length.
    StrBufDict dict;
    dict.SetVar("user", "bob");
    // Six bytes cover just the first "%user%". Reading on to the terminator would give "bobbob".
    const char text[] = "%user%%user%";
    // Expand appends, so the earlier text has to go before out is used again.
    out.Clear();
    StrUtil::Expand(out, StrPtr(text, 6), &dict);
    EXPECT_STREQ(out.Text(), "bob");
}

// One row for ExpandKeep. The names in recorded are the ones left unresolved, in order of
// appearance and with repeats.
struct KeepCase {
    const char *fmt;
    Vars vars;
    const char *expected;
    std::vector<const char *> recorded;
};

// ExpandKeep leaves an unbound name in the text with its percent signs and notes it in the record.
// A name bound to an empty value counts as resolved: "empty %e%." becomes "empty ." and nothing is
// recorded.
TEST(StrUtilTest, ExpandKeep)
{
    // Here the full 70-byte name is bound, so a lookup shortened to 63 bytes, as in Expand, would
    // miss it and leave the markup in place.
    const std::string longName(70, 'n');
    const std::string longFmt = "%" + longName + "%";

    // Brackets are plain text to this function, so "[%x%|y]" becomes "[v|y]". In "%'q'%" the
    // quotes belong to the name, which is unbound and therefore kept and recorded as 'q' with its
    // quotes.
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
        // The marker must still be in front afterwards, which shows that the output is appended to
        // and not replaced.
        out.Set(">");
        StrUtil::ExpandKeep(out, c.fmt, &dict, &record);
        EXPECT_EQ(std::string(out.Text()), std::string(">") + c.expected);

        // Stops the test on a wrong count, because the loop below reads the record by index.
        ASSERT_EQ(record.GetCount(), static_cast<int>(c.recorded.size()));
        for (size_t i = 0; i < c.recorded.size(); ++i) {
            StrPtr var, val;
            // Reading by position checks order and repeats: "%a% %b% %a%" must leave three
            // entries, a, b, a, and not two.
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

// Copies by length and not up to a NUL, so names and encoded data with embedded NUL bytes are
// compared in full.
std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// Formats the whole error to text. It serves for exact comparison with an expected message and as
// the explanation when an error turns up where none should be.
std::string ErrorText(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Str(out);
}

// Only the %'...'% wrapping is removed; names, brackets and "%%" pass through untouched. The
// literal ends at a quote followed by '%', so "%'it''s'%" keeps both inner quotes and gives
// "it''s". In "%name%'lit'%" the '%' before the quote closes the name, so no literal starts there
// and the text stays as it is.
TEST(StrUtilTest, StripLiteralMarkup)
{
    const std::pair<const char *, const char *> cases[] = {
        { "Use %'zq %cmd%'% now", "Use zq %cmd% now" },
        { "%'x'%%'y'%", "xy" },
        { "%a% and %% stay", "%a% and %% stay" },
        { "%name%'lit'%", "%name%'lit'%" },
        { "[%a%|none] %'it''s'%", "[%a%|none] it''s" },
        { "%'unterminated", "%'unterminated" },
        { "50%", "50%" },
        { "", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        StrBuf out;
        out.Set(">");
        StrUtil::StripLiteralMarkup(out, StrPtr(c.first));
        EXPECT_EQ(Str(out), std::string(">") + c.second);
    }
}

// One row for CheckIdentifier. The name is a std::string because some rows contain NUL bytes,
// which a char pointer could not carry.
struct IdentifierCase {
    std::string name;
    int flags;
    const ErrorId *id;      // null: accepted
    const char *message;    // %s stands for the name
};

// The rows show what the flag bits do. These relax a rule: 2 allows an empty name, 4 slashes, 8
// (with 4) null and relative directories, 0x10 revision characters, 0x20 wildcards, 0x40 an
// initial dash and pure digits, 0x800 pure digits, 0x1000 NUL bytes. These add one: 0x100 refuses
// "%%1", 0x200 commas, 0x400 percent signs, 0x2000 blanks, 0x4000 equals signs.
TEST(StrUtilTest, CheckIdentifier)
{
    // The two sides of the limit: 1024 bytes is the longest accepted name and 1025 the shortest
    // refused one.
    const std::string maxName(1024, 'k');
    const std::string longName(1025, 'k');

    // 0x80 switches the other checks off when it stands alone; with 0x10 added, as 0x90, "-12@" is
    // refused for its dash again. The rule-name rows use 0x64, which is 0x40, 0x20 and 4 together:
    // dashes, digits, wildcards and slashes pass, while revision characters, null directories,
    // relative paths and control characters are still refused. A leading "//" is not a null
    // directory, but a trailing '/' is.
    const IdentifierCase cases[] = {
        { "main", 0, nullptr, "" },
        { maxName, 0, nullptr, "" },
        { longName, 0, &MsgCmd::IdTooLong,
          "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8." },
        // Alone, 0x80 checks the length and nothing else.
        { "-12@", 0x80, nullptr, "" },
        { longName, 0x80, &MsgCmd::IdTooLong,
          "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8." },
        { "-12@", 0x90, &MsgCmd::IdDash, "Initial dash character not allowed in '-12@'." },

        { "-x", 0, &MsgCmd::IdDash, "Initial dash character not allowed in '-x'." },
        { "-x", 0x40, nullptr, "" },
        { "x-", 0, nullptr, "" },
        { "", 0, &MsgCmd::IdEmpty, "Empty identifier not allowed." },
        { "", 2, nullptr, "" },

        { "a\tb", 0, &MsgCmd::IdNonPrint, "Non-printable characters not allowed in 'a\tb'." },
        { "a\x7f", 0, &MsgCmd::IdNonPrint, "Non-printable characters not allowed in 'a\x7f'." },
        { "\x01", 0xFFFF, &MsgCmd::IdNonPrint, "Non-printable characters not allowed in '\x01'." },
        { "caf\xc3\xa9", 0, nullptr, "" },

        { "a b", 0, nullptr, "" },
        { "a b", 0x2000, &MsgCmd2::IdWhitespace, "Whitespace characters not allowed in 'a b'." },
        { "a b", 0x2001, &MsgCmd2::IdWhitespace, "Whitespace characters not allowed in 'a b'." },

        { "a@b", 0, &MsgCmd::IdRevChar, "Revision chars (@, #) not allowed in 'a@b'." },
        { "a#b", 0, &MsgCmd::IdRevChar, "Revision chars (@, #) not allowed in 'a#b'." },
        { "a@b#", 0x10, nullptr, "" },

        { "a/b", 0, &MsgCmd::IdSlash, "Slashes (/) not allowed in 'a/b'." },
        { "a/b", 4, nullptr, "" },
        { "//depot/a", 4, nullptr, "" },
        { "/a", 4, nullptr, "" },
        { "//depot/a/", 4, &MsgCmd::IdNullDir, "Null directory (//) not allowed in '//depot/a/'." },
        { "a//b", 4, &MsgCmd::IdNullDir, "Null directory (//) not allowed in 'a//b'." },
        { "a/./b", 4, &MsgCmd::IdRelPath, "Relative paths (., ..) not allowed in 'a/./b'." },
        { "a/.", 4, &MsgCmd::IdRelPath, "Relative paths (., ..) not allowed in 'a/.'." },
        { "a/../b", 4, &MsgCmd::IdRelPath, "Relative paths (., ..) not allowed in 'a/../b'." },
        { "a/..", 4, &MsgCmd::IdRelPath, "Relative paths (., ..) not allowed in 'a/..'." },
        { "a/.b/..c", 4, nullptr, "" },
        { "a//b/../", 0xC, nullptr, "" },

        { "a*b", 0, &MsgCmd::IdWild, "Wildcards (*, %%x, ...) not allowed in 'a*b'." },
        { "a...", 0, &MsgCmd::IdWild, "Wildcards (*, %%x, ...) not allowed in 'a...'." },
        { "a..b", 0, nullptr, "" },
        { "a/...", 4, &MsgCmd::IdWild, "Wildcards (*, %%x, ...) not allowed in 'a/...'." },
        { "a/...", 0x24, nullptr, "" },
        { "a*", 0x20, nullptr, "" },

        { "a%b", 0, nullptr, "" },
        { "a%b", 0x400, &MsgCmd::IdPercent, "Percent character not allowed in 'a%b'." },
        { "a%%1", 0x100, &MsgCmd::IdWild, "Wildcards (*, %%x, ...) not allowed in 'a%%1'." },
        { "a%1", 0x100, nullptr, "" },
        { "a,b", 0, nullptr, "" },
        { "a,b", 0x200, &MsgCmd::IdCommas, "Commas (,) not allowed in 'a,b'." },
        { "a=b", 0, nullptr, "" },
        { "a=b", 0x4000, &MsgCmd2::IdEquals, "Equals character not allowed in 'a=b'." },

        { "123", 0, &MsgCmd::IdNumeric, "Purely numeric name not allowed - '123'." },
        { "123", 0x40, nullptr, "" },
        { "123", 0x800, nullptr, "" },
        { "12a", 0, nullptr, "" },
        // Names with a NUL: the message text shows the whole name.
        { std::string("ab\0c", 4), 0, &MsgCmd::IdEmbeddedNul, "Embedded null bytes not allowed - '%s'." },
        { std::string("ab\0c", 4), 0x1000, nullptr, "" },
        { std::string("\0ab", 3), 0, &MsgCmd::IdEmbeddedNul, "Embedded null bytes not allowed - '%s'." },
        { std::string("12\0", 3), 0, &MsgCmd::IdNumeric, "Purely numeric name not allowed - '%s'." },

        // Hot-file rule names.
        { "//depot/-x/.../*.dll", 0x64, nullptr, "" },
        { "-dir/*.tmp", 0x64, nullptr, "" },
        // A '/' after the first byte followed by another is a null directory.
        { "-//depot/...", 0x64, &MsgCmd::IdNullDir, "Null directory (//) not allowed in '-//depot/...'." },
        { "2024", 0x64, nullptr, "" },
        { "//depot/a@b", 0x64, &MsgCmd::IdRevChar, "Revision chars (@, #) not allowed in '//depot/a@b'." },
        { "//depot/#1", 0x64, &MsgCmd::IdRevChar, "Revision chars (@, #) not allowed in '//depot/#1'." },
        { "//depot/a/../b", 0x64, &MsgCmd::IdRelPath,
          "Relative paths (., ..) not allowed in '//depot/a/../b'." },
        { "//depot/a/", 0x64, &MsgCmd::IdNullDir, "Null directory (//) not allowed in '//depot/a/'." },
        { "//depot/a\tb", 0x64, &MsgCmd::IdNonPrint,
          "Non-printable characters not allowed in '//depot/a\tb'." },
        { "//depot/a b", 0x64, nullptr, "" },
    };
    for (const IdentifierCase &c : cases) {
        // Cut to 40 bytes so that the 1025-byte name does not swamp a failure report.
        SCOPED_TRACE("name '" + c.name.substr(0, 40) + "' flags " + std::to_string(c.flags));
        StrBuf name;
        // The explicit length carries embedded NUL bytes into the buffer; without it "ab\0c" would
        // arrive as "ab".
        name.Set(c.name.data(), static_cast<int>(c.name.size()));
        Error e;
        StrUtil::CheckIdentifier(name, c.flags, &e);
        // Accepted rows end here, since the checks below dereference c.id.
        if (!c.id) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            continue;
        }
        ASSERT_TRUE(e.Test());
        // The refused rows are chosen to break one rule each. A name that breaks several can
        // collect more than one error, as the next test shows.
        EXPECT_EQ(e.GetErrorCount(), 1);
        EXPECT_TRUE(e.CheckId(*c.id));
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(e.GetGeneric(), EV_USAGE);
        std::string expected = c.message;
        // The message is a C string and cannot hold the NUL of the name, so those rows write %s
        // and the real name is put in here. The text is never used as a printf format, which is
        // why "%%x" in the wildcard message means two literal percent signs.
        size_t mark = expected.find("%s");
        if (mark != std::string::npos)
            expected.replace(mark, 2, c.name);
        EXPECT_EQ(ErrorText(e), expected);
        // The argument is the whole name, when the message has one.
        if (c.id->ArgCount()) {
            // Looks at the stored argument as well as the formatted text, so a name shortened at
            // its NUL on the way into the error would be noticed.
            StrPtr *id = e.GetDict()->GetVar("id");
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(Str(*id), c.name);
        }
    }
}

// A null directory is reported once per name, however often it occurs, and it does not end the
// scan.
TEST(StrUtilTest, CheckIdentifierNullDirectoryOnceAndScanGoesOn)
{
    // Three places qualify, the two inner "//" and the trailing '/', yet one error is expected.
    StrBuf name("a//b//c/");
    Error e;
    StrUtil::CheckIdentifier(name, 4, &e);
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_TRUE(e.CheckId(MsgCmd::IdNullDir));

    // The scan goes on after the null directory and can refuse later bytes.
    StrBuf rev("a//b@c");
    // A separate Error, so that the count below starts from zero.
    Error e2;
    StrUtil::CheckIdentifier(rev, 4, &e2);
    ASSERT_EQ(e2.GetErrorCount(), 2);
    EXPECT_TRUE(e2.CheckId(MsgCmd::IdNullDir));
    EXPECT_TRUE(e2.CheckIds(MsgCmd::IdRevChar));
}

// Flag 1 makes the check rewrite its argument: spaces become underscores in the caller's own
// buffer.
TEST(StrUtilTest, CheckIdentifierSpacesToUnderscores)
{
    StrBuf name("my work space");
    Error e;
    StrUtil::CheckIdentifier(name, 1, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(name.Text(), "my_work_space");

    // Refused before anything is rewritten.
    StrBuf refused("a b");
    // 0x2001 asks for both refusing and rewriting. Refusing wins and the name keeps its space.
    // Reusing e is fine because the first call left it without an error.
    StrUtil::CheckIdentifier(refused, 0x2001, &e);
    EXPECT_TRUE(e.CheckId(MsgCmd2::IdWhitespace));
    EXPECT_STREQ(refused.Text(), "a b");

    // Without the flag the name is left alone.
    StrBuf kept("a b");
    Error e2;
    StrUtil::CheckIdentifier(kept, 0, &e2);
    EXPECT_STREQ(kept.Text(), "a b");
}

TEST(StrUtilTest, CheckIdentifierFollowsMaxKey)
{
    // Lowers the limit from 1024 to 64 bytes. The limit is inclusive: 64 passes, 65 does not.
    Tunables::Set("dm.maxkey=64");
    StrBuf ok(std::string(64, 'k').c_str());
    StrBuf tooLong(std::string(65, 'k').c_str());
    Error e1, e2;
    StrUtil::CheckIdentifier(ok, 0, &e1);
    StrUtil::CheckIdentifier(tooLong, 0, &e2);
    // The setting is shared by the whole process, so it is reset straight after the two calls and
    // before any expectation; tests that run later then see the default of 1024 again.
    Tunables::ResetAll();
    EXPECT_FALSE(e1.Test());
    EXPECT_TRUE(e2.CheckId(MsgCmd::IdTooLong));
    // The message keeps its fixed text.
    EXPECT_EQ(ErrorText(e2), "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8.");
}

// One row for PercentEncode. The source may contain NUL bytes; expected may be a plain C string
// because a NUL comes out as "%00".
struct PercentCase {
    std::string source;
    bool encodePercent;
    bool alnumOnly;
    const char *expected;
};

// Control characters and 0x7f are encoded whatever the flags, in upper-case hex. A '%' is encoded
// if either flag is set. With alnumOnly everything except ASCII letters and digits is encoded, so
// the two bytes of the accented letter become "%C3%A9"; without it they pass unchanged.
TEST(StrUtilTest, PercentEncode)
{
    const PercentCase cases[] = {
        { "plain text ~!{}", false, false, "plain text ~!{}" },
        { "a\nb", false, false, "a%0Ab" },
        { "tab\there\r", false, false, "tab%09here%0D" },
        { "100%", false, false, "100%" },
        { "100%", true, false, "100%25" },
        { "a-b_c.d", false, true, "a%2Db%5Fc%2Ed" },
        { "Az09", false, true, "Az09" },
        { "%", false, true, "%25" },
        { "\x7f\x01", false, false, "%7F%01" },
        { "caf\xc3\xa9", false, false, "caf\xc3\xa9" },
        { "caf\xc3\xa9", false, true, "caf%C3%A9" },
        { std::string("a\0b", 3), false, false, "a%00b" },
        { "", true, true, "" },
    };
    for (const PercentCase &c : cases) {
        SCOPED_TRACE(c.expected);
        StrBuf src;
        src.Set(c.source.data(), static_cast<int>(c.source.size()));
        // Unlike Expand, this call replaces what the output held, so the old text must be gone.
        StrBuf out("old content");
        StrUtil::PercentEncode(src, out, c.encodePercent, c.alnumOnly);
        EXPECT_EQ(Str(out), c.expected);
        // The result has to be terminated just past its length, so that it can also be read as a C
        // string.
        EXPECT_EQ(out.Text()[out.Length()], 0);

        // Encoding into the source itself gives the same.
        StrUtil::PercentEncode(src, src, c.encodePercent, c.alnumOnly);
        // This check has to come last in the loop, because the call above has overwritten the
        // source.
        EXPECT_EQ(Str(src), c.expected);
    }
}

TEST(StrUtilTest, HexEncoding)
{
    // Chosen for the awkward values: 0x00 needs both zeros written and must not end the input, and
    // bytes from 0x80 up must not be widened as negative numbers.
    const unsigned char bytes[] = { 0x00, 0x1f, 0x80, 0xab, 0xff };
    StrBuf out(">");
    // The encoder appends behind the marker and returns the output buffer itself, which allows
    // calls to be chained.
    StrBuf &ret = StrUtil::BytesToHex(bytes, 5, out);
    EXPECT_EQ(&ret, &out);
    EXPECT_STREQ(out.Text(), ">001F80ABFF");

    StrBuf lower;
    StrUtil::BytesToHexLower(StrPtr(reinterpret_cast<const char *>(bytes), 5), lower);
    EXPECT_STREQ(lower.Text(), "001f80abff");

    StrBuf upper;
    StrUtil::BytesToHex(StrPtr(reinterpret_cast<const char *>(bytes), 5), upper);
    EXPECT_STREQ(upper.Text(), "001F80ABFF");
    // A count of zero adds nothing.
    StrBuf none;
    StrUtil::BytesToHex(bytes, 0, none);
    EXPECT_STREQ(none.Text(), "");

    // Every byte value survives the round trip through either case.
    unsigned char all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    for (bool useLower : { false, true }) {
        StrBuf hex;
        if (useLower)
            StrUtil::BytesToHexLower(all, 256, hex);
        else
            StrUtil::BytesToHex(all, 256, hex);
        // Two digits per byte. The raw decoding below reads this many digits, so a wrong length
        // stops the test first.
        ASSERT_EQ(hex.Length(), 512);
        StrBuf back(">");
        StrUtil::HexToBytes(hex, back);
        // One marker byte plus 256 decoded ones; the comparison therefore starts at offset 1. It
        // uses memcmp because the first decoded byte is 0 and would end a string comparison at
        // once.
        ASSERT_EQ(back.Length(), 257);
        EXPECT_EQ(std::memcmp(back.Text() + 1, all, 256), 0);
        EXPECT_EQ(back.Text()[257], 0);

        unsigned char raw[256];
        // In this overload the count is the number of bytes to write, not of digits to read: 256
        // bytes consume 512 digits.
        StrUtil::HexToBytes(hex.Text(), raw, 256);
        EXPECT_EQ(std::memcmp(raw, all, 256), 0);
    }

    // Mixed case; an odd last digit is ignored.
    StrBuf mixed;
    // Five digits make two bytes, AB and CD; the final '1' has no partner.
    StrUtil::HexToBytes(StrPtr("aBcD1"), mixed);
    ASSERT_EQ(mixed.Length(), 2);
    // Without the cast a signed char would hold a negative value and never equal 0xAB.
    EXPECT_EQ(static_cast<unsigned char>(mixed.Text()[0]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(mixed.Text()[1]), 0xCD);

    // Decoding a text into its own buffer.
    StrBuf self("4142");
    // Decoding appends, so "4142" stays and its two bytes, 0x41 and 0x42, follow as "AB". The
    // digits must remain readable while the same buffer grows.
    StrUtil::HexToBytes(self, self);
    EXPECT_STREQ(self.Text(), "4142AB");
}

// True for exactly 32 hex digits of either case; one digit fewer or more is refused.
TEST(StrUtilTest, IsHex32)
{
    // The rows with a 'g', a space or a NUL are all 32 bytes long, so it is the bad character that
    // fails them and not the length.
    const std::pair<std::string, bool> cases[] = {
        { "d41d8cd98f00b204e9800998ecf8427e", true },
        { "D41D8CD98F00B204E9800998ECF8427E", true },
        { "d41d8cd98f00b204e9800998ecf8427", false },
        { "d41d8cd98f00b204e9800998ecf8427e0", false },
        { "d41d8cd98f00b204e9800998ecf8427g", false },
        { "d41d8cd98f00b204 9800998ecf8427e", false },
        { std::string("d41d8cd98f00b204\0" "9800998ecf8427e", 32), false },
        { "", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        StrBuf text;
        text.Set(c.first.data(), static_cast<int>(c.first.size()));
        EXPECT_EQ(StrUtil::IsHex32(text), c.second);
    }
}

TEST(StrUtilTest, CaseAndCharacterEdits)
{
    StrBuf s;
    s.Set("MiXed-Case 123 \xc3\x89", 18);
    // Case changes apply to ASCII letters alone. The bytes 0xc3 0x89 form an accented capital in
    // UTF-8 and must come through both calls unchanged.
    StrUtil::Lower(s);
    EXPECT_STREQ(s.Text(), "mixed-case 123 \xc3\x89");
    StrUtil::Upper(s);
    EXPECT_STREQ(s.Text(), "MIXED-CASE 123 \xc3\x89");

    // Only length bytes change.
    StrBuf part("abcd");
    // Shortens the length but leaves "cd" in the buffer, where the next check can read it.
    part.SetLength(2);
    StrUtil::Upper(part);
    // Reads four bytes although the length is two: "AB" was changed, "cd" behind it was not.
    EXPECT_EQ(std::string(part.Text(), 4), "ABcd");

    StrBuf path("//depot/a/b");
    StrUtil::ReplaceChar(path, '/', '\\');
    EXPECT_STREQ(path.Text(), "\\\\depot\\a\\b");

    // Stops at the first NUL, and never runs past the length.
    char text[] = "a.b\0c.d";
    // The seven bytes reach across the NUL, so the second '.' is within the length and is spared
    // only because the replacement stops at the NUL.
    StrPtr withNul(text, 7);
    StrUtil::ReplaceChar(withNul, '.', '_');
    EXPECT_EQ(std::string(text, 7), std::string("a_b\0c.d", 7));
    char view[] = "x.y.z";
    // The view covers "x." and so the second '.' lies outside it. The edit goes through the view
    // into the array it points at.
    StrUtil::ReplaceChar(StrPtr(view, 2), '.', '-');
    EXPECT_STREQ(view, "x-y.z");
}

struct ReplaceCase {
    const char *text;
    const char *search;
    const char *replacement;
    const char *expected;
};

// Matches are taken from left to right without overlap: "aaa" with "aa" to "b" gives "ba".
// Inserted text is not searched again, so "a" to "aa" turns "aXa" into "aaXaa" and ends. An empty
// search string leaves the text as it is.
TEST(StrUtilTest, Replace)
{
    const ReplaceCase cases[] = {
        { "$home/zq", "$home", "/root", "/root/zq" },
        { "$home:$home", "$home", "/h", "/h:/h" },
        { "aaaa", "aa", "b", "bb" },
        { "aaa", "aa", "b", "ba" },
        { "aXa", "a", "aa", "aaXaa" },
        { "line\nline", "\n", "\n\t", "line\n\tline" },
        { "abc", "abcd", "x", "abc" },
        { "abc", "c", "", "ab" },
        { "", "a", "b", "" },
        { "unchanged", "", "x", "unchanged" },
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf out("old");
        StrUtil::Replace(out, StrPtr(c.text), StrPtr(c.search), StrPtr(c.replacement));
        EXPECT_STREQ(out.Text(), c.expected);

        // The output may be the text.
        StrBuf same(c.text);
        // Output and source are one buffer here, also in rows where the result is longer than the
        // text, so the source must not be lost before it has been read.
        StrUtil::Replace(same, same, StrPtr(c.search), StrPtr(c.replacement));
        EXPECT_STREQ(same.Text(), c.expected);
    }
}

// A tab goes in front of each line, blank ones included, and a last line without a newline gets
// one. A final newline does not open another line, so "a\n" gives one line and empty text gives
// none. The result is appended.
TEST(StrUtilTest, Indent)
{
    const std::pair<const char *, const char *> cases[] = {
        { "a\nb", "\ta\n\tb\n" },
        { "a\n", "\ta\n" },
        { "a\n\nb\n", "\ta\n\t\n\tb\n" },
        { "\n", "\t\n" },
        { "", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        StrBuf out(">");
        StrUtil::Indent(out, StrPtr(c.first));
        EXPECT_EQ(Str(out), std::string(">") + c.second);
    }
}

using Words = std::vector<std::string>;

// Shared by both splitters. The rows for SplitWordsRegex leave sep at 0, since that function takes
// no separator.
struct SplitCase {
    std::string text;
    char sep;
    int max;
    Words expected;
};

// Runs of separators count as one and give no empty words. A quote switches quoting on or off
// without ending the word, so a"b c"d is the single word "ab cd". A doubled quote stands for one
// quote character, inside quotes and outside: x""y gives x"y. An unclosed quote takes the rest of
// the text, and words beyond max are dropped.
TEST(StrUtilTest, SplitWords)
{
    const SplitCase cases[] = {
        { "a b  c", ' ', 10, { "a", "b", "c" } },
        { "  lead and trail  ", ' ', 10, { "lead", "and", "trail" } },
        { "say \"a b\" c", ' ', 10, { "say", "a b", "c" } },
        { "a\"b c\"d e", ' ', 10, { "ab cd", "e" } },
        { "\"say \"\"hi\"\"\"", ' ', 10, { "say \"hi\"" } },
        { "x\"\"y", ' ', 10, { "x\"y" } },
        { "depotFile,\"a,b\",rev", ',', 128, { "depotFile", "a,b", "rev" } },
        { ",,a,,", ',', 128, { "a" } },
        { "a b c d", ' ', 2, { "a", "b" } },
        { "\"unterminated quote", ' ', 10, { "unterminated quote" } },
        { "   ", ' ', 10, {} },
        { "", ' ', 10, {} },
        { "a b", ' ', 0, {} },
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf out("old");
        // Exactly max elements: writing past them is caught by the sanitizer;
        // a guard after them is checked too.
        std::vector<char *> words(static_cast<size_t>(c.max) + 1, nullptr);
        char guard = 0;
        words[static_cast<size_t>(c.max)] = &guard;
        int n = StrUtil::SplitWords(out, StrPtr(c.text.data(), static_cast<int>(c.text.size())),
                                    words.data(), c.max, c.sep);
        // The loop below indexes both the words and the expected list, so a wrong count must end
        // the test here.
        ASSERT_EQ(n, static_cast<int>(c.expected.size()));
        for (int i = 0; i < n; ++i)
            EXPECT_STREQ(words[static_cast<size_t>(i)], c.expected[static_cast<size_t>(i)].c_str());
        EXPECT_EQ(words[static_cast<size_t>(c.max)], &guard);
        // The words lie in out, one after the other.
        if (n) {
            // The first word starts at the very beginning of out, even if the text began with
            // separators. The pointers refer into out and hold only as long as it is not changed.
            EXPECT_EQ(words[0], out.Text());
        }
    }
}

TEST(StrUtilTest, SplitWordsIntoItsOwnText)
{
    StrBuf line("a \"b c\" d");
    char *words[3];
    // The words are written over the text they are read from. That fits because removing quotes
    // never makes a word longer.
    ASSERT_EQ(StrUtil::SplitWords(line, line, words, 3, ' '), 3);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "b c");
    EXPECT_STREQ(words[2], "d");
}

// Words are divided by blanks and tabs, and either kind of quote groups them. Unlike SplitWords, a
// quoted piece is always a word of its own: 'a''b'c gives a, b and c, and an empty pair of quotes
// gives an empty word. The other kind of quote is plain text inside a quoted piece, so "it's" in
// double quotes stays whole.
TEST(StrUtilTest, SplitWordsRegex)
{
    const SplitCase cases[] = {
        { "say \"a b\" 'c'", 0, 50, { "say", "a b", "c" } },
        { "  one\ttwo  ", 0, 50, { "one", "two" } },
        { "\"\" ''", 0, 50, { "", "" } },
        { "\"it's\" 'say \"hi\"'", 0, 50, { "it's", "say \"hi\"" } },
        { "'a''b'c", 0, 50, { "a", "b", "c" } },
        { "a''b", 0, 50, { "a", "", "b" } },
        { "\"a b\"c", 0, 50, { "a b", "c" } },
        // Unbalanced quotes: the rest is read as bare words.
        { "say \"abc", 0, 50, { "say", "abc" } },
        { "'it's", 0, 50, { "it", "s" } },
        { "a\"b", 0, 50, { "a", "b" } },
        { "/usr/lib/sso \"my data\" --flag", 0, 2, { "/usr/lib/sso", "my data" } },
        { "a b c", 0, 1, { "a" } },
        { "a b c", 0, 0, {} },
        { "", 0, 50, {} },
        { " \t ", 0, 50, {} },
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf out("old");
        std::vector<char *> words(static_cast<size_t>(c.max) + 1, nullptr);
        char guard = 0;
        words[static_cast<size_t>(c.max)] = &guard;
        Error e;
        int n = StrUtil::SplitWordsRegex(out, StrPtr(c.text.data(), static_cast<int>(c.text.size())),
                                         words.data(), c.max, &e);
        // Unbalanced quotes are not an error; the rows that have them must leave e clear too.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(n, static_cast<int>(c.expected.size()));
        for (int i = 0; i < n; ++i)
            EXPECT_STREQ(words[static_cast<size_t>(i)], c.expected[static_cast<size_t>(i)].c_str());
        EXPECT_EQ(words[static_cast<size_t>(c.max)], &guard);
    }
}

// The array given holds exactly max pointers: nothing may be written past it,
// not even when the text has more words, and not at all for max 0.
TEST(StrUtilTest, SplitWordsRegexStaysInsideTheArray)
{
    StrBuf out;
    Error e;
    // With max 0 the array is not touched, so a null pointer is accepted.
    EXPECT_EQ(StrUtil::SplitWordsRegex(out, StrPtr("a b c"), nullptr, 0, &e), 0);

    const char *const expected[] = { "w1", "w 2", "w3", "w4" };
    for (int max = 1; max <= 4; ++max) {
        SCOPED_TRACE(max);
        // There is no guard slot here: the allocation ends right after the last pointer, where a
        // memory checker can detect a stray write.
        std::unique_ptr<char *[]> words(new char *[static_cast<size_t>(max)]);
        int n = StrUtil::SplitWordsRegex(out, StrPtr("w1 'w 2' \"w3\" w4 w5 w6"), words.get(), max, &e);
        // The text has six words and max goes up to 4, so the array is always filled completely.
        ASSERT_EQ(n, max);
        for (int i = 0; i < n; ++i)
            EXPECT_STREQ(words[static_cast<size_t>(i)], expected[i]);
    }
    EXPECT_FALSE(e.Test());
}

// Many words of every kind: the output buffer never moves under the pointers.
TEST(StrUtilTest, SplitWordsRegexLongLine)
{
    std::string line;
    Words expected;
    // The word kind repeats every 4 rounds and the space comes every 3, so over 12 rounds each
    // kind occurs both with and without a space after it.
    for (int i = 0; i < 3000; ++i) {
        std::string w = "w" + std::to_string(i);
        switch (i % 4) {
        // A bare word always has quoted neighbours, since the next round writes a double-quoted
        // word and the previous one a single-quoted word. Two bare words therefore never run
        // together where the space is left out.
        case 0:
            line += w;
            expected.push_back(w);
            break;
        case 1:
            line += "\"" + w + " x\"";
            expected.push_back(w + " x");
            break;
        case 2:
            // Without a space the next round's quote follows directly, as in '''w3', which must be
            // read as an empty word and then w3.
            line += "''";
            expected.push_back("");
            break;
        default:
            line += "'" + w + "'";
            expected.push_back(w);
            break;
        }
        if (i % 3 == 0)
            line += " ";
    }
    StrBuf out;
    std::vector<char *> words(expected.size());
    Error e;
    int n = StrUtil::SplitWordsRegex(out, StrPtr(line.c_str()), words.data(), static_cast<int>(words.size()), &e);
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    for (int i = 0; i < n; ++i)
        ASSERT_STREQ(words[static_cast<size_t>(i)], expected[static_cast<size_t>(i)].c_str()) << i;
    // If out had been reallocated while words were being added, pointers into it would be stale.
    // The last word, w2999, must still lie between the start and the end of the final buffer.
    EXPECT_GE(words[static_cast<size_t>(n - 1)], out.Text());
    EXPECT_LT(words[static_cast<size_t>(n - 1)], out.Text() + out.Length());
}

TEST(StrUtilTest, SplitWordsRegexIntoItsOwnText)
{
    StrBuf line("say \"a b\" 'c'");
    char *words[3];
    Error e;
    // Both quoted and bare words are rewritten inside the buffer being read, and the array has
    // room for exactly the three words found.
    ASSERT_EQ(StrUtil::SplitWordsRegex(line, line, words, 3, &e), 3);
    EXPECT_STREQ(words[0], "say");
    EXPECT_STREQ(words[1], "a b");
    EXPECT_STREQ(words[2], "c");
}

// Collects debug output in memory: the log writes into buf, and each completed line is copied to
// lines.
class LineHook : public DebugOutputHook {
public:
    // Copies with Str, so a NUL in the output would not cut the line. It does not clear buf; the
    // test expects the second line to be a bare newline, so the writer has to empty the buffer
    // between lines.
    void LineComplete() override { lines.push_back(Str(buf)); }
    StrBuf &Buffer() override { return buf; }

    StrBuf buf;
    std::vector<std::string> lines;
};

// Printable bytes are copied and the others appear as two lower-case hex digits in angle brackets.
// The "%s" in the data must come out as it is and not be taken for a format. A dump of zero bytes
// still produces a line.
TEST(StrUtilTest, DumpBytes)
{
    LineHook hook;
    DebugLog::SetHook(&hook);
    // Nine bytes with the NUL and the 'z' behind it: a, 01, space, %, s, ff, 0a, 00, z.
    const char bytes[] = "a\x01 %s\xff\n\0z";
    StrUtil::DumpBytes(bytes, 9);
    StrUtil::DumpBytes(bytes, 0);
    // The hook is a local object, so it is detached before the ASSERT below can leave the
    // function; otherwise the log would keep a pointer to a destroyed object.
    DebugLog::SetHook(nullptr);
    ASSERT_EQ(hook.lines.size(), 2u);
    EXPECT_EQ(hook.lines[0], "a<01> %s<ff><0a><00>z\n");
    EXPECT_EQ(hook.lines[1], "\n");
}

} // namespace strutil_test
