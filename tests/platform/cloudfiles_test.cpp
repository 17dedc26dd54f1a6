// Placeholders, sync-root connections and hydration, with a test provider
// that answers fetches from memory.

#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/syncroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/ioctl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "childwait.h"
#include "envguard.h"
#include "forgedstate.h"
#include "keeperend.h"
#include "processthreads.h"
#include "platform/ea.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threadpool.h"
#include "platform/linux/cfstate.h"
#include "platform/linux/keeperclient.h"

extern char **environ;

namespace cftest {

using namespace std::chrono_literals;

std::string MakeTempDir(const char *tag)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-" + tag + "-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

void RemoveTree(const std::string &path)
{
    if (path.size() < 8)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", path.c_str(), nullptr);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
}

plat::WinPath W(const std::string &posix) { return plat::WinPath(plat::Utf8ToUtf16Lenient(posix)); }

// Runs a program, returning its exit status and standard output.
int RunProgram(const std::vector<std::string> &argv, std::string *out = nullptr, pid_t *started = nullptr,
        const std::function<void(pid_t)> &whileRunning = {})
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // Made before the fork: the child of this threaded process must not
    // allocate before the exec.
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(fds[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    if (started)
        *started = pid;
    std::thread side;
    if (whileRunning)
        side = std::thread([&] { whileRunning(pid); });
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (side.joinable())
        side.join();
    if (out)
        *out = data;
    return status;
}

// Reads a file in another program that opens it nonblocking, as tar and grep
// do (such an open fails at once where a blocking one would wait); its exit
// status.
int ReadNonblocking(const std::string &path, std::string &out)
{
    return RunProgram({"dd", "if=" + path, "iflag=nonblock", "bs=65536", "status=none"}, &out);
}

// A provider that serves file contents from memory.
struct TestProvider {
    // Churn: answers as Answer does, then opens and closes a descriptor, as
    // a provider's own files and sockets come and go. WholeFile: serves the
    // optional range too, as a provider that streams the whole file. Late:
    // waits as Hang does until released, then answers as Answer does.
    // Stage: stages the range's bytes, waits until released, then
    // acknowledges them; StageFail: stages them, then fails the range.
    enum class Mode { Answer, Fail, Hang, Misaligned, Parallel, Churn, WholeFile, Late, Stage, StageFail, Twice };
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::u16string, std::string> contents;  // by normalized path
    Mode mode = Mode::Answer;
    bool released = false;
    struct Fetch {
        std::u16string path;
        int64_t offset, length, optionalOffset, optionalLength;
        plat::CfTransferKey transfer;
        bool hadProcess;
        std::thread::id thread;  // that ran the callback
    };
    std::vector<Fetch> fetches;
    std::vector<plat::CfCancelParameters> cancels;
    std::vector<plat::HRESULT> misalignedResults;
    bool staged = false;
    std::atomic<int> running{0};
    std::atomic<plat::HRESULT> lastTransfer{plat::S_OK};  // the last transfer's result

    static void OnFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
    {
        auto *self = static_cast<TestProvider *>(info->callbackContext);
        self->running++;
        std::u16string path = std::u16string(info->volumeDosName) + info->normalizedPath;
        Mode mode;
        std::string content;
        {
            std::lock_guard<std::mutex> lock(self->mu);
            self->fetches.push_back({path, params->fetchData.requiredFileOffset, params->fetchData.requiredLength,
                                     params->fetchData.optionalFileOffset, params->fetchData.optionalLength,
                                     info->transferKey, info->processInfo != nullptr, std::this_thread::get_id()});
            self->cv.notify_all();
            mode = self->mode;
            content = self->contents[path];
        }
        plat::CfOperationInfo op;
        op.connectionKey = info->connectionKey;
        op.transferKey = info->transferKey;
        op.requestKey = info->requestKey;
        plat::CfOperationParameters p;
        int64_t off = params->fetchData.requiredFileOffset, len = params->fetchData.requiredLength;
        if (mode == Mode::WholeFile && params->fetchData.optionalLength > 0) {
            // The optional range too, as a provider that streams the whole file.
            int64_t end = std::max(off + len, params->fetchData.optionalFileOffset + params->fetchData.optionalLength);
            off = std::min(off, params->fetchData.optionalFileOffset);
            len = end - off;
        }
        if ((mode == Mode::Stage || mode == Mode::StageFail) && static_cast<int64_t>(content.size()) >= off + len) {
            p.flags = plat::CF_OPERATION_TRANSFER_DATA_FLAG_STAGE;
            for (int64_t pos = off; pos < off + len; pos += 65536) {
                p.buffer = content.data() + pos;
                p.offset = pos;
                p.length = std::min<int64_t>(65536, off + len - pos);
                plat::CfExecute(&op, &p);
            }
            p.flags = 0;
            p.buffer = nullptr;
            p.offset = off;
            p.length = len;
            std::unique_lock<std::mutex> lock(self->mu);
            self->staged = true;
            self->cv.notify_all();
            if (mode == Mode::Stage) {
                self->cv.wait(lock, [&] { return self->released; });
                op.type = plat::CF_OPERATION_TYPE_ACK_DATA;
            } else {
                p.completionStatus = plat::CF_STATUS_UNSUCCESSFUL;
            }
            lock.unlock();
            self->lastTransfer = plat::CfExecute(&op, &p);
            self->running--;
            return;
        }
        if (mode == Mode::Hang || mode == Mode::Late) {
            std::unique_lock<std::mutex> lock(self->mu);
            self->cv.wait(lock, [&] { return self->released; });
            if (mode == Mode::Hang) {
                self->running--;
                return;
            }
        }
        if (mode == Mode::Fail || static_cast<int64_t>(content.size()) < off + len) {
            p.completionStatus = plat::CF_STATUS_UNSUCCESSFUL;
            p.offset = off;
            p.length = len;
            plat::CfExecute(&op, &p);
            self->running--;
            return;
        }
        if (mode == Mode::Misaligned) {
            std::vector<plat::HRESULT> results;
            for (auto [o, l] : {std::pair<int64_t, int64_t>{off + 100, 4096}, {off, 100}, {off, 0}}) {
                p.buffer = content.data();
                p.offset = o;
                p.length = l;
                results.push_back(plat::CfExecute(&op, &p));
            }
            std::lock_guard<std::mutex> lock(self->mu);
            self->misalignedResults = results;
        }
        if (mode == Mode::Parallel) {
            // Four writers at once, a quarter each.
            std::vector<std::thread> writers;
            int64_t quarter = len / 4 / 4096 * 4096;
            for (int i = 0; i < 4; ++i) {
                int64_t from = off + i * quarter, to = i == 3 ? off + len : from + quarter;
                writers.emplace_back([&, from, to] {
                    plat::CfOperationParameters q;
                    q.buffer = content.data() + from;
                    q.offset = from;
                    q.length = to - from;
                    plat::CfExecute(&op, &q);
                });
            }
            for (auto &w : writers)
                w.join();
            self->running--;
            return;
        }
        // Whole 64 KiB pieces; the last ends at the range's end.
        for (int64_t pos = off; pos < off + len;) {
            int64_t n = std::min<int64_t>(65536, off + len - pos);
            p.completionStatus = plat::CF_STATUS_SUCCESS;
            p.buffer = content.data() + pos;
            p.offset = pos;
            p.length = n;
            self->lastTransfer = plat::CfExecute(&op, &p);
            if (plat::Failed(self->lastTransfer))
                break;
            pos += n;
        }
        if (mode == Mode::Twice && plat::Succeeded(self->lastTransfer)) {
            // The same data again, as a second fetch of the file brings what
            // another one brought first.
            p.buffer = content.data() + off;
            p.offset = off;
            p.length = len;
            self->lastTransfer = plat::CfExecute(&op, &p);
        }
        if (mode == Mode::Churn) {
            int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (other >= 0)
                close(other);
        }
        self->running--;
    }

    static void OnCancel(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
    {
        auto *self = static_cast<TestProvider *>(info->callbackContext);
        std::lock_guard<std::mutex> lock(self->mu);
        self->cancels.push_back(params->cancel);
        self->cv.notify_all();
    }

    bool WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit = 3000ms)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
};

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class CloudFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = MakeTempDir("cfstore");
        root_ = MakeTempDir("cfroot");
        ASSERT_FALSE(store_.empty());
        ASSERT_FALSE(root_.empty());
        env_.Set("VESSIX_SYNCROOT_DIR", store_);
        plat::SyncRootInfo info;
        info.id = u"test!root";
        info.path = W(root_).Text();
        ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    }
    void TearDown() override
    {
        provider_.Release();
        if (key_)
            plat::CfDisconnectSyncRoot(key_);
        plat::SetCfFetchTimeoutMs(0);
        RemoveTree(root_);
        RemoveTree(store_);
    }

    // The full path the layer reports for a file of the root.
    std::u16string WinName(const std::string &name) { return W(root_).Text() + u"\\" + plat::Utf8ToUtf16Lenient(name); }

    // A placeholder of the given content, dehydrated, that the provider serves.
    std::string AddFile(const std::string &name, const std::string &content, uint32_t flags =
                                                                               plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC)
    {
        plat::CfPlaceholderCreateInfo e;
        e.relativeFileName = plat::Utf8ToUtf16Lenient(name);
        e.fsMetadata.fileSize = static_cast<int64_t>(content.size());
        e.fileIdentity = name;
        e.flags = flags;
        EXPECT_EQ(plat::CfCreatePlaceholders(W(root_), &e, 1, plat::CF_CREATE_FLAG_NONE, nullptr), plat::S_OK);
        std::string path = root_ + "/" + name;
        std::lock_guard<std::mutex> lock(provider_.mu);
        provider_.contents[WinName(name)] = content;
        return path;
    }

    void Connect(uint32_t flags = plat::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO)
    {
        plat::CfCallbackRegistration table[] = {
            {plat::CF_CALLBACK_TYPE_FETCH_DATA, &TestProvider::OnFetch},
            {plat::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &TestProvider::OnCancel},
            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
        ASSERT_EQ(plat::CfConnectSyncRoot(W(root_), table, &provider_, flags, &key_), plat::S_OK);
    }

    bool NeedsReads()
    {
        std::string reason;
        plat::WinPath root = W(root_);
        if (plat::CfReadsIntercepted(&reason, &root))
            return true;
        GTEST_LOG_(INFO) << "real reads are not intercepted: " << reason;
        return false;
    }

    // Starts another process that sets and clears the unpinned mark of path
    // (CloudFilesChildEntry.TogglePins) until the file stop appears.
    bool StartPinToggler(const std::string &path, const std::string &stop, plat::ProcessHandle &child)
    {
        env_.Set("VX_CF_PIN_FILE", path);
        env_.Set("VX_CF_PIN_STOP", stop);
        env_.Unset("GTEST_TOTAL_SHARDS");
        env_.Unset("GTEST_SHARD_INDEX");
        std::string self;
        if (!plat::GetModuleFileName(self))
            return false;
        plat::SpawnOptions options;
        options.argv = {self, "--gtest_filter=CloudFilesChildEntry.TogglePins"};
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        options.stdoutFd = devNull;
        const bool started = plat::SpawnProcess(options, child);
        close(devNull);
        return started;
    }

    // cat of the file gives content, where reads are intercepted (elsewhere
    // a read of what is not resident sees zeros).
    void ExpectCatReadsWhereReadsAreHeld(const std::string &path, const std::string &content)
    {
        if (!NeedsReads())
            return;
        std::string out;
        RunProgram({"cat", path}, &out);
        EXPECT_TRUE(out == content) << "cat read " << out.size() << " bytes of " << path << " that differ";
    }

    vxtest::EnvGuard env_;
    std::string store_, root_;
    TestProvider provider_;
    plat::CfConnectionKey key_ = 0;
};

// --- Placeholder calls ---------------------------------------------------------------

struct PlaceholderCase {
    const char *name;
    std::function<void(const std::string &root, const std::string &file)> check;
};

plat::FileHandle OpenPath(const std::string &path, uint32_t access = 0)
{
    return plat::CreateFile(W(path), access, plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                            plat::FILE_FLAG_BACKUP_SEMANTICS);
}

struct HandleCloser {
    plat::FileHandle h;
    ~HandleCloser() { plat::CloseHandle(h); }
};

plat::CfPlaceholderStandardInfo StdInfo(const std::string &path, plat::HRESULT *hr = nullptr,
                                        std::string *identity = nullptr)
{
    alignas(8) char buf[8192] = {};
    plat::FileHandle h = OpenPath(path);
    HandleCloser c{h};
    uint32_t n = 0;
    plat::HRESULT r = plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buf, sizeof buf, &n);
    if (hr)
        *hr = r;
    plat::CfPlaceholderStandardInfo out{};
    std::memcpy(&out, buf, sizeof out);
    if (identity && plat::Succeeded(r))
        identity->assign(buf + offsetof(plat::CfPlaceholderStandardInfo, fileIdentity), out.fileIdentityLength);
    return out;
}

// After a fetch: the file keeps the modification time it had in before, and it
// is in the sync state with onDisk bytes of it on disk.
void ExpectTimeAndState(const std::string &path, const struct stat &before, uint32_t syncState, int64_t onDisk)
{
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    auto info = StdInfo(path);
    EXPECT_EQ(info.inSyncState, syncState);
    EXPECT_EQ(info.onDiskDataSize, onDisk);
}

int64_t AllocatedBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

void WriteFileBytes(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// file: a dehydrated, in-sync placeholder "f.bin" of 3 blocks + 100 bytes with
// identity "id-f" and modification time 2020-01-01.
const PlaceholderCase kPlaceholderCases[] = {
    {"CreateSparseFullSizeInSync",
     [](const std::string &, const std::string &f) {
         struct stat st;
         ASSERT_EQ(stat(f.c_str(), &st), 0);
         EXPECT_EQ(st.st_size, 3 * 4096 + 100);
         EXPECT_EQ(AllocatedBytes(f), 0);
         EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
         std::string id;
         auto i = StdInfo(f, nullptr, &id);
         EXPECT_EQ(id, "id-f");
         EXPECT_EQ(i.inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);
         EXPECT_EQ(i.onDiskDataSize, 0);
         EXPECT_EQ(i.pinState, plat::CF_PIN_STATE_UNSPECIFIED);
         EXPECT_EQ(i.fileId, static_cast<int64_t>(st.st_ino));
         EXPECT_NE(i.syncRootFileId, 0);
     }},
    {"CreateRefusesNamesLeavingTheBase",
     [](const std::string &root, const std::string &) {
         for (const char16_t *name : {u"../out", u"a/../../out", u"./x", u"\\abs", u"", u"a//b"}) {
             plat::CfPlaceholderCreateInfo e;
             e.relativeFileName = name;
             EXPECT_EQ(plat::CfCreatePlaceholders(W(root + "/sub"), &e, 1, 0, nullptr),
                       plat::HResultFromWin32(plat::ERROR_INVALID_NAME)) << plat::Utf16ToUtf8Lenient(name);
         }
         struct stat st;
         EXPECT_NE(lstat((root + "/out").c_str(), &st), 0);
     }},
    {"CreateExistingFails",
     [](const std::string &root, const std::string &) {
         plat::CfPlaceholderCreateInfo e;
         e.relativeFileName = u"f.bin";
         EXPECT_EQ(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr),
                   plat::HResultFromWin32(plat::ERROR_FILE_EXISTS));
     }},
    {"CreateGivesTheNewFileItsEaList",
     [](const std::string &root, const std::string &) {
         // Applied as SetEaFile applies it to a file without a list: names
         // upper-cased and matched without regard to case, an empty value
         // removes (here: adds nothing).
         std::string buffer;
         ASSERT_TRUE(plat::EncodeEaList({{0, "user.zq.Rev", "3"}, {0, "GONE", ""}, {0, "USER.ZQ.REV", "4"},
                                         {plat::FILE_NEED_EA, "second", "b"}},
                                        buffer));
         plat::CfPlaceholderCreateInfo e;
         e.relativeFileName = u"g.bin";
         e.fsMetadata.fileSize = 10;
         e.eaBuffer = buffer;
         ASSERT_EQ(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr), plat::S_OK);
         std::vector<plat::EaEntry> list;
         ASSERT_TRUE(plat::GetEaList(W(root + "/g.bin"), list));
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[0].name, "USER.ZQ.REV");
         EXPECT_EQ(list[0].value, "4");
         EXPECT_EQ(list[1].name, "SECOND");
         EXPECT_EQ(list[1].flags, plat::FILE_NEED_EA);
         EXPECT_TRUE(StdInfo(root + "/g.bin").inSyncState == plat::CF_IN_SYNC_STATE_NOT_IN_SYNC);
     }},
    {"CreateStoresTheListItsChangesMake",
     [](const std::string &root, const std::string &) {
         // Whatever layout the changes come in, the file keeps the list they
         // make, laid out as EncodeEaList lays it out.
         using List = std::vector<plat::EaEntry>;
         const List plain = {{0, "USER.ZQ.REV", "3"}, {plat::FILE_NEED_EA, "A", "xy"}, {0, "\xc3\xa9T\xc3\xa9", "v"}};
         std::string stored;
         ASSERT_TRUE(plat::EncodeEaList(plain, stored));
         std::string junkPadding = stored;
         junkPadding[8 + 11 + 1 + 1] = 'j';  // after the first entry's 21 bytes
         std::string widerGap;
         {
             // The first entry's next offset four bytes further, the gap zero.
             List first = {plain[0]};
             List rest = {plain[1], plain[2]};
             std::string a, b;
             ASSERT_TRUE(plat::EncodeEaList(first, a));
             ASSERT_TRUE(plat::EncodeEaList(rest, b));
             a.resize(28, '\0');
             a[0] = 28;
             widerGap = a + b;
         }
         struct Case {
             const char *name;
             std::string buffer;
             List expected;
         };
         std::vector<Case> cases = {
             {"stored form", stored, plain},
             {"junk padding", junkPadding, plain},
             {"wider gap", widerGap, plain},
         };
         const List lower = {{0, "user.zq.rev", "3"}, {plat::FILE_NEED_EA, "a", "xy"}, {0, "\xc3\xa9t\xc3\xa9", "v"}};
         const List twice = {{0, "USER.ZQ.REV", "3"}, {0, "B", "1"}, {0, "user.zq.REV", "4"}};
         const List emptied = {{0, "A", "1"}, {0, "B", ""}, {0, "C", "3"}};
         for (const auto &[name, list, expected] :
              {std::tuple<const char *, List, List>{"lower case", lower,
                                                    {{0, "USER.ZQ.REV", "3"}, {plat::FILE_NEED_EA, "A", "xy"},
                                                     {0, "\xc3\xa9T\xc3\xa9", "v"}}},
               {"named twice", twice, {{0, "USER.ZQ.REV", "4"}, {0, "B", "1"}}},
               {"empty value", emptied, {{0, "A", "1"}, {0, "C", "3"}}}}) {
             std::string buffer;
             ASSERT_TRUE(plat::EncodeEaList(list, buffer));
             cases.push_back({name, buffer, expected});
         }
         int made = 0;
         for (const Case &c : cases) {
             SCOPED_TRACE(c.name);
             const std::string file = "s" + std::to_string(made++) + ".bin";
             plat::CfPlaceholderCreateInfo e;
             e.relativeFileName = plat::Utf8ToUtf16Lenient(file);
             e.eaBuffer = c.buffer;
             ASSERT_EQ(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr), plat::S_OK);
             std::string want;
             ASSERT_TRUE(plat::EncodeEaList(c.expected, want));
             std::string got(65536, '\0');
             const ssize_t n = getxattr((root + "/" + file).c_str(), "user.vx.ea", got.data(), got.size());
             ASSERT_GT(n, 0);
             got.resize(static_cast<size_t>(n));
             EXPECT_EQ(got, want);
         }
     }},
    {"CreateWithAListTheFileCannotHoldLeavesNothing",
     [](const std::string &root, const std::string &) {
         std::string buffer;
         ASSERT_TRUE(plat::EncodeEaList({{0, "BIG", std::string(6000, 'b')}}, buffer));
         plat::CfPlaceholderCreateInfo e;
         e.relativeFileName = u"g.bin";
         e.eaBuffer = buffer;
         EXPECT_EQ(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr),
                   plat::HResultFromWin32(plat::ERROR_EA_TABLE_FULL));
         struct stat st;
         EXPECT_NE(lstat((root + "/g.bin").c_str(), &st), 0);
         // A malformed buffer is refused the same way.
         e.eaBuffer = "\x01\x02";
         EXPECT_TRUE(plat::Failed(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr)));
         EXPECT_NE(lstat((root + "/g.bin").c_str(), &st), 0);
     }},
    {"CreateWithASizeTheFileSystemCannotTakeLeavesNothing",
     [](const std::string &root, const std::string &) {
         // Larger than any file ext4 holds: the size cannot be set, and no
         // empty ordinary file stays in the placeholder's place.
         plat::CfPlaceholderCreateInfo e;
         e.relativeFileName = u"huge.bin";
         e.fsMetadata.fileSize = int64_t(1) << 60;
         EXPECT_TRUE(plat::Failed(plat::CfCreatePlaceholders(W(root), &e, 1, 0, nullptr)));
         struct stat st;
         EXPECT_NE(lstat((root + "/huge.bin").c_str(), &st), 0);
     }},
    {"ConvertKeepsContentResidentAndNotInSync",
     [](const std::string &root, const std::string &) {
         std::string path = root + "/plain.txt";
         WriteFileBytes(path, "hello");
         plat::FileHandle h = OpenPath(path);
         HandleCloser c{h};
         EXPECT_EQ(plat::CfConvertToPlaceholder(h, "id-p", 4, plat::CF_CONVERT_FLAG_NONE), plat::S_OK);
         std::string id;
         auto i = StdInfo(path, nullptr, &id);
         EXPECT_EQ(id, "id-p");
         EXPECT_EQ(i.onDiskDataSize, 5);
         EXPECT_EQ(i.inSyncState, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC);
         EXPECT_EQ(plat::GetFileAttributes(W(path)) & plat::FILE_ATTRIBUTE_OFFLINE, 0u);
     }},
    {"UpdateSizeTimesIdentityDehydrateInSync",
     [](const std::string &, const std::string &f) {
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         plat::CfFsMetadata m;
         m.fileSize = 10000;
         m.lastWriteTime = plat::FileTimeFromUnix(1600000000, 0);
         EXPECT_EQ(plat::CfUpdatePlaceholder(h, &m, "id-new", 6, nullptr, 0,
                                             plat::CF_UPDATE_FLAG_MARK_IN_SYNC | plat::CF_UPDATE_FLAG_DEHYDRATE),
                   plat::S_OK);
         struct stat st;
         stat(f.c_str(), &st);
         EXPECT_EQ(st.st_size, 10000);
         EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
         std::string id;
         auto i = StdInfo(f, nullptr, &id);
         EXPECT_EQ(id, "id-new");
         EXPECT_EQ(i.inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);
         EXPECT_EQ(i.onDiskDataSize, 0);
     }},
    {"UpdateDisablesPopulationOfFolder",
     [](const std::string &root, const std::string &) {
         ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
         plat::FileHandle h = OpenPath(root + "/d");
         HandleCloser c{h};
         ASSERT_EQ(plat::CfConvertToPlaceholder(h, "d", 1, plat::CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION),
                   plat::S_OK);
         EXPECT_EQ(plat::CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0,
                                             plat::CF_UPDATE_FLAG_MARK_IN_SYNC |
                                                 plat::CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION),
                   plat::S_OK);
         EXPECT_EQ(StdInfo(root + "/d").inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);
         EXPECT_EQ(plat::GetFileAttributes(W(root + "/d")),
                   plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_REPARSE_POINT);
     }},
    {"InfoOfOrdinaryFileAndShortBuffer",
     [](const std::string &root, const std::string &f) {
         WriteFileBytes(root + "/plain", "x");
         plat::HRESULT hr;
         StdInfo(root + "/plain", &hr);
         EXPECT_EQ(hr, plat::CF_E_NOT_A_CLOUD_FILE);
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         alignas(8) char buf[128];
         uint32_t n = 0;
         const uint32_t fixed = offsetof(plat::CfPlaceholderStandardInfo, fileIdentity);
         EXPECT_EQ(plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buf, fixed - 1, &n),
                   plat::HResultFromWin32(plat::ERROR_INSUFFICIENT_BUFFER));
         EXPECT_EQ(n, 0u);
         EXPECT_EQ(plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buf, fixed + 2, &n),
                   plat::CF_E_MORE_DATA);
         EXPECT_EQ(n, fixed + 2);
         EXPECT_EQ(std::string(buf + fixed, 2), "id");
     }},
    {"SetInSyncStateAndModification",
     [](const std::string &, const std::string &f) {
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         EXPECT_EQ(plat::CfSetInSyncState(h, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0), plat::S_OK);
         EXPECT_EQ(StdInfo(f).inSyncState, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC);
         EXPECT_EQ(plat::CfSetInSyncState(h, plat::CF_IN_SYNC_STATE_IN_SYNC, 0), plat::S_OK);
         EXPECT_EQ(StdInfo(f).inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);
         // A write by someone else makes it modified.
         int fd = open(f.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "z", 1), 1);
         close(fd);
         auto i = StdInfo(f);
         EXPECT_EQ(i.inSyncState, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC);
         EXPECT_GT(i.modifiedDataSize, 0);
     }},
    {"PinStateAndAttributes",
     [](const std::string &, const std::string &f) {
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         uint32_t base = plat::FILE_ATTRIBUTE_ARCHIVE | plat::FILE_ATTRIBUTE_REPARSE_POINT |
                         plat::FILE_ATTRIBUTE_OFFLINE | plat::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
         EXPECT_EQ(plat::GetFileAttributes(W(f)), base);
         EXPECT_EQ(plat::CfSetPinState(h, plat::CF_PIN_STATE_PINNED, 0), plat::S_OK);
         EXPECT_EQ(plat::GetFileAttributes(W(f)), base | plat::FILE_ATTRIBUTE_PINNED);
         EXPECT_EQ(StdInfo(f).pinState, plat::CF_PIN_STATE_PINNED);
         EXPECT_EQ(plat::CfSetPinState(h, plat::CF_PIN_STATE_UNPINNED, 0), plat::S_OK);
         EXPECT_EQ(plat::GetFileAttributes(W(f)), base | plat::FILE_ATTRIBUTE_UNPINNED);
         // The shell pins through the attributes.
         EXPECT_TRUE(plat::SetFileAttributes(W(f), plat::FILE_ATTRIBUTE_PINNED));
         EXPECT_EQ(StdInfo(f).pinState, plat::CF_PIN_STATE_PINNED);
         plat::FindData fd;
         ASSERT_TRUE(plat::FindFileData(W(f), fd));
         EXPECT_EQ(fd.reparseTag, plat::IO_REPARSE_TAG_CLOUD);
     }},
    {"DehydratePunchesHolesKeepsTime",
     [](const std::string &root, const std::string &) {
         std::string path = root + "/full.bin";
         WriteFileBytes(path, Pattern(5 * 4096, 3));
         struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
         plat::FileHandle h = OpenPath(path);
         HandleCloser c{h};
         ASSERT_EQ(plat::CfConvertToPlaceholder(h, "x", 1, plat::CF_CONVERT_FLAG_MARK_IN_SYNC), plat::S_OK);
         EXPECT_GT(AllocatedBytes(path), 0);
         EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
         EXPECT_EQ(AllocatedBytes(path), 0);
         struct stat st;
         stat(path.c_str(), &st);
         EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_size, 5 * 4096);
         EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
         EXPECT_NE(plat::GetFileAttributes(W(path)) & plat::FILE_ATTRIBUTE_OFFLINE, 0u);
     }},
    {"DehydrateRefusedWhenPinnedOrModified",
     [](const std::string &, const std::string &f) {
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         ASSERT_EQ(plat::CfSetPinState(h, plat::CF_PIN_STATE_PINNED, 0), plat::S_OK);
         EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::CF_E_PINNED);
         plat::CfFsMetadata m;
         m.fileSize = 3 * 4096 + 100;
         EXPECT_EQ(plat::CfUpdatePlaceholder(h, &m, nullptr, 0, nullptr, 0, plat::CF_UPDATE_FLAG_DEHYDRATE),
                   plat::CF_E_PINNED);
         ASSERT_EQ(plat::CfSetPinState(h, plat::CF_PIN_STATE_UNSPECIFIED, 0), plat::S_OK);
         struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
         utimensat(AT_FDCWD, f.c_str(), times, 0);
         EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::CF_E_NOT_IN_SYNC);
     }},
    {"HydrateWithoutConnectionFails",
     [](const std::string &, const std::string &f) {
         plat::FileHandle h = OpenPath(f);
         HandleCloser c{h};
         EXPECT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::CF_E_NOT_CONNECTED);
     }},
};

class PlaceholderCallsTest : public CloudFilesTest, public ::testing::WithParamInterface<PlaceholderCase> {};

TEST_P(PlaceholderCallsTest, Behaves)
{
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"f.bin";
    e.fsMetadata.fileSize = 3 * 4096 + 100;
    e.fsMetadata.lastWriteTime = plat::FileTimeFromUnix(1577836800, 0);
    e.fileIdentity = "id-f";
    e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    uint32_t processed = 0;
    ASSERT_EQ(plat::CfCreatePlaceholders(W(root_), &e, 1, 0, &processed), plat::S_OK);
    EXPECT_EQ(processed, 1u);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    GetParam().check(root_, root_ + "/f.bin");
}

INSTANTIATE_TEST_SUITE_P(Calls, PlaceholderCallsTest, ::testing::ValuesIn(kPlaceholderCases),
                         [](const ::testing::TestParamInfo<PlaceholderCase> &i) { return std::string(i.param.name); });

// --- Connections ------------------------------------------------------------------------

// A base that stopped being a folder after its name was looked up (the path
// cache then only knows the name) answers as a call with no entries does,
// which looks at the base first: no entry counted, none touched, nothing made.
TEST_F(CloudFilesTest, CreateInABaseThatIsNoLongerAFolderFailsAsTheBaseDoes)
{
    struct BaseCase {
        const char *name;
        void (*replace)(const std::string &base, const std::string &root);
        const char16_t *entryName;
    };
    const BaseCase cases[] = {
        {"a file", [](const std::string &b, const std::string &) { WriteFileBytes(b, "x"); }, u"n.bin"},
        {"a link to a file",
         [](const std::string &b, const std::string &r) {
             WriteFileBytes(r + "/target.txt", "x");
             ASSERT_EQ(symlink((r + "/target.txt").c_str(), b.c_str()), 0);
         },
         u"n.bin"},
        {"gone", [](const std::string &, const std::string &) {}, u"n.bin"},
        {"a file, with a bad first entry", [](const std::string &b, const std::string &) { WriteFileBytes(b, "x"); },
         u"../n.bin"},
    };
    for (const BaseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = root_ + "/base";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        // The path cache learns the name.
        ASSERT_NE(plat::GetFileAttributes(W(base)), plat::INVALID_FILE_ATTRIBUTES);
        ASSERT_EQ(rmdir(base.c_str()), 0);
        c.replace(base, root_);
        const plat::HRESULT expected = plat::CfCreatePlaceholders(W(base), nullptr, 0, 0, nullptr);
        EXPECT_TRUE(plat::Failed(expected));
        plat::CfPlaceholderCreateInfo e;
        e.relativeFileName = c.entryName;
        e.result = plat::S_OK;
        uint32_t processed = 7;
        EXPECT_EQ(plat::CfCreatePlaceholders(W(base), &e, 1, 0, &processed), expected);
        EXPECT_EQ(processed, 0u);
        EXPECT_EQ(e.result, plat::S_OK);
        unlink(base.c_str());
        unlink((root_ + "/target.txt").c_str());
    }
    // A link to a folder is a base like the folder.
    ASSERT_EQ(mkdir((root_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root_ + "/real").c_str(), (root_ + "/base").c_str()), 0);
    ASSERT_NE(plat::GetFileAttributes(W(root_ + "/base")), plat::INVALID_FILE_ATTRIBUTES);
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"n.bin";
    EXPECT_EQ(plat::CfCreatePlaceholders(W(root_ + "/base"), &e, 1, 0, nullptr), plat::S_OK);
    struct stat st;
    EXPECT_EQ(lstat((root_ + "/real/n.bin").c_str(), &st), 0);
}

TEST_F(CloudFilesTest, CatPrintsDehydratedPlaceholderExactly)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string content = Pattern(300000, 1);
    std::string path = AddFile("big.bin", content);
    Connect();
    EXPECT_TRUE(plat::CfFileWatched(W(path)));
    std::string out;
    int status = RunProgram({"cat", path}, &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(out == content) << "output of " << out.size() << " bytes differs";
    std::lock_guard<std::mutex> lock(provider_.mu);
    ASSERT_FALSE(provider_.fetches.empty());
    for (auto &f : provider_.fetches) {
        EXPECT_EQ(f.offset % 4096, 0);
        EXPECT_TRUE(f.length % 4096 == 0 || f.offset + f.length == 300000) << f.offset << "+" << f.length;
        EXPECT_TRUE(f.hadProcess);
        EXPECT_EQ(f.path, WinName("big.bin"));
        EXPECT_EQ(f.optionalOffset + f.optionalLength, 300000);
    }
    auto info = StdInfo(path);
    EXPECT_EQ(info.onDiskDataSize, 300000);
    EXPECT_EQ(info.inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);  // hydrating is no modification
    EXPECT_FALSE(plat::CfFileWatched(W(path)));
    EXPECT_EQ(plat::GetFileAttributes(W(path)) & plat::FILE_ATTRIBUTE_OFFLINE, 0u);
}

TEST_F(CloudFilesTest, ResidentFileRaisesNoCallbackAndCarriesNoMark)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string path = root_ + "/resident.txt";
    WriteFileBytes(path, "all here\n");
    plat::FileHandle h = OpenPath(path);
    ASSERT_EQ(plat::CfConvertToPlaceholder(h, "r", 1, plat::CF_CONVERT_FLAG_MARK_IN_SYNC), plat::S_OK);
    plat::CloseHandle(h);
    Connect();
    EXPECT_FALSE(plat::CfFileWatched(W(path)));
    std::string out;
    RunProgram({"cat", path}, &out);
    EXPECT_EQ(out, "all here\n");
    std::lock_guard<std::mutex> lock(provider_.mu);
    EXPECT_TRUE(provider_.fetches.empty());
}

TEST_F(CloudFilesTest, ProviderFailureFailsReadWithEio)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string path = AddFile("fail.bin", Pattern(10000, 2));
    provider_.mode = TestProvider::Mode::Fail;
    Connect();
    std::string out;
    int status = RunProgram({"dd", "if=" + path, "of=/dev/stdout", "bs=4096", "count=1", "status=none"}, &out);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
    EXPECT_TRUE(plat::CfFileWatched(W(path)));
}

TEST_F(CloudFilesTest, KilledReaderRaisesCancelAndLaterTransferFails)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string path = AddFile("hang.bin", Pattern(8192, 3));
    provider_.mode = TestProvider::Mode::Hang;
    Connect();
    RunProgram({"cat", path}, nullptr, nullptr, [&](pid_t child) {
        EXPECT_TRUE(provider_.WaitFor([&] { return !provider_.fetches.empty(); }));
        kill(child, SIGKILL);
    });
    ASSERT_TRUE(provider_.WaitFor([&] { return !provider_.cancels.empty(); }));
    ASSERT_FALSE(provider_.fetches.empty());
    plat::CfOperationInfo op;
    op.connectionKey = key_;
    op.transferKey = provider_.fetches[0].transfer;
    std::string data(4096, 'x');
    plat::CfOperationParameters p;
    p.buffer = data.data();
    p.offset = 0;
    p.length = 4096;
    EXPECT_EQ(plat::CfExecute(&op, &p), plat::CF_E_REQUEST_CANCELED);
    EXPECT_EQ(provider_.cancels[0].fileOffset, 0);
    EXPECT_EQ(provider_.cancels[0].length, 8192);
}

size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// A transfer's descriptors are closed when it ends: many hydrations, by
// real readers and by the layer's own reads, leave the count as it was.
TEST_F(CloudFilesTest, FinishedTransfersKeepNoDescriptors)
{
    const bool reads = NeedsReads();
    Connect();
    constexpr int kFiles = 120;
    std::vector<std::pair<std::string, size_t>> files;
    for (int i = 0; i < kFiles; ++i) {
        const size_t size = 5000 + static_cast<size_t>(i) * 37;
        files.emplace_back(AddFile("d" + std::to_string(i) + ".bin", Pattern(size, static_cast<unsigned>(i))), size);
    }
    const size_t before = OpenDescriptors();
    for (int i = 0; i < kFiles; ++i) {
        const auto &[path, size] = files[static_cast<size_t>(i)];
        if (reads && i % 2 == 0) {
            std::string out;
            RunProgram({"cat", path}, &out);
            EXPECT_EQ(out.size(), size) << path;
        } else {
            EXPECT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(size), 0, 0, u"t"), plat::S_OK) << path;
        }
    }
    // The last callbacks end just after their readers were answered.
    constexpr size_t kSlack = 4;
    for (int waited = 0; waited < 3000 && (provider_.running > 0 || OpenDescriptors() > before + kSlack); waited += 10)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(OpenDescriptors(), before + kSlack);
}

// A reader that is still reading is never taken for one that went away,
// whatever became of the descriptors of the readers answered before it.
TEST_F(CloudFilesTest, LiveReadersAreNeverCancelled)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    constexpr int kReaders = 4;
    constexpr size_t kSize = 1024 * 1024;
    std::vector<std::string> paths;
    for (int i = 0; i < kReaders; ++i)
        paths.push_back(AddFile("live" + std::to_string(i) + ".bin", Pattern(kSize, 20 + static_cast<unsigned>(i))));
    provider_.mode = TestProvider::Mode::Churn;
    Connect();
    // Descriptor numbers freed by answered readers are taken and given back
    // all the time, as by the rest of a busy program.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        }
    });
    // A read of one page at a time: a fetch, an answer and a new reader each.
    std::vector<std::thread> readers;
    std::vector<int> statuses(kReaders, -1);
    std::vector<size_t> sizes(kReaders, 0);
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] {
            std::string out;
            statuses[static_cast<size_t>(i)] =
                RunProgram({"dd", "if=" + paths[static_cast<size_t>(i)], "of=/dev/stdout", "bs=4096", "status=none"},
                           &out);
            sizes[static_cast<size_t>(i)] = out.size();
        });
    for (auto &r : readers)
        r.join();
    stop = true;
    churn.join();
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_TRUE(WIFEXITED(statuses[static_cast<size_t>(i)]) && WEXITSTATUS(statuses[static_cast<size_t>(i)]) == 0)
            << paths[static_cast<size_t>(i)];
        EXPECT_EQ(sizes[static_cast<size_t>(i)], kSize) << paths[static_cast<size_t>(i)];
    }
    std::lock_guard<std::mutex> lock(provider_.mu);
    EXPECT_TRUE(provider_.cancels.empty()) << provider_.cancels.size() << " cancels";
}

// Started by ReadsWaitingWhenTheProcessEndsFail: serves the root with a
// provider that never answers and ends the process once a fetch came.
TEST(CloudFilesChildEntry, ServeAndEnd)
{
    const char *root = std::getenv("VX_CF_CHILD_ROOT");
    const char *ready = std::getenv("VX_CF_CHILD_READY");
    if (!root || !ready)
        GTEST_SKIP() << "started by the cloud-files tests";
    // Never destroyed: its callback still waits while the process ends.
    TestProvider &provider = *new TestProvider;
    provider.mode = TestProvider::Mode::Hang;
    plat::CfCallbackRegistration table[] = {
        {plat::CF_CALLBACK_TYPE_FETCH_DATA, &TestProvider::OnFetch},
        {plat::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &TestProvider::OnCancel},
        {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0;
    ASSERT_EQ(plat::CfConnectSyncRoot(W(root), table, &provider, 0, &key), plat::S_OK);
    WriteFileBytes(ready, "");
    ASSERT_TRUE(provider.WaitFor([&] { return !provider.fetches.empty(); }, 10000ms));
    std::exit(0);  // as the program does after its exit sequence, its roots still connected
}

// A read that waits for a provider whose process ends fails; the kernel
// would let it read the missing data as zeros.
TEST_F(CloudFilesTest, ReadsWaitingWhenTheProcessEndsFail)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string path = AddFile("end.bin", Pattern(20000, 30));
    const std::string ready = store_ + "/ready";
    env_.Set("VX_CF_CHILD_ROOT", root_);
    env_.Set("VX_CF_CHILD_READY", ready);
    env_.Unset("GTEST_TOTAL_SHARDS");
    env_.Unset("GTEST_SHARD_INDEX");
    std::string self;
    ASSERT_TRUE(plat::GetModuleFileName(self));
    plat::SpawnOptions options;
    options.argv = {self, "--gtest_filter=CloudFilesChildEntry.ServeAndEnd"};
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.stdoutFd = devNull;
    plat::ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child));
    close(devNull);
    struct stat st;
    for (int waited = 0; waited < 10000 && stat(ready.c_str(), &st) != 0; waited += 10)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stat(ready.c_str(), &st), 0) << "the serving process did not start";
    std::string out;
    const int status = RunProgram({"cat", path}, &out);
    ASSERT_EQ(child.Wait(10000), plat::WAIT_OBJECT_0);
    uint32_t code = 99;
    child.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(out.empty()) << out.size() << " bytes read";
}

// Started by PinWritesOfAnotherProcessNeverBringBackFreedRanges: sets and
// clears the unpinned mark of a file over and over, as the attribute command
// does from its own process, until the stop file appears (60 s at most).
TEST(CloudFilesChildEntry, TogglePins)
{
    const char *file = std::getenv("VX_CF_PIN_FILE");
    const char *stop = std::getenv("VX_CF_PIN_STOP");
    if (!file || !stop)
        GTEST_SKIP() << "started by the cloud-files tests";
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (unsigned i = 0;; ++i) {
        if (i % 64 == 0 && (access(stop, F_OK) == 0 || std::chrono::steady_clock::now() > end))
            break;
        plat::ApplyCloudPinAttributes(file, i % 2 ? plat::FILE_ATTRIBUTE_UNPINNED : 0);
    }
}

// The parts of [0, size) that the file's state records resident but that are
// holes on the disk.
uint64_t ResidentOverHoles(const std::string &path)
{
    plat::cfstate::State s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !plat::cfstate::Read(fd, s)) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    plat::cfstate::Ranges holes = s.resident;
    for (off_t pos = 0; pos < st.st_size;) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        plat::cfstate::Remove(holes, static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
        pos = hole;
    }
    close(fd);
    return plat::cfstate::Covered(holes, static_cast<uint64_t>(st.st_size));
}

// Another process that writes the pin state (read, change the mark, write
// back) while this one frees the file: a write-back that read the state
// before the free and lands after it would record the freed ranges resident
// again over the holes, and every read would return zeros for good.
TEST_F(CloudFilesTest, PinWritesOfAnotherProcessNeverBringBackFreedRanges)
{
    const std::string content = Pattern(64 * 1024, 40);
    const std::string path = AddFile("pin.bin", content);
    Connect();
    const std::string stop = store_ + "/stop";
    plat::ProcessHandle child;
    ASSERT_TRUE(StartPinToggler(path, stop, child));
    plat::FileHandle h = OpenPath(path);
    HandleCloser c{h};
    int freed = 0, overHoles = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < end; ++round) {
        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        if (plat::CfDehydratePlaceholder(h, 0, -1, 0) != plat::S_OK)
            continue;
        ++freed;
        // A write-back that read the state before the free lands within
        // microseconds of it.
        std::this_thread::sleep_for(1ms);
        if (ResidentOverHoles(path) > 0)
            ++overHoles;
    }
    WriteFileBytes(stop, "");
    ASSERT_EQ(child.Wait(10000), plat::WAIT_OBJECT_0);
    EXPECT_GT(freed, 0);
    EXPECT_EQ(overHoles, 0) << "of " << freed << " frees";
    if (!NeedsReads())
        return;  // a read of what is not resident sees zeros here
    std::string out;
    RunProgram({"cat", path}, &out);
    EXPECT_TRUE(out == content);
}

// A state that records resident what is a hole on the disk (written back
// over a dehydration, or forged): a hydrate call drops that residency and
// fetches those parts, rather than leave them reading zeros.
TEST_F(CloudFilesTest, AHydrateCallFetchesWhatTheStateRecordsResidentOverHoles)
{
    struct Case {
        const char *what;
        int64_t fetchedFirst;  // bytes hydrated after the dehydration, before the forgery
        plat::cfstate::Ranges forged;
    };
    const uint64_t size = 5 * 4096 + 10;
    const Case cases[] = {
        {"the whole file over holes only", 0, {{0, size}}},
        {"a part over holes beside a fetched block", 4096, {{0, 3 * 4096}}},
    };
    const std::string content = Pattern(size, 41);
    Connect();
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = AddFile("forged" + std::to_string(++round) + ".bin", content);
        plat::FileHandle h = OpenPath(path);
        HandleCloser closer{h};
        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        ASSERT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        if (c.fetchedFirst) {
            ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, c.fetchedFirst, 0), plat::S_OK);
        }
        plat::cfstate::State s;
        ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
        for (auto [a, b] : c.forged)
            plat::cfstate::Add(s.resident, a, b);
        const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(plat::cfstate::Write(fd, s));
        close(fd);
        ASSERT_GT(ResidentOverHoles(path), 0u);

        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        EXPECT_EQ(ResidentOverHoles(path), 0u);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(size));
        const int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(rfd, 0);
        std::string back(size, '\0');
        EXPECT_EQ(pread(rfd, back.data(), back.size(), 0), static_cast<ssize_t>(size));
        close(rfd);
        EXPECT_TRUE(back == content);
    }
}

TEST_F(CloudFilesTest, HydrateCallAndTestReadFetchWhatIsMissing)
{
    std::string content = Pattern(5 * 4096 + 10, 4);
    std::string path = AddFile("h.bin", content);
    Connect();
    EXPECT_EQ(plat::CfTestRead(W(path), 4096 + 5, 10, 0, 0, u"reader.exe"), plat::S_OK);
    {
        std::lock_guard<std::mutex> lock(provider_.mu);
        ASSERT_EQ(provider_.fetches.size(), 1u);
        EXPECT_EQ(provider_.fetches[0].offset, 4096);
        EXPECT_EQ(provider_.fetches[0].length, 4096);
    }
    EXPECT_EQ(StdInfo(path).onDiskDataSize, 4096);
    plat::FileHandle h = OpenPath(path);
    EXPECT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    plat::CloseHandle(h);
    {
        std::lock_guard<std::mutex> lock(provider_.mu);
        ASSERT_EQ(provider_.fetches.size(), 3u);  // before and after the resident block
        EXPECT_EQ(provider_.fetches[1].offset + provider_.fetches[2].offset, 0 + 2 * 4096);
        // A read stands for another program's: its callback ran on a worker.
        // The hydration's ran on the thread that asked for it and waited.
        EXPECT_NE(provider_.fetches[0].thread, std::this_thread::get_id());
        EXPECT_EQ(provider_.fetches[1].thread, std::this_thread::get_id());
        EXPECT_EQ(provider_.fetches[2].thread, std::this_thread::get_id());
    }
    int fd = open(path.c_str(), O_RDONLY);
    std::string back(content.size(), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_EQ(back, content);
    auto i = StdInfo(path);
    EXPECT_EQ(i.onDiskDataSize, static_cast<int64_t>(content.size()));
    EXPECT_EQ(i.inSyncState, plat::CF_IN_SYNC_STATE_IN_SYNC);  // transfers keep the time
}

TEST_F(CloudFilesTest, ConcurrentTransfersKeepTheFileInSync)
{
    std::string content = Pattern(4 * 1024 * 1024, 9);
    std::string path = AddFile("par.bin", content);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    provider_.mode = TestProvider::Mode::Parallel;
    Connect();
    EXPECT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    ExpectTimeAndState(path, before, plat::CF_IN_SYNC_STATE_IN_SYNC, static_cast<int64_t>(content.size()));
}

TEST_F(CloudFilesTest, WatchFollowsResidency)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    Connect();
    std::string path = AddFile("w.bin", Pattern(3 * 4096, 10));  // made while connected
    EXPECT_TRUE(plat::CfFileWatched(W(path)));
    plat::FileHandle h = OpenPath(path);
    HandleCloser c{h};
    EXPECT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    EXPECT_FALSE(plat::CfFileWatched(W(path)));
    EXPECT_EQ(plat::CfDehydratePlaceholder(h, 4096, 4096, 0), plat::S_OK);
    EXPECT_TRUE(plat::CfFileWatched(W(path)));
    EXPECT_EQ(StdInfo(path).onDiskDataSize, 2 * 4096);
    std::string out;
    RunProgram({"cat", path}, &out);
    EXPECT_TRUE(out == Pattern(3 * 4096, 10));
    EXPECT_FALSE(plat::CfFileWatched(W(path)));
}

// Whether /proc/locks shows a lease being broken (an open waits for it).
bool LeaseBreaking()
{
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line))
        if (line.find("BREAKING") != std::string::npos)
            return true;
    return false;
}

// Whether a lease is held on the file of that inode now.
bool LeasedNow(ino_t ino)
{
    std::ifstream in("/proc/locks");
    const std::string mark = ":" + std::to_string(ino) + " ";
    std::string line;
    while (std::getline(in, line))
        if (line.find("LEASE") != std::string::npos && line.find(mark) != std::string::npos)
            return true;
    return false;
}

// Another program's read of a fully resident file while its dehydration is
// under way (after the dehydration marked it, before its lease) finds
// nothing missing; the file keeps its mark all the same, since its holes come
// next. An open during the lease, a nonblocking one too, waits for it and
// then reads the file's bytes through a fetch.
TEST_F(CloudFilesTest, AReadDuringADehydrationLeavesTheFileWatched)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(5 * 4096, 23);
    std::string path = AddFile("during.bin", content);
    Connect();
    plat::FileHandle h = OpenPath(path);
    HandleCloser c{h};
    ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    ASSERT_FALSE(plat::CfFileWatched(W(path)));
    bool watchedOverHoles = false, opened = false;
    std::string out;
    std::thread reader;
    plat::SetCfTestStep([&](const char *step) {
        const std::string at = step;
        if (at == "checked") {
            std::string before;
            RunProgram({"cat", path}, &before);
            EXPECT_TRUE(before == content);
            return;
        }
        if (at != "punched")
            return;  // the steps of the reader's fetch, once the lease is gone
        watchedOverHoles = plat::CfFileWatched(W(path));
        // Nonblocking, as tar and grep open: it must not meet the lease.
        reader = std::thread([&] { ReadNonblocking(path, out); });
        for (int i = 0; i < 1000 && !opened; ++i) {
            opened = LeaseBreaking();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    plat::HRESULT hr = plat::CfDehydratePlaceholder(h, 0, -1, 0);
    // The reader's fetch takes steps too: the hook goes once it has ended.
    if (reader.joinable())
        reader.join();
    plat::SetCfTestStep({});
    ASSERT_EQ(hr, plat::S_OK);
    EXPECT_TRUE(watchedOverHoles);
    EXPECT_TRUE(opened) << "the reader's open never waited for the lease";
    EXPECT_TRUE(out == content) << out.size() << " bytes, " << std::count(out.begin(), out.end(), '\0') << " zeros";
}

// Once a fetch's record stores the state that makes the file whole, readers
// are let through by it: nothing of the file that an archiver compares
// before and after its read (the change time above all) changes after that
// store, neither its attributes nor its times.
TEST_F(CloudFilesTest, AFileRecordedWholeChangesNoMore)
{
    for (const bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "durable fetches" : "fetches resident at once");
        plat::SetCfDurableFetches(durable);
        const std::string content = Pattern(3 * 4096 + 100, durable ? 24 : 25);
        std::string path = AddFile(durable ? "whole1.bin" : "whole2.bin", content);
        if (!key_)
            Connect();
        struct stat atStore {};
        bool stored = false;
        plat::SetCfTestStep([&](const char *step) {
            if (std::string(step) == "stored")
                stored = stat(path.c_str(), &atStore) == 0;
        });
        plat::HRESULT hr = plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t");
        plat::SetCfTestStep({});
        ASSERT_EQ(hr, plat::S_OK);
        ASSERT_TRUE(stored);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ctim.tv_sec, atStore.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, atStore.st_ctim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_nsec, atStore.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mode, atStore.st_mode);
    }
    plat::SetCfDurableFetches(true);
}

// Another program that opens a file while a fetch stores the state that
// makes it whole (the state reads whole from then on, and a read-only
// file's mode is put back after it, which moves its change time) waits for
// the end of the store, then reads the file's bytes: it never sees the
// change time move while it has the file open.
TEST_F(CloudFilesTest, AReaderThatFindsTheFileWholeDuringItsStoreWaitsForIt)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(3 * 4096 + 100, 26);
    const std::string path = AddFile("storing.bin", content);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    Connect();
    std::atomic<bool> done{false};
    bool heldDuringStore = false;
    int status = -1;
    std::string out;
    std::thread reader;
    plat::SetCfTestStep([&](const char *step) {
        if (std::string(step) != "stored" || reader.joinable())
            return;
        reader = std::thread([&] {
            status = ReadNonblocking(path, out);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        heldDuringStore = !done;
    });
    plat::HRESULT hr = plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t");
    if (reader.joinable())
        reader.join();
    plat::SetCfTestStep({});
    ASSERT_EQ(hr, plat::S_OK);
    EXPECT_TRUE(heldDuringStore) << "the reader went on before the store was over";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == content) << out.size() << " bytes";
}

// Data of a range that is resident already (a second fetch bringing what the
// first one did) changes nothing of the file: a reader that has it open by
// then sees neither its change time nor its mode move.
TEST_F(CloudFilesTest, DataOfAResidentRangeChangesNothing)
{
    const std::string content = Pattern(2 * 4096 + 100, 27);
    const std::string path = AddFile("twice.bin", content);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    provider_.mode = TestProvider::Mode::Twice;
    Connect();
    struct stat atFirstStore {};
    bool stored = false;
    plat::SetCfTestStep([&](const char *step) {
        if (std::string(step) == "stored" && !stored)
            stored = stat(path.c_str(), &atFirstStore) == 0;
    });
    plat::HRESULT hr = plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t");
    // The step is taken away only once the provider's callback returned: its
    // second transfer may still run after the read was answered.
    for (int waited = 0; waited < 10000 && provider_.running > 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plat::SetCfTestStep({});
    ASSERT_EQ(hr, plat::S_OK);
    ASSERT_TRUE(stored);
    EXPECT_EQ(provider_.lastTransfer.load(), plat::S_OK);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, atFirstStore.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, atFirstStore.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mode, atFirstStore.st_mode);
    std::string out;
    EXPECT_EQ(RunProgram({"cat", path}, &out), 0);
    EXPECT_TRUE(out == content);
}

// A free that the engine's end meets after it opened the file for its punch
// is refused: the engine's connections are gone, so the file's mark would
// not be asked back, and its holes would read as zeros once nothing watches.
// The file stays whole, and reads its bytes after the end.
TEST_F(CloudFilesTest, AFreeMetByTheEnginesEndLeavesTheFileWhole)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(64 * 1024, 5);
    const std::string path = AddFile("freed.bin", content);
    Connect();
    std::string out;
    ASSERT_EQ(RunProgram({"cat", path}, &out), 0);
    ASSERT_TRUE(out == content);
    std::thread stopper;
    plat::SetCfTestStep([&](const char *step) {
        if (std::string(step) != "opened" || stopper.joinable())
            return;
        stopper = std::thread([] { plat::CfShutdownEngine(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the end begins meanwhile
    });
    plat::FileHandle h = OpenPath(path);
    const plat::HRESULT hr = plat::CfDehydratePlaceholder(h, 0, -1, 0);
    plat::CloseHandle(h);
    plat::SetCfTestStep({});
    ASSERT_TRUE(stopper.joinable()) << "the free did not open the file for its punch";
    stopper.join();
    key_ = 0;  // ended with the engine
    EXPECT_TRUE(plat::Failed(hr));
    out.clear();
    EXPECT_EQ(RunProgram({"cat", path}, &out), 0);
    EXPECT_TRUE(out == content) << "read " << out.size() << " bytes that differ after the engine's end";
}

// A free that finds the file moved out of its root after it looked it up
// (a program's mv right after its read) does not free it: nothing would ask
// its mark back at its new place. The moved file stays whole.
TEST_F(CloudFilesTest, AFileMovedOutOfItsRootDuringItsFreeStaysWhole)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(64 * 1024, 9);
    const std::string path = AddFile("moving.bin", content);
    const std::string away = store_ + "/moved.bin";
    Connect();
    std::string out;
    ASSERT_EQ(RunProgram({"cat", path}, &out), 0);
    ASSERT_TRUE(out == content);
    bool moved = false;
    plat::SetCfTestStep([&](const char *step) {
        if (std::string(step) == "opened" && !moved)
            moved = rename(path.c_str(), away.c_str()) == 0;
    });
    plat::FileHandle h = OpenPath(path);
    const plat::HRESULT hr = plat::CfDehydratePlaceholder(h, 0, -1, 0);
    plat::CloseHandle(h);
    plat::SetCfTestStep({});
    ASSERT_TRUE(moved) << "the free did not open the file for its punch";
    EXPECT_EQ(hr, plat::CF_E_NOT_UNDER_SYNC_ROOT);
    struct stat st{};
    ASSERT_EQ(stat(away.c_str(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, static_cast<blkcnt_t>(content.size())) << "the moved file was punched";
    out.clear();
    EXPECT_EQ(RunProgram({"cat", away}, &out), 0);
    EXPECT_TRUE(out == content) << "the moved file read " << out.size() << " bytes that differ";
    unlink(away.c_str());
}

// A file whose size is not a whole number of blocks: freeing its end frees its
// last block (all of a small file's data) once nothing in it stays resident,
// and a later read still gets the file's bytes.
TEST_F(CloudFilesTest, DehydrationFreesTheLastPartialBlock)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    Connect();
    for (const size_t size : {size_t{100}, size_t{2 * 4096 + 100}}) {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size, 12);
        const std::string path = AddFile("tail" + std::to_string(size) + ".bin", content);
        // The attribute block the placeholder may take beside its data.
        const int64_t attributes = AllocatedBytes(path);
        plat::FileHandle h = OpenPath(path);
        HandleCloser c{h};
        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        const int64_t whole = AllocatedBytes(path);
        EXPECT_GE(whole, attributes + static_cast<int64_t>(size));
        // Half of the last block's data stays: so does that block.
        EXPECT_EQ(plat::CfDehydratePlaceholder(h, static_cast<int64_t>(size) - 50, 50, 0), plat::S_OK);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(size) - 50);
        EXPECT_EQ(AllocatedBytes(path), whole);
        EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
        EXPECT_EQ(AllocatedBytes(path), attributes);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(size));
        std::string out;
        RunProgram({"cat", path}, &out);
        EXPECT_TRUE(out == content);
    }
}

TEST_F(CloudFilesTest, MisalignedTransfersFail)
{
    std::string path = AddFile("m.bin", Pattern(3 * 4096, 5));
    provider_.mode = TestProvider::Mode::Misaligned;
    Connect();
    EXPECT_EQ(plat::CfTestRead(W(path), 4096, 4096, 0, 0, u"t"), plat::S_OK);
    std::lock_guard<std::mutex> lock(provider_.mu);
    ASSERT_EQ(provider_.misalignedResults.size(), 3u);
    for (plat::HRESULT hr : provider_.misalignedResults)
        EXPECT_EQ(hr, plat::E_INVALIDARG);
}

TEST_F(CloudFilesTest, DisconnectWaitsForRunningCallbacks)
{
    std::string path = AddFile("d.bin", Pattern(4096, 6));
    provider_.mode = TestProvider::Mode::Hang;
    Connect();
    plat::HRESULT readResult = plat::S_OK;
    std::thread reader([&] { readResult = plat::CfTestRead(W(path), 0, 4096, 0, 0, u"t"); });
    ASSERT_TRUE(provider_.WaitFor([&] { return !provider_.fetches.empty(); }));
    std::atomic<bool> done{false};
    std::thread disconnect([&] {
        EXPECT_EQ(plat::CfDisconnectSyncRoot(key_), plat::S_OK);
        done = true;
    });
    reader.join();  // pending fetches fail at once
    EXPECT_EQ(readResult, plat::CF_E_NOT_CONNECTED);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(provider_.running.load(), 1);
    provider_.Release();
    disconnect.join();
    EXPECT_EQ(provider_.running.load(), 0);
    plat::CfOperationInfo op;
    op.connectionKey = key_;
    op.transferKey = provider_.fetches[0].transfer;
    std::string data(4096, 'x');
    plat::CfOperationParameters p;
    p.buffer = data.data();
    p.length = 4096;
    EXPECT_EQ(plat::CfExecute(&op, &p), plat::CF_E_NOT_CONNECTED);
    key_ = 0;
}

// --- The end of the layer's engine ---------------------------------------------------

using vxthreads::NewTasks;
using vxthreads::NoNewTasksWithin;
using vxthreads::Tasks;
using vxthreads::Within;

// Two starts and stops in one process: each serves reads (a real one too,
// where reads are intercepted), and after each stop neither the engine thread
// nor a pool thread is left.
TEST_F(CloudFilesTest, ShutdownLeavesNoThreadAndStartsAgain)
{
    const bool reads = NeedsReads();
    plat::CfShutdownEngine();  // what earlier tests of this process left
    ASSERT_TRUE(plat::ShutdownThreadpool(5000));
    const std::set<std::string> before = Tasks();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string called = AddFile("called" + std::to_string(cycle), Pattern(3 * 4096, 20 + cycle));
        const std::string read = AddFile("read" + std::to_string(cycle), Pattern(2 * 4096 + 5, 30 + cycle));
        Connect();
        EXPECT_FALSE(NewTasks(before).empty()) << "no engine thread";
        EXPECT_EQ(plat::CfTestRead(W(called), 0, 3 * 4096, 0, 0, u"t"), plat::S_OK);
        if (reads) {
            std::string out;
            EXPECT_EQ(RunProgram({"cat", read}, &out), 0);
            EXPECT_TRUE(out == Pattern(2 * 4096 + 5, 30 + cycle));
        }
        plat::CfShutdownEngine();
        EXPECT_TRUE(plat::ShutdownThreadpool(5000));
        EXPECT_TRUE(NoNewTasksWithin(before));
        // The connection went with the engine.
        EXPECT_EQ(plat::CfQuerySyncProviderStatus(key_, nullptr), plat::E_POINTER);
        plat::CfSyncProviderStatus status;
        EXPECT_EQ(plat::CfQuerySyncProviderStatus(key_, &status), plat::E_INVALIDARG);
        key_ = 0;
    }
}

// A stop while callbacks run: it returns without waiting for them, the
// readers fail (an in-process read with CF_E_NOT_CONNECTED, a real one with
// EIO), the callbacks' transfers after it fail, and once they have returned
// the pool is joined with nothing left running.
TEST_F(CloudFilesTest, ShutdownWithCallbacksRunning)
{
    const bool reads = NeedsReads();
    plat::CfShutdownEngine();
    ASSERT_TRUE(plat::ShutdownThreadpool(5000));
    const std::set<std::string> before = Tasks();
    const std::string called = AddFile("called", Pattern(4 * 4096, 40));
    const std::string read = AddFile("read", Pattern(4 * 4096, 41));
    provider_.mode = TestProvider::Mode::Late;
    Connect();
    std::atomic<plat::HRESULT> calledResult{plat::S_OK};
    std::thread caller([&] { calledResult = plat::CfTestRead(W(called), 0, 4096, 0, 0, u"t"); });
    int readStatus = -1;
    std::thread reader;
    if (reads)
        reader = std::thread([&] { readStatus = RunProgram({"cat", read}); });
    const size_t fetches = reads ? 2 : 1;
    const bool fetching = provider_.WaitFor([&] { return provider_.fetches.size() == fetches; });
    EXPECT_TRUE(fetching);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        plat::CfShutdownEngine();
        stopped = true;
    });
    const bool stoppedInTime = Within(5000ms, [&] { return stopped.load(); });
    EXPECT_TRUE(stoppedInTime) << "the stop waited for the running callbacks";
    EXPECT_TRUE(Within(5000ms, [&] { return calledResult != plat::S_OK; }));
    EXPECT_EQ(provider_.running.load(), static_cast<int>(fetches));
    provider_.Release();  // ends the callbacks (and the stop, had it waited)
    stop.join();
    caller.join();
    if (reader.joinable())
        reader.join();
    EXPECT_EQ(calledResult.load(), plat::CF_E_NOT_CONNECTED);
    if (reads) {
        EXPECT_TRUE(WIFEXITED(readStatus) && WEXITSTATUS(readStatus) == 1) << "status " << readStatus;
    }
    EXPECT_TRUE(plat::ShutdownThreadpool(5000));
    EXPECT_EQ(provider_.running.load(), 0);
    EXPECT_TRUE(plat::Failed(provider_.lastTransfer.load()));
    EXPECT_TRUE(NoNewTasksWithin(before));
    key_ = 0;
}

// A stop while programs are opening placeholders: whatever each program
// gets (its file, EIO, or, once a group of this process's own is gone, the
// file as it lies on disk), every one ends, the stop does not hang, and
// nothing of the engine or the pool is left running.
TEST_F(CloudFilesTest, ShutdownWhileProgramsRead)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    plat::CfShutdownEngine();
    ASSERT_TRUE(plat::ShutdownThreadpool(5000));
    const std::set<std::string> before = Tasks();
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i)
        files.push_back(AddFile("burst" + std::to_string(i), Pattern(8 * 4096, 50 + i)));
    Connect();
    std::vector<pid_t> readers;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    for (const std::string &file : files) {
        char cat[] = "/bin/cat";
        std::string name = file;
        char *argv[] = {cat, name.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, cat, &quiet, nullptr, argv, environ) == 0)
            readers.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&quiet);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        plat::CfShutdownEngine();
        stopped = true;
    });
    EXPECT_TRUE(Within(5000ms, [&] { return stopped.load(); })) << "the stop hangs";
    provider_.Release();
    stop.join();
    for (pid_t pid : readers) {
        int status = 0;
        EXPECT_TRUE(vxchild::WaitChild(pid, &status, 5000)) << "a reader still waits after the stop";
    }
    EXPECT_TRUE(plat::ShutdownThreadpool(5000));
    EXPECT_TRUE(NoNewTasksWithin(before));
    key_ = 0;
}

TEST_F(CloudFilesTest, FetchWithoutProgressTimesOut)
{
    std::string path = AddFile("t.bin", Pattern(4096, 7));
    provider_.mode = TestProvider::Mode::Hang;
    plat::SetCfFetchTimeoutMs(150);
    Connect();
    EXPECT_EQ(plat::CfTestRead(W(path), 0, 4096, 0, 0, u"t"), plat::CF_E_REQUEST_TIMEOUT);
    ASSERT_TRUE(provider_.WaitFor([&] { return !provider_.cancels.empty(); }));
    EXPECT_EQ(provider_.cancels[0].flags, plat::CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
    plat::CfOperationInfo op;
    op.connectionKey = key_;
    op.transferKey = provider_.fetches[0].transfer;
    std::string data(4096, 'x');
    plat::CfOperationParameters p;
    p.buffer = data.data();
    p.length = 4096;
    EXPECT_EQ(plat::CfExecute(&op, &p), plat::CF_E_REQUEST_TIMEOUT);
    EXPECT_EQ(plat::CfReportProviderProgress(key_, op.transferKey, 4096, 0), plat::CF_E_REQUEST_TIMEOUT);
    provider_.Release();
}

TEST_F(CloudFilesTest, AbortedTestReadRaisesCancel)
{
    std::string path = AddFile("a.bin", Pattern(4096, 8));
    provider_.mode = TestProvider::Mode::Hang;
    Connect();
    plat::HRESULT hr = plat::S_OK;
    std::thread reader([&] { hr = plat::CfTestRead(W(path), 0, 4096, 0, 0, u"t"); });
    ASSERT_TRUE(provider_.WaitFor([&] { return !provider_.fetches.empty(); }));
    plat::CfAbortTestReads(W(path));
    reader.join();
    EXPECT_EQ(hr, plat::CF_E_REQUEST_CANCELED);
    EXPECT_TRUE(provider_.WaitFor([&] { return !provider_.cancels.empty(); }));
}

TEST_F(CloudFilesTest, ConnectRulesAndProviderStatus)
{
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey other = 0;
    std::string outside = MakeTempDir("cfout");
    EXPECT_EQ(plat::CfConnectSyncRoot(W(outside), table, nullptr, 0, &other), plat::CF_E_NOT_A_SYNC_ROOT);
    RemoveTree(outside);
    Connect();
    EXPECT_EQ(plat::CfConnectSyncRoot(W(root_), table, nullptr, 0, &other), plat::CF_E_ALREADY_CONNECTED);
    plat::CfSyncProviderStatus status = plat::CF_PROVIDER_STATUS_DISCONNECTED;
    EXPECT_EQ(plat::CfQuerySyncProviderStatus(key_, &status), plat::S_OK);
    EXPECT_EQ(status, plat::CF_PROVIDER_STATUS_IDLE);
    EXPECT_EQ(plat::CfUpdateSyncProviderStatus(key_, plat::CF_PROVIDER_STATUS_SYNC_FULL), plat::S_OK);
    alignas(8) char buf[sizeof(plat::CfSyncRootStandardInfo) + 64];
    uint32_t n = 0;
    ASSERT_EQ(plat::CfGetSyncRootInfoByPath(W(root_), plat::CF_SYNC_ROOT_INFO_STANDARD, buf, sizeof buf, &n),
              plat::S_OK);
    plat::CfSyncRootStandardInfo info;
    std::memcpy(&info, buf, sizeof info);
    EXPECT_EQ(info.providerStatus, plat::CF_PROVIDER_STATUS_SYNC_FULL);
    EXPECT_EQ(plat::CfDisconnectSyncRoot(key_), plat::S_OK);
    EXPECT_EQ(plat::CfQuerySyncProviderStatus(key_, &status), plat::CF_E_NOT_CONNECTED);
    key_ = 0;
}

// --- Registrations ------------------------------------------------------------------------

TEST_F(CloudFilesTest, RegistrationsReplaceAndUnregister)
{
    plat::SyncRootInfo info;
    info.id = u"test!root";
    info.path = W(root_).Text();
    info.displayNameResource = u"Name \u00e9";
    info.context = std::string("a\0b", 3);
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    auto roots = plat::GetSyncRoots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].displayNameResource, u"Name \u00e9");
    EXPECT_EQ(roots[0].context, std::string("a\0b", 3));
    EXPECT_EQ(plat::UnregisterSyncRoot(u"test!root"), plat::S_OK);
    EXPECT_EQ(plat::UnregisterSyncRoot(u"test!root"), plat::HResultFromWin32(plat::ERROR_NOT_FOUND));
    EXPECT_TRUE(plat::GetSyncRoots().empty());
    info.path = W(root_ + "/missing").Text();
    EXPECT_TRUE(plat::Failed(plat::RegisterSyncRoot(info)));
}

// Every start registers its sync root and adds its search scope again: the
// same registration or rule again leaves the store's file as it was (not
// written anew), a changed one replaces it.
TEST_F(CloudFilesTest, TheSameRegistrationOrScopeAgainIsNotWrittenAnew)
{
    plat::SyncRootInfo info;
    info.id = u"test!again";
    info.path = W(root_).Text();
    info.version = u"1";
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    ASSERT_EQ(plat::AddDefaultScopeRule(u"file:///x", true, 1), plat::S_OK);
    struct stat root {}, scopes {};
    const auto stored = [&](const char *suffix, struct stat &st) {
        DIR *d = opendir(plat::SyncRootStoreDirectory().c_str());
        bool found = false;
        while (d && !found)
            if (dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() >= std::strlen(suffix) &&
                    name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                    found = stat((plat::SyncRootStoreDirectory() + "/" + name).c_str(), &st) == 0;
            } else {
                break;
            }
        if (d)
            closedir(d);
        return found;
    };
    ASSERT_TRUE(stored(".root", root));
    ASSERT_TRUE(stored("searchscopes", scopes));

    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    ASSERT_EQ(plat::AddDefaultScopeRule(u"file:///x", true, 1), plat::S_OK);
    struct stat again {};
    ASSERT_TRUE(stored(".root", again));
    EXPECT_EQ(again.st_ino, root.st_ino) << "the same registration is not written anew";
    ASSERT_TRUE(stored("searchscopes", again));
    EXPECT_EQ(again.st_ino, scopes.st_ino) << "the same rule is not saved anew";
    EXPECT_EQ(plat::GetCrawlScopeRules().size(), 1u);

    info.version = u"2";
    ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
    ASSERT_EQ(plat::AddDefaultScopeRule(u"file:///x", true, 0), plat::S_OK);
    plat::SyncRootInfo read;
    ASSERT_TRUE(plat::GetSyncRootById(u"test!again", read));
    EXPECT_EQ(read.version, u"2");
    const auto rules = plat::GetCrawlScopeRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].followFlags, 0u);
    plat::UnregisterSyncRoot(u"test!again");
}

// --- Readers never see what was not fetched ------------------------------------------------

// A program that runs until its standard input closes, started with its
// output on a pipe; Ready() waits for its first line.
struct HeldProgram {
    pid_t pid = -1;
    int in = -1, out = -1;
    explicit HeldProgram(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int i[2], o[2];
        if (pipe(i) != 0 || pipe(o) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(i[0], 0);
            dup2(o[1], 1);
            close(i[1]);
            close(o[0]);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
    }
    bool Ready()
    {
        struct pollfd p = {out, POLLIN, 0};
        char c;
        return poll(&p, 1, 20000) == 1 && read(out, &c, 1) == 1;  // an interpreter may start slowly under load
    }
    ~HeldProgram()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// Reads a file n times through read(2), pread(2), a fresh mapping each
// time, or one mapping held across all reads, and prints how many reads
// differed from a reference file and how many failed.
const char *kRacingReader = R"(
import sys, os, mmap
path, ref, mode, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
want = open(ref, 'rb').read()
bad = errors = 0
held = None
if mode == 'held':
    f = open(path, 'rb')
    held = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    f.close()
for i in range(n):
    try:
        if held is not None:
            data = bytes(held)
        else:
            with open(path, 'rb') as f:
                if mode == 'read':
                    data = f.read()
                elif mode == 'pread':
                    data = b''.join(os.pread(f.fileno(), 65536, o) for o in range(0, len(want), 65536))
                else:
                    m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
                    data = bytes(m)
                    m.close()
        if data != want:
            bad += 1
    except OSError:
        errors += 1
print(bad, errors)
)";

TEST_F(CloudFilesTest, FileOpenElsewhereIsNotDehydrated)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string content = Pattern(5 * 4096, 20);
    std::string path = AddFile("open.bin", content);
    // Read-only: a writable open of ours would lift its mode for a moment.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    Connect();
    struct Holder {
        const char *name;
        std::vector<std::string> argv;
    };
    const char *mapper = "import mmap, sys\n"
                         "f = open(sys.argv[1], 'rb')\n"
                         "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
                         "f.close()\n"
                         "print('ready', flush=True)\n"
                         "sys.stdin.read()\n";
    const Holder holders[] = {
        {"descriptor", {"sh", "-c", "exec 3<\"$1\"; echo ready; cat >/dev/null", "sh", path}},
        {"mapping of a closed descriptor", {"python3", "-c", mapper, path}},
    };
    for (const Holder &holder : holders) {
        SCOPED_TRACE(holder.name);
        plat::FileHandle h = OpenPath(path);
        HandleCloser c{h};
        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        {
            HeldProgram held(holder.argv);
            ASSERT_TRUE(held.Ready());
            struct stat before {}, after {};
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::CF_E_IN_USE);
            EXPECT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(content.size()));
            // Nothing of the file changed under its reader.
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
            EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
            EXPECT_FALSE(plat::CfFileWatched(W(path)));
        }
        EXPECT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
        EXPECT_EQ(AllocatedBytes(path), 0);
    }
}

TEST_F(CloudFilesTest, ReadersRacingDehydrationGetTheFilesBytes)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string content = Pattern(256 * 1024, 21);
    std::string path = AddFile("race.bin", content);
    std::string ref = store_ + "/race.ref";
    WriteFileBytes(ref, content);
    Connect();
    for (const char *mode : {"read", "pread", "map", "held"}) {
        SCOPED_TRACE(mode);
        std::atomic<bool> done{false};
        std::atomic<int> freed{0};
        std::thread dehydrator([&] {
            plat::FileHandle h = OpenPath(path);
            HandleCloser c{h};
            while (!done) {
                if (plat::CfDehydratePlaceholder(h, 0, -1, 0) == plat::S_OK)
                    ++freed;
                std::this_thread::sleep_for(200us);
            }
        });
        std::string out;
        int status = RunProgram({"python3", "-c", kRacingReader, path, ref, mode, "40"}, &out);
        done = true;
        dehydrator.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(out, "0 0\n") << "wrong reads, failed reads";
        if (std::string(mode) != "held") {
            EXPECT_GT(freed.load(), 0);
        }
    }
}

// Readers that open, read a piece and close again, pausing between, while
// other threads free the same files: every read gives the file's bytes or
// fails, never zeros. VX_RACE_SECONDS makes it a soak.
const char *kPausingReader = R"(
import sys, os, mmap, random, time
refdir, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
paths = sys.argv[4:]
wants = [open(os.path.join(refdir, os.path.basename(p) + '.ref'), 'rb').read() for p in paths]
reads = bad = errors = 0
first = ''
longest = 0.0
end = time.monotonic() + seconds
rnd = random.Random(os.getpid())
while time.monotonic() < end:
    time.sleep(rnd.random() * 0.005)
    i = rnd.randrange(len(paths))
    want = wants[i]
    off = rnd.randrange(0, len(want), 4096)
    n = min(65536, len(want) - off)
    began = time.monotonic()
    try:
        with open(paths[i], 'rb') as f:
            if mode == 'pread':
                data = os.pread(f.fileno(), n, off)
            else:
                m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
                data = bytes(m[off:off + n])
                m.close()
        reads += 1
        longest = max(longest, time.monotonic() - began)
        if data != want[off:off + n]:
            bad += 1
            if not first:
                w = want[off:off+n]
                d = next((k for k in range(min(len(data), len(w))) if data[k] != w[k]), min(len(data), len(w)))
                first = '%s@%d len %d/%d firstdiff %d zeros %d/%d' % (os.path.basename(paths[i]), off, len(data), len(w), d, data.count(0), w.count(0))
    except OSError:
        errors += 1
print(reads, bad, errors, '%.3f' % longest, first)
)";

TEST_F(CloudFilesTest, PausingReadersNeverSeeZerosWhileFilesAreFreed)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const char *soak = std::getenv("VX_RACE_SECONDS");
    const std::string seconds = soak && *soak ? soak : "3";
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 8; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bin";
        const std::string content = Pattern(512 * 1024, 40 + i);
        paths.push_back(AddFile(name, content));
        WriteFileBytes(store_ + "/" + name + ".ref", content);
    }
    Connect();
    // Another process sets and clears the unpinned mark of one of the files
    // all along, as the attribute command does.
    const std::string stop = store_ + "/stop";
    plat::ProcessHandle pinner;
    ASSERT_TRUE(StartPinToggler(paths[0], stop, pinner));
    std::atomic<bool> done{false};
    std::atomic<int> freed{0};
    std::vector<std::thread> freers;
    for (unsigned t = 0; t < 4; ++t)
        freers.emplace_back([&, t] {
            unsigned n = t;
            while (!done) {
                plat::FileHandle h = OpenPath(paths[n++ % paths.size()]);
                HandleCloser c{h};
                if (plat::CfDehydratePlaceholder(h, 0, -1, 0) == plat::S_OK)
                    ++freed;
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (t + 1)));
            }
        });
    std::vector<std::string> outs(3);
    std::vector<std::thread> readers;
    const char *modes[] = {"pread", "pread", "map"};
    for (unsigned r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::vector<std::string> argv{"python3", "-c", kPausingReader, store_, modes[r], seconds};
            argv.insert(argv.end(), paths.begin(), paths.end());
            RunProgram(argv, &outs[r]);
        });
    for (auto &t : readers)
        t.join();
    done = true;
    for (auto &t : freers)
        t.join();
    WriteFileBytes(stop, "");
    EXPECT_EQ(pinner.Wait(10000), plat::WAIT_OBJECT_0);
    for (unsigned r = 0; r < 3; ++r) {
        unsigned long reads = 0, bad = 1, errors = 0;
        double longest = 0;
        ASSERT_GE(std::sscanf(outs[r].c_str(), "%lu %lu %lu %lf", &reads, &bad, &errors, &longest), 4) << outs[r];
        EXPECT_GT(reads, 0u);
        EXPECT_EQ(bad, 0u) << modes[r] << " reader: " << outs[r];
        // A fetch from memory takes milliseconds; a read held by another
        // file's dehydration waited for the kernel's lease-break time (45 s).
        EXPECT_LT(longest, 20.0) << modes[r] << " reader: " << outs[r];
        std::printf("%s reader: %s", modes[r], outs[r].c_str());
    }
    EXPECT_GT(freed.load(), 0);
    std::printf("freed %d times\n", freed.load());
}

// A fetch cut off by a crash of the program leaves bytes written but never
// recorded resident; the next connect of the root frees them, and a read
// fetches the file's bytes.
TEST_F(CloudFilesTest, BytesACutOffFetchLeftAreFreedWhenTheRootIsConnected)
{
    const std::string content = Pattern(256 * 1024, 61);
    const std::string path = AddFile("cut.bin", content);
    {
        // What the killed program's transfer wrote: no state records it.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            chmod(path.c_str(), 0600);
            fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(pwrite(fd, content.data(), 128 * 1024, 0), 128 * 1024);
        fsync(fd);
        close(fd);
    }
    ASSERT_GE(AllocatedBytes(path), 128 * 1024);
    Connect();
    EXPECT_EQ(AllocatedBytes(path), 0);
    EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
    ExpectCatReadsWhereReadsAreHeld(path, content);
}

// A state forged to record resident what is a hole is mended when the root
// is connected: the residency goes, and a read fetches the file's bytes. Also
// in small files, where the state's attribute block takes as much room as
// the data would.
TEST_F(CloudFilesTest, AStateResidentOverHolesIsMendedWhenTheRootIsConnected)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const size_t size : {size_t{4096}, size_t{3000}, size_t{128 * 1024}}) {
        const std::string content = Pattern(size, 63);
        const std::string path = AddFile("forged" + std::to_string(size) + ".bin", content);
        ASSERT_TRUE(vxtest::RecordResident(path, {{0, content.size()}})) << std::strerror(errno);
        ASSERT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(content.size()));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(lseek(fd, 0, SEEK_DATA), -1) << "a hole from end to end";
        close(fd);
        files.emplace_back(path, content);
    }
    Connect();
    for (const auto &[path, content] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, 0);
        ExpectCatReadsWhereReadsAreHeld(path, content);
    }
}

// A fully resident placeholder a program cuts raises no event: the layer
// learns of it at its next look at the file (the change watcher looks up the
// changed name), which stores the state clipped to the new size. The file
// reads what is left, and made longer again reads zeros past the cut, not
// fetched content.
TEST_F(CloudFilesTest, ACutOfAResidentPlaceholderClipsItsState)
{
    const std::string content = Pattern(256 * 1024, 31);
    const std::string path = AddFile("cut.bin", content);
    Connect();
    {
        plat::FileHandle h = OpenPath(path);
        HandleCloser c{h};
        ASSERT_EQ(plat::CfHydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    }
    ASSERT_EQ(RunProgram({"truncate", "-s", "100000", path}), 0);
    std::string out;
    RunProgram({"cat", path}, &out);
    EXPECT_TRUE(out == content.substr(0, 100000)) << out.size() << " bytes read";
    plat::FindData data;
    ASSERT_TRUE(plat::FindFileData(W(path), data));
    std::string bytes(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), plat::cfstate::kXattr, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.resize(static_cast<size_t>(n));
    plat::cfstate::State stored;
    ASSERT_TRUE(plat::cfstate::Decode(bytes, stored));
    EXPECT_EQ(stored.resident, (plat::cfstate::Ranges{{0, 100000}}));
    EXPECT_EQ(stored.contentEnd, 100000u);
    EXPECT_EQ(StdInfo(path).onDiskDataSize, 100000);

    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(content.size()), path}), 0);
    RunProgram({"cat", path}, &out);
    EXPECT_TRUE(out == content.substr(0, 100000) + std::string(content.size() - 100000, '\0'))
        << out.size() << " bytes read";
}

// A read served while this process is at its limit of open files: the one
// descriptor left goes to the read's event, none to the fetch's copies of
// the file. The read fails with EIO at once, not at the fetch's deadline, and
// once descriptors are to be had again the file reads its bytes.
TEST_F(CloudFilesTest, AReadWhenNoDescriptorIsLeftFailsAtOnce)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(20000, 41);
    const std::string path = AddFile("nofd.bin", content);
    Connect();
    // The reader, started before the limit is lowered: it reads once told
    // to and says how its read ended.
    int go[2], said[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    plat::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "read x; cat \"$0\" 2>&1 >/dev/null; echo \"status $?\"", path};
    options.stdinFd = go[0];
    options.stdoutFd = said[1];
    plat::ProcessHandle reader;
    ASSERT_TRUE(plat::SpawnProcess(options, reader));
    close(go[0]);
    close(said[1]);

    // A limit that leaves one descriptor number free below it.
    std::vector<int> free;
    for (int n = 0; free.size() < 2; ++n)
        if (fcntl(n, F_GETFD) < 0 && errno == EBADF)
            free.push_back(n);
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    struct rlimit low = files;
    low.rlim_cur = static_cast<rlim_t>(free[1]);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(write(go[1], "\n", 1), 1);
    struct pollfd answer{said[0], POLLIN, 0};
    const int ready = poll(&answer, 1, 45000);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    close(go[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; ready > 0 && (n = read(said[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(said[0]);
    reader.Wait(plat::INFINITE);
    EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
    EXPECT_NE(out.find("status 1"), std::string::npos) << out;
    // Well before the fetch's deadline (60 s): the read was not left waiting for it.
    EXPECT_LT(took, std::chrono::seconds(30));

    std::string again;
    RunProgram({"cat", path}, &again);
    EXPECT_TRUE(again == content) << again.size() << " bytes read";
}

// Placeholders made while their root is not connected carry no mark; the
// connect finds them all (more than one request of marks holds) and each is
// watched and reads its bytes. The reads are already held when the connect
// starts (a keeper, where one serves, runs before the files are made).
TEST_F(CloudFilesTest, PlaceholdersMadeBeforeTheConnectAreAllWatched)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    constexpr unsigned kFiles = 600;
    std::vector<std::string> paths;
    for (unsigned i = 0; i < kFiles; ++i)
        paths.push_back(AddFile("f" + std::to_string(i) + ".bin", Pattern(3000, 500 + i)));
    Connect();
    unsigned unwatched = 0;
    for (const std::string &path : paths)
        unwatched += plat::CfFileWatched(W(path)) ? 0 : 1;
    EXPECT_EQ(unwatched, 0u);
    for (unsigned i : {0u, kFiles / 2, kFiles - 1}) {
        std::string out;
        RunProgram({"cat", paths[i]}, &out);
        EXPECT_TRUE(out == Pattern(3000, 500 + i)) << paths[i];
    }
}

// A start through a keeper started fresh walks the root once. What was made
// before the keeper began its walk is found by that walk, which the connect
// takes instead of walking the root itself (a state that records resident
// what is a hole is mended then, and fetched); what this process made after
// the walk began may not be in it, and the connect walks the root. Either way
// every placeholder is watched and reads its bytes, and once the program is
// gone a read of one never fetched fails rather than give zeros.
TEST_F(CloudFilesTest, AStartThroughAFreshKeeperWalksTheRootOnce)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    if (geteuid() != 0)
        GTEST_SKIP() << "starting a keeper of its own takes root";
    const std::string keeper = VX_GUARD_PROGRAM;
    struct Case {
        const char *name;
        bool madeAfterTheKeeperStarted;
        uint64_t programWalks;
    };
    const Case cases[] = {{"made before the keeper started", false, 0}, {"made after it began its walk", true, 1}};
    constexpr unsigned kFiles = 300;
    for (size_t round = 0; round < std::size(cases); ++round) {
        const Case &c = cases[round];
        SCOPED_TRACE(c.name);
        plat::CfShutdownEngine();  // the calls below start a new engine, with a keeper of its own
        std::vector<std::string> paths;
        std::string mended, mendedSmall;
        auto make = [&] {
            for (unsigned i = 0; i < kFiles; ++i) {
                const std::string sub = "d" + std::to_string(i % 3), name = "f" + std::to_string(i) + ".bin";
                mkdir((root_ + "/" + sub).c_str(), 0755);
                paths.push_back(AddFile(sub + "/" + name, Pattern(3000 + i, 700 + i)));
                std::lock_guard<std::mutex> lock(provider_.mu);
                provider_.contents[WinName(sub + "\\" + name)] = Pattern(3000 + i, 700 + i);
            }
            mended = AddFile("mended.bin", Pattern(200000, 7));
            ASSERT_TRUE(vxtest::RecordResident(mended, {{0, 200000}}));  // over holes
            // As small as a block: its attribute's block stands where its data would.
            mendedSmall = AddFile("mended4k.bin", Pattern(4096, 8));
            ASSERT_TRUE(vxtest::RecordResident(mendedSmall, {{0, 4096}}));
        };
        if (!c.madeAfterTheKeeperStarted)
            make();
        const std::string folder = store_ + "/guard" + std::to_string(round);
        plat::SetCfGroupKeeper(keeper, folder);
        ASSERT_TRUE(plat::CfReadsIntercepted());
        ASSERT_TRUE(plat::CfGroupKept());
        if (c.madeAfterTheKeeperStarted)
            make();
        const uint64_t walksBefore = plat::CfRootWalks();
        Connect();
        EXPECT_EQ(plat::CfRootWalks() - walksBefore, c.programWalks);
        unsigned unwatched = 0;
        for (const std::string &path : paths)
            unwatched += plat::CfFileWatched(W(path)) ? 0 : 1;
        EXPECT_EQ(unwatched, 0u);
        EXPECT_TRUE(plat::CfFileWatched(W(mended)));
        for (unsigned i : {0u, kFiles / 2, kFiles - 1}) {
            std::string out;
            RunProgram({"cat", paths[i]}, &out);
            EXPECT_TRUE(out == Pattern(3000 + i, 700 + i)) << paths[i];
        }
        std::string out;
        RunProgram({"cat", mended}, &out);
        EXPECT_TRUE(out == Pattern(200000, 7)) << "a state that recorded holes resident read " << out.size() << " bytes";
        EXPECT_TRUE(plat::CfFileWatched(W(mendedSmall)));
        RunProgram({"cat", mendedSmall}, &out);
        EXPECT_TRUE(out == Pattern(4096, 8)) << "a small file's state that recorded a hole resident";

        ASSERT_EQ(plat::CfDisconnectSyncRoot(key_), plat::S_OK);
        key_ = 0;
        plat::CfShutdownEngine();
        out.clear();
        const int status = RunProgram({"cat", paths[1]}, &out);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(out.empty()) << "read " << out.size() << " bytes never fetched";
        // The keeper walked the root once, at its start.
        bool outlived = false;
        EXPECT_EQ(vxtest::EndKeeperCountingWalks(folder, &outlived), 1);
        EXPECT_FALSE(outlived) << "the keeper outlived its folder";
        RemoveTree(root_);
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    }
}

TEST_F(CloudFilesTest, PlaceholdersRemovedAndAddedAgainAreWatched)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    Connect();
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> paths;
        for (unsigned i = 0; i < 12; ++i)
            paths.push_back(AddFile("f" + std::to_string(i), Pattern(6000 + i, round * 100 + i)));
        // Half of them are read; the rest go unread, as a sync removes them.
        for (unsigned i = 0; i < paths.size(); ++i) {
            if ((i + round) % 2 == 0) {
                std::string out;
                RunProgram({"cat", paths[i]}, &out);
                EXPECT_TRUE(out == Pattern(6000 + i, round * 100 + i)) << paths[i];
            }
        }
        for (const std::string &p : paths)
            unlink(p.c_str());
    }
}

TEST_F(CloudFilesTest, PlaceholdersMadeThroughALinkToTheRootAreWatched)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    Connect();
    const std::string link = root_ + "-link";
    ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
    struct LinkRemover {
        std::string path;
        ~LinkRemover() { unlink(path.c_str()); }
    } remover{link};
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    // Made by a path outside the root as registered: the file is still
    // found under the root and read through the provider.
    const std::string content = Pattern(9000, 7);
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"linked.bin";
    e.fsMetadata.fileSize = static_cast<int64_t>(content.size());
    e.fileIdentity = "sub/linked.bin";
    e.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    ASSERT_EQ(plat::CfCreatePlaceholders(W(link + "/sub"), &e, 1, 0, nullptr), plat::S_OK);
    {
        std::lock_guard<std::mutex> lock(provider_.mu);
        provider_.contents[WinName("sub\\linked.bin")] = content;
    }
    const std::string path = root_ + "/sub/linked.bin";
    EXPECT_TRUE(plat::CfFileWatched(W(path)));
    std::string out;
    RunProgram({"cat", link + "/sub/linked.bin"}, &out);
    EXPECT_TRUE(out == content) << "output of " << out.size() << " bytes differs";
}

TEST_F(CloudFilesTest, CopyingToolsGetTheFilesBytes)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string other = "/dev/shm";  // another file system, for mv
    struct stat ost;
    bool haveOther = stat(other.c_str(), &ost) == 0 && S_ISDIR(ost.st_mode);
    std::string out = MakeTempDir("cfcopy");
    ASSERT_FALSE(out.empty());
    struct Copier {
        const char *name;
        std::function<std::vector<std::string>(const std::string &src, const std::string &dst)> argv;
        bool moves = false;
    };
    const Copier copiers[] = {
        {"cp", [](auto &s, auto &d) { return std::vector<std::string>{"cp", s, d}; }},
        {"cp sparse always", [](auto &s, auto &d) { return std::vector<std::string>{"cp", "--sparse=always", s, d}; }},
        {"cp sparse never", [](auto &s, auto &d) { return std::vector<std::string>{"cp", "--sparse=never", s, d}; }},
        {"cp reflink auto", [](auto &s, auto &d) { return std::vector<std::string>{"cp", "--reflink=auto", s, d}; }},
        {"cp -a", [](auto &s, auto &d) { return std::vector<std::string>{"cp", "-a", s, d}; }},
        {"install", [](auto &s, auto &d) { return std::vector<std::string>{"install", "-m", "644", s, d}; }},
        {"tar -S",
         [](auto &s, auto &d) {
             return std::vector<std::string>{"sh", "-c", "tar -S -cf - -C \"$(dirname \"$1\")\" \"$(basename \"$1\")\" | "
                                                         "tar -xOf - >\"$2\"", "sh", s, d};
         }},
        {"mv to another file system",
         [](auto &s, auto &d) { return std::vector<std::string>{"mv", s, d}; }, true},
    };
    std::string content = Pattern(300000, 22);
    Connect();
    int n = 0;
    for (const Copier &copier : copiers) {
        for (bool partly : {false, true}) {
            SCOPED_TRACE(std::string(copier.name) + (partly ? ", partly hydrated" : ", dehydrated"));
            if (copier.moves && !haveOther)
                continue;
            std::string name = "c" + std::to_string(n++) + ".bin";
            std::string src = AddFile(name, content);
            if (partly) {
                plat::FileHandle h = OpenPath(src);
                HandleCloser c{h};
                ASSERT_EQ(plat::CfHydratePlaceholder(h, 100000, 4096, 0), plat::S_OK);
            }
            std::string dst = (copier.moves ? other + "/vx-cfcopy-" + std::to_string(getpid()) + "-" : out + "/") + name;
            int status = RunProgram(copier.argv(src, dst));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            std::string copied;
            RunProgram({"cat", dst}, &copied);
            EXPECT_TRUE(copied == content) << "the copy differs";
            EXPECT_EQ(plat::CloudAttributesOfPath(dst.c_str(), nullptr), 0u) << "the copy claims to be a placeholder";
            unlink(dst.c_str());
        }
    }
    RemoveTree(out);
}

TEST_F(CloudFilesTest, BytesTheUserWroteAreNeverFetchedOver)
{
    std::string content = Pattern(3 * 4096, 23);
    std::string path = AddFile("w.bin", content);
    Connect();
    plat::FileHandle h = OpenPath(path);
    HandleCloser c{h};
    ASSERT_EQ(plat::CfHydratePlaceholder(h, 4096, 4096, 0), plat::S_OK);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "USER BYTES", 10, 5000), 10);
    close(fd);
    struct stat written;
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    provider_.mode = TestProvider::Mode::WholeFile;  // serves the optional range as well
    ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    std::string expected = content;
    expected.replace(5000, 10, "USER BYTES");
    std::string back(content.size(), '\0');
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_TRUE(back == expected);
    ExpectTimeAndState(path, written, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC, static_cast<int64_t>(content.size()));
}

TEST_F(CloudFilesTest, ProgramsWritingIntoAPlaceholderKeepTheirBytes)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string content = Pattern(200000, 24);
    std::string path = AddFile("dd.bin", content);
    provider_.mode = TestProvider::Mode::WholeFile;
    Connect();
    RunProgram({"sh", "-c", "printf 'USER BYTES' | dd of=\"$1\" bs=1 seek=70000 conv=notrunc status=none", "sh", path});
    struct stat written;
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    std::string out;
    RunProgram({"cat", path}, &out);
    std::string expected = content;
    expected.replace(70000, 10, "USER BYTES");
    EXPECT_TRUE(out == expected);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(StdInfo(path).inSyncState, plat::CF_IN_SYNC_STATE_NOT_IN_SYNC);
}

TEST_F(CloudFilesTest, CutPlaceholderReadsLikeACutFile)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    plat::SetCfFetchTimeoutMs(2000);
    std::string content = Pattern(300000, 25);
    struct Cut {
        const char *name;
        std::vector<std::string> argv;  // "%" stands for the file
        std::string expected;
    };
    const Cut cuts[] = {
        {"shorter", {"truncate", "-s", "100001", "%"}, content.substr(0, 100001)},
        {"longer", {"truncate", "-s", "+50000", "%"}, content + std::string(50000, '\0')},
        {"shorter by name",
         {"python3", "-c", "import os, sys; os.truncate(sys.argv[1], 100001)", "%"},
         content.substr(0, 100001)},
        {"longer by name",
         {"python3", "-c", "import os, sys; os.truncate(sys.argv[1], 350000)", "%"},
         content + std::string(50000, '\0')},
        {"shorter then longer by name",
         {"python3", "-c", "import os, sys; os.truncate(sys.argv[1], 100001); os.truncate(sys.argv[1], 350000)", "%"},
         content.substr(0, 100001) + std::string(249999, '\0')},
    };
    Connect();
    int n = 0;
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        std::string path = AddFile("t" + std::to_string(n++) + ".bin", content);
        std::vector<std::string> argv = cut.argv;
        std::replace(argv.begin(), argv.end(), std::string("%"), path);
        int status = RunProgram(argv);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int pass = 0; pass < 2; ++pass) {
            std::string out;
            status = RunProgram({"cat", path}, &out);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_TRUE(out == cut.expected) << "pass " << pass << ": " << out.size() << " bytes differ";
            // A new connection walks the root and marks what is not resident.
            plat::CfDisconnectSyncRoot(key_);
            key_ = 0;
            Connect();
        }
    }
}

TEST_F(CloudFilesTest, TarArchivesAPlaceholderWithoutComplaint)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    std::string content = Pattern(300000, 26);
    std::string path = AddFile("tar.bin", content);
    Connect();
    std::string archive = store_ + "/a.tar";
    int status = RunProgram({"tar", "-cf", archive, "-C", root_, "tar.bin"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tar exited with " << WEXITSTATUS(status);
    // The archive's member, extracted again: the bytes went in whole.
    std::string out;
    RunProgram({"tar", "-xOf", archive}, &out);
    EXPECT_TRUE(out == content);
}

// A fetch is recorded pending (resident, served from the page cache) and
// becomes resident for good with the flush that follows; a dehydration
// between takes pending ranges too.
TEST_F(CloudFilesTest, FetchedRangesAreResidentForGoodAfterTheFlush)
{
    const std::string content = Pattern(300000, 41);
    const std::string path = AddFile("flush.bin", content);
    const std::string other = AddFile("flush2.bin", content);
    Connect();
    for (const std::string &p : {path, other})
        ASSERT_EQ(plat::CfTestRead(W(p), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    plat::cfstate::State s;
    ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
    EXPECT_TRUE(plat::cfstate::FullyResident(s.resident, content.size()));
    EXPECT_FALSE(s.pending.empty());
    EXPECT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(content.size()));
    {
        plat::FileHandle h = OpenPath(other);
        HandleCloser c{h};
        ASSERT_EQ(plat::CfDehydratePlaceholder(h, 0, -1, 0), plat::S_OK);
    }
    plat::CfFlushFetchedData();
    ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(plat::cfstate::FullyResident(s.resident, content.size()));
    ASSERT_TRUE(plat::cfstate::ReadPath(other.c_str(), s));
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.resident.empty());
    EXPECT_EQ(StdInfo(other).onDiskDataSize, 0);
}

// A fetch cut off between a write and the time put back (its process
// killed) leaves bytes and the write's time; the next fetch puts back the
// time the placeholder was given, not the one it finds.
TEST_F(CloudFilesTest, AFetchCutOffByAKillGetsItsTimeBackWithTheNextFetch)
{
    const std::string content = Pattern(300000, 47);
    const std::string path = AddFile("cut.bin", content);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    Connect();
    // What the killed fetch left: the time it kept, some bytes, the write's time.
    int fd = plat::cfstate::OpenWritable(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(plat::cfstate::SetFetchTime(fd, before.st_mtim));
    ASSERT_EQ(pwrite(fd, content.data(), 65536, 0), 65536);
    close(fd);
    struct timespec left[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), left, 0), 0);
    ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
    // Once the fetch is over the kept time is gone: a program's write after
    // it is the file's own change.
    struct timespec kept;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool gone = false;
    for (int waited = 0; waited < 10000 && !gone; waited += 20) {
        gone = !plat::cfstate::GetFetchTime(fd, kept);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    close(fd);
}

// Storing the durable state moves the file's change time, which an archiver
// reading the file takes for a change of its content: while another
// descriptor of the file is open the fetched ranges stay pending (and
// resident), and they are made durable once it is closed.
TEST_F(CloudFilesTest, AFileOpenElsewhereIsSettledOnlyOnceItIsClosed)
{
    const std::string content = Pattern(300000, 43);
    const std::string path = AddFile("held.bin", content);
    Connect();
    // This process's own open raises no fetch, but counts as a reader; it is
    // made before the fetch, which a flush may follow at any moment.
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    struct stat atOpen, later;
    ASSERT_EQ(fstat(held, &atOpen), 0);
    plat::CfFlushFetchedData();
    plat::cfstate::State s;
    ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
    EXPECT_FALSE(s.pending.empty()) << "settled under an open descriptor";
    EXPECT_TRUE(plat::cfstate::FullyResident(s.resident, content.size()));
    ASSERT_EQ(fstat(held, &later), 0);
    EXPECT_EQ(later.st_ctim.tv_sec, atOpen.st_ctim.tv_sec);
    EXPECT_EQ(later.st_ctim.tv_nsec, atOpen.st_ctim.tv_nsec);
    close(held);
    bool settled = false;
    for (int waited = 0; waited < 20000 && !settled; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        settled = plat::cfstate::ReadPath(path.c_str(), s) && s.pending.empty();
    }
    EXPECT_TRUE(settled) << "still pending after the file was closed";
    EXPECT_TRUE(plat::cfstate::FullyResident(s.resident, content.size()));
}

// Another program's open of a file while its durable state is stored (the
// window the lease keeps others out of) waits for the store, a nonblocking
// open too (tar's and grep's are), instead of failing with EAGAIN; it then
// reads the file's bytes.
TEST_F(CloudFilesTest, ANonblockingOpenDuringTheSettleWaitsForIt)
{
    if (!NeedsReads())
        GTEST_SKIP() << "real reads are not intercepted here";
    const std::string content = Pattern(300000, 44);
    const std::string path = AddFile("settle.bin", content);
    Connect();
    ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
    bool waited = false;
    int status = -1;
    std::string out;
    std::thread reader;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    plat::SetCfTestStep([&](const char *step) {
        // Files of other tests may be settled in the same flush.
        if (std::string(step) != "settling" || reader.joinable() || !LeasedNow(st.st_ino))
            return;
        reader = std::thread([&] {
            status = ReadNonblocking(path, out);
        });
        for (int i = 0; i < 400 && !waited; ++i) {
            waited = LeaseBreaking();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    plat::CfFlushFetchedData();
    if (reader.joinable())
        reader.join();
    plat::SetCfTestStep({});
    EXPECT_TRUE(waited) << "the open never met the lease";
    EXPECT_EQ(status, 0) << "dd of the file failed";
    EXPECT_TRUE(out == content) << out.size() << " bytes";
    plat::cfstate::State s;
    ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
    EXPECT_TRUE(s.pending.empty()) << "not settled";
    EXPECT_TRUE(plat::cfstate::FullyResident(s.resident, content.size()));
    // Marked for the settle only: whole, its reads raise no events after it.
    EXPECT_FALSE(plat::CfFileWatched(W(path)));
}

// A fetch that ends without its bytes becoming resident (its reader gone,
// the provider failing after it staged them) leaves none of them allocated:
// the file's blocks are those of its resident ranges.
TEST_F(CloudFilesTest, AbandonedFetchesLeaveNoBytesBehind)
{
    const bool reads = NeedsReads();
    struct Case {
        const char *what;
        TestProvider::Mode mode;
        bool realReader;  // a cat killed while it waits, else a test read aborted
    };
    const Case cases[] = {
        {"staged, then failed", TestProvider::Mode::StageFail, false},
        {"staged, reader aborted", TestProvider::Mode::Stage, false},
        {"staged, reader killed", TestProvider::Mode::Stage, true},
    };
    Connect();
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.realReader && !reads) {
            GTEST_LOG_(INFO) << "real reads are not intercepted: " << c.what << " not tried";
            continue;
        }
        const std::string content = Pattern(2 << 20, 60 + static_cast<unsigned>(round));
        const std::string path = AddFile("gone" + std::to_string(round++) + ".bin", content);
        const int64_t before = AllocatedBytes(path);  // its attributes may take a block
        {
            std::lock_guard<std::mutex> lock(provider_.mu);
            provider_.mode = c.mode;
            provider_.staged = provider_.released = false;
            // The wait below is for this round's cancel: released before
            // it, the staged bytes would be acknowledged and the fetch done.
            provider_.cancels.clear();
        }
        auto staged = [&] { return provider_.staged; };
        if (c.realReader) {
            RunProgram({"cat", path}, nullptr, nullptr, [&](pid_t child) {
                EXPECT_TRUE(provider_.WaitFor(staged));
                kill(child, SIGKILL);
            });
            EXPECT_TRUE(provider_.WaitFor([&] { return !provider_.cancels.empty(); }));
        } else {
            plat::HRESULT hr = plat::S_OK;
            std::thread reader([&] {
                hr = plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t");
            });
            EXPECT_TRUE(provider_.WaitFor(staged));
            if (c.mode == TestProvider::Mode::Stage)
                plat::CfAbortTestReads(W(path));
            reader.join();
            EXPECT_TRUE(plat::Failed(hr));
        }
        provider_.Release();
        for (int waited = 0; waited < 5000 && provider_.running > 0; waited += 10)
            std::this_thread::sleep_for(10ms);
        // The last callback of the fetch ends just after the provider's code.
        for (int waited = 0; waited < 5000 && AllocatedBytes(path) > before; waited += 10) {
            plat::CfFlushFetchedData();
            std::this_thread::sleep_for(10ms);
        }
        plat::cfstate::State s;
        ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
        EXPECT_TRUE(s.resident.empty());
        EXPECT_EQ(AllocatedBytes(path), before);
    }
}

// A placeholder cut shorter (a truncate stores no state) has a state that
// matches the file: nothing resident nor fetchable past its new size, as
// read, and as stored by the next store.
TEST_F(CloudFilesTest, ACutPlaceholdersStateEndsAtItsSize)
{
    struct Case {
        const char *what;
        size_t size, fetched, cut;
    };
    const Case cases[] = {
        {"fully resident", 1413631, 1413631, 1000000},
        {"partly resident", 40000, 16384, 5000},
    };
    Connect();
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = AddFile("cut" + std::to_string(round++) + ".bin", Pattern(c.size, 70));
        ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(c.fetched), 0, 0, u"t"), plat::S_OK);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.cut)), 0);
        plat::cfstate::State s;
        ASSERT_TRUE(plat::cfstate::ReadPath(path.c_str(), s));
        EXPECT_LE(s.contentEnd, c.cut);
        EXPECT_EQ(plat::cfstate::Covered(s.resident, UINT64_MAX), c.cut);
        EXPECT_EQ(StdInfo(path).onDiskDataSize, static_cast<int64_t>(c.cut));
        // Stored again (a pin), the attribute itself says so.
        ASSERT_TRUE(plat::SetFileAttributes(W(path), plat::FILE_ATTRIBUTE_PINNED));
        std::string raw(4096, '\0');
        ssize_t n = getxattr(path.c_str(), plat::cfstate::kXattr, raw.data(), raw.size());
        ASSERT_GT(n, 0);
        raw.resize(static_cast<size_t>(n));
        ASSERT_TRUE(plat::cfstate::Decode(raw, s));
        EXPECT_LE(s.contentEnd, c.cut);
        EXPECT_EQ(plat::cfstate::Covered(s.resident, UINT64_MAX), c.cut);
    }
}

// --- Power loss ----------------------------------------------------------------------

// An ext4 image of its own, mounted through a loop device (root only).
struct LoopDrive {
    std::string image, dir;
    bool mounted = false;

    // "" when made and mounted, else why not.
    std::string Make(const std::string &folder)
    {
        image = folder + "/drive.img";
        dir = folder + "/drive";
        mkdir(dir.c_str(), 0755);
        int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0 || ftruncate(fd, 96 << 20) != 0)
            return "no image file";
        close(fd);
        if (RunProgram({"mkfs.ext4", "-q", "-F", image}) != 0)
            return "mkfs.ext4 failed or is missing";
        return Mount(true) ? "" : "the image cannot be mounted through a loop device";
    }
    // commit=1: the journal commits the state attributes within a second,
    // well before the page cache writes data back.
    bool Mount(bool quickCommit)
    {
        mounted = RunProgram({"mount", "-o", quickCommit ? "loop,commit=1" : "loop", image, dir}) == 0;
        return mounted;
    }
    bool Unmount()
    {
        for (int i = 0; i < 50 && mounted; ++i) {
            mounted = RunProgram({"umount", dir}) != 0;
            if (mounted)
                std::this_thread::sleep_for(100ms);
        }
        return !mounted;
    }
    // What a power loss leaves: the file system stops at once and its log
    // is not written out.
    bool PowerLoss()
    {
        constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);  // EXT4_IOC_SHUTDOWN
        uint32_t noLogFlush = 2;                                         // EXT4_GOING_FLAGS_NOLOGFLUSH
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = fd >= 0 && ioctl(fd, kShutdown, &noLogFlush) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    ~LoopDrive() { Unmount(); }
};

// Files read just before a power loss: after the drive is mounted again, no
// file is recorded resident over bytes that are not its own (its data may
// never have reached the disk; it must then be fetched again), whenever the
// loss came. VESSIX_TEST_POWER_LOSS_DELAYS lists the delays in seconds
// (default 0,1,5).
TEST_F(CloudFilesTest, FetchedDataSurvivesAPowerLossOrIsFetchedAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a loop image needs root";
    std::vector<int> delays{0, 1, 5};
    if (const char *list = std::getenv("VESSIX_TEST_POWER_LOSS_DELAYS"); list && *list) {
        delays.clear();
        for (const char *p = list; *p;) {
            delays.push_back(std::atoi(p));
            while (*p && *p != ',')
                ++p;
            if (*p == ',')
                ++p;
        }
    }
    const std::string home = root_;
    constexpr int kFiles = 40;
    for (int delay : delays) {
        SCOPED_TRACE("power loss " + std::to_string(delay) + " s after the reads");
        LoopDrive drive;
        const std::string why = drive.Make(store_);
        if (!why.empty())
            GTEST_SKIP() << why;
        root_ = drive.dir + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        plat::SyncRootInfo info;
        info.id = u"power!root";
        info.path = W(root_).Text();
        ASSERT_EQ(plat::RegisterSyncRoot(info), plat::S_OK);
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < kFiles; ++i) {
            std::string name = "p" + std::to_string(i) + ".bin";
            std::string content = Pattern(i == 0 ? 8 << 20 : 256 << 10, 100 + static_cast<unsigned>(i));
            files.emplace_back(AddFile(name, content), content);
        }
        Connect();
        for (auto &[path, content] : files)
            ASSERT_EQ(plat::CfTestRead(W(path), 0, static_cast<int64_t>(content.size()), 0, 0, u"t"), plat::S_OK);
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        ASSERT_TRUE(drive.PowerLoss());
        plat::CfDisconnectSyncRoot(key_);
        key_ = 0;
        plat::CfShutdownEngine();  // lets go of every descriptor on the drive
        ASSERT_TRUE(drive.Unmount());
        ASSERT_TRUE(drive.Mount(false));
        int resident = 0, wrong = 0;
        for (auto &[path, content] : files) {
            plat::cfstate::State s;
            if (!plat::cfstate::ReadPath(path.c_str(), s))
                continue;  // the placeholder's state never reached the disk
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (auto [a, b] : s.resident) {
                b = std::min<uint64_t>(b, content.size());
                std::string got(b - a, '\0');
                ssize_t n = pread(fd, got.data(), got.size(), static_cast<off_t>(a));
                bool same = n == static_cast<ssize_t>(got.size()) && got == content.substr(a, b - a);
                wrong += same ? 0 : 1;
                EXPECT_TRUE(same) << path << " records [" << a << ", " << b << ") resident over other bytes";
            }
            close(fd);
            resident += plat::cfstate::FullyResident(s.resident, content.size()) ? 1 : 0;
        }
        GTEST_LOG_(INFO) << "after " << delay << " s: " << resident << " of " << kFiles
                         << " files resident after the power loss, " << wrong << " ranges over other bytes";
        ASSERT_TRUE(drive.Unmount());
        ASSERT_EQ(plat::UnregisterSyncRoot(u"power!root"), plat::S_OK);
        root_ = home;
    }
}

}  // namespace cftest
