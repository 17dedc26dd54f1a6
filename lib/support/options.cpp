/*
 * Parses a command's leading arguments into a list of options, each with a number, a flag
 * character and a value, which GetValue later searches. Parse takes arguments from the front one
 * at a time and hands those with two dashes to ParseLong and the others to ParseCluster; both end
 * in Store. A State carries the caller's argument position and the error through all of them. When
 * either parser returns false it has already filled the error, and Parse stops there. Finally the
 * number of plain arguments left is checked against the rules.
 */
#include "lib/support/options.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"

#include <cstring>

namespace {

// Stored as the value of a switch, so GetValue gives a caller readable text for it instead of an
// empty value.
const StrPtr trueValue("true", 4);

bool IsModifier(char c)
{
    return c == ':' || c == '#' || c == '$' || c == '+' || c == '.';
}

// The modifier of letter c in the option string: 0 for a switch, -1 when the
// string has no such letter.
int FindLetter(const char *opts, char c)
{
    // A null option string accepts no letters at all, so only long options work.
    if (!opts)
        return -1;
    // In "fc:m#" the letter f gives 0, c gives ':' and m gives '#'. The first entry of a repeated
    // letter wins.
    for (const char *p = opts; *p; ++p) {
        char modifier = IsModifier(p[1]) ? p[1] : 0;
        if (*p == c)
            return modifier;
        // Steps over the modifier as well, so it is never taken for a letter: with "c:" the
        // argument "-:" is refused.
        if (modifier)
            ++p;
    }
    return -1;
}

} // namespace

// What one Parse works with besides the stored options.
struct Options::State {
    // A reference to the caller's own variable, like argv below: every argument taken here also
    // moves the caller's position, which is how the caller finds the plain arguments left after
    // Parse.
    int &argc;
    StrPtr *&argv;
    const char *opts;
    const int *longOpts;
    const ErrorId &usage;
    Error *e;
    bool explain;
    bool ended;  // a '$' option made every later argument plain
};

// Walks the table up to the row with a null name. Lookup goes by code because names repeat:
// "client" stands under 2003, 2027 and 2064. A code without a row gives null, which the callers
// skip.
const Options::LongOption *Options::FindLongOption(int code)
{
    for (const LongOption *row = longOptions; row->name; ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

// Works in three steps: take options until the first plain argument, answer a lone "--explain",
// then check how many arguments are left. With opts "fc:" and the arguments "-f", "-c", "12",
// "a.txt", the loop stores f as "true" and c as "12", then stops with argc 1, which OPT_ONE
// accepts. The option count isn't reset here, so a second call on the same object adds to what the
// first one stored.
void Options::Parse(int &argc, StrPtr *&argv, const char *opts, const int *longOpts,
                    int rules, const ErrorId &usage, Error *e)
{
    State s { argc, argv, opts, longOpts, usage, e, false, false };

    while (argc > 0 && !s.ended) {
        StrPtr arg = *argv;
        const char *a = arg.Text();
        int len = arg.Length();
        // A lone "-" and an empty argument are plain and end the options. A bare "--" isn't an end
        // marker: it goes to ParseLong with an empty name, which matches no row and is refused.
        if (len < 2 || a[0] != '-')
            break;

        // The argument is taken; an option that needs one more takes the next.
        --argc;
        ++argv;

        if (a[1] == '-') {
            // Recognised before the lookup, so a command need not list it. Only the exact word
            // counts; "--explain=x" is looked up like any other name.
            if (StrPtr(a + 2, len - 2) == "explain") {
                s.explain = true;
                continue;
            }
            // False also covers success under "--explain": the help asked for is then in e, and
            // neither the options nor the arguments after it are looked at.
            if (!ParseLong(s, arg))
                return;
        } else if (!ParseCluster(s, arg)) {
            return;
        }
    }

    // Any option after "--explain" has already returned above, so reaching this point means none
    // followed; the help of the accepted long options is given and the plain arguments aren't
    // checked.
    if (s.explain) {
        e->Set(usage);
        AddHelp(s);
        return;
    }

    // Rules are bits that add up: OPT_NONE with OPT_ONE lets 0 or 1 arguments pass but not 2, and
    // four or more need OPT_MORE. OPT_MAKEONE also lets 0 pass, because the step below turns it
    // into 1.
    int n = argc;
    bool allowed = (n == 0 && (rules & (OPT_NONE | OPT_MAKEONE))) ||
                   (n == 1 && (rules & OPT_ONE)) || (n == 2 && (rules & OPT_TWO)) ||
                   (n == 3 && (rules & OPT_THREE)) || (n > 3 && (rules & OPT_MORE));
    if (!allowed) {
        // Where zero arguments would have passed, a refused count is at least 1, so the message
        // speaks of extra arguments; otherwise there may be too few or too many.
        e->Set(rules & OPT_NONE ? MsgSupp::ExtraArgs : MsgSupp::WrongArgs);
        e->Set(usage);
        return;
    }
    // The caller sees one argument but a null argv, so it must test argv before reading the
    // argument's text; this tells a missing argument from an empty one.
    if (n == 0 && (rules & OPT_MAKEONE)) {
        argc = 1;
        argv = nullptr;
    }
}

// Handles one "--" argument: split off the name, find its row among the codes the command accepts,
// get a value as the row's type demands, and store it. Each call stores one option at most; on
// false nothing has been stored and e holds either the failure or the help asked for.
bool Options::ParseLong(State &s, const StrPtr &arg)
{
    // "--name" or "--name=value".
    const char *name = arg.Text() + 2;
    const char *end = arg.End();
    // The search is bounded by the argument's length and stops at the first '=', so "--value=a=b"
    // gives the name "value" and the value "a=b".
    const char *eq = static_cast<const char *>(std::memchr(name, '=', end - name));
    StrPtr key(name, static_cast<int>((eq ? eq : end) - name));

    const LongOption *row = nullptr;
    // Only codes the command lists are tried, so a name that is in the table but not in the list
    // is invalid here. The list also settles repeated names: "user" takes an argument under 2002
    // but is a switch under 2128, and the first listed match wins.
    for (const int *code = s.longOpts; code && *code && !row; ++code) {
        const LongOption *candidate = FindLongOption(*code);
        if (candidate && key == candidate->name)
            row = candidate;
    }
    // The message shows both dashes: "-" and the argument after its first dash.
    StrPtr optionText(arg.Text() + 1, arg.Length() - 1);
    if (!row) {
        Fail(s, MsgSupp::Invalid, optionText);
        return false;
    }

    // Comes before the value is fetched, so "--explain --max" works without a number. A row
    // without help text gives the usage alone.
    if (s.explain) {
        s.e->Set(s.usage);
        if (row->help)
            s.e->Set(*row->help);
        return false;
    }
    // Store doesn't check for room itself, so the check has to come before it; here it also comes
    // before the next argument is taken.
    if (count == MaxOptions) {
        s.e->Set(MsgSupp::TooManyOptions);
        return false;
    }

    // An option with a letter is stored under that letter, so "--value x" and "-i x" look the same
    // to GetValue. One without is stored under its code; codes such as 2004 lie above 255 and
    // can't clash with a letter.
    int opt = row->letter ? row->letter : row->code;
    StrPtr nameText(arg.Text() + 1, key.Length() + 1);
    StrPtr afterEq;
    // After "--max=" this is an empty text, not a missing one: eq is set, so the next argument
    // isn't taken in its place.
    if (eq)
        afterEq.Set(eq + 1, static_cast<int>(end - eq - 1));

    switch (row->type) {
    case LOT_ARG:
    case LOT_INTEGER:
    case LOT_LAST: {
        StrPtr value;
        if (eq) {
            value = afterEq;
        } else if (s.argc > 0) {
            // Taken whatever it looks like: after "--user", an argument "-f" becomes the user
            // value and is no longer an option.
            value = *s.argv;
            --s.argc;
            ++s.argv;
        } else {
            Fail(s, MsgSupp::NeedsArg, nameText);
            return false;
        }
        if (row->type == LOT_INTEGER && !CheckInteger(value)) {
            Fail(s, MsgSupp::NeedsNonNegArg, nameText);
            return false;
        }
        // Stops the loop in Parse after this option: in "--arguments x -v" the value is x and "-v"
        // stays as a plain argument.
        if (row->type == LOT_LAST)
            s.ended = true;
        Store(opt, 0, value);
        return true;
    }
    // The value can only come with '='; the next argument is never taken. "--parallel=4" stores 4,
    // while "--parallel 4" stores the null value and leaves 4 as a plain argument. Either way an
    // entry exists, so GetValue shows that the option was given.
    case LOT_OPTIONAL:
        Store(opt, 0, eq ? afterEq : StrPtr::Null());
        return true;
    default:
        if (eq) {
            Fail(s, MsgSupp::ExtraArgs, optionText);
            return false;
        }
        Store(opt, 0, trueValue);
        return true;
    }
}

// Handles one "-" argument, which may hold several letters. Switches are stored one by one until a
// letter with a modifier takes the rest: with "fc:", "-fc12" stores f as "true" and c as "12".
// Letters stored before a failing one stay stored, since nothing is taken back.
bool Options::ParseCluster(State &s, const StrPtr &arg)
{
    const char *a = arg.Text();
    int len = arg.Length();

    for (int i = 1; i < len; ++i) {
        char c = a[i];
        StrPtr letter(a + i, 1);

        if (s.explain) {
            // "--explain -x": what the long option with that letter does.
            const LongOption *row = nullptr;
            // The order of the list decides when a letter repeats, as 'c' does for "change" and
            // "client". The cast matters where char is signed: a byte above 127 would compare as
            // negative.
            for (const int *code = s.longOpts; code && *code && !row; ++code) {
                const LongOption *candidate = FindLongOption(*code);
                if (candidate && candidate->letter == static_cast<unsigned char>(c))
                    row = candidate;
            }
            s.e->Set(s.usage);
            if (row && row->help)
                s.e->Set(*row->help);
            else if (!row && s.longOpts && *s.longOpts)
                s.e->Set(MsgSupp::Invalid) << letter;
            return false;
        }

        int modifier = FindLetter(s.opts, c);
        if (modifier < 0) {
            // The message gets everything from the bad letter on: for "-fxy" with only f known,
            // that is "xy".
            Fail(s, MsgSupp::Invalid, StrPtr(a + i, len - i));
            return false;
        }
        if (count == MaxOptions) {
            s.e->Set(MsgSupp::TooManyOptions);
            return false;
        }

        // What follows the letter: for "-c12" at i = 1 the length is 4 - 1 - 1 = 2, giving "12";
        // after the last letter it's empty.
        StrPtr rest(a + i + 1, len - i - 1);
        char flag = 0;
        StrPtr value;
        switch (modifier) {
        case 0:
            Store(static_cast<unsigned char>(c), 0, trueValue);
            continue;
        // Takes what is attached and never the next argument, so an empty value is stored for the
        // letter alone. With "d.", "-dub" stores "ub"; the letters after d aren't read as options.
        case '.':
            Store(static_cast<unsigned char>(c), 0, rest);
            return true;
        // Needs a flag character right after the letter and then a value. With "a+", "-ab12" gives
        // flag 'b' and value "12", and "-ab" takes the next argument as value; "-a" alone fails
        // even when another argument follows.
        case '+':
            if (rest.IsEmpty()) {
                Fail(s, MsgSupp::NeedsFlag, letter);
                return false;
            }
            flag = rest[0];
            rest.Set(rest.Text() + 1, rest.Length() - 1);
            [[fallthrough]];
        default:
            if (!TakeArgument(s, rest, value)) {
                Fail(s, MsgSupp::NeedsArg, letter);
                return false;
            }
            if (modifier == '#' && !CheckInteger(value)) {
                Fail(s, MsgSupp::NeedsNonNegArg, letter);
                return false;
            }
            if (modifier == '$')
                s.ended = true;
            // The flag is part of the key: GetValue finds the entry only when given the same flag,
            // which is 0 for all but '+'.
            Store(static_cast<unsigned char>(c), flag, value);
            return true;
        }
    }
    return true;
}

// Prefers text attached to the letter and otherwise takes the next argument, so "-c12" and "-c 12"
// give the same value. An attached text leaves argc and argv alone. On false the value is
// unchanged, and the caller reports the failure.
bool Options::TakeArgument(State &s, const StrPtr &inCluster, StrPtr &value)
{
    if (!inCluster.IsEmpty()) {
        value = inCluster;
        return true;
    }
    if (s.argc <= 0)
        return false;
    value = *s.argv;
    --s.argc;
    ++s.argv;
    return true;
}

// Tests only: the number is dropped and the option keeps its text, so whoever reads it has to
// convert it again. Both steps must pass, first the look of the text and then the conversion,
// which has to give 0 or more.
bool Options::CheckInteger(const StrPtr &value)
{
    if (!value.IsNumeric())
        return false;
    // The value need not end where its argument ends: convert a copy.
    StrBuf digits(value);
    int64_t number = 0;
    return StrPtr::ParseInt64(digits.Text(), &number) && number >= 0;
}

// Appends at the same index of three parallel arrays, so entry i of each belongs to one option and
// the order of arrival is kept for GetValue. The caller has to make sure that count is below
// MaxOptions.
void Options::Store(int opt, char flag, const StrPtr &value)
{
    options[count] = opt;
    flags[count] = flag;
    values[count] = value;
    ++count;
}

// Reports a refused option: the message, the option's text if the message takes one, then the
// command's usage. The text goes in before the usage is set, so that it fills this message's
// argument.
void Options::Fail(State &s, const ErrorId &id, const StrPtr &option)
{
    s.e->Set(id);
    if (id.ArgCount())
        *s.e << option;
    s.e->Set(s.usage);
    // Comparing addresses is enough, since each message id is a single object. Only an unknown
    // long name gets here with explain set, because ParseCluster answers "--explain" before it can
    // fail; the help of the accepted long options then shows what could have been meant.
    if (s.explain && &id == &MsgSupp::Invalid)
        AddHelp(s);
}

// Adds help in the order of the command's list, not of the table, and passes over rows without a
// help text. A null list adds nothing.
void Options::AddHelp(State &s)
{
    for (const int *code = s.longOpts; code && *code; ++code) {
        const LongOption *row = FindLongOption(*code);
        if (row && row->help)
            s.e->Set(*row->help);
    }
}

// Gives the nth entry, counted from 0, with this option and flag, or null when there are fewer.
// The pointer leads into this object's own array.
StrPtr *Options::GetValue(int opt, char flag, int n)
{
    // n goes down only on a match, as && skips the last test otherwise. After "-i a -i b", n = 1
    // fails on the first entry and becomes 0, so the second entry, b, is returned.
    for (int i = 0; i < count; ++i)
        if (options[i] == opt && flags[i] == flag && n-- == 0)
            return &values[i];
    return nullptr;
}

// The long options, in the table's own order. The rows that commands of this
// system accept carry their letter, kind and help text; every other row keeps
// its place and name under a code of its own (2000 plus its position), and
// only a few of those name a letter or an argument.
const Options::LongOption Options::longOptions[] = {
    { "change", 2000, 'c', LOT_ARG, nullptr },
    { "port", 2001, 'p', LOT_ARG, nullptr },
    { "user", 2002, 'u', LOT_ARG, nullptr },
    { "client", 2003, 'c', LOT_ARG, nullptr },
    { "preview", 2004, 0, LOT_SWITCH, nullptr },
    { "delete", Options::Delete, 'd', LOT_SWITCH, &MsgSupp::OptionDelete },
    { "force", Options::Force, 'f', LOT_SWITCH, &MsgSupp::OptionForce },
    { "added", 2007, 0, LOT_SWITCH, nullptr },
    { "input", 2008, 0, LOT_SWITCH, nullptr },
    { "output", 2009, 0, LOT_SWITCH, nullptr },
    { "max", 2010, 'm', LOT_INTEGER, nullptr },
    { "quiet", 2011, 0, LOT_SWITCH, nullptr },
    { "short", 2012, 0, LOT_SWITCH, nullptr },
    { "long", 2013, 0, LOT_SWITCH, nullptr },
    { "all", 2014, 0, LOT_SWITCH, nullptr },
    { "filetype", 2015, 0, LOT_SWITCH, nullptr },
    { "stream", 2016, 0, LOT_SWITCH, nullptr },
    { "shelf", 2017, 0, LOT_SWITCH, nullptr },
    { "diff-flags", 2018, 0, LOT_SWITCH, nullptr },
    { "tags", 2019, 0, LOT_SWITCH, nullptr },
    { "filter", 2020, 0, LOT_SWITCH, nullptr },
    { "parent", 2021, 0, LOT_SWITCH, nullptr },
    { "inherited", 2022, 0, LOT_SWITCH, nullptr },
    { "shelved", 2023, 0, LOT_SWITCH, nullptr },
    { "show-time", 2024, 0, LOT_SWITCH, nullptr },
    { "brief", 2025, 0, LOT_SWITCH, nullptr },
    { "status", Options::Status, 'l', LOT_SWITCH, &MsgSupp::OptionStatus },
    { "client", 2027, 0, LOT_SWITCH, nullptr },
    { "host", 2028, 0, LOT_SWITCH, nullptr },
    { "password", 2029, 0, LOT_SWITCH, nullptr },
    { "charset", 2030, 0, LOT_SWITCH, nullptr },
    { "command-charset", 2031, 0, LOT_SWITCH, nullptr },
    { "variable", 2032, 0, LOT_SWITCH, nullptr },
    { "help", 2033, 0, LOT_SWITCH, nullptr },
    { "version", 2034, 0, LOT_SWITCH, nullptr },
    { "batchsize", 2035, 0, LOT_INTEGER, nullptr },
    { "blocksize", 2036, 0, LOT_SWITCH, nullptr },
    { "message-type", 2037, 0, LOT_SWITCH, nullptr },
    { "xargs", 2038, 0, LOT_SWITCH, nullptr },
    { "exclusive", 2039, 0, LOT_SWITCH, nullptr },
    { "progress", 2040, 0, LOT_SWITCH, nullptr },
    { "compress", 2041, 0, LOT_SWITCH, nullptr },
    { "downgrade", 2042, 0, LOT_SWITCH, nullptr },
    { "directory", 2043, 0, LOT_SWITCH, nullptr },
    { "retries", 2044, 0, LOT_SWITCH, nullptr },
    { "no-ignore", 2045, 0, LOT_SWITCH, nullptr },
    { "central-only", 2046, 0, LOT_SWITCH, nullptr },
    { "replica-only", 2047, 0, LOT_SWITCH, nullptr },
    { "branch", 2048, 0, LOT_SWITCH, nullptr },
    { "reverse", 2049, 0, LOT_SWITCH, nullptr },
    { "full-branch", 2050, 0, LOT_SWITCH, nullptr },
    { "status", 2051, 0, LOT_SWITCH, nullptr },
    { "type", 2052, 0, LOT_SWITCH, nullptr },
    { "update", 2053, 0, LOT_SWITCH, nullptr },
    { "original", 2054, 0, LOT_SWITCH, nullptr },
    { "new-user", 2055, 0, LOT_SWITCH, nullptr },
    { "template", 2056, 0, LOT_SWITCH, nullptr },
    { "switch", 2057, 0, LOT_SWITCH, nullptr },
    { "temporary", 2058, 0, LOT_SWITCH, nullptr },
    { "owner", 2059, 0, LOT_SWITCH, nullptr },
    { "administrator", 2060, 0, LOT_SWITCH, nullptr },
    { "global", 2061, 0, LOT_SWITCH, nullptr },
    { "type", 2062, 0, LOT_SWITCH, nullptr },
    { "virtual", 2063, 0, LOT_SWITCH, nullptr },
    { "client", 2064, 0, LOT_SWITCH, nullptr },
    { "label", 2065, 0, LOT_SWITCH, nullptr },
    { "summary", 2066, 0, LOT_SWITCH, nullptr },
    { "global", 2067, 0, LOT_SWITCH, nullptr },
    { "human", 2068, 0, LOT_SWITCH, nullptr },
    { "human-1000", 2069, 0, LOT_SWITCH, nullptr },
    { "omit-lazy", 2070, 0, LOT_SWITCH, nullptr },
    { "leave-keywords", 2071, 0, LOT_SWITCH, nullptr },
    { "leave-keywords", 2072, 0, LOT_SWITCH, nullptr },
    { "file", 2073, 0, LOT_SWITCH, nullptr },
    { "input-file", 2074, 0, LOT_SWITCH, nullptr },
    { "archive", 2075, 0, LOT_SWITCH, nullptr },
    { "unload", 2076, 0, LOT_SWITCH, nullptr },
    { "attribute", 2077, 0, LOT_SWITCH, nullptr },
    { "unload-limit", 2078, 0, LOT_SWITCH, nullptr },
    { "exists", 2079, 0, LOT_SWITCH, nullptr },
    { "content", 2080, 0, LOT_SWITCH, nullptr },
    { "omit-promoted", 2081, 0, LOT_SWITCH, nullptr },
    { "omit-moved", 2082, 0, LOT_SWITCH, nullptr },
    { "keep-client", 2083, 0, LOT_SWITCH, nullptr },
    { "file-charset", 2084, 0, LOT_SWITCH, nullptr },
    { "virtual", 2085, 0, LOT_SWITCH, nullptr },
    { "generate", 2086, 0, LOT_SWITCH, nullptr },
    { "configure", 2087, 0, LOT_SWITCH, nullptr },
    { "usage", 2088, 0, LOT_SWITCH, nullptr },
    { "job", 2089, 0, LOT_SWITCH, nullptr },
    { "expression", 2090, 0, LOT_SWITCH, nullptr },
    { "no-case-expression", 2091, 0, LOT_SWITCH, nullptr },
    { "increment", 2092, 0, LOT_SWITCH, nullptr },
    { "fix-status", 2093, 0, LOT_SWITCH, nullptr },
    { "replace", 2094, 0, LOT_SWITCH, nullptr },
    { "shelve-options", 2095, 0, LOT_SWITCH, nullptr },
    { "submit-options", 2096, 0, LOT_SWITCH, nullptr },
    { "shelf", 2097, 0, LOT_SWITCH, nullptr },
    { "reopen", 2098, 0, LOT_SWITCH, nullptr },
    { "description", 2099, 0, LOT_SWITCH, nullptr },
    { "date", 2100, 0, LOT_SWITCH, nullptr },
    { "tamper-check", 2101, 0, LOT_SWITCH, nullptr },
    { "backgroundXfer", 2102, 0, LOT_SWITCH, nullptr },
    { "stream", 2103, 0, LOT_SWITCH, nullptr },
    { "erase", 2104, 0, LOT_SWITCH, nullptr },
    { "unchanged", 2105, 0, LOT_SWITCH, nullptr },
    { "depot", 2106, 0, LOT_SWITCH, nullptr },
    { "keep-head", 2107, 0, LOT_SWITCH, nullptr },
    { "purge", 2108, 0, LOT_SWITCH, nullptr },
    { "force-text", 2109, 0, LOT_SWITCH, nullptr },
    { "binary-as-text", 2110, 0, LOT_SWITCH, nullptr },
    { "bypass-flow", 2111, 0, LOT_SWITCH, nullptr },
    { "show-change", 2112, 0, LOT_SWITCH, nullptr },
    { "follow-branch", 2113, 0, LOT_SWITCH, nullptr },
    { "follow-integ", 2114, 0, LOT_SWITCH, nullptr },
    { "source-file", 2115, 0, LOT_SWITCH, nullptr },
    { "output-flags", 2116, 0, LOT_SWITCH, nullptr },
    { "resolve-flags", 2117, 0, LOT_SWITCH, nullptr },
    { "accept-flags", 2118, 0, LOT_SWITCH, nullptr },
    { "integ-flags", 2119, 0, LOT_SWITCH, nullptr },
    { "delete-flags", 2120, 0, LOT_SWITCH, nullptr },
    { "restrict-flags", 2121, 0, LOT_SWITCH, nullptr },
    { "sort-flags", 2122, 0, LOT_SWITCH, nullptr },
    { "force-flag", 2123, 0, LOT_SWITCH, nullptr },
    { "use-list", 2124, 0, LOT_SWITCH, nullptr },
    { "publish", 2125, 0, LOT_SWITCH, nullptr },
    { "safe", 2126, 0, LOT_SWITCH, nullptr },
    { "group", 2127, 0, LOT_SWITCH, nullptr },
    { "user", 2128, 0, LOT_SWITCH, nullptr },
    { "owner", 2129, 0, LOT_SWITCH, nullptr },
    { "verbose", 2130, 0, LOT_SWITCH, nullptr },
    { "line-number", 2131, 0, LOT_SWITCH, nullptr },
    { "invert-match", 2132, 0, LOT_SWITCH, nullptr },
    { "files-with-matches", 2133, 0, LOT_SWITCH, nullptr },
    { "files-without-match", 2134, 0, LOT_SWITCH, nullptr },
    { "no-messages", 2135, 0, LOT_SWITCH, nullptr },
    { "fixed-strings", 2136, 0, LOT_SWITCH, nullptr },
    { "basic-regexp", 2137, 0, LOT_SWITCH, nullptr },
    { "extended-regexp", 2138, 0, LOT_SWITCH, nullptr },
    { "perl-regexp", 2139, 0, LOT_SWITCH, nullptr },
    { "regexp", 2140, 0, LOT_SWITCH, nullptr },
    { "after-context", 2141, 0, LOT_SWITCH, nullptr },
    { "before-context", 2142, 0, LOT_SWITCH, nullptr },
    { "context", 2143, 0, LOT_SWITCH, nullptr },
    { "ignore-case", 2144, 0, LOT_SWITCH, nullptr },
    { "journal-prefix", 2145, 0, LOT_SWITCH, nullptr },
    { "repeat", 2146, 0, LOT_SWITCH, nullptr },
    { "backoff", 2147, 0, LOT_SWITCH, nullptr },
    { "archive-data", 2148, 0, LOT_SWITCH, nullptr },
    { "status", 2149, 0, LOT_SWITCH, nullptr },
    { "status", 2150, 0, LOT_SWITCH, nullptr },
    { "local-journal", 2151, 0, LOT_SWITCH, nullptr },
    { "journal-position", 2152, 0, LOT_SWITCH, nullptr },
    { "serverid", 2153, 0, LOT_SWITCH, nullptr },
    { "exclude-tables", 2154, 0, LOT_SWITCH, nullptr },
    { "file", 2155, 0, LOT_SWITCH, nullptr },
    { "revision", 2156, 0, LOT_SWITCH, nullptr },
    { "append", 2157, 0, LOT_SWITCH, nullptr },
    { "sequence", 2158, 0, LOT_SWITCH, nullptr },
    { "counter", 2159, 0, LOT_SWITCH, nullptr },
    { "host", 2160, 0, LOT_SWITCH, nullptr },
    { "print", 2161, 0, LOT_SWITCH, nullptr },
    { "start", 2162, 0, LOT_SWITCH, nullptr },
    { "encoded", 2163, 0, LOT_SWITCH, nullptr },
    { "log", 2164, 0, LOT_SWITCH, nullptr },
    { "compress-ckp", 2165, 0, LOT_SWITCH, nullptr },
    { "spec", 2166, 0, LOT_SWITCH, nullptr },
    { "max-access", 2167, 0, LOT_SWITCH, nullptr },
    { "group", 2168, 0, LOT_SWITCH, nullptr },
    { "show-files", 2169, 0, LOT_SWITCH, nullptr },
    { "name", 2170, 0, LOT_SWITCH, nullptr },
    { "value", 2171, 0, LOT_SWITCH, nullptr },
    { "propagating", 2172, 0, LOT_SWITCH, nullptr },
    { "storage", 2173, 0, LOT_SWITCH, nullptr },
    { "file", 2174, 0, LOT_SWITCH, nullptr },
    { "add", 2175, 0, LOT_SWITCH, nullptr },
    { "edit", 2176, 0, LOT_SWITCH, nullptr },
    { "delete", 2177, 0, LOT_SWITCH, nullptr },
    { "type", 2178, 0, LOT_SWITCH, nullptr },
    { "modtime", 2179, 0, LOT_SWITCH, nullptr },
    { "match-moves", 2180, 0, LOT_SWITCH, nullptr },
    { "local", 2181, 0, LOT_SWITCH, nullptr },
    { "output-base", 2182, 0, LOT_SWITCH, nullptr },
    { "system", 2183, 0, LOT_SWITCH, nullptr },
    { "service", 2184, 0, LOT_SWITCH, nullptr },
    { "histogram", 2185, 0, LOT_SWITCH, nullptr },
    { "table-not-unlocked", 2186, 0, LOT_SWITCH, nullptr },
    { "table", 2187, 0, LOT_SWITCH, nullptr },
    { "all-clients", 2188, 0, LOT_SWITCH, nullptr },
    { "size", 2189, 0, LOT_SWITCH, nullptr },
    { "transfer", 2190, 0, LOT_SWITCH, nullptr },
    { "update", 2191, 0, LOT_SWITCH, nullptr },
    { "verify", 2192, 0, LOT_SWITCH, nullptr },
    { "no-archive", 2193, 0, LOT_SWITCH, nullptr },
    { "serverid", 2194, 0, LOT_SWITCH, nullptr },
    { "unified", 2195, 0, LOT_SWITCH, nullptr },
    { "preview-noncontent", 2196, 0, LOT_SWITCH, nullptr },
    { "estimates", 2197, 0, LOT_SWITCH, nullptr },
    { "locked", 2198, 0, LOT_SWITCH, nullptr },
    { "unload-all", 2199, 0, LOT_SWITCH, nullptr },
    { "keep-have", 2200, 0, LOT_SWITCH, nullptr },
    { "yes", Options::Yes, 'y', LOT_SWITCH, &MsgSupp::OptionYes },
    { "no", Options::No, 'n', LOT_SWITCH, &MsgSupp::OptionNo },
    { "value", Options::Value, 'i', LOT_ARG, &MsgSupp::OptionValue },
    { "replacement", Options::Replacement, 'r', LOT_SWITCH, &MsgSupp::OptionReplacement },
    { "rebuild", 2205, 0, LOT_SWITCH, nullptr },
    { "equal", 2206, 0, LOT_SWITCH, nullptr },
    { "attribute-pattern", 2207, 0, LOT_SWITCH, nullptr },
    { "diff-list-flag", 2208, 0, LOT_SWITCH, nullptr },
    { "arguments", 2209, 0, LOT_LAST, nullptr },
    { "environment", 2210, 0, LOT_SWITCH, nullptr },
    { "status", 2211, 0, LOT_SWITCH, nullptr },
    { "all-users", 2212, 0, LOT_SWITCH, nullptr },
    { "promote", 2213, 0, LOT_SWITCH, nullptr },
    { "test", 2214, 0, LOT_SWITCH, nullptr },
    { "active", 2215, 0, LOT_SWITCH, nullptr },
    { "groups", 2216, 0, LOT_SWITCH, nullptr },
    { "users", 2217, 0, LOT_SWITCH, nullptr },
    { "create", 2218, 0, LOT_SWITCH, nullptr },
    { "create-strict", 2219, 0, LOT_SWITCH, nullptr },
    { "update", 2220, 0, LOT_SWITCH, nullptr },
    { "delete", 2221, 0, LOT_SWITCH, nullptr },
    { "create", 2222, 0, LOT_SWITCH, nullptr },
    { "list", 2223, 0, LOT_SWITCH, nullptr },
    { "mainline", 2224, 0, LOT_SWITCH, nullptr },
    { "movechanges", 2225, 0, LOT_SWITCH, nullptr },
    { "replication-status", 2226, 0, LOT_SWITCH, nullptr },
    { "depot-type", 2227, 0, LOT_SWITCH, nullptr },
    { "global", 2228, 0, LOT_SWITCH, nullptr },
    { "users", 2229, 0, LOT_SWITCH, nullptr },
    { "tab", 2230, 0, LOT_SWITCH, nullptr },
    { "force-delete", 2231, 0, LOT_SWITCH, nullptr },
    { "rename", 2232, 0, LOT_SWITCH, nullptr },
    { "retry", 2233, 0, LOT_SWITCH, nullptr },
    { "type", 2234, 0, LOT_SWITCH, nullptr },
    { "user", 2235, 0, LOT_SWITCH, nullptr },
    { "owner", 2236, 0, LOT_SWITCH, nullptr },
    { "repo", 2237, 0, LOT_SWITCH, nullptr },
    { "depot", 2238, 0, LOT_SWITCH, nullptr },
    { "reference", 2239, 0, LOT_SWITCH, nullptr },
    { "permission", 2240, 0, LOT_SWITCH, nullptr },
    { "yes", 2241, 0, LOT_SWITCH, nullptr },
    { "quiesce-wait", 2242, 0, LOT_SWITCH, nullptr },
    { "force", 2243, 0, LOT_SWITCH, nullptr },
    { "ignore-master", 2244, 0, LOT_SWITCH, nullptr },
    { "require-master", 2245, 0, LOT_SWITCH, nullptr },
    { "yes", 2246, 0, LOT_SWITCH, nullptr },
    { "serverid", 2247, 0, LOT_SWITCH, nullptr },
    { "quiesce-wait", 2248, 0, LOT_SWITCH, nullptr },
    { "verification", 2249, 0, LOT_SWITCH, nullptr },
    { "install", 2250, 0, LOT_SWITCH, nullptr },
    { "start", 2251, 0, LOT_SWITCH, nullptr },
    { "target", 2252, 0, LOT_SWITCH, nullptr },
    { "interval", 2253, 0, LOT_SWITCH, nullptr },
    { "wait", 2254, 0, LOT_SWITCH, nullptr },
    { "missing-interval", 2255, 0, LOT_SWITCH, nullptr },
    { "missing-wait", 2256, 0, LOT_SWITCH, nullptr },
    { "missing-count", 2257, 0, LOT_SWITCH, nullptr },
    { "local", 2258, 0, LOT_SWITCH, nullptr },
    { "autoreload", 2259, 0, LOT_SWITCH, nullptr },
    { "interval-ms", 2260, 0, LOT_SWITCH, nullptr },
    { "threshold", 2261, 0, LOT_SWITCH, nullptr },
    { "dated-earlier", 2262, 0, LOT_SWITCH, nullptr },
    { "delete-marker", 2263, 0, LOT_SWITCH, nullptr },
    { "delete-purge", 2264, 0, LOT_SWITCH, nullptr },
    { "move-topology", 2265, 0, LOT_SWITCH, nullptr },
    { "server-address", 2266, 0, LOT_SWITCH, nullptr },
    { "serverid", 2267, 0, LOT_SWITCH, nullptr },
    { "target-address", 2268, 0, LOT_SWITCH, nullptr },
    { "new-server-address", 2269, 0, LOT_SWITCH, nullptr },
    { "new-serverid", 2270, 0, LOT_SWITCH, nullptr },
    { "new-target-address", 2271, 0, LOT_SWITCH, nullptr },
    { "creation-date", 2272, 0, LOT_SWITCH, nullptr },
    { "last-seen-date", 2273, 0, LOT_SWITCH, nullptr },
    { "list-addresses", 2274, 0, LOT_SWITCH, nullptr },
    { "file-size-limit", 2275, 0, LOT_SWITCH, nullptr },
    { "lsof", 2276, 0, LOT_SWITCH, nullptr },
    { "strace", 2277, 0, LOT_SWITCH, nullptr },
    { "diagdir", 2278, 0, LOT_SWITCH, nullptr },
    { "journal_logs", 2279, 0, LOT_SWITCH, nullptr },
    { "json", 2280, 0, LOT_SWITCH, nullptr },
    { "top", 2281, 0, LOT_SWITCH, nullptr },
    { "ps", 2282, 0, LOT_SWITCH, nullptr },
    { "ckphist", 2283, 0, LOT_SWITCH, nullptr },
    { "no-rejournal", 2284, 0, LOT_SWITCH, nullptr },
    { "from", 2285, 0, LOT_SWITCH, nullptr },
    { "to", 2286, 0, LOT_SWITCH, nullptr },
    { "parallel", 2287, 0, LOT_OPTIONAL, nullptr },
    { "parallel", 2288, 0, LOT_SWITCH, nullptr },
    { "pid-file", 2289, 0, LOT_SWITCH, nullptr },
    { "noretransfer", 2290, 0, LOT_SWITCH, nullptr },
    { "forcenoretransfer", 2291, 0, LOT_SWITCH, nullptr },
    { "durable-only", 2292, 0, LOT_SWITCH, nullptr },
    { "non-acknowledging", 2293, 0, LOT_SWITCH, nullptr },
    { "bypass-exclusive-lock", 2294, 0, LOT_SWITCH, nullptr },
    { "retain-lbr-revisions", 2295, 0, LOT_SWITCH, nullptr },
    { "java", 2296, 0, LOT_SWITCH, nullptr },
    { "batch", 2297, 0, LOT_SWITCH, nullptr },
    { "enable-dvcs-triggers", 2298, 0, LOT_SWITCH, nullptr },
    { "convert-zqadmin-comments", 2299, 0, LOT_SWITCH, nullptr },
    { "remote", 2300, 0, LOT_SWITCH, nullptr },
    { "me", 2301, 0, LOT_SWITCH, nullptr },
    { "aliases", 2302, 0, LOT_SWITCH, nullptr },
    { "field", 2303, 0, LOT_SWITCH, nullptr },
    { "atomic", 2304, 0, LOT_SWITCH, nullptr },
    { "client-type", 2305, 0, LOT_SWITCH, nullptr },
    { "color", 2306, 0, LOT_SWITCH, nullptr },
    { "show-files", 2307, 0, LOT_SWITCH, nullptr },
    { "discard-archives", 2308, 0, LOT_SWITCH, nullptr },
    { "remote-user", 2309, 0, LOT_SWITCH, nullptr },
    { "ignore-changeview", 2310, 0, LOT_SWITCH, nullptr },
    { "mirror", 2311, 0, LOT_SWITCH, nullptr },
    { "daemonsafe", 2312, 0, LOT_SWITCH, nullptr },
    { "trigger", 2313, 0, LOT_SWITCH, nullptr },
    { "ignore-have", 2314, 0, LOT_SWITCH, nullptr },
    { "graph-only", 2315, 0, LOT_SWITCH, nullptr },
    { "no-graph", 2316, 0, LOT_SWITCH, nullptr },
    { "min-size", 2317, 0, LOT_SWITCH, nullptr },
    { "max-size", 2318, 0, LOT_SWITCH, nullptr },
    { "name-only", 2319, 0, LOT_SWITCH, nullptr },
    { "no-ff", 2320, 0, LOT_SWITCH, nullptr },
    { "ff-only", 2321, 0, LOT_SWITCH, nullptr },
    { "exists", 2322, 0, LOT_SWITCH, nullptr },
    { "repo", 2323, 0, LOT_SWITCH, nullptr },
    { "target", 2324, 0, LOT_SWITCH, nullptr },
    { "squash", 2325, 0, LOT_SWITCH, nullptr },
    { "allow-empty", 2326, 0, LOT_SWITCH, nullptr },
    { "create-index", 2327, 0, LOT_SWITCH, nullptr },
    { "drop-index", 2328, 0, LOT_SWITCH, nullptr },
    { "first-parent", 2329, 0, LOT_SWITCH, nullptr },
    { "index", 2330, 0, LOT_SWITCH, nullptr },
    { "graph", 2331, 0, LOT_SWITCH, nullptr },
    { "one-parent", 2332, 0, LOT_SWITCH, nullptr },
    { "oneline", 2333, 0, LOT_SWITCH, nullptr },
    { "no-abbrev", 2334, 0, LOT_SWITCH, nullptr },
    { "merges", 2335, 0, LOT_SWITCH, nullptr },
    { "sample", 2336, 0, LOT_SWITCH, nullptr },
    { "undo", 2337, 0, LOT_SWITCH, nullptr },
    { "parent-number", 2338, 0, LOT_SWITCH, nullptr },
    { "package", 2339, 0, LOT_SWITCH, nullptr },
    { "script", 2340, 0, LOT_SWITCH, nullptr },
    { "script-MaxMem", 2341, 0, LOT_SWITCH, nullptr },
    { "script-MaxTime", 2342, 0, LOT_SWITCH, nullptr },
    { "script-enable-debug", 2343, 0, LOT_SWITCH, nullptr },
    { "path", 2344, 0, LOT_SWITCH, nullptr },
    { "no-sync", 2345, 0, LOT_SWITCH, nullptr },
    { "no-script", 2346, 0, LOT_SWITCH, nullptr },
    { "script-lang", 2347, 0, LOT_SWITCH, nullptr },
    { "script-lang-version", 2348, 0, LOT_SWITCH, nullptr },
    { "into-only", 2349, 0, LOT_SWITCH, nullptr },
    { "script-api-version", 2350, 0, LOT_SWITCH, nullptr },
    { "run", 2351, 0, LOT_SWITCH, nullptr },
    { "show-mem-info", 2352, 0, LOT_SWITCH, nullptr },
    { "repair", 2353, 0, LOT_SWITCH, nullptr },
    { "delete", 2354, 0, LOT_SWITCH, nullptr },
    { "sign", 2355, 0, LOT_SWITCH, nullptr },
    { "cert", 2356, 0, LOT_SWITCH, nullptr },
    { "comment", 2357, 0, LOT_SWITCH, nullptr },
    { "allow-unsigned", 2358, 0, LOT_SWITCH, nullptr },
    { "inherit", 2359, 0, LOT_SWITCH, nullptr },
    { "noinherit", 2360, 0, LOT_SWITCH, nullptr },
    { "source-comments", 2361, 0, LOT_SWITCH, nullptr },
    { "parentview", 2362, 0, LOT_SWITCH, nullptr },
    { "allow-unrelated", 2363, 0, LOT_SWITCH, nullptr },
    { "only", 2364, 0, LOT_SWITCH, nullptr },
    { "show-realtime", 2365, 0, LOT_SWITCH, nullptr },
    { "purged-only", 2366, 0, LOT_SWITCH, nullptr },
    { "viewmatch", 2367, 0, LOT_SWITCH, nullptr },
    { "obliterate", 2368, 0, LOT_SWITCH, nullptr },
    { "offset", 2369, 0, LOT_SWITCH, nullptr },
    { "size", 2370, 0, LOT_SWITCH, nullptr },
    { "compressed", 2371, 0, LOT_SWITCH, nullptr },
    { "pre-failback", 2372, 0, LOT_SWITCH, nullptr },
    { "post-failback", 2373, 0, LOT_SWITCH, nullptr },
    { "streamviews", 2374, 0, LOT_SWITCH, nullptr },
    { "use-stream-change", 2375, 0, LOT_SWITCH, nullptr },
    { "stream", 2376, 0, LOT_SWITCH, nullptr },
    { "nostream", 2377, 0, LOT_SWITCH, nullptr },
    { "preserve-change-numbers", 2378, 0, LOT_SWITCH, nullptr },
    { "limit", 2379, 0, LOT_SWITCH, nullptr },
    { "type", 2380, 0, LOT_SWITCH, nullptr },
    { "result", 2381, 0, LOT_SWITCH, nullptr },
    { "jnum", 2382, 0, LOT_SWITCH, nullptr },
    { "jfield", 2383, 0, LOT_SWITCH, nullptr },
    { "control-tweaks", 2384, 0, LOT_SWITCH, nullptr },
    { "cache-purge", 2385, 0, LOT_SWITCH, nullptr },
    { "iteration", 2386, 0, LOT_SWITCH, nullptr },
    { "user-case-insensitive", 2387, 0, LOT_SWITCH, nullptr },
    { "client-case-insensitive", 2388, 0, LOT_SWITCH, nullptr },
    { "nonlbr", 2389, 0, LOT_SWITCH, nullptr },
    { "pull-from-verify", 2390, 0, LOT_SWITCH, nullptr },
    { "strace-runtime", 2391, 0, LOT_SWITCH, nullptr },
    { "sync-time", 2392, 0, LOT_SWITCH, nullptr },
    { "server-size-rcs", 2393, 0, LOT_SWITCH, nullptr },
    { "restrict-only", 2394, 0, LOT_SWITCH, nullptr },
    { "expand-only", 2395, 0, LOT_SWITCH, nullptr },
    { "reset-password", 2396, 0, LOT_SWITCH, nullptr },
    { "tar", 2397, 0, LOT_SWITCH, nullptr },
    { "tgz", 2398, 0, LOT_SWITCH, nullptr },
    { nullptr, 0, 0, 0, nullptr },
};
// With 8-byte pointers, name and help alone fill 16 of the 32 bytes. The build stops when a
// changed or added field alters the size of a row.
static_assert(sizeof(Options::LongOption) == 32, "32-byte rows");
