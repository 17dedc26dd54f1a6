// FileIO on the path: stat bits, times, permissions, attributes, truncate,
// unlink and rename.

#include "lib/sys/fileio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fileiotesthelp.h"
#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace fileio_test {

using fileiotest::Text;

// Adds a directory listing to the shared fixture. The tests change a real file through a FileIO
// object and then check the result with plain system calls or the platform layer, so that a wrong
// answer from the class cannot confirm itself.
class FileIOTest : public fileiotest::FileIOFixture {
protected:
    // Names that start with a dot are left out, which drops "." and ".." but also any dot file a
    // test may make. The order is whatever readdir gives, so sort the result before comparing more
    // than one name.
    std::vector<std::string> List(const std::string &dir)
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// The path is relative to the fixture's directory. The bits are the whole value Stat must return,
// so an extra bit fails a case just as a lacking one does.
struct StatCase {
    const char *what;
    int bits;
};

TEST_F(FileIOTest, StatBits)
{
    Make(P("empty"), "");
    Make(P("full"), "content");
    Make(P("readonly"), "content", 0444);
    // Made with the same default mode as "full", so the executable bit expected for it below
    // cannot come from the file's mode.
    Make(P("tool.exe"), "MZ");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    // The target is never made. Stat must still report the link itself, without FSF_EXISTS.
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    // The link text is a bare name, which the system resolves from the link's own directory and
    // not from the working directory of the test.
    ASSERT_EQ(symlink("full", P("relative").c_str()), 0);
    ASSERT_EQ(symlink(P("dir").c_str(), P("dirlink").c_str()), 0);

    const StatCase cases[] = {
        {"missing", 0},
        {"missing/below", 0},
        {"empty", FSF_EXISTS | FSF_WRITEABLE | FSF_EMPTY},
        {"FULL", FSF_EXISTS | FSF_WRITEABLE},  // found in its own letter case
        {"full", FSF_EXISTS | FSF_WRITEABLE},
        {"readonly", FSF_EXISTS},
        {"tool.exe", FSF_EXISTS | FSF_WRITEABLE | FSF_EXECUTABLE},
        {"dir", FSF_EXISTS | FSF_WRITEABLE | FSF_DIRECTORY | FSF_SPECIAL | FSF_EMPTY | FSF_EXECUTABLE},
        {"dangling", FSF_SYMLINK},
        {"relative", FSF_SYMLINK | FSF_EXISTS | FSF_WRITEABLE},
        {"dirlink", FSF_SYMLINK | FSF_EXISTS | FSF_WRITEABLE | FSF_DIRECTORY | FSF_SPECIAL | FSF_EMPTY |
                        FSF_EXECUTABLE},
    };
    // Each case runs with both values of the utf8 argument, and the expected bits are the same for
    // both.
    for (bool utf8 : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (utf8 ? " utf8" : ""));
            EXPECT_EQ(File(P(c.what), FST_BINARY, utf8)->Stat(), c.bits);
        }
    }
    // The directory bits the Windows tests name: 0x04, 0x10 and 0x40.
    EXPECT_EQ(File(P("dir"))->Stat() & 0x54, 0x54);
    // Written as a number, this pins the values of the flags too: exists, writeable and empty
    // together make 0x43, whatever the constants are called.
    EXPECT_EQ(File(P("empty"))->Stat(), 0x43);
}

TEST_F(FileIOTest, StatCacheKeepsTimeAndSizeUntilThePathChanges)
{
    Make(P("a"), "12345");
    auto f = File(P("a"));
    // Set before the first Stat, whose result is then the one that later calls answer from.
    f->statCache = 1;
    ASSERT_TRUE(f->Stat() & FSF_EXISTS);
    const int64_t mtime = f->StatModeTime();
    Make(P("a"), "123456789");
    // The file has 9 bytes by now, but the cached stat still says 5.
    EXPECT_EQ(f->GetSize(), 5);
    EXPECT_EQ(f->StatModeTime(), mtime);
    // The path text is the same as before. Setting it is enough to drop the cached result, so the
    // next GetSize sees the 9 bytes.
    f->SetPath(StrPtr(P("a").c_str()));
    EXPECT_EQ(f->GetSize(), 9);
}

TEST_F(FileIOTest, TimesSetAndReadBackInMilliseconds)
{
    Make(P("a"), "x");
    for (bool utf8 : {false, true}) {
        auto f = File(P("a"), FST_BINARY, utf8);
        Error e;
        // The nanoseconds 891123456 are cut to whole milliseconds, which leaves 891000000 both in
        // the object's answer and in the file system.
        f->SetModTimeHP(DateTime(1614834367, 891123456), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        DateTime t = f->StatModeTimeHP();
        EXPECT_EQ(t.GetSeconds(), 1614834367);
        EXPECT_EQ(t.GetNanos(), 891000000);  // milliseconds only
        EXPECT_EQ(f->StatModeTime(), 1614834367);
        struct stat st;
        ASSERT_EQ(stat(P("a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
        EXPECT_EQ(st.st_mtim.tv_nsec, 891000000);

        static_cast<FileIO *>(f.get())->SetModTime(1500000000, &e);
        // Setting whole seconds must also clear the 891 milliseconds left by the call before.
        EXPECT_EQ(f->StatModeTimeHP().GetNanos(), 0);
        EXPECT_EQ(f->StatModeTime(), 1500000000);
        EXPECT_GT(f->StatAccessTime(), 0);
    }
    // ChmodTime applies the pending time.
    auto f = File(P("a"));
    // The loop left the file at 1500000000, so reading 1400000000 back proves that ChmodTime wrote
    // the time.
    f->modTime = 1400000000;
    Error e;
    f->ChmodTime(&e);
    EXPECT_EQ(f->StatModeTime(), 1400000000);
}

TEST_F(FileIOTest, TimesOfWhatHasNone)
{
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    // The answers for a missing file and for a folder must not depend on the long-path setting, so
    // both values go through the same checks.
    for (int lfn : {0, 10}) {
        Tunables::Set(("filesys.windows.lfn=" + std::to_string(lfn)).c_str());
        auto missing = File(P("missing"));
        DateTime t = missing->StatModeTimeHP();
        // -1 is the mark for "no time". Zero would not do, because it is a valid time, the start
        // of 1970.
        EXPECT_EQ(t.GetSeconds(), -1);
        EXPECT_EQ(t.GetNanos(), 0);
        EXPECT_EQ(missing->StatModeTime(), -1);
        EXPECT_EQ(missing->StatAccessTime(), -1);
        EXPECT_EQ(File(P("dir"))->StatModeTime(), -1);  // a folder is not opened this way
    }
    auto f = File(P("missing"));
    Error e;
    f->SetModTimeHP(DateTime(1, 0), &e);
    // The message starts with the name of the failing operation, "utime", and not with the name of
    // the method.
    EXPECT_EQ(Text(e), "utime: " + P("missing") + ": The system cannot find the file specified.");
}

TEST_F(FileIOTest, ChmodTogglesReadOnly)
{
    Make(P("a"), "x", 0664);
    auto f = File(P("a"));
    Error e;
    f->Chmod(FPM_RO, &e);
    // All write bits go, not just the owner's: 0664 becomes 0444.
    EXPECT_EQ(Mode(P("a")), 0444u);
    EXPECT_EQ(f->Stat() & FSF_WRITEABLE, 0);
    f->Chmod(FPM_RW, &e);
    // Only the owner's write bit is checked. The test leaves open what group and others get back.
    EXPECT_EQ(Mode(P("a")) & 0200, 0200u);
    EXPECT_FALSE(e.Test());
    f->Chmod(FPM_RXO, &e);
    EXPECT_EQ(Mode(P("a")) & 0222, 0u);

    auto missing = File(P("missing"));
    missing->Chmod(FPM_RW, &e);
    // The same Error went through the earlier calls, so the exact text also shows that none of
    // them left a message behind.
    EXPECT_EQ(Text(e), "chmod: " + P("missing") + ": The system cannot find the file specified.");
    missing->Chmod(FPM_RW, nullptr);  // no Error: nothing to report to

    // A symbolic-link object never touches what the link points at.
    Make(P("target"), "t", 0644);
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    // Type 6 under the binary class: as when links are not available.
    struct Symlinkish : FileIOBinary {
        void SetType(int t) { type = t; }
    };
    Symlinkish s;
    s.SetType(FST_SYMLINK);
    s.SetPath(StrPtr(P("link").c_str()));
    Error none;
    s.Chmod(FPM_RO, &none);
    EXPECT_FALSE(none.Test());
    // A chmod that followed the link would have left 0444 here.
    EXPECT_EQ(Mode(P("target")), 0644u);
}

TEST_F(FileIOTest, HiddenAttribute)
{
    // Starts read-only, so that the check below can tell replacing the attributes from adding to
    // them.
    Make(P("a"), "x", 0444);
    auto f = File(P("a"));
    Error e;
    f->SetFileAttribute(1, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    plat::WinPath w;
    // The platform layer takes its own path type. Asking it directly keeps the check apart from
    // the class under test.
    ASSERT_TRUE(plat::WinPath::FromUtf8(P("a"), w));
    // Hidden alone: the read-only attribute goes with it.
    EXPECT_EQ(plat::GetFileAttributes(w) & (plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_READONLY),
              plat::FILE_ATTRIBUTE_HIDDEN);
    f->SetFileAttribute(0, &e);
    EXPECT_EQ(plat::GetFileAttributes(w) & plat::FILE_ATTRIBUTE_HIDDEN, 0u);
    File(P("missing"))->SetFileAttribute(1, &e);
    EXPECT_EQ(Text(e), "SetFileAttribute: " + P("missing") + ": The system cannot find the file specified.");
}

TEST_F(FileIOTest, TruncateAndTruncateToASize)
{
    Make(P("a"), "0123456789");
    auto f = File(P("a"));
    Error e;
    f->Truncate1(4, &e);
    EXPECT_EQ(Content(P("a")), "0123");
    // Going from 4 to 6 bytes makes the file longer, and the new bytes are zero.
    f->Truncate1(6, &e);
    // The length is given because a string built from the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(Content(P("a")), std::string("0123\0\0", 6));
    f->Truncate(&e);
    EXPECT_EQ(Size(P("a")), 0);
    EXPECT_FALSE(e.Test()) << Text(e);

    // Nothing there: nothing happens, nothing is made.
    auto missing = File(P("missing"));
    missing->Truncate(&e);
    missing->Truncate1(3, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(P("missing")));

    // A read-only file is not emptied.
    Make(P("ro"), "keep", 0444);
    auto ro = File(P("ro"));
    ro->Truncate(&e);
    EXPECT_EQ(Text(e), "truncate: " + P("ro") + ": Access is denied.");
    // A fresh Error is needed, since the first one already holds the failure of Truncate.
    Error e1;
    ro->Truncate1(1, &e1);
    EXPECT_EQ(Text(e1), "truncate: " + P("ro") + ": Access is denied.");
    EXPECT_EQ(Content(P("ro")), "keep");
}

TEST_F(FileIOTest, UnlinkRemovesReadOnlyFilesAndLinksOnly)
{
    Make(P("ro"), "x", 0444);
    Error e;
    File(P("ro"))->Unlink(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(Exists(P("ro")));

    // The target is read-only on purpose: if Unlink cleared that state through the link before
    // deleting, the mode check below would show it.
    Make(P("target"), "t", 0444);
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    File(P("link"))->Unlink(&e);
    EXPECT_FALSE(Exists(P("link")));
    EXPECT_EQ(Content(P("target")), "t");
    EXPECT_EQ(Mode(P("target")), 0444u);  // the target keeps its state

    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(P("d").c_str(), P("dirlink").c_str()), 0);
    // A link to a directory is removed like a file, and the directory behind it stays.
    File(P("dirlink"), FST_BINARY, true)->Unlink(&e);
    EXPECT_FALSE(Exists(P("dirlink")));
    EXPECT_TRUE(Exists(P("d")));
    EXPECT_FALSE(e.Test()) << Text(e);
}

TEST_F(FileIOTest, UnlinkRetriesOnlyWhileAccessIsDenied)
{
    // Sets the pause between attempts to 50 milliseconds.
    Tunables::Set("sys.rename.wait=50");
    // Missing: reported after one attempt. Two failures are queued; the
    // second is still there afterwards, so no retry took it.
    Make(P("gone"), "x");
    // The last argument is how many of the coming delete calls fail with this code.
    plat::InjectFault(plat::FileOp::Delete, plat::ERROR_FILE_NOT_FOUND, 2);
    Error e;
    File(P("gone"))->Unlink(&e);
    EXPECT_EQ(Text(e), "unlink: " + P("gone") + ": The system cannot find the file specified.");
    plat::WinPath gone;
    ASSERT_TRUE(plat::WinPath::FromUtf8(P("gone"), gone));
    // This call uses up the second queued failure. Had Unlink retried, that failure would be gone
    // and the file deleted here already. The next call then really deletes it.
    EXPECT_FALSE(plat::DeleteFile(gone));
    EXPECT_TRUE(plat::DeleteFile(gone));
    Error missing;
    File(P("missing"))->Unlink(&missing);
    EXPECT_EQ(Text(missing), "unlink: " + P("missing") + ": The system cannot find the file specified.");

    // Denied twice (another program holds it), then removed.
    Make(P("busy"), "x");
    // Attempts one and two are denied and the third deletes the file, so no error may remain.
    plat::InjectFault(plat::FileOp::Delete, plat::ERROR_ACCESS_DENIED, 2);
    Error r;
    File(P("busy"))->Unlink(&r);
    EXPECT_FALSE(r.Test()) << Text(r);
    EXPECT_FALSE(Exists(P("busy")));

    // UnlinkOnce does not wait.
    Make(P("busy"), "x");
    // One failure is enough here. With a retry the second attempt would succeed, and the file
    // would be gone.
    plat::InjectFault(plat::FileOp::Delete, plat::ERROR_ACCESS_DENIED, 1);
    Error once;
    File(P("busy"))->UnlinkOnce(&once);
    EXPECT_EQ(Text(once), "unlink: " + P("busy") + ": Access is denied.");
    EXPECT_TRUE(Exists(P("busy")));
    // An Error that already holds a failure gets nothing more.
    plat::InjectFault(plat::FileOp::Delete, plat::ERROR_ACCESS_DENIED, 1);
    File(P("busy"))->UnlinkOnce(&once);
    // Still the one failure from the first UnlinkOnce: the second denial was not added.
    EXPECT_EQ(once.GetErrorCount(), 1);
    // Nor does a null Error or an empty path fail.
    File(P("busy"))->Unlink(nullptr);
    File("")->Unlink(&once);
    // The earlier UnlinkOnce calls left the file in place, so it was the call with the null Error
    // that removed it.
    EXPECT_FALSE(Exists(P("busy")));
}

TEST_F(FileIOTest, RenameMovesAndHandsOverPermissions)
{
    Make(P("src"), "source");
    auto from = File(P("src"));
    auto to = File(P("dst"));
    from->perms = FPM_RO;
    // The mark belongs to the source name. Rename must clear it, as checked at the end, because
    // the file lives on under the new name.
    from->SetDeleteOnClose();
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(Exists(P("src")));
    EXPECT_EQ(Content(P("dst")), "source");
    EXPECT_EQ(Mode(P("dst")) & 0222, 0u);
    // The target object takes over the permissions too, so later calls on it agree with the mode
    // on disk.
    EXPECT_EQ(to->perms, FPM_RO);
    EXPECT_FALSE(from->IsDeleteOnClose());
}

TEST_F(FileIOTest, RenameReplacesTheTargetInOneStep)
{
    struct Case {
        const char *what;
        mode_t targetMode;
    };
    for (const Case &c : {Case{"writable target", 0644}, Case{"read-only target", 0444}}) {
        SCOPED_TRACE(c.what);
        Make(P("src"), "new");
        Make(P("dst"), "old", c.targetMode);
        struct stat before;
        // Taken before the rename, while the source name still exists. The inode number tells a
        // real rename from a copy, which would get a new one.
        ASSERT_EQ(stat(P("src").c_str(), &before), 0);
        auto from = File(P("src"));
        auto to = File(P("dst"));
        Error e;
        from->Rename(to.get(), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        struct stat after;
        ASSERT_EQ(stat(P("dst").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // the source itself took the name
        EXPECT_EQ(Content(P("dst")), "new");
        // Holds for the read-only target as well: the mode of the replaced file must not pass to
        // the new one.
        EXPECT_EQ(Mode(P("dst")) & 0200, 0200u);  // the source's perms (writable)
    }
}

// A file this object wrote and closed writable is renamed without a look at
// its attributes; the mode the perms ask for, and a hidden mark set on the
// way, still arrive under the new name, also over a read-only file.
TEST_F(FileIOTest, RenameOfAFileJustWrittenAppliesThePerms)
{
    struct Case {
        const char *what;
        int perms;
        bool hidden;
        bool oldTarget;
    };
    const Case cases[] = {
        {"read-only", FPM_RO, false, false},
        {"writable", FPM_RW, false, false},
        {"read-only and hidden", FPM_RO, true, false},
        {"read-only over a read-only file", FPM_RO, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases leave the target behind, some of them read-only. Without this, cases meant
        // to have no old target would have one.
        unlink(P("dst").c_str());
        if (c.oldTarget)
            Make(P("dst"), "old", 0444);
        auto from = File(P("tmp"));
        auto to = File(P("dst"));
        // Writable while the file is written and closed. The permissions under test are set only
        // after Close, so Rename has to apply them.
        from->perms = FPM_RW;
        Error e;
        from->Open(FOM_WRITE, &e);
        from->Write("new", 3, &e);
        if (c.hidden)
            from->SetFileAttribute(1, &e);
        from->Close(&e);
        from->perms = c.perms;
        from->Rename(to.get(), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_FALSE(Exists(P("tmp")));
        EXPECT_EQ(Content(P("dst")), "new");
        EXPECT_EQ(Mode(P("dst")) & 0200, c.perms == FPM_RW ? 0200u : 0u);
        // With a size of 0, getxattr returns only the length of the value, or -1 if the attribute
        // is missing. Above zero therefore means that the hidden mark arrived.
        EXPECT_EQ(getxattr(P("dst").c_str(), "user.vx.attr", nullptr, 0) > 0, c.hidden);
    }
}

TEST_F(FileIOTest, RenameToOtherLetterCaseKeepsTheFile)
{
    Make(P("name.txt"), "content");
    auto from = File(P("name.txt"));
    // Name lookup ignores letter case, so the target already seems to exist and is the source
    // itself. Removing the target first would destroy the only copy.
    auto to = File(P("NAME.TXT"));
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Exactly one entry, spelled the new way: neither a second file nor the old spelling is left.
    EXPECT_EQ(List(root_), std::vector<std::string>{"NAME.TXT"});
    EXPECT_EQ(Content(P("NAME.TXT")), "content");
}

TEST_F(FileIOTest, RenameOntoANonEmptyDirectoryFailsAfterTheRetries)
{
    Tunables::Set("sys.rename.wait=50,sys.rename.max=10");
    Make(P("src"), "source");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    Make(P("dir/inside"), "kept");
    auto from = File(P("src"));
    auto to = File(P("dir"));
    Error e;
    auto start = std::chrono::steady_clock::now();
    from->Rename(to.get(), &e);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e.Test());
    // The message names the target and not the source.
    EXPECT_EQ(Text(e), "rename: failed to rename " + P("dir") + " after 10 attempts: Access is denied.");
    // Ten attempts with a pause of 50 milliseconds each give at least 500, so there is a pause
    // after the last attempt too.
    EXPECT_GE(took, std::chrono::milliseconds(10 * 50));
    EXPECT_EQ(Content(P("src")), "source");
    EXPECT_EQ(Content(P("dir/inside")), "kept");
}

TEST_F(FileIOTest, AFailedRenameNeverLosesTheTarget)
{
    Tunables::Set("sys.rename.wait=50");
    Make(P("src"), "new");
    Make(P("dst"), "precious", 0444);
    // Another program holds the target the whole time.
    plat::InjectFault(plat::FileOp::Move, plat::ERROR_SHARING_VIOLATION, -1);
    auto from = File(P("src"));
    auto to = File(P("dst"));
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Text(e), "rename: failed to rename " + P("dst") +
                           " after 10 attempts: The process cannot access the file because it is being "
                           "used by another process.");
    EXPECT_EQ(Content(P("dst")), "precious");
    EXPECT_EQ(Mode(P("dst")) & 0222, 0u);  // read-only as before
    EXPECT_EQ(Content(P("src")), "new");

    // Held for a while, then free: the rename goes through on a retry.
    plat::InjectFault(plat::FileOp::Move, plat::ERROR_SHARING_VIOLATION, 3);
    Error later;
    from->Rename(to.get(), &later);
    EXPECT_FALSE(later.Test()) << Text(later);
    EXPECT_EQ(Content(P("dst")), "new");
}

TEST_F(FileIOTest, RenameOfAMissingSourceStopsAtChmod)
{
    auto from = File(P("missing"));
    auto to = File(P("dst"));
    Error e;
    from->Rename(to.get(), &e);
    // The permissions are applied to the source before the move. A failure there ends the rename,
    // so the message is about chmod and names the source.
    EXPECT_EQ(Text(e), "chmod: " + P("missing") + ": The system cannot find the file specified.");
}

TEST_F(FileIOTest, LongPathsWorkInLongPathMode)
{
    std::string dir = root_;
    // Each round adds 61 characters, so the path ends between 300 and 360. That is beyond the 260
    // of classic Windows paths, while each single name stays short enough for the file system.
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'x');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/file";
    auto f = File(path);
    ASSERT_TRUE(f->GetPathFlags() & LFN_ENABLED);
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("deep", 4, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(f->Stat(), FSF_EXISTS | FSF_WRITEABLE);
    // 5000000 nanoseconds are exactly 5 milliseconds, so nothing is lost to rounding.
    f->SetModTimeHP(DateTime(1600000000, 5000000), &e);
    EXPECT_EQ(f->StatModeTimeHP().GetNanos(), 5000000);
    auto to = File(path + ".moved");
    f->Rename(to.get(), &e);
    EXPECT_EQ(Content(path + ".moved"), "deep");
    to->Unlink(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(Exists(path + ".moved"));

    // Without long paths the same path is refused before any system call.
    Tunables::Set("filesys.windows.lfn=0");
    // A new object, so that its path is set under the changed setting.
    auto shortOnly = File(path);
    Error s;
    shortOnly->Open(FOM_WRITE, &s);
    EXPECT_EQ(Text(s), "open for write: " + path + ": The file name is too long.");
}

} // namespace fileio_test
