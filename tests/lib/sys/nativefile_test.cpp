// Native file records: the open-flag table, text mode (CR LF and Ctrl-Z, a CR
// at the edge of a buffer fill), writes in text mode, and the append lock.

#include "lib/sys/nativefile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileiotesthelp.h"
#include "lib/support/tunables.h"
#include "platform/error.h"
#include "platform/file.h"

namespace nativefile_test {

class NativeFileTest : public fileiotest::FileIOFixture {
protected:
    // Passes creation mode 0600 and 0 for the last two arguments. A test that needs another mode
    // or LFN_ENABLED calls NativeOpen itself and gets a plain plat::FileHandle instead of a
    // record.
    NativeHandleRecord *Open(const std::string &path, int flags)
    {
        return NativeOpenRecord(StrPtr(path.c_str()), flags, 0600, 0, 0);
    }
    // Everything a text record delivers when asked for chunk bytes at a time.
    static std::string ReadAll(NativeHandleRecord *r, int chunk)
    {
        std::string out;
        std::string buf(static_cast<size_t>(chunk), '\0');
        int n;
        // A short read does not end the loop, only 0 or a negative result does, so text that
        // arrives in uneven pieces is still collected whole.
        while ((n = NativeRead(r, buf.data(), chunk)) > 0)
            out.append(buf.data(), static_cast<size_t>(n));
        // Both end of file and a failed read stop the loop; only a final 0 shows that the text was
        // read to its end.
        EXPECT_EQ(n, 0);
        return out;
    }
};

// One row of the open table: the flags, whether the file holds "old" beforehand, whether the open
// succeeds, and what is left after the close.
struct FlagCase {
    int flags;
    bool exists;
    bool opens;
    // Compared only when the open is expected to fail; rows that open put 0 here.
    uint32_t error;
    // "<missing>" is the text Content gives when no file exists, which differs from "" for a file
    // that was truncated.
    const char *after;
};

TEST_F(NativeFileTest, OpenFlagsChooseDispositionAndAccess)
{
    // NOF_TRUNC without NOF_CREAT needs an existing file, and NOF_EXCL refuses an existing file
    // only together with NOF_CREAT. The rows that fail on an existing file also expect "old"
    // afterwards, so a refused open must not truncate first.
    const FlagCase cases[] = {
        {NOF_BINARY, false, false, plat::ERROR_FILE_NOT_FOUND, "<missing>"},
        {NOF_BINARY, true, true, 0, "old"},
        {NOF_BINARY | NOF_WRONLY | NOF_CREAT | NOF_TRUNC, true, true, 0, ""},
        {NOF_BINARY | NOF_WRONLY | NOF_CREAT | NOF_TRUNC, false, true, 0, ""},
        {NOF_BINARY | NOF_WRONLY | NOF_CREAT | NOF_TRUNC | NOF_EXCL, true, false,
         plat::ERROR_FILE_EXISTS, "old"},
        {NOF_BINARY | NOF_RDWR | NOF_CREAT, true, true, 0, "old"},
        {NOF_BINARY | NOF_WRONLY | NOF_TRUNC, true, true, 0, ""},
        {NOF_BINARY | NOF_WRONLY | NOF_TRUNC, false, false, plat::ERROR_FILE_NOT_FOUND, "<missing>"},
        {NOF_BINARY | NOF_WRONLY | NOF_EXCL, true, true, 0, "old"},  // 0x400 alone opens
        {NOF_BINARY | 3, true, false, plat::ERROR_BAD_ARGUMENTS, "old"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each row gets its own name, f0, f1 and so on, because the rows with exists false depend
        // on no earlier row having created the file.
        const std::string path = P("f" + std::to_string(n++));
        SCOPED_TRACE(path + " flags " + std::to_string(c.flags));
        if (c.exists)
            Make(path, "old");
        // Cleared so that the error compared below comes from this open and not from an earlier
        // row.
        plat::SetLastError(0);
        NativeHandleRecord *r = Open(path, c.flags);
        EXPECT_EQ(r != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(plat::GetLastError(), c.error);
        }
        // Runs for refused opens too, so NativeClose has to accept null. It comes before Content
        // so that the file is examined after the handle is gone.
        NativeClose(r);
        EXPECT_EQ(Content(path), c.after);
    }
}

TEST_F(NativeFileTest, CreationModeWithoutOwnerWriteMakesAReadOnlyFile)
{
    plat::FileHandle h =
        NativeOpen(StrPtr(P("ro").c_str()), NOF_BINARY | NOF_WRONLY | NOF_CREAT, 0400, 0, 0);
    ASSERT_NE(h, nullptr);
    uint32_t n;
    EXPECT_TRUE(plat::WriteFile(h, "x", 1, &n));  // the creating handle writes
    plat::CloseHandle(h);
    // 0222 selects the write bits of owner, group and others; mode 0400 must leave them all clear.
    // The handle could still write above because access is settled when the file is opened.
    EXPECT_EQ(Mode(P("ro")) & 0222, 0u);
}

TEST_F(NativeFileTest, TemporaryFlagDeletesOnClose)
{
    NativeHandleRecord *r = Open(P("t"), NOF_BINARY | NOF_WRONLY | NOF_CREAT | NOF_TEMPORARY);
    ASSERT_NE(r, nullptr);
    // The file must exist while the record is open, otherwise the last check would also pass for a
    // file that was never created.
    EXPECT_TRUE(Exists(P("t")));
    NativeClose(r);
    EXPECT_FALSE(Exists(P("t")));
}

TEST_F(NativeFileTest, DirectoriesOpenOnlyWhenAsked)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    // A plain open for reading is refused with access denied rather than file not found; adding
    // NOF_OBTAIN_DIR is the only difference in the open that succeeds.
    EXPECT_EQ(Open(P("d"), NOF_BINARY), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    NativeHandleRecord *r = Open(P("d"), NOF_BINARY | NOF_OBTAIN_DIR);
    EXPECT_NE(r, nullptr);
    NativeClose(r);
}

TEST_F(NativeFileTest, LongPathsNeedTheLongForm)
{
    std::string dir = root_;
    // Each round adds 51 characters, a slash and 50 letters, until the path has at least 300. The
    // single names stay short, so only the total length is put to the test, and each level must be
    // made before the next can be.
    while (dir.size() < 300) {
        dir += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/file";
    EXPECT_EQ(NativeOpen(StrPtr(path.c_str()), NOF_BINARY | NOF_WRONLY | NOF_CREAT, 0600, 0, 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BUFFER_OVERFLOW);
    // The same call as above except for LFN_ENABLED, so that flag alone accounts for the different
    // result.
    plat::FileHandle h =
        NativeOpen(StrPtr(path.c_str()), NOF_BINARY | NOF_WRONLY | NOF_CREAT, 0600, 0, LFN_ENABLED);
    ASSERT_NE(h, nullptr);
    plat::CloseHandle(h);
    EXPECT_TRUE(Exists(path));
}

// Used for text reads and for the Ctrl-Z test, where read is also the file's expected content
// after the close. The fields are std::string because a row may hold a NUL, at which a C string
// would end.
struct TextCase {
    const char *what;
    std::string file;
    std::string read;
};

TEST_F(NativeFileTest, TextModeReadsCrLfAsLf)
{
    // A CR disappears only when the very next byte is LF. In CR CR LF the first CR is followed by
    // another CR and stays, the second joins the LF, and CR LF is delivered. The literal "\x1a"
    // "b" is split because b would otherwise be read as another hex digit.
    const TextCase cases[] = {
        {"mixed", std::string("a\r\nb\rc"), std::string("a\nb\rc")},
        {"lone CR at the end", std::string("x\r"), std::string("x\r")},
        {"CR CR LF", std::string("\r\r\n"), std::string("\r\n")},
        {"LF alone", std::string("\n\n"), std::string("\n\n")},
        {"NUL and Ctrl-Z stay", std::string("a\0\x1a" "b", 4), std::string("a\0\x1a" "b", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With chunk 1 a CR and its LF cannot arrive in one request, so the reader has to look
        // past the CR before it can deliver anything; 64 takes each file in a single call.
        for (int chunk : {1, 2, 3, 64}) {
            Make(P("t"), c.file);
            NativeHandleRecord *r = Open(P("t"), 0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(ReadAll(r, chunk), c.read) << "chunk " << chunk;
            NativeClose(r);
        }
    }
}

TEST_F(NativeFileTest, CrAtTheEndOfABufferFillMeetsItsLfInTheNext)
{
    // The record's buffer holds 2 x filesys.bufsize; a fill asks for at most
    // what the caller wants, so with a 4-byte read "abc\r" ends one fill.
    Make(P("t"), "abc\r\ndef");
    NativeHandleRecord *r = Open(P("t"), 0);
    ASSERT_NE(r, nullptr);
    char buf[4];
    // The first fill yields only three finished characters. The CR is neither delivered alone nor
    // dropped, and the LF from the next fill completes the fourth.
    ASSERT_EQ(NativeRead(r, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abc\n");
    ASSERT_EQ(NativeRead(r, buf, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    NativeClose(r);

    // The same where the caller's buffer is larger than the record's: the CR
    // ends a full fill of 8192 bytes and the caller still wants more.
    Tunables::Set("filesys.bufsize=4096");
    // 8191 letters and the CR make exactly 8192 bytes, twice the 4096 set above, so the LF is the
    // first byte of the second fill.
    std::string content(8191, 'x');
    content += "\r\nyz";
    Make(P("big"), content);
    r = Open(P("big"), 0);
    ASSERT_NE(r, nullptr);
    // Confirms that the setting took effect at this open; with another buffer size the CR would
    // not fall on the edge and the case would prove nothing.
    EXPECT_EQ(r->bufferSize, 8192);
    std::string expected(8191, 'x');
    expected += "\nyz";
    EXPECT_EQ(ReadAll(r, 10000), expected);
    NativeClose(r);
}

TEST_F(NativeFileTest, TextModeAgreesWithAPlainTranslationAtAnyChunkSize)
{
    Tunables::Set("filesys.bufsize=4096");
    // The fixed seed gives the same content on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // CR is listed twice, so about two bytes in five are CR, which makes CR LF pairs and runs of
    // CR frequent.
    const char alphabet[] = {'\r', '\n', 'a', '\r', 'b'};
    std::string content;
    for (int i = 0; i < 50000; ++i)
        content += alphabet[rng() % sizeof alphabet];
    std::string expected;
    for (size_t i = 0; i < content.size(); ++i) {
        // The reference translation works on the whole content at once, so it has no buffer edges.
        // The bound check keeps a CR that is the last byte, and the extra step skips the LF
        // already written.
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
            expected += '\n';
            ++i;
        } else {
            expected += content[i];
        }
    }
    Make(P("t"), content);
    // The record's buffer is 8192 bytes here, so the sizes lie far below it, one byte short of it,
    // exactly on it and well above it.
    for (int chunk : {1, 7, 4096, 8191, 8192, 20000}) {
        NativeHandleRecord *r = Open(P("t"), 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(ReadAll(r, chunk), expected) << "chunk " << chunk;
        NativeClose(r);
    }
}

TEST_F(NativeFileTest, TextModeReadWriteOpenDropsATrailingCtrlZ)
{
    // Only a Ctrl-Z in the last position is dropped. A file holding nothing else becomes empty,
    // and an empty file must open without trouble although it has no last byte.
    const TextCase cases[] = {
        {"ends in Ctrl-Z", std::string("data\x1a"), std::string("data")},
        {"Ctrl-Z inside", std::string("da\x1ata"), std::string("da\x1ata")},
        {"empty", std::string(), std::string()},
        {"only Ctrl-Z", std::string("\x1a"), std::string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Make(P("z"), c.file);
        NativeHandleRecord *r = Open(P("z"), NOF_RDWR);
        ASSERT_NE(r, nullptr);
        char b;
        EXPECT_EQ(NativeRead(r, &b, 1), c.read.empty() ? 0 : 1);  // back at the start
        NativeClose(r);
        // Reads the file again after the close, which shows that the byte was cut from the file
        // itself and not merely hidden from the reader.
        EXPECT_EQ(Content(P("z")), c.read);
    }
    // Reading alone never changes the file.
    Make(P("z"), "data\x1a");
    NativeClose(Open(P("z"), 0));
    EXPECT_EQ(Content(P("z")), "data\x1a");
}

TEST_F(NativeFileTest, TextModeWritesCrLfAndCountsInputBytes)
{
    NativeHandleRecord *r = Open(P("w"), NOF_WRONLY | NOF_CREAT | NOF_TRUNC);
    ASSERT_NE(r, nullptr);
    StrPtr path(P("w").c_str());
    // Four bytes reach the file, "x\r\ny", but the result counts the three the caller passed. In
    // the same way the 20000 line ends below become 40000 bytes and still count as 20000.
    EXPECT_EQ(NativeWrite(path, r, "x\ny", 3), 3);
    // More than one buffer of line ends.
    std::string many(20000, '\n');
    EXPECT_EQ(NativeWrite(path, r, many.data(), static_cast<int>(many.size())), 20000);
    NativeClose(r);
    std::string expected = "x\r\ny";
    for (int i = 0; i < 20000; ++i)
        expected += "\r\n";
    EXPECT_EQ(Content(P("w")), expected);

    // A failing write reports what reached the file, or -1.
    r = Open(P("w"), NOF_WRONLY | NOF_TRUNC);
    // Injected after the open, so the fault meets the write. Nothing has reached the file by then,
    // hence -1 rather than a count.
    plat::InjectFault(plat::FileOp::Write, plat::ERROR_DISK_FULL);
    EXPECT_EQ(NativeWrite(path, r, "a\nb", 3), -1);
    NativeClose(r);
}

TEST_F(NativeFileTest, AppendFlagWritesAtTheEnd)
{
    Make(P("a"), "start");
    // Neither NOF_CREAT nor NOF_TRUNC is given, so the file must exist already and keeps "start"
    // in front of what is written.
    NativeHandleRecord *r = Open(P("a"), NOF_BINARY | NOF_WRONLY | NOF_APPEND);
    ASSERT_NE(r, nullptr);
    StrPtr path(P("a").c_str());
    EXPECT_EQ(NativeWrite(path, r, "+1", 2), 2);
    Make(P("other"), "");
    EXPECT_EQ(NativeWrite(path, r, "+2", 2), 2);
    NativeClose(r);
    EXPECT_EQ(Content(P("a")), "start+1+2");
}

TEST_F(NativeFileTest, AppendLockExcludesOtherRecords)
{
    Make(P("log"), "");
    NativeHandleRecord *a = Open(P("log"), NOF_BINARY | NOF_WRONLY | NOF_APPEND);
    // Both records belong to one process, so the lock has to be held by the open record: a lock
    // owned by the process would let b in.
    NativeHandleRecord *b = Open(P("log"), NOF_BINARY | NOF_WRONLY | NOF_APPEND);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(NativeLock(a, NLK_EXCLUSIVE), 0);
    // The try forms answer -1 at once. A request that waited would hang here, because the same
    // thread has to do the unlocking further down.
    EXPECT_EQ(NativeLock(b, NLK_EXCLUSIVE_TRY), -1);
    EXPECT_EQ(NativeLock(b, NLK_SHARED_TRY), -1);
    // The lock lies beyond any content: writing is not blocked.
    EXPECT_EQ(NativeWrite(StrPtr(P("log").c_str()), b, "x", 1), 1);
    EXPECT_EQ(NativeLock(a, NLK_UNLOCK), 0);
    // Once a has let go, both records can hold the shared lock together.
    EXPECT_EQ(NativeLock(b, NLK_SHARED_TRY), 0);
    EXPECT_EQ(NativeLock(a, NLK_SHARED_TRY), 0);
    // An operation that is not one of the NLK values is refused.
    EXPECT_EQ(NativeLock(a, 5), -1);
    NativeClose(a);
    NativeClose(b);
}

TEST_F(NativeFileTest, StandardStreamRecordsAreNeverClosed)
{
    NativeHandleRecord *r = StdStreamRecord(1, NOF_BINARY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->recordFlags, NRF_STDSTREAM);
    NativeClose(r);
    // fcntl gives -1 for a closed descriptor, so any other answer shows that standard output
    // survived the NativeClose. Descriptor 3 is past the standard streams and gets no record.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    EXPECT_EQ(StdStreamRecord(3, NOF_BINARY), nullptr);
}

} // namespace nativefile_test
