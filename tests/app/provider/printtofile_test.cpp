// Hydration by print: the print window and arguments as a table, and real
// readers (`cat`, `head` as separate processes) of placeholders served from
// the test server over loopback: whole files, ranged windows, the recording
// sync, an expired session, a server that stops or sends a wrong digest, a
// reader that gives up, and the keep-alive reports.

#include "app/provider/printtofile.h"

#include <atomic>
#include <cctype>
#include <dirent.h>
#include <set>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/fstatclientuser.h"
#include "app/provider/providercollection.h"
#include "app/provider/readahead.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/tunables.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/file.h"
#include "platform/path.h"
#include "providerfixture.h"
#include "app/provider/bigplaceholder.h"
#include "server/faulttransport.h"
#include "server/testcommands.h"
#include "server/testserver.h"
#include "childwait.h"
#include "testkeeper.h"

extern char **environ;

namespace printtofiletest {

using providertest::ProviderWorld;

// --- The window and the arguments ----------------------------------------------------------

struct WindowCase {
    const char *name;
    uint64_t size, requiredOffset, requiredLength, optionalOffset, optionalLength;
    PlaceholderAttributes attributes;
    int32_t level;
    std::vector<std::string> args;  // before the depot file and revision
    uint64_t streamEnd;
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

constexpr uint64_t kMiB = 1024 * 1024;

const WindowCase kWindowCases[] = {
    {"HundredBytesAtStartPrintsOnePage", 10 * kMiB, 0, 100, 0, 0, {}, 56, {"-o-", "-K", "--size", "4096"}, 4096},
    {"RoundedWindowReachingTheEndHasNoSize", 5000, 4096, 100, 0, 0, {}, 56, {"-o-", "-K", "--offset", "4096"}, 5000},
    {"CharsetPrintsWholeFile", 5000, 4096, 100, 0, 0, {{"USER.ZQ.CHARSET", "utf8"}}, 56,
     {"-o-", "-Q", "utf8", "-K"}, 5000},
    {"KeywordsZeroStillTransformsAndKeepsK", 5000, 4096, 100, 0, 0, {{"USER.ZQ.KEYWORDS", "0"}}, 56,
     {"-o-", "-K"}, 5000},
    {"KeywordsOneDropsK", 5000, 4096, 100, 0, 0, {{"USER.ZQ.KEYWORDS", "1"}}, 56, {"-o-"}, 5000},
    {"EveryTransformInOrder", 5000, 0, 100, 0, 0,
     {{"USER.ZQ.CHARSET", "cs"}, {"USER.ZQ.LINEEND", "le"}, {"USER.ZQ.UTF8BOM", "1"}}, 60,
     {"-o-", "-Q", "cs", "-L", "le", "-K", "-B", "1"}, 5000},
    {"Level53PrintsWholeFile", 10 * kMiB, 8192, 100, 0, 0, {}, 53, {"-o-", "-K"}, 10 * kMiB},
    {"Level54PrintsRange", 10 * kMiB, 8192, 100, 0, 0, {}, 54,
     {"-o-", "-K", "--offset", "8192", "--size", "4096"}, 12288},
    {"OptionalRangeCappedAt16MiBPastRequiredEnd", 1024 * kMiB, 8192, 100, 8192, 64 * kMiB + 100, {}, 56,
     {"-o-", "-K", "--offset", "8192", "--size", "16781312"}, 16789504},
    {"OptionalRangeWithinCapRoundedUp", 1024 * kMiB, 0, 4096, 0, 100000, {}, 56,
     {"-o-", "-K", "--size", "102400"}, 102400},
    {"RequiredPastEndStartsAtFileSize", 5000, 8192, 4096, 0, 0, {}, 56, {"-o-", "-K", "--offset", "5000"}, 5000},
    {"SaturatingOptionalEnd", 1024 * kMiB, 0, 4096, UINT64_MAX - 10, 100, {}, 56,
     {"-o-", "-K", "--size", "16781312"}, 16781312},
};

class PrintWindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PrintWindowTable, ArgumentsAndStreamEnd)
{
    const WindowCase &c = GetParam();
    PrintWindow w = ComputePrintWindow(c.size, c.requiredOffset, c.requiredLength, c.optionalOffset,
                                       c.optionalLength, c.attributes, c.level);
    std::vector<std::string> want = c.args;
    want.push_back("//depot/f#3");
    EXPECT_EQ(PrintArguments(w, c.attributes, "//depot/f#3"), want);
    EXPECT_EQ(w.streamEnd, c.streamEnd);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintWindowTable, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase> &info) { return info.param.name; });

TEST(ResidualRange, WhatIsLeftOfTheRequiredRange)
{
    auto r = ComputeResidualRange(4096, 0, 8192);
    EXPECT_TRUE(r.nonEmpty);
    EXPECT_EQ(r.offset, 4096u);
    EXPECT_EQ(r.length, 4096u);
    r = ComputeResidualRange(0, 4096, 4096);
    EXPECT_EQ(r.offset, 4096u);
    EXPECT_EQ(r.length, 4096u);
    r = ComputeResidualRange(9000, 0, 8192);
    EXPECT_FALSE(r.nonEmpty);
    EXPECT_EQ(r.offset, 8192u);
    EXPECT_EQ(r.length, 0u);
}

// --- The outcome of a print ---------------------------------------------------------------

// What the print left behind, and whether the fetch fails for it (S_OK: it
// goes on to make the delivery resident). A cancelled fetch is answered by
// its cancel, never failed here; a failed print or a transfer that took
// nothing fails at once rather than at the fetch's deadline.
struct OutcomeCase {
    const char *name;
    uint64_t delivered;  // the required range is [4096, 12288)
    bool cancelled, dead, printError, message;
    plat::HRESULT failure;
};

void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

const ErrorId kPrintFailed = {ErrorId::MakeCode(E_FAILED, 0, 6, 102, 0), "The print failed."};

const OutcomeCase kOutcomeCases[] = {
    {"RequiredRangeDeliveredGoesOn", 12288, false, false, false, false, plat::S_OK},
    {"DeliveredPastTheRangeGoesOn", 20480, false, false, false, false, plat::S_OK},
    {"ShortDeliveryFailsAsShort", 8192, false, false, false, false, print_to_file::kShortHydration},
    {"NothingDeliveredFailsAsShort", 0, false, false, false, false, print_to_file::kShortHydration},
    {"PrintErrorFails", 12288, false, false, true, false, print_to_file::kInvalidData},
    {"PrintErrorBeforeTheRangeEndFailsAsTheError", 8192, false, false, true, false, print_to_file::kInvalidData},
    {"ReportedMessageFails", 12288, false, false, false, true, print_to_file::kInvalidData},
    {"TransferThatCouldNotTakeTheDataFails", 12288, false, true, false, false, print_to_file::kInvalidData},
    {"CancelledWithEverythingWrongGoesOn", 8192, true, true, true, true, plat::S_OK},
    {"CancelledBeforeAnyByteGoesOn", 0, true, false, false, false, plat::S_OK},
};

class PrintOutcomeTable : public ProviderWorld, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PrintOutcomeTable, FailsOnlyWhatMustFail)
{
    const OutcomeCase &c = GetParam();
    VessixProvider provider(u"X:\\ws", u"ws1", nullptr, nullptr, nullptr);
    plat::CfCallbackInfo info{};
    info.volumeDosName = u"X:";
    info.normalizedPath = u"\\ws\\outcome.bin";
    info.fileSize = 65536;
    plat::CfCallbackParameters params{};
    params.fetchData.requiredFileOffset = 4096;
    params.fetchData.requiredLength = 8192;
    print_to_file::PrintJob job(&provider, &info, &params);
    job.user.deliveredOffset = c.delivered;
    if (c.cancelled)
        job.user.MarkCancelled();
    if (c.dead)
        job.user.MarkDead();
    if (c.printError)
        job.error.Set(kPrintFailed);
    if (c.message)
        job.user.lastMessage.Set(kPrintFailed);
    plat::HRESULT failure = plat::S_OK;
    try {
        print_to_file::CheckOutcome(job);
    } catch (const print_to_file::FetchFailure &f) {
        failure = f.hr;
    }
    EXPECT_EQ(failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintOutcomeTable, ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.name); });

// --- Real readers against the test server -------------------------------------------------

std::atomic<int> loginPrompts{0};
std::string loginPassword = "pw";
std::u16string AnswerLogin(std::u16string, std::u16string, std::u16string)
{
    ++loginPrompts;
    return plat::Utf8ToUtf16Lenient(loginPassword);
}

class HydrationTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        std::string reason;
        bigplaceholder::IsolateClient(env_, base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        if (!bigplaceholder::StartHydration(reason))
            GTEST_SKIP() << "real reads are not intercepted: " << reason;
        loginPrompts = 0;
        loginPassword = "pw";
    }
    void TearDown() override
    {
        bigplaceholder::EndHydration(provider_, server_);
        ReadAhead::Shared().SetEnabled(true);
        KeepAliveReporter::SetInterval(std::chrono::milliseconds(0));
        KeepAliveReporter::SetStallTimeout(std::chrono::milliseconds(0));
        plat::SetCfFetchTimeoutMs(0);
        if (!mounted_.empty() && umount(mounted_.c_str()) != 0)
            umount2(mounted_.c_str(), MNT_DETACH);
        ProviderWorld::TearDown();
    }

    // A server holding //depot/big#1 of the size, and a started provider at
    // the level whose workspace holds its placeholder.
    // idleTimeout: how soon an unused pooled connection is closed.
    void Serve(size_t size, int level, std::chrono::milliseconds idleTimeout = ClientApiWorker::kDefaultIdleTimeout)
    {
        const uint64_t seed = 1;
        if (content_.size() != size)
            content_ = bigplaceholder::RandomBytes(size, seed);
        vxtest::TestFixture fixture =
            bigplaceholder::Fixture(content_, level, base_ + "/ws", depotAttrs_, depotType_);
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        ASSERT_TRUE(server_->Start());
        // The workspace as the application holds it: in the collection,
        // whose pool the hydrations borrow their connections from.
        ProviderCollection::Options options;
        options.idleTimeout = idleTimeout;
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(options);
        collection->SetLoginPromptCallback(&AnswerLogin);
        std::string startError;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", level, &startError);
        ASSERT_TRUE(provider_) << startError;
        ASSERT_TRUE(provider_->IsConnected());
        // The placeholder as a sync's add request makes it.
        VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
        fields["type"] = depotType_;
        for (const auto &[name, value] : extraFields_)
            fields[name] = value;
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\big.bin", static_cast<int64_t>(size), fields,
                                                 false, false))
            << error;
    }

    std::string Posix() { return base_ + "/ws/big.bin"; }

    // The workspace again, in a new collection with a pool of its own.
    void RestartWorkspace()
    {
        const int32_t level = provider_->GetServerVersion();
        provider_.reset();
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        collection->SetLoginPromptCallback(&AnswerLogin);
        std::string startError;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", level, &startError);
        ASSERT_TRUE(provider_) << startError;
    }

    // Runs a reader process; its standard output lands in out. The exit
    // status, -1 when it was killed, -3 when it did not end in 20 s (then
    // it is killed).
    int Reader(const std::vector<std::string> &argv, std::string *out, int killAfterMs = 0)
    {
        std::string outPath = base_ + "/reader.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid;
        int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -2;
        if (killAfterMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
            kill(pid, SIGKILL);
        }
        int status = 0;
        if (!vxchild::WaitChild(pid, &status))
            return -3;
        if (out) {
            out->clear();
            int fd = open(outPath.c_str(), O_RDONLY);
            char buf[65536];
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
                out->append(buf, static_cast<size_t>(n));
            if (fd >= 0)
                close(fd);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int64_t Resident() { return bigplaceholder::ResidentBytes(u"X:\\ws\\big.bin"); }

    std::vector<vxtest::CommandRecord> CommandsNamed(const std::string &name)
    {
        return bigplaceholder::CommandsNamed(*server_, name);
    }

    // Waits (briefly) until the server's connection of that id has ended.
    bool WaitForConnectionEnd(int id, int timeoutMs = 5000)
    {
        for (int waited = 0;; waited += 10) {
            for (const auto &record : server_->Connections())
                if (record.id == id && record.ended)
                    return true;
            if (waited >= timeoutMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits (briefly) until no fetch of the provider runs.
    bool Settled(int timeoutMs = 5000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (provider_->CallbacksInFlight() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
    std::string content_;
    vxtest::VarList depotAttrs_;  // attributes of //depot/big#1 on the server
    std::string depotType_ = "binary";
    std::map<std::string, std::string> extraFields_;  // more members of the add request
    std::string mounted_;  // a file system mounted over the workspace
};

TEST_F(HydrationTest, CatPrintsExactlyTheDepotBytes)
{
    Serve(10 * kMiB, 56);
    ASSERT_EQ(Resident(), 0);
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    ASSERT_EQ(out.size(), content_.size());
    EXPECT_TRUE(out == content_);
    EXPECT_EQ(Resident(), static_cast<int64_t>(10 * kMiB));
    ASSERT_TRUE(Settled());
    for (auto &p : server_->Prints()) {
        EXPECT_EQ(p.depotFile, "//depot/big");
        EXPECT_EQ(p.rev, 1);
    }
    for (auto &c : CommandsNamed("print")) {
        EXPECT_EQ(c.user, "ann");
        EXPECT_EQ(c.args.back(), "//depot/big#1");
    }
    // A read-only placeholder stays read-only after its hydration.
    struct stat st;
    ASSERT_EQ(stat(Posix().c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & 0200);
    EXPECT_EQ(st.st_mtime, 1700000001);
    EXPECT_TRUE(CommandsNamed("sync").empty());
}

// What a program sees of a read-only placeholder it reads is what it saw
// before: its open returns once the file is fetched, and nothing of the file
// (mode, change time, size, modification time) changes after that, so that
// an archiver finds the file as it opened it. The recording sync after the
// fetch is held at the server, so that the reader runs while the fetch's
// last steps have not.
TEST_F(HydrationTest, AReadOnlyPlaceholderLooksTheSameBeforeAndAfterItsFetch)
{
    Serve(3 * kMiB, 60);
    vxtest::FaultKnobs hold;
    hold.stallOnFunction = "user-sync";
    server_->SetKnobs(hold);
    struct stat before;
    ASSERT_EQ(stat(Posix().c_str(), &before), 0);
    ASSERT_FALSE(before.st_mode & 0222) << "a binary file syncs read-only";
    // Mode, change time, size and modification time of the open file, at
    // its open, after its last byte, and once more after the fetched data
    // was flushed (about a second after the fetch).
    const std::string look = "stat -L -c '%a %z %s %y' /dev/stdin";
    std::string out;
    ASSERT_EQ(Reader({"sh", "-c",
                      "{ " + look + " && cat >/dev/null && " + look + " && sleep 2 && " + look + "; } < \"$1\"",
                      "sh", Posix()},
                     &out),
              0);
    EXPECT_EQ(Resident(), static_cast<int64_t>(3 * kMiB));
    server_->Stop();  // the held sync fails; the fetch ends
    ASSERT_TRUE(Settled());
    std::string later;
    ASSERT_EQ(Reader({"sh", "-c", look + " < \"$1\"", "sh", Posix()}, &later), 0);
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string atOpen = out.substr(0, nl + 1);
    EXPECT_EQ(out.substr(nl + 1), atOpen + atOpen) << "changed while it was open";
    // Once the reader closed it, the file's state is stored again, now
    // durable: that store moves the change time once, so a look after the
    // reader is done compares mode, size and modification time.
    auto withoutChangeTime = [](const std::string &look) {
        std::istringstream in(look);
        std::string mode, day, time, zone, size, rest;
        in >> mode >> day >> time >> zone >> size;
        std::getline(in, rest);
        return mode + " " + size + rest;
    };
    EXPECT_EQ(withoutChangeTime(later), withoutChangeTime(atOpen)) << "changed after the reader's open returned";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o ", static_cast<unsigned>(before.st_mode & 07777));
    EXPECT_EQ(atOpen.rfind(mode, 0), 0u) << atOpen;
    struct stat after;
    ASSERT_EQ(stat(Posix().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(HydrationTest, SmallReadByAProgramFetchesTheWholeFile)
{
    Serve(40 * kMiB, 56);
    std::string out;
    ASSERT_EQ(Reader({"head", "-c", "100", Posix()}, &out), 0);
    EXPECT_EQ(out, content_.substr(0, 100));
    EXPECT_EQ(Resident(), static_cast<int64_t>(40 * kMiB));
    ASSERT_TRUE(Settled());
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
}

TEST_F(HydrationTest, SmallPartialHydrationAtStartPrintsOneWindow)
{
    // Larger than the 16 MiB a window may reach past a read.
    Serve(40 * kMiB, 56);
    ASSERT_EQ(plat::CfTestRead(plat::WinPath(u"X:\\ws\\big.bin"), 0, 100, 0, 0, u"head"), plat::S_OK);
    ASSERT_TRUE(Settled());
    auto prints = server_->Prints();
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].offset, 0);
    EXPECT_GT(prints[0].size, 0);
    EXPECT_LE(prints[0].size, static_cast<long long>(17 * kMiB));
    auto commands = CommandsNamed("print");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(std::find(commands[0].args.begin(), commands[0].args.end(), "--size"), commands[0].args.end());
    EXPECT_EQ(Resident(), prints[0].size);
}

// Partial reads in several orders: whatever became resident before is never
// printed again, so the bytes fetched add up to the file's size once the
// whole file was read, and the file reads back as the depot's.
TEST_F(HydrationTest, PartialReadsNeverFetchAResidentRangeAgain)
{
    const int64_t size = 24 * static_cast<int64_t>(kMiB);
    struct Case {
        const char *name;
        std::vector<int64_t> offsets;  // of 1-byte reads, in order
    };
    std::vector<int64_t> forward, backward;
    for (int i = 0; i < 100; ++i) {
        forward.push_back(size / 100 * i);
        backward.push_back(size - 1 - size / 100 * i);
    }
    const Case cases[] = {
        {"the second half, then the start", {8 * static_cast<int64_t>(kMiB), 0}},
        {"100 reads from the start on", forward},
        {"100 reads from the end back", backward},
        {"the middle, the end, the start", {12 * static_cast<int64_t>(kMiB), size - 1, 0, 4096}},
    };
    Serve(static_cast<size_t>(size), 56);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(u'0' + round)) + u".bin";
        const std::string posix = base_ + "/ws/r" + std::to_string(round++) + ".bin";
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\" + name, size,
                                                 bigplaceholder::AddFields(content_, server_->Address()), false, false))
            << error;
        server_->ClearRecords();
        for (int64_t offset : c.offsets)
            ASSERT_EQ(plat::CfTestRead(plat::WinPath(u"X:\\ws\\" + name), offset, 1, 0, 0, u"reader"), plat::S_OK);
        ASSERT_EQ(plat::CfTestRead(plat::WinPath(u"X:\\ws\\" + name), 0, size, 0, 0, u"reader"), plat::S_OK);
        ASSERT_TRUE(Settled());
        long long fetched = 0;
        for (const auto &p : server_->Prints())
            fetched += p.size;
        EXPECT_EQ(fetched, size);
        std::string out;
        ASSERT_EQ(Reader({"cat", posix}, &out), 0);
        EXPECT_TRUE(out == content_);
    }
}

TEST_F(HydrationTest, OldServerPrintsTheWholeFileAndTheHeadIsDropped)
{
    Serve(3 * kMiB, 53);
    ASSERT_EQ(plat::CfTestRead(plat::WinPath(u"X:\\ws\\big.bin"), static_cast<int64_t>(content_.size() - 100), 100,
                               0, 0, u"tail"),
              plat::S_OK);
    ASSERT_TRUE(Settled());
    auto commands = CommandsNamed("print");
    ASSERT_FALSE(commands.empty());
    std::vector<std::string> whole = {"-o-", "-K", "//depot/big#1"};
    EXPECT_EQ(commands[0].args, whole);
    // Only the range the hydration asked for became resident.
    EXPECT_LT(Resident(), static_cast<int64_t>(3 * kMiB));
    std::string out;
    ASSERT_EQ(Reader({"tail", "-c", "100", Posix()}, &out), 0);
    EXPECT_EQ(out, content_.substr(content_.size() - 100));
}

TEST_F(HydrationTest, FullHydrationIsRecordedFromLevel60)
{
    struct Case {
        int level;
        time_t dated;   // the placeholder's modification time; 0: as it was made
    };
    for (const Case c : {Case{59, 0}, Case{60, 0}, Case{60, -86400 * 365}}) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.dated);
        TearDown();
        SetUp();
        vxtest::RenewTestKeeper();  // a keeper reads the registrations of the store it started with
        Serve(10 * kMiB, c.level);
        if (c.dated) {
            const struct timespec times[2] = {{c.dated, 0}, {c.dated, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, Posix().c_str(), times, 0), 0) << strerror(errno);
        }
        std::string out;
        ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
        EXPECT_TRUE(out == content_);
        ASSERT_TRUE(Settled());
        EXPECT_TRUE(LinesWith("Post-hydration sync failed").empty());
        auto syncs = CommandsNamed("sync");
        if (c.level == 59) {
            EXPECT_TRUE(syncs.empty());
            EXPECT_TRUE(LinesWith("Hot recording skipped").empty());
            continue;
        }
        ASSERT_EQ(syncs.size(), 1u);
        struct stat st;
        ASSERT_EQ(stat(Posix().c_str(), &st), 0);
        if (c.dated) {
            EXPECT_EQ(st.st_mtime, c.dated);
        }
        std::vector<std::string> want = {"-f", "-k", "--sync-time", std::to_string(st.st_mtime), "//depot/big#1"};
        EXPECT_EQ(syncs[0].args, want);
        EXPECT_EQ(syncs[0].client, "ws1");
        EXPECT_EQ(syncs[0].user, "ann");
        EXPECT_EQ(server_->Have("ws1")["//depot/big"].syncTime, st.st_mtime);
    }
}

// The server restarted while a pooled connection sat idle, so that
// connection is closed: the next read still gets the file, printed again on
// a fresh connection instead of failing.
TEST_F(HydrationTest, AConnectionClosedWhileIdleIsReplacedForThePrint)
{
    Serve(64 * 1024, 56);
    // A second placeholder of the same file, read only after the restart.
    VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
    fields["type"] = depotType_;
    std::string error;
    ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\second.bin", static_cast<int64_t>(content_.size()),
                                             fields, false, false))
        << error;
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    const std::string address = server_->Address();
    server_->Stop();
    server_ = std::make_unique<vxtest::TestServer>(
        bigplaceholder::Fixture(content_, 56, base_ + "/ws", depotAttrs_, depotType_));
    ASSERT_TRUE(server_->Start(address));
    std::string log;
    const int status = Reader({"cat", base_ + "/ws/second.bin"}, &out);
    for (const auto &line : LinesWith(""))
        log += line.text + "\n";
    ASSERT_EQ(status, 0) << log;
    EXPECT_TRUE(out == content_);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(LinesWith("printing it again on a new connection").size(), 1u);
    EXPECT_EQ(CommandsNamed("print").size(), 1u);
}

// The server restarted while the pool held several idle connections, all of
// them closed now: every read still gets its file, each retry on a newly
// made connection rather than on another idle one as closed as the first.
TEST_F(HydrationTest, ReadsRightAfterAServerRestartAllSucceed)
{
    Serve(64 * 1024, 56);
    const std::string address = server_->Address();
    constexpr int kFiles = 4;
    for (int i = 0; i < kFiles; ++i) {
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\f" + Wide(std::to_string(i)) + u".bin",
                                                 static_cast<int64_t>(content_.size()),
                                                 bigplaceholder::AddFields(content_, address), false, false))
            << error;
    }
    ProviderCollection *pool = ProviderCollection::Instance();
    std::vector<ClientApiWorker *> warm;
    for (int i = 0; i < 3; ++i)
        warm.push_back(pool->GetClientApi(address, "warm"));
    for (ClientApiWorker *w : warm) {
        ASSERT_TRUE(w);
        EXPECT_FALSE(w->WaitUntilReady().Test());
    }
    for (ClientApiWorker *w : warm)
        pool->ReturnClientApi(&w);
    ASSERT_EQ(pool->PoolIdleCount(address), 3);

    server_->Stop();
    server_ = std::make_unique<vxtest::TestServer>(bigplaceholder::Fixture(content_, 56, base_ + "/ws"));
    ASSERT_TRUE(server_->Start(address));
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        std::string out;
        EXPECT_EQ(Reader({"cat", base_ + "/ws/f" + std::to_string(i) + ".bin"}, &out), 0);
        EXPECT_TRUE(out == content_);
        ASSERT_TRUE(Settled());
    }
    EXPECT_EQ(CommandsNamed("print").size(), static_cast<size_t>(kFiles));
}

TEST_F(HydrationTest, ExpiredSessionLogsInOnceAndRetries)
{
    Serve(1 * kMiB, 56);
    server_->ExpireSession("ann");
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(loginPrompts.load(), 1);
    auto logins = server_->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded);
    EXPECT_EQ(CommandsNamed("print").size(), 2u);
}

TEST_F(HydrationTest, SecondExpiryFailsTheRead)
{
    Serve(1 * kMiB, 56);
    server_->SetCommand("print", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        vxtest::ErrorReply expired;
        expired.subsystem = 7;
        expired.code = 312;
        expired.fmt = "Your session has expired, please %'login'% again.";
        c.SendError(expired);
        c.Release();
    });
    std::string out;
    EXPECT_NE(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(loginPrompts.load(), 1);
    EXPECT_EQ(CommandsNamed("print").size(), 2u);
    EXPECT_EQ(CommandsNamed("login").size(), 1u);
    EXPECT_EQ(Resident(), 0);
}

// A server that stops mid-file or sends a wrong digest: nothing of the file
// becomes resident, the reader fails, and the next read hydrates correctly.
struct FaultCase {
    const char *name;
    long long stopAfterBytes;
    const char *wrongDigestFor;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class HydrationFaultTest : public HydrationTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HydrationFaultTest, NothingUncheckedBecomesResident)
{
    const FaultCase &fault = GetParam();
    Serve(4 * kMiB, 56);
    vxtest::FaultKnobs knobs;
    knobs.stopAfterBytes = fault.stopAfterBytes;
    knobs.wrongDigestFor = fault.wrongDigestFor;
    server_->SetKnobs(knobs);
    std::string out;
    EXPECT_NE(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Resident(), 0);
    EXPECT_LT(out.size(), content_.size());

    // The pool replaced the failed connection while the fault knobs still
    // held; a fresh pool connects under the cleared knobs.
    server_->SetKnobs(vxtest::FaultKnobs());
    RestartWorkspace();
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
    EXPECT_EQ(Resident(), static_cast<int64_t>(4 * kMiB));
}

const FaultCase kFaults[] = {
    {"ServerStopsMidFile", 3 * static_cast<long long>(kMiB), ""},
    {"WrongDigest", -1, "*"},
};
INSTANTIATE_TEST_SUITE_P(Faults, HydrationFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// A server that stops sending: before the first byte of the file (it stalls
// on the print), or after 64 KiB of 1 MiB. The print is given up once nothing
// has come for the stall timeout (the fetch's own deadline is left longer
// here): the reader fails, nothing becomes resident, the stalled connection
// is closed rather than kept in the pool, and the next read fetches again.
struct StallCase {
    const char *name;
    long long sentBeforeStall;  // -1: the server stalls on the print itself
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class StalledServerTest : public HydrationTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledServerTest, TheReaderFailsAtTheDeadlineAndTheNextReadFetchesAgain)
{
    const StallCase &c = GetParam();
    plat::SetCfFetchTimeoutMs(15000);
    KeepAliveReporter::SetInterval(std::chrono::milliseconds(20));
    KeepAliveReporter::SetStallTimeout(std::chrono::milliseconds(500));
    Serve(1 * kMiB, 56);
    auto released = std::make_shared<std::atomic<bool>>(false);
    if (c.sentBeforeStall < 0) {
        vxtest::FaultKnobs stall;
        stall.stallOnFunction = "user-print";
        server_->SetKnobs(stall);
    } else {
        const std::string head = content_.substr(0, static_cast<size_t>(c.sentBeforeStall));
        const std::string digest = vxtest::TestFixture::Md5Hex(content_);
        const std::string size = std::to_string(content_.size());
        server_->SetCommand("print", [head, digest, size, released](vxtest::TestServerConnection &conn,
                                                                    const vxtest::CommandRecord &) {
            conn.Call("client-OpenFile", {{"handle", "print"},
                                          {"path", "-"},
                                          {"type", "1"},
                                          {"time", "1700000001"},
                                          {"digest", digest},
                                          {"fileSize", size}});
            conn.Call("client-WriteFile", {{"handle", "print"}, {"data", head}});
            conn.Flush();
            // Nothing more, until the client goes away (or the test ends).
            while (conn.Fault() && conn.Fault()->Inner()->IsAlive() && !*released)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    std::string out;
    const int status = Reader({"cat", Posix()}, &out);
    const bool settled = Settled();
    if (!settled) {
        *released = true;
        server_->Stop();  // a print still stalled would hold up the teardown
    }
    ASSERT_TRUE(settled);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -3) << "the reader was held";
    EXPECT_EQ(Resident(), 0);
    EXPECT_EQ(LinesWith("the print is given up").size(), 1u);
    // The stalled print's connection has ended.
    const auto prints = CommandsNamed("print");
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_TRUE(WaitForConnectionEnd(prints[0].connection));

    server_->SetCommand("print", nullptr);
    server_->SetKnobs(vxtest::FaultKnobs());
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
    EXPECT_EQ(Resident(), static_cast<int64_t>(content_.size()));
}

const StallCase kStalls[] = {
    {"NothingArrives", -1},
    {"StallsAfter64KiB", 64 * 1024},
};
INSTANTIATE_TEST_SUITE_P(Stalls, StalledServerTest, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<StallCase> &info) { return info.param.name; });

// A sync deletes or replaces the file while it is fetched (the server holds
// the print until then). The fetch must not record the revision it printed
// on the server afterwards: that would bring the removed file back into the
// workspace's record. An unchanged file is recorded as ever.
struct ChangeCase {
    const char *name;
    bool remove;
    const char *replacement;  // written at the path after the removal, or null
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ChangedWhileFetchedTest : public HydrationTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedWhileFetchedTest, OnlyTheFileStillThereIsRecorded)
{
    const ChangeCase &c = GetParam();
    Serve(256 * 1024, 60);
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, go = false;
    server_->SetCommand("print", [&](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &cmd) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
        lock.unlock();
        vxtest::Builtins::Print(conn, cmd);
    });
    std::string out;
    std::thread reader([&] { Reader({"cat", Posix()}, &out); });
    bool printing;
    {
        std::unique_lock<std::mutex> lock(mutex);
        printing = changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; });
    }
    if (c.remove) {
        EXPECT_EQ(unlink(Posix().c_str()), 0) << strerror(errno);
    }
    if (c.replacement) {
        const int fd = open(Posix().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, c.replacement, strlen(c.replacement)), static_cast<ssize_t>(strlen(c.replacement)));
        close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    changed.notify_all();
    reader.join();
    ASSERT_TRUE(printing);
    ASSERT_TRUE(Settled());
    server_->SetCommand("print", nullptr);
    const auto have = server_->Have("ws1");
    if (!c.remove) {
        ASSERT_EQ(CommandsNamed("sync").size(), 1u);
        EXPECT_EQ(have.count("//depot/big"), 1u);
        return;
    }
    EXPECT_TRUE(CommandsNamed("sync").empty());
    EXPECT_EQ(have.count("//depot/big"), 0u);
    EXPECT_EQ(LinesWith("the file was deleted or replaced while it was fetched").size(), 1u) << [&] {
        std::string log;
        for (const auto &line : LinesWith(""))
            log += line.text + "\n";
        return log;
    }();
    if (c.replacement) {
        ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
        EXPECT_EQ(out, c.replacement);
    }
}

const ChangeCase kChanges[] = {
    {"Unchanged", false, nullptr},
    {"Deleted", true, nullptr},
    {"ReplacedByAnotherFile", true, "a file of the user's own\n"},
};
INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileFetchedTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

// The placeholder carries the digest its sync recorded. A server that sends
// the declared number of bytes, but other ones (with a digest that matches
// what it sent), fails the read and leaves nothing resident; the digest is
// compared without regard to case. The digest the client library took while
// receiving is compared; with verification off it takes none, and the file
// is read back and digested instead.
struct DigestCase {
    const char *name;
    int recorded;  // 0: of the content, 1: the same in lower case, 2: of other bytes of the size
    bool readable;
    bool verifyOff;  // the client library takes no digest while receiving
};
void PrintTo(const DigestCase &c, std::ostream *os) { *os << c.name; }

class RecordedDigestTest : public HydrationTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(RecordedDigestTest, ContentMustMatchTheRecordedDigest)
{
    const DigestCase &c = GetParam();
    struct VerifyOut {
        explicit VerifyOut(bool off) { Tunables::Set(off ? "lbr.verify.out=0" : "lbr.verify.out=1"); }
        ~VerifyOut() { Tunables::Set("lbr.verify.out=1"); }
    } verifyOut(c.verifyOff);
    const size_t size = 1 * kMiB;
    content_ = bigplaceholder::RandomBytes(size, 1);
    std::string digest = vxtest::TestFixture::Md5Hex(content_);
    if (c.recorded == 1) {
        for (char &ch : digest)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (c.recorded == 2)
        digest = vxtest::TestFixture::Md5Hex(bigplaceholder::RandomBytes(size, 2));
    extraFields_["digest"] = digest;
    Serve(size, 56);
    std::string out;
    const int status = Reader({"cat", Posix()}, &out);
    ASSERT_TRUE(Settled());
    if (c.readable) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(out == content_);
        EXPECT_EQ(Resident(), static_cast<int64_t>(size));
        EXPECT_TRUE(LinesWith("does not match the digest").empty());
        return;
    }
    EXPECT_NE(status, 0);
    EXPECT_LT(out.size(), size);
    EXPECT_EQ(Resident(), 0);
    const std::string how = c.verifyOff ? " bytes read back" : " bytes received";
    EXPECT_EQ(LinesWith("does not match the digest " + digest + " its sync recorded (" + std::to_string(size) +
                        how + ", of digest " + vxtest::TestFixture::Md5Hex(content_) + ")")
                  .size(),
              1u);
    // Still nothing resident when read again.
    EXPECT_NE(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Resident(), 0);
}

const DigestCase kDigests[] = {
    {"Matching", 0, true, false},
    {"MatchingInLowerCase", 1, true, false},
    {"OtherBytesOfTheSameSize", 2, false, false},
    {"MatchingReadBack", 0, true, true},
    {"MatchingInLowerCaseReadBack", 1, true, true},
    {"OtherBytesOfTheSameSizeReadBack", 2, false, true},
};
INSTANTIATE_TEST_SUITE_P(Digests, RecordedDigestTest, ::testing::ValuesIn(kDigests),
                         [](const ::testing::TestParamInfo<DigestCase> &info) { return info.param.name; });

// A text placeholder sized as the server stores the file. Without a line-end
// member in its add request it reads as stored, line ends and all; with one,
// the print translates to local line ends, the content outgrows the
// placeholder, and the read fails without anything becoming resident.
struct TextCase {
    const char *name;
    const char *lineEnd;  // the add request's lineEnd member, or null
    bool readable;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class TextHydrationTest : public HydrationTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextHydrationTest, TextIsNeverLongerThanItsPlaceholder)
{
    const TextCase &c = GetParam();
    // Several transfer buffers of lines, one of them already ending in CR LF.
    for (int line = 0; content_.size() < 300 * 1024; ++line)
        content_ += "line " + std::to_string(line) + (line == 7 ? " of the text\r\n" : " of the text\n");
    depotType_ = "text";
    if (c.lineEnd)
        extraFields_["lineEnd"] = c.lineEnd;
    Serve(content_.size(), 56);
    std::string out;
    const int status = Reader({"cat", Posix()}, &out);
    ASSERT_TRUE(Settled());
    struct stat st;
    ASSERT_EQ(stat(Posix().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content_.size())) << "the placeholder keeps its size";
    if (c.readable) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(out == content_) << out.size() << " bytes read of " << content_.size();
        EXPECT_EQ(Resident(), static_cast<int64_t>(content_.size()));
        ASSERT_EQ(CommandsNamed("print").size(), 1u);
        EXPECT_EQ(CommandsNamed("print")[0].args[0], "-o-");
    } else {
        EXPECT_NE(status, 0);
        EXPECT_EQ(Resident(), 0);
        // Said once in the log and once as the message the user sees.
        const auto said = LinesWith("past the placeholder's size of " + std::to_string(content_.size()) + " bytes");
        ASSERT_EQ(said.size(), 2u);
        EXPECT_NE(said[1].text.find("Hydrating file"), std::string::npos) << said[1].text;
        for (auto &print : CommandsNamed("print"))
            EXPECT_EQ(print.args[1], "-L");
    }
}

const TextCase kTextCases[] = {
    {"StoredLineEnds", nullptr, true},
    {"LocalLineEndsOutgrowThePlaceholder", "local", false},
};
INSTANTIATE_TEST_SUITE_P(Text, TextHydrationTest, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase> &info) { return info.param.name; });

// A write that fails past the range the reader waits for (the disk is full)
// fails that range at once, not at the fetch's deadline.
TEST_F(HydrationTest, FullDiskFailsTheReaderAtOnce)
{
    const std::string image = base_ + "/small.img";
    const std::string ws = base_ + "/ws";
    const std::string make = "truncate -s 4M '" + image + "' && mkfs.ext4 -q -O ^has_journal '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + ws + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "no small ext4 image can be mounted here";
    mounted_ = ws;
    plat::SetCfFetchTimeoutMs(20000);  // no reader may fail by it here
    Serve(16 * kMiB, 56);
    std::string out;
    EXPECT_NE(Reader({"dd", "if=" + Posix(), "of=/dev/stdout", "bs=65536", "count=1", "status=none"}, &out), 0);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Resident(), 0);
    EXPECT_FALSE(LinesWith("not enough space on the disk").empty());
    // The reader's open asked for the whole file.
    EXPECT_EQ(LinesWith("failed: offset 0, length " + std::to_string(16 * kMiB) + " reported unsuccessful").size(), 1u);
}

// While the server refuses connections every read fails, and each failure
// would write the same handful of errors: past a few per label they are
// counted instead, so the rolling log keeps what came before the outage.
TEST_F(HydrationTest, OutageWritesAFewErrorsPerLabel)
{
    provider_log::SetRepeatWindow(std::chrono::milliseconds(60000));  // the whole test is one window
    Serve(64 * 1024, 56);
    server_->Stop();
    constexpr int kReads = 25;
    for (int i = 0; i < kReads; ++i)
        EXPECT_NE(Reader({"cat", Posix()}, nullptr), 0);
    ASSERT_TRUE(Settled());
    provider_log::SetRepeatWindow(std::chrono::milliseconds(0));
    std::map<std::string, int> perLabel;
    {
        std::lock_guard<std::mutex> lock(providertest::LogMutex());
        for (auto &l : providertest::Captured())
            if (l.severity <= provider_log::kWarning)
                ++perLabel[l.label];
    }
    EXPECT_FALSE(perLabel.empty());
    for (const auto &[label, count] : perLabel)
        EXPECT_LE(count, 10) << label;
    EXPECT_EQ(LinesWith("reported unsuccessful").size(), 10u);
}

TEST_F(HydrationTest, ReaderThatGivesUpLeavesTheFileReadableLater)
{
    Serve(4 * kMiB, 56);
    vxtest::FaultKnobs slow;
    slow.delayPerChunkMs = 3;
    slow.writePieces = {65536};
    server_->SetKnobs(slow);
    EXPECT_EQ(Reader({"cat", Posix()}, nullptr, 150), -1);
    ASSERT_TRUE(Settled());
    EXPECT_LT(Resident(), static_cast<int64_t>(4 * kMiB));
    server_->SetKnobs(vxtest::FaultKnobs());
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
}

// A killed reader's fetch is cancelled: the cancel finds the print by the
// fetch's request key, acknowledges it, and the print delivers nothing more.
TEST_F(HydrationTest, KilledReaderIsCancelledByItsRequestKey)
{
    Serve(4 * kMiB, 56);
    vxtest::FaultKnobs slow;
    slow.delayPerChunkMs = 8;
    slow.writePieces = {65536};
    server_->SetKnobs(slow);
    EXPECT_EQ(Reader({"cat", Posix()}, nullptr, 150), -1);
    ASSERT_TRUE(Settled());
    auto cancels = LinesWith("CancelPrint selected ");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_NE(cancels[0].text.find("CancelPrint selected 1 transfer(s) (1 acked) by RequestKey (RequestKey 0x"),
              std::string::npos)
        << cancels[0].text;
    EXPECT_EQ(cancels[0].label, "VessixProvider::CancelPrint");
    auto finished = LinesWith("Hydration transfer finished for ");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].text.find("cancelled 1"), std::string::npos) << finished[0].text;
    EXPECT_EQ(finished[0].text.find("delivered to offset " + std::to_string(4 * kMiB)), std::string::npos)
        << finished[0].text;
    EXPECT_LT(Resident(), static_cast<int64_t>(4 * kMiB));
    // The cancelled print neither failed the fetch again nor ran the recording sync.
    EXPECT_TRUE(LinesWith("CfExecute failure ack failed").empty());
    EXPECT_TRUE(CommandsNamed("sync").empty());
    // The reader was gone before the cancel came, so its request was answered
    // already: the acknowledgement finding it so is no warning.
    const auto acks = LinesWith("CancelPrint: CfExecute ack failed for ");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].severity, provider_log::kDebug) << acks[0].text;
    EXPECT_NE(acks[0].text.find("(0x8e 01 07 80)"), std::string::npos) << acks[0].text;
}

// The server sends slowly: the reporter reports the bytes that have come.
TEST_F(HydrationTest, KeepAliveReportsWhilePrinting)
{
    KeepAliveReporter::SetInterval(std::chrono::milliseconds(20));
    Serve(2 * kMiB, 56);
    vxtest::FaultKnobs slow;
    slow.delayPerChunkMs = 10;
    slow.writePieces = {65536};
    server_->SetKnobs(slow);
    plat::CfClearRecordedProgress();
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
    // The print lasts many intervals, but how many ticks a loaded machine
    // lets the reporter take is not fixed: at least one came part-way, and
    // the offsets never went back.
    auto progress = plat::CfRecordedProgress(Posix());
    ASSERT_GE(progress.size(), 1u);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.front().second, static_cast<int64_t>(2 * kMiB));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const auto &report) {
        return report.first > 0 && report.first < static_cast<int64_t>(2 * kMiB);
    }));
}

// The thread ids of this process now.
std::set<pid_t> ThreadIds()
{
    std::set<pid_t> ids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        closedir(dir);
    }
    return ids;
}

// One reader reads many small placeholders, each fetched by a print that
// lasts several keep-alive intervals: the fetches start no thread each. A
// first read starts what the fetches share (a pooled connection, the
// callbacks' threads, the keep-alive's, the flusher); the threads of the
// process are then looked at all along while the others are read, and hardly
// any appear, not one for every file. Every file reads whole, and the shared
// keep-alive reported the prints' progress as they ran.
TEST_F(HydrationTest, ManyFetchesStartNoThreadEach)
{
    constexpr int kFiles = 20;
    // The fetches' own threads are counted: a read-ahead of the folder runs
    // on workers of its own (a few, as many as a window takes at once).
    ReadAhead::Shared().SetEnabled(false);
    KeepAliveReporter::SetInterval(std::chrono::milliseconds(5));
    Serve(48 * 1024, 56);
    vxtest::FaultKnobs slow;
    slow.delayPerChunkMs = 5;
    slow.writePieces = {16384};
    server_->SetKnobs(slow);
    VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
    std::vector<std::string> argv{"cat"};
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\" + std::u16string(name.begin(), name.end()),
                                                 static_cast<int64_t>(content_.size()), fields, false, false))
            << error;
        argv.push_back(base_ + "/ws/" + name);
    }
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(out == content_);
    plat::CfClearRecordedProgress();
    const std::set<pid_t> before = ThreadIds();
    std::set<pid_t> seen;
    std::atomic<bool> reading{true};
    std::thread watcher([&] {
        while (reading) {
            for (pid_t id : ThreadIds())
                seen.insert(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int status = Reader(argv, &out);
    reading = false;
    watcher.join();
    ASSERT_EQ(status, 0);
    std::string expected;
    for (int i = 0; i < kFiles; ++i)
        expected += content_;
    EXPECT_TRUE(out == expected);
    size_t started = 0;
    for (pid_t id : seen)
        started += before.count(id) == 0 ? 1 : 0;
    // The watcher is one of them.
    EXPECT_LE(started, 4u) << "threads started during " << kFiles << " fetches";
    // Only the keep-alive reports a file part-way (the transfer reports it
    // whole); how many ticks a loaded machine allows is not fixed, but over
    // all the prints some came part-way.
    size_t partWay = 0;
    for (size_t i = 1; i < argv.size(); ++i)
        for (const auto &report : plat::CfRecordedProgress(argv[i]))
            partWay += report.first > 0 && report.first < static_cast<int64_t>(content_.size()) ? 1 : 0;
    EXPECT_GT(partWay, 0u) << "the keep-alive reported no print part-way";
}

// --- Dehydration sync and thumbnails --------------------------------------------------------

TEST_F(HydrationTest, DehydrationSyncKeepsTheFileAndForgetsTheSyncTime)
{
    Serve(64 * 1024, 60);
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(CommandsNamed("sync").size(), 1u);  // the hydration's recording sync
    provider_->DehydratedFile(u"\\\\?\\X:\\ws\\big.bin");
    auto syncs = CommandsNamed("sync");
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[1].args, (std::vector<std::string>{"-f", "-k", "-q", "//depot/big#1"}));
    EXPECT_EQ(syncs[1].client, "ws1");
    EXPECT_EQ(syncs[1].user, "ann");
    EXPECT_TRUE(LinesWith("Failed to zero sync-time").empty());
    // The local file is untouched: still whole and readable.
    EXPECT_EQ(Resident(), static_cast<int64_t>(64 * 1024));
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
}

TEST_F(HydrationTest, DehydrationSyncLogsInOnceWhenTheSessionExpired)
{
    Serve(8192, 60);
    server_->ExpireSession("ann");
    provider_->DehydratedFile(u"X:\\ws\\big.bin");
    EXPECT_EQ(loginPrompts.load(), 1);
    auto logins = server_->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded);
    auto syncs = CommandsNamed("sync");
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[1].args, (std::vector<std::string>{"-f", "-k", "-q", "//depot/big#1"}));
    EXPECT_TRUE(LinesWith("Failed to zero sync-time").empty());
}

TEST_F(HydrationTest, DehydrationSyncNeedsLevel60)
{
    Serve(8192, 59);
    provider_->DehydratedFile(u"X:\\ws\\big.bin");
    EXPECT_TRUE(CommandsNamed("sync").empty());
    std::lock_guard<std::mutex> lock(providertest::LogMutex());
    for (auto &l : providertest::Captured())
        EXPECT_NE(l.label, "VessixProvider::DehydratedFile") << l.text;
}

// A sync the server refuses is only logged; the file stays resident and
// readable.
TEST_F(HydrationTest, FailedDehydrationSyncLeavesTheFileReadable)
{
    Serve(64 * 1024, 60);
    std::string out;
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    ASSERT_TRUE(Settled());
    vxtest::FaultKnobs refuse;
    refuse.errorOnCommand = "sync";
    server_->SetKnobs(refuse);
    provider_->DehydratedFile(u"X:\\ws\\big.bin");
    ASSERT_EQ(LinesWith("Failed to zero sync-time after dehydrate placeholder for X:\\ws\\big.bin").size(), 1u);
    EXPECT_EQ(Resident(), static_cast<int64_t>(64 * 1024));
    server_->SetKnobs(vxtest::FaultKnobs());
    ASSERT_EQ(Reader({"cat", Posix()}, &out), 0);
    EXPECT_TRUE(out == content_);
}

// The sync's client user has no transfer: content the server sends anyway
// is dropped, never delivered, and nothing fails.
TEST_F(ProviderWorld, DehydrationUserDropsContentWithoutATransfer)
{
    BufferedClientUser user;
    user.BindTransfer(nullptr, u"X:\\ws\\a.bin", nullptr, 0, UINT64_MAX);
    std::unique_ptr<FileSys> file(user.File(FST_BINARY));
    Error e;
    file->Open(FOM_WRITE, &e);
    std::string data(100000, 'x');
    file->Write(data.data(), static_cast<int>(data.size()), &e);
    file->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(user.deliveredOffset, 0u);
    EXPECT_TRUE(user.Alive());
    EXPECT_TRUE(LinesWith("Placeholder transfer expected").empty());
}

TEST_F(HydrationTest, ThumbnailComesBackAsBytes)
{
    const std::string thumb("\x89PNG\0\r\n\x1a\0tail", 13);
    depotAttrs_ = {{"thumb", thumb}};
    Serve(8192, 60);
    std::map<std::string, std::string> result = provider_->GetThumbnails(u"X:\\ws\\big.bin");
    ASSERT_EQ(result.count("thumb"), 1u);
    EXPECT_EQ(result["thumb"], thumb);
    auto fstats = CommandsNamed("fstat");
    ASSERT_EQ(fstats.size(), 1u);
    EXPECT_EQ(fstats[0].args, (std::vector<std::string>{"-Oe", "//depot/big#1"}));
    // Reading the thumbnail does not hydrate the placeholder.
    EXPECT_EQ(Resident(), 0);
}

TEST_F(HydrationTest, NoThumbnailGivesAnEmptyResult)
{
    Serve(8192, 60);
    EXPECT_TRUE(provider_->GetThumbnails(u"X:\\ws\\big.bin").empty());
}

TEST_F(HydrationTest, ThumbnailOfAFileWithoutIdentityFails)
{
    Serve(8192, 60);
    ASSERT_EQ(close(open((base_ + "/ws/plain.txt").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    try {
        provider_->GetThumbnails(u"X:\\ws\\plain.txt");
        ADD_FAILURE() << "no error";
    } catch (const HResultError &e) {
        EXPECT_EQ(static_cast<uint32_t>(e.Code()), 0x8007000Du);
    }
    EXPECT_EQ(LinesWith("error: No USER.ZQ.DEPOTFILE in extra attributes!").size(), 1u);
}

// The stall rule, tick by tick: while the fetch waits for a connection (or
// a login) every tick reports; once the print is sent, only ticks that see
// new bytes report, and a print that receives nothing for the stall timeout
// is given up once: its user is dead, so the client library abandons it.
TEST_F(ProviderWorld, KeepAliveReportsOnlyProgressAndGivesUpAStalledPrint)
{
    using std::chrono::seconds;
    plat::CfCallbackInfo info;
    info.connectionKey = 987654321;  // no such connection: every report fails
    info.fileSize = 1 << 20;
    BufferedClientUser user;
    user.BindTransfer(nullptr, u"X:\\ws\\stalled.bin", &info, 0, 4096);
    KeepAliveReporter::SetInterval(std::chrono::hours(1));  // only the test ticks
    KeepAliveReporter::SetStallTimeout(seconds(60));
    KeepAliveReporter reporter(&user);
    KeepAliveReporter::SetInterval(std::chrono::milliseconds(0));
    KeepAliveReporter::SetStallTimeout(std::chrono::milliseconds(0));
    // Whether the tick at that time attempted a report.
    auto reports = [&](std::chrono::steady_clock::time_point at) {
        try {
            reporter.Tick(at);
        } catch (const HResultError &) {
            return true;
        }
        return false;
    };
    auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(reports(now + seconds(15)));
    EXPECT_TRUE(reports(now + seconds(900))) << "waiting for a connection is no stall";

    reporter.SetPrinting(true);
    now = std::chrono::steady_clock::now();
    EXPECT_FALSE(reports(now + seconds(15)));
    user.SetStreamHighWater(8192);
    EXPECT_TRUE(reports(now + seconds(30)));
    EXPECT_FALSE(reports(now + seconds(89)));
    EXPECT_TRUE(user.Alive());
    // Waiting for a login's answer: reported, and the print sent after it
    // starts its time afresh.
    reporter.SetPrinting(false);
    EXPECT_TRUE(reports(now + seconds(600)));
    reporter.SetPrinting(true);
    now = std::chrono::steady_clock::now();
    EXPECT_FALSE(reports(now + seconds(59)));
    EXPECT_TRUE(user.Alive());
    EXPECT_FALSE(reporter.GaveUp());

    EXPECT_FALSE(reports(now + seconds(60)));
    EXPECT_FALSE(user.Alive());
    EXPECT_TRUE(reporter.GaveUp());
    EXPECT_EQ(user.IsAlive(), 0);
    EXPECT_FALSE(reports(now + seconds(600)));
    const auto warned = LinesWith("stalled mid-stream");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].severity, provider_log::kWarning);
    EXPECT_NE(warned[0].text.find("nothing received for 60 s; the print is given up"), std::string::npos)
        << warned[0].text;
}

}  // namespace printtofiletest
