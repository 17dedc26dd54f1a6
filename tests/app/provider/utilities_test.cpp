// Transfer-state reporting and the placeholder error line.

#include "app/provider/utilities.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cloudfilestesting.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "providerfixture.h"

namespace utilitiestest {

using providertest::ProviderWorld;

// Each test starts on a real, empty file with the recorded shell notices and properties cleared.
// Those recordings live outside the fixture, so without the clearing a count such as Notices()
// would include what an earlier test left.
class UtilitiesTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        plat::ClearRecordedShellChanges();
        plat::ClearShellProperties();
        file_ = Wide(base_ + "/f.bin");
        int fd = open((base_ + "/f.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    void TearDown() override
    {
        // A test that stops mid-transfer, at 50 of 100 say, never sends the finishing step that
        // drops the file's entry. The cache sits in Utilities and not in the fixture, so the entry
        // is dropped by hand.
        Utilities::DropTransferStateCache(file_);
        ProviderWorld::TearDown();
    }
    bool Property(const plat::PropertyKey &key, plat::PropertyValue &out)
    {
        return plat::ShellProperty(file_, key, out);
    }
    size_t Notices() { return plat::RecordedShellChanges().size(); }

    std::u16string file_;
    plat::CfCallbackInfo info_;  // no connection: only the shell side
};

// Nothing consumes the shell's change notices here: a long run keeps only
// the latest ones instead of one per file it ever touched.
TEST_F(UtilitiesTest, ShellNoticesKeepOnlyTheLatest)
{
    const int total = 20000;
    for (int i = 0; i < total; ++i)
        plat::SHChangeNotify(plat::SHCNE_UPDATEITEM, plat::SHCNF_PATHW, u"/n/" + Wide(std::to_string(i)));
    const std::vector<plat::ShellChangeNotice> kept = plat::RecordedShellChanges();
    ASSERT_GE(kept.size(), 1000u);
    EXPECT_LE(kept.size(), 10000u);
    // The kept notices must be the unbroken tail of the run, oldest first. With 10000 kept, entry
    // 0 has to be /n/10000 and the last one /n/19999.
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i].path1, u"/n/" + Wide(std::to_string(total - kept.size() + i)));
}

TEST_F(UtilitiesTest, FinishedStepWithoutEntryTouchesNothingInTheShell)
{
    // 100 of 100 is a finishing step, which has work to do only when an earlier step left an
    // entry. A file whose first report is already complete gets no status and no notice.
    Utilities::ApplyTransferStateToFile(file_.c_str(), info_, 100, 100, false);
    plat::PropertyValue v;
    EXPECT_FALSE(Property(plat::PKEY_SyncTransferStatus, v));
    EXPECT_EQ(Notices(), 0u);
    EXPECT_FALSE(Utilities::HasTransferState(file_));
}

TEST_F(UtilitiesTest, ProgressThenCompletion)
{
    Utilities::ApplyTransferStateToFile(file_.c_str(), info_, 100, 40, false);
    plat::PropertyValue v;
    ASSERT_TRUE(Property(plat::PKEY_StorageProviderTransferProgress, v));
    // The call takes the total before the completed bytes, while the property holds the completed
    // bytes first: 100, 40 goes in and {40, 100} comes out.
    EXPECT_EQ(v.ui8Vector, (std::vector<uint64_t>{40, 100}));
    ASSERT_TRUE(Property(plat::PKEY_SyncTransferStatus, v));
    EXPECT_EQ(v.ui4, 4u);
    EXPECT_TRUE(Utilities::HasTransferState(file_));
    ASSERT_EQ(Notices(), 1u);
    EXPECT_EQ(plat::RecordedShellChanges()[0].event, plat::SHCNE_UPDATEITEM);
    EXPECT_EQ(plat::RecordedShellChanges()[0].path1, file_);

    Utilities::ApplyTransferStateToFile(file_.c_str(), info_, 100, 100, false);
    ASSERT_TRUE(Property(plat::PKEY_SyncTransferStatus, v));
    EXPECT_EQ(v.ui4, 0u);
    ASSERT_TRUE(Property(plat::PKEY_StorageProviderTransferProgress, v));
    EXPECT_EQ(v.ui8Vector, (std::vector<uint64_t>{40, 100}));  // not written at the end
    EXPECT_EQ(Notices(), 2u);
    EXPECT_FALSE(Utilities::HasTransferState(file_));
}

TEST_F(UtilitiesTest, UnparsablePathLogsAndNotifies)
{
    // No such file is created, so setting its properties fails. The logged bytes are the HRESULT
    // low byte first: 02 00 07 80 is 0x80070002, file not found. The shell notice still goes out,
    // and no entry is left behind.
    std::u16string missing = Wide(base_ + "/missing.bin");
    Utilities::ApplyTransferStateToFile(missing.c_str(), info_, 100, 10, false);
    auto lines = LinesWith("Failed to Set Shell Transfer Progress for " + base_ + "/missing.bin with ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, provider_log::kError);
    EXPECT_EQ(lines[0].label, "Utilities::ApplyTransferStateToFile");
    EXPECT_NE(lines[0].text.find("(0x02 00 07 80)"), std::string::npos);
    EXPECT_EQ(Notices(), 1u);
    EXPECT_FALSE(Utilities::HasTransferState(missing));
}

TEST_F(UtilitiesTest, FailedProgressReportIsLoggedAndShellStillUpdated)
{
    info_.connectionKey = 987654;  // no such connection
    // The last argument asks for a report to the cloud files layer as well as the shell. That
    // report fails here on the unknown key, and the failure must not keep the status property from
    // being set.
    Utilities::ApplyTransferStateToFile(file_.c_str(), info_, 100, 50, true);
    EXPECT_EQ(LinesWith("Failed to CFS Set Transfer Progress for ").size(), 1u);
    plat::PropertyValue v;
    EXPECT_TRUE(Property(plat::PKEY_SyncTransferStatus, v));
}

// The callback is registered as a plain function pointer and can't capture anything, so it signals
// the test through these globals. fetchDone is read and written under the mutex.
std::mutex fetchDoneMutex;
std::condition_variable fetchDoneCv;
bool fetchDone = false;

// A fetch that reports its progress through the utility around its transfer;
// its second report carries a value taken before the first (as the keep-alive
// reporter's can, racing the writer).
void ReportingFetch(const plat::CfCallbackInfo *info, const plat::CfCallbackParameters *params)
{
    std::u16string path = std::u16string(info->volumeDosName) + info->normalizedPath;
    Utilities::ApplyTransferStateToFile(path.c_str(), *info, 4096, 1024, true);
    // 512 after 1024: the lower value must reach the cloud files layer as 1024.
    Utilities::ApplyTransferStateToFile(path.c_str(), *info, 4096, 512, true);
    std::string data(4096, 'd');
    plat::CfOperationInfo op;
    op.connectionKey = info->connectionKey;
    op.transferKey = info->transferKey;
    plat::CfOperationParameters p;
    // The buffer points into data, which lives until this function returns and so outlasts the
    // transfer call. The 4096 bytes cover the whole placeholder, so one transfer completes the
    // read.
    p.buffer = data.data();
    p.length = 4096;
    plat::CfExecute(&op, &p);
    Utilities::ApplyTransferStateToFile(path.c_str(), *info, 4096, 4096, true);
    // Set after the last report, so a test that sees the flag also finds all three reports
    // recorded.
    std::lock_guard<std::mutex> lock(fetchDoneMutex);
    fetchDone = true;
    fetchDoneCv.notify_all();
}

TEST_F(UtilitiesTest, ProgressReachesTheCloudFilesLayer)
{
    std::string root = base_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    plat::SyncRootInfo reg;
    reg.id = u"utilities!root";
    reg.path = Wide(root);
    ASSERT_EQ(plat::RegisterSyncRoot(reg), plat::S_OK);
    plat::CfPlaceholderCreateInfo e;
    e.relativeFileName = u"p.bin";
    e.fsMetadata.fileSize = 4096;
    ASSERT_EQ(plat::CfCreatePlaceholders(plat::WinPath(Wide(root)), &e, 1, 0, nullptr), plat::S_OK);
    // No length is passed along with the table; the CF_CALLBACK_TYPE_NONE entry marks its end.
    plat::CfCallbackRegistration table[] = {{plat::CF_CALLBACK_TYPE_FETCH_DATA, &ReportingFetch},
                                            {plat::CF_CALLBACK_TYPE_NONE, nullptr}};
    plat::CfConnectionKey key = 0;
    ASSERT_EQ(plat::CfConnectSyncRoot(plat::WinPath(Wide(root)), table, nullptr, 0, &key), plat::S_OK);
    plat::CfClearRecordedProgress();
    {
        std::lock_guard<std::mutex> lock(fetchDoneMutex);
        fetchDone = false;  // a repeated run waits for its own fetch
    }
    EXPECT_EQ(plat::CfTestRead(plat::WinPath(Wide(root + "/p.bin")), 0, 4096, 0, 0, u"t"), plat::S_OK);
    {
        // The read ends with the transfer; the callback reports once more after it.
        std::unique_lock<std::mutex> lock(fetchDoneMutex);
        ASSERT_TRUE(fetchDoneCv.wait_for(lock, std::chrono::seconds(5), [] { return fetchDone; }));
    }
    auto reports = plat::CfRecordedProgress(root + "/p.bin");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], (std::pair<int64_t, int64_t>{1024, 4096}));
    EXPECT_EQ(reports[1], (std::pair<int64_t, int64_t>{1024, 4096}));  // progress never goes back
    EXPECT_EQ(reports[2], (std::pair<int64_t, int64_t>{4096, 4096}));
    EXPECT_FALSE(Utilities::HasTransferState(Wide(root) + u"\\p.bin"));
    EXPECT_EQ(plat::CfDisconnectSyncRoot(key), plat::S_OK);
}

TEST_F(UtilitiesTest, LogPlaceholderErrorWritesTheSystemText)
{
    // Sets the code that LogPlaceholderError picks up as the last error, so no other call may come
    // between the two.
    plat::SetLastError(plat::ERROR_ACCESS_DENIED);
    Utilities::LogPlaceholderError(u"C:\\ws\\a.txt");
    auto lines = LinesWith("Failed to get handle on file placeholder for C:\\ws\\a.txt with ");
    ASSERT_EQ(lines.size(), 1u);
    // The system text brings its own line end, which stays in the line ahead of the code. The code
    // is the four bytes of 5, low byte first.
    EXPECT_EQ(lines[0].text,
              "Failed to get handle on file placeholder for C:\\ws\\a.txt with Access is denied.\r\n (0x05 00 00 00)");
    EXPECT_EQ(lines[0].label, "Utilities::LogPlaceholderError");
}

}  // namespace utilitiestest
