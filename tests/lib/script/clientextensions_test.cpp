// Client-side extensions: finding scripts through ZQEXTENSIONS, loading them,
// the hook protocol, the Lua API of a script, and the hooks and single
// sign-on of a real client against the test server.
#include "lib/client/recvtesthelp.h"
#include "tests/lib/script/scripttesthelp.h"

#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/script/ext/clientextensions.h"
#include "lib/script/ext/extensionclient.h"
#include "lib/support/msgs/msgscript.h"

#include <sys/stat.h>
#include <unistd.h>

using scripttest::Text;

namespace {

using clienttest::RecordingUser;

// Script paths are joined in Windows form; tests compare them with '/'.
std::string Slashes(std::string text)
{
    for (char &c : text)
        if (c == '\\')
            c = '/';
    return text;
}

// Shared ground for the tests below: scripts are written under root, and both environment
// variables start out unset, so entries from the machine that runs the tests can't slip into a
// result. A test that needs one of them sets it itself, before it makes its client.
class ClientExtensionsTest : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        InstallClientExtensions();
        env.Unset("ZQEXTENSIONS");
        env.Unset("ZQLOGINSSO");
    }
    void TearDown() override
    {
        // The factory is static and outlives the fixture object, so it is cleared here; otherwise
        // it would stay set for tests whose fixture never asked for extensions.
        ClientScript::SetFactory(nullptr);
        recvtest::ServerTest::TearDown();
    }

    // Makes the folder and each parent by calling mkdir on every prefix that ends at a slash: for
    // root "/t/r" and "w/x" that is /t, /t/r, /t/r/w and /t/r/w/x. Results of mkdir are ignored,
    // so a folder that exists is kept with the mode it has, and tests also call this just to get a
    // path.
    std::string Dir(const std::string &relative)
    {
        std::string path = root + "/" + relative;
        std::string built;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            built = path.substr(0, end);
            // The path starts with '/', which makes the first prefix empty; it is skipped.
            if (!built.empty())
                mkdir(built.c_str(), 0700);
            start = end + 1;
        }
        return path;
    }
    // Writes a script, making its folders first. The mode is set to 0600 explicitly so that the
    // umask has no say in whether the search accepts the file; a test that wants looser rights
    // must call chmod afterwards. Writing to the same path again replaces the text.
    std::string Script(const std::string &relative, const std::string &text)
    {
        std::string path = root + "/" + relative;
        // Cuts off the file name: "w/x/team.lua.53" leaves "w/x". A name without a slash leaves an
        // empty string, so the script lands directly in root.
        Dir(relative.substr(0, relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/')));
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before anyone looks for it.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    }
    // Runs only the search, without loading anything, and returns the paths in the order found.
    // Paths under root lose that prefix, so "/t/r/ext/a.lua.53" with root "/t/r" becomes
    // "/ext/a.lua.53"; others stay whole, which makes a stray hit visible in the comparison.
    std::vector<std::string> Found(Client &client, const char *entries, bool walkUp)
    {
        ClientExtensions scripts(&client);
        // Empties the list first, so that the search sees no entries but the ones passed in.
        scripts.ClearDirs();
        scripts.SetDirs(entries);
        std::vector<ClientExtensions::ScriptEntry> list;
        Error e;
        scripts.FindScripts(walkUp, list, &e);
        std::vector<std::string> paths;
        for (const auto &entry : list) {
            std::string path = Slashes(entry.path);
            paths.push_back(path.substr(0, root.size()) == root ? path.substr(root.size()) : path);
        }
        return paths;
    }
};

// --- Entries and names ------------------------------------------------------------------

TEST_F(ClientExtensionsTest, EntriesOfZQEXTENSIONS)
{
    struct Case {
        const char *value;
        std::vector<std::string> dirs;
    };
    // Commas separate entries, spaces around an entry are dropped and empty pieces are skipped, so
    // ",, , ," gives no entry at all. A tab is not trimmed: "\tx ,y" loses the space after x but
    // keeps the tab before it.
    const Case cases[] = {
        {" team , /ext/other ,", {"team", "/ext/other"}},
        {"a,,b", {"a", "b"}},
        {",, , ,", {}},
        {"\tx ,y", {"\tx", "y"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        env.Set("ZQEXTENSIONS", c.value);
        // A new client for each value, made after the variable is set, so no list is carried over
        // from the case before.
        Client client;
        ClientScript *scripts = client.GetScripts();
        // A wrong count ends the test here, before the loop asks for an entry that isn't there.
        ASSERT_EQ(scripts->DirCount(), static_cast<int>(c.dirs.size()));
        for (size_t i = 0; i < c.dirs.size(); ++i)
            EXPECT_EQ(scripts->Dir(static_cast<int>(i))->Text(), c.dirs[i]);
        EXPECT_EQ(scripts->HasDirs(), !c.dirs.empty());
    }
}

TEST(ClientScriptName, EndsInLua53)
{
    // The name must end in exactly ".lua.53", in lower case and with nothing after it. "/x/lua.53"
    // fails because a slash stands where the first dot should be. A space is fine in the stem but
    // not inside the ending.
    const std::pair<const char *, int> cases[] = {
        {"/x/team.lua.53", 1},     {"team.lua.53", 1},          {"/x/team.LUA.53", 0},
        {"/x/team.lua.530", 0},    {"/x/team.lua.53.bak", 0},   {"/x/lua.53", 0},
        {"/x.y/team.lua", 0},      {"/x/a b.lua.53", 1},        {"/x/t.lu a.53", 0},
    };
    for (const auto &[path, type] : cases)
        EXPECT_EQ(IsClientScriptName(path), type) << path;
}

// --- The search ------------------------------------------------------------------------------

TEST_F(ClientExtensionsTest, RelativeEntriesWalkUpFromTheCurrentDirectory)
{
    // Two decoys sit beside the real hits: other.lua.53 has the right ending but not the prefix,
    // team.txt the prefix but not the ending. An entry is a prefix, which is why "team" finds
    // team2 as well. The nearest folder comes first in the result.
    Script("w/x/team.lua.53", "");
    Script("w/team2.lua.53", "");
    Script("w/x/other.lua.53", "");
    Script("team.lua.53", "");
    Script("w/x/team.txt", "");
    Client client;
    // Relative entries start from the client's own current directory, so the test never has to
    // change that of the process.
    client.SetCwd(StrPtr(Dir("w/x").c_str()));
    EXPECT_EQ(Found(client, "team", true),
              (std::vector<std::string>{"/w/x/team.lua.53", "/w/team2.lua.53", "/team.lua.53"}));
    // Without the walk up (single sign-on) only the current directory.
    EXPECT_EQ(Found(client, "team", false), (std::vector<std::string>{"/w/x/team.lua.53"}));
}

TEST_F(ClientExtensionsTest, AbsoluteEntriesNameADirectoryAndAPrefix)
{
    // The part after the last slash is the prefix, the part before it the folder. The search
    // doesn't go down into ext/team, although that folder's name fits the prefix, and zeta is
    // there to show that the prefix filters.
    Script("ext/team.lua.53", "");
    Script("ext/team2.lua.53", "");
    Script("ext/team/inside.lua.53", "");
    Dir("ext/team3.lua.53");  // a folder named like a script
    Script("ext/zeta.lua.53", "");
    Client client;
    std::string entry = root + "/ext/team";
    EXPECT_EQ(Found(client, entry.c_str(), true),
              (std::vector<std::string>{"/ext/team.lua.53", "/ext/team2.lua.53"}));
    // An entry that ends in a separator is ignored; order follows the entries.
    std::string list = root + "/ext/, " + root + "/ext/zeta," + entry;
    EXPECT_EQ(Found(client, list.c_str(), true),
              (std::vector<std::string>{"/ext/zeta.lua.53", "/ext/team.lua.53", "/ext/team2.lua.53"}));
    // A missing directory finds nothing and reports nothing.
    std::string missing = root + "/nowhere/team";
    EXPECT_TRUE(Found(client, missing.c_str(), true).empty());
}

TEST_F(ClientExtensionsTest, NamesAreTakenInByteOrder)
{
    // Upper case sorts before lower case by byte value: 'B' is 0x42, 'a' 0x61 and 'b' 0x62, hence
    // tB, ta, tb. The files are created in another order, so creation order can't produce the
    // expected list.
    Script("ext/tb.lua.53", "");
    Script("ext/tB.lua.53", "");
    Script("ext/ta.lua.53", "");
    Client client;
    std::string entry = root + "/ext/t";
    EXPECT_EQ(Found(client, entry.c_str(), false),
              (std::vector<std::string>{"/ext/tB.lua.53", "/ext/ta.lua.53", "/ext/tb.lua.53"}));
}

TEST_F(ClientExtensionsTest, ScriptsOthersCanChangeAreNotLoaded)
{
    std::string open = Script("ext/open.lua.53", "");
    // Must follow Script, which sets the mode to 0600.
    chmod(open.c_str(), 0666);
    Script("ext/own.lua.53", "");
    Script("shared/s.lua.53", "");
    // The script in here keeps mode 0600; it is the folder's mode alone that rules it out.
    chmod(Dir("shared").c_str(), 0777);
    // Giving a file to another owner takes root rights. For other users the file isn't made, the
    // entry for the prefix "f" matches nothing, and the expected list stays the same.
    if (geteuid() == 0) {
        std::string foreign = Script("ext/foreign.lua.53", "");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    Client client;
    // The prefix "o" fits both open and own, so one entry shows a script passed over and its
    // neighbour still taken.
    std::string entries = root + "/ext/, " + root + "/ext/o," + root + "/ext/f," + root + "/shared/s";
    EXPECT_EQ(Found(client, entries.c_str(), false), (std::vector<std::string>{"/ext/own.lua.53"}));
}

// A link is judged by the folder that really holds the script: one in a
// private folder that leads to a script in a folder anyone can write is passed
// over, one that leads to a private folder is taken.
TEST_F(ClientExtensionsTest, ALinkIsJudgedByTheFolderThatReallyHoldsTheScript)
{
    const std::string shared = Script("shared/s.lua.53", "");
    chmod(Dir("shared").c_str(), 0777);
    const std::string own = Script("ext/own.lua.53", "");
    // The folder of the links is private, as Dir makes it with 0700, so the two links differ only
    // in where they lead. The result names the link, not its target.
    Dir("links");
    ASSERT_EQ(symlink(shared.c_str(), (root + "/links/a.lua.53").c_str()), 0);
    ASSERT_EQ(symlink(own.c_str(), (root + "/links/b.lua.53").c_str()), 0);
    Client client;
    const std::string entry = root + "/links/";
    EXPECT_EQ(Found(client, (entry + "a," + entry + "b").c_str(), false),
              (std::vector<std::string>{"/links/b.lua.53"}));
}

// The script is read once, when it is checked: one put in its place after the
// check is not what runs.
TEST_F(ClientExtensionsTest, TheScriptThatRunsIsTheOneChecked)
{
    // The return value tells which text ran: the checked script returns 2, which is PASS, and the
    // one swapped in later returns 1, which is FAIL.
    const std::string path = Script("ext/a.lua.53", "function preCommand() return 2 end\n");
    Client client;
    ClientExtensions scripts(&client);
    scripts.ClearDirs();
    scripts.SetDirs((root + "/ext/a").c_str());
    std::vector<ClientExtensions::ScriptEntry> list;
    Error e;
    // Search and load are called as two separate steps here to leave a gap in which the file can
    // be swapped.
    scripts.FindScripts(false, list, &e);
    ASSERT_EQ(list.size(), 1u);

    // Swapped for a script in a folder anyone can write.
    const std::string planted = Script("shared/p.lua.53", "function preCommand() return 1 end\n");
    chmod(Dir("shared").c_str(), 0777);
    // symlink fails when the name exists, so the old file has to go first.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(planted.c_str(), path.c_str()), 0);

    scripts.LoadFound(list, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    ASSERT_EQ(scripts.LoadedCount(), 1);
    RecordingUser ui;
    ClientScriptResult result = scripts.RunHook("preCommand", "sync", &ui, false, &e);
    EXPECT_EQ(result.called, 1);
    EXPECT_EQ(result.status, SCRIPT_PASS) << Text(e);
}

// --- Loading and hooks -----------------------------------------------------------------------------

TEST_F(ClientExtensionsTest, ASyntaxErrorStopsLoadingAfterTheScriptsBeforeIt)
{
    // Scripts a and c are valid and b lacks a closing parenthesis. A count of 1 afterwards means
    // that a stayed loaded and c was not reached.
    Script("ext/a.lua.53", "function preCommand() return 2 end\n");
    Script("ext/b.lua.53", "function preCommand( return 2 end\n");
    Script("ext/c.lua.53", "function preCommand() return 2 end\n");
    Client client;
    ClientExtensions scripts(&client);
    scripts.SetDirs((root + "/ext/").c_str());  // ignored
    scripts.SetDirs((root + "/ext/a," + root + "/ext/b," + root + "/ext/c").c_str());
    Error e;
    scripts.LoadScripts(true, &e);
    EXPECT_TRUE(e.CheckId(MsgScript::ScriptRuntimeError));
    EXPECT_NE(Text(e).find("sol: syntax error"), std::string::npos) << Text(e);
    ASSERT_EQ(scripts.LoadedCount(), 1);
    RecordingUser ui;
    // A fresh Error, as e still holds the syntax error from loading. The hook must work although
    // the load as a whole failed.
    Error he;
    ClientScriptResult result = scripts.RunHook("preCommand", "sync", &ui, false, &he);
    EXPECT_EQ(result.called, 1);
    EXPECT_EQ(result.status, SCRIPT_PASS);
}

// One row of the table below. Each row puts its own hook body into the second of three scripts and
// says how the round must end.
struct HookCase {
    const char *name;
    // Pasted between "function preCommand()" and "end", so it may use the local A, which stands
    // for the Action table. Empty text gives a hook that returns nothing.
    const char *value;   // what the second script's hook returns (Lua expression or statement)
    // Chooses the hook's name and is also passed on to RunHook as its flag.
    bool post;
    // Counts up to and including the script that ended the round: 2 when the second one decides, 3
    // when its PASS lets the third run.
    int called;          // scripts called: a PASS goes on to the third
    int status;
    const char *message; // part of the Error's text ("" for none)
};

class HookResultTest : public ClientExtensionsTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookResultTest, SecondScriptDecides)
{
    const HookCase &c = GetParam();
    // The first script always passes, so the round reaches the second. Both hook names point to
    // one function in each script, so a row can be run before or after the command without other
    // text.
    Script("ext/a.lua.53", "calls = 0\n"
                           "function preCommand() calls = calls + 1 return Quend.Core.Client.Action.PASS end\n"
                           "postCommand = preCommand\n");
    std::string second = Script("ext/b.lua.53", std::string("local A = Quend.Core.Client.Action\n"
                                                            "function preCommand() ") +
                                                    c.value + " end\npostCommand = preCommand\n");
    Script("ext/c.lua.53", "function preCommand() return 2 end\npostCommand = preCommand\n");
    Client client;
    ClientExtensions scripts(&client);
    scripts.SetDirs((root + "/ext/a," + root + "/ext/b," + root + "/ext/c").c_str());
    Error e;
    scripts.LoadScripts(false, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    ASSERT_EQ(scripts.LoadedCount(), 3);

    RecordingUser ui;
    Error he;
    ClientScriptResult result =
        scripts.RunHook(c.post ? "postCommand" : "preCommand", "sync", &ui, c.post, &he);
    EXPECT_EQ(result.called, c.called);
    EXPECT_EQ(result.status, c.status);
    // With a message expected, the text must also hold the path of the second script, so blaming
    // the wrong script fails the row. Without one, the Error must be wholly empty; even a note or
    // a warning would fail it.
    if (*c.message) {
        EXPECT_NE(Text(he).find(c.message), std::string::npos) << Text(he);
        EXPECT_NE(Slashes(Text(he)).find(second), std::string::npos) << "the message names the script";
    } else {
        EXPECT_EQ(he.GetSeverity(), E_EMPTY) << Text(he);
    }
}

// Before the command, an integer comes back as the status unchanged: 3 for REPLACE, 0 for ABORT,
// -1 for -1. After it, REPLACE turns into status 1 with a coding error, and 4 into 0 without a
// message. Values that are not integers give status 1 with a message; 2.0 is among them, as Lua
// 5.3 keeps floats apart from integers even when they are equal.
const HookCase kHookCases[] = {
    {"Pass", "return A.PASS", false, 3, 2, ""},
    {"Fail", "return A.FAIL", false, 2, 1, "Command rejected in 'preCommand' by client Extension ("},
    {"Replace", "return A.REPLACE", false, 2, 3, ""},
    {"ReplaceAfter", "return A.REPLACE", true, 2, 1,
     "has a coding error:  Client Extension can't return REPLACE for the postCommand hook"},
    {"Abort", "return A.ABORT", false, 2, 0, ""},
    {"PreDebug", "return 4", true, 2, 0, ""},
    {"Zero", "return 0", false, 2, 0, ""},
    {"Negative", "return -1", false, 2, -1, ""},
    {"Nothing", "", false, 2, 1, "failed:  no return from callback"},
    {"Float", "return 2.0", false, 2, 1, "failed:  no return from callback"},
    {"Boolean", "return true", false, 2, 1,
     "has a coding error:  Callback returned bad data: cb: 'preCommand', err: Bad any_cast"},
    {"String", "return 'PASS'", false, 2, 1, "Callback returned bad data"},
    {"Error", "error('hook broke')", false, 2, 1, "hook broke"},
};

// The row's name becomes the end of the test's name, as in SecondScriptDecides/Pass, so names must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Results, HookResultTest, ::testing::ValuesIn(kHookCases),
                         [](const ::testing::TestParamInfo<HookCase> &info) { return info.param.name; });

TEST_F(ClientExtensionsTest, LuaApiOfAScript)
{
    // The two lines at the top run while the script loads, before any command, and so ClientMsg
    // raises there; pcall turns that into false plus the message. The hook leaves its findings in
    // globals, because those can be read from C++ once it has returned.
    std::string path = Script("ext/api.lua.53",
                              "top = Quend.Core.Client.GetVar('func')\n"
                              "ok, outside = pcall(Quend.Core.Client.ClientMsg, 'early')\n"
                              "function preCommand()\n"
                              "  local C = Quend.Core.Client\n"
                              "  C.ClientMsg('hello')\n"
                              "  C.ClientError('careful')\n"
                              "  answer = C.ClientPrompt('Name?', true) .. '/' .. C.ClientPrompt(5)\n"
                              "  seen = C.GetVar('func') .. ' ' .. C.GetVar('argc') .. ' ' .. #C.GetVar('argv') ..\n"
                              "         ' ' .. tostring(C.GetVar('Port')) .. ' ' .. tostring(C.GetVar('zerosync')) ..\n"
                              "         ' ' .. C.GetVar('sourcePath')\n"
                              "  bad = pcall(C.ClientMsg, 5)\n"
                              "  frozen = pcall(function() C.Action.PASS = 9 end)\n"
                              "  return C.Action.PASS\n"
                              "end\n");
    Client client;
    ClientExtensions scripts(&client);
    scripts.SetDirs((root + "/ext/api").c_str());
    Error e;
    scripts.LoadScripts(false, &e);
    ASSERT_EQ(scripts.LoadedCount(), 1) << Text(e);
    recvtest::SinkUser ui;
    // Handed out in the order of the prompts: "ann" for 'Name?', "five" for the prompt given as
    // the number 5. Joined by the script they make "ann/five".
    ui.answers = {"ann", "five"};
    Error he;
    ClientScriptResult result = scripts.RunHook("preCommand", "sync", &ui, false, &he);
    EXPECT_EQ(result.status, SCRIPT_PASS) << Text(he);

    // Loaded gives a const pointer, while reading a global needs a script that can be changed.
    auto *script = const_cast<ExtensionClient *>(scripts.Loaded(0));
    EXPECT_EQ(scripttest::Global(*script, "top"), "");
    EXPECT_EQ(scripttest::Global(*script, "ok"), "false");
    EXPECT_NE(scripttest::Global(*script, "outside").find("no command is running"), std::string::npos);
    EXPECT_EQ(scripttest::Global(*script, "answer"), "ann/five");
    // The parts are func, argc, the length of argv, Port, zerosync and the path. The client was
    // given no arguments, hence the two zeros, and the two names that GetVar does not answer come
    // back as nil.
    EXPECT_EQ(Slashes(scripttest::Global(*script, "seen")), "sync 0 0 nil nil " + path);
    EXPECT_EQ(scripttest::Global(*script, "bad"), "false");
    EXPECT_EQ(scripttest::Global(*script, "frozen"), "false");
    ASSERT_EQ(ui.prompts.size(), 2u);
    EXPECT_EQ(Slashes(ui.prompts[0]), "Client Extension prompt (" + path + "): Name?");
    // The second argument of ClientPrompt hides the typing: true for the first prompt gives echo
    // false, and leaving it out gives echo true.
    EXPECT_EQ(ui.echo, (std::vector<bool>{false, true}));
    EXPECT_EQ(Slashes(ui.All("message")), "Client Extension message (" + path + "): hello\n");
    // ClientError reaches the user through the error callback, but its text carries the same
    // "message" wording as ClientMsg.
    EXPECT_EQ(Slashes(ui.All("error")), "Client Extension message (" + path + "): careful\n");
}

// What a script is told of its own path, and what messages and errors show,
// is the path as this platform writes it: a script can open it.
TEST_F(ClientExtensionsTest, ScriptPathsAreInThePlatformsForm)
{
    // The checks below depend on this layout: the first line is what the script reads back from
    // its own file, and error('broke') must stay on the sixth line to match ":6: broke".
    const std::string source = "local C = Quend.Core.Client\n"
                               "function preCommand()\n"
                               "  local f = io.open(C.GetVar('sourcePath'))\n"
                               "  seen = C.GetVar('sourcePath') .. ' ' .. (f and f:read('l') or 'cannot open')\n"
                               "  C.ClientMsg('hi')\n"
                               "  error('broke')\n"
                               "end\n";
    const std::string absolute = Script("ext/abs.lua.53", source);
    const std::string relative = Script("w/rel.lua.53", source);
    // The same script is reached once by a full path and once from the current directory; either
    // way it must see the full path. These paths are compared as they come, without Slashes, since
    // their form is what is tested.
    const struct {
        const char *name;
        std::string entry;
        std::string cwd;
        std::string path;
    } cases[] = {
        {"absolute entry", root + "/ext/abs", root, absolute},
        {"relative entry", "rel", Dir("w"), relative},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.SetCwd(StrPtr(c.cwd.c_str()));
        ClientExtensions scripts(&client);
        scripts.SetDirs(c.entry.c_str());
        Error e;
        scripts.LoadScripts(false, &e);
        ASSERT_EQ(scripts.LoadedCount(), 1) << Text(e);
        recvtest::SinkUser ui;
        Error he;
        ClientScriptResult result = scripts.RunHook("preCommand", "sync", &ui, false, &he);
        EXPECT_EQ(result.status, SCRIPT_FAIL);
        auto *script = const_cast<ExtensionClient *>(scripts.Loaded(0));
        EXPECT_EQ(scripttest::Global(*script, "seen"), c.path + " local C = Quend.Core.Client");
        EXPECT_EQ(ui.All("message"), "Client Extension message (" + c.path + "): hi\n");
        EXPECT_NE(Text(he).find("Client Extension (" + c.path + ") failed:"), std::string::npos) << Text(he);
        EXPECT_NE(Text(he).find(c.path + ":6: broke"), std::string::npos) << Text(he);
    }
}

// --- A client against the test server -----------------------------------------------------------------

class ClientHooksTest : public ClientExtensionsTest {
protected:
    // Everything has to be set before Init, which opens the connection; extensions are enabled
    // before it too, since the scripts load while it runs. Failures end up in e, which the caller
    // checks.
    void Connect(ClientApi &api, Error &e)
    {
        api.SetPort(server->Address().c_str());
        api.SetUser("alice");
        api.SetClient("ws1");
        api.SetCharset("none");
        api.EnableExtensions(&e);
        api.Init(&e);
    }
};

TEST_F(ClientHooksTest, HooksRunAroundEveryCommand)
{
    // The command's name steers the hooks: 'blocked' is refused and 'replaced' is answered by the
    // script itself. The helps counter lives on between commands, so the first help passes
    // postCommand and the second one fails in it.
    Script("ext/team.lua.53",
           "local C = Quend.Core.Client\n"
           "log = {}\n"
           "function preCommand()\n"
           "  local f = C.GetVar('func')\n"
           "  log[#log + 1] = 'pre ' .. f\n"
           "  if f == 'blocked' then return C.Action.FAIL end\n"
           "  if f == 'replaced' then C.ClientMsg('done here') return C.Action.REPLACE end\n"
           "  return C.Action.PASS\n"
           "end\n"
           "helps = 0\n"
           "function postCommand()\n"
           "  local f = C.GetVar('func')\n"
           "  log[#log + 1] = 'post ' .. f\n"
           "  if f == 'help' then helps = helps + 1 end\n"
           "  if helps == 2 then error('post check failed') end\n"
           "  return C.Action.PASS\n"
           "end\n");
    env.Set("ZQEXTENSIONS", root + "/ext/team");
    StartServer();
    ClientApi api;
    Error e;
    ASSERT_EQ(api.GetClientObject()->GetScripts()->LoadedCount(), 0);
    Connect(api, e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Loaded once the connection stands.
    ASSERT_EQ(api.GetClientObject()->GetScripts()->LoadedCount(), 1);

    RecordingUser ui;
    api.Run("help", &ui);
    EXPECT_EQ(api.GetErrors(), 0) << ui.All();
    api.Run("blocked", &ui);
    EXPECT_EQ(api.GetErrors(), 1);
    EXPECT_NE(ui.All("message").find("Command rejected in 'preCommand' by client Extension ("), std::string::npos)
        << ui.All();
    api.Run("replaced", &ui);
    // GetErrors adds up over the connection: 0 after the first help, 1 after the blocked command,
    // still 1 here because REPLACE is no error, and 2 after the second help.
    EXPECT_EQ(api.GetErrors(), 1);
    api.Run("help", &ui);
    EXPECT_EQ(api.GetErrors(), 2);
    EXPECT_NE(ui.All("message").find("post check failed"), std::string::npos) << ui.All();
    api.Final(&e);
    // Final comes first, then the wait, so the server has finished its records before they are
    // read.
    ASSERT_TRUE(server->WaitIdle(5000));

    std::vector<std::string> sent;
    for (const auto &record : server->Commands())
        sent.push_back(record.command);
    // "discover" settles whether scripts may load; the rejected and the
    // replaced command never reach the server.
    EXPECT_EQ(sent, (std::vector<std::string>{"discover", "help", "help"}));
}

TEST_F(ClientHooksTest, SingleSignOnAsksTheScriptsLoginSSO)
{
    struct Case {
        const char *body;
        const char *status;
        const char *sso;
    };
    // Each body runs inside loginSSO. In the first row count is 2, words[1] is the "--fast" that
    // follows the script in ZQLOGINSSO, and extra and data come from the server's call, which
    // makes "token 2 --fast more from the server". A number still passes but sends an empty token;
    // a raised error fails.
    const Case cases[] = {
        {"return 'token ' .. count .. ' ' .. words[1] .. ' ' .. (vars.extra or '-') .. ' ' .. data", "pass",
         "token 2 --fast more from the server"},
        {"return 5", "pass", ""},
        {"error('no token today')", "fail", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Script("sso/login.lua.53", std::string("function loginSSO(count, words, vars, data) ") + c.body + " end\n");
        // The script is named without its ending, as in ZQEXTENSIONS; what follows the space is
        // handed to the function as a word.
        env.Set("ZQLOGINSSO", root + "/sso/login --fast");
        StartServer();
        server->SetCommand("cmd", [](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            // The value of confirm names the message the client answers with, and the test looks
            // the reply up under that name.
            conn.Call("client-SSO", {{"confirm", "dm-SSO"}, {"data", "from the server"}, {"extra", "more"}});
            conn.Release();
        });
        ClientApi api;
        Error e;
        Connect(api, e);
        ASSERT_FALSE(e.Test()) << Text(e);
        recvtest::SinkUser ui;
        api.Run("cmd", &ui);
        api.Final(&e);
        ASSERT_TRUE(server->WaitIdle(5000));
        auto replies = server->Messages("dm-SSO");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].Get("status"), c.status);
        EXPECT_EQ(replies[0].Get("sso"), c.sso);
        server->Stop();
        // Each case starts its own server, so the one reply expected above can't be mixed up with
        // one from the case before.
        server.reset();
    }
}

}  // namespace
