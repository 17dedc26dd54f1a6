// The Client's settings from the environment, config files, the environment
// file and the registry; password and ticket lookup; the charset Init writes
// back; translation set-up; the system-ignore list.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/i18n/charsetapi.h"
#include "lib/sys/environmentstore.h"
#include "server/testserver.h"

#include "client_testenv.h"

#include <functional>

namespace client_settings_test {

using clienttest::ClientTest;
using clienttest::RecordingUser;
using clienttest::Text;

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII names and values
// and not for UTF-8 text. GetRegistry narrows in the same way.
std::u16string Wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// Puts a value in the current user's environment key, creating the key if needed. The registry
// calls return 0 on success. A failed ASSERT here leaves just this helper: the calling test
// carries on with the failure recorded.
void SetRegistry(const std::string &name, const std::string &value)
{
    plat::RegKey key;
    ASSERT_EQ(plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"software\\vantorix\\environment",
                                 plat::KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(plat::RegSetString(key, Wide(name), Wide(value)), 0u);
}

// Returns a marker in place of a value when something is absent, so a failed comparison shows
// whether the key or the value was missing.
std::string GetRegistry(const std::string &name)
{
    plat::RegKey key;
    if (plat::RegOpenKey(plat::RegistryHive::CurrentUser, u"software\\vantorix\\environment", plat::KEY_READ,
                         key))
        return "<no key>";
    std::u16string value;
    if (plat::RegGetString(key, Wide(name), value))
        return "<none>";
    return std::string(value.begin(), value.end());
}

// Copies by length instead of stopping at a terminator, so the comparison covers the whole value.
std::string S(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

class ClientSettingsTest : public ClientTest {};

// What a case's set-up may change: variables through its own guard (restored
// after the case) and files in the test's directory.
struct Ctx {
    std::string root;
    // Refers to the guard of the running case, so a Ctx must not outlive that loop round.
    clienttest::EnvGuard &env;
    // The set-up lambdas capture nothing and so can't reach the fixture's own WriteFile; this
    // gives them the same thing through their argument.
    void WriteFile(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
};

TEST_F(ClientSettingsTest, SettingsComeFromTheirSources)
{
    struct Case {
        const char *name;
        // Runs before the Client is constructed, so what it changes is in place when the client
        // first looks at its surroundings.
        std::function<void(Ctx &)> setup;
        // Runs on the new Client and may call setters or earlier getters first, for cases where
        // the order of calls is what matters.
        std::function<std::string(Client &)> get;
        std::string expected;
    };
    const std::string r = root;
    const Case cases[] = {
        { "port from the environment", [](auto &t) { t.env.Set("ZQPORT", "ssl:depot:1999"); },
          [](Client &c) { return S(c.GetPort()); }, "ssl:depot:1999" },
        { "port default", [](auto &) {}, [](Client &c) { return S(c.GetPort()); }, "zqserver:1666" },
        { "port from the environment file",
          [](auto &t) { t.WriteFile(t.root + "/enviro.txt", "ZQPORT=enviro:1666\n"); },
          [](Client &c) { return S(c.GetPort()); }, "enviro:1666" },
        { "port from a config file above the working directory",
          [](auto &t) {
              // ZQCONFIG gives a bare file name, not a path. The file lies in root while PWD names
              // root/ws/sub, two levels down, so the search has to climb through the parent
              // directories to find it.
              t.env.Set("ZQCONFIG", ".zqconfig");
              t.WriteFile(t.root + "/.zqconfig", "ZQPORT=config:1666\n");
              ASSERT_EQ(std::system(("mkdir -p '" + t.root + "/ws/sub'").c_str()), 0);
              t.env.Set("PWD", t.root + "/ws/sub");
          },
          [](Client &c) { return S(c.GetPort()); }, "config:1666" },
        { "config file wins over the environment",
          [](auto &t) {
              // PWD is still root here, so the config file is found directly. Both sources name a
              // port, and "config:1666" must beat "env:1666".
              t.env.Set("ZQCONFIG", ".zqconfig");
              t.env.Set("ZQPORT", "env:1666");
              t.WriteFile(t.root + "/.zqconfig", "ZQPORT=config:1666\n");
          },
          [](Client &c) { return S(c.GetPort()); }, "config:1666" },
        { "port from the registry", [](auto &) { SetRegistry("ZQPORT", "registry:1666"); },
          [](Client &c) { return S(c.GetPort()); }, "registry:1666" },
        { "environment wins over the registry",
          [](auto &t) {
              // Both sources are filled; with the registry alone, as in the case before, the same
              // lookup gives "registry:1666".
              SetRegistry("ZQPORT", "registry:1666");
              t.env.Set("ZQPORT", "env:1666");
          },
          [](Client &c) { return S(c.GetPort()); }, "env:1666" },
        { "user with a blank", [](auto &t) { t.env.Set("ZQUSER", "Jane Doe"); },
          [](Client &c) { return S(c.GetUser()); }, "Jane_Doe" },
        { "user from the login name", [](auto &t) { t.env.Set("USERNAME", "loginname"); },
          [](Client &c) { return S(c.GetUser()); }, "loginname" },
        { "client from the host's first label", [](auto &t) { t.env.Set("ZQHOST", "build7.corp"); },
          [](Client &c) { return S(c.GetClient()); }, "build7" },
        { "client from ZQCLIENT",
          [](auto &t) {
              // The host alone would give "build7", as in the previous case. Setting it here too
              // shows that ZQCLIENT takes precedence over the name made from the host.
              t.env.Set("ZQHOST", "build7.corp");
              t.env.Set("ZQCLIENT", "ws");
          },
          [](Client &c) { return S(c.GetClient()); }, "ws" },
        { "host", [](auto &t) { t.env.Set("ZQHOST", "h.example"); },
          [](Client &c) { return S(c.GetHost()); }, "h.example" },
        { "charset", [](auto &t) { t.env.Set("ZQCHARSET", "utf8"); },
          [](Client &c) { return S(c.GetCharset()); }, "utf8" },
        { "per-port charset name",
          [](auto &t) { t.env.Set("ZQPORT", "ssl:server=1666"); },
          [](Client &c) {
              // The charset lookup comes first and its result is dropped; the variable name is
              // read after it. In the name '=' is replaced by '@', because '=' ends a variable's
              // name in the environment: port ssl:server=1666 gives ZQ_ssl:server@1666_CHARSET.
              c.GetCharset();
              return S(c.GetCharsetVar());
          },
          "ZQ_ssl:server@1666_CHARSET" },
        { "charset from the per-port variable",
          [](auto &t) {
              t.env.Set("ZQPORT", "ssl:server=1666");
              // The name must match what the client derives from the port above, with '@' where
              // the port has '='.
              t.env.Set("ZQ_ssl:server@1666_CHARSET", "iso8859-1");
          },
          [](Client &c) { return S(c.GetCharset()); }, "iso8859-1" },
        { "ZQCHARSET wins over the per-port variable",
          [](auto &t) {
              // The port contains no '=', so it goes into the variable name unchanged as
              // ZQ_p:1_CHARSET. Both charset variables are set, and the general one must win.
              t.env.Set("ZQPORT", "p:1");
              t.env.Set("ZQ_p:1_CHARSET", "iso8859-1");
              t.env.Set("ZQCHARSET", "utf8");
          },
          [](Client &c) { return S(c.GetCharset()); }, "utf8" },
        { "temporary directory from TEMP", [](auto &t) { t.env.Set("TEMP", "/var/tmp/x"); },
          [](Client &c) { return S(c.GetTempPath()); }, "/var/tmp/x" },
        { "temporary directory default",
          [](auto &t) {
              t.env.Unset("TEMP");
              t.env.Unset("TMP");
          },
          [](Client &c) { return S(c.GetTempPath()); }, "/tmp" },
        { "working directory", [](auto &) {}, [](Client &c) { return S(c.GetCwd()); }, r },
        { "ticket file", [](auto &) {}, [](Client &c) { return S(c.GetTicketFile()); }, r + "/tickets.txt" },
        { "trust file", [](auto &) {}, [](Client &c) { return S(c.GetTrustFile()); }, r + "/trust.txt" },
        { "zero-sync default", [](auto &) {}, [](Client &c) { return S(c.GetZeroSync()); }, "unset" },
        { "devEdoz", [](auto &t) { t.env.Set("ZQDEVEDOZ", "pipe:x"); },
          [](Client &c) { return S(c.GetDevEdoz()); }, "pipe:x" },
        { "login SSO default", [](auto &) {}, [](Client &c) { return S(c.GetLoginSSO()); }, "unset" },
        { "ignore files default", [](auto &) {}, [](Client &c) { return S(c.GetIgnoreFile()); },
          ".zqignore;zqignore.txt;" + r + "/home/.zqignore;" + r + "/home/zqignore.txt" },
        { "operating system", [](auto &) {}, [](Client &c) { return S(c.GetOs()); }, "NT" },
        { "program name default", [](auto &) {}, [](Client &c) { return S(c.GetProg()); },
          "ZQAPI/RID64/2026.1/3062361" },
        { "client path falls back to initroot at level 39",
          [](auto &t) { t.env.Set("ZQINITROOT", "/ws/root"); },
          [](Client &c) {
              // The level is set before the path is asked for, as it decides whether ZQINITROOT
              // counts. This case and the next sit on either side of the limit: 39 gives /ws/root,
              // 38 gives an empty path.
              c.SetProtocolLevel(39);
              return S(c.GetClientPath());
          },
          "/ws/root" },
        { "client path stays empty at level 38",
          [](auto &t) { t.env.Set("ZQINITROOT", "/ws/root"); },
          [](Client &c) {
              c.SetProtocolLevel(38);
              return S(c.GetClientPath());
          },
          "" },
        { "a value set by the caller wins",
          [](auto &t) { t.env.Set("ZQCLIENT", "fromenv"); },
          [](Client &c) {
              // The setter runs after construction with ZQCLIENT still in the environment, so this
              // checks that a lookup does not override a value set by hand.
              c.SetClient(StrPtr("fromcaller"));
              return S(c.GetClient());
          },
          "fromcaller" },
        { "a looked-up value is kept",
          [](auto &t) { t.env.Set("ZQUSER", "first"); },
          [](Client &c) {
              // This first call makes the client look the user up and keep "first". The
              // environment is then changed behind its back, and the second call must still answer
              // with the kept value.
              c.GetUser();
              setenv("ZQUSER", "second", 1);
              return S(c.GetUser());
          },
          "first" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the fixture's clean state.
        clienttest::EnvGuard restore;
        // Covers variables the fixture leaves alone, such as TEMP, TMP and the per-port charsets,
        // as well as those it has cleared. A value inherited from the developer's shell would
        // otherwise upset the cases that test defaults.
        for (const char *name : { "ZQPORT", "ZQUSER", "ZQCLIENT", "ZQHOST", "ZQCHARSET", "ZQCONFIG", "PWD", "TEMP",
                                  "TMP", "USERNAME", "ZQINITROOT", "ZQDEVEDOZ", "ZQ_ssl:server@1666_CHARSET",
                                  "ZQ_p:1_CHARSET" })
            restore.Unset(name);
        // PWD was unset through the guard just above, so it can be set directly here and is still
        // restored after the case. Cases that expect root as the working directory rely on it.
        setenv("PWD", root.c_str(), 1);
        // The guard restores variables, not files. Without these removals "enviro:1666" or
        // "registry:1666" from one case would still be found by later ones.
        std::remove((root + "/enviro.txt").c_str());
        std::remove((root + "/.zqconfig").c_str());
        std::system(("rm -rf '" + root + "/registry'").c_str());
        Ctx ctx{ root, restore };
        c.setup(ctx);
        // Constructed after the set-up, and anew for each case, because a client keeps the values
        // it has looked up.
        Client client;
        EXPECT_EQ(c.get(client), c.expected);
    }
}

TEST_F(ClientSettingsTest, PasswordComesFromTicketsAndZQPASSWD)
{
    const std::string tickets = root + "/tickets.txt";
    struct Case {
        const char *name;
        std::string ticketFile;
        std::string zqpasswd;        // environment, when not empty
        // Kept apart from the environment value because the two are treated differently: the
        // security level can rule out the registry password.
        std::string registryPasswd;  // registry, when not empty
        std::string given;           // ClientApi::SetPassword, when not empty
        // When set, the client also looks for a ticket filed under "localhost:" plus this key,
        // here localhost:KEY1, and prefers it to the ticket for the port.
        std::string ticketKey;
        int security;
        std::string expected;
        // The fallback password. With a port ticket and ZQPASSWD both present, the ticket comes
        // first and "envpass" moves here; with ZQPASSWD alone it is the first password and this
        // stays empty.
        std::string expected2;
    };
    // A ticket line reads address=user:ticket, and it must match both srv:1666 and jane. A given
    // password beats the port ticket and fills both slots, but a ticket for the ticket key takes
    // the first slot and leaves "given" in the second.
    const Case cases[] = {
        { "port ticket", "srv:1666=jane:TICKETPORT\n", "", "", "", "", 0, "TICKETPORT", "" },
        { "ticket key ticket", "localhost:KEY1=jane:TICKETKEY\nsrv:1666=jane:TICKETPORT\n", "", "", "", "KEY1", 0, "TICKETKEY",
          "" },
        { "given password is kept over a port ticket", "srv:1666=jane:TICKETPORT\n", "", "", "given", "", 0, "given",
          "given" },
        { "ticket key ticket replaces a given password", "localhost:KEY1=jane:TICKETKEY\n", "", "", "given", "KEY1", 0,
          "TICKETKEY", "given" },
        { "other user's ticket is not used", "srv:1666=john:TICKETPORT\n", "", "", "", "", 0, "", "" },
        { "ZQPASSWD from the environment", "", "envpass", "", "", "", 0, "envpass", "" },
        { "ZQPASSWD becomes the second password", "srv:1666=jane:TICKETPORT\n", "envpass", "", "", "", 3,
          "TICKETPORT", "envpass" },
        { "registry ZQPASSWD at low security", "", "", "regpass", "", "", 1, "regpass", "" },
        { "registry ZQPASSWD ignored at security 2", "", "", "regpass", "", "", 2, "", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clienttest::EnvGuard restore;
        restore.Set("ZQPORT", "srv:1666");
        restore.Set("ZQUSER", "jane");
        restore.Unset("ZQPASSWD");
        // A registry password left by an earlier case would turn up in the ones that expect none,
        // so the store is wiped before each case.
        std::system(("rm -rf '" + root + "/registry'").c_str());
        // Written even when the text is empty, which truncates the file and so drops the tickets
        // of the case before.
        WriteFile(tickets, c.ticketFile);
        if (!c.zqpasswd.empty())
            restore.Set("ZQPASSWD", c.zqpasswd);
        if (!c.registryPasswd.empty())
            SetRegistry("ZQPASSWD", c.registryPasswd);

        ClientApi api;
        Client *client = api.GetClientObject();
        // Level, given password and ticket key are all set before the first GetPassword, since the
        // lookup depends on them. At level 1 the registry password is accepted, at level 2 it is
        // ignored.
        client->SetSecurityLevel(c.security);
        if (!c.given.empty())
            api.SetPassword(c.given.c_str());
        if (!c.ticketKey.empty())
            client->SetTicketKey(StrPtr(c.ticketKey.c_str()));
        EXPECT_EQ(S(api.GetPassword()), c.expected);
        EXPECT_EQ(S(api.GetPassword2()), c.expected2);
    }
}

TEST_F(ClientSettingsTest, CaseFoldingServerLooksTicketsUpInLowerCase)
{
    env.Set("ZQPORT", "srv:1666");
    env.Set("ZQUSER", "Jane");
    WriteFile(root + "/tickets.txt", "srv:1666=jane:LOWER\n");
    Client client;
    // The user is "Jane" but the ticket is filed under "jane". Folding has to be switched on
    // before the lookup for the two to meet.
    client.SetServerCaseFolding(1);
    EXPECT_EQ(S(client.GetPassword()), "LOWER");
}

TEST_F(ClientSettingsTest, StorePasswordSavesOnlyADigestInTheRegistry)
{
    // With an environment file named, settings are written there, as the charset test below shows.
    // Unsetting ZQENVIRO sends the value to the registry, where GetRegistry can read it.
    env.Unset("ZQENVIRO");
    Client client;
    Error e;
    client.StorePassword("secret", &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // In memory the password is the text; in storage only its MD5 digest.
    EXPECT_EQ(S(client.GetPassword2()), "secret");
    // The digest is stored as 32 upper-case hex digits, so a change to lower case would fail here
    // too.
    EXPECT_EQ(GetRegistry("ZQPASSWD"), "5EF50BDFAEBA5BE9DABDC9804099A663");
}

TEST_F(ClientSettingsTest, InitWritesTheDetectedCharsetBack)
{
    struct Case {
        const char *name;
        bool unicodeServer;
        std::string expected;
    };
    for (const Case &c : { Case{ "unicode server", true, "auto" }, Case{ "plain server", false, "none" } }) {
        SCOPED_TRACE(c.name);
        vxtest::TestFixture fixture;
        // Announcing "unicode" is what makes the test server count as a Unicode one. It has to be
        // in the fixture before the server is built from it.
        if (c.unicodeServer)
            fixture.protocol = { { "unicode", "" } };
        vxtest::TestServer server(fixture);
        ASSERT_TRUE(server.Start());
        // The comparison further down covers the whole file, so the line saved by the first round
        // must be gone before the second.
        std::remove((root + "/enviro.txt").c_str());
        clienttest::EnvGuard restore;
        // The address as the variable names it: every '=' becomes '@'.
        std::string port = server.Address();
        restore.Set("ZQPORT", port);

        ClientApi api;
        Error e;
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(S(api.GetCharset()), c.expected);
        EXPECT_EQ(api.IsUnicode(), c.unicodeServer ? 1 : 0);
        // Init saves the result under the per-port name, not as ZQCHARSET, so other servers are
        // unaffected. The file must hold exactly this one line, ended by CR LF.
        EXPECT_EQ(ReadFile(root + "/enviro.txt"), "ZQ_" + port + "_CHARSET=" + c.expected + "\r\n");
        api.Final(&e);

        // The next client finds it and needs no discovery.
        server.ClearRecords();
        ClientApi next;
        // No charset is set on this client, so the expected value can come only from the line the
        // first client saved.
        next.Init(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(S(next.GetCharset()), c.expected);
        RecordingUser ui;
        next.Run("help", &ui);
        next.Final(&e);
        // The server records commands on its own side of the connection, so the test waits for it
        // to go idle before reading them.
        ASSERT_TRUE(server.WaitIdle(5000));
        ASSERT_FALSE(server.Commands().empty());
        // "help" in first place shows that no discovery command was sent ahead of it.
        EXPECT_EQ(server.Commands()[0].command, "help");
    }
}

TEST_F(ClientSettingsTest, SetTransInstallsAndRemovesTranslation)
{
    Client client;
    // With no translation the client acts as its own dictionary, so comparing with &client tells
    // whether a translating one has been put in between.
    EXPECT_EQ(client.GetOutputDict(), &client);
    EXPECT_EQ(client.GetFileNameDict(), &client);

    // Given a single charset, output and file names share one translating dictionary; the two
    // checks below on GetOutputDict and GetFileNameDict depend on that.
    client.SetTrans(CharSetApi::CS_UTF8);
    EXPECT_TRUE(client.IsTranslating());
    EXPECT_NE(client.GetOutputDict(), &client);
    EXPECT_EQ(client.GetOutputDict(), client.GetFileNameDict());
    EXPECT_EQ(client.GetOutputCharset(), CharSetApi::CS_UTF8);
    EXPECT_NE(client.GetOutputTransDict(), nullptr);

    // File names in another charset get a dictionary of their own.
    client.SetTrans(CharSetApi::CS_UTF8, CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1);
    EXPECT_NE(client.GetFileNameDict(), client.GetOutputDict());
    EXPECT_NE(client.GetFileNameDict(), &client);

    // Zero for all four charsets removes the translation, and both getters fall back to the client
    // itself.
    client.SetTrans(0, 0, 0, 0);
    EXPECT_FALSE(client.IsTranslating());
    EXPECT_EQ(client.GetOutputDict(), &client);
    EXPECT_EQ(client.GetFileNameDict(), &client);
    EXPECT_EQ(client.GetOutputCharset(), 0);
}

TEST_F(ClientSettingsTest, SystemIgnoredProtectsTheClientsOwnFiles)
{
    // Must be the directory the fixture gives as HOME and USERPROFILE, as "~/" and "$home" in the
    // lists expand to it.
    const std::string home = root + "/home";
    struct Case {
        const char *name;
        std::string perPort;   // ZQ_<port>_SYSTEMIGNORE, when not empty
        std::string path;
        int expected;
    };
    // A per-port list replaces the default names unless it contains $defaults, while the ticket
    // file stays protected even after $none. A leading '!' takes paths out again:
    // "/x/...;!/x/keep.txt" protects /x/other.txt but not /x/keep.txt. A leading star needs a
    // separator after it, and '\' in a pattern also matches '/' in a path.
    const Case cases[] = {
        { "default enviro file name", "", "/ws/dir/.zqenviro", 1 },
        { "default config file name", "", "C:\\ws\\zqconfig.txt", 1 },
        { "the ZQENVIRO file in use", "", root + "/enviro.txt", 1 },
        { "the ticket file", "", root + "/tickets.txt", 1 },
        { "the trust file", "", root + "/trust.txt", 1 },
        { "an ordinary file", "", "/ws/dir/main.c", 0 },
        { "$none then a home file: the file", "$none;~/notes.txt", home + "/notes.txt", 1 },
        { "$none then a home file: defaults gone", "$none;~/notes.txt", "/ws/.zqenviro", 0 },
        { "$none then a home file: ticket file kept", "$none;~/notes.txt", root + "/tickets.txt", 1 },
        { "$home prefix", "$home/a.txt", home + "/a.txt", 1 },
        { "replacing list drops defaults", "/x/y.txt", "/ws/.zqconfig", 0 },
        { "$defaults brings them back", "/x/y.txt;$defaults", "/ws/.zqconfig", 1 },
        { "star prefix", "*\\secret.txt", "/anywhere/deep/secret.txt", 1 },
        { "star without separator adds nothing", "*secret.txt", "/a/secret.txt", 0 },
        { "exclusion", "/x/...;!/x/keep.txt", "/x/keep.txt", 0 },
        { "exclusion leaves the rest", "/x/...;!/x/keep.txt", "/x/other.txt", 1 },
        { "unknown dollar entry", "$nothing", "/ws/.zqenviro", 0 },
        { "$ZQENVIRO", "$ZQENVIRO", root + "/enviro.txt", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clienttest::EnvGuard restore;
        // The port contains '=' on purpose: the list must be found under the name with '@', as for
        // the per-port charset.
        restore.Set("ZQPORT", "ssl:srv=1666");
        if (!c.perPort.empty())
            restore.Set("ZQ_ssl:srv@1666_SYSTEMIGNORE", c.perPort);
        else
            restore.Unset("ZQ_ssl:srv@1666_SYSTEMIGNORE");
        // A new client per case, so no ignore list built from an earlier case's variables can
        // answer.
        Client client;
        EXPECT_EQ(client.SystemIgnored(StrPtr(c.path.c_str())), c.expected);
    }
}

TEST_F(ClientSettingsTest, SystemIgnoredIsRebuiltAfterTheEnvironmentReloads)
{
    env.Set("ZQCONFIG", ".zqconfig");
    WriteFile(root + "/.zqconfig", "ZQUSER=x\n");
    Client client;
    // This first query builds the list while ZQCONFIG still says .zqconfig. The next one confirms
    // that my.cfg is not yet protected, so the final result can be put down to the reload.
    EXPECT_EQ(client.SystemIgnored(StrPtr((root + "/.zqconfig").c_str())), 1);
    EXPECT_EQ(client.SystemIgnored(StrPtr("/other/place/my.cfg")), 0);
    // A new config file name after a reload protects the new file.
    setenv("ZQCONFIG", "my.cfg", 1);
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/other'").c_str()), 0);
    WriteFile(root + "/other/my.cfg", "ZQUSER=y\n");
    // The same Client is kept and just its configuration is loaded again, from the directory
    // holding the new file. A list kept from the first query would still answer 0 for my.cfg, so a
    // 1 shows that it was rebuilt.
    client.GetEnviro()->LoadConfig(StrPtr((root + "/other").c_str()), false);
    EXPECT_EQ(client.SystemIgnored(StrPtr((root + "/other/my.cfg").c_str())), 1);
}

} // namespace client_settings_test
