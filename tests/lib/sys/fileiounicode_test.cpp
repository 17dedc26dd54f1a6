/*
 * Checks that text files stored as UTF-16, UTF-8 or through an installed converter are translated
 * to and from the UTF-8 text that callers see. The fixture's WriteIn and ReadIn push content
 * through a file object in pieces of a chosen size, and the bytes on disk are then compared with
 * literals or with what the iconv program makes of them. Test content uses bare LF line ends, and
 * Crlf gives the form expected on disk. Other tests cover byte-order marks, malformed input,
 * characters cut by buffer limits, and rereading after a seek. Tunables are shared by the whole
 * process, so they are reset after each test.
 */
#include "lib/sys/fileiounicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "tooltesthelp.h"

namespace fileiounicode_test {

using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::WriteFile;

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Text(out);
}

// A CR goes in before every LF without a look at what precedes it, so the input must not hold CRLF
// already.
std::string Crlf(const std::string &lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Text with one-, two-, three- and four-byte characters on several lines.
std::string Multilingual(int lines)
{
    // The literal is split before "42" because a hex escape takes in all the hex digits that
    // follow it, and 4 and 2 would become part of \xac.
    const std::string words[] = {"plain", "caf\xc3\xa9", "\xe2\x82\xac" "42", "\xf0\x9f\x98\x80",
                                 "\xe6\x97\xa5\xe6\x9c\xac", "\xd0\x9c\xd0\xb8\xd1\x80"};
    std::string out;
    for (int i = 0; i < lines; ++i) {
        for (int w = 0; w <= i % 7; ++w)
            out += words[(i + w) % 6] + " ";
        out += "\n";
    }
    return out;
}

const int kUtf16 = FST_UTF16;
const int kUtf8 = FST_UTF8;

class UnicodeTest : public tooltest::TempDirTest {
protected:
    void TearDown() override
    {
        Tunables::ResetAll();
        TempDirTest::TearDown();
    }

    std::unique_ptr<FileSys> Make(int type, const std::string &name)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(Path(name).c_str()));
        return f;
    }

    // The buffer size is set before Open, and 0 leaves the object's own size. The loop stops both
    // at the end (0) and on failure (negative), so the caller has to look at e to tell a short
    // result from a complete one.
    std::string ReadIn(FileSys *f, int piece, Error *e, int bufferSize = 0)
    {
        if (bufferSize)
            f->SetBufferSize(bufferSize);
        f->Open(FOM_READ, e);
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(piece));
        for (int n; (n = f->Read(buffer.data(), piece, e)) > 0;)
            out.append(buffer.data(), static_cast<size_t>(n));
        f->Close(e);
        return out;
    }
    std::string ReadIn(int type, const std::string &name, int piece, Error *e, int bufferSize = 0)
    {
        auto f = Make(type, name);
        return ReadIn(f.get(), piece, e, bufferSize);
    }

    // A piece of 0 would never advance the loop, so it must be at least 1. The last piece is cut
    // to what remains, and empty data still opens and closes the file.
    void WriteIn(FileSys *f, const std::string &data, size_t piece, Error *e)
    {
        f->Open(FOM_WRITE, e);
        for (size_t at = 0; at < data.size(); at += piece)
            f->Write(data.data() + at, static_cast<int>(std::min(piece, data.size() - at)), e);
        f->Close(e);
    }
    void WriteIn(int type, const std::string &name, const std::string &data, size_t piece, Error *e)
    {
        auto f = Make(type, name);
        WriteIn(f.get(), data, piece, e);
    }

    // iconv's conversion of a file into another.
    std::string Iconv(const std::string &from, const std::string &to, const std::string &name)
    {
        // The output lands beside the input, "w16" converted to UTF-8 becoming "w16.UTF-8". When
        // iconv fails, the fixed text returned makes the caller's comparison fail.
        const std::string out = Path(name + "." + to);
        if (RunTool({"iconv", "-f", from, "-t", to, Path(name)}, out) != 0)
            return "iconv failed";
        return ReadFile(out);
    }
};

// UTF-16 files we write are UTF-16 with a byte-order mark to iconv, and we read
// what iconv writes in either byte order.
TEST_F(UnicodeTest, Utf16RoundTripThroughIconv)
{
    const std::string content = Multilingual(300);
    // Pieces of 1 and 5 bytes cut multi-byte characters between Write calls, so the object must
    // hold the first part until the rest arrives. The content is below 100000 bytes, so the last
    // size writes it in one call.
    for (size_t piece : {size_t(1), size_t(5), size_t(100000)}) {
        SCOPED_TRACE(piece);
        Error e;
        WriteIn(kUtf16 | FST_L_CRLF, "w16", content, piece, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        const std::string bytes = ReadFile(Path("w16"));
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
        // Decoding as plain "UTF-16" makes iconv use the mark for the byte order and drop it, so
        // the expected text has none.
        EXPECT_EQ(Iconv("UTF-16", "UTF-8", "w16"), Crlf(content));
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole text twice.
        EXPECT_TRUE(ReadIn(kUtf16 | FST_L_CRLF, "w16", 333, &e) == content);
        EXPECT_FALSE(e.Test()) << Fmt(e);
    }

    WriteFile(Path("src"), Crlf(content));
    struct Form {
        const char *iconvName;
        std::string mark;  // put before iconv's output
    };
    // With the plain "UTF-16" name iconv puts out its own mark, while the LE and BE names write
    // none. An unmarked file must therefore be read as little-endian, and the big-endian one needs
    // its mark added by hand.
    const Form forms[] = {{"UTF-16", ""}, {"UTF-16LE", ""}, {"UTF-16BE", "\xfe\xff"}, {"UTF-16LE", "\xff\xfe"}};
    for (const Form &form : forms) {
        SCOPED_TRACE(std::string(form.iconvName) + (form.mark.empty() ? "" : " with mark"));
        WriteFile(Path("r16"), form.mark + Iconv("UTF-8", form.iconvName, "src"));
        // One request is tiny and odd and the other is large, so the text must not depend on where
        // a fill of the buffer ends.
        for (int bufferSize : {7, 65536}) {
            Error e;
            EXPECT_TRUE(ReadIn(kUtf16 | FST_L_CRLF, "r16", 1000, &e, bufferSize) == content);
            EXPECT_FALSE(e.Test()) << Fmt(e);
        }
    }
}

TEST_F(UnicodeTest, Utf8RoundTripThroughIconv)
{
    const std::string content = Multilingual(300);
    Error e;
    WriteIn(kUtf8 | FST_L_CRLF, "w8", content, 7, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(ReadFile(Path("w8")), "\xef\xbb\xbf" + Crlf(content));  // filesys.utf8bom defaults to 1
    // iconv refuses malformed input, so identical output shows that the file is well formed, mark
    // included.
    EXPECT_EQ(Iconv("UTF-8", "UTF-8", "w8"), ReadFile(Path("w8")));  // valid UTF-8 to iconv
    // A caller's buffer of one byte forces each multi-byte character to be handed out over several
    // Read calls.
    EXPECT_TRUE(ReadIn(kUtf8 | FST_L_CRLF, "w8", 1, &e) == content);
    EXPECT_FALSE(e.Test()) << Fmt(e);

    // Without a mark too, and from iconv's own output.
    WriteFile(Path("src"), Crlf(content));
    // Going through UTF-16LE and back gives UTF-8 that iconv has encoded itself, with no mark at
    // any stage.
    WriteFile(Path("src16"), Iconv("UTF-8", "UTF-16LE", "src"));
    WriteFile(Path("back8"), Iconv("UTF-16LE", "UTF-8", "src16"));
    EXPECT_TRUE(ReadIn(kUtf8 | FST_L_CRLF, "back8", 4096, &e) == content);
    EXPECT_FALSE(e.Test());
}

TEST_F(UnicodeTest, Utf8MarkFollowsTheTunable)
{
    struct Case {
        const char *setting;
        int charSet;
        std::string start;
    };
    const Case cases[] = {
        {"filesys.utf8bom=0", CharSetApi::CS_UTF8, "x"},
        {"filesys.utf8bom=1", CharSetApi::CS_UTF8_BOM, "\xef\xbb\xbfx"},
        {"filesys.utf8bom=2", CharSetApi::CS_UTF8_BOM, "\xef\xbb\xbfx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // The tunable must be set before Make, because the charset is chosen no later than the
        // setting of the path and is checked before any Open.
        Tunables::Set(c.setting);
        auto f = Make(kUtf8 | FST_L_LF, "m");  // the choice is made again when the path is set
        EXPECT_EQ(f->contentCharSet, c.charSet);
        Error e;
        WriteIn(f.get(), "x", 1, &e);
        EXPECT_EQ(ReadFile(Path("m")), c.start);
    }
    // The UTF-16 class has its charset straight from Create, with no path set and whatever the
    // UTF-8 tunable says.
    std::unique_ptr<FileSys> utf16(FileSys::Create(kUtf16));
    EXPECT_EQ(utf16->contentCharSet, CharSetApi::CS_UTF16);
}

// Byte-order marks are recognised and never reach the caller.
TEST_F(UnicodeTest, ByteOrderMarks)
{
    struct Case {
        int type;
        std::string file;
        std::string content;
    };
    // Content with NUL bytes is given an explicit length, as a string built from the bare literal
    // would stop at the first NUL.
    const Case cases[] = {
        {kUtf8, "\xef\xbb\xbf" "abc", "abc"},
        {kUtf8, "abc", "abc"},
        {kUtf8, "a\xef\xbb\xbf", "a\xef\xbb\xbf"},  // only a leading mark is one
        {kUtf16, std::string("\xff\xfe" "a\0b\0", 6), "ab"},
        {kUtf16, std::string("\xfe\xff\0a\0b", 6), "ab"},
        {kUtf16, std::string("a\0b\0", 4), "ab"},
    };
    for (const Case &c : cases) {
        WriteFile(Path("bom"), c.file);
        Error e;
        EXPECT_EQ(ReadIn(c.type | FST_L_LF, "bom", 64, &e), c.content);
        EXPECT_FALSE(e.Test()) << Fmt(e);
    }

    // A file of only a mark is empty, with an information message.
    for (const std::string &mark : {std::string("\xff\xfe"), std::string("\xef\xbb\xbf")}) {
        WriteFile(Path("only"), mark);
        Error e;
        EXPECT_EQ(ReadIn(mark.size() == 2 ? kUtf16 : kUtf8, "only", 64, &e), "");
        EXPECT_FALSE(e.Test());
        // Only the UTF-16 case is expected to leave a message. It is informational, so e.Test()
        // stays false and IsInfo has to be asked separately.
        if (mark.size() == 2) {
            EXPECT_TRUE(e.IsInfo());
            EXPECT_EQ(Fmt(e), "Partial character in translation");
        }
    }
}

TEST_F(UnicodeTest, BadContentStopsTheReader)
{
    struct Case {
        int type;
        std::string file;
        int line;
    };
    const Case cases[] = {
        {kUtf16, std::string("a\0\n\0b", 5), 2},                 // odd length: the last unit is cut
        {kUtf16, std::string("a\0\x00\xdc", 4), 1},              // a lone low surrogate
        {kUtf8, "ok\nok\n\xff\xfe bad", 3},                      // not UTF-8
        {kUtf8, "ends inside \xe2\x82", 1},                      // cut in a character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        WriteFile(Path("bad"), c.file);
        auto f = Make(c.type | FST_L_LF, "bad");
        Error e;
        f->Open(FOM_READ, &e);
        char buffer[256];
        int n;
        // Good text ahead of the bad spot may be returned first, so the loop drains it. The final
        // -1, not 0, marks a failure as opposed to the end of the file.
        while ((n = f->Read(buffer, sizeof buffer, &e)) > 0) {
        }
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(e.CheckId(MsgSupp::TranslateFailed));
        EXPECT_TRUE(e.IsWarning());
        EXPECT_EQ(Fmt(e), "Translation of file content failed near line " + std::to_string(c.line) + " file " +
                              Path("bad"));
        f->Close(&e);
    }
}

// A character split between two fills of the raw buffer waits for the rest.
TEST_F(UnicodeTest, CharacterAcrossFills)
{
    const int raw = 4096;
    Tunables::Set("filesys.bufsize=4096");
    const std::string emoji = "\xf0\x9f\x98\x80";
    // The emoji takes four bytes. With 4095, 4094 or 4093 letters before it, one, two or three of
    // its bytes fall inside the first 4096-byte fill. The trailing "z" shows that reading goes on
    // properly after the joined character.
    for (int before : {raw - 1, raw - 2, raw - 3}) {
        SCOPED_TRACE(before);
        const std::string content = std::string(static_cast<size_t>(before), 'a') + emoji + "z";
        WriteFile(Path("u8"), content);
        Error e;
        EXPECT_TRUE(ReadIn(kUtf8 | FST_L_LF, "u8", 4096, &e) == content);
        EXPECT_FALSE(e.Test()) << Fmt(e);
    }
    // UTF-16: a surrogate pair across the boundary of the raw buffer.
    const std::string content = std::string(2047, 'b') + emoji;
    WriteFile(Path("src"), content);
    // The 2047 letters take 4094 bytes and no mark is written. The high surrogate therefore fills
    // bytes 4094 and 4095, and the low one starts the next fill.
    WriteFile(Path("u16"), Iconv("UTF-8", "UTF-16LE", "src"));
    Error e;
    EXPECT_TRUE(ReadIn(kUtf16 | FST_L_LF, "u16", 100, &e) == content);
    EXPECT_FALSE(e.Test()) << Fmt(e);
}

TEST_F(UnicodeTest, WritingPartialAndUntranslatable)
{
    // An incomplete character at the end is dropped with an information
    // message; everything before it is written.
    Error partial;
    // The last two bytes begin a three-byte character that never ends, which becomes certain only
    // at Close.
    WriteIn(kUtf16 | FST_L_LF, "partial", "ab\xe2\x82", 100, &partial);
    EXPECT_FALSE(partial.Test());
    EXPECT_TRUE(partial.CheckId(MsgSupp::PartialChar));
    EXPECT_EQ(ReadFile(Path("partial")), std::string("\xff\xfe" "a\0b\0", 6));

    // Latin-1 through an installed converter: a character it lacks fails.
    std::unique_ptr<CharSetCvt> toLatin1(CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1));
    ASSERT_TRUE(toLatin1);
    Error e;
    // f is given a bare pointer to the converter, which the unique_ptr above still owns. Declaring
    // f later means it is destroyed first, so the converter outlives it.
    auto f = Make(FST_UNICODE | FST_L_CRLF, "latin1");
    f->Open(FOM_WRITE, &e);
    f->SetTranslator(toLatin1.get());
    f->Write("caf\xc3\xa9\n", 6, &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(ReadFile(Path("latin1")), "caf\xe9\r\n");

    f->Open(FOM_WRITE, &e);
    // The converter is installed anew after each Open, and always before the first Write or Read.
    f->SetTranslator(toLatin1.get());
    f->Write("one\ntwo \xe2\x82\xac\n", 12, &e);
    f->Close(&e);
    EXPECT_TRUE(e.CheckId(MsgSupp::TranslateFailed));
    EXPECT_EQ(Fmt(e), "Translation of file content failed near line 2 file " + Path("latin1"));

    std::unique_ptr<CharSetCvt> fromLatin1(CharSetCvt::MakeConverter(CharSetApi::CS_ISO8859_1, CharSetApi::CS_UTF8));
    WriteFile(Path("latin1"), "na\xefve\r\n");
    auto r = Make(FST_UNICODE | FST_L_CRLF, "latin1");
    Error e2;
    r->Open(FOM_READ, &e2);
    r->SetTranslator(fromLatin1.get());
    StrBuf line;
    // ReadLine returns 1 for a line it found, and the text comes back without its CRLF.
    EXPECT_EQ(r->ReadLine(&line, &e2), 1);
    EXPECT_EQ(Text(line), "na\xc3\xafve");
    r->Close(&e2);
    EXPECT_FALSE(e2.Test());
}

// Reading again from the start gives the same text, the mark dropped again.
TEST_F(UnicodeTest, SeekToStartReadsAgain)
{
    const std::string content = Multilingual(40);
    Error e;
    WriteIn(kUtf16 | FST_L_CRLF, "again", content, 100, &e);
    auto f = Make(kUtf16 | FST_L_CRLF, "again");
    f->SetBufferSize(1);  // raised to a size any character fits in
    f->Open(FOM_READ, &e);
    std::string first;
    char buffer[10];
    for (int n; (n = f->Read(buffer, sizeof buffer, &e)) > 0;)
        first.append(buffer, static_cast<size_t>(n));
    // The loop above has run to the end of the file, so the seek must clear the end state and any
    // translated text still held, as well as move the position.
    f->Seek(0, &e);
    ASSERT_EQ(f->Read(buffer, 5, &e), 5);
    EXPECT_EQ(std::string(buffer, 5), content.substr(0, 5));
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(first == content);
}

// Without a converter the Unicode class is the buffered text class.
TEST_F(UnicodeTest, NoTranslatorIsPlainText)
{
    // The byte E9 followed by CR is not valid UTF-8, so it can pass only if nothing is translated.
    // The bare CR between x and y tells the CR, CRLF and mixed modes apart.
    const std::string file = "caf\xe9\r\nx\ry\r\n";
    WriteFile(Path("p"), file);
    for (int lineEnd : {FST_L_LF, FST_L_CR, FST_L_CRLF, FST_L_LFCRLF}) {
        SCOPED_TRACE(lineEnd);
        Error e;
        // The text class serves as the reference, so the test fixes no line-end result of its own
        // and only requires both classes to agree.
        EXPECT_EQ(ReadIn(FST_UNICODE | lineEnd, "p", 3, &e), ReadIn(FST_TEXT | lineEnd, "p", 3, &e));
        WriteIn(FST_UNICODE | lineEnd, "u", "a\nb", 1, &e);
        WriteIn(FST_TEXT | lineEnd, "t", "a\nb", 1, &e);
        EXPECT_EQ(ReadFile(Path("u")), ReadFile(Path("t")));
        EXPECT_FALSE(e.Test());
    }
}

} // namespace fileiounicode_test
