// AppleSingle and AppleDouble: streams split into a data file and its '%'
// companion, joined again on reading; malformed streams.

#include "lib/sys/fileioapple.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/vararray.h"
#include "lib/sys/applefork.h"
#include "systesthelp.h"

namespace fileioapple_test {

using Entries = std::vector<std::pair<uint32_t, std::string>>;

// Writes the highest byte first, as the format demands: 0x00051600 becomes the bytes 00 05 16 00.
void Put32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(v >> shift));
}

uint32_t Get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    // The cast to unsigned char matters: a byte of 0x80 or more could otherwise turn negative and
    // spoil the bits already collected. at() throws if the stream ends inside the number.
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// The two magic numbers differ only in the last byte. The first marks a stream that holds
// everything, the second a companion file without the data fork.
constexpr uint32_t kSingle = 0x00051600;
constexpr uint32_t kDouble = 0x00051607;

// A stream with the entries' data right after the table.
std::string Stream(uint32_t magic, const Entries &entries, uint32_t version = 0x00020000)
{
    std::string out;
    Put32(out, magic);
    Put32(out, version);
    out.append(16, '\x5a');  // filler: not examined
    // The entry count takes two bytes, high byte first: 1000 is 0x03E8 and becomes 03 E8.
    out.push_back(static_cast<char>(entries.size() >> 8));
    out.push_back(static_cast<char>(entries.size()));
    // The data starts after the fixed header of 4 + 4 + 16 + 2 = 26 bytes and 12 bytes for each
    // table row. With three entries that is 62.
    uint32_t offset = static_cast<uint32_t>(26 + 12 * entries.size());
    for (const auto &[id, data] : entries) {
        Put32(out, id);
        Put32(out, offset);
        Put32(out, static_cast<uint32_t>(data.size()));
        offset += static_cast<uint32_t>(data.size());
    }
    // A second pass, because the table must be complete before the first data byte.
    for (const auto &entry : entries)
        out += entry.second;
    return out;
}

// The three lists run in parallel: the same index in each means the same table row, in the order
// of the table.
struct Parsed {
    uint32_t magic = 0;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> offsets;
    std::vector<std::string> data;
};

// Reads a stream by its offsets, as an outside reader would.
Parsed Parse(const std::string &s)
{
    Parsed p;
    p.magic = Get32(s, 0);
    const int count = (static_cast<unsigned char>(s.at(24)) << 8) | static_cast<unsigned char>(s.at(25));
    for (int i = 0; i < count; ++i) {
        const size_t at = 26 + 12 * static_cast<size_t>(i);
        p.ids.push_back(Get32(s, at));
        p.offsets.push_back(Get32(s, at + 4));
        // substr throws if the offset is past the end, but a length that is too big only gives a
        // shorter string. Cut data therefore shows up in the comparison of the contents.
        p.data.push_back(s.substr(Get32(s, at + 4), Get32(s, at + 8)));
    }
    return p;
}

std::string Message(const Error &e)
{
    StrBuf text;
    e.Fmt(&text);
    return std::string(text.Text(), text.Length());
}

// Gives each test its own directory for the file pairs and helpers that send whole streams through
// the file class. Content, Exists and Put go around that class, so the two files can be checked or
// prepared separately.
class AppleTest : public systest::SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 0700), 0);
        // Temporary files go to a directory of their own, where a test can look for leftovers.
        env_.Set("TEMP", root_ + "/tmp");
    }
    std::string P(const std::string &rel) const { return root_ + "/" + rel; }
    std::string Content(const std::string &rel) const
    {
        // A missing file reads as an empty string. Use Exists where the difference matters.
        std::ifstream in(P(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        return stat(P(rel).c_str(), &st) == 0;
    }
    void Put(const std::string &rel, const std::string &content)
    {
        // The stream is a temporary object, closed at the end of the statement, so the content is
        // on disk when Put returns.
        std::ofstream(P(rel), std::ios::binary) << content;
    }
    // The caller owns the object. Setting the one path also sets the path of the companion.
    std::unique_ptr<FileSys> Apple(const std::string &rel)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_APPLEFILE));
        f->SetPath(StrPtr(P(rel).c_str()));
        return f;
    }
    // Writes a stream through the file class in pieces of the given size.
    void WriteStream(const std::string &rel, const std::string &stream, size_t piece, Error &e)
    {
        auto f = Apple(rel);
        f->Open(FOM_WRITE, &e);
        // The last piece may be shorter: 10 bytes in pieces of 7 go out as 7 and 3. The piece size
        // must not be zero, or the loop never ends. Writing goes on after an error.
        for (size_t at = 0; at < stream.size(); at += piece)
            f->Write(stream.data() + at, static_cast<int>(std::min(piece, stream.size() - at)), &e);
        // Needed for the verdict as well: only at Close can the class know that no more bytes will
        // come and that a stream was cut short.
        f->Close(&e);
    }
    std::string ReadStream(const std::string &rel, Error &e, int piece = 5)
    {
        auto f = Apple(rel);
        f->Open(FOM_READ, &e);
        std::string all;
        std::vector<char> buffer(static_cast<size_t>(piece));
        // A result of 0 ends the loop. The default piece of 5 does not match the 4-byte fields, so
        // reads cross their borders.
        while (int n = f->Read(buffer.data(), piece, &e))
            all.append(buffer.data(), static_cast<size_t>(n));
        f->Close(&e);
        return all;
    }
};

TEST_F(AppleTest, TheFactoryMakesTheAppleClassAndPairsThePaths)
{
    auto f = Apple("dir/file.rsrc");
    auto *apple = dynamic_cast<FileIOApple *>(f.get());
    ASSERT_NE(apple, nullptr);
    EXPECT_EQ(std::string(apple->DataFile()->Path()->Text()), P("dir/file.rsrc"));
    std::string companion = apple->Companion()->Path()->Text();
    // Separators are brought to one form first, since only the place of the '%' counts here:
    // before the last name, not before the whole path.
    for (char &c : companion)
        if (c == '\\')
            c = '/';
    EXPECT_EQ(companion, P("dir/%file.rsrc"));
}

TEST_F(AppleTest, WritingSplitsTheDataForkFromTheRest)
{
    const Entries entries = {{9, std::string(32, 'F')}, {2, "resource fork"}, {1, "the data fork"}};
    // Pieces of 1 and 7 split the header, the table and the data at awkward places, while 4096
    // delivers the whole stream in one call.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        Error e;
        WriteStream("f", Stream(kSingle, entries), piece, e);
        ASSERT_FALSE(e.Test()) << piece << ": " << Message(e);
        EXPECT_EQ(Content("f"), "the data fork") << piece;
        const std::string companion = Content("%f");
        Parsed p = Parse(companion);
        EXPECT_EQ(p.magic, kDouble);
        EXPECT_EQ(p.ids, (std::vector<uint32_t>{9, 2}));
        // The data fork has left the table, so two rows remain and the data starts at 26 + 2 * 12
        // = 50.
        EXPECT_EQ(p.offsets, (std::vector<uint32_t>{50, 50 + 32}));
        EXPECT_EQ(p.data, (std::vector<std::string>{std::string(32, 'F'), "resource fork"}));
        EXPECT_EQ(companion.size(), 50u + 32 + 13);
    }
}

TEST_F(AppleTest, ReadingJoinsThePairIntoAppleSingleWithTheDataForkLast)
{
    Error e;
    WriteStream("f", Stream(kSingle, {{9, std::string(32, 'F')}, {2, "resource fork"}, {1, "data"}}), 3, e);
    ASSERT_FALSE(e.Test()) << Message(e);
    const std::string stream = ReadStream("f", e);
    ASSERT_FALSE(e.Test()) << Message(e);
    Parsed p = Parse(stream);
    EXPECT_EQ(p.magic, kSingle);
    EXPECT_EQ(p.ids, (std::vector<uint32_t>{9, 2, 1}));
    // Three rows again, so the data starts at 62. The data fork comes last, at 62 + 32 + 13 = 107.
    EXPECT_EQ(p.offsets, (std::vector<uint32_t>{62, 62 + 32, 62 + 32 + 13}));
    EXPECT_EQ(p.data, (std::vector<std::string>{std::string(32, 'F'), "resource fork", "data"}));
    // The 16 filler bytes at offset 8 are not kept: whatever was written there, the joined stream
    // has zeros.
    EXPECT_EQ(stream, Stream(kSingle, {{9, std::string(32, 'F')}, {2, "resource fork"}, {1, "data"}})
                          .replace(8, 16, std::string(16, '\0')));
}

TEST_F(AppleTest, AnAppleDoubleFileBesideAPlainDataFile)
{
    Put("f", "plain data");
    Put("%f", Stream(kDouble, {{2, "rsrc"}}));
    Error e;
    Parsed p = Parse(ReadStream("f", e));
    ASSERT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(p.magic, kSingle);
    EXPECT_EQ(p.ids, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(p.data, (std::vector<std::string>{"rsrc", "plain data"}));
}

TEST_F(AppleTest, LargeEntriesSpillToATemporaryFileAndComeOutWhole)
{
    std::string big(300000, '\0');
    // Without the second term the pattern would repeat after 256 bytes, and a block put back in
    // the wrong place could go unnoticed.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    Error e;
    WriteStream("f", Stream(kSingle, {{2, big}, {3, "after"}, {1, "d"}}), 4096, e);
    ASSERT_FALSE(e.Test()) << Message(e);
    Parsed p = Parse(Content("%f"));
    ASSERT_EQ(p.data.size(), 2u);
    // Compared inside EXPECT_TRUE, so a failure does not print 300000 bytes.
    EXPECT_TRUE(p.data[0] == big);
    EXPECT_EQ(p.data[1], "after");

    // Reading spills too; every temporary file is gone afterwards.
    Parsed back = Parse(ReadStream("f", e, 1000));
    ASSERT_FALSE(e.Test()) << Message(e);
    ASSERT_EQ(back.data.size(), 3u);
    EXPECT_TRUE(back.data[0] == big);
    std::unique_ptr<FileSys> tmp(FileSys::Create(FST_BINARY));
    tmp->SetPath(StrPtr(P("tmp").c_str()));
    std::unique_ptr<StrArray> left(tmp->ScanDir(nullptr));
    // Both the write and the read are over and their objects destroyed, so a file still here was
    // left behind by one of them.
    EXPECT_EQ(left->Count(), 0);
}

struct BadCase {
    const char *what;
    std::string stream;
    std::string message;
};

TEST_F(AppleTest, MalformedStreamsAreRefused)
{
    // 1000 empty entries, all with the same id, sit exactly at the limit. The next line makes one
    // too many.
    std::string thousand = Stream(kDouble, Entries(1000, {4, ""}));
    std::string many = Stream(kDouble, Entries(1001, {4, ""}));
    std::string cutInEntry = Stream(kSingle, {{2, "abc"}, {1, "data fork"}});
    // Takes 3 of the 9 bytes of the last entry, so the stream ends in the middle of it.
    cutInEntry.resize(cutInEntry.size() - 3);
    // The table reaches to 26 + 2 * 12 = 50. At 40 the first row is whole and the second has only
    // 2 of its 12 bytes.
    std::string cutInTable = Stream(kSingle, {{2, "abc"}, {1, "data fork"}}).substr(0, 40);
    std::string missingEntry = Stream(kSingle, {{2, "abc"}, {1, "data fork"}});
    // Removes all 9 bytes of the last entry: the table still promises it, but the stream stops
    // right after the first one.
    missingEntry.resize(missingEntry.size() - 9);

    const BadCase cases[] = {
        {"version 1", Stream(kSingle, {{1, "x"}}, 0x00010000), "Bad AppleSingle/Double header."},
        {"wrong magic", Stream(0x00051608, {{1, "x"}}), "Bad AppleSingle/Double header."},
        {"1001 entries", many, "Bad AppleSingle/Double header."},
        {"bytes after the last entry", Stream(kSingle, {{1, "x"}}) + "junk",
         "AppleSingle/Double corrupted."},
        {"cut inside an entry", cutInEntry, "Premature end of AppleSingle/Double data."},
        {"cut inside the table", cutInTable, "Premature end of AppleSingle/Double data."},
        {"cut before the last entry", missingEntry, "Premature end of AppleSingle/Double data."},
        {"truncated header", Stream(kSingle, {{1, "x"}}).substr(0, 10),
         "Premature end of AppleSingle/Double data."},
    };
    for (const BadCase &c : cases) {
        // Clears both files of the case before, or an old companion could fail the check that none
        // is left after an error.
        for (const char *name : {"a", "%a"})
            std::remove(P(name).c_str());
        Error e;
        WriteStream("a", c.stream, 7, e);
        ASSERT_TRUE(e.Test()) << c.what;
        EXPECT_EQ(Message(e), c.message) << c.what;
        EXPECT_FALSE(Exists("%a")) << c.what;
    }

    // 1000 entries are allowed.
    Error e;
    WriteStream("a", thousand, 4096, e);
    EXPECT_FALSE(e.Test()) << Message(e);
    // None of the entries is the data fork, so all 1000 belong in the companion.
    EXPECT_EQ(Parse(Content("%a")).ids.size(), 1000u);
}

TEST_F(AppleTest, AnEntryNoHandlerWantsIsFatal)
{
    Put("data", "");
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(StrPtr(P("data").c_str()));
    // Works on the file object without owning it. The order of the declarations makes the split go
    // first at the end, then the fork, then the file.
    DataFork fork(file.get());
    AppleForkSplit split;
    split.AddHandler(&fork);
    Error e;
    const std::string stream = Stream(kSingle, {{1, "ok"}, {2, "nobody"}});
    split.Write(stream.data(), static_cast<int>(stream.size()), &e);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(Message(e), "Missing AppleSingle/Double handler.");
    // Entries are passed on in stream order, so the first one had reached its file before the
    // second one failed.
    EXPECT_EQ(Content("data"), "ok");
}

TEST_F(AppleTest, MissingFilesAreReported)
{
    Error e;
    ReadStream("none", e);
    EXPECT_NE(Message(e).find("Unable to read AppleDouble Header."), std::string::npos) << Message(e);

    // Only the companion exists here. Its header can be read, so the error has to come from the
    // missing data file.
    Put("%lonely", Stream(kDouble, {{2, "rsrc"}}));
    Error e2;
    ReadStream("lonely", e2);
    EXPECT_NE(Message(e2).find("Unable to read AppleDouble Data."), std::string::npos) << Message(e2);
}

TEST_F(AppleTest, StatRenameAndUnlinkActOnBothFiles)
{
    Error e;
    WriteStream("f", Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 64, e);
    ASSERT_FALSE(e.Test());
    auto f = Apple("f");
    EXPECT_TRUE(f->Stat() & FSF_EXISTS);
    EXPECT_GT(f->StatModeTime(), 0);

    // The target is a plain file object that knows nothing of a companion. The rename must still
    // work out "%g" and move the second file there.
    std::unique_ptr<FileSys> plain(FileSys::Create(FST_BINARY));
    plain->SetPath(StrPtr(P("g").c_str()));
    f->Rename(plain.get(), &e);
    ASSERT_FALSE(e.Test()) << Message(e);
    EXPECT_FALSE(Exists("f"));
    EXPECT_FALSE(Exists("%f"));
    EXPECT_EQ(Content("g"), "data");
    EXPECT_EQ(Parse(Content("%g")).data, (std::vector<std::string>{"rsrc"}));

    auto g = Apple("g");
    g->Unlink(&e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_FALSE(Exists("g"));
    EXPECT_FALSE(Exists("%g"));
    // Asked of the same object that did the unlink: it must look again and not answer from before.
    EXPECT_EQ(g->Stat(), 0);
}

TEST_F(AppleTest, AnObjectOpenedTwiceDoesNotMixItsOpens)
{
    Error e;
    WriteStream("f", Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 64, e);
    auto f = Apple("f");
    std::string first, second;
    char buffer[256];
    f->Open(FOM_READ, &e);
    while (int n = f->Read(buffer, sizeof buffer, &e))
        first.append(buffer, static_cast<size_t>(n));
    f->Close(&e);
    // Reuses the object on purpose. Anything left from the first pass, such as a read position or
    // collected entries, would change the second result.
    f->Open(FOM_READ, &e);
    while (int n = f->Read(buffer, sizeof buffer, &e))
        second.append(buffer, static_cast<size_t>(n));
    // Needed beside the comparison below, which two empty results of failed reads would also pass.
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(first, second);
}

} // namespace fileioapple_test
