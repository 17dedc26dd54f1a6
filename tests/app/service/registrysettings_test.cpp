/*
 * Checks that settings saved through the QSettings objects that AppSettings() returns and values
 * in the platform layer's registry are two views of one store. Tests write on one side and read on
 * the other, closing the settings object or key in between, so that what is compared has passed
 * through the store. The fixture points the registry at a temporary directory before each test
 * body runs. One test also starts this same program again as a child process, which finds the same
 * store through the inherited environment.
 */
#include "app/service/registrysettings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/host/log/logsetup.h"
#include "envguard.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

// Path below CurrentUser; the settings side must resolve to this same key, or the raw reads and
// writes here would look at a different place.
constexpr char16_t kAppKey[] = u"Software\\Vantorix Software\\Vessix";

class RegistrySettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // its own registry directory.
        ASSERT_TRUE(dir_.isValid());
        env_.Set("VESSIX_REGISTRY_DIR", dir_.path().toStdString());
    }

    // Creates the key when it is absent and opens it otherwise, so a missing value shows up in the
    // later query and not here. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    plat::RegKey OpenAppKey()
    {
        plat::RegKey key;
        EXPECT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, kAppKey, plat::KEY_ALL_ACCESS, key), 0u);
        return key;
    }

    QTemporaryDir dir_;
    // Declared after dir_ and therefore destroyed first, while the directory still exists.
    vxtest::EnvGuard env_;
};

TEST_F(RegistrySettingsTest, ValuesWrittenThroughSettingsHaveTheirRegistryTypes)
{
    {
        auto s = AppSettings();
        s->setValue("maxLogFiles", 30);
        // 5,000,000,000 is above 4,294,967,295, the largest 32-bit value, so it needs a QWORD,
        // whereas 30 fits in a DWORD.
        s->setValue("quota", qlonglong(5'000'000'000));
        s->setValue("server", QStringLiteral("ssl:vcs.example:1666"));
        // The bytes c3 bc are UTF-8 for U+00FC, which must come back as one UTF-16 unit. The entry
        // with a space shows that lists are not split at blanks.
        s->setValue("workspaces", QStringList{"one", "two words", QString::fromUtf8("dr\xc3\xbc")});
        // The explicit length keeps the zero byte in the middle; without it the data would end
        // after the first byte.
        s->setValue("geometry", QByteArray("\x01\x00\xff", 3));
        s->setValue("autoStart", true);
        s->setValue("DownloadMonitor/columns", 4);
        s->sync();
        EXPECT_EQ(s->status(), QSettings::NoError);
    }
    const plat::RegKey key = OpenAppKey();
    plat::RegValue value;

    uint32_t dword = 0;
    EXPECT_EQ(plat::RegGetDword(key, u"maxLogFiles", dword), 0u);
    EXPECT_EQ(dword, 30u);
    uint64_t qword = 0;
    EXPECT_EQ(plat::RegGetQword(key, u"quota", qword), 0u);
    EXPECT_EQ(qword, 5'000'000'000u);
    std::u16string text;
    uint32_t type = 0;
    EXPECT_EQ(plat::RegGetString(key, u"server", text, &type), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_EQ(text, u"ssl:vcs.example:1666");
    std::vector<std::u16string> list;
    EXPECT_EQ(plat::RegGetMultiString(key, u"workspaces", list), 0u);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"one", u"two words", u"dr\u00fc"}));
    EXPECT_EQ(plat::RegQueryValue(key, u"geometry", value), 0u);
    EXPECT_EQ(value.type, plat::REG_BINARY);
    EXPECT_EQ(value.data, std::string("\x01\x00\xff", 3));
    // A boolean is stored as the text "true", not as a number.
    EXPECT_EQ(plat::RegGetString(key, u"autoStart", text, &type), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_EQ(text, u"true");

    // Groups are sub-keys.
    plat::RegKey group;
    ASSERT_EQ(plat::RegOpenKey(plat::RegistryHive::CurrentUser,
                               std::u16string(kAppKey) + u"\\DownloadMonitor", plat::KEY_READ, group),
              0u);
    EXPECT_EQ(plat::RegGetDword(group, u"columns", dword), 0u);
    EXPECT_EQ(dword, 4u);
}

TEST_F(RegistrySettingsTest, ValuesWrittenRawAreReadWithTheirTypes)
{
    {
        const plat::RegKey key = OpenAppKey();
        ASSERT_EQ(plat::RegSetDword(key, u"maxLogFileSizeMB", 0xFFFFFFFF), 0u);
        ASSERT_EQ(plat::RegSetQword(key, u"restartWindowStart", 133'000'000'000'000'000ull), 0u);
        ASSERT_EQ(plat::RegSetString(key, u"selectedTheme", u"dark"), 0u);
        ASSERT_EQ(plat::RegSetString(key, u"home", u"%USERPROFILE%", plat::REG_EXPAND_SZ), 0u);
        ASSERT_EQ(plat::RegSetMultiString(key, u"list", {u"a", u"b"}), 0u);
        ASSERT_EQ(plat::RegSetMultiString(key, u"emptyList", {}), 0u);
        ASSERT_EQ(plat::RegSetValue(key, u"blob", plat::REG_BINARY, std::string("\0z", 2)), 0u);
        ASSERT_EQ(plat::RegSetString(key, u"enabled", u"false"), 0u);
    }
    auto s = AppSettings();
    EXPECT_EQ(s->value("maxLogFileSizeMB").metaType().id(), QMetaType::Int);
    // A DWORD is read as a signed int, so 0xFFFFFFFF becomes -1.
    EXPECT_EQ(s->value("maxLogFileSizeMB").toInt(), -1);
    EXPECT_EQ(s->value("restartWindowStart").metaType().id(), QMetaType::LongLong);
    EXPECT_EQ(s->value("restartWindowStart").toLongLong(), 133'000'000'000'000'000ll);
    EXPECT_EQ(s->value("selectedTheme"), QVariant(QStringLiteral("dark")));
    // The expandable string comes back as written, with its variable name still in place.
    EXPECT_EQ(s->value("home"), QVariant(QStringLiteral("%USERPROFILE%")));
    EXPECT_EQ(s->value("list"), QVariant(QStringList{"a", "b"}));
    // An empty list must stay a list: an invalid QVariant, as for a missing value, would not
    // compare equal.
    EXPECT_EQ(s->value("emptyList"), QVariant(QStringList{}));
    EXPECT_EQ(s->value("blob"), QVariant(QByteArray("\0z", 2)));
    EXPECT_FALSE(s->value("enabled").toBool());
    EXPECT_FALSE(s->contains("missing"));
}

TEST_F(RegistrySettingsTest, EachSettingsObjectSeesTheStoreAsItIsNow)
{
    { auto s = AppSettings(); s->setValue("selectedLogLevel", 3); }
    {
        auto s = AppSettings();
        EXPECT_EQ(s->value("selectedLogLevel").toInt(), 3);
    }
    {
        const plat::RegKey key = OpenAppKey();
        ASSERT_EQ(plat::RegSetDword(key, u"selectedLogLevel", 5), 0u);
        ASSERT_EQ(plat::RegSetDword(key, u"addedRaw", 7), 0u);
    }
    {
        // The raw writes above went past QSettings, so a new object must return 5 and not the 3
        // that the previous one saw.
        auto s = AppSettings();
        EXPECT_EQ(s->value("selectedLogLevel").toInt(), 5);
        // Writing one value leaves what was changed beside it alone.
        s->setValue("other", 1);
    }
    const plat::RegKey key = OpenAppKey();
    uint32_t dword = 0;
    EXPECT_EQ(plat::RegGetDword(key, u"addedRaw", dword), 0u);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(plat::RegGetDword(key, u"selectedLogLevel", dword), 0u);
    EXPECT_EQ(dword, 5u);
}

TEST_F(RegistrySettingsTest, RemoveDeletesTheRegistryValue)
{
    { auto s = AppSettings(); s->setValue("a", 1); s->setValue("g/b", 2); }
    { auto s = AppSettings(); s->remove("a"); s->remove("g"); }
    const plat::RegKey key = OpenAppKey();
    plat::RegValue value;
    EXPECT_EQ(plat::RegQueryValue(key, u"a", value), plat::ERROR_FILE_NOT_FOUND);
    auto s = AppSettings();
    // allKeys also lists keys inside groups, so an empty result proves that g/b went away with its
    // group.
    EXPECT_TRUE(s->allKeys().isEmpty());
}

TEST_F(RegistrySettingsTest, RemovingAGroupRemovesItsKeyButNotItsNeighbours)
{
    {
        auto s = AppSettings();
        s->setValue("providers/gone/clientPath", QStringLiteral("c:\\gone"));
        s->setValue("providers/gone/hotfiles/1/value", QStringLiteral("//depot/x"));
        s->setValue("providers/kept/clientPath", QStringLiteral("c:\\kept"));
        s->setValue("top", 1);
    }
    {
        auto s = AppSettings();
        s->beginGroup("providers/gone");
        // An empty key removes everything in the current group, here providers/gone with its
        // nested hotfiles/1.
        s->remove(QString());
        s->endGroup();
    }
    // Opens without creating; OpenAppKey would bring back the very key whose absence is being
    // checked.
    auto exists = [](const std::u16string &sub) {
        plat::RegKey key;
        return plat::RegOpenKey(plat::RegistryHive::CurrentUser, std::u16string(kAppKey) + sub, plat::KEY_READ,
                                key) == 0u;
    };
    EXPECT_FALSE(exists(u"\\providers\\gone\\hotfiles\\1"));
    EXPECT_FALSE(exists(u"\\providers\\gone"));
    EXPECT_TRUE(exists(u"\\providers\\kept"));
    {
        auto s = AppSettings();
        s->remove("providers");
        s->remove("top");
    }
    // The application's own key stays, empty.
    EXPECT_FALSE(exists(u"\\providers"));
    EXPECT_TRUE(exists(u""));
}

TEST_F(RegistrySettingsTest, OtherTypesKeepTheirTypeThroughTheStore)
{
    { auto s = AppSettings(); s->setValue("size", QSize(800, 600)); s->setValue("ratio", 0.25); }
    auto s = AppSettings();
    EXPECT_EQ(s->value("size"), QVariant(QSize(800, 600)));
    EXPECT_DOUBLE_EQ(s->value("ratio").toDouble(), 0.25);
}

// One side of the restart below, run in a process of its own: "write"
// stores the download monitor's column widths, "read" reads them in a
// process that has not used their type before, as the next start does.
TEST(RegistrySettingsChildEntry, ColumnWidths)
{
    const char *mode = std::getenv("VX_SETTINGS_CHILD");
    if (!mode)
        GTEST_SKIP() << "started by the restart test";
    // No fixture runs here: the store is the parent's, found through the inherited
    // VESSIX_REGISTRY_DIR, which lets the "read" child see what the "write" child saved.
    auto s = AppSettings();
    s->beginGroup(QStringLiteral("monitor"));
    if (std::string(mode) == "write") {
        s->setValue(QStringLiteral("columnWidths"), QVariant::fromValue(QList<int>{301, 149}));
        s->sync();
        return;
    }
    const QVariant stored = s->value(QStringLiteral("columnWidths"));
    // Checked first because value<QList<int>>() yields an empty list when the stored type cannot
    // be converted.
    ASSERT_STREQ(stored.typeName(), "QList<int>");
    EXPECT_EQ(stored.value<QList<int>>(), (QList<int>{301, 149}));
}

std::string RegistrySettingsSelf()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero, so the string is built from the returned length; failure
    // gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Runs one side in a new process; its exit code and what it wrote to
// standard error.
int RunSettingsChild(vxtest::EnvGuard &env, const std::string &mode, const std::string &errors, std::string *said)
{
    env.Set("VX_SETTINGS_CHILD", mode);
    plat::SpawnOptions options;
    options.argv = {RegistrySettingsSelf(), "--gtest_filter=RegistrySettingsChildEntry.ColumnWidths"};
    // Opening with "w" empties the file, so each run reports only its own child's output.
    FILE *err = std::fopen(errors.c_str(), "w");
    options.stderrFd = err ? fileno(err) : -1;
    plat::ProcessHandle child;
    const bool spawned = plat::SpawnProcess(options, child);
    if (err)
        std::fclose(err);
    // Cleared once the child has started, so that the child entry test still skips itself in this
    // process.
    env.Unset("VX_SETTINGS_CHILD");
    if (!spawned)
        return -1;
    // After 30 seconds the child is ended with code 99, which the callers' comparison with 0
    // rejects. The second wait lets it finish before its exit code and output are read.
    if (child.Wait(30000) != plat::WAIT_OBJECT_0) {
        child.Terminate(99);
        child.Wait(plat::INFINITE);
    }
    uint32_t code = 0;
    child.GetExitCode(&code);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    *said = text.str();
    return static_cast<int>(code);
}

TEST_F(RegistrySettingsTest, ListsOfNumbersSurviveARestart)
{
    // A sharded run's settings would make a child skip the one test it runs.
    env_.Unset("GTEST_TOTAL_SHARDS");
    env_.Unset("GTEST_SHARD_INDEX");
    const std::string errors = dir_.path().toStdString() + "/child-errors";
    std::string said;
    ASSERT_EQ(RunSettingsChild(env_, "write", errors, &said), 0) << said;
    EXPECT_EQ(RunSettingsChild(env_, "read", errors, &said), 0) << said;
    // Qt prints this when it loads a variant whose type name is not registered, which is the risk
    // in a process that has not used QList<int> yet.
    EXPECT_EQ(said.find("unknown user type"), std::string::npos) << said;
}

TEST_F(RegistrySettingsTest, TheFormatServesDirectlyConstructedSettings)
{
    { auto s = AppSettings(); s->setValue("x", 9); }
    // Organisation and application name together must lead to the same key as kAppKey.
    QSettings direct(RegistrySettingsFormat(), QSettings::UserScope, "Vantorix Software", "Vessix");
    EXPECT_EQ(direct.value("x").toInt(), 9);
}

TEST_F(RegistrySettingsTest, LogRetentionWrittenThroughSettingsIsReadAtStart)
{
    {
        auto s = AppSettings();
        s->setValue("maxLogFiles", 30);
        s->setValue("maxLogFileSizeMB", 100);
    }
    LogRetention r = ReadLogRetention();
    EXPECT_EQ(r.maxLogFiles, 30);
    EXPECT_EQ(r.maxLogFileSizeMB, 100);
    // Saved as text, the value is not taken.
    { auto s = AppSettings(); s->setValue("maxLogFiles", QStringLiteral("30")); }
    r = ReadLogRetention();
    // The text "30" replaced the number 30, and the result is 20, not 30: only the stored type
    // made the difference.
    EXPECT_EQ(r.maxLogFiles, 20);
}

} // namespace
