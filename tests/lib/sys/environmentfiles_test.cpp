// Config files and the environment file: found, loaded under the store's
// precedence, and rewritten in place.

#include "lib/sys/environmentfiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "systesthelp.h"

namespace environmentfiles_test {

using plat::RegistryHive;

const char16_t kEnvKey[] = u"software\\vantorix\\environment";

// Building a std::string from a null pointer is undefined, so an unset variable becomes "<null>".
// That also keeps it apart from a variable whose value is empty.
std::string Text(const char *value) { return value ? value : "<null>"; }
std::string Slashes(std::string path)
{
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

class EnvironmentFilesTest : public systest::SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        // Values inherited from the shell that runs the tests would outrank those in the
        // environment file, and an inherited ZQCONFIG or ZQENVIRO would bring in files the test
        // did not write.
        for (const char *name : {"ZQPORT", "ZQUSER", "ZQCLIENT", "ZQCONFIG", "ZQENVIRO", "ZQSSLDIR",
                                 "ZQPASSWD", "ZQCHARSET"})
            env_.Unset(name);
        // A name no directory above the test's own can hold by chance.
        configName_ = "vx-config-" + root_.substr(root_.rfind('-') + 1) + ".txt";
        // The source belongs to the class, not to one store, so it must be in place before a
        // test's store makes its first lookup.
        EnvironmentStore::SetFileSource(&EnvironmentFiles::Instance());
    }

    std::string P(const std::string &rel) const { return root_ + "/" + rel; }
    // mkdir -p makes the parents too and accepts a directory that already exists. A failed ASSERT
    // returns from this helper alone; the calling test carries on.
    void Dirs(const std::string &rel) { ASSERT_EQ(system(("mkdir -p '" + P(rel) + "'").c_str()), 0); }
    // Binary mode keeps \r\n and stray bytes exactly as given. An existing file is overwritten,
    // and the directory has to exist already, so Dirs comes first.
    void Put(const std::string &rel, const std::string &content)
    {
        std::ofstream(P(rel), std::ios::binary) << content;
    }
    // Reads raw bytes, so a test can tell \n from \r\n. A file that is not there gives an empty
    // string, just like an empty file; Mode tells the two apart.
    std::string Content(const std::string &rel) const
    {
        std::ifstream in(P(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Permission bits, or -1 when stat fails. Since -1 & 077 is 077 and not 0, the owner-only
    // checks also fail if the file does not exist.
    int Mode(const std::string &rel) const
    {
        struct stat st;
        return stat(P(rel).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    static std::string Message(const Error &e)
    {
        StrBuf text;
        e.Fmt(&text);
        return std::string(text.Text(), text.Length());
    }
    void UserKey(const std::string &name, const std::string &value)
    {
        plat::RegKey k;
        ASSERT_EQ(plat::RegCreateKey(RegistryHive::CurrentUser, kEnvKey, plat::KEY_ALL_ACCESS, k), 0u);
        ASSERT_EQ(plat::RegSetString(k, plat::Utf8ToUtf16Lenient(name), plat::Utf8ToUtf16Lenient(value)),
                  0u);
    }
    // Opens the key for reading and does not create it. An absent key and an absent value both
    // give "<missing>", which lets a test show that a Set stayed out of the registry.
    std::string UserKeyValue(const std::string &name)
    {
        plat::RegKey k;
        std::u16string text;
        if (plat::RegOpenKey(RegistryHive::CurrentUser, kEnvKey, plat::KEY_READ, k) ||
            plat::RegGetString(k, plat::Utf8ToUtf16Lenient(name), text))
            return "<missing>";
        return plat::Utf16ToUtf8Lenient(text);
    }

    // Built from the part of root_ after its last '-': a root ending in "-ab12" gives
    // "vx-config-ab12.txt". Tests put it in ZQCONFIG when they want config files loaded.
    std::string configName_;
};

TEST_F(EnvironmentFilesTest, WithoutZqconfigNothingIsLoaded)
{
    EnvironmentStore store;
    const uint64_t before = store.Loads();
    Dirs("w");
    Put("w/" + configName_, "ZQPORT=cfg:1\n");
    store.LoadConfig(StrPtr(P("w").c_str()), false);
    EXPECT_EQ(store.Loads(), before + 1);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "<null>");
    EXPECT_EQ(std::string(store.GetConfigFile().Text()), "noconfig");
}

// The walk starts in p/a/b/c, finds nothing there or in b, then takes p/a and p. ZQPORT is in both
// files and the nearer middle:2 wins; ZQUSER is only in the farther one, so it still comes
// through, without its \r.
TEST_F(EnvironmentFilesTest, ConfigFilesAreFoundWalkingUpNearestFirst)
{
    env_.Set("ZQCONFIG", configName_);
    Dirs("p/a/b/c");
    Put("p/" + configName_, "ZQPORT=parent:1\r\nZQUSER=pu\r\n");
    Put("p/a/" + configName_, "ZQPORT=middle:2\n");
    EnvironmentStore store;
    store.LoadConfig(StrPtr(P("p/a/b/c").c_str()), false);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "middle:2");
    EXPECT_EQ(Text(store.Get("ZQUSER")), "pu");
    ASSERT_EQ(store.ConfigFiles().Count(), 2);
    EXPECT_EQ(Slashes(store.ConfigFiles().Get(0)->Text()), P("p/a/" + configName_));
    EXPECT_EQ(Slashes(store.ConfigFiles().Get(1)->Text()), P("p/" + configName_));
    // GetConfigFile names the last file found, the farthest one, while ConfigFiles starts with the
    // nearest.
    EXPECT_EQ(Slashes(store.GetConfigFile().Text()), P("p/" + configName_));

    // Loading again for another directory starts afresh.
    store.LoadConfig(StrPtr(P("p").c_str()), false);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "parent:1");
    EXPECT_EQ(store.ConfigFiles().Count(), 1);
}

struct PrecedenceCase {
    const char *what;
    const char *config;   // null: not set in that source
    const char *process;
    const char *enviro;
    const char *user;
    const char *winner;
};

TEST_F(EnvironmentFilesTest, PrecedenceOfTheSources)
{
    const PrecedenceCase cases[] = {
        {"config beats the environment", "config:1", "process:1", nullptr, nullptr, "config:1"},
        {"environment beats the environment file", nullptr, "process:1", "enviro:1", nullptr,
         "process:1"},
        {"environment file beats the user key", nullptr, nullptr, "enviro:1", "user:1", "enviro:1"},
        {"config beats the environment file and the key", "config:1", nullptr, "enviro:1", "user:1",
         "config:1"},
        {"the user key alone", nullptr, nullptr, nullptr, "user:1", "user:1"},
    };
    int i = 0;
    for (const PrecedenceCase &c : cases) {
        // Sibling directories keep the rows apart: walking up from case1 does not pass through
        // case0, so an earlier config file cannot be found.
        const std::string dir = "case" + std::to_string(i++);
        Dirs(dir);
        env_.Set("ZQCONFIG", configName_);
        if (c.config)
            Put(dir + "/" + configName_, std::string("ZQPORT=") + c.config + "\n");
        env_.SetOrUnset("ZQPORT", c.process);
        if (c.enviro) {
            Put(dir + "/enviro", std::string("ZQPORT=") + c.enviro + "\n");
            env_.Set("ZQENVIRO", P(dir + "/enviro"));
        } else {
            env_.Unset("ZQENVIRO");
        }
        {
            // The user key outlives a row, so its old value is deleted first. In the first row the
            // key may not exist, and then there is nothing to delete.
            plat::RegKey k;
            if (!plat::RegOpenKey(RegistryHive::CurrentUser, kEnvKey, plat::KEY_ALL_ACCESS, k))
                plat::RegDeleteValue(k, u"ZQPORT");
        }
        if (c.user)
            UserKey("ZQPORT", c.user);

        EnvironmentStore store;
        store.LoadConfig(StrPtr(P(dir).c_str()), false);
        EXPECT_EQ(Text(store.Get("ZQPORT")), c.winner) << c.what;
    }
}

// net.maxwait goes to the global tunables and ZQPORT to the store, from the same file; the line
// starting with '#' sets nothing.
TEST_F(EnvironmentFilesTest, ATunableLineSetsTheTunable)
{
    env_.Set("ZQCONFIG", configName_);
    Dirs("w");
    Put("w/" + configName_, "#net.maxwait=99\nnet.maxwait=30\nZQPORT=p:1\n");
    EnvironmentStore store;
    store.LoadConfig(StrPtr(P("w").c_str()), false);
    EXPECT_EQ(Tunables::Get(TUNE_NET_MAXWAIT), 30);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "p:1");
    // Tunables are shared by the whole process, so the 30 would otherwise reach later tests.
    Tunables::Set("net.maxwait=0");
}

TEST_F(EnvironmentFilesTest, ConfigdirIsTheConfigFilesDirectory)
{
    env_.Set("ZQCONFIG", configName_);
    Dirs("w/sub");
    Put("w/" + configName_,
        "ZQSSLDIR=$configdir/ssl\n"
        "ZQEDITOR=$configdir/a;$configdir/b;x$configdir\n"
        "ZQPAGER=$configdir$configdir\n");
    EnvironmentStore store;
    // Loading starts in w/sub but the file is in w, so $configdir must become w, not the starting
    // directory.
    store.LoadConfig(StrPtr(P("w/sub").c_str()), false);
    const std::string dir = P("w");
    EXPECT_EQ(Slashes(Text(store.Get("ZQSSLDIR"))), dir + "/ssl");
    // Every occurrence in a line is replaced, not only the first.
    EXPECT_EQ(Slashes(Text(store.Get("ZQEDITOR"))), dir + "/a;" + dir + "/b;x" + dir);
    EXPECT_EQ(Slashes(Text(store.Get("ZQPAGER"))), dir + dir);
}

TEST_F(EnvironmentFilesTest, GarbageLinesAreSkippedAndLongValuesKept)
{
    env_.Set("ZQCONFIG", configName_);
    Dirs("w");
    const std::string longValue(20000, 'v');
    std::string garbage;
    garbage += "no equals sign here\n";
    // The explicit length is needed because the first byte is NUL, which would end a plain C
    // string at once.
    garbage += std::string("\x00\x01\xff=\x02", 5) + "\n";
    garbage += "=value without a name\n";
    garbage += "ZQUSER=bob   \n";  // trailing blanks are cut
    garbage += std::string("\xfe\xfe\xfe\r\r\n", 6);
    garbage += "ZQCLIENT=" + longValue + "\n";
    // Being last, this line also shows that reading goes on past all the garbage above, and that a
    // line needs no newline to count.
    garbage += "ZQPORT=last-line-without-end";
    Put("w/" + configName_, garbage);
    EnvironmentStore store;
    store.LoadConfig(StrPtr(P("w").c_str()), false);
    EXPECT_EQ(Text(store.Get("ZQUSER")), "bob");
    EXPECT_EQ(Text(store.Get("ZQCLIENT")), longValue);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "last-line-without-end");
}

class EnviroWriteTest : public EnvironmentFilesTest {
protected:
    void SetUp() override
    {
        EnvironmentFilesTest::SetUp();
        env_.Set("ZQENVIRO", P("enviro"));
    }
};

TEST_F(EnviroWriteTest, SetRewritesTheFileKeepingEveryOtherLine)
{
    // Each line probes a rule: trailing blanks are cut, a commented name does not match, the first
    // ZQPORT is replaced where it stands, and the later zqport stays although names ignore case.
    const std::string original =
        "# settings of this machine   \r\n"
        "#ZQPORT=commented:1\r\n"
        "ZQPORT=old:1\r\n"
        "\r\n"
        "ZQUSER=u\r\n"
        "zqport=second:1\r\n";
    Put("enviro", original);
    chmod(P("enviro").c_str(), 0644);
    EnvironmentStore store;
    Error e;
    store.Set("ZQPORT", "new:1", &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(Content("enviro"),
              "# settings of this machine\r\n"
              "#ZQPORT=commented:1\r\n"
              "ZQPORT=new:1\r\n"
              "\r\n"
              "ZQUSER=u\r\n"
              "zqport=second:1\r\n");
    EXPECT_EQ(Text(store.Get("ZQPORT")), "new:1");
    EXPECT_EQ(UserKeyValue("ZQPORT"), "<missing>");
    EXPECT_EQ(Mode("enviro") & 077, 0);

    // An empty value removes the first matching line only.
    store.Set("ZQPORT", "", &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(Content("enviro"),
              "# settings of this machine\r\n"
              "#ZQPORT=commented:1\r\n"
              "\r\n"
              "ZQUSER=u\r\n"
              "zqport=second:1\r\n");

    // A new name is appended.
    store.Set("ZQCLIENT", "ws", &e);
    EXPECT_EQ(Content("enviro").substr(Content("enviro").size() - 13), "ZQCLIENT=ws\r\n");

    // No temporary file stays behind.
    std::unique_ptr<FileSys> dir(FileSys::Create(FST_BINARY));
    dir->SetPath(StrPtr(root_.c_str()));
    std::unique_ptr<StrArray> names(dir->ScanDir(nullptr));
    for (int i = 0; i < names->Count(); ++i)
        EXPECT_TRUE(std::string(names->Get(i)->Text()) == "enviro" ||
                    std::string(names->Get(i)->Text()) == "registry")
            << names->Get(i)->Text();
}

TEST_F(EnviroWriteTest, AMissingFileIsCreatedOwnerOnly)
{
    EnvironmentStore store;
    Error e;
    store.Set("ZQPORT", "", &e);  // nothing to remove: the file is not made
    EXPECT_EQ(Mode("enviro"), -1);
    store.Set("ZQPORT", "made:1", &e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(Content("enviro"), "ZQPORT=made:1\r\n");
    EXPECT_EQ(Mode("enviro") & 077, 0);
    EXPECT_EQ(UserKeyValue("ZQPORT"), "<missing>");
}

// A rewrite would turn the \n into \r\n, as the next test shows, so the unchanged \n proves the
// file was not even rewritten. Both spellings are tried because names ignore case.
TEST_F(EnviroWriteTest, ThePasswordNeverReachesTheFile)
{
    Put("enviro", "ZQUSER=u\n");
    EnvironmentStore store;
    Error e;
    for (const char *name : {"ZQPASSWD", "zqpasswd"}) {
        store.Set(name, "s3cret", &e);
        EXPECT_EQ(Content("enviro"), "ZQUSER=u\n") << name;
        EXPECT_FALSE(EnvironmentFiles::Instance().WriteEnviroFile(store, name, "s3cret", &e));
        EXPECT_EQ(Content("enviro"), "ZQUSER=u\n") << name;
    }
}

// The file takes the new value first, then comes the warning. The warning also ends the Set, so
// the registry gets nothing, and Get keeps returning the environment's value because that source
// ranks higher.
TEST_F(EnviroWriteTest, TheEnvironmentHidingTheNameIsReportedAfterTheRewrite)
{
    Put("enviro", "ZQUSER=old\n");
    env_.Set("ZQUSER", "from-env");
    EnvironmentStore store;
    Error e;
    store.Set("ZQUSER", "new", &e);
    EXPECT_TRUE(e.IsWarning());
    EXPECT_TRUE(e.CheckId(MsgSupp::HidesVar));
    EXPECT_EQ(Content("enviro"), "ZQUSER=new\r\n");
    EXPECT_EQ(UserKeyValue("ZQUSER"), "<missing>");
    EXPECT_EQ(Text(store.Get("ZQUSER")), "from-env");
}

// Written as is, the first value would add a line ZQPORT=elsewhere:1, and "ZQ=PORT" with value x
// would read back as ZQ with value PORT=x. Such input is refused with an error, and neither the
// file nor the registry changes.
TEST_F(EnviroWriteTest, LineBreaksCannotSmuggleInAnotherVariable)
{
    Put("enviro", "ZQUSER=u\n");
    EnvironmentStore store;
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {{"ZQCLIENT", "ws\nZQPORT=elsewhere:1"}, {"ZQCLIENT", "ws\r"}, {"ZQ=PORT", "x"}};
    for (const Case &c : cases) {
        Error e;
        store.Set(c.name, c.value, &e);
        EXPECT_TRUE(e.CheckId(MsgSupp::EnviroLineBad)) << c.name;
        EXPECT_EQ(Content("enviro"), "ZQUSER=u\n");
        EXPECT_EQ(UserKeyValue("ZQCLIENT"), "<missing>");
    }
}

TEST_F(EnviroWriteTest, AnExplicitFileReplacesZqenviroAndReloads)
{
    Put("enviro", "ZQPORT=first:1\n");
    Put("other", "ZQPORT=second:1\n");
    EnvironmentStore store;
    EXPECT_EQ(Text(store.Get("ZQPORT")), "first:1");
    const StrBuf other(P("other").c_str());
    // Drops the values already read, so the next Get sees second:1 and not the remembered first:1.
    // A null later goes back to ZQENVIRO.
    store.SetEnviroFile(&other);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "second:1");
    EXPECT_EQ(std::string(store.GetEnviroFile()->Text()), P("other"));
    store.SetEnviroFile(nullptr);
    EXPECT_EQ(Text(store.Get("ZQPORT")), "first:1");

    // A service never uses an environment file.
    store.SetServiceName("vxsvc", false);
    EXPECT_EQ(store.GetEnviroFile(), nullptr);
}

TEST_F(EnviroWriteTest, AFailedRewriteLeavesTheFileAsItWas)
{
    Put("enviro", "ZQUSER=u\n");
    // The new file cannot be written.
    plat::InjectFault(plat::FileOp::Write, plat::ERROR_DISK_FULL, -1);
    EnvironmentStore store;
    Error e;
    store.Set("ZQUSER", "v", &e);
    plat::ClearFaults();
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Content("enviro"), "ZQUSER=u\n");
}

class CaptureTrace : public DebugOutputHook {
public:
    // Called once the line is in the buffer; the text is kept with its newline. Without the Clear,
    // the next line would begin with this one.
    void LineComplete() override
    {
        lines.emplace_back(buffer.Text(), buffer.Length());
        buffer.Clear();
    }
    StrBuf &Buffer() override { return buffer; }
    StrBuf buffer;
    std::vector<std::string> lines;
};

TEST_F(EnvironmentFilesTest, CheckedNamesWarnAboutUnknownVariables)
{
    env_.Set("ZQCONFIG", configName_);
    Dirs("w");
    // net.maxwait passes as a tunable and ZQPORT as a known name. In the last line '#' stands in
    // column 2, so it is no comment but a variable named " # indented", blank included.
    Put("w/" + configName_, "ZQPORT=p:1\nnet.maxwait=0\nZQPROT=typo\n # indented=comment\n");
    CaptureTrace trace;
    DebugLog::SetHook(&trace);
    EnvironmentStore store;
    store.LoadConfig(StrPtr(P("w").c_str()), true);
    // trace is local, so the hook must be taken off before the test ends and leaves a dangling
    // pointer.
    DebugLog::SetHook(nullptr);
    EXPECT_EQ(trace.lines,
              (std::vector<std::string>{
                  "Unrecognized variable name ZQPROT. Comment lines should contain '#' in column 1.\n",
                  "Unrecognized variable name  # indented. Comment lines should contain '#' in column "
                  "1.\n"}));
    // The line is taken all the same.
    EXPECT_EQ(Text(store.Get("ZQPROT")), "typo");
}

} // namespace environmentfiles_test
