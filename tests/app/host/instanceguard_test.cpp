#include "app/host/instanceguard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <iterator>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/host/packageconflict.h"
#include "envguard.h"
#include "hostapp.h"
#include "platform/error.h"
#include "platform/instancelock.h"
#include "platform/process.h"

namespace instanceguard_test {

namespace fs = std::filesystem;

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

constexpr uid_t kThisUser = static_cast<uid_t>(-1);

// Starts this test program as the child entry above under another user: the
// identity changes between fork and exec. The pid, or -1.
pid_t SpawnGuardChildAs(uid_t uid, int childIn, int childOut)
{
    const std::string self = GuardSelfPath();
    const std::string filter = "--gtest_filter=InstanceGuardChildEntry.HoldGuard";
    char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>(filter.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(childIn, 0) < 0 || dup2(childOut, 1) < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
            setuid(uid) != 0)
            _exit(127);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

// One child holding (or failing to hold) a guard, as this user or, when root
// starts it, as another.
class GuardChild {
public:
    GuardChild(vxtest::EnvGuard &env, const std::string &key, uid_t uid = kThisUser)
    {
        int childIn, childOut;
        EXPECT_TRUE(plat::CreatePipe(childIn, toChild_));
        EXPECT_TRUE(plat::CreatePipe(fromChild_, childOut));
        env.Set("VX_GUARD_CHILD", key);
        if (uid == kThisUser) {
            plat::SpawnOptions options;
            options.argv = {GuardSelfPath(), "--gtest_filter=InstanceGuardChildEntry.HoldGuard"};
            options.stdinFd = childIn;
            options.stdoutFd = childOut;
            EXPECT_TRUE(plat::SpawnProcess(options, process_)) << plat::GetLastError();
        } else {
            pid_ = SpawnGuardChildAs(uid, childIn, childOut);
            EXPECT_GT(pid_, 0);
        }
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
        if (pid_ > 0) {
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    // Kills the child while it holds what it got, as a crash would.
    void Crash()
    {
        if (process_.IsValid()) {
            process_.Terminate(9);
            process_.Wait(20000);
        }
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        Finish();
    }

private:
    plat::ProcessHandle process_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string output_;
};

// Whether a user with no rights of its own here can run the program at path:
// every folder on the way searchable by others, the file readable and
// executable by them.
bool OthersCanRun(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

// A user id (it need not have an account) whose /tmp/vessix-<uid> this
// process has just made, as the other user that makes it first: one that
// existed already may be in use, and a run beside this one takes another.
uid_t TakeTestUidFolder()
{
    for (uid_t uid = 65534; uid > 65500; --uid) {
        if (mkdir(("/tmp/vessix-" + std::to_string(uid)).c_str(), 0755) == 0)
            return uid;
    }
    return kThisUser;
}

class InstanceGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lock lies under HOME, so a home of the test's own gives each
        // test a lock of its own, whichever tests run beside it.
        char pattern[] = "/tmp/vx-guard-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        ASSERT_EQ(mkdir((temp_ + "/home").c_str(), 0700), 0);
        env_.Set("HOME", temp_ + "/home");
        env_.Set("TMPDIR", temp_);
        env_.Unset("XDG_RUNTIME_DIR");
        env_.Unset("GTEST_TOTAL_SHARDS");
        env_.Unset("GTEST_SHARD_INDEX");
    }
    void TearDown() override { fs::remove_all(temp_); }

    std::string LockFolder() const { return temp_ + "/home/.local/state/vessix"; }

    vxtest::EnvGuard env_;
    std::string temp_;
    std::string key_ = "GuardTest";
};

// --- Keys -----------------------------------------------------------------------

TEST(MakeInstanceKey, IsTheSha1OfKeyAndSalt)
{
    // Values from sha1sum over the concatenated texts.
    EXPECT_EQ(MakeInstanceKey("Vessix", "_memLockKey"), "42752c530017ddfef4cee279f3067e1031734d10");
    EXPECT_EQ(MakeInstanceKey("Vessix", "_sharedmemKey"), "016268cf6f694047cd8b312a9371d2b3fe35e56a");
}

TEST_F(InstanceGuardTest, TheLockIsNamedByTheKeysHash)
{
    InstanceGuard guard("Vessix-key-test");
    EXPECT_EQ(guard.LockName(), MakeInstanceKey("Vessix-key-test", "_instanceLock"));
    EXPECT_EQ(guard.LockFile().toStdString(), LockFolder() + "/" + guard.LockName().toStdString() + "." +
                                                  plat::InstanceLockMachineName() + ".lock");
    // Another key, another lock.
    InstanceGuard other("Vessix-other-key");
    EXPECT_TRUE(guard.TryToRun());
    EXPECT_FALSE(other.IsAnotherRunning());
    EXPECT_TRUE(other.TryToRun());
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

// Looking for another copy never takes the guard: a copy that only looks
// keeps none from starting.
TEST_F(InstanceGuardTest, LookingKeepsNoCopyOut)
{
    InstanceGuard looking(QString::fromStdString(key_));
    EXPECT_FALSE(looking.IsAnotherRunning());
    GuardChild owner(env_, key_);
    owner.Go();
    EXPECT_EQ(owner.Answer(), "owner");
    EXPECT_TRUE(looking.IsAnotherRunning());
    EXPECT_FALSE(looking.IsOwner());
}

TEST_F(InstanceGuardTest, CrashedOwnerIsReplacedByTheNextStart)
{
    GuardChild owner(env_, key_);
    owner.Go();
    ASSERT_EQ(owner.Answer(), "owner");
    owner.Crash();

    InstanceGuard guard(QString::fromStdString(key_));
    EXPECT_FALSE(guard.IsAnotherRunning());
    EXPECT_TRUE(guard.TryToRun());
    // And the new owner holds it against the next start.
    GuardChild next(env_, key_);
    next.Go();
    EXPECT_EQ(next.Answer(), "other");
}

// Copies of one user see each other however they were started: with TMPDIR
// unset, set to a private folder or to the shared /tmp, and with only a
// private runtime folder (a login user has no TMPDIR, a desktop session a
// runtime folder, a terminal anything). Each case starts a copy that is
// killed, the next case's copy replaces it and the one after is refused.
TEST_F(InstanceGuardTest, CopiesSeeEachOtherWhateverTheTemporaryFolder)
{
    for (const char *sub : {"private-tmp", "runtime"})
        ASSERT_EQ(mkdir((temp_ + "/" + sub).c_str(), 0700), 0);
    struct Case {
        const char *name;
        const char *tmpdir;      // null: unset; "/tmp" as it is; else under the test's folder
        const char *runtimeDir;  // null: unset; else under the test's folder
    };
    const Case cases[] = {
        {"neither set", nullptr, nullptr},
        {"TMPDIR private", "private-tmp", nullptr},
        {"TMPDIR the shared /tmp", "/tmp", nullptr},
        {"runtime folder only", nullptr, "runtime"},
    };
    const size_t count = std::size(cases);
    auto apply = [&](vxtest::EnvGuard &env, const Case &c) {
        const std::string tmpdir = c.tmpdir && c.tmpdir[0] != '/' ? temp_ + "/" + c.tmpdir : std::string();
        env.SetOrUnset("TMPDIR", c.tmpdir ? (tmpdir.empty() ? c.tmpdir : tmpdir.c_str()) : nullptr);
        const std::string runtime = c.runtimeDir ? temp_ + "/" + c.runtimeDir : std::string();
        env.SetOrUnset("XDG_RUNTIME_DIR", c.runtimeDir ? runtime.c_str() : nullptr);
    };
    std::string lockFile;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(cases[i].name) + ", then " + cases[(i + 1) % count].name + ", then " +
                     cases[(i + 2) % count].name);
        vxtest::EnvGuard env;
        apply(env, cases[i]);
        {
            // Every case finds the same lock, in the home folder.
            InstanceGuard guard(QString::fromStdString(key_));
            if (lockFile.empty())
                lockFile = guard.LockFile().toStdString();
            EXPECT_EQ(guard.LockFile().toStdString(), lockFile);
        }
        EXPECT_EQ(lockFile.rfind(LockFolder() + "/", 0), 0u) << lockFile;

        GuardChild owner(env, key_);
        owner.Go();
        ASSERT_EQ(owner.Answer(), "owner");
        owner.Crash();
        apply(env, cases[(i + 1) % count]);
        GuardChild next(env, key_);
        next.Go();
        EXPECT_EQ(next.Answer(), "owner");
        apply(env, cases[(i + 2) % count]);
        GuardChild third(env, key_);
        third.Go();
        EXPECT_EQ(third.Answer(), "other");
        third.Finish();
        next.Finish();
    }
    // Nothing of the guard went to the temporary or the runtime folders.
    for (const char *sub : {"private-tmp", "runtime"})
        EXPECT_TRUE(fs::is_empty(temp_ + "/" + sub)) << sub;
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

// The guard lies in a folder only the user can write, never the shared
// /tmp: with TMPDIR and the runtime folder unset another user could make a
// name there first. TMPDIR itself is left as it was.
TEST_F(InstanceGuardTest, TheLockIsNeverInTheSharedTemporaryFolder)
{
    env_.Unset("TMPDIR");
    {
        InstanceGuard guard(QString::fromStdString(key_));
        ASSERT_TRUE(guard.IsUsable());
        ASSERT_TRUE(guard.TryToRun());
        EXPECT_EQ(fs::path(guard.LockFile().toStdString()).parent_path().string(), LockFolder());
        struct stat st {};
        ASSERT_EQ(stat(LockFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_EQ(std::getenv("TMPDIR"), nullptr);
}

// Without a home or a runtime folder of the user's own the guard is not
// usable: it neither runs nor tells of another copy.
TEST_F(InstanceGuardTest, WithoutAFolderOfItsOwnTheGuardIsNotUsable)
{
    env_.Set("HOME", temp_ + "/missing");
    InstanceGuard guard(QString::fromStdString(key_));
    EXPECT_FALSE(guard.IsUsable());
    EXPECT_FALSE(guard.IsAnotherRunning());
    EXPECT_FALSE(guard.TryToRun());
    EXPECT_FALSE(guard.IsOwner());
    EXPECT_TRUE(guard.LockFile().isEmpty());
}

// --- Another user -------------------------------------------------------------------

// Kernel objects another user planted (a semaphore set and a segment at each
// of 64 keys from each key file the guard's folder could give, as the old
// guard keyed its objects) have nothing to do with the guard: the start goes
// on, and a second copy of the user is still refused.
TEST_F(InstanceGuardTest, AnotherUsersKernelObjectsDoNotStopTheStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting kernel objects as another user needs root (fork and setuid)";
    std::vector<key_t> keys;
    {
        InstanceGuard made(QString::fromStdString(key_));
        ASSERT_TRUE(made.IsUsable());
    }
    std::vector<std::string> keyFiles = {temp_ + "/home", LockFolder()};
    for (const auto &entry : fs::directory_iterator(LockFolder()))
        keyFiles.push_back(entry.path().string());
    for (const std::string &file : keyFiles) {
        const key_t base = ftok(file.c_str(), 'Q');
        ASSERT_NE(base, -1) << file;
        for (key_t k = base; k < base + 64; ++k)
            keys.push_back(k);
    }

    // The planting child reports each object as its kind ('s' or 'm') and id.
    struct Planted {
        std::vector<std::pair<char, int>> objects;
        ~Planted()
        {
            for (const auto &[kind, id] : objects) {
                if (kind == 's')
                    semctl(id, 0, IPC_RMID);
                else
                    shmctl(id, IPC_RMID, nullptr);
            }
        }
    } planted;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t squatter = fork();
    ASSERT_NE(squatter, -1);
    if (squatter == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        for (const key_t k : keys) {
            struct Record {
                char kind;
                int id;
            };
            if (const int sem = semget(k, 4, IPC_CREAT | IPC_EXCL | 0600); sem != -1) {
                const Record r{'s', sem};
                static_cast<void>(write(report[1], &r, sizeof r));
            }
            if (const int shm = shmget(k, 8, IPC_CREAT | IPC_EXCL | 0600); shm != -1) {
                const Record r{'m', shm};
                static_cast<void>(write(report[1], &r, sizeof r));
            }
        }
        _exit(0);
    }
    close(report[1]);
    struct {
        char kind;
        int id;
    } record;
    while (read(report[0], &record, sizeof record) == static_cast<ssize_t>(sizeof record))
        planted.objects.emplace_back(record.kind, record.id);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A key a run beside this one planted first holds that run's object of
    // the same other user instead.
    ASSERT_FALSE(planted.objects.empty());

    InstanceGuard guard(QString::fromStdString(key_));
    EXPECT_TRUE(guard.IsUsable());
    EXPECT_FALSE(guard.IsAnotherRunning());
    EXPECT_TRUE(guard.TryToRun());
    EXPECT_TRUE(guard.IsOwner());
    GuardChild second(env_, key_);
    second.Go();
    EXPECT_EQ(second.Answer(), "other");
}

// With TMPDIR and the runtime folder unset, another user who made
// /tmp/vessix-<uid> first keeps nothing from starting: copies of the user
// (here a user other than root, started by root) still run one at a time,
// and a killed one is replaced.
TEST_F(InstanceGuardTest, ASharedTemporaryFolderTakenFirstDoesNotStopTheStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running copies as a user whose /tmp/vessix-<uid> another user made needs root (setuid)";
    if (!OthersCanRun(GuardSelfPath()))
        GTEST_SKIP() << "another user cannot run " << GuardSelfPath();
    const uid_t uid = TakeTestUidFolder();
    if (uid == kThisUser)
        GTEST_SKIP() << "no user id without a /tmp/vessix-<uid> folder";
    const std::string squatted = "/tmp/vessix-" + std::to_string(uid);
    struct Removal {
        std::string folder;
        ~Removal() { fs::remove_all(folder); }
    } removal{squatted};
    // The user's home, beneath a folder the user can pass through.
    ASSERT_EQ(chmod(temp_.c_str(), 0755), 0);
    const std::string home = temp_ + "/user-home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
    env_.Set("HOME", home);
    env_.Unset("TMPDIR");
    env_.Unset("XDG_RUNTIME_DIR");

    GuardChild first(env_, key_, uid);
    first.Go();
    ASSERT_EQ(first.Answer(), "owner");
    GuardChild second(env_, key_, uid);
    second.Go();
    EXPECT_EQ(second.Answer(), "other");
    second.Finish();
    first.Crash();
    GuardChild third(env_, key_, uid);
    third.Go();
    EXPECT_EQ(third.Answer(), "owner");
    third.Finish();

    struct stat st {};
    ASSERT_EQ(stat((home + "/.local/state/vessix").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_TRUE(fs::is_empty(squatted));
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
        // The boxes are answered by the watcher below.
        ForceStartupBoxesVisible(true);
    }
    void TearDown() override
    {
        ForceStartupBoxesVisible(false);
        InstanceGuardTest::TearDown();
    }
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
