// Placeholders of files their owner may not write, kept by that owner who is
// not root: a read-only file is made, updated, pinned, filled and freed with
// its mode as it is, and a placeholder whose state cannot be stored says so.
// Root may write any file, so as root the round runs in a child of another
// user; the non-root pass of the tests runs it as its own user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>
#include <vector>
#include <thread>
#include <chrono>
#include <cstdio>

#include "childwait.h"
#include "envguard.h"
#include "tempfolder.h"
#include "testkeeper.h"
#include "platform/cloudfiles.h"
#include "platform/ea.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"

extern char **environ;

namespace cfowner {

constexpr uid_t kOwnerUid = 65534;  // the usual unprivileged "nobody"

plat::WinPath Win(const std::string &posix) { return plat::WinPath(plat::Utf8ToUtf16Lenient(posix)); }

std::string Bytes(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string Slurp(const std::string &path) { return vxtemp::ReadFile(path); }

mode_t Mode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Rev(const std::string &path)
{
    std::vector<plat::EaEntry> list;
    if (!plat::GetEaList(Win(path), list))
        return "unreadable";
    for (const auto &e : list)
        if (e.name == "USER.ZQ.REV")
            return e.value;
    return "";
}

// Serves the whole required range from memory.
struct Provider {
    std::string content;
    static void OnFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
    {
        auto *self = static_cast<Provider *>(info->callbackContext);
        plat::CfOperationInfo op;
        op.connectionKey = info->connectionKey;
        op.transferKey = info->transferKey;
        op.requestKey = info->requestKey;
        plat::CfOperationParameters p;
        p.offset = params->fetchData.requiredFileOffset;
        p.length = params->fetchData.requiredLength;
        p.buffer = self->content.data() + p.offset;
        plat::CfExecute(&op, &p);
    }
};

// The round of a read-only file as its owner, in dir (the user's own).
// theirs: a placeholder of another user that this one may read but not
// change (empty: none).
void ReadOnlyRound(const std::string &dir, const std::string &theirs)
{
    umask(022);
    const std::string store = dir + "/store", root = dir + "/root", path = root + "/ro.bin";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    setenv("VESSIX_SYNCROOT_DIR", store.c_str(), 1);
    plat::SyncRootInfo info;
    info.id = u"owner!root";
    info.path = Win(root).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    const std::string content = Bytes(10000);

    // Made read-only with its attribute list, as a sync makes it.
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"ro.bin";
    e.fsMetadata.fileSize = 4096;
    e.fsMetadata.attributes = plat::FILE_ATTRIBUTE_READONLY;
    e.posixMode = 0644;
    e.fileIdentity = "ro";
    e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    ASSERT_TRUE(plat::EncodeEaList({{0, "USER.ZQ.REV", "1"}}, e.eaBuffer));
    ASSERT_EQ(plat::CfCreatePlaceholders(Win(root), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr), plat::S_OK);
    ASSERT_EQ(Mode(path), 0444u);
    EXPECT_EQ(Rev(path), "1");

    // Updated: a new revision in its list, its new size, in sync.
    ASSERT_TRUE(plat::SetEaList(Win(path), {{0, "USER.ZQ.REV", "2"}})) << plat::GetLastError();
    plat::FileHandle h = plat::CreateFile(Win(path), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    ASSERT_TRUE(h);
    plat::CfFsMetadata metadata;
    metadata.fileSize = static_cast<int64_t>(content.size());
    EXPECT_EQ(plat::CfUpdatePlaceholder(h, &metadata, nullptr, 0, nullptr, 0, plat::CF_UPDATE_FLAG_MARK_IN_SYNC,
                                        nullptr),
              plat::S_OK);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(Mode(path), 0444u);
    EXPECT_EQ(Rev(path), "2");

    // Pinned through the attributes, as the shell pins.
    EXPECT_TRUE(plat::SetFileAttributes(Win(path), plat::FILE_ATTRIBUTE_READONLY | plat::FILE_ATTRIBUTE_PINNED));
    EXPECT_TRUE(plat::CloudAttributesOfPath(path.c_str()) & plat::FILE_ATTRIBUTE_PINNED);
    EXPECT_EQ(Mode(path), 0444u);

    // Filled by a hydrate call, which opens the file itself.
    Provider provider{content};
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &Provider::OnFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0;
    ASSERT_EQ(plat::CfConnectSyncRoot(Win(root), table, &provider, 0, &key), plat::S_OK);
    EXPECT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    EXPECT_FALSE(plat::CloudAttributesOfPath(path.c_str()) & plat::FILE_ATTRIBUTE_OFFLINE);
    EXPECT_TRUE(Slurp(path) == content);
    EXPECT_EQ(Mode(path), 0444u);

    // Unpinned and freed.
    EXPECT_TRUE(plat::SetFileAttributes(Win(path), plat::FILE_ATTRIBUTE_READONLY | plat::FILE_ATTRIBUTE_UNPINNED));
    EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    EXPECT_TRUE(plat::CloudAttributesOfPath(path.c_str()) & plat::FILE_ATTRIBUTE_OFFLINE);
    EXPECT_EQ(Mode(path), 0444u);
    plat::CloseHandle(h);
    EXPECT_EQ(plat::CfDisconnectSyncRoot(key), plat::S_OK);

    // Hidden and shown again, still read-only, as is an ordinary read-only file.
    const std::string plain = root + "/plain.txt";
    ASSERT_EQ(close(open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444)), 0);
    for (const std::string &file : {path, plain}) {
        SCOPED_TRACE(file);
        const uint32_t pin = file == path ? plat::FILE_ATTRIBUTE_UNPINNED : 0;
        EXPECT_TRUE(plat::SetFileAttributes(Win(file), plat::FILE_ATTRIBUTE_READONLY | plat::FILE_ATTRIBUTE_HIDDEN | pin))
            << plat::GetLastError();
        EXPECT_TRUE(plat::GetFileAttributes(Win(file)) & plat::FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(Mode(file), 0444u);
        EXPECT_TRUE(plat::SetFileAttributes(Win(file), plat::FILE_ATTRIBUTE_READONLY | pin)) << plat::GetLastError();
        EXPECT_FALSE(plat::GetFileAttributes(Win(file)) & plat::FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(Mode(file), 0444u);
    }

    const char *otherGroup = std::getenv("VX_CF_OWNER_OTHER_GROUP");
    if (otherGroup && *otherGroup) {
        // A read-only file of this user in a group not its own, which the
        // attribute writer may not write: its list changes all the same,
        // with the mode lifted for the moment and put back.
        ASSERT_EQ(Mode(otherGroup), 0444u);
        EXPECT_TRUE(plat::SetEaList(Win(otherGroup), {{0, "USER.ZQ.REV", "7"}})) << plat::GetLastError();
        EXPECT_EQ(Rev(otherGroup), "7");
        EXPECT_EQ(Mode(otherGroup), 0444u);
    }

    if (!theirs.empty()) {
        // Another user's placeholder: the pin cannot be stored, and the call says so.
        const uint32_t before = plat::CloudAttributesOfPath(theirs.c_str());
        ASSERT_TRUE(before & plat::FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_FALSE(plat::SetFileAttributes(Win(theirs), plat::FILE_ATTRIBUTE_PINNED));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        EXPECT_EQ(plat::CloudAttributesOfPath(theirs.c_str()), before);
    }
}

TEST(CfOwnerChildEntry, ReadOnlyRound)
{
    const char *dir = std::getenv("VX_CF_OWNER_DIR");
    if (!dir)
        GTEST_SKIP() << "started by CfOwnerTest";
    const char *theirs = std::getenv("VX_CF_OWNER_THEIRS");
    ReadOnlyRound(dir, theirs ? theirs : "");
}

TEST(CfOwnerTest, ReadOnlyPlaceholdersAreMadeUpdatedPinnedFilledAndFreedByTheirOwner)
{
    std::string dir = "/tmp/vx-cfowner-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            if (system(("rm -rf '" + dir + "'").c_str()) != 0)
                ADD_FAILURE() << "could not remove " << dir;
        }
    } cleanup{dir};
    if (geteuid() != 0) {
        ReadOnlyRound(dir, "");
        return;
    }
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Root's placeholder, which the owner of the round may read but not change.
    const std::string theirsBase = dir + "/theirs";
    ASSERT_EQ(mkdir(theirsBase.c_str(), 0755), 0);
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"root.bin";
    e.fsMetadata.fileSize = 100;
    e.posixMode = 0644;
    ASSERT_EQ(plat::CfCreatePlaceholders(Win(theirsBase), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr), plat::S_OK);
    const std::string mine = dir + "/mine";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(chown(mine.c_str(), kOwnerUid, kOwnerUid), 0);

    // The round in a child of that user: this test program again.
    std::vector<std::string> env;
    for (char **v = environ; *v; ++v) {
        const std::string entry = *v;
        if (entry.rfind("GTEST_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("HOME=", 0) != 0 &&
            entry.rfind("XDG_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("VX_CF_OWNER_DIR=" + mine);
    env.push_back("VX_CF_OWNER_THEIRS=" + theirsBase + "/root.bin");
    // The user's own read-only file in root's group.
    const std::string otherGroup = mine + "/othergroup.txt";
    ASSERT_EQ(close(open(otherGroup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444)), 0);
    ASSERT_EQ(chown(otherGroup.c_str(), kOwnerUid, 0), 0);
    ASSERT_EQ(chmod(otherGroup.c_str(), 0444), 0);
    env.push_back("VX_CF_OWNER_OTHER_GROUP=" + otherGroup);
    env.push_back("TMPDIR=" + mine);
    env.push_back("HOME=" + mine);
    std::vector<char *> envp, argv;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=CfOwnerChildEntry.ReadOnlyRound";
    argv = {self.data(), filter.data(), nullptr};
    const std::string log = dir + "/child.log";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || setgroups(0, nullptr) != 0 ||
            setresgid(kOwnerUid, kOwnerUid, kOwnerUid) != 0 || setresuid(kOwnerUid, kOwnerUid, kOwnerUid) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(vxchild::WaitChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the round as uid " << kOwnerUid << ":\n"
                                                                << Slurp(log);
}

}  // namespace cfowner

namespace cfowner {

// What programs that look at read-only placeholders see while the files are
// fetched by real reads (`cp -rp`, whose opens are held until each file is
// whole), stored durable and freed: a looker stats them all the time, as `cp`
// does before it opens a file, and never sees a mode a plain sync does not
// give (the attributes of a file its owner may not write are written without
// a change of its mode). The copies carry the plain mode and time. The
// modification time does move for a moment under each write and punch (the
// kernel sets it, and it is put back right after): counted, not asserted.
void SteadyRound(const std::string &dir)
{
    umask(022);
    const std::string store = dir + "/store", root = dir + "/root";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Run in the test's own process (root's included): the tests after it
    // find the environment as it was.
    vxtest::EnvGuard env;
    env.Set("VESSIX_SYNCROOT_DIR", store);
    plat::SyncRootInfo info;
    info.id = u"steady!root";
    info.path = Win(root).Text();
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    const std::string content = Bytes(size_t{256} << 10);
    constexpr int kFiles = 24;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        plat::CfPlaceholderCreateInfo e;
        e.relativeFileName = u"f" + plat::Utf8ToUtf16Lenient(std::to_string(i)) + u".bin";
        e.fsMetadata.fileSize = static_cast<int64_t>(content.size());
        e.fsMetadata.attributes = plat::FILE_ATTRIBUTE_READONLY;
        e.posixMode = 0644;
        e.fileIdentity = "f";
        e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        ASSERT_EQ(plat::CfCreatePlaceholders(Win(root), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr), plat::S_OK);
        paths.push_back(root + "/f" + std::to_string(i) + ".bin");
    }
    std::vector<const char *> names;
    std::vector<int64_t> mtimes;
    for (auto &p : paths) {
        names.push_back(p.c_str());
        struct stat st{};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0444u);
        mtimes.push_back(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    }
    Provider provider{content};
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &Provider::OnFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0;
    ASSERT_EQ(plat::CfConnectSyncRoot(Win(root), table, &provider, 0, &key), plat::S_OK);

    // The looker, a child that only makes system calls: each mode and time it
    // saw that is not the plain one, as "index mode timeMoved".
    int report[2], stop[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t looker = fork();
    if (looker == 0) {
        close(report[0]);
        close(stop[1]);
        char c;
        for (;;) {
            for (int i = 0; i < kFiles; ++i) {
                struct stat st;
                if (stat(names[i], &st) != 0)
                    continue;
                const bool moved = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec != mtimes[i];
                if ((st.st_mode & 07777) != 0444 || moved) {
                    char line[64];
                    const int n = snprintf(line, sizeof line, "%d %o %d\n", i, st.st_mode & 07777, moved ? 1 : 0);
                    if (write(report[1], line, static_cast<size_t>(n)) < 0)
                        _exit(1);
                }
            }
            if (read(stop[0], &c, 1) == 0)
                _exit(0);
        }
    }
    ASSERT_GT(looker, 0);
    close(report[1]);
    close(stop[0]);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string copy = dir + "/copy" + std::to_string(round);
        EXPECT_EQ(system(("/bin/cp -rp '" + root + "' '" + copy + "'").c_str()), 0);
        for (int i = 0; i < kFiles; ++i) {
            struct stat st{};
            ASSERT_EQ(stat((copy + "/f" + std::to_string(i) + ".bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0444u) << i;
            EXPECT_EQ(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, mtimes[i]) << i;
            EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << i;
        }
        // The flusher's durable stores, then the frees.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (auto &p : paths) {
            plat::FileHandle h = plat::CreateFile(Win(p), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
            ASSERT_TRUE(h);
            EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK) << p;
            plat::CloseHandle(h);
            EXPECT_TRUE(plat::CloudAttributesOfPath(p.c_str()) & plat::FILE_ATTRIBUTE_OFFLINE) << p;
        }
    }
    close(stop[1]);
    std::string seen;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_TRUE(vxchild::WaitChild(looker, &status));
    EXPECT_EQ(plat::CfDisconnectSyncRoot(key), plat::S_OK);
    size_t modes = 0, times = 0;
    for (size_t at = 0; at < seen.size();) {
        const size_t eol = seen.find('\n', at);
        const std::string line = seen.substr(at, eol - at);
        at = eol + 1;
        modes += line.find(" 444 ") == std::string::npos ? 1 : 0;
        times += line.back() == '1' ? 1 : 0;
    }
    EXPECT_EQ(modes, 0u) << seen.substr(0, 600);
    std::printf("the looker saw the write's or punch's time %zu times\n", times);
    for (auto &p : paths) {
        struct stat st{};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
}

TEST(CfOwnerTest, ReadOnlyFilesShowTheirModeAndTimeWhileFetchedAndFreed)
{
    // The copies fetch what they read: without interception they would read
    // holes, and the frees would free what was never fetched.
    std::string why;
    if (!plat::CfReadsIntercepted(&why))
        GTEST_SKIP() << "real reads are not intercepted here: " << why;
    std::string dir = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/vx-cfsteady-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    SteadyRound(dir);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir;
}

}  // namespace cfowner
