#include "platform/instancelock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "envguard.h"
#include "platform/error.h"
#include "platform/process.h"

namespace instancelock_test {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vx-instancelock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char *sub : {"home", "tmp", "runtime"})
            ASSERT_EQ(::mkdir((dir_ + "/" + sub).c_str(), 0700), 0);
        env_.Set("HOME", dir_ + "/home");
        env_.Set("TMPDIR", dir_ + "/tmp");
        env_.Set("XDG_RUNTIME_DIR", dir_ + "/runtime");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Expected(const std::string &folder, const std::string &name) const
    {
        return folder + "/" + name + "." + plat::InstanceLockMachineName() + ".lock";
    }

    vxtest::EnvGuard env_;
    std::string dir_;
};

// The folder is the home's whatever TMPDIR says; without a usable home it is
// the runtime folder, and without either there is none (never /tmp).
TEST_F(InstanceLockTest, FolderIsTheHomesElseTheRuntimeFolders)
{
    ASSERT_EQ(::close(::open((dir_ + "/plainfile").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir_ + "/open").c_str(), 0777), 0);
    struct Case {
        const char *name;
        const char *home;     // under the test's folder; null: relative "home"
        const char *tmpdir;   // null: unset
        const char *runtime;  // null: unset
        const char *folder;   // the answer under the test's folder; null: none
    };
    const Case cases[] = {
        {"home", "home", "tmp", "runtime", "home/.local/state/vessix"},
        {"home without TMPDIR or runtime folder", "home", nullptr, nullptr, "home/.local/state/vessix"},
        {"home a plain file", "plainfile", "tmp", "runtime", "runtime/vessix-instance"},
        {"home missing", "missing", "tmp", "runtime", "runtime/vessix-instance"},
        {"home relative", nullptr, "tmp", "runtime", "runtime/vessix-instance"},
        {"runtime folder others may write", "plainfile", "tmp", "open", nullptr},
        {"neither", "plainfile", "tmp", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::EnvGuard env;
        env.Set("HOME", c.home ? dir_ + "/" + c.home : std::string("home"));
        env.SetOrUnset("TMPDIR", c.tmpdir ? (dir_ + "/" + c.tmpdir).c_str() : nullptr);
        env.SetOrUnset("XDG_RUNTIME_DIR", c.runtime ? (dir_ + "/" + c.runtime).c_str() : nullptr);
        plat::PosixPath folder;
        const bool found = plat::InstanceLockDirectory(folder);
        if (!c.folder) {
            EXPECT_FALSE(found) << folder.Text();
            continue;
        }
        ASSERT_TRUE(found) << plat::GetLastError();
        EXPECT_EQ(folder.Text(), dir_ + "/" + c.folder);
        EXPECT_EQ(ModeOf(folder.Text()), 0700u);
    }
    // The folders made on the way to it are closed to others too.
    EXPECT_EQ(ModeOf(dir_ + "/home/.local"), 0700u);
    EXPECT_EQ(ModeOf(dir_ + "/home/.local/state"), 0700u);
}

// A folder of the lock left open to others is closed again; a link in its
// place, or a folder on the way that is a link, is refused.
TEST_F(InstanceLockTest, FolderOnTheWayMustBeTheUsersOwn)
{
    const std::string home = dir_ + "/home";
    ASSERT_TRUE(fs::create_directories(home + "/.local/state/vessix"));
    ASSERT_EQ(::chmod((home + "/.local/state/vessix").c_str(), 0777), 0);
    plat::PosixPath folder;
    ASSERT_TRUE(plat::InstanceLockDirectory(folder));
    EXPECT_EQ(ModeOf(folder.Text()), 0700u);

    fs::remove_all(home + "/.local");
    ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (home + "/.local/state").c_str()), 0);
    env_.Unset("XDG_RUNTIME_DIR");
    EXPECT_FALSE(plat::InstanceLockDirectory(folder));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

TEST_F(InstanceLockTest, NamesAreOnePlainComponent)
{
    struct Case {
        const char *name;
        bool valid;
    };
    const Case cases[] = {
        {"Vessix", true}, {"a-b_c.d", true}, {"", false}, {".hidden", false}, {"a/b", false},
        {"..", false},    {"a b", false},    {"a\nb", false},
    };
    for (const Case &c : cases) {
        plat::InstanceLock lock;
        EXPECT_EQ(lock.Open(c.name), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ + "/home/.local/state/a"));
}

// One holder at a time, in one process as across processes; a look never
// takes the lock; the file is the user's alone.
TEST_F(InstanceLockTest, OneHolderAtATime)
{
    plat::InstanceLock first, second;
    ASSERT_TRUE(first.Open("Vessix-test")) << plat::GetLastError();
    ASSERT_TRUE(second.Open("Vessix-test")) << plat::GetLastError();
    EXPECT_EQ(first.File().Text(), Expected(dir_ + "/home/.local/state/vessix", "Vessix-test"));
    EXPECT_EQ(first.File(), second.File());
    EXPECT_EQ(ModeOf(first.File().Text()), static_cast<mode_t>(S_ISVTX | 0600));

    EXPECT_FALSE(second.IsHeldElsewhere());
    ASSERT_TRUE(first.TryAcquire());
    EXPECT_TRUE(first.TryAcquire());  // held already
    EXPECT_TRUE(first.IsHeld());
    EXPECT_FALSE(first.IsHeldElsewhere());
    EXPECT_TRUE(second.IsHeldElsewhere());
    EXPECT_FALSE(second.TryAcquire());
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(second.IsHeld());

    first.Release();
    first.Release();
    EXPECT_FALSE(first.IsHeld());
    EXPECT_FALSE(second.IsHeldElsewhere());
    EXPECT_TRUE(second.TryAcquire());
    EXPECT_TRUE(first.IsHeldElsewhere());
    second.Close();
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_TRUE(fs::exists(first.File().Text()));  // the file outlives its holders

    plat::InstanceLock closed;
    EXPECT_FALSE(closed.TryAcquire());
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(closed.IsHeldElsewhere());
}

// A program the holder starts does not inherit the lock: the watchdog and
// the keeper outlive the copy that started them.
TEST_F(InstanceLockTest, AProgramTheHolderStartsDoesNotHoldIt)
{
    plat::InstanceLock holder, next;
    ASSERT_TRUE(holder.Open("Vessix-test"));
    ASSERT_TRUE(holder.TryAcquire());
    plat::SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    plat::ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child)) << plat::GetLastError();
    holder.Close();
    ASSERT_TRUE(next.Open("Vessix-test"));
    EXPECT_FALSE(next.IsHeldElsewhere());
    EXPECT_TRUE(next.TryAcquire());
    child.Terminate(9);
    child.Wait(20000);
}

// What lies at the lock file's name decides: a link there is refused (its
// target untouched), and a lock whose file was removed and made anew is
// taken on the new file, which another may hold.
TEST_F(InstanceLockTest, TheLockIsOnWhatTheNameNames)
{
    plat::InstanceLock holder;
    ASSERT_TRUE(holder.Open("Vessix-test"));
    const std::string file = holder.File().Text();
    holder.Close();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const std::string target = dir_ + "/target";
    ASSERT_EQ(::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    plat::InstanceLock linked;
    EXPECT_FALSE(linked.Open("Vessix-test"));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ModeOf(target), 0644u);
    ASSERT_EQ(::unlink(file.c_str()), 0);

    plat::InstanceLock early, late;
    ASSERT_TRUE(early.Open("Vessix-test"));
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_TRUE(late.Open("Vessix-test"));
    ASSERT_TRUE(late.TryAcquire());
    EXPECT_FALSE(early.TryAcquire());
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
    late.Release();
    EXPECT_TRUE(early.TryAcquire());
}

// A lock file another user made in the folder is refused rather than used.
TEST_F(InstanceLockTest, AnotherUsersFileIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    plat::InstanceLock mine;
    ASSERT_TRUE(mine.Open("Vessix-test"));
    const std::string file = mine.File().Text();
    mine.Close();
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    plat::InstanceLock lock;
    EXPECT_FALSE(lock.Open("Vessix-test"));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
}

}  // namespace instancelock_test
