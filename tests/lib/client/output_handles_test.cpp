/*
 * Checks objects that a HandleTable keeps under a name, along with the digest-name lookup and the
 * test for when a stored file's size can stand for its content's size. The handle objects do much
 * of their work in their destructors, such as removing files or printing statistics, so these
 * tests put the owner in an inner scope and look at the disk or the hook after it closes. Case
 * mode, tunables and the log hook are global to the process, so a test that changes one puts it
 * back before it ends.
 */
#include "lib/client/clienthandles.h"
#include "lib/client/clientsupport.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/support/error.h"
#include "lib/support/handle.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace output_handles_test {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        // On failure path stays empty, which a test can check before using it.
        char templ[] = "/tmp/vx-output-XXXXXX";
        if (mkdtemp(templ))
            path = templ;
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Any failure of stat counts as absence, not just a missing file.
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A written file that removes itself when its object is deleted.
FileSys *MakeTempFile(const std::string &path, const char *content)
{
    FileSys *f = FileSys::Create(FST_BINARY);
    f->SetPath(StrPtr(path.c_str()));
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write(content, static_cast<int>(std::strlen(content)), &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    // Marked after Close, so the file is still on disk when the caller gets it and goes when the
    // object is deleted.
    f->SetDeleteOnClose();
    return f;
}

TEST(ClientTempFilesTest, TakeGivesTheFileOnceAndDeleteRemovesTheRest)
{
    TempDir dir;
    // With an empty path the names below would become /a.map and /b.map in the root directory.
    ASSERT_FALSE(dir.path.empty());
    std::string a = dir.path + "/a.map", b = dir.path + "/b.map";
    {
        HandleTable handles;
        // The table owns this object once it is installed, so the test never deletes it.
        auto *temps = new ClientTempFiles;
        Error e;
        handles.Install(ClientTempFiles::HandleName, temps, &e);
        ASSERT_FALSE(e.Test());

        // Add takes over the FileSys and returns its index, counting from 0.
        EXPECT_EQ(temps->Add("//ws/a.c", MakeTempFile(a, "map a")), 0);
        EXPECT_EQ(temps->Add("//ws/b.c", MakeTempFile(b, "map b")), 1);
        EXPECT_EQ(temps->Count(), 2);

        // Take passes ownership to the caller: the entry leaves the table, Count drops from 2 to
        // 1, and the delete below is the caller's duty.
        FileSys *taken = temps->Take("//ws/a.c");
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(std::string(taken->Path()->Text()), a);
        EXPECT_EQ(temps->Take("//ws/a.c"), nullptr);  // only once
        EXPECT_EQ(temps->Take("//ws/none.c"), nullptr);
        EXPECT_EQ(temps->Count(), 1);
        delete taken;
        EXPECT_FALSE(Exists(a));
        EXPECT_TRUE(Exists(b));
    }
    // The handle table deleted the object, which deleted the file left in it.
    EXPECT_FALSE(Exists(b));
}

TEST(ClientTempFilesTest, PathsFollowTheCaseMode)
{
    TempDir dir;
    int saved = StrPtr::caseMode;
    struct Case {
        int mode;
        // Hybrid mode looks up paths like the case-sensitive mode; just the insensitive mode finds
        // //ws/dir/file.c under //ws/Dir/File.c.
        bool foundOtherCase;
    } cases[] = {
        { StrPtr::CaseSensitive, false },
        { StrPtr::CaseInsensitive, true },
        { StrPtr::CaseHybrid, false },
    };
    for (const Case &c : cases) {
        StrPtr::caseMode = c.mode;
        ClientTempFiles temps;
        // The same file name serves every round, because temps goes at the end of the round and
        // removes its file.
        temps.Add("//ws/Dir/File.c", MakeTempFile(dir.path + "/x", "x"));
        EXPECT_EQ(temps.Find("//ws/dir/file.c") != nullptr, c.foundOtherCase) << c.mode;
        EXPECT_NE(temps.Find("//ws/Dir/File.c"), nullptr) << c.mode;
    }
    StrPtr::caseMode = saved;
}

TEST(ClientTempFilesTest, ALaterFileForThePathReplacesTheEntry)
{
    TempDir dir;
    std::string first = dir.path + "/1", second = dir.path + "/2";
    {
        ClientTempFiles temps;
        temps.Add("p", MakeTempFile(first, "1"));
        // Adding the same path again changes what Take finds, but does not delete the earlier file
        // or give up ownership of it.
        temps.Add("p", MakeTempFile(second, "2"));
        FileSys *f = temps.Take("p");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(f->Path()->Text()), second);
        delete f;
        // The first file is still owned and goes with the object.
        EXPECT_TRUE(Exists(first));
    }
    EXPECT_FALSE(Exists(first));
}

// A failure recorded on a handle object is still known after the object went:
// the acknowledgement that looks at the handle then declines.
TEST(HandleObjectsTest, FailureSurvivesTheObject)
{
    HandleTable handles;
    Error e;
    auto *var = new ClientVarHandle;
    handles.Install("v1", var, &e);
    handles.Install(CDCStats::HandleName, new CDCStats, &e);
    ASSERT_FALSE(e.Test());

    var->SetError();
    // The delete has to empty the slot as well, or Get would return a dangling pointer and the
    // table would delete the object a second time at the end of the test.
    delete var;  // as a handler does once the assembly is consumed
    EXPECT_EQ(handles.Get("v1", &e), nullptr);
    EXPECT_TRUE(e.Test());  // "deleted handled!"
    // Cleared so that the later checks and calls do not start from the error Get has just set.
    e.Clear();
    // Asking also resets the record, so a second call for the same name gives 0. A caller that
    // needs the answer twice must keep it.
    EXPECT_NE(handles.AnyErrors("v1"), 0);
    EXPECT_EQ(handles.AnyErrors("v1"), 0);  // reported once

    // An object that went without failing leaves a clean slot.
    auto *ok = new ClientVarHandle;
    handles.Install("v2", ok, &e);
    delete ok;
    EXPECT_EQ(handles.AnyErrors("v2"), 0);

    EXPECT_NE(dynamic_cast<CDCStats *>(handles.Get(CDCStats::HandleName, &e)), nullptr);
}

// The saving is fileBytes less mapBytes and chunkBytes. 100000 - 2000 - 8000 gives 90000 fewer;
// 1000 - 2000 - 8000 gives -9000, printed without its sign as 9000 more; an exact 0 takes the
// "more" wording.
TEST(HandleObjectsTest, CDCStatsFormat)
{
    struct Case {
        int64_t fileBytes, mapBytes, chunkBytes;
        const char *saving;
    } cases[] = {
        { 100000, 2000, 8000, "90000 fewer bytes transferred\n" },
        { 1000, 2000, 8000, "9000 more bytes transferred\n" },
        { 5000, 0, 5000, "0 more bytes transferred\n" },
    };
    for (const Case &c : cases) {
        CDCStats stats;
        stats.filesRebuilt = 2;
        stats.fileBytes = c.fileBytes;
        stats.chunkMaps = 3;
        stats.chunkMapBytes = c.mapBytes;
        stats.chunkMessages = 4;
        stats.chunkBytes = c.chunkBytes;
        // Milliseconds are printed as seconds with two decimals, so 1234 becomes 1.23s.
        stats.processingMs = 1234;
        StrBuf out;
        stats.Format(out);
        std::string expected = "Delta Transfer stats:\nfiles/chunkmaps/chunks count+bytes:\n2+" +
                               std::to_string(c.fileBytes) + " 3+" + std::to_string(c.mapBytes) +
                               " 4+" + std::to_string(c.chunkBytes) + "\n" + c.saving +
                               "Processing time: 1.23s\n";
        EXPECT_EQ(std::string(out.Text()), expected);
    }
}

// Gathers debug output in memory. Text is written into the buffer that Buffer returns, and
// LineComplete appends it to text by length. LineComplete does not empty buf.
class LineHook : public DebugOutputHook {
public:
    std::string text;
    void LineComplete() override { text.append(buf.Text(), buf.ULength()); }
    StrBuf &Buffer() override { return buf; }

private:
    StrBuf buf;
};

// The statistics are printed when the object goes, and only from trace
// level 3 of the dltxfer category.
TEST(HandleObjectsTest, CDCStatsPrintedAtTheEnd)
{
    // Level 2 is just below the threshold and level 3 is on it, so the pair pins the exact limit.
    for (int level : { 2, 3 }) {
        Tunables::ResetAll();
        Tunables::Set(("dltxfer=" + std::to_string(level)).c_str());
        LineHook hook;
        DebugLog::SetHook(&hook);
        {
            // Closing this scope destroys the table and with it the statistics, which is what
            // triggers the printing. The hook must already be set by then.
            HandleTable handles;
            Error e;
            auto *stats = new CDCStats;
            stats->filesRebuilt = 1;
            handles.Install(CDCStats::HandleName, stats, &e);
        }
        // The hook is a local object, so it has to be unhooked before the round ends or the log
        // would keep a dangling pointer.
        DebugLog::SetHook(nullptr);
        Tunables::ResetAll();
        if (level < 3)
            EXPECT_EQ(hook.text, "");
        else
            EXPECT_EQ(hook.text.rfind("Delta Transfer stats:\nfiles/chunkmaps/chunks count+bytes:\n1+0 ", 0), 0u)
                << hook.text;
    }
}

// The whole name must match, so neither the shorter "md" nor the longer "md55" is taken for md5.
// Letter case counts according to the global StrPtr::caseMode, hence the second half under the
// insensitive mode.
TEST(ClientSupportTest, DigestKindFromName)
{
    int saved = StrPtr::caseMode;
    StrPtr::caseMode = StrPtr::CaseSensitive;
    EXPECT_EQ(DigestKindFromName("md5"), CDK_MD5);
    EXPECT_EQ(DigestKindFromName("GitText"), CDK_GITTEXT);
    EXPECT_EQ(DigestKindFromName("GitBinary"), CDK_GITBINARY);
    EXPECT_EQ(DigestKindFromName("sha256"), CDK_SHA256);
    EXPECT_EQ(DigestKindFromName("MD5"), CDK_NONE);
    EXPECT_EQ(DigestKindFromName("md"), CDK_NONE);
    EXPECT_EQ(DigestKindFromName("md55"), CDK_NONE);
    EXPECT_EQ(DigestKindFromName(""), CDK_NONE);
    StrPtr::caseMode = StrPtr::CaseInsensitive;
    EXPECT_EQ(DigestKindFromName("MD5"), CDK_MD5);
    EXPECT_EQ(DigestKindFromName("gittext"), CDK_GITTEXT);
    EXPECT_EQ(DigestKindFromName("SHA256"), CDK_SHA256);
    StrPtr::caseMode = saved;
}

// The sizes agree when the bytes are stored unchanged. Text qualifies with plain LF line ends and
// no converter: CRLF adds a byte per line, and a charset conversion can change the length. For
// binary files a converter makes no difference.
TEST(ClientSupportTest, StoredSizeIsContentSize)
{
    CharSetCvt cvt;
    struct Case {
        int type;
        bool withCvt;
        bool expected;
    } cases[] = {
        { FST_BINARY, false, true },
        { FST_BINARY, true, true },
        { FST_BINARY | FST_M_EXEC, false, true },
        { FST_SYMLINK, false, true },
        { FST_EMPTY, false, true },
        { FST_TEXT | FST_L_LF, false, true },
        { FST_TEXT | FST_L_LF, true, false },
        { FST_TEXT, false, false },              // local line ends
        { FST_TEXT | FST_L_CRLF, false, false },
        { FST_TEXT | FST_L_LFCRLF, false, false },
        { FST_RESOURCE, false, false },
        { FST_UNICODE, false, false },
        { FST_UTF16 | FST_L_LF, false, false },
        { FST_UTF8, false, false },
        { FST_APPLEFILE, false, false },
        { FST_APPLETEXT | FST_L_LF, false, false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(StoredSizeIsContentSize(c.type, c.withCvt ? &cvt : nullptr), c.expected)
            << std::hex << c.type << " cvt " << c.withCvt;
}

} // namespace output_handles_test
