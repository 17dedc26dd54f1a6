// Hot-file rule validators and the agent identity.

#include "app/provider/hotfiles.h"

#include <gtest/gtest.h>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"

namespace hotfilestest {

// Feeds tables of inputs to ValidateHotfilePath, ValidateFileType and ValidateHotfilePattern and
// compares the outcome with each row's verdict and message. The validators report through an Error
// object, which the helper here turns into text, so that a row can hold a message and an empty
// text can stand for no error. Each table drives a parameterised suite in which a row's name
// becomes the test's name, so the names must be unique in their table and free of blanks. Two
// single tests cover how errors add up and the agent's identity.
std::string Formatted(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

struct PathCase {
    const char *name;
    std::u16string path;
    std::u16string client;
    bool valid;
    const char *message;  // the whole formatted error, or a part of it for other failures
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; without it a failure would print the struct's raw bytes.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class HotfilePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(HotfilePath, AcceptsDepotSyntaxOnly)
{
    const PathCase &c = GetParam();
    Error e;
    EXPECT_EQ(ValidateHotfilePath(c.path, c.client, &e), c.valid) << Formatted(e);
    // The returned verdict and the Error object have to agree: false without an error fails here,
    // and so does true with one.
    EXPECT_EQ(e.Test(), !c.valid);
    if (!c.valid) {
        EXPECT_NE(Formatted(e).find(c.message), std::string::npos) << Formatted(e);
    }
}

// One leading '-', '+' or '&' is taken off before the check and is gone from the message too:
// "--//depot/x/..." fails as "-//depot/x/...". A path that starts with the client's own name is
// refused, with case counted, so //ws1/ fails and //WS1/ passes. An empty client name refuses even
// a path in depot syntax.
const PathCase kPathCases[] = {
    {"DepotWildcard", u"//depot/main/...", u"ws1", true, ""},
    {"LeadingMinus", u"-//depot/main/....dll", u"ws1", true, ""},
    {"LeadingPlus", u"+//depot/*.bin", u"ws1", true, ""},
    {"LeadingAmpersand", u"&//depot/x/...", u"ws1", true, ""},
    {"TwoLeadingSigns", u"--//depot/x/...", u"ws1", false, "-//depot/x/... - must refer to a local depot in depot syntax."},
    {"ClientSyntax", u"//ws1/main/...", u"ws1", false, "//ws1/main/... - must refer to a local depot in depot syntax."},
    {"ClientPrefixIsCaseSensitive", u"//WS1/main/...", u"ws1", true, ""},
    {"LocalSyntax", u"main/...", u"ws1", false, "main/... - must refer to a local depot in depot syntax."},
    {"EmptyClientName", u"//depot/...", u"", false, "//depot/... - must refer to a local depot in depot syntax."},
    {"SingleCharacter", u"/", u"ws1", false, "must refer to a local depot"},
    {"RevisionCharacter", u"//depot/a#1", u"ws1", false, "a#1"},
    {"DotDotComponent", u"//depot/../x", u"ws1", false, "Relative paths (., ..) not allowed in '//depot/../x'."},
    {"TrailingSlash", u"//depot/dir/", u"ws1", false, "//depot/dir/"},
};

INSTANTIATE_TEST_SUITE_P(Rules, HotfilePath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

struct TypeCase {
    const char *name;
    const char *type;
    const char *message;  // empty: valid
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class FileType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FileType, ReportsTheFirstFault)
{
    const TypeCase &c = GetParam();
    Error e;
    ValidateFileType(c.type, &e);
    // Compares the whole text, so a valid type must leave the Error without any message.
    EXPECT_EQ(Formatted(e), c.message);
}

// After +S a count is read: S10, S128 and S512 pass, while S11 is a bad count. S0 does not start a
// count; the 0 is taken as a modifier of its own and refused as one. In +Sw the w is likewise a
// further modifier, here a valid one. C and F both choose the storage, so they exclude each other.
const TypeCase kTypeCases[] = {
    {"BinaryLocked", "binary+l", ""},
    {"TextCompressed", "text+C", ""},
    {"KtextTenRevisions", "ktext+S10", ""},
    {"PlusWithoutModifiers", "text+", ""},
    {"S128", "text+S128", ""},
    {"S512", "text+S512", ""},
    {"SWithoutCount", "text+Sw", ""},
    {"TwoStorageModifiers", "text+CF", "Only one storage modifier +C +D +F or +S allowed on 'text+CF'."},
    {"S11", "text+S11", "Bad version count '+S11', only values 1-10,16,32,64,128,256,512 allowed."},
    {"S0TakesZeroAsLetter", "text+S0", "Invalid file type modifier on 'text+S0'; see 'zq help filetypes'."},
    {"UnknownModifier", "text+Q", "Invalid file type modifier on 'text+Q'; see 'zq help filetypes'."},
    {"ExecutableSymlink", "symlink+x", "Disallowed modifier (executable symlinks) on 'symlink+x'; see 'zq help filetypes'."},
    {"ExecutableResource", "uresource+x",
     "Disallowed modifier (executable resource forks) on 'uresource+x'; see 'zq help filetypes'."},
    {"BaseIsCaseSensitive", "Text", "Invalid file type 'Text'; see 'zq help filetypes'."},
    {"UnknownBase", "binaryx+l", "Invalid file type 'binaryx+l'; see 'zq help filetypes'."},
};

INSTANTIATE_TEST_SUITE_P(Types, FileType, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

TEST(FileTypeModifiers, DisallowedModifierErrorsAccumulate)
{
    Error e;
    ValidateFileType("symlink+xx", &e);
    // Checking goes on after a disallowed modifier, so each of the two x letters adds its own
    // error.
    EXPECT_EQ(e.GetErrorCount(), 2);
}

struct PatternCase {
    const char *name;
    std::u16string type;
    std::u16string sizeBound;
    bool valid;
    const char *message;
};

void PrintTo(const PatternCase &c, std::ostream *os) { *os << c.name; }

class HotfilePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(HotfilePattern, ChecksTypeAndSizeBound)
{
    const PatternCase &c = GetParam();
    Error e;
    // Verdict and text are compared separately, because a pattern can be refused without any text,
    // as the EmptyType row shows.
    EXPECT_EQ(ValidateHotfilePattern(c.type, c.sizeBound, &e), c.valid);
    EXPECT_EQ(Formatted(e), c.message);
}

// A size bound is '<' or '>', a number above zero, decimal or hexadecimal, and an optional unit in
// either case; it may also stand alone in the type's place. The message quotes the part that
// failed: "10M" when the bound lacks its sign, "binery" when the type is unknown. A caller must go
// by the returned value, since an empty type gives false with an empty Error.
const PatternCase kPatternCases[] = {
    {"TypeAndSize", u"binary+l", u">10M", true, ""},
    {"TypeOnly", u"binary", u"", true, ""},
    {"SizeInTypePlace", u">10M", u"", true, ""},
    {"HexSize", u"binary", u">0x10", true, ""},
    {"LowerUnit", u"binary", u"<10k", true, ""},
    {"ZeroSize", u">0", u"", false, "Invalid hotfile pattern '>0'; see 'zq help hotfiles'."},
    {"EqualsSign", u"=5", u"", false, "Invalid hotfile pattern '=5'; see 'zq help hotfiles'."},
    {"LoneLess", u"<", u"", false, "Invalid hotfile pattern '<'; see 'zq help hotfiles'."},
    {"UnknownUnit", u">10Q", u"", false, "Invalid hotfile pattern '>10Q'; see 'zq help hotfiles'."},
    {"ValidTypeBadSize", u"binary", u"10M", false, "Invalid hotfile pattern '10M'; see 'zq help hotfiles'."},
    {"BadTypeWithSize", u"binery", u">10M", false, "Invalid hotfile pattern 'binery'; see 'zq help hotfiles'."},
    {"EmptyType", u"", u">10M", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Patterns, HotfilePattern, ::testing::ValuesIn(kPatternCases),
                         [](const ::testing::TestParamInfo<PatternCase> &info) { return std::string(info.param.name); });

TEST(AgentProgram, NamesProgramReleasePlatformAndChange)
{
    EXPECT_EQ(GetAgentProgram(), "Vessix/2026.1/RID64/3073909");
    // A second call must give the same string as the first.
    EXPECT_EQ(GetAgentProgram(), GetAgentProgram());
}

}  // namespace hotfilestest
