#include "app/host/instanceguard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QSharedMemory>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "app/host/packageconflict.h"
#include "envguard.h"
#include "hostapp.h"
#include "ipckeys.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/security.h"
#include "tempfolder.h"

namespace instanceguard_test {

// --- Child processes ------------------------------------------------------------

// Runs only as a child of the tests below: waits for a byte on standard input,
// tries to take the guard named by VX_GUARD_CHILD, reports "guard:owner" or
// "guard:other" on standard output and holds what it got until its input ends.
TEST(InstanceGuardChildEntry, HoldGuard)
{
    const char *key = std::getenv("VX_GUARD_CHILD");
    if (!key)
        GTEST_SKIP() << "started by the InstanceGuard tests";
    char go;
    ASSERT_EQ(read(0, &go, 1), 1);
    InstanceGuard guard(QString::fromUtf8(key));
    const std::string answer = guard.TryToRun() ? "\nguard:owner\n" : "\nguard:other\n";
    ASSERT_EQ(write(1, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    while (read(0, &go, 1) > 0) {
    }
    guard.Release();
}

std::string GuardSelfPath()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// One child holding (or failing to hold) a guard.
class GuardChild {
public:
    GuardChild(vxtest::EnvGuard &env, const std::string &key)
    {
        int childIn, childOut;
        EXPECT_TRUE(plat::CreatePipe(childIn, toChild_));
        EXPECT_TRUE(plat::CreatePipe(fromChild_, childOut));
        env.Set("VX_GUARD_CHILD", key);
        plat::SpawnOptions options;
        options.argv = {GuardSelfPath(), "--gtest_filter=InstanceGuardChildEntry.HoldGuard"};
        options.stdinFd = childIn;
        options.stdoutFd = childOut;
        EXPECT_TRUE(plat::SpawnProcess(options, process_)) << plat::GetLastError();
        env.Unset("VX_GUARD_CHILD");
        plat::ClosePipe(childIn);
        plat::ClosePipe(childOut);
    }
    ~GuardChild()
    {
        Finish();
        plat::ClosePipe(fromChild_);
    }

    void Go() { plat::WritePipe(toChild_, "g", 1); }

    // "owner", "other", or "" when the child gave no answer in time.
    std::string Answer()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const char *word : {"owner", "other"}) {
                if (output_.find(std::string("guard:") + word + "\n") != std::string::npos)
                    return word;
            }
            bool readable = false, unused = false;
            if (!plat::WaitPipes(fromChild_, -1, 200, &readable, &unused))
                break;
            if (!readable)
                continue;
            char buffer[512];
            const int n = plat::ReadPipe(fromChild_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return {};
    }

    // Ends the child's input: it releases the guard and exits.
    void Finish()
    {
        if (toChild_ >= 0) {
            plat::ClosePipe(toChild_);
            toChild_ = -1;
        }
        if (process_.IsValid()) {
            process_.Wait(20000);
            process_.Close();
        }
    }

    // Kills the child while it holds what it got, as a crash would.
    void Crash()
    {
        process_.Terminate(9);
        process_.Wait(20000);
        Finish();
    }

private:
    plat::ProcessHandle process_;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string output_;
};

// The two key files the toolkit makes for a guard of that key in a folder,
// named as it names them: the semaphore's and the segment's.
struct GuardKeyFiles {
    std::string semaphore;
    std::string segment;
};

GuardKeyFiles KeyFilesOf(const std::string &folder, const std::string &key)
{
    const QString user = QLatin1Char('.') + QString::fromStdU16String(plat::GetUserSidString());
    auto fileOf = [&](const char *salt) {
        const QString native = QSharedMemory(MakeInstanceKey(QString::fromStdString(key), QString::fromLatin1(salt)) + user).nativeKey();
        return std::filesystem::path(native.toStdString()).filename().string();
    };
    std::string semaphore = fileOf("_memLockKey");
    const std::string segmentPrefix = "qipc_sharedmemory_";
    semaphore.replace(0, segmentPrefix.size(), "qipc_systemsem_");
    return {folder + "/" + semaphore, folder + "/" + fileOf("_sharedmemKey")};
}

// Whether the kernel has an object of that kind at the key of that file,
// also one of another user (root's, left by an earlier run as root), which
// this user may not open.
bool ObjectAtKeyOf(const std::string &file, bool semaphore)
{
    const key_t key = ftok(file.c_str(), 'Q');
    if (key == -1)
        return true;
    return (semaphore ? semget(key, 0, 0) : shmget(key, 0, 0)) != -1 || errno != ENOENT;
}

// A key of this process whose two key files are made now in the folder and
// have no kernel object at their keys yet. A key is only 16 bits of a file's
// inode, so a new file can meet an object another run left behind (a
// semaphore whose maker was killed, at any count, or another user's): such
// files are kept until a free pair is found, so that the next try gets other
// inodes, then removed.
std::string TakeFreeGuardKey(const std::string &folder)
{
    static int count = 0;
    std::vector<std::string> taken;
    std::string key;
    for (int attempt = 0; attempt < 200 && key.empty(); ++attempt) {
        const std::string candidate = "GuardTest" + std::to_string(getpid()) + "-" + std::to_string(++count);
        const GuardKeyFiles files = KeyFilesOf(folder, candidate);
        bool free = true;
        for (const std::string &file : {files.semaphore, files.segment}) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd == -1) {
                free = false;  // left by an earlier process of the same id
                continue;
            }
            close(fd);
            taken.push_back(file);
            free = free && !ObjectAtKeyOf(file, file == files.semaphore);
        }
        if (free) {
            key = candidate;
            taken.resize(taken.size() - 2);
        }
    }
    for (const std::string &file : taken)
        unlink(file.c_str());
    return key;
}

// Removes what a test left at its key: the semaphore a killed child made is
// never removed by the guards that opened it after it, nor is its file.
void RemoveGuardKey(const std::string &folder, const std::string &key)
{
    const GuardKeyFiles files = KeyFilesOf(folder, key);
    if (const key_t k = ftok(files.semaphore.c_str(), 'Q'); k != -1) {
        if (const int sem = semget(k, 0, 0); sem != -1)
            semctl(sem, 0, IPC_RMID);
    }
    if (const key_t k = ftok(files.segment.c_str(), 'Q'); k != -1) {
        shmid_ds info{};
        if (const int shm = shmget(k, 0, 0); shm != -1 && shmctl(shm, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
            shmctl(shm, IPC_RMID, nullptr);
    }
    unlink(files.semaphore.c_str());
    unlink(files.segment.c_str());
}

class InstanceGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key files lie in a folder of the test's own, removed at its
        // end: the key taken meets no object left at its inode by another
        // run (TakeFreeGuardKey), and the objects at it are removed before
        // its files go (RemoveGuardKey).
        temp_ = vxtemp::MakeTempFolder("vx-guard");
        ASSERT_FALSE(temp_.empty()) << "a temporary folder";
        env_.Set("TMPDIR", temp_);
        env_.Unset("GTEST_TOTAL_SHARDS");
        env_.Unset("GTEST_SHARD_INDEX");
        key_ = TakeFreeGuardKey(temp_);
        ASSERT_FALSE(key_.empty()) << "no free key in " << temp_;
    }
    void TearDown() override
    {
        if (!key_.empty())
            RemoveGuardKey(temp_, key_);
        if (!temp_.empty())
            vxtemp::RemoveTree(temp_);
    }

    vxtest::EnvGuard env_;
    std::string temp_;
    std::string key_;
};

// --- Keys -----------------------------------------------------------------------

TEST(MakeInstanceKey, IsTheSha1OfKeyAndSalt)
{
    // Values from sha1sum over the concatenated texts.
    EXPECT_EQ(MakeInstanceKey("Vessix", "_memLockKey"), "42752c530017ddfef4cee279f3067e1031734d10");
    EXPECT_EQ(MakeInstanceKey("Vessix", "_sharedmemKey"), "016268cf6f694047cd8b312a9371d2b3fe35e56a");
    // The guard names a file in the temporary folder: one of this test's own.
    const std::string folder = vxtemp::MakeTempFolder("vx-guard-key");
    ASSERT_FALSE(folder.empty());
    {
        vxtest::EnvGuard env;
        env.Set("TMPDIR", folder);
        InstanceGuard guard("Vessix-key-test");
        EXPECT_EQ(guard.SemaphoreKey(), MakeInstanceKey("Vessix-key-test", "_memLockKey"));
        EXPECT_EQ(guard.SharedMemoryKey(), MakeInstanceKey("Vessix-key-test", "_sharedmemKey"));
    }
    hosttest::RemoveKernelObjectsOf(folder);
    vxtemp::RemoveTree(folder);
}

// --- The guard across processes ----------------------------------------------------

TEST_F(InstanceGuardTest, OfProcessesRacingExactlyOneWins)
{
    std::vector<std::unique_ptr<GuardChild>> children;
    for (int i = 0; i < 6; ++i)
        children.push_back(std::make_unique<GuardChild>(env_, key_));
    for (auto &child : children)
        child->Go();
    int owners = 0, others = 0;
    for (auto &child : children) {
        const std::string answer = child->Answer();
        owners += answer == "owner";
        others += answer == "other";
    }
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(others, 5);
}

TEST_F(InstanceGuardTest, LiveOwnerIsNeverDisplaced)
{
    GuardChild owner(env_, key_);
    owner.Go();
    ASSERT_EQ(owner.Answer(), "owner");

    // Building a guard clears away only a segment nobody holds.
    InstanceGuard guard(QString::fromStdString(key_));
    EXPECT_TRUE(guard.IsAnotherRunning());
    EXPECT_FALSE(guard.TryToRun());
    EXPECT_FALSE(guard.IsOwner());
    GuardChild late(env_, key_);
    late.Go();
    EXPECT_EQ(late.Answer(), "other");
    late.Finish();

    // Once the owner has released it, the guard is free.
    owner.Finish();
    EXPECT_FALSE(guard.IsAnotherRunning());
    EXPECT_TRUE(guard.TryToRun());
    EXPECT_TRUE(guard.IsOwner());
    EXPECT_FALSE(guard.IsAnotherRunning());  // this process is the owner
    guard.Release();
    EXPECT_FALSE(guard.IsOwner());
}

TEST_F(InstanceGuardTest, CrashedOwnersSegmentIsReclaimedByTheNextStart)
{
    GuardChild owner(env_, key_);
    owner.Go();
    ASSERT_EQ(owner.Answer(), "owner");
    owner.Crash();

    InstanceGuard guard(QString::fromStdString(key_));
    EXPECT_FALSE(guard.IsAnotherRunning());
    EXPECT_TRUE(guard.TryToRun());
    // The guard's objects are those at the key files the test made for it.
    const GuardKeyFiles files = KeyFilesOf(temp_, key_);
    EXPECT_TRUE(ObjectAtKeyOf(files.semaphore, true));
    EXPECT_TRUE(ObjectAtKeyOf(files.segment, false));
    // And the new owner holds it against the next start.
    GuardChild next(env_, key_);
    next.Go();
    EXPECT_EQ(next.Answer(), "other");
}

// The files the toolkit would name for a guard of that key in the shared
// /tmp: a semaphore's and a segment's for each of the guard's two keys.
std::vector<std::string> SharedTemporaryFilesOf(const std::string &key)
{
    const GuardKeyFiles files = KeyFilesOf("/tmp", key);
    const std::string dir = "/tmp/";
    const std::string segmentName = files.segment.substr(dir.size());
    const std::string lockName = files.semaphore.substr(dir.size());
    const std::string segmentPrefix = "qipc_sharedmemory_";
    const std::string semaphorePrefix = "qipc_systemsem_";
    return {dir + lockName,
            dir + segmentName,
            dir + semaphorePrefix + segmentName.substr(segmentPrefix.size()),
            dir + segmentPrefix + lockName.substr(semaphorePrefix.size())};
}

// A copy killed while it holds the guard leaves its segment behind; the next
// copy clears it away and starts, wherever TMPDIR points and whether it is
// set at all (a login user has none, or a private runtime folder only), and
// then holds the guard against a third. Nothing of the guard goes to the
// shared /tmp on the way.
TEST_F(InstanceGuardTest, CrashedOwnerIsReplacedWhateverTheTemporaryFolder)
{
    struct Case {
        const char *name;
        const char *tmpdir;      // null: unset; "private": the test's folder
        const char *runtimeDir;  // the same for XDG_RUNTIME_DIR
    };
    const Case cases[] = {
        {"neither set", nullptr, nullptr},
        {"TMPDIR private", "private", nullptr},
        {"TMPDIR the shared /tmp", "/tmp", nullptr},
        {"runtime folder only", nullptr, "private"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::EnvGuard env;
        auto place = [&](const char *name, const char *value) {
            env.SetOrUnset(name, value && std::string(value) == "private" ? temp_.c_str() : value);
        };
        place("TMPDIR", c.tmpdir);
        place("XDG_RUNTIME_DIR", c.runtimeDir);
        plat::PosixPath folderPath;
        ASSERT_TRUE(plat::PrivateObjectDirectory(folderPath));
        const std::string folder = folderPath.Text();
        const std::string key = TakeFreeGuardKey(folder);
        ASSERT_FALSE(key.empty()) << "no free key in " << folder;
        const std::vector<std::string> stray = SharedTemporaryFilesOf(key);

        GuardChild owner(env, key);
        owner.Go();
        ASSERT_EQ(owner.Answer(), "owner");
        owner.Crash();
        const GuardKeyFiles files = KeyFilesOf(folder, key);
        EXPECT_TRUE(ObjectAtKeyOf(files.segment, false)) << "the killed copy left no segment";

        GuardChild next(env, key);
        next.Go();
        EXPECT_EQ(next.Answer(), "owner");
        // Looked at while the new copy runs: a lock the toolkit made there
        // goes with the last process that had it open.
        for (const std::string &file : stray)
            EXPECT_FALSE(std::filesystem::exists(file)) << file;
        GuardChild third(env, key);
        third.Go();
        EXPECT_EQ(third.Answer(), "other");
        third.Finish();
        next.Finish();

        for (const std::string &file : stray) {
            // What the toolkit left there is cleared away with its semaphore.
            if (std::filesystem::exists(file)) {
                if (const key_t k = ftok(file.c_str(), 'Q'); k != -1) {
                    if (const int sem = semget(k, 0, 0); sem != -1)
                        semctl(sem, 0, IPC_RMID);
                }
                unlink(file.c_str());
            }
        }
        RemoveGuardKey(folder, key);
    }
}

TEST_F(InstanceGuardTest, ReleaseInstanceGuardDestroysTheGuard)
{
    auto guard = std::make_unique<InstanceGuard>(QString::fromStdString(key_));
    ASSERT_TRUE(guard->TryToRun());
    ReleaseInstanceGuard(guard);
    EXPECT_EQ(guard, nullptr);
    ReleaseInstanceGuard(guard);  // nothing left to release
    GuardChild next(env_, key_);
    next.Go();
    EXPECT_EQ(next.Answer(), "owner");
}

// The guard's key files lie in a folder only the user can write, never the
// shared /tmp: with TMPDIR unset another user could make them first.
TEST_F(InstanceGuardTest, KeysAreNeverInTheSharedTemporaryFolder)
{
    env_.Unset("TMPDIR");
    env_.Unset("XDG_RUNTIME_DIR");
    const std::string privateFolder = "/tmp/vessix-" + std::to_string(geteuid());
    {
        InstanceGuard guard(QString::fromStdString(key_));
        ASSERT_TRUE(guard.IsUsable());
        ASSERT_TRUE(guard.TryToRun());
        int inPrivate = 0;
        for (const auto &entry : std::filesystem::directory_iterator(privateFolder))
            if (entry.path().filename().string().rfind("qipc_", 0) == 0)
                ++inPrivate;
        EXPECT_GE(inPrivate, 2);
        guard.Release();
    }
    RemoveGuardKey(privateFolder, key_);
    // TMPDIR itself is left as it was.
    EXPECT_EQ(std::getenv("TMPDIR"), nullptr);
}

// Kernel objects another user made at the guard's keys (a segment that says
// a copy runs, a semaphore it can hold) neither fake a running copy nor hold
// this one up: the guard refuses them and is not usable.
TEST_F(InstanceGuardTest, AnotherUsersObjectsAtTheKeysAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making kernel objects of another user needs root";
    // A folder of its own: the objects planted here must not meet the guards
    // of the other tests.
    char templ[] = "/tmp/vx-guard-foreign-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string folder = templ;
    env_.Set("TMPDIR", folder);
    const std::string key = TakeFreeGuardKey(folder);
    ASSERT_FALSE(key.empty());
    std::vector<int> planted;
    {
        InstanceGuard first(QString::fromStdString(key));
        ASSERT_TRUE(first.IsUsable());
        // Each key file is taken by its name, not by probing for an object at
        // its key: a key is only 16 bits of the file's inode, and an object
        // of another test (or one left behind by a killed process) may sit
        // at the key of a segment file that has none of its own yet.
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            const key_t key = ftok(entry.path().c_str(), 'Q');
            ASSERT_NE(key, -1);
            if (name.rfind("qipc_sharedmemory_", 0) == 0) {
                const int shm = shmget(key, 8, IPC_CREAT | 0666);
                ASSERT_NE(shm, -1);
                planted.push_back(shm);
                shmid_ds info{};
                ASSERT_EQ(shmctl(shm, IPC_STAT, &info), 0);
                info.shm_perm.uid = 65534;
                ASSERT_EQ(shmctl(shm, IPC_SET, &info), 0);
            } else if (const int sem = semget(key, 0, 0); sem != -1) {
                semid_ds info{};
                ASSERT_EQ(semctl(sem, 0, IPC_STAT, &info), 0);
                info.sem_perm.uid = 65534;
                info.sem_perm.mode = 0666;
                ASSERT_EQ(semctl(sem, 0, IPC_SET, &info), 0);
            }
        }
        EXPECT_FALSE(planted.empty());

        InstanceGuard second(QString::fromStdString(key));
        EXPECT_FALSE(second.IsUsable());
        EXPECT_FALSE(second.IsAnotherRunning());
        EXPECT_FALSE(second.TryToRun());
        EXPECT_FALSE(second.IsOwner());
    }
    for (const int shm : planted)
        shmctl(shm, IPC_RMID, nullptr);
    hosttest::RemoveKernelObjectsOf(folder);
    std::filesystem::remove_all(folder);
}

// An object of the other kind at a key file's key (another user's semaphore
// at the segment's key, or their segment at the semaphore's) has nothing to
// do with the guard: a key is 16 bits of an inode, so such meetings happen
// by chance, and refusing them kept Vessix from starting for good.
TEST_F(InstanceGuardTest, AnotherUsersObjectOfTheOtherKindAtAKeyIsNoHindrance)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making kernel objects of another user needs root";
    char templ[] = "/tmp/vx-guard-otherkind-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string folder = templ;
    env_.Set("TMPDIR", folder);
    const std::string key = TakeFreeGuardKey(folder);
    ASSERT_FALSE(key.empty());
    const GuardKeyFiles files = KeyFilesOf(folder, key);
    std::vector<int> semaphores, segments;
    // A semaphore set at the segment file's key, a segment at the semaphore
    // file's key, both another user's.
    const key_t segmentKey = ftok(files.segment.c_str(), 'Q'), semaphoreKey = ftok(files.semaphore.c_str(), 'Q');
    ASSERT_NE(segmentKey, -1);
    ASSERT_NE(semaphoreKey, -1);
    const int sem = semget(segmentKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(sem, -1);
    semaphores.push_back(sem);
    semid_ds semInfo{};
    ASSERT_EQ(semctl(sem, 0, IPC_STAT, &semInfo), 0);
    semInfo.sem_perm.uid = 65534;
    ASSERT_EQ(semctl(sem, 0, IPC_SET, &semInfo), 0);
    const int shm = shmget(semaphoreKey, 8, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(shm, -1);
    segments.push_back(shm);
    shmid_ds shmInfo{};
    ASSERT_EQ(shmctl(shm, IPC_STAT, &shmInfo), 0);
    shmInfo.shm_perm.uid = 65534;
    ASSERT_EQ(shmctl(shm, IPC_SET, &shmInfo), 0);
    {
        InstanceGuard guard(QString::fromStdString(key));
        EXPECT_TRUE(guard.IsUsable());
        EXPECT_FALSE(guard.IsAnotherRunning());
        EXPECT_TRUE(guard.TryToRun());
        EXPECT_TRUE(guard.IsOwner());
    }
    for (const int id : semaphores)
        semctl(id, 0, IPC_RMID);
    for (const int id : segments)
        shmctl(id, IPC_RMID, nullptr);
    RemoveGuardKey(folder, key);
    hosttest::RemoveKernelObjectsOf(folder);
    std::filesystem::remove_all(folder);
}

// --- Start markers ----------------------------------------------------------------

TEST(IsStartedBySystem, MarkersAnywhereWithoutCase)
{
    struct Case {
        std::vector<const char *> args;
        bool bySystem;
    };
    const Case cases[] = {
        {{"vessix"}, false},
        {{"vessix", "-Embedding"}, true},
        {{"vessix", "-EMBEDDING"}, true},
        {{"vessix", "/embedding"}, true},
        {{"vessix", "x", "Watchdog-Restart"}, true},
        {{"vessix", "Client"}, false},
        {{"vessix", "--Embedding"}, false},
        {{"-Embedding"}, false},  // the program path is not an argument
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(IsStartedBySystem(static_cast<int>(argv.size()), argv.data()), c.bySystem) << c.args.back();
    }
}

// --- The decision -----------------------------------------------------------------

ForeignPackage Foreign(const char16_t *family, bool newer)
{
    ForeignPackage p;
    p.familyName = family;
    p.fullName = std::u16string(family) + u"_full";
    p.isNewer = newer;
    return p;
}

struct RowCase {
    const char *name;
    bool owner;
    bool bySystem;
    std::vector<ForeignPackage> foreign;
    std::u16string running;
    std::u16string own;
    StartupRow row;
};

class ChooseStartupRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ChooseStartupRowTest, FirstMatchingRow)
{
    const RowCase &c = GetParam();
    EXPECT_EQ(ChooseStartupRow(c.owner, c.bySystem, c.foreign, c.running, c.own), c.row);
}

const std::vector<ForeignPackage> kOlderA = {Foreign(u"A", false)};
const std::vector<ForeignPackage> kNewerB = {Foreign(u"B", true)};
const std::vector<ForeignPackage> kBoth = {Foreign(u"A", false), Foreign(u"B", true)};

INSTANTIATE_TEST_SUITE_P(
    Rows, ChooseStartupRowTest,
    ::testing::Values(
        RowCase{"OwnerStartsWhateverElse", true, true, kOlderA, u"A", u"S", StartupRow::Start},
        RowCase{"BySystemExitsSilently", false, true, kOlderA, u"A", u"S", StartupRow::SilentExit},
        RowCase{"NoForeignCopies", false, false, {}, u"A", u"S", StartupRow::AlreadyRunning},
        RowCase{"SameFamilyRunning", false, false, kOlderA, u"S", u"S", StartupRow::AlreadyRunning},
        RowCase{"RunningFamilyUnknown", false, false, kOlderA, u"", u"S", StartupRow::AlreadyRunning},
        RowCase{"OwnFamilyUnknown", false, false, kOlderA, u"A", u"", StartupRow::AlreadyRunning},
        RowCase{"NewerCopyRunning", false, false, kBoth, u"B", u"S", StartupRow::NewerCopyRunning},
        RowCase{"UnlistedFamilyRunning", false, false, kNewerB, u"C", u"S", StartupRow::NewerCopyRunning},
        RowCase{"OlderCopyRunning", false, false, kBoth, u"A", u"S", StartupRow::OfferRemoval}),
    [](const ::testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

// The message boxes the decision shows, as (icon, title, text), each closed
// as soon as it is up.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    int buttons;
};

std::vector<SeenBox> DecideWatchingBoxes(bool bySystem, bool *started)
{
    hosttest::TheApp();
    std::vector<SeenBox> seen;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen.push_back({box->icon(), box->windowTitle(), box->text(), static_cast<int>(box->buttons().size())});
        box->accept();
    });
    watcher.start();
    std::unique_ptr<InstanceGuard> guard;
    *started = DecideStartup(guard, bySystem);
    if (*started)
        EXPECT_TRUE(guard && guard->IsOwner());
    else
        EXPECT_EQ(guard, nullptr);  // released before main returns
    ReleaseInstanceGuard(guard);
    return seen;
}

class DecideStartupTest : public InstanceGuardTest {
protected:
    void SetUp() override
    {
        InstanceGuardTest::SetUp();
        // No package store, no pipe: this process has no package, no copy
        // serves the pipe.
        env_.Set("VESSIX_PACKAGE_DIR", temp_ + "/packages");
        env_.Set("VESSIX_PIPE_DIR", temp_ + "/pipes");
        env_.Set("VESSIX_REGISTRY_DIR", temp_ + "/registry");
        // These tests take the program's own key, which ctest may have
        // several processes use at once: a lock in the shared key folder
        // lets one of them hold it at a time.
        lock_ = open((temp_ + "/program-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(lock_, -1);
        // Bounded below ctest's own timeout, so that a holder that never lets
        // go fails this test with a reason.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            ASSERT_EQ(errno, EWOULDBLOCK);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program's own key stayed taken";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The boxes are answered by the watcher below.
        ForceStartupBoxesVisible(true);
    }
    void TearDown() override
    {
        ForceStartupBoxesVisible(false);
        if (lock_ != -1)
            close(lock_);
        InstanceGuardTest::TearDown();
    }

    int lock_ = -1;
};

TEST_F(DecideStartupTest, FirstCopyStartsWithoutAsking)
{
    bool started = false;
    const std::vector<SeenBox> seen = DecideWatchingBoxes(false, &started);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(started);
}

TEST_F(DecideStartupTest, SecondCopyShowsAlreadyRunning)
{
    GuardChild owner(env_, "Vessix");
    owner.Go();
    ASSERT_EQ(owner.Answer(), "owner");
    bool started = true;
    const std::vector<SeenBox> seen = DecideWatchingBoxes(false, &started);
    EXPECT_FALSE(started);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(seen[0].title, "Vessix");
    EXPECT_EQ(seen[0].text, "Vessix is already running!");
    EXPECT_EQ(seen[0].buttons, 1);  // the toolkit's own OK

    // Started by the system: the same outcome without a word.
    EXPECT_TRUE(DecideWatchingBoxes(true, &started).empty());
    EXPECT_FALSE(started);
}

// Offscreen nobody sees a box: the message goes to the console and the
// decision ends at once.
TEST_F(DecideStartupTest, SecondCopyOffscreenSaysItOnTheConsole)
{
    GuardChild owner(env_, "Vessix");
    owner.Go();
    ASSERT_EQ(owner.Answer(), "owner");
    hosttest::TheApp();
    ForceStartupBoxesVisible(false);
    ASSERT_FALSE(StartupBoxesVisible());
    bool started = true;
    ::testing::internal::CaptureStderr();
    const std::vector<SeenBox> seen = DecideWatchingBoxes(false, &started);
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(console, "Vessix: Vessix is already running!\n");
}

}  // namespace instanceguard_test
