/*
 * Exercises the process-wide Tunables table and the DebugLog output path through their public
 * calls. Assignments go in as text through Set or SetLevel, and results come back through Get,
 * IsSet and a local GetString helper. The table is shared by the whole process, so the fixture
 * resets it around its tests; levels set with SetThreadLevel and the output hook belong to one
 * thread, and worker threads are started to check that split. For log output a recording hook
 * supplies the buffer DebugLog formats into, answers its requests for room and keeps each finished
 * line for comparison.
 */
#include "lib/support/tunables.h"

#include "lib/support/datetime.h"
#include "lib/support/strbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tunables_test {

// Every test starts and ends with the tunables at their defaults.
class TunablesTest : public ::testing::Test {
protected:
    // Needed besides the reset in TearDown, because tests outside this fixture may have changed
    // the table earlier in the same process.
    void SetUp() override { Tunables::ResetAll(); }
    void TearDown() override
    {
        // The hooks are locals of the test bodies and are already destroyed here, so the pointer
        // has to go before anything can log through it. This also covers a test that left early on
        // a failed ASSERT.
        DebugLog::SetHook(nullptr);
        Tunables::ResetAll();
    }
};

// Copies the text out with its explicit length, so the result stays valid after the StrBuf is gone
// and is not cut at an embedded NUL.
std::string GetString(int number)
{
    StrBuf out;
    Tunables::GetString(number, out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

struct SetCase {
    const char *text;
    int number;
    int expected;
};

TEST_F(TunablesTest, SetParsesClampsAndRounds)
{
    // The k factor differs by row: 64k gives 64 * 1024 = 65536 for net.bufsize, but 2k gives 2 *
    // 1000 for db.isalive. Suffixes combine, so 1km is 1024 * 1048576 = 1073741824, while a digit
    // after a suffix ends the number, so 2k5 is 2048. The saturation inputs are chosen so that
    // wrapping would show: 4294967297 is 2^32 + 1 and would become 1 in 32 bits.
    const SetCase cases[] = {
        // Suffixes: k multiplies by the row's k, m by k squared.
        { "net.bufsize=64k", TUNE_NET_BUFSIZE, 65536 },
        { "db.isalive=2k", TUNE_DB_ISALIVE, 2000 },
        { "db.isalive=2K", TUNE_DB_ISALIVE, 2000 },
        { "net.bufsize=1m", TUNE_NET_BUFSIZE, 1048576 },
        { "db.isalive=3M", TUNE_DB_ISALIVE, 3000000 },
        { "net.bufsize=1km", TUNE_NET_BUFSIZE, 1073741824 },
        { "net.bufsize=2k5", TUNE_NET_BUFSIZE, 2048 },
        // Raised to the minimum, lowered to the maximum, rounded up to the modulus.
        { "rpc.himark=100", TUNE_RPC_HIMARK, 2000 },
        { "net.tcpsize=1000", TUNE_NET_TCPSIZE, 1024 },
        { "net.tcpsize=1025", TUNE_NET_TCPSIZE, 2048 },
        { "dbopen.pagesize=9000", TUNE_DBOPEN_PAGESIZE, 16384 },
        { "dbopen.pagesize=99999", TUNE_DBOPEN_PAGESIZE, 16384 },
        { "map.maxwild=11", TUNE_MAP_MAXWILD, 10 },
        // Rounding up past a maximum of 2^31 - 1 takes the multiple below.
        { "net.x3.minsize=2147483647", TUNE_NET_X3_MINSIZE, 2147482624 },
        // Products beyond 32 bits clamp instead of wrapping.
        { "net.maxwait=3000m", TUNE_NET_MAXWAIT, 2147483647 },
        { "net.maxwait=2097152k", TUNE_NET_MAXWAIT, 2147483647 },
        { "rpc.lowmark=4194304m", TUNE_RPC_LOWMARK, 2147483647 },
        // Negative values.
        { "zlib.compression.level=-1", TUNE_ZLIB_COMPRESSION_LEVEL, -1 },
        { "zlib.compression.level=-7", TUNE_ZLIB_COMPRESSION_LEVEL, -1 },
        { "server.oom_adj_score=-500", TUNE_SERVER_OOM_ADJ_SCORE, -500 },
        { "server.oom_adj_score=-3000", TUNE_SERVER_OOM_ADJ_SCORE, -1000 },
        { "net.bufsize=-5", TUNE_NET_BUFSIZE, 1 },
        { "track=-1", DT_TRACK, -1 },
        // Garbage after '=' ends the digits; no digits at all give 0.
        { "net.maxwait=12abc", TUNE_NET_MAXWAIT, 12 },
        { "net.maxwait=abc", TUNE_NET_MAXWAIT, 0 },
        { "net.maxwait=", TUNE_NET_MAXWAIT, 0 },
        { "net.maxwait", TUNE_NET_MAXWAIT, 0 },
        { "net.maxwait=--5", TUNE_NET_MAXWAIT, 0 },
        { "net.maxwait= 5", TUNE_NET_MAXWAIT, 0 },
        { "db.isalive=x", TUNE_DB_ISALIVE, 1 },
        // Digit runs beyond 32 (and 64) bits saturate instead of wrapping.
        { "net.maxwait=4294967297", TUNE_NET_MAXWAIT, 2147483647 },
        { "net.maxwait=99999999999999999999999999", TUNE_NET_MAXWAIT, 2147483647 },
        { "server.oom_adj_score=-18446744073709551617", TUNE_SERVER_OOM_ADJ_SCORE, -1000 },
    };
    for (const SetCase &c : cases) {
        // Several cases share a row. Without the reset, a Set that did nothing could pass on the
        // value and the IsSet flag of the case before.
        Tunables::ResetAll();
        Tunables::Set(c.text);
        EXPECT_EQ(Tunables::Get(c.number), c.expected) << c.text;
        EXPECT_EQ(Tunables::IsSet(c.number), 1) << c.text;
    }
}

TEST_F(TunablesTest, DefaultsAndLookup)
{
    EXPECT_EQ(Tunables::Get(TUNE_NET_BUFSIZE), 65536);
    EXPECT_EQ(Tunables::Get(DT_TRACK), -1);
    EXPECT_EQ(Tunables::Get(DT_PROTECT), 1);
    EXPECT_EQ(Tunables::Get(TUNE_FILESYS_WINDOWS_LFN), 1);
    EXPECT_EQ(Tunables::Get(TUNE_SERVER_OOM_ADJ_SCORE), -1000);
    EXPECT_EQ(Tunables::IsSet(TUNE_NET_BUFSIZE), 0);

    EXPECT_EQ(Tunables::Find("db"), DT_DB);
    EXPECT_EQ(Tunables::Find("webserver"), DT_WEBSERVER);
    EXPECT_EQ(Tunables::Find("net.maxwait"), TUNE_NET_MAXWAIT);
    // TUNE_LAST itself names no row: the numeric rows end just below it and the string rows begin
    // just above it. Code that walks the numbers has to skip that gap.
    EXPECT_EQ(Tunables::Find("zlib.disable.optim"), TUNE_LAST - 1);
    EXPECT_EQ(Tunables::Find("lbr.scan.ignore_pattern"), TUNE_LAST + 1);
    EXPECT_EQ(Tunables::Find("security.digest"), TUNES_SECURITY_DIGEST);
    EXPECT_EQ(Tunables::Find("s3.credentialerror.retry"), TUNES_LAST - 1);
    // Names match exactly: case counts, and neither a shortened name nor an empty one finds a row.
    EXPECT_EQ(Tunables::Find("Net.maxwait"), -1);
    EXPECT_EQ(Tunables::Find("net.maxwai"), -1);
    EXPECT_EQ(Tunables::Find(""), -1);

    // The result tells the kind of row as well: 1 for a numeric one, 2 for a string one, 0 for no
    // match.
    EXPECT_EQ(Tunables::IsKnown("net.maxwait"), 1);
    EXPECT_EQ(Tunables::IsKnown("rpc"), 1);
    EXPECT_EQ(Tunables::IsKnown("ssl.keylog.file"), 2);
    EXPECT_EQ(Tunables::IsKnown("no.such.tunable"), 0);

    // Numbers that name no row.
    for (int n : { -1, static_cast<int>(TUNE_LAST), static_cast<int>(TUNES_LAST), 1 << 30 }) {
        EXPECT_EQ(Tunables::Get(n), 0) << n;
        EXPECT_EQ(Tunables::IsSet(n), 0) << n;
        EXPECT_EQ(GetString(n), "") << n;
    }
}

TEST_F(TunablesTest, CommaListSetsEveryItem)
{
    Tunables::Set("db=3,net=2");
    EXPECT_EQ(Tunables::Get(DT_DB), 3);
    EXPECT_EQ(Tunables::Get(DT_NET), 2);

    // Empty items and the unknown name in the middle are skipped without ending the list, so the
    // items behind them still take effect.
    Tunables::Set(",rpc=4,,no.such=1,net.bufsize=8k,security.digest=md5,");
    EXPECT_EQ(Tunables::Get(DT_RPC), 4);
    EXPECT_EQ(Tunables::Get(TUNE_NET_BUFSIZE), 8192);
    EXPECT_EQ(GetString(TUNES_SECURITY_DIGEST), "md5");
}

TEST_F(TunablesTest, UnknownNamesChangeNothing)
{
    Tunables::Set("db=3");
    // The snapshot is taken after db=3, so one row differs from its default and an accidental
    // reset would be noticed as well as an accidental write.
    std::vector<int> values, isSet;
    for (int n = 0; n < TUNE_LAST; ++n) {
        values.push_back(Tunables::Get(n));
        isSet.push_back(Tunables::IsSet(n));
    }
    // Near misses of real names: wrong case, a space before '=', a trailing dot, a real name with
    // more text behind it, and no name at all.
    Tunables::Set("no.such=5,DB=4,db =4,db.=1,net.bufsize.x=1,=7,security.digest.x=a");
    Tunables::Set("");
    for (int n = 0; n < TUNE_LAST; ++n) {
        EXPECT_EQ(Tunables::Get(n), values[n]) << n;
        EXPECT_EQ(Tunables::IsSet(n), isSet[n]) << n;
    }
    EXPECT_EQ(GetString(TUNES_SECURITY_DIGEST), "sha256");
    EXPECT_EQ(Tunables::IsSet(TUNES_SECURITY_DIGEST), 0);
}

TEST_F(TunablesTest, SetLevelSetsAllCategoriesOrOne)
{
    // A bare number reaches every category below DT_LAST but leaves their IsSet flags at 0, unlike
    // the name=value form further down, which marks its row as set.
    Tunables::SetLevel("2");
    for (int c = 0; c < DT_LAST; ++c) {
        EXPECT_EQ(Tunables::Get(c), 2) << c;
        EXPECT_EQ(Tunables::IsSet(c), 0) << c;
    }
    EXPECT_EQ(Tunables::Get(TUNE_CLUSTER_JOURNAL_SHARED), 0);

    // A bare level is not clamped to the categories' bounds.
    Tunables::SetLevel("20");
    EXPECT_EQ(Tunables::Get(DT_ELOG), 20);

    // Drops the level 20 given to all categories, so that the loop below can compare the untouched
    // ones with their defaults.
    Tunables::ResetAll();
    Tunables::SetLevel("rpc=5");
    for (int c = 0; c < DT_LAST; ++c) {
        // The defaults are not uniform: track starts at -1, protect and elog at 1, the remaining
        // categories at 0.
        int expected = c == DT_RPC ? 5 : c == DT_TRACK ? -1 : (c == DT_PROTECT || c == DT_ELOG) ? 1 : 0;
        EXPECT_EQ(Tunables::Get(c), expected) << c;
    }
    EXPECT_EQ(Tunables::IsSet(DT_RPC), 1);
}

TEST_F(TunablesTest, StringTunables)
{
    EXPECT_EQ(GetString(TUNES_SECURITY_DIGEST), "sha256");
    EXPECT_EQ(GetString(TUNES_SSL_KEYLOG_FILE), "");
    EXPECT_EQ(Tunables::IsSet(TUNES_SSL_KEYLOG_FILE), 0);

    // Only the first '=' separates name from value, so the second one stays in the text "a=b". A
    // comma ends the value.
    Tunables::Set("ssl.keylog.file=/tmp/keys,security.digest=a=b");
    EXPECT_EQ(GetString(TUNES_SSL_KEYLOG_FILE), "/tmp/keys");
    EXPECT_EQ(Tunables::IsSet(TUNES_SSL_KEYLOG_FILE), 1);
    EXPECT_EQ(GetString(TUNES_SECURITY_DIGEST), "a=b");

    // Set without a value: an empty text, which hides the default.
    Tunables::Set("security.digest");
    EXPECT_EQ(GetString(TUNES_SECURITY_DIGEST), "");
    EXPECT_EQ(Tunables::IsSet(TUNES_SECURITY_DIGEST), 1);

    // GetString replaces what the buffer held.
    StrBuf out("previous text");
    Tunables::GetString(TUNES_SSL_KEYLOG_FILE, out);
    EXPECT_STREQ(out.Text(), "/tmp/keys");
    // A numeric row has no text, yet the buffer is still overwritten, so the path from the
    // previous call does not linger.
    Tunables::GetString(TUNE_NET_BUFSIZE, out);
    EXPECT_STREQ(out.Text(), "");
}

TEST_F(TunablesTest, PerThreadDebugLevel)
{
    Tunables::Set("rpc=1");
    // Two hand-offs fix the order. levelSet lets the main thread read while the worker still holds
    // its own level 3; checked keeps the worker from raising the global level to 5 before that
    // read has seen 1.
    std::promise<void> levelSet, checked;
    std::future<void> checkedDone = checked.get_future();
    std::thread worker([&] {
        EXPECT_EQ(Tunables::Get(DT_RPC), 1);
        Tunables::SetThreadLevel(DT_RPC, 3);
        EXPECT_EQ(Tunables::Get(DT_RPC), 3);
        // A message is on when its level is at most the effective one, here 3.
        EXPECT_TRUE(DebugOn(DT_RPC, 3));
        EXPECT_FALSE(DebugOn(DT_RPC, 4));
        EXPECT_EQ(Tunables::Get(DT_NET), 0);
        levelSet.set_value();
        checkedDone.wait();
        // The larger of the global and the thread's level wins: 5 over 3 gives 5. Setting the
        // thread's level to -1 withdraws it, so the later global 1 shows through instead of 3.
        Tunables::Set("rpc=5");
        EXPECT_EQ(Tunables::Get(DT_RPC), 5);
        Tunables::SetThreadLevel(DT_RPC, -1);
        Tunables::Set("rpc=1");
        EXPECT_EQ(Tunables::Get(DT_RPC), 1);
    });
    levelSet.get_future().wait();
    // The worker's level does not reach this thread.
    EXPECT_EQ(Tunables::Get(DT_RPC), 1);
    checked.set_value();
    worker.join();

    // A per-thread level below the global value does not lower it.
    Tunables::Set("net=4");
    Tunables::SetThreadLevel(DT_NET, 2);
    EXPECT_EQ(Tunables::Get(DT_NET), 4);
    // Out-of-range categories are ignored.
    Tunables::SetThreadLevel(DT_LAST, 9);
    Tunables::SetThreadLevel(-1, 9);
    EXPECT_EQ(Tunables::Get(TUNE_CLUSTER_JOURNAL_SHARED), 0);
}

// Records what DebugLog asks of it and the lines it receives.
class RecordingHook : public DebugOutputHook {
public:
    // A negative limit grants every request in full; zero or more caps the grant.
    explicit RecordingHook(int roomLimit = -1) : limit(roomLimit) {}

    void LineComplete() override
    {
        // Stores a copy and leaves the buffer as it is. Emptying it after the call is up to
        // DebugLog, which HookReceivesWholeLines checks.
        lines.emplace_back(buf.Text(), static_cast<size_t>(buf.Length()));
        // Spoils errno on purpose, so that PrintfKeepsErrno can tell whether Printf restores the
        // caller's value.
        errno = ENOENT;
    }
    StrBuf &Buffer() override { return buf; }
    int Room(int wanted) override
    {
        // Logs the size asked for, not the size granted. With limit 10 a request for 80 is
        // recorded as 80 and answered with 10.
        requests.push_back(wanted);
        return limit >= 0 && wanted > limit ? limit : wanted;
    }

    StrBuf buf;
    std::vector<std::string> lines;
    std::vector<int> requests;
    int limit;
};

// Text gathers in the hook's buffer over several Printf calls, and LineComplete runs only once the
// buffer ends in a newline.
TEST_F(TunablesTest, HookReceivesWholeLines)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    EXPECT_EQ(DebugLog::Hook(), &hook);

    DebugLog::Printf("abc %d", 1);
    DebugLog::Printf("-%s", "def");
    EXPECT_TRUE(hook.lines.empty());
    EXPECT_STREQ(hook.buf.Text(), "abc 1-def");

    DebugLog::Printf("\n");
    ASSERT_EQ(hook.lines.size(), 1u);
    EXPECT_EQ(hook.lines[0], "abc 1-def\n");
    EXPECT_EQ(hook.buf.Length(), 0);

    // A newline inside the text is not the end of the buffer.
    DebugLog::Printf("x\ny");
    EXPECT_EQ(hook.lines.size(), 1u);
    DebugLog::Printf("\n");
    ASSERT_EQ(hook.lines.size(), 2u);
    EXPECT_EQ(hook.lines[1], "x\ny\n");
    // One request for each of the five Printf calls: the first try asks for 80 bytes, and short
    // text needs no second.
    EXPECT_EQ(hook.requests, (std::vector<int> { 80, 80, 80, 80, 80 }));
}

TEST_F(TunablesTest, HookLongLinesArriveWhole)
{
    // When the first 80 bytes are too few, the second request is exact: 300 characters plus the
    // newline and the NUL make 302.
    struct Case {
        size_t length; // of the text before the newline
        std::vector<int> requests;
    };
    const Case cases[] = {
        { 78, { 80 } },        // 79 bytes fit in 80 with the NUL
        { 79, { 80, 81 } },    // 80 bytes do not
        { 300, { 80, 302 } },
        { 5000, { 80, 5002 } },
    };
    for (const Case &c : cases) {
        RecordingHook hook;
        DebugLog::SetHook(&hook);
        // Text already in the buffer must survive and must not count towards the room: with these
        // four bytes present, the 78 character case still fits in one request of 80.
        hook.buf.Set("pre:");
        std::string text(c.length, 'q');
        DebugLog::Printf("%s\n", text.c_str());
        ASSERT_EQ(hook.lines.size(), 1u) << c.length;
        EXPECT_EQ(hook.lines[0], "pre:" + text + "\n");
        EXPECT_EQ(hook.requests, c.requests) << c.length;
        // The hook dies at the end of this iteration, so it is detached first.
        DebugLog::SetHook(nullptr);
    }
}

TEST_F(TunablesTest, HookRoomLimitsWhatIsWritten)
{
    // The cap also applies to any larger second request, so the 20 characters have to be cut
    // instead of running past the grant.
    RecordingHook hook(10);
    DebugLog::SetHook(&hook);
    DebugLog::Printf("%s", "0123456789abcdefghij");
    // Nine bytes and the NUL fit in the room granted; nothing beyond is counted.
    EXPECT_STREQ(hook.buf.Text(), "012345678");
    EXPECT_EQ(hook.buf.Length(), 9);
    EXPECT_TRUE(hook.lines.empty());
}

TEST_F(TunablesTest, PrintfKeepsErrno)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    errno = EINTR;
    DebugLog::Printf("line\n");
    EXPECT_EQ(hook.lines.size(), 1u);
    EXPECT_EQ(errno, EINTR);

    DebugLog::SetHook(nullptr);
    errno = EAGAIN;
    ::testing::internal::CaptureStdout();
    DebugLog::Printf("to stdout %d\n", 42);
    // Taken at once, because the flush and the capture calls below may change errno themselves.
    int after = errno;
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout 42\n");
    EXPECT_EQ(after, EAGAIN);
}

TEST_F(TunablesTest, PrefixCarriesTimeAndThread)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    // The prefix has no newline, so it waits in the buffer and the next Printf completes the same
    // line.
    DebugLog::PrintPrefix();
    EXPECT_TRUE(hook.lines.empty());
    DebugLog::Printf("dispatch\n");
    ASSERT_EQ(hook.lines.size(), 1u);
    // 'D' stands for any digit.
    std::string pattern = "DDDD/DD/DD DD:DD:DD DDDDDDDDD pid " + std::to_string(CurrentThreadId()) + ": dispatch\n";
    const std::string &line = hook.lines[0];
    // Equal sizes are required first, which keeps the index within both strings. The literal words
    // contain only a lowercase d, so none of their letters is taken for the digit mark.
    bool matches = line.size() == pattern.size();
    for (size_t i = 0; matches && i < line.size(); ++i)
        matches = pattern[i] == 'D' ? line[i] >= '0' && line[i] <= '9' : line[i] == pattern[i];
    EXPECT_TRUE(matches) << line;
}

TEST_F(TunablesTest, HookIsPerThread)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    // Starts out non-null, so the null expected below can only come from the other thread's read.
    // The join makes that write visible here.
    DebugOutputHook *seen = &hook;
    std::thread other([&] { seen = DebugLog::Hook(); });
    other.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(DebugLog::Hook(), &hook);
}

// Readers copy string values while writers replace them; under the address
// sanitizer a read of a freed value fails the test.
TEST_F(TunablesTest, StringTunablesAcrossThreads)
{
    // The lengths and letters all differ, so a mixture of two values would equal none of them.
    const std::string values[] = {
        std::string(200, 'a'), std::string(300, 'b'), std::string(17, 'c'), "d",
    };
    std::atomic<bool> bad { false };
    std::vector<std::thread> threads;
    // The index is captured by value since the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below. Writer w pairs values[w] with
    // values[3 - w], so both tunables go through all four texts.
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            std::string text = "security.digest=" + values[w] + ",ssl.cipher.list=" + values[3 - w];
            for (int i = 0; i < 3000; ++i) {
                Tunables::Set(text.c_str());
                // 64k equals the default of 65536, so readers must see that number at any moment,
                // and a half-finished update would stand out.
                Tunables::Set("net.bufsize=64k");
            }
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                std::string got = GetString(i % 2 ? TUNES_SECURITY_DIGEST : TUNES_SSL_CIPHER_LIST);
                // The defaults are accepted too, as a reader may run before the first write.
                bool known = got == "sha256" || got.empty();
                for (const std::string &v : values)
                    known = known || got == v;
                if (!known || Tunables::Get(TUNE_NET_BUFSIZE) != 65536)
                    bad = true;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(bad);
}

} // namespace tunables_test
