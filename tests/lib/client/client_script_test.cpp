// The client's script set without the extension library installed: entries
// come from ZQEXTENSIONS, nothing loads, every hook passes; with extensions enabled and
// directories configured Init still runs its discovery.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/client/clientscript.h"
#include "server/testserver.h"

#include "client_testenv.h"

namespace client_script_test {

using clienttest::ClientTest;
using clienttest::RecordingUser;
using clienttest::Text;

// Adds nothing to ClientTest but a suite name. The inherited SetUp leaves ZQEXTENSIONS unset, so a
// test that needs directories has to set it before it builds a Client.
class ClientScriptTest : public ClientTest {};

TEST_F(ClientScriptTest, DirectoriesComeFromZQEXTENSIONS)
{
    struct Case {
        const char *value;   // null: unset
        std::vector<std::string> dirs;
    };
    // The last case fixes the parsing rule: the list is split at commas, blanks around an entry
    // are trimmed and empty entries are dropped, so " /ext/a ,, /ext/b," gives two directories,
    // not four.
    const Case cases[] = {
        { nullptr, {} },
        { "/ext/a", { "/ext/a" } },
        { " /ext/a ,, /ext/b,", { "/ext/a", "/ext/b" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The guard lives for one case, and the variable is set before the Client is constructed
        // so that the client sees it.
        clienttest::EnvGuard restore;
        restore.SetOrUnset("ZQEXTENSIONS", c.value);
        Client client;
        ClientScript *scripts = client.GetScripts();
        ASSERT_NE(scripts, nullptr);
        EXPECT_EQ(scripts->HasDirs(), !c.dirs.empty());
        // This has to be an ASSERT: the loop below indexes Dir() by the expected count, and a
        // shorter list would be read past its end.
        ASSERT_EQ(scripts->DirCount(), static_cast<int>(c.dirs.size()));
        for (size_t i = 0; i < c.dirs.size(); ++i)
            EXPECT_EQ(std::string(scripts->Dir(static_cast<int>(i))->Text()), c.dirs[i]);
    }
}

TEST_F(ClientScriptTest, NothingLoadsAndEveryHookPasses)
{
    // The test's own temporary directory stands in as an extension directory: it exists but holds
    // nothing the test put there as an extension.
    env.Set("ZQEXTENSIONS", root);
    Client client;
    ClientScript *scripts = client.GetScripts();
    Error e;
    scripts->LoadScripts(true, &e);
    EXPECT_FALSE(e.Test());
    RecordingUser ui;
    ClientScriptResult result = scripts->RunHook("preCommand", "sync", &ui, false, &e);
    EXPECT_EQ(result.called, 0);
    EXPECT_EQ(result.status, SCRIPT_PASS);
    EXPECT_FALSE(e.Test());
    // A null list leaves the directories from ZQEXTENSIONS in place; emptying the list takes
    // ClearDirs.
    scripts->SetDirs(nullptr);
    EXPECT_TRUE(scripts->HasDirs());
    scripts->ClearDirs();
    EXPECT_FALSE(scripts->HasDirs());
}

TEST_F(ClientScriptTest, EnabledExtensionsWithDirectoriesMakeInitDiscover)
{
    vxtest::TestServer server;
    ASSERT_TRUE(server.Start());
    env.Set("ZQEXTENSIONS", root);
    for (bool enable : { false, true }) {
        SCOPED_TRACE(enable);
        // Both rounds share one server, so the records are cleared to make commands[0] the first
        // command of this round.
        server.ClearRecords();
        ClientApi api;
        api.SetPort(server.Address().c_str());
        // With the charset already given, Init has no need to detect one. A "discover" command can
        // then be put down to the extensions setting, and the disabled round can expect "help"
        // first.
        api.SetCharset("none");
        Error e;
        if (enable)
            api.EnableExtensions(&e);
        EXPECT_EQ(api.ExtensionsEnabled(), enable ? 1 : 0);
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        // Discovery leaves the setting as it was.
        EXPECT_EQ(api.ExtensionsEnabled(), enable ? 1 : 0);
        RecordingUser ui;
        api.Run("help", &ui);
        api.Final(&e);
        ASSERT_TRUE(server.WaitIdle(5000, 1));
        auto commands = server.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands[0].command, enable ? "discover" : "help");
    }
}

} // namespace client_script_test
