// The check answers, the placeholder update gate, the revision attribute
// around a dehydrating update, and the residency test.

#include "app/provider/updategate.h"
#include "app/provider/vessixprovider.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/cloudfiles.h"
#include "platform/ea.h"
#include "platform/file.h"
#include "platform/path.h"
#include "providerfixture.h"

namespace checkplaceholdertest {

using providertest::Captured;
using providertest::LogLine;
using providertest::LogMutex;
using providertest::ProviderWorld;
using Fields = VessixProvider::RequestFields;

// Runs CheckPlaceholder, the revision attribute helpers and the residency test on real files below
// base_, and PlaceholderUpdateGate mostly on a fake clock. CheckWorld maps drive X: to base_, so a
// file has two names: Posix for system calls and Win for the provider. IdentityFields gives the
// same identity when a placeholder is made and when it is checked, so a table row turns on the
// digest and on the state its prepare step leaves behind.
Fields IdentityFields(const std::string &digest)
{
    Fields f = {{"client", "ws1"}, {"depotFile", "//depot/a"}, {"devEdoz", "add"}, {"fileSize", "0"},
                {"port", "ssl:1666"}, {"rev", "3"}, {"user", "ann"}};
    // An empty digest leaves the field out altogether, which is how a row asks with no digest.
    if (!digest.empty())
        f["digest"] = digest;
    return f;
}

class CheckWorld : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        // Set before the provider exists, since its root X:\ws has to resolve to the folder made
        // next.
        env_.Set("VESSIX_DRIVE_X", base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        provider_ = std::make_unique<VessixProvider>(u"X:\\ws", u"ws1", nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        provider_.reset();
        ProviderWorld::TearDown();
    }

public:
    // The helpers are public because the prepare lambdas of the table are not members and reach
    // them through a CheckWorld reference.
    std::string Posix(const std::string &name) { return base_ + "/ws/" + name; }
    std::u16string Win(const std::string &name) { return u"X:\\ws\\" + Wide(name); }
    // An ASSERT here returns from this helper alone; the caller carries on unless it checks
    // HasFatalFailure.
    void Write(const std::string &name, const std::string &content)
    {
        int fd = open(Posix(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // A placeholder: dehydrated of the given size ("add"), or holding content
    // fully ("added").
    void Placeholder(const std::string &name, int64_t size, const std::string &content, const std::string &digest)
    {
        std::string error;
        if (!content.empty())
            Write(name, content);
        // The last argument says whether the file holds its content, so the content has to be
        // written before this call.
        ASSERT_TRUE(provider_->CreatePlaceholder(error, Win(name), size, IdentityFields(digest), false,
                                                 !content.empty()))
            << error;
    }
    // Extends a resident placeholder, in sync, so that only its start is on disk.
    void Extend(const std::string &name, int64_t size)
    {
        plat::FileHandle h = plat::CreateFile(plat::WinPath(Win(name)), plat::FILE_WRITE_ATTRIBUTES, 0,
                                              plat::OPEN_EXISTING, 0);
        ASSERT_NE(h, nullptr);
        plat::CfFsMetadata meta;
        meta.creationTime = meta.lastAccessTime = meta.lastWriteTime = meta.changeTime = 0;
        // Just the size grows and no data is written: a 10-byte file extended to 100000 still has
        // 10 bytes on disk.
        meta.fileSize = size;
        // Marked in sync so that the new size does not pass for a local change, which would alter
        // the answer of the check.
        ASSERT_FALSE(plat::Failed(plat::CfUpdatePlaceholder(h, &meta, nullptr, 0, nullptr, 0,
                                                            plat::CF_UPDATE_FLAG_MARK_IN_SYNC)));
        plat::CloseHandle(h);
    }
    void DropStoredDigest(const std::string &name)
    {
        ASSERT_TRUE(plat::SetEaList(plat::WinPath(Win(name)), {{0, "USER.ZQ.DIGEST", ""}}));
    }

    std::unique_ptr<VessixProvider> provider_;
};

struct CheckCase {
    const char *name;
    // Puts the file "a" in the state to be checked; null leaves it missing.
    std::function<void(CheckWorld &)> prepare;
    const char *requestDigest;  // "" for none
    int32_t answer;
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

// CheckWorld is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class CheckAnswers : public CheckWorld, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckAnswers, AnswerAsExpected)
{
    const CheckCase &c = GetParam();
    if (c.prepare)
        c.prepare(*this);
    // A failed ASSERT inside prepare ends just the lambda or helper, so the test has to stop here
    // itself.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(provider_->CheckPlaceholder(Win("a"), IdentityFields(c.requestDigest)), c.answer);
}

// Ten bytes, matching the size of 10 given with it, so such a placeholder is fully resident until
// it is extended.
const std::string kResident = "0123456789";

// The answer is 1 when nothing is there and 0 for a folder, an ordinary file or a placeholder with
// no bytes left to fetch, which includes one of size 0. Otherwise the digests decide: 2 when
// equal, 3 when different, and the comparison heeds case, so "ABCDEF" against "abcdef" gives 3. If
// either digest is missing, a dehydrated placeholder gives 3 but a partly resident one 0.
const CheckCase kCheckCases[] = {
    {"Missing", nullptr, "D1", 1},
    {"Folder", [](CheckWorld &w) { mkdir(w.Posix("a").c_str(), 0755); }, "D1", 0},
    {"OrdinaryFile", [](CheckWorld &w) { w.Write("a", "x"); }, "D1", 0},
    {"DehydratedSameDigest", [](CheckWorld &w) { w.Placeholder("a", 100, "", "D1"); }, "D1", 2},
    {"DehydratedOtherDigest", [](CheckWorld &w) { w.Placeholder("a", 100, "", "D1"); }, "D2", 3},
    {"DehydratedDigestInOtherCase", [](CheckWorld &w) { w.Placeholder("a", 100, "", "ABCDEF"); }, "abcdef", 3},
    {"DehydratedNoRequestDigest", [](CheckWorld &w) { w.Placeholder("a", 100, "", "D1"); }, "", 3},
    {"DehydratedNoStoredDigest",
     [](CheckWorld &w) {
         w.Placeholder("a", 100, "", "D1");
         w.DropStoredDigest("a");
     },
     "D1", 3},
    {"EmptyPlaceholder", [](CheckWorld &w) { w.Placeholder("a", 0, "", "D1"); }, "D2", 0},
    {"FullyResident", [](CheckWorld &w) { w.Placeholder("a", 10, kResident, "D1"); }, "D2", 0},
    {"PartlyResidentSame",
     [](CheckWorld &w) {
         w.Placeholder("a", 10, kResident, "D1");
         w.Extend("a", 100000);
     },
     "D1", 2},
    {"PartlyResidentOther",
     [](CheckWorld &w) {
         w.Placeholder("a", 10, kResident, "D1");
         w.Extend("a", 100000);
     },
     "D2", 3},
    {"PartlyResidentNoRequestDigest",
     [](CheckWorld &w) {
         w.Placeholder("a", 10, kResident, "D1");
         w.Extend("a", 100000);
     },
     "", 0},
    {"PartlyResidentNoStoredDigest",
     [](CheckWorld &w) {
         w.Placeholder("a", 10, kResident, "D1");
         w.Extend("a", 100000);
         w.DropStoredDigest("a");
     },
     "D1", 0},
    {"PartlyResidentModified",
     [](CheckWorld &w) {
         w.Placeholder("a", 10, kResident, "D1");
         w.Extend("a", 100000);
         int fd = open(w.Posix("a").c_str(), O_WRONLY);
         // Overwrites two bytes already on disk and keeps the size. The local change outweighs the
         // differing digest: 0 here, against 3 for the same file unmodified.
         ASSERT_EQ(pwrite(fd, "zz", 2, 0), 2);
         close(fd);
     },
     "D2", 0},
};

INSTANTIATE_TEST_SUITE_P(Check, CheckAnswers, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// Retracting removes the attribute and hands its old value to the caller, who needs it to restore
// it later.
TEST_F(CheckWorld, RevisionRetractedAndRestored)
{
    Placeholder("a", 100, "", "D1");
    std::string saved;
    ASSERT_TRUE(RetractRevisionAttrForDehydrate(Win("a"), saved));
    EXPECT_EQ(saved, "3");
    std::vector<plat::EaEntry> entries;
    ASSERT_TRUE(plat::GetEaList(plat::WinPath(Win("a")), entries));
    for (auto &e : entries)
        EXPECT_NE(e.name, "USER.ZQ.REV");
    // This still succeeds but overwrites saved, so a caller that retracts twice loses the
    // revision; the restore below therefore passes "3" itself.
    ASSERT_TRUE(RetractRevisionAttrForDehydrate(Win("a"), saved));  // nothing left to retract
    EXPECT_EQ(saved, "");
    RestoreRevisionAttr(Win("a"), "3");
    entries.clear();
    ASSERT_TRUE(plat::GetEaList(plat::WinPath(Win("a")), entries));
    bool found = false;
    for (auto &e : entries)
        found = found || (e.name == "USER.ZQ.REV" && e.value == "3");
    EXPECT_TRUE(found);
}

TEST_F(CheckWorld, FullyResidentOnlyWhenEveryByteIsOnDisk)
{
    Placeholder("full", 10, kResident, "D1");
    Placeholder("none", 100, "", "D1");
    Placeholder("part", 10, kResident, "D1");
    Extend("part", 100000);
    Write("plain", "x");
    EXPECT_TRUE(PlaceholderFullyResident(Win("full")));
    EXPECT_FALSE(PlaceholderFullyResident(Win("none")));
    EXPECT_FALSE(PlaceholderFullyResident(Win("part")));
    // An ordinary file has all its bytes on disk, yet the answer is false because it is no
    // placeholder; a missing file gives false too.
    EXPECT_FALSE(PlaceholderFullyResident(Win("plain")));
    EXPECT_FALSE(PlaceholderFullyResident(Win("gone")));
}

// --- The gate ------------------------------------------------------------------------

constexpr int64_t kSecond = 1'000'000'000;

TEST(UpdateGateTest, KeyIgnoresPrefixSeparatorsAndCase)
{
    EXPECT_EQ(UpdateGateKey(u"\\\\?\\C:\\Ws\\a.txt"), u"C:\\WS\\A.TXT");
    PlaceholderUpdateGate gate([] { return int64_t{0}; });
    gate.Register(u"\\\\?\\C:\\ws\\a.txt", 0);
    for (std::u16string other : {u"C:\\ws\\a.txt", u"c:/WS/A.TXT", u"\\\\?\\C:/ws\\A.txt"})
        EXPECT_EQ(gate.Wait(other, 0, 0), 3);  // found, and the wait limit is already over
    // Nothing is registered under this path, so the wait ends at once with 0.
    EXPECT_EQ(gate.Wait(u"C:\\ws\\b.txt", 0, 0), 0);
}

// Registrations of one path are counted: after the first release the entry is still there and a
// wait still answers 3. Releasing a path that has no entry returns false.
TEST(UpdateGateTest, TwoRegistrationsNeedTwoReleases)
{
    PlaceholderUpdateGate gate([] { return int64_t{0}; });
    EXPECT_FALSE(gate.Release(u"C:\\f"));
    gate.Register(u"C:\\f", 0);
    gate.Register(u"C:\\f", 0);
    EXPECT_TRUE(gate.Release(u"C:\\f"));
    EXPECT_EQ(gate.Wait(u"C:\\f", 0, 0), 3);
    EXPECT_TRUE(gate.Release(u"C:\\f"));
    EXPECT_EQ(gate.Wait(u"C:\\f", 0, 0), 0);
    EXPECT_EQ(gate.Count(), 0u);
}

TEST(UpdateGateTest, StaleEntriesAnswerTwo)
{
    std::atomic<int64_t> now{0};
    PlaceholderUpdateGate gate([&now] { return now.load(); });
    gate.Register(u"C:\\f", 0);
    // Already past the deadline when the wait starts.
    EXPECT_EQ(gate.Wait(u"C:\\f", 120 * kSecond, 60 * kSecond), 2);
    // The clock reaches the deadline while waiting: every reading moves it on.
    PlaceholderUpdateGate moving([&now] { return now += 30 * kSecond; });
    moving.Register(u"C:\\f", 0);
    // Wound back to the registration time. Readings then go 30 s, 60 s and so on, and the entry
    // turns stale long before the limit of 600 s.
    now = 0;
    EXPECT_EQ(moving.Wait(u"C:\\f", 600 * kSecond, 0), 2);
    // A re-registration moves the deadline.
    now = 0;
    moving.Register(u"C:\\f", 50 * kSecond);
    // The limit of 40 s runs out first: the entry now counts from 50 s and is not yet stale, so
    // the answer is 3, not 2.
    EXPECT_EQ(moving.Wait(u"C:\\f", 40 * kSecond, 0), 3);
}

TEST(UpdateGateTest, WaiterWakesWhenTheUpdateFinishes)
{
    // The gate reads its clock inside the wait, holding its lock until it
    // sleeps: once the waiter has read it, a release can only come after the
    // waiter sleeps, however slowly that thread runs.
    std::atomic<bool> armed{false};
    std::atomic<bool> waiting{false};
    // Readings made by this thread while setting up must not look like the waiter's, so they count
    // just once armed is set.
    PlaceholderUpdateGate gate([&] {
        if (armed.load())
            waiting = true;
        return SteadyNowNs();
    });
    const int64_t start = gate.Now();
    gate.Register(u"\\\\?\\C:\\ws\\f.txt", start);
    const int64_t limit = gate.Now() + 10 * kSecond;
    const int64_t now = gate.Now();
    std::atomic<int> result{-1};
    // Set after this thread's last reading before the wait, and before the waiter starts.
    armed = true;
    std::thread waiter([&] { result = gate.Wait(u"c:/ws/F.TXT", limit, now); });
    // Polls for about 10 s at 1 ms a step, so a waiter that never gets there fails the test
    // instead of hanging it.
    for (int waited = 0; !waiting.load() && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting.load()) << "the waiter never reached its wait";
    // Still -1, so the wait has not returned before the release.
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(gate.Release(u"C:\\ws\\f.txt"));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    // Well under the wait limit of 10 s, so it was the release that woke the waiter and not the
    // limit.
    EXPECT_LT(gate.Now() - start, 5 * kSecond);
}

// The guard does not register anything; it releases an existing entry when its scope ends, and the
// last argument says whether it does. Unarmed, it leaves the count at 1.
TEST(UpdateGateTest, GuardReleasesOnlyWhileArmed)
{
    PlaceholderUpdateGate gate([] { return int64_t{0}; });
    gate.Register(u"C:\\f", 0);
    { UpdateGateGuard guard(gate, u"C:\\f", false); }
    EXPECT_EQ(gate.Count(), 1u);
    { UpdateGateGuard guard(gate, u"C:\\f", true); }
    EXPECT_EQ(gate.Count(), 0u);
}

TEST_F(CheckWorld, GateWaitResultsAreLogged)
{
    // These are the answers Wait gives: 0 for no entry, 1 for released while waiting, 2 for stale,
    // 3 for the limit running out. The last two are warnings because hydration goes on without a
    // finished update.
    const struct {
        int result;
        int severity;
        const char *text;  // empty: nothing logged
    } cases[] = {
        {0, 0, ""},
        {1, provider_log::kInfo, "Waited for an in-flight placeholder update on C:\\f before hydrating it"},
        {2, provider_log::kWarning,
         "An in-flight placeholder update on C:\\f was left unfinished; hydrating from whatever the file carries now"},
        {3, provider_log::kWarning,
         "An in-flight placeholder update on C:\\f did not republish within the wait; this hydration falls back on "
         "the attributes it finds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        {
            std::lock_guard<std::mutex> lock(LogMutex());
            // The captured log is shared, so it is emptied under its mutex before each call; a
            // line from the previous case would spoil the count below.
            Captured().clear();
        }
        LogUpdateGateWait(c.result, u"C:\\f");
        std::vector<LogLine> lines = LinesWith("");
        if (!*c.text) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].severity, c.severity);
        EXPECT_EQ(lines[0].label, "LogUpdateGateWait");
    }
}

}  // namespace checkplaceholdertest
