/*
 * Checks how the log's retention limits are read from the registry, and what setting up the
 * application log leaves on disk and on the console. Environment variables point the registry and
 * the home folder into temporary folders, so they have to be set before the code under test runs.
 * The retention tests store values, or none, and read both limits back through one call. The
 * set-up tests pass a temporary stream as the console, log some records, then read back that
 * stream, the CSV file or the file modes.
 */
#include "app/host/log/logsetup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "app/host/log/applogger.h"
#include "envguard.h"
#include "logtestfiles.h"
#include "platform/registry.h"

namespace {

// One registry type and byte string, stored under both value names alike, with the limit expected
// from each. REG_NONE marks the case in which neither value is written.
struct RetentionCase {
    const char *name;
    uint32_t type;
    std::string data;
    int files;     // expected maxLogFiles
    int sizeMB;    // expected maxLogFileSizeMB
};

// GoogleTest finds this overload through argument-dependent lookup and prints the case's name
// instead of the raw bytes of the struct.
void PrintTo(const RetentionCase &c, std::ostream *os)
{
    *os << c.name;
}

// Members are destroyed in reverse order, so env_ goes before the folder that its variable names.
class LogRetentionTest : public ::testing::TestWithParam<RetentionCase> {
protected:
    void SetUp() override { env_.Set("VESSIX_REGISTRY_DIR", dir_.Path()); }
    logtest::TempDir dir_;
    vxtest::EnvGuard env_;
};

TEST_P(LogRetentionTest, ValueIsTakenByTypeAndRange)
{
    const RetentionCase &c = GetParam();
    plat::RegKey key;
    ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix",
                                 plat::KEY_ALL_ACCESS, key),
              0u);
    // The key exists by now even when nothing is stored, so the Missing case covers a key without
    // values; an absent key has its own test below.
    if (c.type != plat::REG_NONE) {
        ASSERT_EQ(plat::RegSetValue(key, u"maxLogFiles", c.type, c.data), 0u);
        ASSERT_EQ(plat::RegSetValue(key, u"maxLogFileSizeMB", c.type, c.data), 0u);
    }
    const LogRetention r = ReadLogRetention();
    EXPECT_EQ(r.maxLogFiles, c.files);
    EXPECT_EQ(r.maxLogFileSizeMB, c.sizeMB);
    // The limit counts units of 1048576 bytes, and the cast makes the product 64 bits wide: 10
    // gives 10485760.
    EXPECT_EQ(r.MaxFileSize(), static_cast<uint64_t>(c.sizeMB) * 1048576u);
}

// The DWORD cases bracket the accepted range: 1 and 1000 are taken, while 0 and 1001 fall back to
// the defaults of 20 files and 10 MB. The type counts as much as the number: 30 is in range, yet
// as a string, a QWORD or two bytes of binary data it gives the defaults. The binary case passes
// its length because the data contains a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Registry, LogRetentionTest,
    ::testing::Values(RetentionCase{"StringThirty", plat::REG_SZ, plat::RegStringData(u"30"), 20, 10},
                      RetentionCase{"Dword1000", plat::REG_DWORD, plat::RegDwordData(1000), 1000, 1000},
                      RetentionCase{"Dword1", plat::REG_DWORD, plat::RegDwordData(1), 1, 1},
                      RetentionCase{"Dword0", plat::REG_DWORD, plat::RegDwordData(0), 20, 10},
                      RetentionCase{"Dword1001", plat::REG_DWORD, plat::RegDwordData(1001), 20, 10},
                      RetentionCase{"Qword30", plat::REG_QWORD, plat::RegQwordData(30), 20, 10},
                      RetentionCase{"ShortBinary", plat::REG_BINARY, std::string("\x1e\0", 2), 20, 10},
                      RetentionCase{"Missing", plat::REG_NONE, "", 20, 10}),
    [](const ::testing::TestParamInfo<RetentionCase> &info) { return std::string(info.param.name); });

TEST(LogRetentionKey, MissingKeyGivesDefaults)
{
    // Nothing creates the key in this fresh folder, so the read has to cope without it.
    logtest::TempDir dir;
    vxtest::EnvGuard env;
    env.Set("VESSIX_REGISTRY_DIR", dir.Path());
    const LogRetention r = ReadLogRetention();
    EXPECT_EQ(r.maxLogFiles, 20);
    EXPECT_EQ(r.maxLogFileSizeMB, 10);
}

class LogSetUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry gets a subfolder of its own, apart from the home folders that the tests
        // make beside it.
        env_.Set("VESSIX_REGISTRY_DIR", dir_ / "registry");
        console_ = std::tmpfile();
        ASSERT_NE(console_, nullptr);
    }
    void TearDown() override { std::fclose(console_); }
    // Returns everything written so far. The flush comes before the rewind so that buffered output
    // is included, and reading up to the end leaves the position there, so a second call returns
    // the whole text again.
    std::string Console()
    {
        std::fflush(console_);
        std::rewind(console_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0)
            out.append(buf, n);
        return out;
    }
    // Counts overlapping matches too, since the search resumes one character after the last hit:
    // "aa" is found twice in "aaa".
    static size_t Count(const std::string &text, const std::string &what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    logtest::TempDir dir_;
    vxtest::EnvGuard env_;
    FILE *console_ = nullptr;
    AppLogger logger_;
};

TEST_F(LogSetUpTest, FileInTheProfileFolderAndConsole)
{
    env_.Set("HOME", dir_ / "home");
    ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0700), 0);
    // Starts from a higher threshold, so the debug level expected below can only come from the
    // set-up.
    logger_.SetMaxSeverity(LOG_WARNING);
    SetUpAppLog(logger_, console_);
    EXPECT_EQ(logger_.MaxSeverity(), LOG_DEBUG);
    EXPECT_EQ(logger_.AppenderCount(), 2u);
    VXLOG_TO(logger_, LOG_DEBUG, nullptr) << "started";

    const auto rows = logtest::ParseCsv(dir_ / "home/.vessix/vessix.csv");
    // One record makes two rows. The record is the second, with its severity in column 2 and its
    // message in column 6, counted from zero.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], "DEBUG");
    EXPECT_EQ(rows[1][6], "started");
    const std::string console = Console();
    EXPECT_NE(console.find("DEBUG ["), std::string::npos) << console;
    EXPECT_NE(console.find("LogSetUpTest_FileInTheProfileFolderAndConsole_Test::TestBody@"), std::string::npos);
    EXPECT_NE(console.find("] started\n"), std::string::npos);
    EXPECT_EQ(console.find("Failed to create log folder"), std::string::npos);
    EXPECT_EQ(console.find("\x1b["), std::string::npos) << "no colours off a terminal";
}

// The console gets a record's control characters written out as the file
// does: one line per record, no escape sequence run on the terminal.
TEST_F(LogSetUpTest, ConsoleWritesControlCharactersOut)
{
    env_.Set("HOME", dir_ / "home");
    ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0700), 0);
    SetUpAppLog(logger_, console_);
    // A sequence that clears the screen, a line break that would start a forged second line, and a
    // bare control byte.
    VXLOG_TO(logger_, LOG_WARNING, nullptr) << "name\x1b[2J\nforged\x01";
    const std::string console = Console();
    // The doubled backslashes are literal text: the bytes appear as upper-case hex, and only the
    // last line break is a real one.
    EXPECT_NE(console.find("] name\\x1B[2J\\nforged\\x01\n"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_EQ(console.find('\x01'), std::string::npos) << console;
}

// The log records other programs' command lines: its folder and files are
// the user's alone whatever the umask, a folder left open by an earlier
// version included.
TEST_F(LogSetUpTest, FolderAndFileArePrivateWhateverTheUmask)
{
    // The umask belongs to the whole process, so a destructor restores it even when an ASSERT
    // leaves the test early. Under 022 a folder asked for with 0777 gets 0755 and a file asked for
    // with 0666 gets 0644, so the umask alone does not produce the modes expected below.
    struct UmaskReset {
        mode_t saved = umask(022);
        ~UmaskReset() { umask(saved); }
    } umaskReset;
    // In the first pass the set-up has to create the folder; in the second it finds one with mode
    // 0755 and must narrow it to 0700.
    for (const bool folderThere : { false, true }) {
        const std::string home = dir_ / (folderThere ? "home2" : "home1");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        if (folderThere) {
            ASSERT_EQ(mkdir((home + "/.vessix").c_str(), 0755), 0);
        }
        env_.Set("HOME", home);
        AppLogger logger;
        SetUpAppLog(logger, console_);
        VXLOG_TO(logger, LOG_INFO, nullptr) << "started";
        struct stat st {};
        ASSERT_EQ(stat((home + "/.vessix").c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those fails the check too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folderThere;
        ASSERT_EQ(stat((home + "/.vessix/vessix.csv").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << folderThere;
    }
    EXPECT_EQ(Console().find("Failed to create log folder"), std::string::npos) << Console();
}

TEST_F(LogSetUpTest, UncreatableFolderIsReportedOnce)
{
    {
        // A regular file takes the place of the home folder. No folder can be made beneath it, not
        // even by root, so the failure does not depend on who runs the test.
        std::ofstream file(dir_ / "plainfile");
        file << "not a folder";
    }
    env_.Set("HOME", dir_ / "plainfile");
    SetUpAppLog(logger_, console_);
    // Three records follow, so a report made for each record would be counted three times.
    for (int i = 0; i < 3; ++i)
        VXLOG_TO(logger_, LOG_INFO, nullptr) << "record " << i;

    const std::string console = Console();
    std::string folder;
    plat::WinPath winFolder;
    // The message shows the folder in its Windows form, so the expected path goes through the same
    // kind of conversion.
    ASSERT_TRUE(plat::ToWinPath(plat::PosixPath(dir_ / "plainfile/.vessix"), plat::DefaultStyle(), winFolder));
    ASSERT_TRUE(winFolder.ToUtf8(folder));
    EXPECT_EQ(Count(console, "Failed to create log folder "), 1u) << console;
    EXPECT_EQ(Count(console, "ERROR [" ), 1u);
    // ENOTDIR: the path is not found, Win32 error 3.
    EXPECT_NE(console.find("Failed to create log folder " + folder + " with 03 00 00 00\n"), std::string::npos)
        << console;
    // The console still gets its records when the file cannot be made.
    EXPECT_EQ(Count(console, "] record "), 3u);
}

} // namespace
