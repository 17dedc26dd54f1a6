// FileIOBinary: open modes, exclusive creation, size hints, the sink, standard
// streams for "-", and what the close applies.

#include "lib/sys/fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileiotesthelp.h"
#include "lib/support/datetime.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/sys/nativefile.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"

namespace fileiobinary_test {

using fileiotest::Str;
using fileiotest::Text;

// Adds nothing to the base fixture; it gives these tests a suite name of their own. Results are
// checked on disk by path as well as through the object that wrote them.
class FileIOBinaryTest : public fileiotest::FileIOFixture {};

TEST_F(FileIOBinaryTest, FactoryMakesBinaryAndResourceObjects)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    EXPECT_NE(dynamic_cast<FileIOBinary *>(f.get()), nullptr);
    // The exclusive-create flag changes how a file opens, not which class is made, so both
    // creations must pass the same cast.
    std::unique_ptr<FileSys> x(FileSys::Create(FST_BINARY | FST_M_EXCL));
    EXPECT_NE(dynamic_cast<FileIOBinary *>(x.get()), nullptr);
    std::unique_ptr<FileSys> r(FileSys::Create(FST_RESOURCE));
    EXPECT_NE(dynamic_cast<FileIOResource *>(r.get()), nullptr);
    EXPECT_EQ(r->GetType(), FST_RESOURCE);
}

// One row of the open table. The label is read only when opens is false, so the rows that open can
// leave it null.
struct ModeCase {
    FileOpenMode mode;
    bool exists;
    bool opens;
    const char *after;   // content after writing "NEW" and closing
    const char *label;   // of the failure
};

TEST_F(FileIOBinaryTest, OpenModeTable)
{
    // "old content" is 11 bytes. Writing "NEW" through FOM_RW replaces the first three and keeps
    // the rest, giving "NEW content", while FOM_WRITE and FOM_UWRITE empty the file first and
    // leave just "NEW".
    const ModeCase cases[] = {
        {FOM_READ, true, true, "old content", nullptr},
        {FOM_READ, false, false, "<missing>", "open for read"},
        {FOM_WRITE, true, true, "NEW", nullptr},
        {FOM_WRITE, false, true, "NEW", nullptr},
        {FOM_RW, true, true, "NEW content", nullptr},
        {FOM_RW, false, true, "NEW", nullptr},
        {FOM_UWRITE, true, true, "NEW", nullptr},
        {FOM_UWRITE, false, true, "NEW", nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new name per row keeps a file left by an earlier row from turning a "missing" case
        // into an existing one.
        const std::string path = P("f" + std::to_string(n++));
        SCOPED_TRACE(path + " mode " + std::to_string(c.mode) + (c.exists ? " existing" : " missing"));
        if (c.exists)
            Make(path, "old content");
        auto f = File(path);
        Error e;
        f->Open(c.mode, &e);
        EXPECT_EQ(!e.Test(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(Text(e), std::string(c.label) + ": " + path +
                                   ": The system cannot find the file specified.");
            // A missing file is neither "exists" nor "denied", so this query must stay false
            // although the open failed.
            EXPECT_FALSE(f->OpenFailedExistsOrDenied());
            continue;
        }
        EXPECT_NE(f->NativeHandle(), nullptr);
        if (c.mode == FOM_READ) {
            char buf[64];
            // The buffer is larger than the 11-byte file, so one read takes it all and the next
            // returns 0. An end of file that set an error would show in the check after the close.
            EXPECT_EQ(f->Read(buf, sizeof buf, &e), 11);
            EXPECT_EQ(f->Tell(), 11);
            EXPECT_EQ(f->Read(buf, sizeof buf, &e), 0);  // the end, no message
        } else {
            f->Write("NEW", 3, &e);
            EXPECT_EQ(f->Tell(), 3);
        }
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(f->NativeHandle(), nullptr);
        EXPECT_EQ(Content(path), c.after);
    }
}

// With the same perms and modTime set in all three modes, only FOM_WRITE may apply them at the
// close. FOM_RW and FOM_UWRITE must leave the file writable with its natural time.
TEST_F(FileIOBinaryTest, CloseAppliesPermissionsAndTimeOnlyAfterWrite)
{
    // A fixed moment in the past, so the time of a file written just now can't equal it by chance.
    const int64_t when = 1600000000;
    for (FileOpenMode m : {FOM_WRITE, FOM_RW, FOM_UWRITE}) {
        const std::string path = P("m" + std::to_string(m));
        auto f = File(path);
        f->perms = FPM_RO;
        f->modTime = when;
        Error e;
        f->Open(m, &e);
        f->Write("x", 1, &e);
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (m == FOM_WRITE) {
            EXPECT_EQ(st.st_mode & 0222, 0u);
            EXPECT_EQ(st.st_mtime, when);
        } else {
            EXPECT_EQ(st.st_mode & 0200, 0200u) << m;
            EXPECT_NE(st.st_mtime, when) << m;
        }
    }
    // Closing twice, or a closed object, does nothing.
    auto f = File(P("m1"));
    Error e;
    f->Close(&e);
    EXPECT_FALSE(e.Test());
}

TEST_F(FileIOBinaryTest, NewFilesArePrivate)
{
    auto f = File(P("new"));
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Close(&e);
    // The mask 077 picks out the group and other bits; all six must be clear.
    EXPECT_EQ(Mode(P("new")) & 077, 0u);
}

// A new file of an executable type starts from owner mode 0700: the
// executable bit stays when the perms make it read-only, by the create
// itself (exclusive, small) or by the close.
TEST_F(FileIOBinaryTest, NewFilesOfExecutableTypesAreExecutable)
{
    // The mode column is the result before the process's creation mask is taken off. FPM_RO
    // removes the owner's write bit and leaves the execute bit: 0700 becomes 0500, and 0600
    // becomes 0400.
    const struct {
        int type;
        int extraFlags;
        int perms;
        mode_t mode;
    } rows[] = {
        {FST_BINARY, 0, FPM_RW, 0600},        {FST_BINARY, 0, FPM_RO, 0400},
        {FST_BINARY | FST_M_EXEC, 0, FPM_RW, 0700}, {FST_BINARY | FST_M_EXEC, 0, FPM_RO, 0500},
        {FST_BINARY | FST_M_EXEC, FST_M_EXCL, FPM_RO, 0500}, {FST_TEXT | FST_M_EXEC, 0, FPM_RO, 0500},
        {FST_TEXT | FST_M_EXEC, FST_M_EXCL, FPM_RW, 0700},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(n);
        const std::string path = P("x" + std::to_string(n++));
        auto f = File(path, row.type | row.extraFlags);
        f->perms = row.perms;
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("x\n", 2, &e);
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        // Masking the expected value lets the test pass under any creation mask: with a mask of
        // 0100, for example, a row of 0500 expects 0400.
        EXPECT_EQ(Mode(path) & 07777, row.mode & ~static_cast<mode_t>(plat::FileCreationMask()));
    }
}

TEST_F(FileIOBinaryTest, ExclusiveCreateOfAnExistingFileFailsAndLeavesIt)
{
    const std::string path = P("taken");
    Make(path, "keep me");
    {
        auto f = File(path, FST_BINARY | FST_M_EXCL);
        // Asked for before the open, as a caller with a temporary file would do. The failed create
        // has to cancel it, because the file at this path belongs to someone else.
        f->SetDeleteOnClose();
        Error e;
        f->Open(FOM_WRITE, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(Text(e), "open for write: " + path + ": The file exists.");
        EXPECT_TRUE(f->OpenFailedExistsOrDenied());
        EXPECT_FALSE(f->IsDeleteOnClose());
    }  // destroying the object must not remove the file
    EXPECT_EQ(Content(path), "keep me");

    // A new name is created.
    auto g = File(P("fresh"), FST_BINARY | FST_M_EXCL);
    Error e;
    g->Open(FOM_WRITE, &e);
    EXPECT_FALSE(e.Test());
    g->Close(&e);
    EXPECT_TRUE(Exists(P("fresh")));

    // Denied counts too: a read-only file opened for writing.
    Make(P("ro"), "x", 0444);
    auto h = File(P("ro"));
    Error d;
    h->Open(FOM_WRITE, &d);
    EXPECT_TRUE(d.Test());
    EXPECT_TRUE(h->OpenFailedExistsOrDenied());
    EXPECT_EQ(Text(d), "open for write: " + P("ro") + ": Access is denied.");
}

TEST_F(FileIOBinaryTest, SizeHintSetsTheLengthBeforeTheContent)
{
    const std::string path = P("hinted");
    auto f = File(path);
    f->sizeHint = 1000000;
    Error e;
    f->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The length is there right after the open, before any write, and the position still has to be
    // 0 so that the content starts at the beginning.
    EXPECT_EQ(Size(path), 1000000);
    EXPECT_EQ(f->Tell(), 0);
    f->Write("head", 4, &e);
    f->Close(&e);
    EXPECT_EQ(Size(path), 1000000);
    // The length 5 is passed because a plain literal would end at the zero byte. That fifth byte
    // shows that the hinted space after "head" reads as zero, and the size check above shows that
    // the close doesn't trim it.
    EXPECT_EQ(Content(path).substr(0, 5), std::string("head\0", 5));
}

TEST_F(FileIOBinaryTest, SizeHintWithinOneBufferLeavesTheLengthToTheContent)
{
    const std::string path = P("small");
    auto f = File(path);
    // The boundary case: a hint of exactly one buffer must not set the length. If it did, the file
    // would keep zero bytes after "head", since the close doesn't cut a hinted file back.
    f->sizeHint = FileSys::BufferSize();
    Error e;
    f->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Size(path), 0);
    f->Write("head", 4, &e);
    f->Close(&e);
    EXPECT_EQ(Content(path), "head");
}

// A sink that records what reaches it.
class RecordingSink : public FileSysBuffer {
public:
    void Detach() override { calls += "detach;"; }
    void Open(const StrPtr *path, int mode, Error *e) override
    {
        calls += "open " + Str(*path) + " " + std::to_string(mode) + ";";
    }
    void Write(const char *data, int length, Error *e) override { written.append(data, length); }
    int Read(char *buffer, int length, Error *e) override
    {
        // Hands out at most what is left and removes it from the source, so repeated reads move on
        // and finally return 0. A request for 32 bytes gets the 13 of "from the sink".
        int n = std::min<int>(length, static_cast<int>(source.size()));
        source.copy(buffer, static_cast<size_t>(n));
        source.erase(0, static_cast<size_t>(n));
        return n;
    }
    void Close(Error *e) override { calls += "close;"; }
    void Seek(int64_t offset, Error *e) override { calls += "seek " + std::to_string(offset) + ";"; }
    void SetSizeHint(int64_t size) override { calls += "hint " + std::to_string(size) + ";"; }

    // Calls are joined into one string so that a single comparison checks their order and
    // arguments. Data goes to the separate string below, and reads leave no entry here.
    std::string calls;
    std::string written;
    std::string source = "from the sink";
};

TEST_F(FileIOBinaryTest, SinkTakesOpenWriteReadSeekAndClose)
{
    // Declared before the file object so that it outlives it; the file object still calls into the
    // sink when it lets go.
    RecordingSink sink;
    const std::string path = P("never");
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY, &sink));
        f->SetPath(StrPtr(path.c_str()));
        f->sizeHint = 1000000;
        f->perms = FPM_RO;
        MD5 md5;
        f->SetDigest(&md5);
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("abc", 3, &e);
        f->Seek(7, &e);
        char buf[32];
        // The object is open for writing, yet the read is served by the sink. These 13 bytes must
        // stay out of the digest, whose expected value covers the written "abc" alone.
        EXPECT_EQ(f->Read(buf, sizeof buf, &e), 13);
        f->Close(&e);
        EXPECT_FALSE(e.Test());
        StrBuf hex;
        ASSERT_TRUE(md5.Final(hex));
        EXPECT_EQ(Str(hex), "900150983CD24FB0D6963F7D28E17F72");  // md5("abc")
    }
    // Compared after the inner block, when the file object is gone and the detach has been
    // recorded. The hint follows the open although sizeHint was set earlier, and the perms cause
    // no call at all.
    EXPECT_EQ(sink.calls, "open " + path + " 1;hint 1000000;seek 7;close;detach;");
    EXPECT_EQ(sink.written, "abc");
    EXPECT_FALSE(Exists(path));
}

TEST_F(FileIOBinaryTest, DigestCoversWhatIsReadAndWritten)
{
    const std::string path = P("d");
    auto f = File(path);
    MD5 md5;
    f->SetDigest(&md5);
    Error e;
    f->Open(FOM_WRITE, &e);
    f->sizeHint = 0;
    // Two writes must give the same digest as one write of "abc", so the digest has to run on
    // across calls.
    f->Write("ab", 2, &e);
    f->Write("c", 1, &e);
    f->Close(&e);
    StrBuf hex;
    ASSERT_TRUE(md5.Final(hex));
    EXPECT_EQ(Str(hex), "900150983CD24FB0D6963F7D28E17F72");

    MD5 again;
    // A fresh digest is attached before the same object is opened again, since the first one has
    // already been finished.
    f->SetDigest(&again);
    f->Open(FOM_READ, &e);
    // Two bytes are too few for the three-byte file, so the loop sees 2, 1 and then 0, and the
    // digest again spans several calls.
    char buf[2];
    while (f->Read(buf, sizeof buf, &e) > 0) {
    }
    f->Close(&e);
    ASSERT_TRUE(again.Final(hex));
    EXPECT_EQ(Str(hex), "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(FileIOBinaryTest, OperationsWithoutAnOpenHandleFail)
{
    auto f = File(P("x"));
    Error e;
    char buf[4];
    // A read without a handle returns -1, not 0, so a caller can tell it from the end of the file.
    EXPECT_EQ(f->Read(buf, 4, &e), -1);
    EXPECT_EQ(Text(e), "Read: " + P("x") + ": The handle is invalid.");
    Error w;
    f->Write("x", 1, &w);
    EXPECT_EQ(Text(w), "Write: " + P("x") + ": The handle is invalid.");
    Error s;
    f->Seek(1, &s);
    EXPECT_EQ(Text(s), "Seek: " + P("x") + ": The handle is invalid.");
}

TEST_F(FileIOBinaryTest, SeekTellAndSize)
{
    const std::string path = P("s");
    Make(path, "0123456789");
    auto f = File(path);
    Error e;
    f->Open(FOM_RW, &e);
    // Reads and writes share one position: the seek to 4 reads '4' and leaves 5, so the "X"
    // replaces the '5'. Nothing is added, which is why the size stays 10.
    f->Seek(4, &e);
    EXPECT_EQ(f->Tell(), 4);
    char c;
    EXPECT_EQ(f->Read(&c, 1, &e), 1);
    EXPECT_EQ(c, '4');
    EXPECT_EQ(f->Tell(), 5);
    f->Write("X", 1, &e);
    EXPECT_EQ(f->GetSize(), 10);
    int64_t size = 0;
    f->QuerySize(size);
    EXPECT_EQ(size, 10);
    f->Close(&e);
    EXPECT_EQ(Content(path), "01234X6789");
    auto missing = File(P("none"));
    EXPECT_EQ(missing->GetSize(), -1);
}

TEST_F(FileIOBinaryTest, InjectedReadAndWriteFailuresAreReported)
{
    const std::string path = P("f");
    Make(path, "abc");
    auto f = File(path);
    Error e;
    f->Open(FOM_RW, &e);
    // Set after the open, so the fault meets the read below and not an earlier step.
    plat::InjectFault(plat::FileOp::Read, plat::ERROR_IO_DEVICE);
    char buf[4];
    EXPECT_EQ(f->Read(buf, 4, &e), -1);
    EXPECT_EQ(Text(e), "read: " + path + ": The request could not be performed because of an I/O device error.");
    Error w;
    plat::InjectFault(plat::FileOp::Write, plat::ERROR_DISK_FULL);
    f->Write("x", 1, &w);
    EXPECT_EQ(Text(w), "write: " + path + ": There is not enough space on the disk.");
    // Neither the failed read nor the failed write may move the position.
    EXPECT_EQ(f->Tell(), 0);
    f->Close(&e);
}

TEST_F(FileIOBinaryTest, DeleteOnCloseRemovesTheFileWithTheObject)
{
    const std::string path = P("temp");
    {
        // There is no explicit close in this block; destroying the open object has to both close
        // and remove the file.
        auto f = File(path);
        f->SetDeleteOnClose();
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("x", 1, &e);
    }
    EXPECT_FALSE(Exists(path));
    {
        auto f = File(path);
        f->SetDeleteOnClose();
        Error e;
        f->Open(FOM_WRITE, &e);
        // Withdrawing the request before the object goes must keep the file. The first half left
        // nothing at this path, so its existence afterwards comes from this block.
        f->ClearDeleteOnClose();
    }
    EXPECT_TRUE(Exists(path));
}

// --- "-": standard input and output, in a child process ------------------------

// The child's part: runs only when the parent starts this program for it.
// A temporary file beside a new target, made without a name: CloseAs puts it
// at the target whole (content, time, read-only), with nothing else left in
// the folder; a target that appeared since is replaced as by a rename; an
// object dropped without CloseAs leaves nothing. Binary and buffered text
// (whose content reaches the file only at the close). A folder named in other
// letters than on disk is found all the same.
TEST_F(FileIOBinaryTest, UnnamedTemporaryFileAppearsOnlyAtItsTarget)
{
    enum Ending { CLOSE_AS, TARGET_APPEARS, DROPPED, FOLDER_IN_OTHER_LETTERS };
    const int64_t when = 1600000000;
    int n = 0;
    for (int type : { FST_BINARY, FST_TEXT }) {
        for (Ending ending : { CLOSE_AS, TARGET_APPEARS, DROPPED, FOLDER_IN_OTHER_LETTERS }) {
            const std::string name = "d" + std::to_string(n++);
            // Each case gets its own folder, so the listings below show what this case left and
            // nothing from another.
            const std::string dir = P(name);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            // For the fourth binary case the folder on disk is "d3" while the target is named
            // "D3/target.txt".
            const std::string targetPath = (ending == FOLDER_IN_OTHER_LETTERS ? P("D" + name.substr(1)) : dir) + "/target.txt";
            SCOPED_TRACE(targetPath + " type " + std::to_string(type));
            auto target = File(targetPath, type);
            auto temp = File(targetPath + ".x", type);
            temp->NameTempBeside(targetPath.c_str());
            temp->SetDeleteOnClose();
            temp->perms = FPM_RO;
            temp->modTime = when;
            // Requested before the open, with the name, perms and time already set. The empty
            // listing further down confirms that the file has no name even after it was written.
            EXPECT_TRUE(temp->CreateUnnamed());
            Error e;
            temp->Open(FOM_WRITE, &e);
            temp->Write("new\n", 4, &e);
            ASSERT_FALSE(e.Test()) << Text(e);
            std::vector<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
            EXPECT_TRUE(names.empty()) << names.size();
            if (ending == DROPPED) {
                temp.reset();
            } else {
                // The target that turns up is read-only, so the replacement must not depend on
                // being able to write to the old file.
                if (ending == TARGET_APPEARS)
                    Make(targetPath, "old", 0444);
                temp->CloseAs(target.get(), &e);
                ASSERT_FALSE(e.Test()) << Text(e);
                // Delete-on-close is still set from before; destroying the object after CloseAs
                // must not take the finished target with it.
                temp.reset();
            }
            names.clear();
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
            if (ending == DROPPED) {
                EXPECT_TRUE(names.empty());
                continue;
            }
            EXPECT_EQ(names, std::vector<std::string>{ "target.txt" });
            // Text lines end as this platform's text files do.
            const std::string onDisk = dir + "/target.txt";
            // The text type turns the 4 bytes written into 5, and the binary type stores them
            // unchanged.
            EXPECT_EQ(Content(onDisk), type == FST_TEXT ? "new\r\n" : "new\n");
            EXPECT_EQ(Mode(onDisk) & 0222, 0u);
            struct stat st;
            ASSERT_EQ(stat(onDisk.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, when);
        }
    }
}

TEST(FileIOStdioChildEntry, CopiesStandardInputToOutput)
{
    // In an ordinary run the variable is unset and the test skips, so it never waits on the real
    // standard input.
    if (!std::getenv("VX_FILEIO_STDIO_CHILD"))
        GTEST_SKIP() << "runs as the child of FileIOStdio.DashIsStandardInputAndOutput";
    std::printf("before|");  // still in the C runtime's buffer

    std::unique_ptr<FileSys> in(FileSys::Create(FST_BINARY));
    in->SetPath(StrPtr("-"));
    Error e;
    in->Open(FOM_READ, &e);
    std::string data;
    // A buffer this small spreads the 18-byte payload over at least six reads.
    char buf[3];
    int n;
    while ((n = in->Read(buf, sizeof buf, &e)) > 0)
        data.append(buf, static_cast<size_t>(n));
    in->Close(&e);
    ASSERT_NE(fcntl(0, F_GETFD), -1);  // the stream stays open

    std::unique_ptr<FileSys> out(FileSys::Create(FST_BINARY));
    out->SetPath(StrPtr("-"));
    out->perms = FPM_RO;
    out->Open(FOM_WRITE, &e);  // flushes "before|" first
    out->Write("got:", 4, &e);
    out->Write(data.data(), static_cast<int>(data.size()), &e);
    out->Close(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Reaches the parent only if closing the object left standard output open.
    std::printf("|after|");
    std::fflush(stdout);
}

TEST(FileIOStdio, DashIsStandardInputAndOutput)
{
    int inRead, inWrite, outRead, outWrite;
    ASSERT_TRUE(plat::CreatePipe(inRead, inWrite));
    ASSERT_TRUE(plat::CreatePipe(outRead, outWrite));
    plat::SpawnOptions options;
    // Starts this same program with a filter that selects the one child test.
    options.argv = {"/proc/self/exe", "--gtest_filter=FileIOStdioChildEntry.CopiesStandardInputToOutput"};
    options.stdinFd = inRead;
    options.stdoutFd = outWrite;
    setenv("VX_FILEIO_STDIO_CHILD", "1", 1);
    // A sharded run's settings would make the child skip the one test it runs.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    plat::ProcessHandle child;
    bool started = plat::SpawnProcess(options, child);
    // Cleared before the result is asserted, so a failed start can't leave the variable set for
    // later tests in this process.
    unsetenv("VX_FILEIO_STDIO_CHILD");
    ASSERT_TRUE(started);
    // The parent drops its copies of the child's pipe ends. If it kept outWrite, the read loop
    // below would never see the end of the output.
    plat::ClosePipe(inRead);
    plat::ClosePipe(outWrite);
    // The explicit length keeps the bytes after the embedded zero. CR LF, the zero and 0x1A would
    // each suffer from text handling, so they must come back unchanged.
    const std::string payload("line\r\nbinary\0\x1a end", 18);
    ASSERT_TRUE(plat::WritePipe(inWrite, payload.data(), payload.size()));
    // Gives the child its end of input; without it the child's read loop, and then this test,
    // would wait forever.
    plat::ClosePipe(inWrite);
    std::string output;
    char buf[4096];
    int n;
    // Output is drained before the wait, so the child can't block on a full pipe while the parent
    // waits for it to exit.
    while ((n = plat::ReadPipe(outRead, buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    plat::ClosePipe(outRead);
    ASSERT_EQ(child.Wait(plat::INFINITE), plat::WAIT_OBJECT_0);
    uint32_t code = 1;
    ASSERT_TRUE(child.GetExitCode(&code));
    EXPECT_EQ(code, 0u) << output;
    // A search, not an equality, because the test framework in the child prints its own lines to
    // the same stream. The match also proves the order: "before|" was flushed ahead of the direct
    // writes.
    EXPECT_NE(output.find("before|got:" + payload + "|after|"), std::string::npos) << output;
}

} // namespace fileiobinary_test
