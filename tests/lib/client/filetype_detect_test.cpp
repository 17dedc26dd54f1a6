// Content type detection on real files in a temporary directory: the status
// kinds, the content classes by client character set, the tunables that steer
// them, short samples, and the byte-range copy.
#include "lib/client/filetype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "platform/file.h"

namespace filetype_detect_test {

// Checks the codes that FileType gives to real files, to samples in memory and to paths that are
// links, directories or missing, and then the copying of byte ranges between open files. Detection
// tests create a file with Write and pass the returned path to Detect, which builds a new FileSys
// and runs one detection. Tunables and injected faults are set outside any object and would reach
// the next test, so TearDown clears both before it deletes the directory. CopyRangeTest adds
// reading and opening to the same fixture.
class FileTypeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-filetype-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override
    {
        plat::ClearFaults();
        Tunables::ResetAll();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // An executable file is one the system runs: on Windows that is a matter
    // of its extension.
    std::string Write(const std::string &name, const std::string &content, bool exec = false)
    {
        // The name on disk may differ from the one passed, for example "f1" becomes "f1.exe" when
        // exec is set, so callers use the returned path.
        const std::string path = root_ + "/" + name + (exec ? ".exe" : "");
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        chmod(path.c_str(), exec ? 0755 : 0644);
        return path;
    }

    // The detected code of a path, for a client in charSet.
    int Detect(const std::string &path, int charSet = CharSetApi::CS_NONE, int requested = -1,
               int *charSetAfter = nullptr)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->SetPath(StrPtr(path.c_str()));
        // Both input and output: DetectType may replace the client's character set here, which is
        // why it is read back afterwards through charSetAfter.
        f->contentCharSet = charSet;
        const int code = FileType::DetectType(f.get(), requested);
        if (charSetAfter)
            *charSetAfter = f->contentCharSet;
        return code;
    }

    std::string root_;
};

// Bytes of a UTF-16LE text with a byte-order mark.
std::string Utf16Le(const std::string &ascii, bool bom = true)
{
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    // Low byte first: "hi" becomes 68 00 69 00. This holds for ASCII input, where the high byte is
    // zero.
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Bytes of a UTF-16BE text with a byte-order mark.
std::string Utf16Be(const std::string &ascii)
{
    std::string out("\xFE\xFF", 2);
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// One file for ContentTable. In the expected codes 0x100 marks an executable file, so 1 turns into
// 0x101; FileType::Name gives the word for a code.
struct ContentCase {
    const char *label;
    std::string content;
    int charSet;
    bool exec;
    const char *tunables;  // set before the detection, or null
    int expected;
};

TEST_F(FileTypeTest, ContentTable)
{
    // The length is spelled out because the literal has zero bytes; without it the string would
    // end after three bytes.
    const std::string gzipHead("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const std::string utf8Text = "h\xC3\xA9llo w\xC3\xB6rld\n";
    // Neighbouring rows often differ in one input. The same UTF-8 text gives 12 for a UTF-8
    // client, 15 with filesys.detectutf8=1 and 1 with filesys.detectunicode=0. A marked UTF-16
    // file of sixty x characters without white space gives 2, while "hello wide world" gives 14.
    // Being executable hides the compressed kind, so gzip goes from 0x402 to 0x102.
    const ContentCase cases[] = {
        {"ascii, none", "hello world\n", CharSetApi::CS_NONE, false, nullptr, 1},
        {"ascii, exec", "#!/bin/sh\necho hi\n", CharSetApi::CS_NONE, true, nullptr, 0x101},
        {"ascii, utf8", "hello world\n", CharSetApi::CS_UTF8, false, nullptr, 1},
        {"ascii, cp1251", "hello world\n", CharSetApi::CS_CP1251, false, nullptr, 1},
        {"ascii, utf16le", "hello world\n", CharSetApi::CS_UTF16LE, false, nullptr, 1},
        {"ascii, shiftjis", "hello world\n", CharSetApi::CS_SHIFTJIS, false, nullptr, 1},
        {"control bytes", std::string("ab\x01\x02\x03", 5), CharSetApi::CS_NONE, false, nullptr, 2},
        {"control bytes, exec", std::string("ab\x01\x02\x03", 5), CharSetApi::CS_NONE, true, nullptr, 0x102},
        {"pdf", "%PDF-1.4 plain words\n", CharSetApi::CS_NONE, false, nullptr, 2},
        {"pdf, exec", "%PDF-1.4 plain words\n", CharSetApi::CS_NONE, true, nullptr, 0x102},
        {"gzip", gzipHead + std::string("\x01\x02", 2), CharSetApi::CS_NONE, false, nullptr, 0x402},
        {"gzip, exec", gzipHead + std::string("\x01\x02", 2), CharSetApi::CS_NONE, true, nullptr, 0x102},
        {"zip", std::string("PK\x03\x04\x14\x00", 6), CharSetApi::CS_NONE, false, nullptr, 0x402},
        {"gif", std::string("GIF89a\x01\x00", 8), CharSetApi::CS_NONE, false, nullptr, 0x402},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), CharSetApi::CS_NONE, false, nullptr, 0x402},
        {"png is plain binary", std::string("\x89PNG\r\n\x1A\n", 8), CharSetApi::CS_NONE, false, nullptr, 2},
        {"utf8 bom", "\xEF\xBB\xBFh\xC3\xA9llo\n", CharSetApi::CS_NONE, false, nullptr, 15},
        {"utf8 bom, utf8 client", "\xEF\xBB\xBFh\xC3\xA9llo\n", CharSetApi::CS_UTF8, false, nullptr, 15},
        {"utf8 bom, exec", "\xEF\xBB\xBFh\xC3\xA9llo\n", CharSetApi::CS_NONE, true, nullptr, 0x10F},
        {"utf8 bom, control", std::string("\xEF\xBB\xBFh\x01", 5), CharSetApi::CS_NONE, false, nullptr, 2},
        {"utf8 bom, invalid after", "\xEF\xBB\xBFh\xE9llo\n", CharSetApi::CS_NONE, false, nullptr, 1},
        {"utf8 bom, detectutf8 0", "\xEF\xBB\xBFh\xC3\xA9llo\n", CharSetApi::CS_NONE, false,
         "filesys.detectutf8=0", 1},
        {"utf8, utf8 client", utf8Text, CharSetApi::CS_UTF8, false, nullptr, 12},
        {"utf8, utf8 client, exec", utf8Text, CharSetApi::CS_UTF8, true, nullptr, 0x10C},
        {"utf8, detectutf8 1", utf8Text, CharSetApi::CS_UTF8, false, "filesys.detectutf8=1", 15},
        {"utf8, detectunicode 0", utf8Text, CharSetApi::CS_UTF8, false, "filesys.detectunicode=0", 1},
        {"utf8, detectunicode 0 detectutf8 1", utf8Text, CharSetApi::CS_UTF8, false,
         "filesys.detectunicode=0,filesys.detectutf8=1", 15},
        {"latin1 bytes, utf8 client", "h\xE9llo w\xF6rld\n", CharSetApi::CS_UTF8, false, nullptr, 1},
        {"high bytes, none", "h\xE9llo w\xF6rld\n", CharSetApi::CS_NONE, false, nullptr, 1},
        {"cyrillic, cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0\n", CharSetApi::CS_CP1251, false, nullptr,
         12},
        {"cyrillic, iso8859-1", "\xCF\xF0\xE8\xE2\xE5\xF2\n", CharSetApi::CS_ISO8859_1, false, nullptr, 12},
        {"cyrillic with control, cp1251", std::string("\xCF\xF0\x01", 3), CharSetApi::CS_CP1251, false, nullptr,
         2},
        {"utf16 bom text", Utf16Le("hello wide world\n"), CharSetApi::CS_NONE, false, nullptr, 14},
        {"utf16 bom text, exec", Utf16Le("hello wide world\n"), CharSetApi::CS_NONE, true, nullptr, 0x10E},
        {"utf16 bom, big endian", Utf16Be("hi there"), CharSetApi::CS_UTF8, false, nullptr, 14},
        {"utf16 bom, no white space", Utf16Le(std::string(60, 'x')), CharSetApi::CS_NONE, false, nullptr, 2},
        {"utf16 without bom, utf16le client", Utf16Le("hello there\n", false), CharSetApi::CS_UTF16LE, false,
         nullptr, 12},
        {"utf16 without bom, dense", Utf16Le(std::string(60, 'x'), false), CharSetApi::CS_UTF16LE, false,
         nullptr, 2},
        {"two zero bytes, utf16 client", std::string("\x00\x00h\x00i\x00", 6), CharSetApi::CS_UTF16LE, false,
         nullptr, 2},
        {"utf32 bom, utf32 client", std::string("\xFF\xFE\x00\x00h\x00\x00\x00", 8), CharSetApi::CS_UTF32LE,
         false, nullptr, 12},
        {"binary zeros", std::string("\x00\x00\x00\x00\x00\x00", 6), CharSetApi::CS_NONE, false, nullptr, 2},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A row may leave a tunable set, so the defaults come back first; otherwise detectutf8=0
        // would also govern the rows after it.
        Tunables::ResetAll();
        if (c.tunables)
            Tunables::Set(c.tunables);
        const std::string path = Write("f" + std::to_string(i++), c.content, c.exec);
        EXPECT_EQ(Detect(path, c.charSet), c.expected);
    }
}

TEST_F(FileTypeTest, Utf16WithMarkSwitchesContentCharSet)
{
    const std::string path = Write("wide", Utf16Le("some text here\n"));
    int after = -1;
    EXPECT_EQ(Detect(path, CharSetApi::CS_UTF8, -1, &after), 14);
    // The client's CS_UTF8 is gone from the FileSys after detection. A caller that needs the
    // original value must keep its own copy.
    EXPECT_EQ(after, CharSetApi::CS_UTF16_NOBOM);

    // A plain text leaves the character set alone.
    const std::string plain = Write("plain", "text\n");
    EXPECT_EQ(Detect(plain, CharSetApi::CS_CP1251, -1, &after), 1);
    EXPECT_EQ(after, CharSetApi::CS_CP1251);
}

TEST_F(FileTypeTest, StatusKinds)
{
    const std::string empty = Write("empty", "");
    const std::string dir = root_ + "/dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string link = root_ + "/link";
    // A relative target is resolved from the link's own directory, so this points at the empty
    // file next to it.
    ASSERT_EQ(symlink("empty", link.c_str()), 0);
    const std::string dangling = root_ + "/dangling";
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);

    EXPECT_EQ(Detect(empty), 11);
    EXPECT_EQ(Detect(dir), 5);
    // The link itself is classified: 6 here although its target is empty (11), and 6 below
    // although that target does not exist (9).
    EXPECT_EQ(Detect(link), 6);
    EXPECT_EQ(Detect(dangling), 6);
    EXPECT_EQ(Detect(root_ + "/missing"), 9);

    // The twin without a content scan gives the same status kinds, and binary
    // for anything it can open.
    for (const auto &[path, code] : std::vector<std::pair<std::string, int>>{
             {empty, 11}, {dir, 5}, {link, 6}, {root_ + "/missing", 9}}) {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->SetPath(StrPtr(path.c_str()));
        EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), true), code) << path;
    }
}

TEST_F(FileTypeTest, NoScanNeverReadsAndTestsOpen)
{
    const std::string text = Write("text", "just words\n");
    const std::string exec = Write("exec", "just words\n", true);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->SetPath(StrPtr(text.c_str()));
    EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), false), 2);
    f->SetPath(StrPtr(exec.c_str()));
    EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), true), 0x102);

    // A read fault would show if it read: it does not.
    plat::InjectFault(plat::FileOp::Read, 5, -1);
    EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), true), 0x102);
    plat::ClearFaults();

    // With true the file is opened as a test, so the fault turns the result into 10. With false no
    // open is tried, and the same fault goes unnoticed.
    plat::InjectFault(plat::FileOp::Open, 5, -1);
    EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), true), 10);
    EXPECT_EQ(FileType::DetectTypeNoScan(f.get(), false), 0x102);
}

TEST_F(FileTypeTest, OpenAndReadFailures)
{
    const std::string path = Write("f", "words\n");
    plat::InjectFault(plat::FileOp::Open, 5, -1);
    EXPECT_EQ(Detect(path), 10);
    plat::ClearFaults();
    plat::InjectFault(plat::FileOp::Read, 5, -1);
    // The open works and the read fails: this comes out as 11, the code of an empty file, whereas
    // a failed open gives 10.
    EXPECT_EQ(Detect(path), 11);
    plat::ClearFaults();
    EXPECT_EQ(Detect(path), 1);
}

TEST_F(FileTypeTest, ScanSizeRule)
{
    // A request of -1 leaves the choice to the default and yields 65536 bytes; 100 and 0 are taken
    // as they are.
    EXPECT_EQ(FileType::ScanSize(-1), 65536);
    EXPECT_EQ(FileType::ScanSize(100), 100);
    EXPECT_EQ(FileType::ScanSize(0), 0);
    // The suffix k multiplies by 1024. An explicit non-zero value replaces both -1 and a request
    // of 100.
    Tunables::Set("filesys.binaryscan=4k");
    EXPECT_EQ(FileType::ScanSize(-1), 4096);
    EXPECT_EQ(FileType::ScanSize(100), 4096);
    // Zero is weaker than the 4k above: it turns -1 into 0, but a request of 100 still stands.
    Tunables::Set("filesys.binaryscan=0");
    EXPECT_EQ(FileType::ScanSize(-1), 0);
    EXPECT_EQ(FileType::ScanSize(100), 100);
}

TEST_F(FileTypeTest, ScanSizeBoundsWhatIsRead)
{
    // The control byte lies past the first 8 bytes.
    const std::string path = Write("late", std::string("abcdefgh\x01\x02", 10));
    // Eight bytes cover just "abcdefgh", so the sample is text; with -1 the whole file is read and
    // byte nine, 0x01, makes it binary.
    EXPECT_EQ(Detect(path, CharSetApi::CS_NONE, 8), 1);
    EXPECT_EQ(Detect(path, CharSetApi::CS_NONE, -1), 2);
    // An explicit non-zero tunable wins over the requested size.
    Tunables::Set("filesys.binaryscan=1k");
    EXPECT_EQ(Detect(path, CharSetApi::CS_NONE, 8), 2);
    // Scanning disabled: every regular non-empty file is unreadable.
    Tunables::Set("filesys.binaryscan=0");
    EXPECT_EQ(Detect(path, CharSetApi::CS_NONE, -1), 10);
    EXPECT_EQ(Detect(Write("t", "text\n"), CharSetApi::CS_UTF8, -1), 10);
    // The requested 0 with the tunable unset: also unreadable.
    Tunables::ResetAll();
    // Zero bytes requested gives 10, unreadable, and not 11, which stands for an empty file.
    EXPECT_EQ(Detect(path, CharSetApi::CS_NONE, 0), 10);
}

// Files of one to three bytes through the whole detection: the mark tests
// look at bytes that are not there.
TEST_F(FileTypeTest, ShortFiles)
{
    struct Short {
        std::string bytes;
        int charSet;
        int expected;
    };
    // The zero byte needs an explicit length, or the file would be empty and give 11. For a
    // UTF-16LE client one zero byte gives 12 but two give 2. The gzip bytes 1F 8B alone give 2,
    // since they are too few for a signature.
    const Short cases[] = {
        {"a", CharSetApi::CS_NONE, 1},
        {"\x01", CharSetApi::CS_NONE, 2},
        {std::string("\x00", 1), CharSetApi::CS_UTF16LE, 12},
        {"\xFF\xFE", CharSetApi::CS_NONE, 14},
        {"\xFE\xFF", CharSetApi::CS_UTF8, 14},
        {std::string("\xFF\xFE\x00", 3), CharSetApi::CS_NONE, 14},
        // A UTF-8 character cut off by the end of the sample counts as valid.
        {"\xEF\xBB", CharSetApi::CS_UTF8, 12},
        {"\xEF\xBB\xBF", CharSetApi::CS_NONE, 15},
        {std::string("\x00\x00", 2), CharSetApi::CS_UTF16LE, 2},
        {"\x1F\x8B", CharSetApi::CS_NONE, 2},
        {"hi", CharSetApi::CS_UTF32LE, 1},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string path = Write("s" + std::to_string(i++), c.bytes);
        // The call to Write has already advanced i, so the printed number counts from one: a
        // failure in the first row reads "case 1".
        EXPECT_EQ(Detect(path, c.charSet), c.expected) << "case " << i;
    }
}

// Every sample of 0 to 3 bytes built from the bytes that matter to the mark
// and signature tests, in every character set, each in a heap block of exactly
// its size: under the address sanitizer a look past the sample fails here.
TEST_F(FileTypeTest, ShortSamplesStayInsideTheSample)
{
    const unsigned char alphabet[] = {0x00, 0xFF, 0xFE, 0xEF, 0xBB, 0xBF, 0x1F, 0x8B, 'P', 'K', 'a', 0x20};
    std::vector<std::vector<unsigned char>> samples{{}};
    for (int len = 1; len <= 3; ++len) {
        std::vector<std::vector<unsigned char>> next;
        for (const auto &s : samples) {
            // Shorter samples were extended in an earlier round; without this check they would be
            // extended again and duplicates would spoil the count.
            if (static_cast<int>(s.size()) != len - 1)
                continue;
            for (unsigned char b : alphabet) {
                auto t = s;
                t.push_back(b);
                next.push_back(t);
            }
        }
        // Added after the inner loop, as growing samples while iterating over it would invalidate
        // its iterators.
        samples.insert(samples.end(), next.begin(), next.end());
    }
    // Twelve bytes to the powers 0 to 3 make 1885 samples. The check is fatal, since a wrong set
    // would make the rest meaningless.
    ASSERT_EQ(samples.size(), 1u + 12u + 144u + 1728u);

    for (int cs = 0; cs < CharSetApi::CharSetCount(); ++cs) {
        for (const auto &s : samples) {
            // A vector could own spare capacity and hide a read past the end. The empty sample
            // still allocates one byte, but null is passed for it below, so ClassifySample must
            // cope with a null pointer when the length is 0.
            std::unique_ptr<char[]> exact(new char[s.size() ? s.size() : 1]);
            std::copy(s.begin(), s.end(), exact.get());
            // A fresh copy for each sample, so that a character set changed by ClassifySample does
            // not leak into the next.
            int charSet = cs;
            const int code = FileType::ClassifySample(s.empty() ? nullptr : exact.get(),
                                                      static_cast<int>(s.size()), charSet, false);
            // Only content classes come out of a sample.
            EXPECT_TRUE(code == 1 || code == 2 || code == 12 || code == 14 || code == 15 || code == 0x402)
                << "charset " << cs << " code " << code;
            // Signatures need five bytes.
            EXPECT_NE(code, 0x402);
        }
    }
}

TEST_F(FileTypeTest, Names)
{
    EXPECT_STREQ(FileType::Name(1), "text");
    EXPECT_STREQ(FileType::Name(0x101), "xtext");
    EXPECT_STREQ(FileType::Name(0x402), "ubinary");
    EXPECT_STREQ(FileType::Name(0x10F), "xutf8");
    EXPECT_STREQ(FileType::Name(10), "unreadable");
    // A code without a name gives null, so callers must test the result before they use it as a
    // string.
    EXPECT_EQ(FileType::Name(0x7777), nullptr);
}

// --- CopyRange ---------------------------------------------------------------

class CopyRangeTest : public FileTypeTest {
protected:
    std::string Read(const std::string &path)
    {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f)
            return "<missing>";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
    std::unique_ptr<FileSys> OpenFile(const std::string &path, FileOpenMode mode, Error *e)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->SetPath(StrPtr(path.c_str()));
        // The object is returned even if the open failed; the caller must check e before using it.
        f->Open(mode, e);
        return f;
    }
};

TEST_F(CopyRangeTest, CopiesTheRangeInBlocks)
{
    // With 4096-byte blocks the 9000 bytes need three steps: 4096, 4096 and 808.
    Tunables::Set("filesys.bufsize=4096");
    std::string content;
    // The letters repeat every 26 bytes, and 4096 is no multiple of 26, so a block copied twice or
    // out of place shows up in the comparison.
    for (int i = 0; i < 20000; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    const std::string src = Write("src", content);
    const std::string dst = Write("dst", std::string(100, '-'));
    Error e;
    auto in = OpenFile(src, FOM_READ, &e);
    auto out = OpenFile(dst, FOM_RW, &e);
    ASSERT_FALSE(e.Test());
    FileType::CopyRange(in.get(), 1000, 9000, out.get(), 10, &e);
    EXPECT_FALSE(e.Test());
    // Closed before Read opens the file by path, so that anything still buffered is written.
    in->Close(&e);
    out->Close(&e);
    const std::string got = Read(dst);
    ASSERT_EQ(got.size(), 9010u);
    EXPECT_EQ(got.substr(0, 10), std::string(10, '-'));
    EXPECT_EQ(got.substr(10), content.substr(1000, 9000));
}

TEST_F(CopyRangeTest, ShortSourceEndsQuietlyAndZeroLengthTouchesNothing)
{
    const std::string src = Write("src", "0123456789");
    const std::string dst = Write("dst", "");
    Error e;
    auto in = OpenFile(src, FOM_READ, &e);
    auto out = OpenFile(dst, FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());

    // Length 0: no seek either (a seek fault would otherwise show).
    plat::InjectFault(plat::FileOp::Seek, 5, -1);
    FileType::CopyRange(in.get(), 5, 0, out.get(), 0, &e);
    EXPECT_FALSE(e.Test());
    plat::ClearFaults();

    // The range asks for 100 bytes from offset 6 but the source has four left; the copy stops
    // there without an error.
    FileType::CopyRange(in.get(), 6, 100, out.get(), 0, &e);
    EXPECT_FALSE(e.Test());
    in->Close(&e);
    out->Close(&e);
    EXPECT_EQ(Read(dst), "6789");
}

TEST_F(CopyRangeTest, FailuresStayInTheError)
{
    const std::string src = Write("src", "0123456789");
    const std::string dst = Write("dst", "");
    Error e;
    auto in = OpenFile(src, FOM_READ, &e);
    auto out = OpenFile(dst, FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    plat::InjectFault(plat::FileOp::Write, 112, 1);
    FileType::CopyRange(in.get(), 0, 10, out.get(), 0, &e);
    EXPECT_TRUE(e.Test());
    // Cleared so that the next call could write if it tried; the empty file at the end then shows
    // that the Error already set held it back.
    plat::ClearFaults();

    // An Error already set: nothing happens.
    FileType::CopyRange(in.get(), 0, 10, out.get(), 0, &e);
    Error closing;
    in->Close(&closing);
    out->Close(&closing);
    EXPECT_EQ(Read(dst), "");
}

} // namespace filetype_detect_test
