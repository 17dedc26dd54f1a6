// Pin and unpin through the directory watcher: another process sets a
// placeholder's pin attribute, the watcher of the workspace sees it and the
// file is fetched from the test server or freed (and the freeing recorded by
// a sync). Also the consumer on its own, the recognition of placeholders, a
// dropped batch of changes and a watched root that is deleted.

#include "app/provider/directorywatcher.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/provider/transferregistry.h"
#include "platform/dirchanges.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "servedworkspace.h"
#include "childwait.h"

namespace pinhandlingtest {

using servedworkspace::ServedWorkspace;

// Runs only as a child of SetPinFromAnotherProcess: sets or clears the pin
// attributes of a path (VX_PIN_CHILD="path|bits"), the other attributes stay.
TEST(PinChildEntry, SetPin)
{
    const char *job = std::getenv("VX_PIN_CHILD");
    if (!job)
        GTEST_SKIP() << "started by SetPinFromAnotherProcess";
    const std::string spec(job);
    const size_t bar = spec.rfind('|');
    ASSERT_NE(bar, std::string::npos);
    const plat::WinPath path(plat::Utf8ToUtf16Lenient(spec.substr(0, bar)));
    const uint32_t pinBits = static_cast<uint32_t>(std::stoul(spec.substr(bar + 1)));
    uint32_t attributes = plat::GetFileAttributes(path);
    ASSERT_NE(attributes, plat::INVALID_FILE_ATTRIBUTES);
    attributes &= ~(plat::FILE_ATTRIBUTE_PINNED | plat::FILE_ATTRIBUTE_UNPINNED | plat::FILE_ATTRIBUTE_OFFLINE |
                    plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | plat::FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(plat::SetFileAttributes(path, attributes | pinBits));
}

// Sets or clears pin attributes of a path from another process, as the
// shell's "always keep" and "free up space" do. The child starts this test
// program anew for it: a forked copy of this busy process must not allocate
// (another thread may have held an allocator lock at the fork).
bool SetPinFromAnotherProcess(const std::string &posix, uint32_t pinBits)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // A sharded run's settings would make the child skip the one test it runs.
        if (entry.rfind("GTEST_TOTAL_SHARDS=", 0) != 0 && entry.rfind("GTEST_SHARD_INDEX=", 0) != 0 &&
            entry.rfind("VX_PIN_CHILD=", 0) != 0)
            env.emplace_back(entry);
    }
    env.push_back("VX_PIN_CHILD=" + posix + "|" + std::to_string(pinBits));
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=PinChildEntry.SetPin";
    char *argv[] = { program, filter, nullptr };
    pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 1);
        execve(program, argv, envp.data());
        _exit(127);
    }
    // The child is given 20 s; one that takes longer is a failure, not a hang.
    int status = 0;
    return vxchild::WaitChild(pid, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PinTest : public ServedWorkspace {
protected:
    std::string Posix(const std::string &relative) { return base_ + "/ws/" + relative; }

    std::string ReadAll(const std::string &relative) { return vxtemp::ReadFile(Posix(relative)); }

    // Waits until the watcher has gone quiet over the changes made so far.
    void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
    // Waits until no line has been logged for half a second (at most 20 s).
    void WaitQuiet()
    {
        const auto logged = [] {
            std::lock_guard<std::mutex> lock(providertest::LogMutex());
            return providertest::Captured().size();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t before = logged();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const size_t now = logged();
            if (now == before)
                return;
            before = now;
        }
    }
};

TEST_F(PinTest, PinningFetchesAndUnpinningFreesAndRecordsTheSync)
{
    Serve(64 * 1024, 60, true);
    ASSERT_TRUE(provider_->HasWatcher());
    AddPlaceholder(u"big.bin");
    ASSERT_EQ(Resident(u"big.bin"), 0);

    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_PINNED));
    ASSERT_TRUE(WaitFor([&] { return Resident(u"big.bin") == static_cast<int64_t>(content_.size()); }));
    EXPECT_TRUE(ReadAll("big.bin") == content_);
    EXPECT_FALSE(server_->Prints().empty());
    // Every later change of the pinned file asks again, and finds it resident.
    EXPECT_GE(LinesWith("Requesting hydration of file x:\\ws\\big.bin").size(), 1u);
    // The hydration's own recording sync.
    ASSERT_TRUE(WaitFor([&] { return CommandsNamed("sync").size() == 1; }));

    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_UNPINNED));
    ASSERT_TRUE(WaitFor([&] { return CommandsNamed("sync").size() == 2; }));
    EXPECT_EQ(Resident(u"big.bin"), 0);
    auto syncs = CommandsNamed("sync");
    EXPECT_EQ(syncs[1].args, (std::vector<std::string>{"-f", "-k", "-q", "//depot/big#1"}));
    EXPECT_EQ(syncs[1].client, "ws1");
    EXPECT_EQ(LinesWith("Requesting dehydration of file x:\\ws\\big.bin").size(), 1u);
    EXPECT_TRUE(LinesWith("Failed to").empty());
    // The freed file is still a placeholder of its full size.
    struct stat st;
    ASSERT_EQ(stat(Posix("big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content_.size()));
}

// An unpinned file that cannot be freed (its time was changed locally, so it
// counts as modified) is left alone, with a note and no error, and no sync
// claims it was freed.
TEST_F(PinTest, UnpinOfAModifiedFileFailsAndSyncsNothing)
{
    Serve(8192, 60, true);
    AddPlaceholder(u"big.bin");
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_PINNED));
    ASSERT_TRUE(WaitFor([&] { return Resident(u"big.bin") == 8192; }));
    ASSERT_TRUE(WaitFor([&] { return CommandsNamed("sync").size() == 1; }));
    const timeval times[2] = {{1800000000, 0}, {1800000000, 0}};
    ASSERT_EQ(utimes(Posix("big.bin").c_str(), times), 0);
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_UNPINNED));
    ASSERT_TRUE(WaitFor(
        [&] { return !LinesWith("Placeholder x:\\ws\\big.bin was changed since its sync; it stays on disk").empty(); }));
    Settle();
    EXPECT_TRUE(LinesWith("Failed to").empty()) << "a kept change is no failure";
    EXPECT_EQ(CommandsNamed("sync").size(), 1u);
    EXPECT_EQ(Resident(u"big.bin"), 8192);
    EXPECT_TRUE(ReadAll("big.bin") == content_);
}

TEST_F(PinTest, PinningAnOrdinaryFileChangesNothing)
{
    Serve(8192, 56, true);
    {
        int fd = open(Posix("plain.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, "plain", 5), 5);
        close(fd);
    }
    Settle();
    const size_t before = LinesWith("Processing change for x:\\ws\\plain.txt").size();
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("plain.txt"), plat::FILE_ATTRIBUTE_PINNED));
    // An ordinary file keeps no pin state, so the pin alone may change nothing
    // the watcher sees; making it read-only changes its attributes, so that a
    // change arrives.
    ASSERT_EQ(chmod(Posix("plain.txt").c_str(), 0444), 0);
    ASSERT_TRUE(WaitFor([&] { return LinesWith("Processing change for x:\\ws\\plain.txt").size() > before; }));
    Settle();
    EXPECT_TRUE(LinesWith("Requesting").empty());
    EXPECT_TRUE(server_->Prints().empty());
    EXPECT_EQ(ReadAll("plain.txt"), "plain");
}

// The batch holding the pin is dropped: one warning, then a look at the tree
// finds the pinned placeholder and fetches it anyway.
TEST_F(PinTest, DroppedChangesWarnOnceAndTheRescanFindsThePin)
{
    Serve(8192, 56, true);
    ASSERT_EQ(mkdir((base_ + "/ws/deep").c_str(), 0755), 0);
    const std::vector<std::string> pinned = {"deep/a.bin", "deep/b.bin", "deep/c.bin"};
    for (const std::string &name : pinned)
        AddPlaceholder(plat::Utf8ToUtf16Lenient("deep\\" + name.substr(5)));
    AddPlaceholder(u"other.bin");
    ASSERT_TRUE(WaitFor([&] { return !LinesWith("Processing change for x:\\ws\\other.bin").empty(); }));
    // The injected overflow drops the next batch the watcher reads, whatever
    // it holds: a change the watcher passes over without a line may still
    // come before the pin, and then the rescan finds nothing and the pin
    // arrives as usual. Each round pins another placeholder until the
    // dropped batch was the pin's.
    WaitQuiet();
    size_t rounds = 0;
    bool rescanFoundThePin = false;
    for (const std::string &name : pinned) {
        ++rounds;
        const size_t rescans = LinesWith("Rescanned x:\\ws").size();
        plat::InjectDirectoryChangesOverflow();
        ASSERT_TRUE(SetPinFromAnotherProcess(Posix(name), plat::FILE_ATTRIBUTE_PINNED));
        const std::u16string win = plat::Utf8ToUtf16Lenient("deep\\" + name.substr(5));
        ASSERT_TRUE(WaitFor([&] { return Resident(win) == 8192; }));
        ASSERT_TRUE(WaitFor([&] { return LinesWith("Rescanned x:\\ws").size() > rescans; }));
        if (!LinesWith("1 placeholder(s) with a pending pin-state change").empty()) {
            rescanFoundThePin = true;
            break;
        }
        WaitQuiet();
    }
    EXPECT_TRUE(rescanFoundThePin);
    auto warnings = LinesWith("Directory Watcher Queue Overflowed on x:\\ws");
    ASSERT_EQ(warnings.size(), rounds);
    EXPECT_EQ(warnings[0].severity, provider_log::kWarning);
    EXPECT_EQ(Resident(u"other.bin"), 0);
}

// The client root deleted under a running watcher and made again (as a sync
// makes it): later, while the watcher says once that it waits for it, or at
// once, before the watcher read of its removal. Either way the new folder is
// watched: a placeholder made in it and pinned from another process is
// fetched. No error is logged, and the workspace still stops.
TEST_F(PinTest, ADeletedRootIsWatchedAgainOnceItIsMadeAgain)
{
    Serve(8192, 56, true);
    Settle();
    const std::string removed = "Workspace folder " + base_ + "/ws was removed";
    const std::string back = "Workspace folder " + base_ + "/ws was made again; its changes are watched again";
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "made again at once" : "made again later");
        const size_t removals = LinesWith(removed).size();
        const size_t returns = LinesWith(back).size();
        if (atOnce) {
            ASSERT_EQ(std::system(("rm -rf '" + base_ + "/ws' && mkdir '" + base_ + "/ws'").c_str()), 0);
        } else {
            ASSERT_EQ(std::system(("rm -rf '" + base_ + "/ws'").c_str()), 0);
            ASSERT_TRUE(WaitFor([&] { return LinesWith(removed).size() == removals + 1; }));
            Settle();
            EXPECT_EQ(LinesWith(removed).size(), removals + 1) << "said once while the folder is away";
            EXPECT_EQ(LinesWith(removed).back().severity, provider_log::kWarning);
            ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        }
        ASSERT_TRUE(WaitFor([&] { return LinesWith(back).size() == returns + 1; }));
        AddPlaceholder(u"again.bin");
        ASSERT_EQ(Resident(u"again.bin"), 0);
        ASSERT_TRUE(SetPinFromAnotherProcess(Posix("again.bin"), plat::FILE_ATTRIBUTE_PINNED));
        EXPECT_TRUE(WaitFor([&] { return Resident(u"again.bin") == 8192; })) << "the new folder is watched";
    }
    WaitQuiet();
    EXPECT_TRUE(provider_->Stop());
    EXPECT_EQ(ProviderCollection::Instance()->GetProviderByFilepath(u"X:\\ws\\a"), provider_);
    std::lock_guard<std::mutex> lock(providertest::LogMutex());
    for (const auto &line : providertest::Captured())
        EXPECT_NE(line.severity, provider_log::kError) << line.label << ": " << line.text;
}

// A watcher whose folder was removed and never made again ends with its
// workspace's stop, which does not wait for the folder.
TEST_F(PinTest, AWatcherWaitingForItsRemovedRootEndsWithTheStop)
{
    Serve(8192, 56, true);
    Settle();
    ASSERT_EQ(std::system(("rm -rf '" + base_ + "/ws'").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !LinesWith("Workspace folder " + base_ + "/ws was removed").empty(); }));
    EXPECT_TRUE(provider_->Stop());
    EXPECT_FALSE(provider_->HasWatcher());
}

// --- The consumer on its own ----------------------------------------------------------------

TEST_F(PinTest, ConsumerSkipsAbsentPathsFoldersAndWildcardNamesAndShowsSyncingThenIdle)
{
    Serve(8192, 56, false);
    ASSERT_EQ(mkdir((base_ + "/ws/folder").c_str(), 0755), 0);
    {
        int fd = open(Posix("we*ird").c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    provider_->AddKnownFolder(u"\\\\?\\x:\\ws\\folder");
    std::vector<int32_t> states;
    std::mutex statesMutex;
    VessixProvider *p = provider_.get();
    provider_->AddStatusHandler([&, p](void *, void *) {
        std::lock_guard<std::mutex> lock(statesMutex);
        states.push_back(p->GetProviderState());
        return plat::S_OK;
    });
    ThreadSafeQueue queue;
    queue.Push(plat::FILE_ACTION_REMOVED, u"X:\\ws\\gone.bin");
    queue.Push(plat::FILE_ACTION_ADDED, u"");
    queue.Push(plat::FILE_ACTION_ADDED, u"X:\\ws\\folder");
    queue.Push(77, u"X:\\ws\\we*ird");
    VessixProvider::OnSyncRootFileChanges(queue);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(LinesWith("Skipping change for absent path: X:\\ws\\gone.bin").size(), 1u);
    EXPECT_EQ(LinesWith("Failed to read reparse tag for X:\\ws\\we*ird with error 123").size(), 1u);
    EXPECT_EQ(LinesWith("Processing change for").size(), 3u);  // the empty path is not processed
    EXPECT_TRUE(LinesWith("Requesting").empty());
    EXPECT_FALSE(provider_->IsKnownFolder(u"\\\\?\\x:\\ws\\folder"));
    std::lock_guard<std::mutex> lock(statesMutex);
    EXPECT_EQ(states, (std::vector<int32_t>{1, 1, 1, 0}));
}

// A path of a second workspace whose root merely extends the first one's
// name ("ws" and "ws2") is handed to that workspace, not to the one held.
TEST_F(PinTest, ConsumerAsksAgainForAPathOutsideTheHeldRoot)
{
    Serve(8192, 56, false);
    ASSERT_EQ(mkdir((base_ + "/ws2").c_str(), 0755), 0);
    std::string error;
    auto second = ProviderCollection::Instance()->GetOrCreateProvider(u"X:\\ws2", u"ws2", 56, &error);
    ASSERT_TRUE(second) << error;
    second->AddKnownFolder(u"k");
    ThreadSafeQueue queue;
    queue.Push(plat::FILE_ACTION_ADDED, u"x:\\ws\\one");
    queue.Push(plat::FILE_ACTION_ADDED, u"x:\\ws2\\two");
    VessixProvider::OnSyncRootFileChanges(queue);
    EXPECT_FALSE(second->IsKnownFolder(u"k"));
    second.reset();
}

// An unpinned file that a program holds open cannot be freed: each change
// of it asks again, but the refusal is no error and is told once, until the
// file's state changes; once closed, the next change frees it.
TEST_F(PinTest, ConsumerTellsAnInUseRefusalOnceAndFreesTheFileOnceClosed)
{
    Serve(8192, 56, false);
    AddPlaceholder(u"big.bin");
    const std::u16string path = u"X:\\ws\\big.bin";
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_PINNED));
    {
        ThreadSafeQueue queue;
        queue.Push(plat::FILE_ACTION_MODIFIED, path);
        VessixProvider::OnSyncRootFileChanges(queue);
    }
    ASSERT_EQ(Resident(u"big.bin"), 8192);
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("big.bin"), plat::FILE_ATTRIBUTE_UNPINNED));

    const int held = open(Posix("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    {
        ThreadSafeQueue queue;
        for (int i = 0; i < 4; ++i)
            queue.Push(plat::FILE_ACTION_MODIFIED, path);
        VessixProvider::OnSyncRootFileChanges(queue);
    }
    EXPECT_EQ(Resident(u"big.bin"), 8192);
    const auto refusals = LinesWith("Could not free placeholder X:\\ws\\big.bin: it is in use");
    ASSERT_EQ(refusals.size(), 4u);
    EXPECT_EQ(refusals[0].severity, provider_log::kWarning);
    for (size_t i = 1; i < refusals.size(); ++i)
        EXPECT_EQ(refusals[i].severity, provider_log::kDebug) << i;
    for (const auto &line : LinesWith(""))
        EXPECT_GT(line.severity, provider_log::kError) << line.text;
    EXPECT_TRUE(LinesWith("Failed to dehydrate").empty());

    // Closed, the file is freed by the next change and its freeing recorded.
    close(held);
    {
        ThreadSafeQueue queue;
        queue.Push(plat::FILE_ACTION_MODIFIED, path);
        VessixProvider::OnSyncRootFileChanges(queue);
    }
    EXPECT_EQ(Resident(u"big.bin"), 0);
    EXPECT_EQ(LinesWith("Could not free placeholder").size(), 4u);
    for (const auto &line : LinesWith(""))
        EXPECT_GT(line.severity, provider_log::kError) << line.text;
}

// An unpinned file a program has open is freed once the program closes it,
// without another change of the file, and its refusal is told once: opened
// for reading, and for reading and writing (whose close the watcher sees).
class PinInUseTest : public PinTest, public ::testing::WithParamInterface<int> {};

TEST_P(PinInUseTest, AnUnpinnedFileInUseIsFreedOnceItsProgramClosesIt)
{
    Serve(64 * 1024, 62, true);
    ASSERT_TRUE(provider_->HasWatcher());
    AddPlaceholder(u"held.bin");
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("held.bin"), plat::FILE_ATTRIBUTE_PINNED));
    ASSERT_TRUE(WaitFor([&] { return Resident(u"held.bin") == static_cast<int64_t>(content_.size()); }));
    // A file synced read-only is made writable first, as its user would.
    if (GetParam() != O_RDONLY) {
        ASSERT_EQ(chmod(Posix("held.bin").c_str(), 0644), 0);
    }
    const int held = open(Posix("held.bin").c_str(), GetParam() | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("held.bin"), plat::FILE_ATTRIBUTE_UNPINNED));
    ASSERT_TRUE(WaitFor([&] { return !LinesWith("held.bin: it is in use").empty(); }));
    // Asked again while it stays open: still there, told only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Resident(u"held.bin"), static_cast<int64_t>(content_.size()));
    close(held);
    EXPECT_TRUE(WaitFor([&] { return Resident(u"held.bin") == 0; }, 30000)) << "not freed after its close";
    size_t warnings = 0;
    for (const auto &line : LinesWith("held.bin: it is in use")) {
        warnings += line.severity == provider_log::kWarning ? 1 : 0;
        EXPECT_NE(line.text.find("; it is freed once it is closed ("), std::string::npos) << line.text;
    }
    EXPECT_EQ(warnings, 1u);
}

// The file is asked for again every few seconds also while its folder keeps
// changing: a busy workspace never holds back the freeing of a closed file.
TEST_F(PinTest, AnUnpinnedFileInUseIsFreedOnceClosedWhileItsFolderKeepsChanging)
{
    Serve(64 * 1024, 62, true);
    ASSERT_TRUE(provider_->HasWatcher());
    AddPlaceholder(u"held.bin");
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("held.bin"), plat::FILE_ATTRIBUTE_PINNED));
    ASSERT_TRUE(WaitFor([&] { return Resident(u"held.bin") == static_cast<int64_t>(content_.size()); }));
    const int held = open(Posix("held.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(SetPinFromAnotherProcess(Posix("held.bin"), plat::FILE_ATTRIBUTE_UNPINNED));
    ASSERT_TRUE(WaitFor([&] { return !LinesWith("held.bin: it is in use").empty(); }));
    close(held);
    // Another file of the folder made read-only and writable again, every
    // 300 ms: each is a change the watcher hands on.
    const std::string other = Posix("other.txt");
    ASSERT_EQ(close(open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), 0);
    bool freed = false;
    for (int i = 0; i < 40 && !freed; ++i) {
        chmod(other.c_str(), i % 2 ? 0644 : 0444);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        freed = Resident(u"held.bin") == 0;
    }
    EXPECT_TRUE(freed) << "not freed within 12 s of its close";
}

INSTANTIATE_TEST_SUITE_P(Access, PinInUseTest, ::testing::Values(O_RDONLY, O_RDWR),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == O_RDONLY ? "ReadOnly" : "ReadWrite");
                         });

struct AttributeCase {
    const char *name;
    std::u16string path;
    bool ok;
    uint32_t error;
};

void PrintTo(const AttributeCase &c, std::ostream *os) { *os << c.name; }

class AttributeTable : public ServedWorkspace, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeTable, ResultAndError)
{
    Serve(8192, 56, false);
    AddPlaceholder(u"big.bin");
    int fd = open((base_ + "/ws/plain").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    const AttributeCase &c = GetParam();
    FileAttributesAndReparseTag result;
    result.error = 42;
    EXPECT_EQ(GetFileAttributesAndReparseTag(c.path, result), c.ok);
    EXPECT_EQ(result.error, c.error);
    if (!c.ok) {
        EXPECT_EQ(result.attributes, plat::INVALID_FILE_ATTRIBUTES);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeTable,
    ::testing::Values(AttributeCase{"Empty", u"", false, plat::ERROR_INVALID_NAME},
                      AttributeCase{"Star", u"X:\\ws\\*.bin", false, plat::ERROR_INVALID_NAME},
                      AttributeCase{"Question", u"X:\\ws\\big.bi?", false, plat::ERROR_INVALID_NAME},
                      AttributeCase{"LongFormStar", u"\\\\?\\X:\\ws\\b*", false, plat::ERROR_INVALID_NAME},
                      AttributeCase{"Missing", u"X:\\ws\\nothing", false, plat::ERROR_FILE_NOT_FOUND},
                      AttributeCase{"Placeholder", u"X:\\ws\\big.bin", true, 0},
                      AttributeCase{"Ordinary", u"X:\\ws\\plain", true, 0}),
    [](const ::testing::TestParamInfo<AttributeCase> &info) { return std::string(info.param.name); });

TEST_F(ServedWorkspace, PlaceholderRecognisedByItsTagFamily)
{
    Serve(8192, 56, false);
    AddPlaceholder(u"big.bin");
    FileAttributesAndReparseTag result;
    ASSERT_TRUE(GetFileAttributesAndReparseTag(u"X:\\ws\\big.bin", result));
    EXPECT_TRUE(IsCloudPlaceholder(result.attributes, result.reparseTag));
    EXPECT_EQ(result.reparseTag, plat::IO_REPARSE_TAG_CLOUD);
    // Every member of the family (bits 12-15) counts; a link does not.
    EXPECT_TRUE(IsCloudPlaceholder(plat::FILE_ATTRIBUTE_REPARSE_POINT, 0x9000F01A));
    EXPECT_FALSE(IsCloudPlaceholder(plat::FILE_ATTRIBUTE_REPARSE_POINT, plat::IO_REPARSE_TAG_SYMLINK));
    EXPECT_FALSE(IsCloudPlaceholder(0, plat::IO_REPARSE_TAG_CLOUD));
    EXPECT_FALSE(IsCloudPlaceholder(plat::INVALID_FILE_ATTRIBUTES, plat::IO_REPARSE_TAG_CLOUD));
}

// --- The watcher on its own -----------------------------------------------------------------

TEST(DirectoryWatcherNames, ActionNames)
{
    EXPECT_STREQ(DirectoryWatcher::ActionName(1), "Add");
    EXPECT_STREQ(DirectoryWatcher::ActionName(2), "Delete");
    EXPECT_STREQ(DirectoryWatcher::ActionName(3), "Modify");
    EXPECT_STREQ(DirectoryWatcher::ActionName(4), "Rename (old)");
    EXPECT_STREQ(DirectoryWatcher::ActionName(5), "Rename (new)");
    EXPECT_STREQ(DirectoryWatcher::ActionName(0), "BAD DATA");
    EXPECT_STREQ(DirectoryWatcher::ActionName(6), "BAD DATA");
}

// Every change reaches the consumer once, with the watched path in front;
// a consumer that throws is logged and later changes still arrive; Cancel
// returns after the queue was drained.
TEST_F(ServedWorkspace, WatcherQueuesChangesForItsConsumer)
{
    const std::string root = base_ + "/ws";
    std::mutex mutex;
    std::vector<std::u16string> seen;
    bool throwOnce = true;
    auto watcher = std::make_unique<DirectoryWatcher>([&](ThreadSafeQueue &queue) {
        std::pair<uint32_t, std::u16string> change;
        while (queue.Pop(change)) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(change.second);
            if (throwOnce) {
                throwOnce = false;
                throw std::runtime_error("consumer failure");
            }
        }
    });
    watcher->Start(u"X:\\ws");
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char *name : {"a", "sub/b"}) {
        int fd = open((root + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    auto has = [&](const std::u16string &p) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), p) != seen.end();
    };
    ASSERT_TRUE(WaitFor([&] { return has(u"X:\\ws\\a") && has(u"X:\\ws\\sub\\b"); }));
    EXPECT_TRUE(has(u"X:\\ws\\sub"));
    EXPECT_EQ(LinesWith("Directory Watcher callback raised an exception on X:\\ws").size(), 1u);
    EXPECT_EQ(LinesWith("Change (Add) detected on file X:\\ws\\sub\\b").size(), 1u);
    watcher.reset();
    EXPECT_EQ(LinesWith("Canceling Directory Watcher on X:\\ws").size(), 1u);
}

TEST_F(ServedWorkspace, WatcherOfAMissingFolderThrows)
{
    DirectoryWatcher watcher([](ThreadSafeQueue &) {});
    try {
        watcher.Start(u"X:\\nowhere");
        FAIL() << "no exception";
    } catch (const HResultError &e) {
        EXPECT_EQ(static_cast<uint32_t>(e.Code()), 0x80070002u);
    }
}

}  // namespace pinhandlingtest
