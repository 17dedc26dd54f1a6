/*
 * Exercises the FileSys helper routines on real files in a per-test temporary directory: digests,
 * lock files, temporary names, copy and compare, permission changes, line reading and whole-file
 * access. Results are checked against independent sources such as md5sum, sha256sum, stat and a
 * separate process that holds a lock. The fixture installs a fake lock clock before each test, so
 * lock waits cost no real time and can be counted. Clock, tunables and injected faults are shared
 * by the whole process, so the fixture's teardown puts them back; a test that changes the
 * environment restores it itself.
 */
#include "lib/sys/filesysroutines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tooltesthelp.h"

namespace filesysroutines_test {

using tooltest::Exists;
using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::ToolWord;
using tooltest::WriteFile;

// Copies by length instead of stopping at a NUL, so binary content read into a StrBuf can be
// compared whole.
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

// Needed because the class gives MD5 in upper case while md5sum prints lower case. The cast to
// unsigned char matters: toupper is undefined for negative char values.
std::string Upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The three numbers of a temporary name "t<pid>t<thread>t<n>.tmp"; false when
// the name has another form.
bool ParseTempName(const char *name, unsigned long &pid, unsigned long &thread, int &n)
{
    // %n is not counted in the result of sscanf and is stored only once ".tmp" has matched. For
    // "t12t34t5.tmp" the result is 3 and used becomes 12; for "t12t34t5.txt" the result is also 3,
    // but used stays -1 and the name is refused.
    int used = -1;
    if (std::sscanf(name, "t%lut%lut%d.tmp%n", &pid, &thread, &n, &used) != 3 || used < 0)
        return false;
    // Nothing may follow ".tmp". The digit check on name[1] is there because %lu would also take
    // blanks or a sign before the process number.
    return name[used] == '\0' && n >= 0 && name[1] >= '0' && name[1] <= '9';
}

// A lock clock that never really waits: it counts the pauses and runs an
// action at each one.
class CountingClock : public FileLockClock {
public:
    void Pause(int milliseconds) override
    {
        // Counted before the action runs, so the action sees 1 at the first pause.
        ++pauses;
        lastPause = milliseconds;
        if (onPause)
            onPause(pauses);
    }
    int pauses = 0;
    int lastPause = 0;
    std::function<void(int)> onPause;
};

class RoutinesTest : public tooltest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        FileLockClock::Set(&clock_);
    }
    void TearDown() override
    {
        // The routines hold a pointer to clock_, a member of this fixture, so it must be taken
        // back before the fixture is destroyed.
        FileLockClock::Set(nullptr);
        plat::ClearFaults();
        Tunables::ResetAll();
        TempDirTest::TearDown();
    }
    // Only names a file in the temporary directory; nothing is created on disk, so the same helper
    // serves for missing files and copy targets.
    std::unique_ptr<FileSys> Make(int type, const std::string &name)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(Path(name).c_str()));
        return f;
    }
    // Moves the file's times into the past, which lets the lock tests produce an old lock without
    // waiting.
    void Age(const std::string &name, int seconds)
    {
        struct utimbuf times;
        times.actime = times.modtime = time(nullptr) - seconds;
        ASSERT_EQ(utime(Path(name).c_str(), &times), 0);
    }

    CountingClock clock_;
};

// --- Digests -------------------------------------------------------------------

TEST_F(RoutinesTest, DigestKindsAgreeWithTheTools)
{
    // The last two are longer than the default buffer of 65536 bytes, so content beyond one buffer
    // is covered as well as the empty file.
    const std::string fixtures[] = {"", "abc", "line\r\nline\n", tooltest::SampleBinary(100000, 3),
                                    tooltest::SampleText(70000, 5)};
    int i = 0;
    for (const std::string &content : fixtures) {
        SCOPED_TRACE(i);
        const std::string name = "d" + std::to_string(i++);
        WriteFile(Path(name), content);
        // The blob form that kinds 2 and 3 hash.
        WriteFile(Path(name + ".blob"), "blob " + std::to_string(content.size()) + std::string(1, '\0') + content);

        auto f = Make(FST_BINARY, name);
        // Indexed by digest kind, so entry 0 is only a filler. Kinds 2 and 3 share one expected
        // value, the SHA-1 of the content behind a blob header: "abc" is hashed as "blob 3", a
        // NUL, then "abc".
        const std::string expected[] = {
            "",
            Upper(ToolWord("md5sum", Path(name), Path("sum"))),
            ToolWord("sha1sum", Path(name + ".blob"), Path("sum")),
            ToolWord("sha1sum", Path(name + ".blob"), Path("sum")),
            ToolWord("sha256sum", Path(name), Path("sum")),
        };
        for (int kind = 1; kind <= 4; ++kind) {
            SCOPED_TRACE(kind);
            // An empty word would mean that the tool gave no output, so the fixture is at fault
            // and not the digest.
            ASSERT_FALSE(expected[kind].empty());
            Error e;
            StrBuf out;
            f->Digest(kind, out, &e);
            EXPECT_FALSE(e.Test()) << Fmt(e);
            EXPECT_EQ(Text(out), expected[kind]);
        }
        Error e;
        StrBuf md5;
        // The result is the number of bytes read. The digest argument may be null when only that
        // count is wanted.
        EXPECT_EQ(f->ReadAllDigest(&md5, &e), static_cast<int64_t>(content.size()));
        EXPECT_EQ(Text(md5), expected[1]);
        EXPECT_EQ(f->ReadAllDigest(nullptr, &e), static_cast<int64_t>(content.size()));
    }
}

// Digests are of the content as the class reads it: a CR LF text file hashes
// with LF line ends.
TEST_F(RoutinesTest, DigestOfTranslatedText)
{
    WriteFile(Path("crlf"), "a\r\nb\r\n");
    WriteFile(Path("lf"), "a\nb\n");
    // The six bytes on disk are read as the four bytes "a\nb\n", so the digests must equal those
    // of the file "lf".
    auto f = Make(FST_TEXT | FST_L_CRLF, "crlf");
    Error e;
    StrBuf out;
    f->Digest(1, out, &e);
    EXPECT_EQ(Text(out), Upper(ToolWord("md5sum", Path("lf"), Path("sum"))));
    f->Digest(4, out, &e);
    EXPECT_EQ(Text(out), ToolWord("sha256sum", Path("lf"), Path("sum")));
    EXPECT_FALSE(e.Test());

    // An unknown kind leaves out alone; a missing file leaves the digest unset.
    StrBuf keep("keep");
    f->Digest(9, keep, &e);
    EXPECT_EQ(Text(keep), "keep");
    auto missing = Make(FST_BINARY, "missing");
    for (int kind : {2, 4}) {
        Error e2;
        StrBuf none("none");
        missing->Digest(kind, none, &e2);
        EXPECT_TRUE(e2.Test());
        EXPECT_EQ(Text(none), "none");
    }
}

// --- Lock files ----------------------------------------------------------------

// A lock held by another process makes us wait until it lets go.
TEST_F(RoutinesTest, LockHeldByChildBlocksUntilReleased)
{
    const std::string shared = Path("tickets");
    // One pipe feeds the child's standard input, and closing it is the signal to let go. The other
    // carries the child's report that it has the lock.
    int toChildRead, toChildWrite, fromChildRead, fromChildWrite;
    ASSERT_TRUE(plat::CreatePipe(toChildRead, toChildWrite));
    ASSERT_TRUE(plat::CreatePipe(fromChildRead, fromChildWrite));
    plat::SpawnOptions options;
    options.argv = {VX_LOCK_HELPER, shared};
    options.stdinFd = toChildRead;
    options.stdoutFd = fromChildWrite;
    plat::ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child));
    // The parent gives up its copies of the child's ends. If it kept fromChildWrite open, the read
    // below would never see end of file should the child die before reporting.
    plat::ClosePipe(toChildRead);
    plat::ClosePipe(fromChildWrite);

    char text[64] = {};
    // Waiting for this report orders the two processes: our own attempt starts only when the child
    // already owns the lock.
    ASSERT_GT(plat::ReadPipe(fromChildRead, text, 7), 0);
    ASSERT_EQ(std::string(text, 6), "locked");
    ASSERT_TRUE(Exists(shared + ".lck"));

    // At our first wait the child is told to let go; we continue only once it
    // has gone, so every later round sees its lock removed.
    clock_.onPause = [&](int pause) {
        // Only the first pause acts, since a further round must not close the same pipe again.
        if (pause == 1) {
            plat::ClosePipe(toChildWrite);
            child.Wait(10000);
        }
    };
    auto f = Make(FST_BINARY, "tickets");
    Error e;
    std::unique_ptr<FileSys> lock(f->CreateLock(&e));
    ASSERT_TRUE(lock) << Fmt(e);
    EXPECT_GE(clock_.pauses, 1);
    EXPECT_EQ(clock_.lastPause, 1000);
    uint32_t code = 1;
    ASSERT_TRUE(child.GetExitCode(&code));
    EXPECT_EQ(code, 0u);
    child.Close();
    // The child's file is gone by now, so this one is ours; destroying the lock object removes it.
    EXPECT_TRUE(Exists(shared + ".lck"));
    lock.reset();
    EXPECT_FALSE(Exists(shared + ".lck"));
    plat::ClosePipe(fromChildRead);
}

TEST_F(RoutinesTest, StaleLockIsRemoved)
{
    WriteFile(Path("f.lck"), "");
    Age("f.lck", 91);
    auto f = Make(FST_BINARY, "f");
    Error e;
    std::unique_ptr<FileSys> lock(f->CreateLock(&e));
    ASSERT_TRUE(lock) << Fmt(e);
    // A stale lock is removed and taken over at once, without a pause.
    EXPECT_EQ(clock_.pauses, 0);
    struct stat st;
    ASSERT_EQ(stat(Path("f.lck").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, time(nullptr) - 60);  // our own, new lock file
}

TEST_F(RoutinesTest, FreshLockIsWaitedForThenGivenUp)
{
    WriteFile(Path("f.lck"), "");
    Age("f.lck", 10);
    // A value of n allows n - 1 rounds, each ending in a pause while the lock is held: 4 gives the
    // 3 pauses expected below. A value of 1 leaves no round at all, as LockThatCannotBeCreated
    // shows.
    Tunables::Set("filesys.locktry=4");
    auto f = Make(FST_BINARY, "f");
    Error e;
    EXPECT_EQ(f->CreateLock(&e), nullptr);
    EXPECT_EQ(clock_.pauses, 3);
    EXPECT_TRUE(e.CheckId(MsgSupp::LockTooMany));
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(Fmt(e), "Too many trys to get lock " + Path("f.lck") + ".");
    EXPECT_TRUE(Exists(Path("f.lck")));  // someone else's lock stays

    // The lock delay decides what is stale.
    Tunables::Set("filesys.lockdelay=5");
    Error e2;
    std::unique_ptr<FileSys> lock(f->CreateLock(&e2));
    EXPECT_TRUE(lock) << Fmt(e2);
}

TEST_F(RoutinesTest, LockThatCannotBeCreated)
{
    // The folder does not exist, and waiting cannot cure that. The call therefore fails without a
    // pause, and with E_FAILED instead of the fatal error for a lock that stays held.
    auto f = Make(FST_BINARY, "no/such/dir/f");
    Error e;
    EXPECT_EQ(f->CreateLock(&e), nullptr);
    EXPECT_EQ(clock_.pauses, 0);
    EXPECT_TRUE(e.CheckId(MsgSupp::LockUnrecoverable));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    const std::string text = Fmt(e);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the message is the system's reason, which is not compared.
    EXPECT_EQ(text.rfind("Unrecoverable lock error '" + Path("no/such/dir/f.lck") + "' (open for write: ", 0), 0u)
        << text;

    // Only one lock round: nothing is tried at all.
    Tunables::Set("filesys.locktry=1");
    auto g = Make(FST_BINARY, "g");
    Error e2;
    EXPECT_EQ(g->CreateLock(&e2), nullptr);
    EXPECT_TRUE(e2.CheckId(MsgSupp::LockTooMany));
    EXPECT_FALSE(Exists(Path("g.lck")));
}

// --- Temporary names -----------------------------------------------------------

TEST_F(RoutinesTest, TemporaryNames)
{
    char name[TempNameSize];
    unsigned long pid = 0;
    unsigned long thread = 0;
    int n = 0;
    // No name seen yet; parsed numbers are never negative, so -1 cannot be mistaken for one.
    int previous = -1;
    for (int i = 0; i < 50; ++i) {
        const int length = MakeTempName(name);
        ASSERT_EQ(length, static_cast<int>(strlen(name)));
        ASSERT_TRUE(ParseTempName(name, pid, thread, n)) << name;
        EXPECT_EQ(pid, plat::CurrentProcessId());
        EXPECT_EQ(thread, plat::CurrentThreadId());
        if (previous >= 0) {
            EXPECT_GE(n - previous, 1);
            EXPECT_LE(n - previous, 100);
        }
        previous = n;
    }

    // Numbers now stay within 0 to 6, so 50 names must contain repeats. That is why the rising
    // order is not checked in this loop.
    Tunables::Set("filesys.maxtmp=7");
    for (int i = 0; i < 50; ++i) {
        MakeTempName(name);
        ASSERT_TRUE(ParseTempName(name, pid, thread, n)) << name;
        EXPECT_LT(n, 7);
    }

    std::string other;
    // The lambda writes to other by reference, so the thread is joined before the comparison reads
    // it.
    std::thread([&] {
        char n2[TempNameSize];
        MakeTempName(n2);
        other = n2;
    }).join();
    EXPECT_NE(other.substr(0, other.rfind('t')), std::string(name).substr(0, std::string(name).rfind('t')));
}

// A temporary name is joined to its folder with the separator the folder is
// written with: a POSIX-form folder never gets a '\\' before the name.
TEST_F(RoutinesTest, TemporaryFilePaths)
{
    WriteFile(Path("near"), "x");
    auto f = Make(FST_BINARY, "unused");
    f->MakeTempBeside(Path("near").c_str());
    std::string made = Text(*f->Path());
    EXPECT_EQ(made.rfind(dir_ + "/t", 0), 0u) << made;
    EXPECT_FALSE(f->Stat() & FSF_EXISTS);
    f->NameTempBeside(Path("near").c_str());
    made = Text(*f->Path());
    EXPECT_EQ(made.rfind(dir_ + "/t", 0), 0u) << made;
    // Only the text of the path counts here; the folder need not exist.
    f->NameTempBeside("C:\\ws\\sub\\near");
    made = Text(*f->Path());
    EXPECT_EQ(made.rfind("C:\\ws\\sub\\t", 0), 0u) << made;

    const char *oldTemp = getenv("TEMP");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards oldTemp is only
    // tested for null, which tells an unset variable from an empty one.
    const std::string saved = oldTemp ? oldTemp : "";
    // A separator is added only when the folder does not end in one. A folder with both kinds gets
    // '/', and so does "tmp", which has none.
    const struct {
        std::string temp;
        std::string prefix;  // of the name made in it
    } cases[] = {
        {dir_, dir_ + "/t"},
        {dir_ + "/", dir_ + "/t"},
        {dir_ + "/in\\side", dir_ + "/in\\side/t"},
        {"C:\\Temp", "C:\\Temp\\t"},
        {"C:\\Temp\\", "C:\\Temp\\t"},
        {"tmp", "tmp/t"},
    };
    for (const auto &c : cases) {
        setenv("TEMP", c.temp.c_str(), 1);
        f->MakeTempNameInTempDir();
        made = Text(*f->Path());
        EXPECT_EQ(made.rfind(c.prefix, 0), 0u) << c.temp << " made " << made;
        EXPECT_EQ(made.find('\\', c.prefix.size()), std::string::npos) << made;
        EXPECT_EQ(made.find('/', c.prefix.size()), std::string::npos) << made;
    }
    // The loop leaves TEMP at the relative "tmp", so a real folder is set before asking whether
    // the named file exists.
    setenv("TEMP", dir_.c_str(), 1);
    f->MakeTempNameInTempDir();
    EXPECT_FALSE(f->Stat() & FSF_EXISTS);
    if (oldTemp)
        setenv("TEMP", saved.c_str(), 1);
    else
        unsetenv("TEMP");
}

TEST(FileRoutines, WritablePermissionText)
{
    // Only the exact text "rw" counts: case, blanks and extra letters all matter, and null is
    // simply not writable.
    EXPECT_TRUE(IsWritablePermission("rw"));
    for (const char *text : {"r", "rwx", "rw ", "RW", "", "w"})
        EXPECT_FALSE(IsWritablePermission(text)) << text;
    EXPECT_FALSE(IsWritablePermission(nullptr));
}

// --- Copy, compare, permissions ------------------------------------------------

TEST_F(RoutinesTest, CopyAndCompare)
{
    const std::string content = tooltest::SampleBinary(200000, 11);
    WriteFile(Path("a"), content);
    auto a = Make(FST_BINARY, "a");
    auto b = Make(FST_BINARY, "b");
    Error e;
    a->CopyTo(b.get(), FPM_RO, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(ReadFile(Path("b")) == content);
    struct stat st;
    ASSERT_EQ(stat(Path("b").c_str(), &st), 0);
    // 0200 is the owner's write bit, so FPM_RO must have cleared it on the copy.
    EXPECT_EQ(st.st_mode & 0200, 0u);
    EXPECT_EQ(a->CompareContent(b.get(), &e), 0);

    std::string changed = content;
    // Changes one bit of the very last byte. With 65536-byte buffers this lies in the fourth,
    // partly filled one (3 * 65536 = 196608), so a comparison that stops early would miss it.
    changed.back() ^= 1;
    WriteFile(Path("c"), changed);
    auto c = Make(FST_BINARY, "c");
    EXPECT_EQ(a->CompareContent(c.get(), &e), 1);
    // An exact prefix of the other file, so only the length tells them apart; it is tried from
    // both sides.
    WriteFile(Path("short"), content.substr(0, 100000));
    auto shorter = Make(FST_BINARY, "short");
    EXPECT_EQ(a->CompareContent(shorter.get(), &e), 1);
    EXPECT_EQ(shorter->CompareContent(a.get(), &e), 1);
    EXPECT_FALSE(e.Test());

    auto missing = Make(FST_BINARY, "missing");
    Error e2;
    // A failed comparison returns 0, the same value as equal content, so callers must test the
    // error before trusting the result.
    EXPECT_EQ(a->CompareContent(missing.get(), &e2), 0);
    EXPECT_TRUE(e2.Test());
    Error e3;
    missing->CopyTo(c.get(), FPM_RW, &e3);
    EXPECT_TRUE(e3.Test());
    EXPECT_TRUE(ReadFile(Path("c")) == changed);  // the target is not touched
}

// When the attribute cannot be changed, a copy with the new permissions takes
// the file's place.
TEST_F(RoutinesTest, ChmodOrCopy)
{
    WriteFile(Path("f"), "content");
    // Starts out writable, so the cleared write bit below proves that the permissions really
    // changed.
    chmod(Path("f").c_str(), 0600);
    auto f = Make(FST_BINARY, "f");
    // The last argument is how often the fault strikes. With 1 only the first attempt fails and
    // the copy can still get its attributes; the -1 used further down keeps failing until
    // ClearFaults.
    plat::InjectFault(plat::FileOp::SetAttributes, plat::ERROR_ACCESS_DENIED, 1);
    Error e;
    f->ChmodOrCopy(FPM_RO, &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(ReadFile(Path("f")), "content");
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0u);

    // When the copy cannot be made either, the chmod failure stands and no
    // temporary file is left.
    plat::InjectFault(plat::FileOp::SetAttributes, plat::ERROR_ACCESS_DENIED, -1);
    Error e2;
    f->ChmodOrCopy(FPM_RW, &e2);
    plat::ClearFaults();
    EXPECT_TRUE(e2.Test());
    EXPECT_EQ(Fmt(e2).rfind("chmod: ", 0), 0u) << Fmt(e2);
    EXPECT_EQ(ReadFile(Path("f")), "content");
    // grep -q exits with 1 when nothing matches, so 1 means no name in the folder contains "tmp".
    EXPECT_EQ(RunTool({"sh", "-c", "ls '" + dir_ + "' | grep -q tmp"}), 1);
}

// --- Lines and whole files -----------------------------------------------------

TEST_F(RoutinesTest, ReadLineOfBinaryFiles)
{
    Error e;
    StrBuf line;
    WriteFile(Path("lf"), "\n");
    auto f = Make(FST_BINARY, "lf");
    f->Open(FOM_READ, &e);
    // ReadLine returns 1 for a line ended by LF, which is stripped, -1 for data without a line
    // end, and 0 at end of file. An empty line has length 0 as well, so only the result tells it
    // from the end.
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(line.Length(), 0);
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    f->Close(&e);

    WriteFile(Path("two"), "first\r\nlast");
    f = Make(FST_BINARY, "two");
    f->Open(FOM_READ, &e);
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(Text(line), "first\r");  // binary: only LF ends a line
    EXPECT_EQ(f->ReadLine(&line, &e), -1);
    EXPECT_EQ(Text(line), "last");
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    f->Close(&e);

    // A line longer than the buffer comes in pieces: 5000 letters give 4096 with -1, then 904 with
    // 1. So -1 does not by itself mean that the file has ended.
    Tunables::Set("filesys.bufsize=4096");
    WriteFile(Path("long"), std::string(5000, 'x') + "\n");
    f = Make(FST_BINARY, "long");
    f->Open(FOM_READ, &e);
    EXPECT_EQ(f->ReadLine(&line, &e), -1);
    EXPECT_EQ(line.Length(), 4096);
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_EQ(line.Length(), 5000 - 4096);
    EXPECT_EQ(line.Text()[line.Length()], '\0');
    f->Close(&e);
    EXPECT_FALSE(e.Test());
}

TEST_F(RoutinesTest, WholeFiles)
{
    const std::string content = tooltest::SampleBinary(150000, 13);
    auto f = Make(FST_BINARY, "whole");
    Error e;
    f->WriteAll(StrPtr(content.data(), static_cast<int>(content.size())), &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_TRUE(ReadFile(Path("whole")) == content);
    // Starts with content to show that ReadAll replaces it instead of appending.
    StrBuf out("previous");
    f->ReadAll(&out, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(Text(out) == content);
    EXPECT_EQ(out.Text()[out.Length()], '\0');

    auto missing = Make(FST_BINARY, "missing");
    Error e2;
    missing->ReadAll(&out, &e2);
    EXPECT_TRUE(e2.Test());
    auto nowhere = Make(FST_BINARY, "no/dir/x");
    Error e3;
    // WriteAll does not create the missing folders; it reports an error.
    nowhere->WriteAll(StrPtr("x"), &e3);
    EXPECT_TRUE(e3.Test());

    EXPECT_TRUE(FileSys::PathExists(Path("whole").c_str()));
    EXPECT_FALSE(FileSys::PathExists(Path("missing").c_str()));
    EXPECT_FALSE(FileSys::PathExists(nullptr));
    // The default size, which holds here only because teardown resets the filesys.bufsize set by
    // ReadLineOfBinaryFiles.
    EXPECT_EQ(FileSys::BufferSize(), 65536);
}

} // namespace filesysroutines_test
