// Ticket and trust files: the line format, lookups, locked rewrites, and
// writers in several processes at once.

#include "lib/sys/ticketfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "lib/sys/filesysroutines.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "systesthelp.h"

namespace ticketfile_test {

// Gives a null result a visible name, since a std::string must not be built from a null pointer,
// and keeps "no entry" apart from an empty ticket.
std::string Text(const char *value) { return value ? value : "<null>"; }

// Get and Replace build a new TicketFile for each call, because an object serves a single
// operation.
class TicketFileTest : public systest::SysTest {
protected:
    void SetUp() override
    {
        // The base class must run first, as it creates the directory in root_. The ticket file
        // itself is not created, so a test that skips Put starts without one.
        SysTest::SetUp();
        path_ = root_ + "/tickets.txt";
    }
    // Replaces the whole file. Binary mode keeps the line ends as given, and the temporary stream
    // is closed, and so flushed, at the end of the statement.
    void Put(const std::string &content) { std::ofstream(path_, std::ios::binary) << content; }
    // A missing file and an empty one both give ""; Mode tells them apart, with -1 for missing.
    std::string Content() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int Mode() const
    {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    std::string Get(const std::string &address, const std::string &user)
    {
        TicketFile file(StrPtr(path_.c_str()));
        // The text is copied into a string before the TicketFile goes away, so the result does not
        // depend on that object.
        return Text(file.GetValue(StrPtr(address.c_str()), StrPtr(user.c_str())));
    }
    // With out given, the error goes to the caller unjudged; without it, any error fails the test.
    void Replace(const std::string &address, const std::string &user, const std::string &value,
                 bool remove = false, Error *out = nullptr)
    {
        Error e;
        TicketFile file(StrPtr(path_.c_str()));
        const StrBuf v(value.c_str());
        file.ReplaceValue(StrPtr(address.c_str()), StrPtr(user.c_str()), &v, remove, &e);
        if (out)
            *out = e;
        else
            EXPECT_FALSE(e.Test()) << address;
    }
    static std::string Message(const Error &e)
    {
        StrBuf text;
        e.Fmt(&text);
        return std::string(text.Text(), text.Length());
    }

    std::string path_;
};

// The three texts are compared only for lines that parse.
struct ParseCase {
    const char *line;
    bool ok;
    const char *address;
    const char *user;
    const char *value;
};

TEST(TicketLine, ParsesPerTheFormat)
{
    // The address ends at the first '=', so "a=b=c:d" has the user "b=c". After an ordinary user
    // the value follows the last ':', which lets "domain:bob" hold one; after a marker it follows
    // the first ':', because a fingerprint is full of colons.
    const ParseCase cases[] = {
        {"ssl:host:1666=******:AB:CD:EF:01", true, "ssl:host:1666", "******", "AB:CD:EF:01"},
        {"host:1666=**++**:AB:CD", true, "host:1666", "**++**", "AB:CD"},
        {"host:1666=++++++:AB:CD", true, "host:1666", "++++++", "AB:CD"},
        {"host:1666=domain:bob:0123ABCD", true, "host:1666", "domain:bob", "0123ABCD"},
        {"host:1666=bob:", true, "host:1666", "bob", ""},
        {"a=b=c:d", true, "a", "b=c", "d"},
        {"=bob:t", true, "", "bob", "t"},
        {"no equals sign", false, "", "", ""},
        {"host:1666=no colon after the equals sign", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const ParseCase &c : cases) {
        TicketEntry entry;
        // The table also fixes that an empty address or an empty value still parses; what a line
        // needs is the '=' and a ':' after it.
        ASSERT_EQ(TicketFile::ParseLine(StrPtr(c.line), entry), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_STREQ(entry.address.Text(), c.address) << c.line;
        EXPECT_STREQ(entry.user.Text(), c.user) << c.line;
        EXPECT_STREQ(entry.value.Text(), c.value) << c.line;
    }
}

TEST_F(TicketFileTest, LookupsMatchAddressWithoutCaseAndUserByTheCaseRule)
{
    Put("Host:1666=bob:T1\r\n"
        "host:1666=alice:T2\n"
        "ssl:srv:1667=******:AA:BB\n"
        "host:1666=bob:T3\n");
    EXPECT_EQ(Get("HOST:1666", "bob"), "T1");  // the first in file order wins
    EXPECT_EQ(Get("host:1666", "alice"), "T2");
    EXPECT_EQ(Get("host:1666", "carol"), "<null>");
    // The stored "******" answers for any user name.
    EXPECT_EQ(Get("ssl:srv:1667", "anyone"), "AA:BB");
    // The marker works in the other direction too: asked for as the user, it takes the first line
    // for that address, whoever owns it.
    EXPECT_EQ(Get("host:1666", "******"), "T1");
    EXPECT_EQ(Get("other:1", "bob"), "<null>");
}

TEST_F(TicketFileTest, MissingFileAndDirectoryGiveNothing)
{
    EXPECT_EQ(Get("host:1", "bob"), "<null>");
    // A directory now stands where the file should be; a lookup must treat that like a missing
    // file.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(Get("host:1", "bob"), "<null>");
    Error e;
    // Replacing is no error here either, and the stat below checks that the directory was not
    // swapped for a file.
    Replace("host:1", "bob", "T", false, &e);
    EXPECT_FALSE(e.Test());
    struct stat st;
    EXPECT_TRUE(stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(TicketFileTest, ABarePortIsStoredForLocalhost)
{
    Replace("1666", "bob", "T1");
    // The stored line carries the added host, and lookups add it as well, so "1666" and
    // "localhost:1666" find the same entry.
    EXPECT_EQ(Content(), "localhost:1666=bob:T1\r\n");
    EXPECT_EQ(Get("1666", "bob"), "T1");
    EXPECT_EQ(Get("localhost:1666", "bob"), "T1");
    EXPECT_EQ(Get("LOCALHOST:1666", "bob"), "T1");
}

TEST_F(TicketFileTest, ReplaceDeleteAndAppend)
{
    // Five lines go in and the two that do not parse are dropped by the rewrite. The others keep
    // their order, get CR LF ends whatever they had before, and a new entry goes last.
    Put("a:1=bob:old\n"
        "b:2=******:FP\n"
        "broken line\n"
        "c:3=no-colon\n"
        "d:4=carol:T4\n");
    Replace("a:1", "bob", "new");
    Replace("b:2", "dave", "FP2");  // matched through "******": the line becomes dave's
    Replace("e:5", "erin", "T5");
    EXPECT_EQ(Content(),
              "a:1=bob:new\r\n"
              "b:2=dave:FP2\r\n"
              "d:4=carol:T4\r\n"
              "e:5=erin:T5\r\n");
    Replace("d:4", "carol", "", true);
    Replace("x:9", "nobody", "", true);  // nothing to delete: the file stays
    EXPECT_EQ(Content(),
              "a:1=bob:new\r\n"
              "b:2=dave:FP2\r\n"
              "e:5=erin:T5\r\n");
}

TEST_F(TicketFileTest, DeletingTheOnlyEntryLeavesAnEmptyFile)
{
    Replace("a:1", "bob", "T");
    Replace("a:1", "bob", "", true);
    EXPECT_EQ(Content(), "");
    // The mode shows that the file is still there, which the empty content alone could not.
    EXPECT_EQ(Mode() & 0777, 0400);
}

TEST_F(TicketFileTest, TheFileIsLeftReadableByItsOwnerOnly)
{
    Put("a:1=bob:T\n");
    // Starts with wide permissions, so 0400 can only come from the rewrite and not from the old
    // file.
    chmod(path_.c_str(), 0666);
    Replace("a:1", "bob", "T2");
    EXPECT_EQ(Mode() & 0777, 0400);
    // A read-only file is replaced all the same.
    Replace("a:1", "bob", "T3");
    EXPECT_EQ(Get("a:1", "bob"), "T3");
    EXPECT_EQ(Mode() & 0777, 0400);
    // The lock file beside the tickets must be gone once the operation is over.
    EXPECT_NE(access((path_ + ".lck").c_str(), F_OK), 0);
}

TEST_F(TicketFileTest, ListUserIsExact)
{
    // Lookups let "******" stand for any user and fold case; a listing does
    // neither.
    Put("a:1=**++**:FP:1\n"
        "b:2=++++++:FP:2\n"
        "c:3=**++**:FP:3\n"
        "d:4=bob:T\n"
        "e:5=******:FP:5\n"
        "f:6=Bob:U\n"
        "g:7=BOB:V\n"
        "h:8=bob:W\n");
    // Each listed line is the address, a blank and the value, in file order. "bob" gets lines d
    // and h but not "Bob" or "BOB", and "******" gets only the line stored under that very text.
    struct Case {
        const char *user;
        const char *listed;
    } cases[] = {
        {"**++**", "a:1 FP:1\nc:3 FP:3\n"},
        {"bob", "d:4 T\nh:8 W\n"},
        {"Bob", "f:6 U\n"},
        {"******", "e:5 FP:5\n"},
        {"carol", ""},
    };
    for (const Case &c : cases) {
        TicketFile file(StrPtr(path_.c_str()));
        StrBuf out;
        file.ListUser(StrPtr(c.user), out);
        EXPECT_STREQ(out.Text(), c.listed) << c.user;
    }
}

TEST_F(TicketFileTest, OneObjectServesOneOperation)
{
    Put("a:1=bob:T\n");
    // The first lookup uses the object up: the second finds nothing although the entry is there,
    // and a replace through it leaves the file as it was.
    TicketFile file(StrPtr(path_.c_str()));
    EXPECT_EQ(Text(file.GetValue(StrPtr("a:1"), StrPtr("bob"))), "T");
    EXPECT_EQ(Text(file.GetValue(StrPtr("a:1"), StrPtr("bob"))), "<null>");
    Error e;
    const StrBuf v("X");
    file.ReplaceValue(StrPtr("a:1"), StrPtr("bob"), &v, false, &e);
    EXPECT_EQ(Content(), "a:1=bob:T\n");
}

TEST_F(TicketFileTest, EntriesThatWouldBreakTheLineAreRefused)
{
    Put("a:1=bob:T\n");
    // Each row would read back as something else: a line feed in the value starts a second line,
    // an '=' in the address moves its end, and "T:U" for bob would come back as user "bob:T" with
    // value "U". An empty address is refused as well, although ParseLine accepts one.
    struct Case {
        const char *address;
        const char *user;
        const char *value;
    } cases[] = {
        {"evil:1", "bob", "T\nvictim:1=**++**:FAKE"},
        {"evil:1", "bob\r", "T"},
        {"evil:1=x", "bob", "T"},
        {"evil:1", "bob", "T:U"},  // a ticket may not hold ':'
        {"", "bob", "T"},
    };
    for (const Case &c : cases) {
        Error e;
        Replace(c.address, c.user, c.value, false, &e);
        EXPECT_TRUE(e.CheckId(MsgSupp::TicketLineBad)) << c.address << " " << c.user;
    }
    EXPECT_EQ(Content(), "a:1=bob:T\n");
    // A fingerprint under a marker may hold ':'.
    Replace("evil:1", "**++**", "AA:BB");
    EXPECT_EQ(Get("evil:1", "**++**"), "AA:BB");
}

TEST_F(TicketFileTest, AFailedWriteLeavesTheFileAndNoCopy)
{
    Put("a:1=bob:T\n");
    plat::InjectFault(plat::FileOp::Write, plat::ERROR_DISK_FULL, -1);
    Error e;
    Replace("a:1", "bob", "T2", false, &e);
    // Cleared before the checks, so that only the replace ran under the fault.
    plat::ClearFaults();
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Content(), "a:1=bob:T\n");
    std::unique_ptr<FileSys> dir(FileSys::Create(FST_BINARY));
    dir->SetPath(StrPtr(root_.c_str()));
    std::unique_ptr<StrArray> names(dir->ScanDir(nullptr));
    // Only the ticket file and the fixture's registry directory may be present; a half-written
    // copy or a leftover lock file would show up here.
    for (int i = 0; i < names->Count(); ++i)
        EXPECT_TRUE(std::string(names->Get(i)->Text()) == "tickets.txt" ||
                    std::string(names->Get(i)->Text()) == "registry")
            << names->Get(i)->Text();
}

// --- Eight writers at once ----------------------------------------------------------

// Lock waits of a few milliseconds instead of a second.
class QuickLockClock : public FileLockClock {
public:
    // Ignores the requested time, which keeps eight writers queuing for one lock well inside the
    // parent's 30-second wait.
    void Pause(int) override { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
};

// Runs only as a child of the test below: waits for the start signal, then
// replaces its own entry.
TEST(TicketFileChildEntry, ReplaceOwnEntry)
{
    // Holds path, index and start file joined by '|'. In an ordinary run it is unset and the test
    // skips itself.
    const char *job = std::getenv("VX_TICKET_CHILD");
    if (!job)
        GTEST_SKIP() << "started by TicketFileTest.EightProcessesAtOnceKeepEveryEntry";
    std::string spec(job);
    // The first and the last '|' bound the index: "/d/tickets.txt|3|/d/go" gives the path, "3" and
    // the file to wait for.
    const size_t a = spec.find('|'), b = spec.rfind('|');
    const std::string path = spec.substr(0, a);
    const std::string index = spec.substr(a + 1, b - a - 1);
    const std::string go = spec.substr(b + 1);
    QuickLockClock clock;
    FileLockClock::Set(&clock);
    // Polls up to 2000 times with a millisecond between, then goes on regardless, so a signal that
    // does not come cannot hang the child.
    for (int i = 0; i < 2000 && access(go.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string address = "server" + index + ":1666";
    const std::string user = "user" + index;
    const StrBuf value(("ticket" + index).c_str());
    Error e;
    TicketFile(StrPtr(path.c_str())).ReplaceValue(StrPtr(address.c_str()), StrPtr(user.c_str()),
                                                  &value, false, &e);
    // The clock is a local object, so the pointer to it has to be withdrawn before the function
    // returns.
    FileLockClock::Set(nullptr);
    StrBuf text;
    e.Fmt(&text);
    EXPECT_FALSE(e.Test()) << text.Text();
}

std::string SelfPath()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink writes no terminating NUL, so the length must come from its result.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST_F(TicketFileTest, EightProcessesAtOnceKeepEveryEntry)
{
    // An entry no child touches: each rewrite has to carry it along.
    Put("existing:1=keeper:T0\n");
    const std::string go = root_ + "/go";
    std::vector<plat::ProcessHandle> children(8);
    // A sharded run's settings would make a child skip the one test it runs.
    env_.Unset("GTEST_TOTAL_SHARDS");
    env_.Unset("GTEST_SHARD_INDEX");
    for (int i = 0; i < 8; ++i) {
        // Set anew before each spawn, so that every child starts with its own index in the
        // environment.
        env_.Set("VX_TICKET_CHILD", path_ + "|" + std::to_string(i) + "|" + go);
        plat::SpawnOptions options;
        options.argv = {SelfPath(), "--gtest_filter=TicketFileChildEntry.ReplaceOwnEntry"};
        // Keeps the children's test output out of the parent's; the parent closes its own copy
        // once the child has been started.
        const int devnull = open("/dev/null", O_WRONLY);
        options.stdoutFd = devnull;
        ASSERT_TRUE(plat::SpawnProcess(options, children[i])) << plat::GetLastError();
        close(devnull);
    }
    env_.Unset("VX_TICKET_CHILD");
    // Creating the file releases the waiting children. It happens after the last spawn, so that
    // their rewrites overlap as much as possible.
    std::ofstream(go) << "go";
    for (plat::ProcessHandle &child : children) {
        ASSERT_EQ(child.Wait(30000), plat::WAIT_OBJECT_0);
        // Starts at 1 so that a code that was not filled in cannot pass for success. A child exits
        // with 0 only if its replace reported no error.
        uint32_t code = 1;
        ASSERT_TRUE(child.GetExitCode(&code));
        EXPECT_EQ(code, 0u);
        child.Close();
    }
    EXPECT_EQ(Get("existing:1", "keeper"), "T0");
    // If two writers had read the same old content, the later rewrite would have dropped the
    // earlier one's line, and that entry would be missing here.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Get("server" + std::to_string(i) + ":1666", "user" + std::to_string(i)),
                  "ticket" + std::to_string(i));
    EXPECT_EQ(Mode() & 0777, 0400);
    EXPECT_NE(access((path_ + ".lck").c_str(), F_OK), 0);
}

} // namespace ticketfile_test
