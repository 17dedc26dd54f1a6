/*
 * Checks the shared base of the file objects: how a type number is turned into a class, line-end
 * mode and permissions, how paths are stored and flagged, and how data is passed to a sink. The
 * static tables are tested directly. The rest runs on small classes derived from FileIOEmpty,
 * which has no disk behind it, so that only the base class's own behaviour shows. RecordingSink
 * and CleanupFile log the calls they receive, and the tests compare the logs to pin both the calls
 * and their order. Path flags depend on tunables and only gain bits, so tests set the tunable
 * first and use a fresh object where flags must start from nothing.
 */
#include "lib/sys/filesys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/tunables.h"

namespace filesys_test {

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

TEST(FileSysTypes, ClassTable)
{
    struct Case {
        int type;
        FileSysClass withLinks;
        FileSysClass withoutLinks;
    };
    // The two result columns differ only for symbolic link types. 0x0006 gives FSC_SYMLINK where
    // links work and falls back to FSC_BINARY where they do not. The line-end bits have no say, as
    // 0x3001 gives the same class as 0x0001.
    const Case cases[] = {
        {0x0001, FSC_BUFFER, FSC_BUFFER},
        {0x3001, FSC_BUFFER, FSC_BUFFER},
        {0x0002, FSC_BINARY, FSC_BINARY},
        {0x0022, FSC_BINARY, FSC_BINARY},       // exclusive create is a modifier
        {0x0142, FSC_BINARY, FSC_BINARY},
        {0x0402, FSC_COMPRESS, FSC_COMPRESS},   // any compression bit
        {0x0802, FSC_COMPRESS, FSC_COMPRESS},
        {0x0C02, FSC_COMPRESS, FSC_COMPRESS},
        {0x0C01, FSC_BUFFER, FSC_BUFFER},       // text keeps its class
        {0x0005, FSC_DIR, FSC_DIR},
        {0x0006, FSC_SYMLINK, FSC_BINARY},
        {0x0106, FSC_SYMLINK, FSC_BINARY},      // the executable bit does not select
        {0x0007, FSC_RESOURCE, FSC_RESOURCE},
        {0x000B, FSC_EMPTY, FSC_EMPTY},
        {0x000C, FSC_UNICODE, FSC_UNICODE},
        {0x000E, FSC_UTF16, FSC_UTF16},
        {0x000F, FSC_UTF8, FSC_UTF8},
        {0x0011, FSC_APPEND, FSC_APPEND},
        {0x0201, FSC_APPLE, FSC_APPLE},
        {0x0202, FSC_APPLE, FSC_APPLE},
        {0x0203, FSC_NONE, FSC_NONE},
        {0x0000, FSC_NONE, FSC_NONE},
        {3, FSC_NONE, FSC_NONE},
        {4, FSC_NONE, FSC_NONE},
        {8, FSC_NONE, FSC_NONE},
        {9, FSC_NONE, FSC_NONE},
        {10, FSC_NONE, FSC_NONE},
        {13, FSC_NONE, FSC_NONE},
        {16, FSC_NONE, FSC_NONE},
        {0x0012, FSC_NONE, FSC_NONE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FileSys::ClassOf(c.type, true), c.withLinks) << std::hex << c.type;
        EXPECT_EQ(FileSys::ClassOf(c.type, false), c.withoutLinks) << std::hex << c.type;
    }
    EXPECT_STREQ(FileSys::ClassName(FSC_COMPRESS), "FileIOCompress");
    EXPECT_STREQ(FileSys::ClassName(FSC_UTF16), "FileIOUTF16");
    // A type without a class has no name either, so a caller must check for null before printing.
    EXPECT_EQ(FileSys::ClassName(FSC_NONE), nullptr);
}

TEST(FileSysTypes, LineEndTable)
{
    struct Case {
        int type;
        FileLineEnd mode;
    };
    // The top four bits of the 16-bit type choose the mode: 1 is raw, 2 is CR, 4 is CR or CRLF.
    // Zero and the other values listed give CRLF. In 0x4C01 the compression bits are ignored and
    // the 4 still decides.
    const Case cases[] = {
        {0x0001, FLE_CRLF}, {0x1001, FLE_RAW},  {0x2001, FLE_CR},   {0x3001, FLE_CRLF},
        {0x4001, FLE_CRORCRLF}, {0x5001, FLE_CRLF}, {0x6001, FLE_CRLF}, {0x8001, FLE_CRLF},
        {0xF00C, FLE_CRLF}, {0x100F, FLE_RAW},  {0x4C01, FLE_CRORCRLF},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FileSys::LineEndOf(c.type), c.mode) << std::hex << c.type;
    EXPECT_EQ(FileSys::LineEndOf(0x5001), FileSys::LineEndOf(0x0001));
}

TEST(FileSysTypes, PermissionTable)
{
    struct Case {
        int perms;
        int mode;      // plain type
        int execMode;  // with the executable modifier
        bool writable;
    };
    // The executable modifier adds 0100 for FPM_RO, FPM_RW and FPM_ROO, as in 0400 becoming 0500.
    // FPM_RXO, FPM_RWO and FPM_RWXO are exact and ignore it, so FPM_RWO stays at 0600. Values
    // outside the set, here 6 and -1, act like FPM_RW.
    const Case cases[] = {
        {FPM_RO, 0400, 0500, false},  {FPM_RW, 0600, 0700, true},   {FPM_ROO, 0400, 0500, false},
        {FPM_RXO, 0500, 0500, false}, {FPM_RWO, 0600, 0600, true},  {FPM_RWXO, 0700, 0700, true},
        {6, 0600, 0700, true},        {-1, 0600, 0700, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FileSys::PermsMode(c.perms, FST_BINARY), c.mode) << c.perms;
        EXPECT_EQ(FileSys::PermsMode(c.perms, FST_BINARY | FST_M_EXEC), c.execMode) << c.perms;
        EXPECT_EQ(FileSys::PermsWritable(c.perms, FST_TEXT), c.writable) << c.perms;
        EXPECT_EQ(FileSys::PermsWritable(c.perms, FST_TEXT | FST_M_EXEC), c.writable) << c.perms;
    }
}

class FileSysPathTest : public ::testing::Test {
protected:
    void TearDown() override { Tunables::ResetAll(); }
};

// A file object with no disk behind it, to reach the shared bodies.
class BareFile : public FileIOEmpty {
public:
    int Flags() { return GetPathFlags(); }
};

TEST_F(FileSysPathTest, SetPathCheckedAt260And261Bytes)
{
    // Long path support has to be off, since with it on the length limit is not applied.
    Tunables::Set("filesys.windows.lfn=0");
    // "C:/" is 3 bytes and the filler 257, which makes 260. One more letter gives the first length
    // that is refused.
    const std::string at260 = "C:/" + std::string(257, 'a');
    const std::string at261 = at260 + "b";
    ASSERT_EQ(at260.size(), 260u);

    BareFile file;
    Error e;
    file.SetPathChecked(StrPtr(at260.c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Text(*file.Path()), at260);

    file.SetPathChecked(StrPtr(at261.c_str()), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgOs::NameTooLong));
    // The numeric code is pinned as well as the name, so a renumbered message shows up here.
    EXPECT_EQ(e.GetId(0)->code, static_cast<int>(0x3321000C));
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(Text(text), "Filename '" + at261 + "' is length 261 which exceeds the internal length limit of 260.");
    // The path is stored all the same.
    EXPECT_EQ(Text(*file.Path()), at261);

    // No Error given: nothing to report into.
    file.SetPathChecked(StrPtr(at261.c_str()), nullptr);

    // With long paths on, the long form serves the path and nothing is added.
    Tunables::ResetAll();
    // A fresh object is needed because flags are never cleared, and here they must come from this
    // one path.
    BareFile longFile;
    Error none;
    longFile.SetPathChecked(StrPtr(at261.c_str()), &none);
    EXPECT_FALSE(none.Test());
    EXPECT_EQ(longFile.Flags() & LFN_ENABLED, LFN_ENABLED);
}

TEST_F(FileSysPathTest, LongPathFlags)
{
    // The drive prefix has 3 bytes and the server and share prefix 15, so fillers of 253 and 241
    // bring both to 256, the first length that turns long path handling on.
    const std::string abs256 = "C:\\" + std::string(253, 'd');
    const std::string unc256 = "\\\\server\\share\\" + std::string(241, 'u');
    ASSERT_EQ(abs256.size(), 256u);
    ASSERT_EQ(unc256.size(), 256u);

    struct Case {
        const char *lfn;
        std::string path;
        int charset;
        int flags;
    };
    const Case cases[] = {
        {"1", "C:\\short\\path", CharSetApi::CS_NONE, 0},
        {"1", abs256, CharSetApi::CS_NONE, LFN_ENABLED},
        {"1", abs256.substr(0, 255), CharSetApi::CS_NONE, 0},
        {"1", unc256, CharSetApi::CS_NONE, LFN_ENABLED | LFN_UNC},
        {"1", "\\\\server\\share\\x", CharSetApi::CS_NONE, 0},
        {"1", "\\\\?\\C:\\x", CharSetApi::CS_NONE, LFN_ENABLED},
        {"1", "//./C:/x", CharSetApi::CS_NONE, LFN_ENABLED},
        {"1", "C:\\short", CharSetApi::CS_UTF8, LFN_UTF8},
        {"1", "relative" + std::string(300, 'r'), CharSetApi::CS_NONE, LFN_ENABLED},
        {"10", "C:\\short", CharSetApi::CS_NONE, LFN_ENABLED},
        {"10", "\\\\server\\share\\x", CharSetApi::CS_NONE, LFN_ENABLED | LFN_UNC},
        {"10", "rel", CharSetApi::CS_UTF16, LFN_ENABLED | LFN_UTF8},
        {"0", abs256, CharSetApi::CS_NONE, 0},
        {"0", unc256, CharSetApi::CS_UTF8, LFN_UTF8},
    };
    for (const Case &c : cases) {
        // Tunable and charset must be in place before SetPath, where the flags are worked out. The
        // object is made anew for each case, or bits from an earlier path would remain.
        Tunables::Set((std::string("filesys.windows.lfn=") + c.lfn).c_str());
        BareFile file;
        file.pathCharSet = c.charset;
        file.SetPath(StrPtr(c.path.c_str()));
        EXPECT_EQ(file.Flags(), c.flags) << c.lfn << " " << c.path.substr(0, 20) << " " << c.charset;
    }
}

TEST_F(FileSysPathTest, FlagsOnlyGainBits)
{
    const std::string abs256 = "C:\\" + std::string(253, 'd');
    BareFile file;
    file.SetPath(StrPtr(abs256.c_str()));
    EXPECT_EQ(file.Flags(), LFN_ENABLED);
    // A short path later keeps the flag; a path beginning with '-' is not examined.
    file.SetPath(StrPtr("C:\\x"));
    EXPECT_EQ(file.Flags(), LFN_ENABLED);

    BareFile dash;
    // With this charset an ordinary path would get LFN_UTF8, so the 0 below shows that "-" was
    // skipped altogether.
    dash.pathCharSet = CharSetApi::CS_UTF8;
    dash.SetPath(StrPtr("-"));
    EXPECT_EQ(dash.Flags(), 0);
    EXPECT_EQ(Text(*dash.Path()), "-");
    // Setting the path from the object's own buffer keeps it.
    dash.SetPath(*dash.Path());
    EXPECT_EQ(Text(*dash.Path()), "-");
}

TEST(FileSysCreate, EmptyFileNeverTouchesTheDisk)
{
    // mkdtemp writes the real name over the X characters, so this must be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/vx-filesys-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/empty.txt";

    std::unique_ptr<FileSys> file(FileSys::Create(FST_EMPTY | FST_M_EXEC));
    ASSERT_NE(file, nullptr);
    EXPECT_NE(dynamic_cast<FileIOEmpty *>(file.get()), nullptr);
    // The executable modifier does not affect the choice of class, but it is kept in the stored
    // type.
    EXPECT_EQ(file->GetType(), FST_EMPTY | FST_M_EXEC);
    EXPECT_TRUE(file->HasNoSink());

    file->SetPath(StrPtr(path.c_str()));
    Error e;
    file->Open(FOM_WRITE, &e);
    file->Write("data", 4, &e);
    file->Close(&e);
    file->Chmod(FPM_RO, &e);
    EXPECT_FALSE(e.Test());
    struct stat st;
    // Open, Write, Close and Chmod have all run without error, yet stat must still find nothing at
    // the path.
    EXPECT_NE(stat(path.c_str(), &st), 0);

    char buf[8];
    file->Open(FOM_READ, &e);
    EXPECT_EQ(file->Read(buf, sizeof buf, &e), 0);
    EXPECT_EQ(file->Stat(), FSF_EMPTY);
    // The root directory does exist, so an unchanged answer shows that Stat does not ask the disk.
    file->SetPath(StrPtr("/"));
    EXPECT_EQ(file->Stat(), FSF_EMPTY);
    EXPECT_EQ(file->StatModeTime(), 0);
    EXPECT_EQ(file->StatAccessTime(), 0);
    // The start value is neither 0 nor -1, so the check proves that QuerySize stored its answer.
    int64_t size = 7;
    file->QuerySize(size);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(file->StatReserved(), -1);
    EXPECT_EQ(file->Tell(), 0);
    EXPECT_TRUE(file->HasOwnerAccess(2));
    EXPECT_EQ(file->NativeHandle(), nullptr);
    EXPECT_FALSE(file->OpenFailedExistsOrDenied());
    rmdir(dir);

    EXPECT_NE(FileSys::CreateUnique(FST_EMPTY), nullptr);
}

TEST(FileSysCreate, TypesWithoutAClassGiveNull)
{
    // These are types for which ClassOf gives FSC_NONE. Create returns null for them and does not
    // fall back to a default class, so a caller with an unchecked type must test the result.
    for (int type : {0, 3, 4, 8, 9, 10, 13, 16, 0x12, 0x203})
        EXPECT_EQ(FileSys::Create(type), nullptr) << type;
}

TEST(FileSysCreate, MembersStartAsDocumented)
{
    // The object is built directly and not through Create, so its type is still the default
    // FST_TEXT although the class is derived from the empty one.
    BareFile file;
    EXPECT_EQ(file.GetType(), FST_TEXT);
    EXPECT_EQ(file.GetMode(), FOM_READ);
    EXPECT_EQ(file.perms, FPM_RW);
    EXPECT_EQ(file.modTime, 0);
    EXPECT_EQ(file.sizeHint, 0);
    EXPECT_EQ(file.GetMark(), 0);
    file.SetMark();
    EXPECT_EQ(file.GetMark(), 1);
    EXPECT_EQ(file.GetDigest(), nullptr);
    EXPECT_EQ(Text(*file.Path()), "");
    EXPECT_EQ(file.Flags(), 0);
    EXPECT_FALSE(file.IsDeleteOnClose());
    file.SetDeleteOnClose();
    EXPECT_TRUE(file.IsDeleteOnClose());
    file.ClearDeleteOnClose();
    EXPECT_FALSE(file.IsDeleteOnClose());
}

// Records the calls a sink receives.
class RecordingSink : public FileSysBuffer {
public:
    void Detach() override { calls.push_back("detach"); }
    void Open(const StrPtr *path, int mode, Error *e) override
    {
        // The call is logged before the refusal, so a failed open still appears in the list.
        calls.push_back("open " + Text(*path) + " " + std::to_string(mode));
        if (failOpen) {
            Refuse(e);
        }
    }
    void Write(const char *data, int length, Error *e) override
    {
        written.append(data, static_cast<size_t>(length));
        // Calls are counted apart from bytes, so a write of length 0 leaves a trace too.
        ++writes;
    }
    int Read(char *buffer, int length, Error *e) override
    {
        // The count is limited to what is left, so a reader gets a short last piece and then 0.
        // The 21 bytes used below come out of an 8-byte buffer as 8, 8 and 5.
        int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(length), toRead.size() - readPos));
        std::copy(toRead.data() + readPos, toRead.data() + readPos + n, buffer);
        readPos += static_cast<size_t>(n);
        return n;
    }
    void Close(Error *e) override { calls.push_back("close"); }
    void Seek(int64_t offset, Error *e) override { calls.push_back("seek " + std::to_string(offset)); }
    void SetSizeHint(int64_t size) override { calls.push_back("hint " + std::to_string(size)); }

    static void Refuse(Error *e) { e->Set(MsgOs::Sys) << "open for write" << "sink" << "refused"; }

    bool failOpen = false;
    std::vector<std::string> calls;
    std::string written;
    int writes = 0;
    std::string toRead;
    size_t readPos = 0;
};

// A binary-like object that forwards to its sink through the shared helpers.
class SinkFile : public FileIOEmpty {
public:
    // The sink is held by a bare pointer and stays the caller's, so it must outlive this object,
    // which calls it once more on destruction.
    explicit SinkFile(FileSysBuffer *s) { sink = s; }
    void Open(FileOpenMode m, Error *e) override { SinkOpen(m, e); }
    void Write(const char *data, int length, Error *e) override { SinkWrite(data, length, e); }
    int Read(char *buffer, int length, Error *e) override { return SinkRead(buffer, length, e); }
    void Seek(int64_t offset, Error *e) override { SinkSeek(offset, e); }
    void Close(Error *e) override { SinkClose(e); }
};

TEST(FileSysBuffer, RecordingSinkReceivesExactlyWhatWasWritten)
{
    // Declared outside the inner block so that it is still there to record the call made when the
    // file object is destroyed.
    RecordingSink sink;
    {
        SinkFile file(&sink);
        EXPECT_FALSE(file.HasNoSink());
        EXPECT_EQ(file.GetSink(), &sink);
        file.SetPath(StrPtr("C:/ws/file.bin"));
        file.sizeHint = 1000000;
        Error e;
        file.Open(FOM_WRITE, &e);
        EXPECT_EQ(file.GetMode(), FOM_WRITE);

        // Every byte value, NULs included, in uneven pieces, then a mebibyte.
        std::string expected;
        for (int i = 0; i < 256; ++i)
            expected.push_back(static_cast<char>(i));
        file.Write(expected.data(), 100, &e);
        // A write of no bytes is still handed on to the sink, which is why four writes are
        // expected below.
        file.Write(expected.data() + 100, 0, &e);
        file.Write(expected.data() + 100, 156, &e);
        std::string big(1 << 20, '\0');
        // Since 7 is odd, the low byte runs through all 256 values before it repeats, so data
        // shifted by anything but a multiple of 256 would be noticed.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + 3);
        file.Write(big.data(), static_cast<int>(big.size()), &e);
        expected += big;
        file.Seek(12345, &e);
        file.Close(&e);
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(sink.written == expected);
        // The counts were 100, 0, 156 and 1048576 bytes, and each call must arrive once, neither
        // split nor merged.
        EXPECT_EQ(sink.writes, 4);
        // The hint must come right after the open and before anything else. The 1 is the number of
        // FOM_WRITE, and the path reaches the sink unchanged.
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"open C:/ws/file.bin 1", "hint 1000000", "seek 12345", "close"}));

        // Reading comes from the sink too.
        sink.toRead = "content from the sink";
        file.Open(FOM_READ, &e);
        char buf[8];
        std::string read;
        int n;
        while ((n = file.Read(buf, sizeof buf, &e)) > 0)
            read.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(read, sink.toRead);
        // Dropping the entries from the second open leaves only what destruction adds. The file
        // was not closed again, and even so "detach" is the only call expected, with no "close".
        sink.calls.clear();
    }
    // The file object tells the sink once when it goes away and leaves it alive.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"detach"}));
}

TEST(FileSysBuffer, SizeHintFollowsOnlyASuccessfulOpen)
{
    RecordingSink sink;
    SinkFile file(&sink);
    file.SetPath(StrPtr("p"));
    Error e;
    file.Open(FOM_UWRITE, &e);  // a hint of 0 is told too
    sink.failOpen = true;
    Error failed;
    file.Open(FOM_RW, &failed);
    EXPECT_TRUE(failed.Test());
    // The refused open, mode 2, has no hint after it, while the successful one in mode 3 does.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"open p 3", "hint 0", "open p 2"}));
}

// Records the clean-up calls of the interrupt callback.
class CleanupFile : public FileIOEmpty {
public:
    // The entry also records whether an Error was passed, because the clean-up gives one to Close
    // and null to Unlink.
    void Close(Error *e) override { calls.push_back(e ? "close" : "close-null"); }
    void Unlink(Error *e) override { calls.push_back(e ? "unlink" : "unlink-null"); }
    static void RunInterruptCleanup(FileSys *f) { InterruptCleanup(f); }
    std::vector<std::string> calls;
};

TEST(FileSysLifecycle, InterruptCleanupRemovesOnlyDeleteOnCloseFiles)
{
    CleanupFile file;
    // Without the delete-on-close mark the callback must do nothing at all, not even close the
    // file.
    CleanupFile::RunInterruptCleanup(&file);
    EXPECT_TRUE(file.calls.empty());

    file.SetDeleteOnClose();
    CleanupFile::RunInterruptCleanup(&file);
    // The order matters: the file is closed before it is removed. Unlink gets no Error, so a
    // failed removal is not reported.
    EXPECT_EQ(file.calls, (std::vector<std::string>{"close", "unlink-null"}));

    file.calls.clear();
    file.ClearDeleteOnClose();
    // Cleanup, unlike the interrupt callback, closes the file even when the mark is off, and it
    // removes nothing here.
    file.Cleanup();
    EXPECT_EQ(file.calls, (std::vector<std::string>{"close"}));
}

} // namespace filesys_test
