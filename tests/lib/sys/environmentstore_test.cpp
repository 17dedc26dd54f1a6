/*
 * Checks how EnvironmentStore finds, caches and writes variables. Tests plant values in the
 * process environment through env_ and in the registry through PutRegistry, then compare what Get
 * returns and which source Resolve names. A store keeps what it has resolved, so a value is
 * planted before its first lookup unless the test is about a stale entry. Writes made by Set are
 * read back through GetRegistry, past the store and its cache. The last fixture swaps in FakeFiles
 * as the static file source and puts the previous one back afterwards.
 */
#include "lib/sys/environmentstore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/msgs/msgsupp.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "systesthelp.h"

namespace environmentstore_test {

using plat::RegistryHive;

const char16_t kEnvKey[] = u"software\\vantorix\\environment";
// The "vxsvc" in this path must match the name the tests pass to SetServiceName.
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\vxsvc\\Parameters";

// Later rows and tests write to a key that already exists, so RegCreateKey must open as well as
// create. A failed ASSERT returns from this helper alone.
void PutRegistry(RegistryHive hive, const std::u16string &key, const std::string &name,
                 const std::string &value)
{
    plat::RegKey k;
    ASSERT_EQ(plat::RegCreateKey(hive, key, plat::KEY_ALL_ACCESS, k), 0u);
    ASSERT_EQ(plat::RegSetString(k, plat::Utf8ToUtf16Lenient(name), plat::Utf8ToUtf16Lenient(value)), 0u);
}

// The value of a registry key's entry, or "<missing>".
std::string GetRegistry(RegistryHive hive, const std::u16string &key, const std::string &name)
{
    plat::RegKey k;
    std::u16string text;
    if (plat::RegOpenKey(hive, key, plat::KEY_READ, k) ||
        plat::RegGetString(k, plat::Utf8ToUtf16Lenient(name), text))
        return "<missing>";
    return plat::Utf16ToUtf8Lenient(text);
}

std::string Text(const char *value) { return value ? value : "<null>"; }

class EnvironmentStoreTest : public systest::SysTest {};

// A null source is left unplanted, while "" is planted as an empty value. The difference matters:
// an empty value hides every lower source, so Get returns null while Resolve still names the
// source that holds it.
struct PrecedenceCase {
    const char *what;
    bool serviceMode;
    const char *service;  // null: not set in that source
    const char *process;
    const char *user;
    const char *machine;
    int source;
    const char *value;  // what Get returns
};

TEST_F(EnvironmentStoreTest, LookupPrecedence)
{
    const std::vector<PrecedenceCase> cases = {
        {"every source", true, "svc", "proc", "user", "mach", ENV_SERVICE, "svc"},
        {"service key ignored outside service mode", false, "svc", "proc", "user", "mach", ENV_PROCESS, "proc"},
        {"service mode, no service value", true, nullptr, "proc", "user", "mach", ENV_PROCESS, "proc"},
        {"environment over the keys", false, nullptr, "proc", "user", "mach", ENV_PROCESS, "proc"},
        {"user key over machine key", false, nullptr, nullptr, "user", "mach", ENV_USER, "user"},
        {"machine key", false, nullptr, nullptr, nullptr, "mach", ENV_MACHINE, "mach"},
        {"nowhere", false, nullptr, nullptr, nullptr, nullptr, ENV_UNSET, nullptr},
        {"empty environment value hides the keys", false, nullptr, "", "user", "mach", ENV_PROCESS, nullptr},
        {"empty user value hides the machine key", false, nullptr, nullptr, "", "mach", ENV_USER, nullptr},
        {"empty service value hides everything", true, "", "proc", "user", "mach", ENV_SERVICE, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each row, VXTEST0, VXTEST1 and so on, keeps earlier rows' values
        // out without any cleanup.
        std::string name = "VXTEST" + std::to_string(n++);
        if (c.service)
            PutRegistry(RegistryHive::LocalMachine, kServiceKey, name, c.service);
        if (c.process)
            env_.Set(name, c.process);
        if (c.user)
            PutRegistry(RegistryHive::CurrentUser, kEnvKey, name, c.user);
        if (c.machine)
            PutRegistry(RegistryHive::LocalMachine, kEnvKey, name, c.machine);

        EnvironmentStore store;
        if (c.serviceMode) {
            // Returns true only if the service key exists. The row without a service value relies
            // on the key made by the first row, so the order of the rows matters.
            ASSERT_TRUE(store.SetServiceName("vxsvc", true));
        }
        EXPECT_EQ(Text(store.Get(name.c_str())), Text(c.value));
        EXPECT_EQ(store.Resolve(name.c_str())->source, c.source);
        EXPECT_EQ(store.IsFromRegistry(name.c_str()),
                  c.source == ENV_SERVICE || c.source == ENV_USER || c.source == ENV_MACHINE);
    }
}

TEST_F(EnvironmentStoreTest, ResolvedOnceUntilReset)
{
    env_.Set("VXONCE", "first");
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("VXONCE")), "first");
    env_.Set("VXONCE", "second");
    EXPECT_EQ(Text(store.Get("vxonce")), "first");  // cached, names without case
    store.SetCharSet(CharSetApi::CS_UTF8);          // drops the cache
    EXPECT_EQ(Text(store.Get("VXONCE")), "second");
}

TEST_F(EnvironmentStoreTest, HomeExpansion)
{
    // The trailing backslash is cut, so "$home/tickets" gives C:\Users\me/tickets with a single
    // separator. The slash of the variable's own text is left alone.
    env_.Set("USERPROFILE", "C:\\Users\\me\\");
    env_.Set("VXPATH", "$home/tickets and $home");
    env_.Set("HOME", "$home/kept");
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("VXPATH")), "C:\\Users\\me/tickets and C:\\Users\\me");
    EXPECT_EQ(Text(store.Get("HOME")), "$home/kept");
    StrBuf home;
    EXPECT_TRUE(store.GetHome(home));
    EXPECT_EQ(std::string(home.Text()), "C:\\Users\\me");
}

// Taken from HOME here, /home/someone/ becomes C:\home\someone: a drive is put in front, slashes
// turn to backslashes and the trailing one is cut. The $home in a variable uses the same result.
TEST_F(EnvironmentStoreTest, HomeFallsBackToTheProfileDirectory)
{
    env_.Set("HOME", "/home/someone/");
    EnvironmentStore store;
    StrBuf home;
    ASSERT_TRUE(store.GetHome(home));
    EXPECT_EQ(std::string(home.Text()), "C:\\home\\someone");
    env_.Set("VXPATH", "$home\\x");
    EXPECT_EQ(Text(store.Get("VXPATH")), "C:\\home\\someone\\x");
}

TEST_F(EnvironmentStoreTest, VersionValues)
{
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("CurrentVersion")), "10.0");
    EXPECT_EQ(store.Resolve("CurrentVersion")->source, ENV_MACHINE);
    // Null with source ENV_MACHINE means the name was found but has no value, unlike ENV_UNSET,
    // where no source has it.
    EXPECT_EQ(store.Get("CSDVersion"), nullptr);  // no service pack
    EXPECT_EQ(store.Resolve("CSDVersion")->source, ENV_MACHINE);
    // Only the exact names are synthesised; the key is read for others.
    PutRegistry(RegistryHive::LocalMachine, kEnvKey, "currentversion", "from key");
    // A new store is needed because the first has cached CurrentVersion, and cached names are
    // matched without case, so it would go on answering 10.0.
    EnvironmentStore other;
    EXPECT_EQ(Text(other.Get("CURRENTVERSION")), "from key");
}

TEST_F(EnvironmentStoreTest, KnownVariables)
{
    // Plain names match without case. The ZQ_..._CHARSET form needs its prefix and suffix spelled
    // exactly, but what stands between them may hold colons or be empty.
    struct Case {
        const char *name;
        bool known;
    } cases[] = {
        {"ZQPORT", true},        {"zqport", true},          {"ZQZEROSYNC", true},
        {"ZQALIASES", true},     {"ZQNOTAVARIABLE", false}, {"ZQ_ssl:host:1666_CHARSET", true},
        {"ZQ__CHARSET", true},   {"zq_host_CHARSET", false}, {"ZQ_host_charset", false},
        {"PATH", false},         {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EnvironmentStore::IsKnownVariable(c.name), c.known) << c.name;
    // caseMode is global, so it is set back right after the check. EXPECT rather than ASSERT
    // ensures that line is reached.
    StrPtr::caseMode = StrPtr::CaseSensitive;
    EXPECT_FALSE(EnvironmentStore::IsKnownVariable("zqport"));
    StrPtr::caseMode = StrPtr::CaseInsensitive;
}

TEST_F(EnvironmentStoreTest, SetWritesTheUserKeyAndWarns)
{
    EnvironmentStore store;
    Error e;
    store.Set("ZQCLIENT", "ws1", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), "ws1");
    EXPECT_EQ(Text(store.Get("ZQCLIENT")), "ws1");

    // An entry from the registry is looked up again after a Set.
    store.Set("ZQCLIENT", "ws2", &e);
    EXPECT_EQ(Text(store.Get("ZQCLIENT")), "ws2");

    // The environment hides what was written.
    env_.Set("ZQUSER", "envuser");
    Error hides;
    store.Set("ZQUSER", "reguser", &hides);
    EXPECT_TRUE(hides.IsWarning());
    EXPECT_TRUE(hides.CheckId(MsgSupp::HidesVar));
    StrBuf text;
    hides.Fmt(&text);
    EXPECT_EQ(std::string(text.Text()),
              "Warning: environment variable hides registry definition of ZQUSER.");
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQUSER"), "reguser");
    EXPECT_EQ(Text(store.Get("ZQUSER")), "envuser");

    // A name of the family that is not known (its first letter in any case,
    // its second exactly).
    Error unknown;
    store.Set("zQNOSUCH", "x", &unknown);
    EXPECT_TRUE(unknown.CheckId(MsgSupp::UnknownVar));
    text.Clear();
    unknown.Fmt(&text);
    EXPECT_EQ(std::string(text.Text()),
              "Unrecognized variable name zQNOSUCH. Comment lines should contain '#' in column 1.");
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "zQNOSUCH"), "x");
    // None of these warns: zqnosuch has a small second letter, XZNOSUCH is outside the family and
    // ZQPORT is known.
    for (const char *name : {"zqnosuch", "XZNOSUCH", "ZQPORT"}) {
        Error other;
        store.Set(name, "x", &other);
        EXPECT_FALSE(other.Test()) << name;
    }
}

TEST_F(EnvironmentStoreTest, SetEmptyDeletes)
{
    EnvironmentStore store;
    Error e;
    store.Set("ZQCLIENT", "ws", &e);
    ASSERT_EQ(Text(store.Get("ZQCLIENT")), "ws");
    // An empty value removes the entry instead of storing "". A stored "" would hide the machine
    // key, as LookupPrecedence shows, and Resolve would report ENV_USER, not ENV_UNSET.
    store.Set("ZQCLIENT", "", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), "<missing>");
    EXPECT_EQ(store.Get("ZQCLIENT"), nullptr);
    EXPECT_EQ(store.Resolve("ZQCLIENT")->source, ENV_UNSET);
    store.Set("ZQCLIENT", nullptr, &e);  // deleting what is not there is no error
    EXPECT_FALSE(e.Test());
}

TEST_F(EnvironmentStoreTest, UnicodeModeValues)
{
    EnvironmentStore store;
    store.SetCharSet(CharSetApi::CS_UTF8);
    Error e;
    const std::string value = "\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9";
    store.Set("ZQCLIENT", value.c_str(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), value);
    EnvironmentStore narrow;  // the narrow read gives the same text (ANSI is UTF-8)
    EXPECT_EQ(Text(narrow.Get("ZQCLIENT")), value);

    // Text that is not UTF-8 cannot be stored as such in Unicode mode.
    Error bad;
    // 0xE9 opens a UTF-8 sequence of three bytes, but the text ends there, so the conversion
    // fails. Set reports that and leaves the earlier value in the key.
    store.Set("ZQCLIENT", "caf\xE9", &bad);
    EXPECT_TRUE(bad.IsError());
    EXPECT_TRUE(bad.CheckId(MsgOs::Sys));
    StrBuf text;
    bad.Fmt(&text);
    EXPECT_EQ(std::string(text.Text()),
              "registry: set key: No mapping for the Unicode character exists in the target "
              "multi-byte code page.");
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), value);
}

// Bytes of the environment that are not UTF-8 come back as valid UTF-8, each
// bad byte replaced by U+FFFD, so a Unicode client never sends them on.
TEST_F(EnvironmentStoreTest, NonUtf8EnvironmentValues)
{
    env_.Set("VXLATIN1", "caf\xE9 ok");
    // Both settings must give the same text, so the replacement does not depend on the character
    // set. The cast makes both elements int, as a braced list in a range for needs one type.
    for (int charSet : {static_cast<int>(CharSetApi::CS_UTF8), 0}) {
        SCOPED_TRACE(charSet);
        EnvironmentStore store;
        store.SetCharSet(charSet);
        const char *v = store.Get("VXLATIN1");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), "caf\xEF\xBF\xBD ok");
        EXPECT_TRUE(plat::IsValidUtf8(v));
        EXPECT_EQ(store.Resolve("VXLATIN1")->source, ENV_PROCESS);
    }
}

TEST_F(EnvironmentStoreTest, ServiceMode)
{
    EnvironmentStore store;
    // False reports that the key does not exist, yet the name is taken and service mode is on: the
    // Set below creates the key, and the same call then returns true.
    EXPECT_FALSE(store.SetServiceName("vxsvc", true));  // no such key yet
    EXPECT_EQ(std::string(EnvironmentStore::GetServiceName()), "vxsvc");
    Error e;
    store.Set("ZQPORT", "svc:1666", &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(GetRegistry(RegistryHive::LocalMachine, kServiceKey, "ZQPORT"), "svc:1666");
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQPORT"), "<missing>");
    EXPECT_TRUE(store.SetServiceName("vxsvc", true));
    EXPECT_EQ(Text(store.Get("ZQPORT")), "svc:1666");
    // A value of the service key is seen again after a Set.
    store.Set("ZQPORT", "svc:2000", &e);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "svc:2000");

    // Leaving service mode: Set writes the machine key.
    EXPECT_TRUE(store.SetServiceName(nullptr, false));
    // Here Set goes to the machine key, while a store on which SetServiceName was never called
    // writes the user key, as SetWritesTheUserKeyAndWarns shows.
    store.Set("ZQHOST", "h", &e);
    EXPECT_EQ(GetRegistry(RegistryHive::LocalMachine, kEnvKey, "ZQHOST"), "h");
}

TEST_F(EnvironmentStoreTest, GetWithoutRegistry)
{
    PutRegistry(RegistryHive::CurrentUser, kEnvKey, "VXREG", "reg");
    env_.Set("VXENV", "env");
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("VXREG")), "reg");
    // The cached "reg" must not be returned, nor stay behind: the entry is left as ENV_UNSET, and
    // the Resolve after it does not go back to the registry.
    EXPECT_EQ(store.GetWithoutRegistry("VXREG"), nullptr);
    EXPECT_EQ(store.Resolve("VXREG")->source, ENV_UNSET);
    EXPECT_EQ(Text(store.GetWithoutRegistry("VXENV")), "env");

    // A registry value is replaced by the environment's.
    PutRegistry(RegistryHive::CurrentUser, kEnvKey, "VXBOTH", "reg");
    EnvironmentStore second;
    EXPECT_EQ(Text(second.Get("VXBOTH")), "reg");
    env_.Set("VXBOTH", "env");
    EXPECT_EQ(Text(second.GetWithoutRegistry("VXBOTH")), "env");
    EXPECT_EQ(second.Resolve("VXBOTH")->source, ENV_PROCESS);
}

TEST_F(EnvironmentStoreTest, CopyIsIndependent)
{
    env_.Set("VXCOPY", "one");
    EnvironmentStore store;
    store.SetCharSet(CharSetApi::CS_UTF8);
    ASSERT_EQ(Text(store.Get("VXCOPY")), "one");
    store.EnviroFile().Set("/some/file");
    EnvironmentStore copy(store);
    EXPECT_EQ(copy.GetCharSet(), CharSetApi::CS_UTF8);
    // The environment file path is not copied, unlike the character set and the cached entries.
    EXPECT_EQ(copy.EnviroFile().Length(), 0);
    env_.Set("VXCOPY", "two");
    EXPECT_EQ(Text(copy.Get("VXCOPY")), "one");  // the cache came along
    // Drops the copy's entries alone: the copy then reads "two", while the original keeps "one".
    copy.RemoveEntries(0);
    EXPECT_EQ(Text(copy.Get("VXCOPY")), "two");
    EXPECT_EQ(Text(store.Get("VXCOPY")), "one");
}

TEST_F(EnvironmentStoreTest, RegistryProblemsAreMisses)
{
    // Reading never creates the store.
    EnvironmentStore store;
    EXPECT_EQ(store.Get("VXNONE"), nullptr);
    struct stat st;
    EXPECT_NE(stat((root_ + "/registry").c_str(), &st), 0);

    // A corrupt hive reads as empty, and a Set keeps the old file aside.
    ASSERT_EQ(mkdir((root_ + "/registry").c_str(), 0700), 0);
    int fd = open((root_ + "/registry/HKCU.reg").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
    EnvironmentStore second;
    EXPECT_EQ(second.Get("VXNONE"), nullptr);
    Error e;
    second.Set("ZQCLIENT", "ws", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(stat((root_ + "/registry/HKCU.reg.corrupt").c_str(), &st), 0);
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), "ws");
}

// A directory in place of the hive file cannot be read as a file at all. Unlike the garbage in
// RegistryProblemsAreMisses, which is moved aside so that Set succeeds, this makes Set fail when
// it creates the key.
TEST_F(EnvironmentStoreTest, RegistryWriteFailure)
{
    ASSERT_EQ(mkdir((root_ + "/registry").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/registry/HKCU.reg").c_str(), 0700), 0);  // unreadable hive
    EnvironmentStore store;
    Error e;
    store.Set("ZQCLIENT", "ws", &e);
    EXPECT_TRUE(e.IsError());
    StrBuf text;
    e.Fmt(&text);
    EXPECT_EQ(std::string(text.Text()), "registry: create key: Access is denied.");
}

TEST_F(EnvironmentStoreTest, CurrentLocale)
{
    EnvironmentStore store;
    StrBuf locale;
    store.GetCurrentLocale(locale);
    EXPECT_EQ(std::string(locale.Text()), "C");
}

// A file source standing in for the config and environment files: it holds
// name=value lines of an environment file and takes Set requests for names
// other than ZQPASSWD.
class FakeFiles : public EnvironmentFileSource {
public:
    std::vector<std::pair<std::string, std::string>> lines;
    int loads = 0;
    bool warn = false;

    void LoadEnviroFile(EnvironmentStore &store) override
    {
        ++loads;
        for (auto &[name, value] : lines) {
            EnvironmentEntry *entry = store.Resolve(name.c_str());
            // A larger source number means a lower rank. An entry already found in the environment
            // is kept, while one from the user key, or unset, is overwritten. If a name appears
            // twice, the first line wins, as its source is then ENV_ENVIRO and no longer greater.
            if (entry->source > ENV_ENVIRO) {
                entry->value.Set(value.c_str());
                entry->source = ENV_ENVIRO;
                entry->origin.Set("/fake/enviro");
                entry->resolved = false;
            }
        }
    }
    // The result tells the store what to do next: true means the file took the value, false
    // without an error passes it to the registry, and false with an error set ends the Set there.
    bool WriteEnviroFile(EnvironmentStore &, const char *name, const char *value, Error *e) override
    {
        if (warn) {
            e->Set(MsgSupp::HidesVar) << name;
            return false;
        }
        if (std::string(name) == "ZQPASSWD")
            return false;
        lines.emplace_back(name, value ? value : "");
        return true;
    }
    // The count is raised here, by the source; the store does not do it itself, as the final Loads
    // check of 1 shows.
    void LoadConfig(EnvironmentStore &store, const StrPtr &, bool) override { ++store.Loads(); }
    const StrPtr *GetEnviroFile(EnvironmentStore &) override { return nullptr; }
    void SetEnviroFile(EnvironmentStore &, const StrPtr *) override {}
};

class FileSourceTest : public EnvironmentStoreTest {
protected:
    void SetUp() override
    {
        EnvironmentStoreTest::SetUp();
        previous = EnvironmentStore::GetFileSource();
        // The store class now points at a member of this fixture, so TearDown must put the old
        // source back before the fixture is destroyed.
        EnvironmentStore::SetFileSource(&files);
    }
    void TearDown() override
    {
        EnvironmentStore::SetFileSource(previous);
        EnvironmentStoreTest::TearDown();
    }
    FakeFiles files;
    EnvironmentFileSource *previous = nullptr;
};

// VXA is in both the file and the environment, VXB in both the file and the user key, so the two
// checks fix the file's rank from either side.
TEST_F(FileSourceTest, EnvironmentFileRanksBetweenEnvironmentAndKeys)
{
    files.lines = {{"VXA", "file"}, {"VXB", "file"}, {"VXC", "file"}};
    env_.Set("VXA", "env");
    PutRegistry(RegistryHive::CurrentUser, kEnvKey, "VXB", "user");
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("VXA")), "env");
    EXPECT_EQ(Text(store.Get("VXB")), "file");
    EXPECT_EQ(Text(store.Get("VXC")), "file");
    EXPECT_EQ(store.Resolve("VXB")->source, ENV_ENVIRO);
    EXPECT_EQ(files.loads, 1);  // once, when the cache was made
}

TEST_F(FileSourceTest, SetGoesToTheFileFirst)
{
    EnvironmentStore store;
    Error e;
    store.Set("ZQCLIENT", "ws", &e);
    EXPECT_FALSE(e.Test());
    ASSERT_EQ(files.lines.size(), 1u);
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQCLIENT"), "<missing>");

    store.Set("ZQPASSWD", "pw", &e);  // the file declines: the registry takes it
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQPASSWD"), "pw");

    files.warn = true;  // a warning from the file stops the registry write
    Error w;
    store.Set("ZQHOST", "h", &w);
    EXPECT_TRUE(w.IsWarning());
    EXPECT_EQ(GetRegistry(RegistryHive::CurrentUser, kEnvKey, "ZQHOST"), "<missing>");

    store.LoadConfig(StrPtr("/x"), false);
    EXPECT_EQ(store.Loads(), 1u);
    EXPECT_EQ(std::string(store.GetConfigFile().Text()), "noconfig");
}

} // namespace environmentstore_test
