// Folder change reading: the records a read delivers for real changes made in
// a temporary folder tree (names, moves, attributes, folders made later),
// the record layout, the filter and the subtree switch, records kept across
// a small buffer, cancellation, a dropped batch and a watched folder that is
// deleted.

#include "platform/dirchanges.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/path.h"
#include "platform/text.h"

namespace dirchanges_test {

struct Record {
    uint32_t action;
    std::string name;
    bool operator==(const Record &o) const { return action == o.action && name == o.name; }
};

void PrintTo(const Record &r, std::ostream *os) { *os << r.action << ":" << r.name; }

class DirChangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-dirchanges-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
        Touch("sub/old");
        event_ = plat::CreateEvent(false, false);
        op_.event = event_;
    }
    void TearDown() override
    {
        if (dir_)
            plat::CloseDirectoryForChanges(dir_);
        plat::CloseEvent(event_);
        (void)!std::system(("rm -rf '" + root_ + "'").c_str());
    }

    void Touch(const std::string &rel)
    {
        int fd = open((root_ + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    void Open()
    {
        dir_ = plat::OpenDirectoryForChanges(plat::WinPath(plat::Utf8ToUtf16Lenient(root_)));
        ASSERT_NE(dir_, nullptr) << plat::GetLastError();
    }

    // Starts a read.
    void Start(bool subtree = true, uint32_t filter = kNamesAndAttributes, uint32_t size = sizeof(buffer_))
    {
        ASSERT_TRUE(plat::ReadDirectoryChanges(dir_, buffer_, size, subtree, filter, &op_));
    }

    // Waits for the running read and decodes it; false on failure or time-out.
    bool Finish(std::vector<Record> &out, uint32_t *bytes = nullptr, uint32_t timeoutMs = 3000)
    {
        plat::Event *events[1] = {event_};
        if (plat::WaitForEvents(events, 1, timeoutMs) != plat::WAIT_OBJECT_0)
            return false;
        uint32_t got = 0;
        if (!plat::GetDirectoryChangesResult(dir_, &op_, &got, false))
            return false;
        if (bytes)
            *bytes = got;
        for (uint32_t at = 0; got > 0;) {
            EXPECT_EQ(at % 4, 0u);
            const auto *r = reinterpret_cast<const plat::FileNotifyInformation *>(buffer_ + at);
            std::u16string name(r->fileName, r->fileNameLength / 2);
            out.push_back({r->action, plat::Utf16ToUtf8Lenient(name)});
            if (r->nextEntryOffset == 0)
                break;
            at += r->nextEntryOffset;
        }
        return true;
    }

    // Reads until want was delivered in order (other records may come in
    // between) or the changes stop.
    std::vector<Record> ReadUntil(const std::vector<Record> &want, bool subtree = true,
                                  uint32_t filter = kNamesAndAttributes)
    {
        std::vector<Record> all;
        for (;;) {
            Start(subtree, filter);
            std::vector<Record> got;
            if (!Finish(got, nullptr, 300)) {
                plat::CancelDirectoryChanges(dir_, &op_);
                uint32_t ignored;
                plat::GetDirectoryChangesResult(dir_, &op_, &ignored, true);
                return all;
            }
            all.insert(all.end(), got.begin(), got.end());
            size_t matched = 0;
            for (const Record &r : all)
                if (matched < want.size() && r == want[matched])
                    ++matched;
            if (matched == want.size())
                return all;
        }
    }

    static constexpr uint32_t kNamesAndAttributes = plat::FILE_NOTIFY_CHANGE_FILE_NAME |
                                                    plat::FILE_NOTIFY_CHANGE_DIR_NAME |
                                                    plat::FILE_NOTIFY_CHANGE_ATTRIBUTES;

    std::string root_;
    plat::DirChangeHandle dir_ = nullptr;
    plat::Event *event_ = nullptr;
    plat::Overlapped op_;
    alignas(8) uint8_t buffer_[4096];
};

::testing::AssertionResult Contains(const std::vector<Record> &got, const Record &want)
{
    for (const Record &r : got)
        if (r == want)
            return ::testing::AssertionSuccess();
    std::string all;
    for (const Record &r : got)
        all += std::to_string(r.action) + ":" + r.name + " ";
    return ::testing::AssertionFailure() << "missing " << want.action << ":" << want.name << " in " << all;
}

TEST_F(DirChangesTest, NamesMovesAndAttributesInTheSubtree)
{
    Open();
    Start();  // the first subtree read puts the folders below under watch
    Touch("top");
    Touch("sub/new");
    ASSERT_EQ(rename((root_ + "/sub/old").c_str(), (root_ + "/sub/renamed").c_str()), 0);
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));
    const Record renamed{plat::FILE_ACTION_RENAMED_NEW_NAME, "sub\\renamed"};
    if (got.empty() || !(got.back() == renamed)) {
        std::vector<Record> more = ReadUntil({renamed});
        got.insert(got.end(), more.begin(), more.end());
    }
    // The attribute change comes after "top" was reported, so its attributes
    // were looked at before it: a file's attributes are those the reader finds
    // when it reports the name, and a change that lands before then is part
    // of what it finds.
    Start();
    ASSERT_EQ(chmod((root_ + "/top").c_str(), 0444), 0);  // read-only: an attribute change
    ASSERT_EQ(unlink((root_ + "/top").c_str()), 0);
    const Record removed{plat::FILE_ACTION_REMOVED, "top"};
    ASSERT_TRUE(Finish(got));
    if (got.empty() || !(got.back() == removed)) {
        std::vector<Record> more = ReadUntil({removed});
        got.insert(got.end(), more.begin(), more.end());
    }
    std::vector<Record> want = {{plat::FILE_ACTION_ADDED, "top"},
                                {plat::FILE_ACTION_ADDED, "sub\\new"},
                                {plat::FILE_ACTION_RENAMED_OLD_NAME, "sub\\old"},
                                renamed,
                                {plat::FILE_ACTION_MODIFIED, "top"},
                                removed};
    EXPECT_EQ(got, want);
}

// Windows reports an attribute change when the file attributes change: new
// times or another extended attribute on a file whose attributes were seen
// are no attribute change, its read-only state is.
TEST_F(DirChangesTest, OnlyAChangeOfTheFileAttributesIsAnAttributeChange)
{
    Open();
    Start();
    Touch("calm");
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));  // its attributes were seen with its name
    EXPECT_EQ(got, (std::vector<Record>{{plat::FILE_ACTION_ADDED, "calm"}}));
    got.clear();
    Start();
    const std::string calm = root_ + "/calm";
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, calm.c_str(), times, 0), 0);
    ASSERT_EQ(setxattr(calm.c_str(), "user.test", "1", 1, 0), 0);
    ASSERT_EQ(chmod(calm.c_str(), 0444), 0);
    ASSERT_EQ(chmod(calm.c_str(), 0444), 0);  // the same again: nothing new
    Touch("end");
    ASSERT_TRUE(Finish(got));
    const Record end{plat::FILE_ACTION_ADDED, "end"};
    if (got.empty() || !(got.back() == end)) {
        std::vector<Record> more = ReadUntil({end});
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, (std::vector<Record>{{plat::FILE_ACTION_MODIFIED, "calm"}, end}));
}

// A folder made after the read began is watched too; what was made in it
// before its watch was in place is reported as added.
// A file made unnamed in the folder (as a placeholder is, before it is
// linked) is no entry of it: its writes and attribute changes are not
// reported, its link is, once, as an addition; a file really named like an
// unnamed one ("#123") is reported as any other.
TEST_F(DirChangesTest, AFileMadeUnnamedIsReportedOnlyOnceLinked)
{
    Open();
    Start();
    int fd = open(root_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        GTEST_SKIP() << "no unnamed files on this file system";
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    ASSERT_EQ(fsetxattr(fd, "user.test", "1", 1, 0), 0);
    ASSERT_EQ(fchmod(fd, 0444), 0);
    ASSERT_EQ(linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, (root_ + "/made").c_str(),
                     AT_SYMLINK_FOLLOW),
              0);
    close(fd);
    Touch("#123");
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));
    const Record last{plat::FILE_ACTION_ADDED, "#123"};
    if (got.empty() || !(got.back() == last)) {
        std::vector<Record> more = ReadUntil({last});
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, (std::vector<Record>{{plat::FILE_ACTION_ADDED, "made"}, last}));
}

TEST_F(DirChangesTest, FolderMadeLaterIsWatchedWithWhatItAlreadyHolds)
{
    Open();
    Start();
    ASSERT_EQ(mkdir((root_ + "/fresh").c_str(), 0755), 0);
    Touch("fresh/early");
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));
    std::vector<Record> more = ReadUntil({{plat::FILE_ACTION_ADDED, "fresh\\early"}});
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "fresh"}));
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "fresh\\early"}));
    // And a change made well after it.
    Touch("fresh/late");
    got = ReadUntil({{plat::FILE_ACTION_ADDED, "fresh\\late"}});
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "fresh\\late"}));
}

TEST_F(DirChangesTest, MovesOutOfAndIntoTheTreeAreRemovalsAndAdditions)
{
    const std::string outside = root_ + "-outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    int fd = open((outside + "/in").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    Open();
    Start();
    ASSERT_EQ(rename((root_ + "/sub/old").c_str(), (outside + "/old").c_str()), 0);
    ASSERT_EQ(rename((outside + "/in").c_str(), (root_ + "/sub/in").c_str()), 0);
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));
    std::vector<Record> more = ReadUntil({{plat::FILE_ACTION_ADDED, "sub\\in"}});
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, (std::vector<Record>{{plat::FILE_ACTION_REMOVED, "sub\\old"}, {plat::FILE_ACTION_ADDED, "sub\\in"}}));
    (void)!std::system(("rm -rf '" + outside + "'").c_str());
}

TEST_F(DirChangesTest, WithoutSubtreeOnlyTheFolderItselfAndFilterApplies)
{
    Open();
    Start(false, plat::FILE_NOTIFY_CHANGE_FILE_NAME);
    Touch("sub/ignored");
    ASSERT_EQ(mkdir((root_ + "/folder").c_str(), 0755), 0);  // a folder name: filtered out
    ASSERT_EQ(setxattr((root_ + "/sub/old").c_str(), "user.test", "1", 1, 0), 0);
    Touch("seen");
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got));
    EXPECT_EQ(got, (std::vector<Record>{{plat::FILE_ACTION_ADDED, "seen"}}));
}

// Records that do not fit one buffer are delivered by the next read.
TEST_F(DirChangesTest, SmallBufferKeepsTheRestForTheNextRead)
{
    Open();
    for (int i = 0; i < 5; ++i)
        Touch("file" + std::to_string(i));  // root changes count from the open on
    std::vector<Record> all;
    for (int reads = 0; reads < 5 && all.size() < 5; ++reads) {
        Start(true, kNamesAndAttributes, 32);  // one record of a five-letter name at most
        uint32_t bytes = 0;
        std::vector<Record> got;
        ASSERT_TRUE(Finish(got, &bytes));
        EXPECT_EQ(got.size(), 1u);
        EXPECT_LE(bytes, 32u);
        all.insert(all.end(), got.begin(), got.end());
    }
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(all[i], (Record{plat::FILE_ACTION_ADDED, "file" + std::to_string(i)}));
}

TEST_F(DirChangesTest, PendingCancelledAndSecondReadRefused)
{
    Open();
    Start();
    uint32_t bytes = 7;
    EXPECT_FALSE(plat::GetDirectoryChangesResult(dir_, &op_, &bytes, false));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_INCOMPLETE);
    plat::Overlapped other;
    EXPECT_FALSE(plat::ReadDirectoryChanges(dir_, buffer_, sizeof buffer_, true, kNamesAndAttributes, &other));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(plat::CancelDirectoryChanges(dir_, &op_));
    EXPECT_TRUE(plat::IsEventSignalled(event_));
    EXPECT_FALSE(plat::GetDirectoryChangesResult(dir_, &op_, &bytes, true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(plat::CancelDirectoryChanges(dir_, &op_));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_FOUND);
}

TEST_F(DirChangesTest, DroppedBatchIsAnEmptyRead)
{
    Open();
    Touch("before");
    plat::InjectDirectoryChangesOverflow();
    Start();
    uint32_t bytes = 99;
    std::vector<Record> got;
    ASSERT_TRUE(Finish(got, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(got.empty());
    // Reading goes on afterwards.
    Touch("after");
    got = ReadUntil({{plat::FILE_ACTION_ADDED, "after"}});
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "after"}));
    EXPECT_FALSE(Contains(got, {plat::FILE_ACTION_ADDED, "before"}));
}

TEST_F(DirChangesTest, DeletedWatchedFolderFailsTheReadWithAccessDenied)
{
    Open();
    Start();
    (void)!std::system(("rm -rf '" + root_ + "'").c_str());
    // The removals inside come first; then the folder itself is gone.
    for (int reads = 0; reads < 5; ++reads) {
        plat::Event *events[1] = {event_};
        ASSERT_EQ(plat::WaitForEvents(events, 1, 3000), plat::WAIT_OBJECT_0);
        uint32_t bytes = 0;
        if (!plat::GetDirectoryChangesResult(dir_, &op_, &bytes, false)) {
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
            // Every later read fails the same way.
            Start();
            ASSERT_EQ(plat::WaitForEvents(events, 1, 3000), plat::WAIT_OBJECT_0);
            EXPECT_FALSE(plat::GetDirectoryChangesResult(dir_, &op_, &bytes, false));
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
            return;
        }
        Start();
    }
    FAIL() << "the read never failed";
}

TEST_F(DirChangesTest, OpenFailures)
{
    struct Case {
        std::string path;
        uint32_t error;
    };
    Touch("file");
    const Case cases[] = {{root_ + "/missing", plat::ERROR_FILE_NOT_FOUND},
                          {root_ + "/missing/deeper", plat::ERROR_PATH_NOT_FOUND},
                          {root_ + "/file", plat::ERROR_DIRECTORY}};
    for (const Case &c : cases) {
        EXPECT_EQ(plat::OpenDirectoryForChanges(plat::WinPath(plat::Utf8ToUtf16Lenient(c.path))), nullptr) << c.path;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.path;
    }
}

}  // namespace dirchanges_test

namespace dirchanges_test {

// Files made in a new folder as fast as possible while its watch is being
// placed: each one is reported, whether by its own event or by the look into
// the folder when the watch was placed.
TEST_F(DirChangesTest, EveryFileOfAFreshlyFilledFolderIsReported)
{
    Open();
    Start();
    std::set<std::string> want;
    for (int round = 0; round < 5; ++round) {
        const std::string dir = "r" + std::to_string(round);
        ASSERT_EQ(mkdir((root_ + "/" + dir).c_str(), 0755), 0);
        for (int i = 0; i < 300; ++i) {
            Touch(dir + "/f" + std::to_string(i));
            want.insert(dir + "\\f" + std::to_string(i));
        }
    }
    std::set<std::string> got;
    std::vector<Record> records;
    ASSERT_TRUE(Finish(records));
    for (;;) {
        for (const Record &r : records)
            got.insert(r.name);
        records.clear();
        Start();
        if (!Finish(records, nullptr, 300))
            break;
    }
    plat::CancelDirectoryChanges(dir_, &op_);
    std::vector<std::string> missing;
    for (const std::string &name : want)
        if (!got.count(name))
            missing.push_back(name);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
}

}  // namespace dirchanges_test

namespace dirchanges_test {

// A folder made and filled between the open and the first subtree read: its
// files are reported with it (the watcher's reader issues its first read
// some time after the open).
TEST_F(DirChangesTest, FolderFilledBeforeTheFirstReadIsReportedWhole)
{
    Open();
    ASSERT_EQ(mkdir((root_ + "/early").c_str(), 0755), 0);
    Touch("early/one");
    Touch("early/two");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the folder's own event taken first
    std::vector<Record> got = ReadUntil({{plat::FILE_ACTION_ADDED, "early\\two"}});
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "early"}));
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "early\\one"}));
    EXPECT_TRUE(Contains(got, {plat::FILE_ACTION_ADDED, "early\\two"}));
}

}  // namespace dirchanges_test
