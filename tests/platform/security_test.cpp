// What may be trusted as the user's own: a file read only when it and the
// folder that really holds it are private, the folder for the keys of shared
// kernel objects, and kernel objects of another user at such keys.

#include "platform/security.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "envguard.h"
#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/path.h"

namespace security_test {

// Each test works in a new directory under /tmp, made in SetUp and removed in TearDown. Write and
// Folder take names relative to it, so the Folder call for "own" has to come before Write("own/s",
// ...).
class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, not a
        // pointer to a literal. The directory it makes has mode 0700.
        char templ[] = "/tmp/vx-security-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Creates or truncates the file and returns its absolute path. The mode is set by a separate
    // chmod because open's mode is cut down by the umask: 0666 under a umask of 022 would give
    // 0644, and the case of a file anyone may write would test nothing.
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0600)
    {
        const std::string path = dir_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        chmod(path.c_str(), mode);
        return path;
    }
    // Sets the mode with chmod for the same reason as Write: mkdir applies the umask, so 0777
    // could not be had from it reliably.
    std::string Folder(const std::string &name, mode_t mode)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        chmod(path.c_str(), mode);
        return path;
    }
    static plat::WinPath Win(const std::string &posix)
    {
        plat::WinPath out;
        EXPECT_TRUE(plat::ToWinPath(plat::PosixPath(posix), plat::DefaultStyle(), out));
        return out;
    }

    std::string dir_;
    vxtest::EnvGuard env_;
};

// The links all sit in a private folder, so the link to the file in "open" is refused only if the
// folder of the link's target is judged, not the folder of the link.
TEST_F(SecurityTest, APrivateFileIsReadThroughTheFolderThatReallyHoldsIt)
{
    Folder("own", 0700);
    Folder("open", 0777);
    Folder("links", 0700);
    const std::string own = Write("own/s", "own text");
    const std::string inOpen = Write("open/s", "planted");
    const std::string writable = Write("own/w", "anyone's", 0666);
    symlink(own.c_str(), (dir_ + "/links/to-own").c_str());
    symlink(inOpen.c_str(), (dir_ + "/links/to-open").c_str());
    // The error column counts only where read is false; the 0 of the successful rows is never
    // compared.
    struct {
        std::string path;
        bool read;
        uint32_t error;
    } cases[] = {
        { own, true, 0 },
        { dir_ + "/links/to-own", true, 0 },
        { inOpen, false, plat::ERROR_ACCESS_DENIED },
        { dir_ + "/links/to-open", false, plat::ERROR_ACCESS_DENIED },
        { writable, false, plat::ERROR_ACCESS_DENIED },
        { dir_ + "/own", false, plat::ERROR_DIRECTORY },
        { dir_ + "/own/missing", false, plat::ERROR_FILE_NOT_FOUND },
    };
    for (const auto &c : cases) {
        // Starts non-empty so that a successful read must replace the text; appending would give
        // "left overown text" and fail.
        std::string content = "left over";
        EXPECT_EQ(plat::ReadPrivateFile(Win(c.path), content), c.read) << c.path;
        if (c.read) {
            EXPECT_EQ(content, "own text") << c.path;
        } else {
            EXPECT_EQ(plat::GetLastError(), c.error) << c.path;
        }
    }
    // Only root may give a file away. The file has mode 0600 in a 0700 folder, so the owner is the
    // one thing left that can cause the refusal.
    if (geteuid() == 0) {
        const std::string foreign = Write("own/f", "theirs");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        std::string content;
        EXPECT_FALSE(plat::ReadPrivateFile(Win(foreign), content));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    }
}

// Never the shared /tmp, whatever TMPDIR says: only a folder the user alone
// can write, else the private folder in the home; nothing is made in /tmp.
TEST_F(SecurityTest, TheObjectFolderIsOneOnlyTheUserCanWrite)
{
    const std::string own = Folder("tmp", 0700);
    const std::string runtime = Folder("run", 0700);
    // Others may read and enter this home but not write it, which is still good enough for the
    // fallback to be made under it.
    const std::string home = Folder("home", 0755);
    env_.Set("HOME", home);
    const std::string fallback = home + "/.vessix/run-" + plat::MachineName();
    const std::string shared = "/tmp/vessix-" + std::to_string(geteuid());
    struct stat st {};
    // The shared folder may already be there from something else, so the test compares its
    // presence before and after instead of demanding that it be absent.
    const bool sharedWas = lstat(shared.c_str(), &st) == 0;
    // The rows fix the order: TMPDIR, then XDG_RUNTIME_DIR, then the folder in the home. With
    // "/tmp" and the "run" folder the answer is "run"; with "/tmp" for both it is the fallback. A
    // relative TMPDIR is passed over too.
    struct {
        const char *tmpdir;    // null: unset
        const char *runtime;
        std::string expected;
    } cases[] = {
        { own.c_str(), runtime.c_str(), own },
        { "/tmp", runtime.c_str(), runtime },
        { nullptr, runtime.c_str(), runtime },
        { "/tmp", "/tmp", fallback },
        { nullptr, nullptr, fallback },
        { "relative", nullptr, fallback },
    };
    for (const auto &c : cases) {
        env_.SetOrUnset("TMPDIR", c.tmpdir);
        env_.SetOrUnset("XDG_RUNTIME_DIR", c.runtime);
        plat::PosixPath out;
        ASSERT_TRUE(plat::PrivateObjectDirectory(out));
        EXPECT_EQ(out.Text(), c.expected) << (c.tmpdir ? c.tmpdir : "-") << " " << (c.runtime ? c.runtime : "-");
    }
    // The test itself made only the home, so this folder comes from the calls above. The mask 077
    // picks the group and other bits: 0700 leaves 0, while 0755 would leave 055.
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(lstat(shared.c_str(), &st) == 0, sharedWas);

    // Without a home of the user's own there is none.
    env_.Set("HOME", dir_ + "/missing");
    // Both variables still hold the values of the last row, so they are cleared to leave the
    // missing home as the only candidate.
    env_.Unset("TMPDIR");
    env_.Unset("XDG_RUNTIME_DIR");
    plat::PosixPath out;
    EXPECT_FALSE(plat::PrivateObjectDirectory(out)) << out.Text();
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PATH_NOT_FOUND);
}

TEST_F(SecurityTest, ObjectsOfAnotherUserAtTheKeysAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making an object of another user needs root";
    const std::string folder = Folder("keys", 0700);
    const std::string keyFile = Write("keys/qipc_test", "");
    // The second path names no file, so ftok has no key for it. The list must still pass, as a key
    // file that does not exist yet is no ground for refusal.
    const std::vector<plat::PosixPath> keyFiles = {plat::PosixPath(keyFile), plat::PosixPath(folder + "/qipc_absent")};
    // ftok needs an existing file, and the letter is part of the key. It has to be the same 'T'
    // that is handed to SharedObjectsAreOwn, or the objects made here would sit at keys it does
    // not look at.
    const key_t key = ftok(keyFile.c_str(), 'T');
    ASSERT_NE(key, -1);
    EXPECT_TRUE(plat::SharedObjectsAreOwn(keyFiles, 'T'));

    // A file beside the key files is never looked at, whatever sits at its
    // key: keys are 16 bits of an inode, so it may share one with anything.
    const key_t besideKey = ftok(Write("keys/qipc_beside", "").c_str(), 'T');
    ASSERT_NE(besideKey, -1);
    // (An object some other run left at that key serves as well.)
    const int beside = semget(besideKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_TRUE(beside != -1 || errno == EEXIST);
    EXPECT_TRUE(plat::SharedObjectsAreOwn(keyFiles, 'T'));
    if (beside != -1) {
        // The counter-check: naming the file beside directly does give a refusal, so the pass
        // above comes from not looking there.
        EXPECT_FALSE(plat::SharedObjectsAreOwn({plat::PosixPath(folder + "/qipc_beside")}, 'T'));
        semctl(beside, 0, IPC_RMID);
    }

    // Owner and mode are judged separately: user 0 with 0666 fails on the mode, 65534 with 0600 on
    // the owner. In the last row, 0620, the group's write bit alone is enough.
    struct {
        bool semaphore;
        uid_t owner;
        unsigned short mode;
        bool own;
    } cases[] = {
        { true, 0, 0600, true },
        { true, 65534, 0600, false },
        { true, 0, 0666, false },
        { false, 0, 0600, true },
        { false, 65534, 0666, false },
        { false, 0, 0620, false },
    };
    for (const auto &c : cases) {
        int id;
        if (c.semaphore) {
            id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_NE(id, -1);
            semid_ds info{};
            // IPC_SET writes owner, group and mode together, so the current values are read first
            // and the group goes back unchanged.
            ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
            info.sem_perm.uid = c.owner;
            info.sem_perm.mode = c.mode;
            ASSERT_EQ(semctl(id, 0, IPC_SET, &info), 0);
        } else {
            id = shmget(key, 8, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_NE(id, -1);
            shmid_ds info{};
            ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
            info.shm_perm.uid = c.owner;
            info.shm_perm.mode = c.mode;
            ASSERT_EQ(shmctl(id, IPC_SET, &info), 0);
        }
        const bool own = plat::SharedObjectsAreOwn(keyFiles, 'T');
        EXPECT_EQ(own, c.own) << c.semaphore << " " << c.owner << " " << c.mode;
        if (!own) {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        }
        // These objects outlive the process and each round creates with IPC_EXCL, so one left
        // behind would make the next round of its kind fail.
        if (c.semaphore)
            semctl(id, 0, IPC_RMID);
        else
            shmctl(id, IPC_RMID, nullptr);
    }
}

// Another copy starting or ending makes and removes its objects while the
// folder is looked at: an object gone between its lookup and its status is
// no object, not another user's.
TEST_F(SecurityTest, ObjectsRemovedWhileLookedAtAreNoneOfAnotherUser)
{
    const std::string folder = Folder("churn", 0700);
    const std::string keyFile = Write("churn/qipc_churn", "");
    const key_t key = ftok(keyFile.c_str(), 'T');
    ASSERT_NE(key, -1);
    std::atomic<bool> stop{false};
    // Both objects belong to this user with mode 0600, so a refusal can only come from the moment
    // of removal. Each round removes what it got before stop is tested again, so none is left at
    // the end.
    std::thread churn([&] {
        while (!stop.load()) {
            const int shm = shmget(key, 8, IPC_CREAT | 0600);
            const int sem = semget(key, 1, IPC_CREAT | 0600);
            if (shm != -1)
                shmctl(shm, IPC_RMID, nullptr);
            if (sem != -1)
                semctl(sem, 0, IPC_RMID);
        }
    });
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Refusals are counted, not asserted, inside the loop: an ASSERT would return while the thread
    // is still joinable, and its destructor would end the whole program.
    while (std::chrono::steady_clock::now() < end)
        refused += !plat::SharedObjectsAreOwn({plat::PosixPath(keyFile)}, 'T');
    // Must come before join, which would otherwise wait for ever.
    stop = true;
    churn.join();
    EXPECT_EQ(refused, 0);
}

}  // namespace security_test
