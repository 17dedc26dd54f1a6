#include "app/service/registrysettings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include "app/host/log/logsetup.h"
#include "envguard.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kAppKey[] = u"Software\\Vantorix Software\\Vessix";

class RegistrySettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        env_.Set("VESSIX_REGISTRY_DIR", dir_.path().toStdString());
    }

    plat::RegKey OpenAppKey()
    {
        plat::RegKey key;
        EXPECT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, kAppKey, plat::KEY_ALL_ACCESS, key), 0u);
        return key;
    }

    QTemporaryDir dir_;
    vxtest::EnvGuard env_;
};

TEST_F(RegistrySettingsTest, ValuesWrittenThroughSettingsHaveTheirRegistryTypes)
{
    {
        auto s = AppSettings();
        s->setValue("maxLogFiles", 30);
        s->setValue("quota", qlonglong(5'000'000'000));
        s->setValue("server", QStringLiteral("ssl:vcs.example:1666"));
        s->setValue("workspaces", QStringList{"one", "two words", QString::fromUtf8("dr\xc3\xbc")});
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
    EXPECT_EQ(s->value("maxLogFileSizeMB").toInt(), -1);
    EXPECT_EQ(s->value("restartWindowStart").metaType().id(), QMetaType::LongLong);
    EXPECT_EQ(s->value("restartWindowStart").toLongLong(), 133'000'000'000'000'000ll);
    EXPECT_EQ(s->value("selectedTheme"), QVariant(QStringLiteral("dark")));
    EXPECT_EQ(s->value("home"), QVariant(QStringLiteral("%USERPROFILE%")));
    EXPECT_EQ(s->value("list"), QVariant(QStringList{"a", "b"}));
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
        s->remove(QString());
        s->endGroup();
    }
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

TEST_F(RegistrySettingsTest, TheFormatServesDirectlyConstructedSettings)
{
    { auto s = AppSettings(); s->setValue("x", 9); }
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
    EXPECT_EQ(r.maxLogFiles, 20);
}

} // namespace
