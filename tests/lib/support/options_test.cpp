/*
 * Runs the option parser over whole command lines and compares the options it stored, the plain
 * arguments it left and the messages it raised. The table-driven tests pass each row to ParseArgs,
 * which builds the argument array, calls Parse and turns the result into plain strings that
 * compare easily. Tests that care about pointers, argument lengths or memory bounds call Parse
 * themselves. The usage message, the accepted long options and their help texts are shared
 * constants, and the expected results depend on their wording and order. The last tests check the
 * long-option table itself and feed the parser repeatable random input.
 */
#include "lib/support/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"

namespace options_test {

using Texts = std::vector<std::string>;

// Handed to Parse as the message that explains correct use. The tables expect it after a specific
// complaint such as "Invalid option: -x.", but first when help was asked for with --explain.
const ErrorId usage = { ErrorId::MakeCode(E_FAILED, EV_USAGE, 1, 999, 0), "Usage: trust [-y -n -f -d -l -r -i value]" };
// Must stay identical to the text inside usage, because the expected message lists compare against
// this copy.
const char *const U = "Usage: trust [-y -n -f -d -l -r -i value]";

// Parse gets this list as a bare pointer without a count, so the closing 0 marks its end. The
// order matters too: the help texts come out in the order of this list.
const int trustLongOpts[] = {
    Options::Yes, Options::No, Options::Value, Options::Delete, Options::Status,
    Options::Force, Options::Replacement, 0,
};

// Expected help lines, in the same order as trustLongOpts. The Explain test picks single lines by
// index, 0 for --yes and 2 for --value, so a new entry must go in at the same place in both lists.
const Texts trustHelp = {
    "--yes (-y): causes prompts to be automatically accepted.",
    "--no (-n): causes prompts to be automatically refused.",
    "--value (-i): specifies the value.",
    "--delete (-d): specifies that the object should be deleted.",
    "--status (-l): specifies that status information should be displayed",
    "--force (-f): overrides the normal safety checks.",
    "--replacement (-r): specifies that a replacement is affected.",
};

// Takes the first list by value, so the texts are appended to a copy and a shared constant such as
// trustHelp stays as it is in the second argument.
Texts Plus(Texts a, const Texts &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The code of the first long-option row with that name.
int CodeOf(const char *name)
{
    // The table carries no length; a row with a null name ends it.
    for (const Options::LongOption *row = Options::longOptions; row->name; ++row)
        if (!std::strcmp(row->name, name))
            return row->code;
    // ADD_FAILURE records the failure but lets the test run on. The 0 returned next is also the
    // list terminator, so an unknown name cuts a long-option list short at that place.
    ADD_FAILURE() << name;
    return 0;
}

// What one Parse call left behind, copied into strings so that it outlives the parser and the
// argument array.
struct Outcome {
    Texts messages;  // oldest first
    Texts stored;    // "y=true", "b+q=val", "2035=7"
    Texts rest;      // plain arguments left
    int argc = 0;
    bool nullCursor = false;
};

// Runs one Parse on a fresh parser and error. Parse changes argc and argv through its parameters,
// so after the call they describe the plain arguments that remain, and the copies for Outcome are
// taken from them.
Outcome ParseArgs(const Texts &args, const char *opts, const int *longOpts, int rules)
{
    // These entries point into the strings of args and own nothing, so args has to stay alive and
    // unchanged until the results are copied.
    std::vector<StrPtr> ptrs;
    for (const std::string &a : args)
        ptrs.emplace_back(a.c_str(), static_cast<int>(a.size()));
    ptrs.emplace_back();  // room for the cursor to point past the end

    // Counts the real arguments and leaves out the spare entry added above.
    int argc = static_cast<int>(args.size());
    StrPtr *argv = ptrs.data();
    Options o;
    Error e;
    o.Parse(argc, argv, opts, longOpts, rules, usage, &e);

    Outcome out;
    // The messages are expanded one by one from their own format text, with the parameters taken
    // from the error's dictionary. This keeps each message a separate list entry that the tables
    // can compare.
    for (int i = 0; i < e.GetErrorCount(); ++i) {
        StrBuf text;
        StrUtil::Expand(text, e.GetId(i)->fmt, e.GetDict());
        out.messages.emplace_back(text.Text(), text.ULength());
    }
    // A failed parse or an --explain request leaves the stored list empty here, so the tables make
    // no statement about options kept before the message was raised.
    if (!e.Test() && !e.IsInfo()) {
        for (int i = 0; i < o.Count(); ++i) {
            std::string s;
            int opt = o.GetOption(i);
            // Codes below 256 are printed as their letter, larger ones as a decimal number. Long
            // options without a letter therefore show up as text like "2035=7".
            s += opt < 256 ? std::string(1, static_cast<char>(opt)) : std::to_string(opt);
            // Options declared with '+' carry a flag letter: "-bqval" has option b, flag q and
            // value val, and becomes "b+q=val". For the others the flag is 0 and nothing is added.
            if (o.GetFlag(i))
                s += std::string("+") + o.GetFlag(i);
            const StrPtr *v = o.GetValueAt(i);
            // Built from pointer and length, since a value may be a slice of an argument with no
            // NUL at its end.
            s += "=" + std::string(v->Text(), v->ULength());
            out.stored.push_back(s);
        }
    }
    out.argc = argc;
    out.nullCursor = argv == nullptr;
    // With OPT_MAKEONE the cursor can be null while argc is 1, so the count alone does not allow
    // reading argv[0].
    if (argv)
        for (int i = 0; i < argc; ++i)
            out.rest.emplace_back(argv[i].Text(), argv[i].ULength());
    return out;
}

// One row of a table: the input first, then the expected results. Rows with messages have their
// stored and rest lists ignored by the loops, so what is written there for an error row is not
// checked.
struct Case {
    Texts args;
    const char *opts;
    int rules;
    Texts stored;
    Texts rest;
    Texts messages;
};

// Accepted short options. The ':' makes i take a value, the other letters are plain switches. The
// h has no entry in trustLongOpts, which the Explain test uses to ask for help on an option
// without a help text.
const char *const trust = "hyndflri:";
// One option for each modifier, as the rows below show: '#' takes a non-negative number, ':' a
// value, '$' a value after which option parsing stops, '+' a flag letter and a value, '.' an
// optional value that must be attached. The q has no modifier and is a switch.
const char *const kinds = "m#c:s$b+x.q";

TEST(OptionsTest, CommandLines)
{
    // Some rows worth tracing: in "-yxz" the y is accepted, so the complaint quotes just the rest
    // as "-xz". In "-i", "-y" the second argument is the value of i although it starts with a
    // dash. The rules are bits, so OPT_ONE | OPT_THREE refuses two arguments, and rules of 0
    // refuse even an empty command line.
    const Case cases[] = {
        // Clusters of switches, values attached or in the next argument.
        { { "-yf" }, trust, Options::OPT_NONE, { "y=true", "f=true" }, {}, {} },
        { { "-itext" }, trust, Options::OPT_NONE, { "i=text" }, {}, {} },
        { { "-yi", "text" }, trust, Options::OPT_NONE, { "y=true", "i=text" }, {}, {} },
        { { "-i", "-y" }, trust, Options::OPT_NONE, { "i=-y" }, {}, {} },
        { { "-i" }, trust, Options::OPT_NONE, {}, {}, { "Option: -i needs argument.", U } },
        { { "-y", "-i" }, trust, Options::OPT_NONE, {}, {}, { "Option: -i needs argument.", U } },
        // Repeated options are all kept, in order.
        { { "-i", "a", "-y", "-ib", "-y" }, trust, Options::OPT_NONE,
          { "i=a", "y=true", "i=b", "y=true" }, {}, {} },
        // Long options store the letter of their row.
        { { "--value=abc" }, trust, Options::OPT_NONE, { "i=abc" }, {}, {} },
        { { "--value", "abc" }, trust, Options::OPT_NONE, { "i=abc" }, {}, {} },
        { { "--value=" }, trust, Options::OPT_NONE, { "i=" }, {}, {} },
        { { "--value=a=b" }, trust, Options::OPT_NONE, { "i=a=b" }, {}, {} },
        { { "--value" }, trust, Options::OPT_NONE, {}, {}, { "Option: --value needs argument.", U } },
        { { "--yes", "--status", "--replacement" }, trust, Options::OPT_NONE,
          { "y=true", "l=true", "r=true" }, {}, {} },
        { { "--yes=abc" }, trust, Options::OPT_NONE, {}, {}, { "Unexpected arguments.", U } },
        { { "--delete=" }, trust, Options::OPT_NONE, {}, {}, { "Unexpected arguments.", U } },
        // Unknown options.
        { { "-x" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: -x.", U } },
        { { "-yxz" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: -xz.", U } },
        { { "-:" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: -:.", U } },
        { { "--bogus" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: --bogus.", U } },
        { { "--bogus=1" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: --bogus=1.", U } },
        { { "--Yes" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: --Yes.", U } },
        { { "--" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: --.", U } },
        // A row that exists but is not accepted.
        { { "--max=3" }, trust, Options::OPT_NONE, {}, {}, { "Invalid option: --max=3.", U } },
        // Plain arguments and the argument rules.
        { { "-" }, trust, Options::OPT_NONE, {}, { "-" }, { "Unexpected arguments.", U } },
        { { "-" }, trust, Options::OPT_ONE, {}, { "-" }, {} },
        { { "-y", "file" }, trust, Options::OPT_NONE, {}, { "file" }, { "Unexpected arguments.", U } },
        { { "a", "-y" }, trust, Options::OPT_SOME, {}, { "a", "-y" }, {} },
        { { "-y", "a", "b" }, trust, Options::OPT_TWO, { "y=true" }, { "a", "b" }, {} },
        { { "a", "b" }, trust, Options::OPT_ONE | Options::OPT_THREE, {}, { "a", "b" },
          { "Missing/wrong number of arguments.", U } },
        { { "a", "b", "c" }, trust, Options::OPT_THREE, {}, { "a", "b", "c" }, {} },
        { { "a", "b", "c", "d" }, trust, Options::OPT_THREE, {}, { "a", "b", "c", "d" },
          { "Missing/wrong number of arguments.", U } },
        { { "a", "b", "c", "d" }, trust, Options::OPT_MORE, {}, { "a", "b", "c", "d" }, {} },
        { {}, trust, Options::OPT_ONE, {}, {}, { "Missing/wrong number of arguments.", U } },
        { {}, trust, 0, {}, {}, { "Missing/wrong number of arguments.", U } },
        { {}, trust, Options::OPT_NONE, {}, {}, {} },
        // The other modifiers.
        { { "-m", "12" }, kinds, Options::OPT_NONE, { "m=12" }, {}, {} },
        { { "-m0" }, kinds, Options::OPT_NONE, { "m=0" }, {}, {} },
        { { "-m-1" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -m needs a non-negative integer argument.", U } },
        { { "-m", "1.5" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -m needs a non-negative integer argument.", U } },
        { { "-mx" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -m needs a non-negative integer argument.", U } },
        { { "-m99999999999999999999" }, kinds, Options::OPT_NONE, {}, {},
          { "Option: -m needs a non-negative integer argument.", U } },
        { { "-m" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -m needs argument.", U } },
        { { "-s", "x", "-q", "-c" }, kinds, Options::OPT_ANY, { "s=x" }, { "-q", "-c" }, {} },
        { { "-qsx", "-q" }, kinds, Options::OPT_ANY, { "q=true", "s=x" }, { "-q" }, {} },
        { { "-bqval" }, kinds, Options::OPT_NONE, { "b+q=val" }, {}, {} },
        { { "-bq", "v" }, kinds, Options::OPT_NONE, { "b+q=v" }, {}, {} },
        { { "-b" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -b needs a flag and an argument.", U } },
        { { "-bq" }, kinds, Options::OPT_NONE, {}, {}, { "Option: -b needs argument.", U } },
        { { "-x" }, kinds, Options::OPT_NONE, { "x=" }, {}, {} },
        { { "-xabc" }, kinds, Options::OPT_NONE, { "x=abc" }, {}, {} },
        { { "-x", "next" }, kinds, Options::OPT_ONE, { "x=" }, { "next" }, {} },
        { { "-qqq" }, kinds, Options::OPT_NONE, { "q=true", "q=true", "q=true" }, {}, {} },
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += "'" + a + "' ";
        // The label holds the arguments and the option string but not the rules, so rows that
        // differ just in the rules, such as the two for "-", look alike in a failure report.
        SCOPED_TRACE(label + c.opts);
        Outcome out = ParseArgs(c.args, c.opts, trustLongOpts, c.rules);
        EXPECT_EQ(out.messages, c.messages);
        if (c.messages.empty()) {
            EXPECT_EQ(out.stored, c.stored);
            EXPECT_EQ(out.rest, c.rest);
        }
    }
}

// The short option string is empty in each row, so what is accepted here comes from the long list
// alone. The rows cover the same kinds of argument as the short modifiers, written with '=' or as
// the next argument.
TEST(OptionsTest, LongOptionKinds)
{
    const int longOpts[] = { CodeOf("max"), CodeOf("batchsize"), CodeOf("parallel"),
                             CodeOf("arguments"), CodeOf("change"), 0 };
    // These three are stored under their table code, which Outcome prints as a number. Building
    // the expected text from the table keeps the rows valid if a code changes, whereas max and
    // change appear under the letters m and c.
    const std::string batch = std::to_string(CodeOf("batchsize"));
    const std::string parallel = std::to_string(CodeOf("parallel"));
    const std::string arguments = std::to_string(CodeOf("arguments"));
    // --parallel has an optional value: without '=' it stores an empty one and leaves the next
    // argument alone, and only the first '=' splits, so "threads=4" stays whole. --arguments takes
    // "a" and ends option parsing, which leaves "--max=1" as a plain argument.
    const Case cases[] = {
        { { "--max=5" }, "", Options::OPT_NONE, { "m=5" }, {}, {} },
        { { "--max", "5" }, "", Options::OPT_NONE, { "m=5" }, {}, {} },
        { { "--max=-5" }, "", Options::OPT_NONE, {}, {},
          { "Option: --max needs a non-negative integer argument.", U } },
        { { "--batchsize=7" }, "", Options::OPT_NONE, { batch + "=7" }, {}, {} },
        { { "--batchsize" }, "", Options::OPT_NONE, {}, {}, { "Option: --batchsize needs argument.", U } },
        { { "--parallel" }, "", Options::OPT_NONE, { parallel + "=" }, {}, {} },
        { { "--parallel=threads=4" }, "", Options::OPT_NONE, { parallel + "=threads=4" }, {}, {} },
        { { "--arguments", "a", "--max=1" }, "", Options::OPT_ONE, { arguments + "=a" }, { "--max=1" }, {} },
        { { "--change", "5", "--parallel" }, "", Options::OPT_NONE, { "c=5", parallel + "=" }, {}, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome out = ParseArgs(c.args, c.opts, longOpts, c.rules);
        EXPECT_EQ(out.messages, c.messages);
        if (c.messages.empty()) {
            EXPECT_EQ(out.stored, c.stored);
            EXPECT_EQ(out.rest, c.rest);
        }
    }
}

TEST(OptionsTest, Explain)
{
    // Expected messages for a command line with --explain. The argument after it selects the help:
    // a short cluster counts by its first letter, so "-iy" explains i. If nothing valid is
    // selected, the whole help list follows the usage text.
    struct ExplainCase {
        Texts args;
        const int *longOpts;
        Texts messages;
    };
    // A list holding just the terminator. With no long options to explain, "-h" gives the usage
    // text and no complaint.
    const int none[] = { 0 };
    const ExplainCase cases[] = {
        { { "--explain" }, trustLongOpts, Plus({ U }, trustHelp) },
        { { "--explain", "-y" }, trustLongOpts, { U, trustHelp[0] } },
        { { "--explain", "-iy" }, trustLongOpts, { U, trustHelp[2] } },
        { { "--explain", "--value" }, trustLongOpts, { U, trustHelp[2] } },
        { { "--explain", "-h" }, trustLongOpts, { U, "Invalid option: -h." } },
        { { "--explain", "-h" }, none, { U } },
        { { "--explain", "--bogus" }, trustLongOpts, Plus({ "Invalid option: --bogus.", U }, trustHelp) },
        { { "-y", "--explain", "file" }, trustLongOpts, Plus({ U }, trustHelp) },
    };
    for (const ExplainCase &c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(ParseArgs(c.args, trust, c.longOpts, Options::OPT_NONE).messages, c.messages);
    }
}

TEST(OptionsTest, AtMost256Options)
{
    // A single cluster of 256 switches: repeats are stored separately, so each y takes one of the
    // 256 places.
    Outcome full = ParseArgs({ "-" + std::string(256, 'y') }, trust, trustLongOpts, Options::OPT_NONE);
    EXPECT_TRUE(full.messages.empty());
    EXPECT_EQ(full.stored.size(), 256u);

    Outcome over = ParseArgs({ "-" + std::string(257, 'y') }, trust, trustLongOpts, Options::OPT_NONE);
    // This message stands alone, without the usage text that follows the other complaints.
    EXPECT_EQ(over.messages, Texts { "Too many options on command!" });

    // The limit counts options over the whole command line, not per argument, and long ones count
    // too: 256 times "-n" plus one "--yes" makes 257.
    Texts args(256, "-n");
    args.push_back("--yes");
    over = ParseArgs(args, trust, trustLongOpts, Options::OPT_NONE);
    EXPECT_EQ(over.messages, Texts { "Too many options on command!" });
}

TEST(OptionsTest, AbsentArgumentAndValues)
{
    // No plain argument is left after "-y". OPT_MAKEONE then reports one argument with a null
    // cursor, which satisfies OPT_ONE; a caller has to test the cursor before reading through it.
    Outcome out = ParseArgs({ "-y" }, trust, trustLongOpts, Options::OPT_MAKEONE | Options::OPT_ONE);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.argc, 1);
    EXPECT_TRUE(out.nullCursor);

    // With a real argument present nothing is made up, and the cursor points at "x".
    out = ParseArgs({ "-y", "x" }, trust, trustLongOpts, Options::OPT_MAKEONE | Options::OPT_ONE);
    EXPECT_EQ(out.argc, 1);
    EXPECT_EQ(out.rest, Texts { "x" });

    // Values point into the arguments and are found by option, flag and order.
    std::string a0 = "-ione", a1 = "--value=two", a2 = "-bxthree", a3 = "-y";
    StrPtr argv0[] = { StrPtr(a0.c_str()), StrPtr(a1.c_str()), StrPtr(a2.c_str()), StrPtr(a3.c_str()) };
    StrPtr *argv = argv0;
    int argc = 4;
    Options o;
    Error e;
    o.Parse(argc, argv, "i:b+y", trustLongOpts, Options::OPT_NONE, usage, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(argc, 0);
    // The arguments are option, flag and order. The order counts from 0, so 1 asks for the second
    // i, which came from "--value=two" because the long form is stored under the letter of its
    // row.
    ASSERT_NE(o.GetValue('i', 0, 1), nullptr);
    EXPECT_EQ(*o['i'], "one");
    // The value is not a copy: it starts two bytes into "-ione", right after the dash and the
    // letter. The argument strings must therefore outlive the parser's results.
    EXPECT_EQ(o['i']->Text(), a0.c_str() + 2);
    EXPECT_EQ(*o.GetValue('i', 1), "two");
    EXPECT_EQ(o.GetValue('i', 2), nullptr);
    EXPECT_EQ(*o.GetValue('b', 'x', 0), "three");
    // The b was stored with flag x, and a lookup without a flag does not find it.
    EXPECT_EQ(o['b'], nullptr);
    // Switches have a value as well, the text "true", so a null result means that the option was
    // not given.
    EXPECT_EQ(*o['y'], "true");
    EXPECT_EQ(o['n'], nullptr);
}

TEST(OptionsTest, ValuesNeedNotBeTerminated)
{
    // Arguments cut out of a longer text: no read runs past their ends.
    const char text[] = "-m12345--value=xyz";
    // The first slice is "-m12" and stops in the middle of the digits, so a number scan that
    // ignored the length would read 12345. The second starts at offset 7 and its 11 bytes are
    // "--value=xyz".
    StrPtr argv0[] = { StrPtr(text, 4), StrPtr(text + 7, 11) };
    const int longOpts[] = { Options::Value, 0 };
    StrPtr *argv = argv0;
    int argc = 2;
    Options o;
    Error e;
    o.Parse(argc, argv, "m#", longOpts, Options::OPT_NONE, usage, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(*o['m'], "12");
    EXPECT_EQ(*o['i'], "xyz");
}

TEST(OptionsTest, TableRows)
{
    int rows = 0;
    for (const Options::LongOption *row = Options::longOptions; row->name; ++row) {
        ++rows;
        // Codes are unique.
        EXPECT_EQ(Options::FindLongOption(row->code), row) << row->name;
        if (row->help) {
            EXPECT_EQ(row->help->Severity(), E_INFO) << row->name;
            // Searching backwards from position 0 can match at the start alone, so this tests that
            // the help text begins with the quoted option name.
            EXPECT_EQ(std::string(row->help->fmt).rfind("%'--" + std::string(row->name) + " ", 0), 0u);
        }
    }
    // An exact count, so adding or removing a table row means changing this number as well.
    EXPECT_EQ(rows, 399);
    EXPECT_EQ(Options::FindLongOption(1), nullptr);

    const Options::LongOption *value = Options::FindLongOption(Options::Value);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value->name, "value");
    EXPECT_EQ(value->letter, 'i');
    EXPECT_EQ(value->type, ':');
    // Pins the numeric codes of the parser's messages, so renumbering one of them fails here even
    // if its text stays the same.
    EXPECT_EQ(MsgSupp::Invalid.code, 0x31010404);
    EXPECT_EQ(MsgSupp::TooManyOptions.code, 0x40210403);
    EXPECT_EQ(MsgSupp::NeedsFlag.code, 0x31010417);
    EXPECT_EQ(MsgSupp::NeedsNonNegArg.code, 0x31010421);
    EXPECT_EQ(MsgSupp::ExtraArgs.code, 0x30010406);
    EXPECT_EQ(MsgSupp::WrongArgs.code, 0x30010407);
}

// Random command lines from pieces that steer the parser: the outcome is
// options or messages, never a crash or a read past an argument's end.
TEST(OptionsTest, ArbitraryCommandLinesAreSafe)
{
    const char *const pieces[] = {
        "-", "--", "-y", "-i", "-iv", "--value", "--value=", "--yes=1", "--explain",
        "-yfx", "x", "-m", "-m-3", "-b", "-bq", "-s", "-x.", "--max=9", "--parallel=",
        "--arguments", "-:", "-#",
    };
    const int longOpts[] = { Options::Yes, Options::Value, CodeOf("max"), CodeOf("parallel"),
                             CodeOf("arguments"), 0 };
    // A fixed seed makes each run produce the same 2000 command lines, so a failure can be
    // repeated.
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Drops the low 16 bits, which repeat with short periods in this kind of generator, and
        // keeps 15 of the higher ones.
        return (seed >> 16) & 0x7FFF;
    };
    for (int round = 0; round < 2000; ++round) {
        // Each argument in its own exact-size allocation.
        std::vector<std::unique_ptr<char[]>> texts;
        std::vector<StrPtr> argv0;
        int n = static_cast<int>(next() % 5);
        for (int i = 0; i < n; ++i) {
            const char *piece = pieces[next() % std::size(pieces)];
            size_t len = std::strlen(piece);
            // Leaves no room for a NUL, so a read past the end leaves the allocation and a memory
            // checker can report it. The arrays stay where they are when the vector of owners
            // grows, which keeps the pointers in argv0 valid.
            texts.emplace_back(new char[len]);
            std::memcpy(texts.back().get(), piece, len);
            argv0.emplace_back(texts.back().get(), static_cast<int>(len));
        }
        int argc = n;
        StrPtr *argv = argv0.data();
        Options o;
        Error e;
        o.Parse(argc, argv, "yfi:m#b+s$x.", longOpts, static_cast<int>(next() % 64), usage, &e);
        EXPECT_GE(argc, 0);
        // Parsing can only use arguments up, with one exception: on an empty command line
        // OPT_MAKEONE may raise the count from 0 to 1.
        EXPECT_LE(argc, n == 0 ? 1 : n);
        // Checked after failed parses too: an option that is counted must have a value.
        for (int i = 0; i < o.Count(); ++i)
            EXPECT_NE(o.GetValueAt(i), nullptr);
    }
}

} // namespace options_test
