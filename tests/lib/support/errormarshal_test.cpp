/*
 * Tests how an Error travels: to and from a dictionary, and out of two blob forms, one of decimal
 * text fields and one of counted binary fields. Small writers build the blobs byte by byte, so a
 * test can send a well-formed one or spoil a single field. After reading, the tests compare count,
 * severity, generic class, codes and the expanded text. A malformed blob must return false and
 * leave the fault as one more message after those already read. An Error read from a dictionary or
 * binary blob may go on using that source until Snap is called, so the source has to live as long.
 */
#include "lib/support/error.h"

#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace errormarshal_test {

constexpr int testSys = 61;
// MakeCode takes severity, generic class, subsystem, number and argument count, in that order. The
// count has to match the named arguments in the format, here the one %file%.
const ErrorId warnId = { ErrorId::MakeCode(E_WARN, EV_EMPTY, testSys, 1, 1), "%file% - no such file(s)." };
// The marks %' and '% enclose literal text, so %'edit'% prints as edit and does not count as an
// argument.
const ErrorId failId = { ErrorId::MakeCode(E_FAILED, EV_UNKNOWN, testSys, 2, 2),
                         "%path% - can't %'edit'% (%reason%)." };
const ErrorId infoId = { ErrorId::MakeCode(E_INFO, EV_NONE, testSys, 3, 1), "%item% - refreshing" };
// Between the marks even %cmd% is literal, which leaves %a% as the single argument counted in the
// code; %% stands for one percent sign.
const ErrorId literalId = { ErrorId::MakeCode(E_FAILED, EV_USAGE, testSys, 4, 1),
                            "Use %'zq %cmd%'% with %a%, 50%% done." };

using Strings = std::vector<std::string>;

std::string Str(const StrPtr &s)
{
    // The length decides where the text ends, so a value is copied whole even if it has no NUL
    // after it or holds one inside.
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// Messages come out newest first, one to a line, so the expected strings in the tests run against
// the order of the Set calls.
std::string Text(const Error &e, int options = 0)
{
    StrBuf out;
    e.Fmt(&out, options);
    return Str(out);
}

// Lists the entries in index order as name=value, so that a comparison also checks the order in
// which they were written.
Strings Vars(StrDict &dict)
{
    Strings result;
    StrPtr var, val;
    for (int i = 0; dict.GetVar(i, var, val); ++i)
        result.push_back(Str(var) + "=" + Str(val));
    return result;
}

// A blob in a heap block of exactly its size, so that the sanitizer build
// catches any read past its end.
class Blob {
public:
    // An empty blob still gets one byte, so its pointer is valid while its length stays 0.
    explicit Blob(const std::string &bytes) : data(new char[bytes.size() ? bytes.size() : 1]), size(bytes.size())
    {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    // The result only points into this block. An Error that reads its formats in place must not be
    // used after the Blob is gone, unless it was snapped first.
    StrPtr Ptr() const { return StrPtr(data.get(), static_cast<int>(size)); }

private:
    std::unique_ptr<char[]> data;
    size_t size;
};

// Legacy text form: decimal fields, each followed by a NUL.
std::string Fields(const Strings &fields)
{
    std::string out;
    for (const std::string &f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

// Binary form helpers.
void Put32(std::string &out, uint32_t v)
{
    // The lowest byte goes first whatever the machine's own order: 0x0000012C is written as 2C 01
    // 00 00.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutCounted(std::string &out, const std::string &bytes)
{
    Put32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}

// Three words of four bytes, so the first message code starts at offset 12.
std::string BinaryHeader(uint32_t severity, uint32_t generic, uint32_t count)
{
    std::string out;
    Put32(out, severity);
    Put32(out, generic);
    Put32(out, count);
    return out;
}

// The length does not count the NUL that follows the text. The reader needs that NUL because it
// uses the format in place as a C string.
void PutMessage(std::string &out, uint32_t code, const std::string &fmt)
{
    Put32(out, code);
    PutCounted(out, fmt);
    out += '\0';
}

// Unlike a format, neither the name nor the value has a NUL behind it; their lengths alone
// separate them.
void PutPair(std::string &out, const std::string &name, const std::string &value)
{
    PutCounted(out, name);
    PutCounted(out, value);
}

TEST(ErrorMarshalTest, DictionaryRoundTrip)
{
    Error e;
    e.Set(warnId) << "a.c";
    e.Set(failId) << "b.c" << "locked";

    StrBufDict dict;
    // The second argument keeps the %' marks, so the formats arrive exactly as they were defined.
    // Codes and formats come first, numbered from 0, and the arguments follow.
    e.MarshalToDict(&dict, true);
    EXPECT_EQ(Vars(dict), Strings({ "code0=" + std::to_string(warnId.code), "fmt0=" + std::string(warnId.fmt),
                                    "code1=" + std::to_string(failId.code), "fmt1=" + std::string(failId.fmt),
                                    "file=a.c", "path=b.c", "reason=locked" }));

    Error back;
    back.UnmarshalFromDict(&dict);
    ASSERT_EQ(back.GetErrorCount(), 2);
    EXPECT_EQ(back.GetId(0)->code, warnId.code);
    EXPECT_EQ(back.GetId(1)->code, failId.code);
    EXPECT_EQ(back.GetSeverity(), e.GetSeverity());
    EXPECT_EQ(back.GetGeneric(), e.GetGeneric());
    EXPECT_EQ(Text(back), Text(e));
    EXPECT_EQ(Text(back), "b.c - can't edit (locked).\na.c - no such file(s).");

    // Snap makes it independent of the dictionary it came from.
    back.Snap();
    dict.Clear();
    // If the error still looked into the dictionary, the second line would now begin with "gone".
    dict.SetVar("file", "gone");
    EXPECT_EQ(Text(back), "b.c - can't edit (locked).\na.c - no such file(s).");
}

// Encoders of the two blob forms, written from an Error as a server would.
std::string EncodeBinary(const Error &e)
{
    std::string out = BinaryHeader(static_cast<uint32_t>(e.GetSeverity()), static_cast<uint32_t>(e.GetGeneric()),
                                   static_cast<uint32_t>(e.GetErrorCount()));
    for (int i = 0; i < e.GetErrorCount(); ++i)
        PutMessage(out, static_cast<uint32_t>(e.GetId(i)->code), e.GetId(i)->fmt);
    StrPtr var, val;
    // The blob holds no count of pairs; they simply run on to its end.
    for (int i = 0; e.GetDict()->GetVar(i, var, val); ++i)
        PutPair(out, Str(var), Str(val));
    return out;
}

// Each message travels as "%s" with its expanded text as the value.
std::string EncodeText(const Error &e)
{
    std::string block;
    Strings fields = { std::to_string(e.GetSeverity()), std::to_string(e.GetGeneric()),
                       std::to_string(e.GetErrorCount()) };
    for (int i = 0; i < e.GetErrorCount(); ++i) {
        fields.push_back("0");
        // The offset is taken before the message is added and counts from the start of the block.
        // In the round trip below, the first message takes 3 bytes for its format and 31 for its
        // text, so the second starts at 34.
        fields.push_back(std::to_string(block.size()));
        // A separate Error with this one message expands it alone. It is given all the arguments,
        // since the dictionary does not say which message an argument belongs to.
        Error one;
        one.Set(*e.GetId(i));
        StrPtr var, val;
        for (int a = 0; e.GetDict()->GetVar(a, var, val); ++a)
            one.GetDict()->SetVar(var, val);
        block += std::string("%s") + '\0' + Text(one) + '\0';
    }
    fields.push_back(std::to_string(block.size()));
    return Fields(fields) + block;
}

TEST(ErrorMarshalTest, BlobRoundTrips)
{
    Error e;
    // The percent sign in a value must come back as one character, also from the text form, where
    // the value becomes part of a format.
    e.Set(warnId) << "100% sure.c";
    e.Set(failId) << "b.c" << "locked";
    e.Set(infoId) << "c.c";

    Blob binary(EncodeBinary(e));
    Error fromBinary;
    ASSERT_TRUE(fromBinary.UnmarshalBinary(binary.Ptr()));
    EXPECT_EQ(fromBinary.GetErrorCount(), 3);
    EXPECT_EQ(fromBinary.GetSeverity(), E_FAILED);
    EXPECT_EQ(fromBinary.GetGeneric(), EV_UNKNOWN);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fromBinary.GetId(i)->code, e.GetId(i)->code);
    EXPECT_EQ(Text(fromBinary), Text(e));

    Blob text(EncodeText(e));
    Error fromText;
    ASSERT_TRUE(fromText.UnmarshalText(text.Ptr()));
    EXPECT_EQ(fromText.GetErrorCount(), 3);
    EXPECT_EQ(fromText.GetSeverity(), E_FAILED);
    EXPECT_EQ(fromText.GetGeneric(), EV_UNKNOWN);
    // Codes are not compared for the text form, because its reader builds them from the header and
    // not from the codes that were sent.
    EXPECT_EQ(Text(fromText), Text(e));
    EXPECT_EQ(Text(fromText), "c.c - refreshing\nb.c - can't edit (locked).\n100% sure.c - no such file(s).");
}

TEST(ErrorMarshalTest, SeverityFollowsTheWorstMessage)
{
    StrBufDict dict;
    // SetVar with an index joins the two, so this entry is called code0. No severity is stored
    // beside it; the reader has to work it out from the codes.
    dict.SetVar(StrPtr("code"), 0, failId.code);
    dict.SetVar(StrPtr("fmt"), 0, StrPtr("first"));
    dict.SetVar(StrPtr("code"), 1, infoId.code);
    dict.SetVar(StrPtr("fmt"), 1, StrPtr("second"));
    Error e;
    e.UnmarshalFromDict(&dict);
    EXPECT_EQ(e.GetErrorCount(), 2);
    // The information message comes last but must not lower the severity, and the generic class
    // stays with the worse message too.
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), EV_UNKNOWN);
}

TEST(ErrorMarshalTest, MarkupIsStrippedUnlessKept)
{
    Error e;
    e.Set(literalId) << "x";
    e.Set(failId) << "p" << "r";
    struct Case {
        bool keep;
        const char *fmt0, *fmt1;
    };
    const Case cases[] = {
        { true, literalId.fmt, failId.fmt },
        { false, "Use zq %cmd% with %a%, 50%% done.", "%path% - can't edit (%reason%)." },
    };
    for (const Case &c : cases) {
        StrBufDict dict;
        e.MarshalToDict(&dict, c.keep);
        ASSERT_NE(dict.GetVar("fmt0"), nullptr);
        EXPECT_EQ(Str(*dict.GetVar("fmt0")), c.fmt0);
        EXPECT_EQ(Str(*dict.GetVar("fmt1")), c.fmt1);
    }

    // Unterminated markup is sent as it stands.
    const ErrorId odd = { ErrorId::MakeCode(E_FAILED, 0, testSys, 5, 0), "a %'open and %name" };
    Error o;
    o.Set(odd);
    StrBufDict dict;
    o.MarshalToDict(&dict);
    EXPECT_EQ(Str(*dict.GetVar("fmt0")), "a %'open and %name");
}

TEST(ErrorMarshalTest, ReservedArgumentNamesStayBehind)
{
    StrBufDict source;
    source.SetVar(StrPtr("code"), 0, warnId.code);
    source.SetVar(StrPtr("fmt"), 0, StrPtr(warnId.fmt));
    // Names that begin with code or fmt are dropped even without a number after them, while func
    // is dropped only as a whole name, so funcs gets through.
    source.SetVar("func", "client-Message");
    source.SetVar("codeset", "x");
    source.SetVar("fmtOld", "y");
    source.SetVar("lfmt0", "%file% - nicht gefunden.");
    source.SetVar("file", "z.c");
    source.SetVar("funcs", "kept");

    Error e;
    e.UnmarshalFromDict(&source);
    StrBufDict out;
    e.MarshalToDict(&out, true);
    EXPECT_EQ(Vars(out), Strings({ "code0=" + std::to_string(warnId.code), "fmt0=" + std::string(warnId.fmt),
                                   "lfmt0=%file% - nicht gefunden.", "file=z.c", "funcs=kept" }));
    // The text in lfmt0 takes the place of fmt0 when the message is printed, and its %file% is
    // filled from the same arguments.
    EXPECT_EQ(Text(e), "z.c - nicht gefunden.");
}

TEST(ErrorMarshalTest, MarshalIntoItsOwnSource)
{
    StrBufDict dict;
    dict.SetVar(StrPtr("code"), 0, warnId.code);
    dict.SetVar(StrPtr("fmt"), 0, StrPtr(warnId.fmt));
    dict.SetVar("file", "a.c");
    Error e;
    e.UnmarshalFromDict(&dict);
    // Here the dictionary is both read and written, so the walk over the arguments must not follow
    // entries added by the same call. The three entries grow to five, and the message still finds
    // its argument.
    e.MarshalToDict(&dict, true);
    EXPECT_EQ(dict.GetCount(), 5);
    EXPECT_EQ(Text(e), "a.c - no such file(s).");
}

TEST(ErrorMarshalTest, DictionaryEndsAtGapOrTwenty)
{
    struct Case {
        Strings vars;  // name=value
        int count;
    };
    std::string c = std::to_string(warnId.code);
    // Reading stops at the first number that lacks either its code or its format. In the second
    // case fmt1 is absent, so only message 0 counts although number 2 is complete.
    const Case cases[] = {
        { {}, 0 },
        { { "code0=" + c, "fmt0=a", "code1=" + c, "code2=" + c, "fmt2=c" }, 1 },
        { { "code0=" + c, "fmt0=a", "fmt1=b", "code2=" + c, "fmt2=c" }, 1 },
        { { "fmt0=a", "code1=" + c, "fmt1=b" }, 0 },
    };
    for (const Case &k : cases) {
        StrBufDict dict;
        for (const std::string &v : k.vars) {
            // Only the first equals sign separates name and value; later ones would belong to the
            // value.
            size_t eq = v.find('=');
            dict.SetVar(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str());
        }
        Error e;
        e.UnmarshalFromDict(&dict);
        EXPECT_EQ(e.GetErrorCount(), k.count);
        EXPECT_EQ(e.Test(), k.count > 0);
    }

    StrBufDict many;
    for (int i = 0; i < 25; ++i) {
        many.SetVar(StrPtr("code"), i, warnId.code);
        many.SetVar(StrPtr("fmt"), i, StrPtr("m"));
    }
    Error e;
    e.UnmarshalFromDict(&many);
    EXPECT_EQ(e.GetErrorCount(), Error::MaxMessages);
}

TEST(ErrorMarshalTest, UnmarshalForgetsWhatWasHeld)
{
    Error e;
    e.Set(failId) << "old" << "why";
    StrBufDict empty;
    e.UnmarshalFromDict(&empty);
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(e.GetErrorCount(), 0);

    e.Set(failId) << "old" << "why";
    // Severity 0 means no error, so the reader stops there and the missing generic class, count
    // and block are no fault.
    Blob blob(Fields({ "0" }));
    EXPECT_TRUE(e.UnmarshalText(blob.Ptr()));
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(e.GetErrorCount(), 0);
    EXPECT_FALSE(e.Test());
}

// The legacy text form: "%s" placeholders filled from the values after each
// format, the result kept as a format without arguments.
TEST(ErrorMarshalTest, TextFillsPlaceholders)
{
    std::string block;
    block += std::string("%s and %s make 100%%") + '\0' + "a" + '\0' + "b%" + '\0';
    // The first format takes 21 bytes with its NUL and the two values take 2 and 3, so this offset
    // is 26 and the whole block is 40 bytes long.
    size_t second = block.size();
    block += std::string("No arguments.") + '\0';
    Blob blob(Fields({ "3", "33", "2", "7", "0", "7", std::to_string(second), std::to_string(block.size()) }) +
              block);

    Error e;
    ASSERT_TRUE(e.UnmarshalText(blob.Ptr()));
    ASSERT_EQ(e.GetErrorCount(), 2);
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), 33);
    // The 7 sent with each message is not used: the code is made up of severity 3 and generic
    // class 33 from the header, with the lower fields left at 0.
    EXPECT_EQ(e.GetId(0)->code, (3 << 28) + (33 << 16));
    EXPECT_EQ(e.GetId(1)->code, (3 << 28) + (33 << 16));
    // The finished text is kept as a format, so the percent sign in the value "b%" is doubled on
    // the way in and printing turns it back into one.
    EXPECT_STREQ(e.GetId(0)->fmt, "a and b%% make 100%%");
    EXPECT_STREQ(e.GetId(1)->fmt, "No arguments.");
    EXPECT_EQ(Text(e), "No arguments.\na and b% make 100%");
}

TEST(ErrorMarshalTest, TextEdgeFormats)
{
    struct Case {
        std::string block;  // format and values from offset 0
        const char *fmt;    // the resulting format
    };
    const Case cases[] = {
        // Values run out: the rest of the format stays, with its '%' doubled.
        { std::string("%s then %d") + '\0' + "x" + '\0', "x then %%d" },
        { std::string("%s then %d") + '\0', "%%s then %%d" },
        // A '%' that ends the format has nothing to convert.
        { std::string("done %") + '\0' + "unused" + '\0', "done %%" },
        // A value without its NUL does not count.
        { std::string("v=%s") + '\0' + "cut", "v=%%s" },
        // Any character after '%' makes a placeholder; a width is not read.
        { std::string("[%5d]") + '\0' + "V" + '\0', "[Vd]" },
        { std::string("") + '\0', "" },
    };
    for (const Case &c : cases) {
        // The fields are severity 2, generic class 0, one message, its code 0 and offset 0, and
        // then the length of the block.
        Blob blob(Fields({ "2", "0", "1", "0", "0", std::to_string(c.block.size()) }) + c.block);
        Error e;
        EXPECT_TRUE(e.UnmarshalText(blob.Ptr())) << c.fmt;
        ASSERT_EQ(e.GetErrorCount(), 1);
        EXPECT_STREQ(e.GetId(0)->fmt, c.fmt);
        EXPECT_EQ(e.GetSeverity(), E_WARN);
    }
}

TEST(ErrorMarshalTest, TextKeepsTwentyOfMoreMessages)
{
    std::string block = std::string("m") + '\0';
    Strings fields = { "4", "38", "22" };
    // All 22 entries share the one format at offset 0. The entries beyond the twentieth still have
    // to be read past, because the block length comes after the last of them.
    for (int i = 0; i < 22; ++i) {
        fields.push_back("0");
        fields.push_back("0");
    }
    fields.push_back(std::to_string(block.size()));
    Blob blob(Fields(fields) + block);
    Error e;
    EXPECT_TRUE(e.UnmarshalText(blob.Ptr()));
    EXPECT_EQ(e.GetErrorCount(), Error::MaxMessages);
    EXPECT_TRUE(e.IsFatal());
}

// Malformed legacy blobs give a clear error, never a read past their end.
TEST(ErrorMarshalTest, MalformedTextBlobs)
{
    // This block is 8 bytes long, 6 for the format and 2 for the value, so offsets 0 to 7 are
    // valid and 8 is the first one refused.
    std::string good = std::string("ok %s") + '\0' + "v" + '\0';
    std::string len = std::to_string(good.size());
    struct Case {
        const char *what;
        std::string blob;
        const char *reason;
        int kept;  // messages read before the fault
    };
    // The reader goes through the whole list of entries before it takes in any text, so a huge
    // count fails with nothing kept although its first entry is complete. A bad offset is found
    // later, message by message, which is why the last case keeps one.
    const Case cases[] = {
        { "empty", "", "severity is missing", 0 },
        { "letters", Fields({ "3x" }), "severity is not a decimal number", 0 },
        { "sign only", Fields({ "-" }), "severity is not a decimal number", 0 },
        { "severity", Fields({ "9", "0" }), "severity is out of range", 0 },
        { "negative severity", Fields({ "-1", "0" }), "severity is out of range", 0 },
        { "huge", Fields({ "99999999999999999999999" }), "severity is out of range", 0 },
        { "generic", Fields({ "3", "256", "0" }), "generic class is out of range", 0 },
        { "no count", Fields({ "3", "1" }), "message count is missing", 0 },
        { "negative count", Fields({ "3", "1", "-1" }), "message count is out of range", 0 },
        { "huge count", Fields({ "3", "1", "2000000000", "0", "0" }), "message entry is missing", 0 },
        { "no length", Fields({ "3", "1", "1", "0", "0" }), "text length is missing", 0 },
        { "short block", Fields({ "3", "1", "1", "0", "0", "100" }) + good,
          "text block runs past the end of the data", 0 },
        { "offset past block", Fields({ "3", "1", "1", "0", len, len }) + good,
          "message offset is out of range", 0 },
        { "negative offset", Fields({ "3", "1", "1", "0", "-1", len }) + good,
          "message offset is out of range", 0 },
        { "no NUL in block", Fields({ "3", "1", "1", "0", "0", "4" }) + good,
          "message text runs past the end of the data", 0 },
        { "second bad", Fields({ "3", "1", "2", "0", "0", "0", "99", len }) + good,
          "message offset is out of range", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob(c.blob);
        Error e;
        EXPECT_FALSE(e.UnmarshalText(blob.Ptr()));
        EXPECT_TRUE(e.Test());
        // The fault is added behind the messages already read, so its index equals their number.
        ASSERT_EQ(e.GetErrorCount(), c.kept + 1);
        EXPECT_EQ(e.GetId(c.kept)->code, MsgSupp::ErrorDataBad.code);
        std::string text = Text(e);
        // Being the newest message, the fault stands on the first line of the text.
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::string("Malformed error data (text form): ") + c.reason + ".");
        if (c.kept) {
            EXPECT_STREQ(e.GetId(0)->fmt, "ok v");
        }
    }
}

TEST(ErrorMarshalTest, BinaryMessagesArgumentsAndWalk)
{
    // 25 announced, 20 read; what follows the formats is argument pairs.
    std::string bytes = BinaryHeader(E_FAILED, EV_USAGE, 25);
    // Nineteen messages here and one below make the twenty that are read. The pairs follow
    // directly, since the reader takes whatever comes after the twentieth format as arguments and
    // not as more messages.
    for (int i = 0; i < 19; ++i)
        PutMessage(bytes, static_cast<uint32_t>(warnId.code), "%file% - no such file(s).");
    PutMessage(bytes, static_cast<uint32_t>(failId.code), "%path% - can't edit (%reason%).");
    PutPair(bytes, "file", "a.c");
    // This pair is an instruction to the reader and does not become an argument. It gives the
    // position in the last format from which later << values look for their names.
    PutPair(bytes, "errorMarshall2WalkOffset", "0");
    Blob blob(bytes);

    Error e;
    ASSERT_TRUE(e.UnmarshalBinary(blob.Ptr()));
    EXPECT_EQ(e.GetErrorCount(), Error::MaxMessages);
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), EV_USAGE);
    EXPECT_EQ(e.GetId(19)->code, failId.code);
    // The format points into the blob.
    StrPtr b = blob.Ptr();
    // The format is not copied, so the blob has to outlive the error here.
    EXPECT_GE(e.GetId(19)->fmt, b.Text());
    EXPECT_LT(e.GetId(19)->fmt, b.End());
    ASSERT_NE(e.GetDict(), nullptr);
    EXPECT_EQ(Vars(*e.GetDict()), Strings({ "file=a.c" }));

    // Binding continues at the start of the last format.
    e << "b.c" << "busy";
    EXPECT_EQ(Vars(*e.GetDict()), Strings({ "file=a.c", "path=b.c", "reason=busy" }));
    std::string text = Text(e);
    EXPECT_EQ(text.substr(0, text.find('\n')), "b.c - can't edit (busy).");
}

TEST(ErrorMarshalTest, BinaryWalkOffsets)
{
    struct Case {
        const char *offset;
        const char *bound;  // the argument the next value binds, or null
    };
    // The format is 31 characters long, so offsets 0 to 30 are valid. With an offset outside that
    // range, or one that is not a number, the value finds no name and nothing is stored.
    const Case cases[] = {
        { "0", "path" },
        { "7", "reason" },  // just after "%path%"
        { "31", nullptr },  // the length of the format: out of range
        { "-1", nullptr },
        { "x", nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        std::string bytes = BinaryHeader(E_FAILED, 0, 1);
        PutMessage(bytes, static_cast<uint32_t>(failId.code), "%path% - can't edit (%reason%).");
        PutPair(bytes, "errorMarshall2WalkOffset", c.offset);
        Blob blob(bytes);
        Error e;
        ASSERT_TRUE(e.UnmarshalBinary(blob.Ptr()));
        e << "v";
        EXPECT_EQ(Vars(*e.GetDict()), c.bound ? Strings({ std::string(c.bound) + "=v" }) : Strings());
    }
}

TEST(ErrorMarshalTest, BinarySnapOutlivesTheBlob)
{
    std::string bytes = BinaryHeader(E_WARN, EV_EMPTY, 1);
    PutMessage(bytes, static_cast<uint32_t>(warnId.code), "%file% - no such file(s).");
    PutPair(bytes, "file", "x.c");
    Error e;
    {
        // The blob is freed at the end of this block, so the check after it passes only if Snap
        // copied both the format and the argument.
        Blob blob(bytes);
        ASSERT_TRUE(e.UnmarshalBinary(blob.Ptr()));
        e.Snap();
    }
    EXPECT_EQ(Text(e), "x.c - no such file(s).");
    EXPECT_TRUE(e.IsWarning());
}

TEST(ErrorMarshalTest, BinaryEmptyForms)
{
    // A severity of 0 ends the reading at once: the second blob announces five messages that do
    // not follow, and the last one stops after the severity, yet both are accepted as empty.
    const std::string blobs[] = { "", BinaryHeader(0, 5, 5), std::string(4, '\0') };
    for (const std::string &bytes : blobs) {
        Blob blob(bytes);
        Error e;
        e.Set(warnId) << "old";
        EXPECT_TRUE(e.UnmarshalBinary(blob.Ptr()));
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(e.GetErrorCount(), 0);
    }

    // Fewer than 4 bytes after the formats end the pairs.
    std::string bytes = BinaryHeader(E_WARN, 0, 1);
    PutMessage(bytes, static_cast<uint32_t>(warnId.code), "f");
    // Three bytes cannot hold a length, so they are passed over without a fault. The same shortage
    // inside a pair, after its name, is an error.
    bytes += "abc";
    Blob blob(bytes);
    Error e;
    EXPECT_TRUE(e.UnmarshalBinary(blob.Ptr()));
    EXPECT_EQ(e.GetErrorCount(), 1);
    // The error has a dictionary even though no pair was read.
    EXPECT_EQ(e.GetDict()->GetCount(), 0);
}

TEST(ErrorMarshalTest, MalformedBinaryBlobs)
{
    auto message = [](const std::string &fmt) {
        std::string m;
        PutMessage(m, static_cast<uint32_t>(warnId.code), fmt);
        return m;
    };
    std::string noNul = message("fmt");
    // The length is still right, but the byte that should be the NUL is now another character.
    noNul.back() = 'X';
    std::string longFmt;
    Put32(longFmt, static_cast<uint32_t>(warnId.code));
    Put32(longFmt, 4);
    longFmt += "abcd";  // no room for the NUL
    std::string hugeFmt;
    Put32(hugeFmt, static_cast<uint32_t>(warnId.code));
    // The format text would start at offset 20 of the blob, and 20 + 0xFFFFFFF0 wraps round to 4
    // in 32 bits. A bounds check done by adding them that way would let this length through.
    Put32(hugeFmt, 0xFFFFFFF0u);
    hugeFmt += "abcd";
    std::string badName, badValue, noValue;
    Put32(badName, 100);
    badName += "name";
    PutCounted(badValue, "name");
    // This length is negative as a signed 32-bit integer, so comparing it as one against the bytes
    // left would not catch it.
    Put32(badValue, 0x80000000u);
    PutCounted(noValue, "name");
    // Two bytes stand where the four of the value's length belong.
    noValue += "ab";

    struct Case {
        const char *what;
        std::string blob;
        const char *reason;
        int kept;
    };
    // Literals with NUL bytes inside are given their length, as a string built from the pointer
    // alone would end at the first NUL. A message is kept once its format has been read, so a
    // fault in the arguments leaves 1 while a fault in the first format leaves 0.
    const Case cases[] = {
        { "short severity", std::string("\3\0", 2), "severity runs past the end of the data", 0 },
        { "severity", BinaryHeader(5, 0, 0), "severity is out of range", 0 },
        { "negative severity", BinaryHeader(0xFFFFFFFFu, 0, 0), "severity is out of range", 0 },
        { "no generic", std::string("\3\0\0\0\1\0", 6), "generic class is missing", 0 },
        { "no count", std::string("\3\0\0\0\1\0\0\0", 8), "message count is missing", 0 },
        { "generic", BinaryHeader(3, 300, 0), "generic class is out of range", 0 },
        { "negative count", BinaryHeader(3, 0, 0x80000000u), "message count is out of range", 0 },
        { "missing message", BinaryHeader(3, 0, 2) + message("a"), "message code is missing", 1 },
        { "format without NUL", BinaryHeader(3, 0, 1) + noNul, "message format's terminating NUL is missing", 0 },
        { "format at the end", BinaryHeader(3, 0, 1) + longFmt, "message format's terminating NUL is missing", 0 },
        { "format too long", BinaryHeader(3, 0, 1) + hugeFmt, "message format runs past the end of the data", 0 },
        { "name too long", BinaryHeader(3, 0, 1) + message("a") + badName, "argument runs past the end of the data",
          1 },
        { "value too long", BinaryHeader(3, 0, 1) + message("a") + badValue,
          "argument runs past the end of the data", 1 },
        { "value length cut", BinaryHeader(3, 0, 1) + message("a") + noValue,
          "argument runs past the end of the data", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob(c.blob);
        Error e;
        EXPECT_FALSE(e.UnmarshalBinary(blob.Ptr()));
        EXPECT_TRUE(e.Test());
        // As in the text form, the fault is one more message behind those that were kept, and the
        // kept ones stay usable.
        ASSERT_EQ(e.GetErrorCount(), c.kept + 1);
        EXPECT_EQ(e.GetId(c.kept)->code, MsgSupp::ErrorDataBad.code);
        std::string text = Text(e);
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::string("Malformed error data (binary form): ") + c.reason + ".");
    }
}

} // namespace errormarshal_test
