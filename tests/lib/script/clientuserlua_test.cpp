// ClientUser and ClientApi in Lua: a script's own connection to the test
// server, its callbacks receiving a command's output, messages and prompts,
// and the callbacks driven directly as the library calls them.
#include "lib/client/recvtesthelp.h"
#include "tests/lib/script/luabindingtesthelp.h"

#include "lib/client/clientapi.h"
#include "lib/script/ext/clientapilua.h"
#include "lib/script/ext/clientuserlua.h"
#include "lib/script/filesyslua.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/strdict.h"

#include <lua.hpp>

using scripttest::Global;
using scripttest::kLuaCheckPrelude;
using scripttest::Text;

namespace {

// Holds one Lua engine that is made on first use and shared by all helpers of a test. Scripts
// record failed checks in a Lua table, which Misses reads back, so most tests compare its result
// with an empty string.
class ClientUserLuaTest : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        InstallClientBindings();
    }
    void TearDown() override
    {
        // The engine goes first: closing it frees the objects its scripts still hold, connections
        // among them, while the bindings and the base fixture are still in place.
        engine.reset();
        InstallZqscriptBindings(nullptr);
        recvtest::ServerTest::TearDown();
    }

    // The version counts only in the call that makes the engine; later calls return the same one
    // whatever they pass. A test that needs another version must therefore call this before Misses
    // or User.
    zqscript &Engine(int apiVersion = 20191)
    {
        if (!engine) {
            Error e;
            engine = std::make_unique<zqscript>(zqscript::LANG_LUA53, apiVersion, &e);
            EXPECT_FALSE(e.Test()) << Text(e);
            // A known charset: Init then saves no per-server setting.
            zqscript::ClientApiHook known = [](ClientApi &api) { api.SetCharset("none"); };
            engine->ConfigBinding(zqscript::HOOK_CLIENTAPI, known, &e);
            EXPECT_TRUE(engine->DoString(kLuaCheckPrelude, &e)) << Text(e);
            // The Lua global port is set only when a server is already running, so StartServer has
            // to come before the first use of the engine.
            if (server) {
                std::string port = "port = '" + server->Address() + "'";
                EXPECT_TRUE(engine->DoString(port.c_str(), &e)) << Text(e);
            }
        }
        return *engine;
    }
    // Runs the script; the checks that missed, or the run's failure.
    std::string Misses(const std::string &script)
    {
        Error e;
        if (!Engine().DoString(script.c_str(), &e))
            return "script failed: " + Text(e);
        // Joins the misses into one string, one per line, and empties the table, so a second call
        // in the same test reports only its own.
        Engine().DoString("missText = table.concat(misses, '\\n'); misses = {}", &e);
        return Global(Engine(), "missText");
    }
    // The ClientUser the script left in the global ui.
    ClientUserLua *User(const std::string &script)
    {
        Error e;
        EXPECT_TRUE(Engine().DoString(script.c_str(), &e)) << Text(e);
        lua_State *L = Engine().GetState();
        lua_getglobal(L, "ui");
        // The object still belongs to Lua. Popping it from the stack is harmless because the
        // global ui keeps it alive, so the pointer holds until the script drops that global or the
        // engine is reset.
        auto *ui = luab::Get<ClientUserLua>(L, -1);
        lua_pop(L, 1);
        // EXPECT rather than ASSERT, since the latter returns without a value and can't be used in
        // a function that returns one.
        EXPECT_NE(ui, nullptr);
        return ui;
    }

    std::unique_ptr<zqscript> engine;
};

TEST_F(ClientUserLuaTest, ScriptRunsACommandOnItsOwnConnection)
{
    // The fixture is filled in before the server starts; the tests below keep to the same order.
    fixture.helpText = "Help from the server.";
    StartServer();
    // The callback gets the level as a piece of text and joins it to the line, so level 0 with the
    // help text arrives as '0:Help from the server.'. The port, user, client and program set by
    // the script are checked again below in the server's own record.
    EXPECT_EQ(Misses(R"(
      local api = Z.ClientApi.new()
      api:SetPort(port)
      api:SetUser('alice')
      api:SetClient('ws1')
      api:SetProg('luatool')
      check('port', api:GetPort(), port)
      check('user', api:GetUser(), 'alice')
      local e = Z.Error.new()
      check('init', api:Init(e), 0)
      check('init error', e:Fmt(), '')
      local ui = Z.ClientUser.new()
      ui.data = {}
      ui.OutputInfo = function(self, level, text) self.data[#self.data + 1] = level .. ':' .. text end
      api:Run('help', ui)
      check('final', api:Final(), 0)
      check('output', ui.data[1], '0:Help from the server.')
      check('only output', #ui.data, 1)
    )"),
              "");
    ASSERT_TRUE(server->WaitIdle(5000));
    auto commands = server->Commands();
    // Help is the only command recorded: this connection enables no extensions, so no "discover"
    // goes ahead of it.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, "help");
    EXPECT_EQ(commands[0].user, "alice");
    EXPECT_EQ(commands[0].client, "ws1");
    EXPECT_EQ(commands[0].prog, "luatool");
}

TEST_F(ClientUserLuaTest, OutputAndMessagesReachTheScript)
{
    StartServer();
    // The length is given because the data holds NUL bytes, one of them at the end: a, NUL, b,
    // 0xff, NUL make 5. The script compares them with 'a\0b\255\0', where Lua writes 0xff in
    // decimal.
    std::string binary("a\0b\xff\0", 5);
    server->SetCommand("dump", [binary](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-OutputText", {{"data", "line one\n"}});
        c.Call("client-OutputBinary", {{"data", binary}});
        // The note and the error below both arrive in the script's Message callback, in this
        // order, as messages[1] with severity 1 and messages[2] with severity text 'error'.
        c.SendInfo("Just so you know.");
        vxtest::ErrorReply reply;
        reply.severity = E_FAILED;
        reply.fmt = "Depot %depot% is %state%.";
        reply.args = {"main", "busy"};
        c.SendError(reply);
        c.Call("client-OutputText", {{"data", "after the error\n"}});
        c.Release();
    });
    // The first OutputText stores its data and then raises; the second text must arrive all the
    // same. Messages are read only after Run has returned, and the error after a garbage
    // collection too, so the script must own what it was given.
    EXPECT_EQ(Misses(R"(
      local api = Z.ClientApi.new()
      api:SetPort(port)
      api:SetUser('alice')
      local e = Z.Error.new()
      check('init', api:Init(e), 0)
      local ui = Z.ClientUser.new()
      local texts, messages = {}, {}
      ui.OutputText = function(self, data, length)
        texts[#texts + 1] = data
        if #texts == 1 then error('a callback failure does not stop the command') end
      end
      ui.OutputBinary = function(self, data, length) binary, binaryLength = data, length end
      ui.Message = function(self, m) messages[#messages + 1] = m end
      api:Run('dump', ui)
      check('final', api:Final(), 0)
      check('text', texts[1], 'line one\n')
      check('text goes on', texts[2], 'after the error\n')
      check('binary whole', binary, 'a\0b\255\0')
      check('binary length', binaryLength, 5)
      check('messages', #messages, 2)
      check('info', messages[1]:Fmt(), 'Just so you know.\n')
      check('info severity', messages[1]:GetSeverity(), 1)
      collectgarbage()
      check('error kept', messages[2]:Fmt(), 'Depot main is busy.\n')
      check('error severity', messages[2]:FmtSeverity(), 'error')
    )"),
              "");
}

TEST_F(ClientUserLuaTest, PromptIsAnsweredByTheScript)
{
    vxtest::FixtureUser alice;
    alice.name = "alice";
    alice.password = "secret";
    // The account has a password, so login has to ask for it.
    fixture.users["alice"] = alice;
    StartServer();
    // The string that Prompt returns is the typed answer; the buffer passed in is empty, and
    // noEcho arrives as the number 1. The successful login in the server's record shows that the
    // returned text was really used as the password.
    EXPECT_EQ(Misses(R"(
      local api = Z.ClientApi.new()
      api:SetPort(port)
      api:SetUser('alice')
      check('init', api:Init(Z.Error.new()), 0)
      local ui = Z.ClientUser.new()
      ui.Prompt = function(self, question, answer, noEcho, e)
        asked, echo, before = question:Fmt(), noEcho, answer
        return 'secret'
      end
      ui.Message = function(self, m) said = m:Fmt() end
      api:Run('login', ui)
      check('final', api:Final(), 0)
      check('question', asked, 'Enter password: \n')
      check('no echo', echo, 1)
      check('answer buffer', before, '')
      check('logged in', said, 'User alice logged in.\n')
    )"),
              "");
    ASSERT_TRUE(server->WaitIdle(5000));
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded);
}

TEST_F(ClientUserLuaTest, InputDataResults)
{
    struct Case {
        const char *name;
        const char *body;
        const char *data;   // the buffer afterwards
        const char *error;  // in the caller's Error; empty for none
    };
    // A string replaces the buffer, but only up to its first NUL: 'ab\0cd' leaves "ab". With a
    // value that is not a string, or a raised error, the buffer stays as it was and the caller's
    // Error says why. An error of severity 3 set on e makes the returned string count for nothing,
    // while a note of severity 1 lets it through.
    const Case cases[] = {
        {"string", "return 'typed'", "typed", ""},
        {"up to nul", "return 'ab\\0cd'", "ab", ""},
        {"number refused", "return 5", "before", "ClientUserLua::InputData: value is not a string"},
        {"nil refused", "return nil", "before", "ClientUserLua::InputData: value is not a string"},
        {"raises", "error('no input')", "before", "Lua runtime error:  ClientUserLua::InputData: [string"},
        {"fresh error", "e:Set(3, 'refused'); return 'ignored'", "before", "refused"},
        {"fresh note", "e:Set(1, 'a note'); return 'taken'", "taken", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, so neither the old ui nor its callback can take part. The
        // pointer from the last round is dead from here on.
        engine.reset();
        ClientUserLua *ui =
            User(std::string("ui = Z.ClientUser.new()\nui.InputData = function(self, e) ") + c.body + " end");
        // Filled beforehand, so that an untouched buffer can be told from one that was emptied.
        StrBuf data("before");
        Error e;
        ui->InputData(&data, &e);
        EXPECT_STREQ(data.Text(), c.data);
        if (*c.error) {
            EXPECT_NE(Text(e).find(c.error), std::string::npos) << Text(e);
        } else {
            EXPECT_FALSE(e.Test()) << Text(e);
        }
    }
}

TEST_F(ClientUserLuaTest, CallbacksAsTheLibraryCallsThem)
{
    // Each callback copies what it received into globals that the C++ side reads after the direct
    // call. The names in OutputStat are sorted because pairs walks a table in no fixed order.
    ClientUserLua *ui = User(R"(
      ui = Z.ClientUser.new()
      ui.data = {}
      ui.Edit = function(self, path, e) edited = path; e:Set(2, 'kept a warning') end
      ui.ErrorPause = function(self, text, e) paused = text end
      ui.OutputError = function(self, text) errorText = text end
      ui.OutputStat = function(self, record)
        local names = {}
        for k in pairs(record) do names[#names + 1] = k end
        table.sort(names)
        statNames, depotFile = table.concat(names, ','), record.depotFile
      end
      ui.HandleError = function(self, err) kept = err; self.data.selfSeen = self end
    )");
    std::unique_ptr<FileSys> file(FileSys::Create(FST_TEXT));
    file->SetPath(StrBuf("/tmp/form.txt"));
    Error e;
    // The library passes a file object, but the script receives its path as a string. The warning
    // that the script sets on e must come back in the caller's Error.
    ui->Edit(file.get(), &e);
    EXPECT_EQ(Global(*engine, "edited"), "/tmp/form.txt");
    EXPECT_EQ(Text(e), "kept a warning");

    // A separate Error, so the warning left by Edit has no part in this check.
    Error paused;
    ui->ErrorPause("Hit return to continue...", &paused);
    EXPECT_EQ(Global(*engine, "paused"), "Hit return to continue...");
    EXPECT_FALSE(paused.Test());

    ui->OutputError("bad thing\n");
    EXPECT_EQ(Global(*engine, "errorText"), "bad thing\n");

    // Five variables go in and two reach the script: func, specFormatted and altArg are held back,
    // leaving "depotFile,headRev".
    StrBufDict record;
    record.SetVar("func", "client-FstatInfo");
    record.SetVar("depotFile", "//depot/a.txt");
    record.SetVar("specFormatted", "");
    record.SetVar("altArg", "x");
    record.SetVar("headRev", "3");
    ui->OutputStat(&record);
    EXPECT_EQ(Global(*engine, "statNames"), "depotFile,headRev");
    EXPECT_EQ(Global(*engine, "depotFile"), "//depot/a.txt");

    {
        // The Error dies at the end of this block, before the script looks at the one it kept, so
        // only a copy can still give the text.
        Error failure;
        failure.Set(MsgScript::ScriptRuntimeError) << "Lua" << "passing";
        ui->HandleError(&failure);
    }
    // The self passed to a callback is good only during that call: stored in selfSeen, it reports
    // 'ClientUser (released)' later. The script's own ui is a different value and still works.
    EXPECT_EQ(Misses(R"(
      collectgarbage()
      check('copy outlives the call', kept:Fmt(), 'Lua runtime error:  passing.\n')
      fails('self after the call', function() return ui.data.selfSeen.data end, 'ClientUser (released)')
      check('own value still works', type(ui.data), 'table')
    )"),
              "");
}

TEST_F(ClientUserLuaTest, FileHandsTheScriptsObjectOver)
{
    // The answer depends on the type: a file object for 2, nil for 1 and a number for the rest,
    // which covers the one result the library can use and two that it can't.
    ClientUserLua *ui = User(R"(
      ui = Z.ClientUser.new()
      ui.File = function(self, type)
        asked = type
        if type == 2 then made = Z.FileSys.new(type, {}); return made end
        if type == 1 then return nil end
        return 5
      end
    )");
    // Ownership moves to the caller, hence the unique_ptr. The script's variable made is emptied
    // in the move, so Lua doesn't free the object a second time, and using it raises an error.
    std::unique_ptr<FileSys> scripted(ui->File(FST_BINARY));
    EXPECT_EQ(Global(*engine, "asked"), "2");
    ASSERT_NE(dynamic_cast<FileSysLua *>(scripted.get()), nullptr);
    EXPECT_EQ(Misses("fails('script value emptied', function() return made:Path() end, 'FileSys (released)')"), "");

    // Anything but a script's file object leaves the file to the library.
    for (int type : {FST_TEXT, FST_UNICODE}) {
        // After nil or a number the caller still gets a file of the type it asked for, just not
        // one driven by the script.
        std::unique_ptr<FileSys> plain(ui->File(type));
        ASSERT_NE(plain.get(), nullptr);
        EXPECT_EQ(dynamic_cast<FileSysLua *>(plain.get()), nullptr);
        EXPECT_EQ(plain->GetType(), type);
    }
}

TEST_F(ClientUserLuaTest, ApiVersionOneCallsWithoutTheObject)
{
    // Has to come first: User asks for the engine with the default version and would otherwise
    // make that one.
    Engine(1);
    // Under version 1 the class is reached by another name and the callback gets no self: its
    // first argument is already the level. '1' and "hello" are joined to "1hello".
    ClientUserLua *ui = User(R"(
      ui = Vantorix.ClientUserLua.new()
      ui.OutputInfo = function(level, text) got = level .. text end
    )");
    ui->OutputInfo('1', "hello");
    EXPECT_EQ(Global(*engine, "got"), "1hello");
}

TEST_F(ClientUserLuaTest, HooksRunOnEveryNewObject)
{
    Engine();
    // The hooks refer to this local variable, while the engine lives on until TearDown; no new
    // ClientApi or ClientUser may be made in it once the test body has ended.
    std::vector<std::string> order;
    Error e;
    zqscript::ClientApiHook first = [&order](ClientApi &api) {
        order.push_back("first");
        api.SetUser("hooked");
    };
    engine->ConfigBinding(zqscript::HOOK_CLIENTAPI, first, &e);
    zqscript::ClientUserHook user = [&order](ClientUserLua &ui) { order.push_back("user"); };
    engine->ConfigBinding(zqscript::HOOK_CLIENTUSER, user, &e);
    // The user name is set by the hook alone, so finding 'hooked' shows that it ran before the
    // script got the object. The order list then holds one entry for each of the two objects made.
    EXPECT_EQ(Misses("check('hooked', Z.ClientApi.new():GetUser(), 'hooked'); Z.ClientUser.new()"), "");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "user"}));

    // A C++ exception from a hook must reach the script as an ordinary Lua error with the same
    // text, and new returns no object.
    zqscript::ClientApiHook failing = [](ClientApi &) { throw std::runtime_error("hook refused"); };
    engine->ConfigBinding(zqscript::HOOK_CLIENTAPI, failing, &e);
    EXPECT_EQ(Misses("fails('hook throws', function() return Z.ClientApi.new() end, 'hook refused')"), "");
}

TEST_F(ClientUserLuaTest, WrongArguments)
{
    Engine();
    // Stack indexes in the messages count the object itself: in api:Run('help', nil) the api is 1,
    // 'help' 2 and nil 3, and the 4.5 given to SetTrans is 5. A wrong number of arguments, or a
    // colon where a dot belongs, gives 'no matching function'. The calls near the end without
    // fails must be accepted, among them SetVar with nil.
    EXPECT_EQ(Misses(R"(
      local A, U = Z.ClientApi, Z.ClientUser
      fails('api new with a value', function() A.new(1) end, 'no matching function')
      fails('api colon new', function() A:new() end, 'no matching function')
      fails('user colon new', function() U:new() end, 'no matching function')
      local api = A.new()
      fails('run with nil', function() api:Run('help', nil) end, 'stack index 3, expected userdata, received nil')
      fails('run without user', function() api:Run('help') end, 'no matching function')
      fails('run with an api', function() api:Run('help', api) end, 'received ClientApi')
      fails('protocol none', function() api:SetProtocol() end, 'no matching function')
      fails('protocol three', function() api:SetProtocol('a', 'b', 'c') end, 'no matching function')
      fails('protocol number', function() api:SetProtocol('a', 5) end, 'no matching function')
      fails('port number', function() api:SetPort(1666) end, 'expected string, received number')
      fails('init without error', function() api:Init() end, 'no matching function')
      fails('trans fraction', function() api:SetTrans(1, 2, 3, 4.5) end, 'stack index 5, expected number')
      fails('dot call', function() A.GetPort() end, 'no matching function')
      api:SetVar('name', nil)
      api:SetProtocol('tag')
      api:SetProtocol('api', '99')
      check('null', api:Null(), '')
      local ui = U.new()
      fails('callback not a function', function() ui.Message = 'text' end, 'expected a function or nil')
      fails('data not a table', function() ui.data = 5 end, 'expected a table or nil')
    )"),
              "");
}

TEST_F(ClientUserLuaTest, InitReportsAnUnreachableServer)
{
    Engine();
    // No server is started, and port 1 on the local machine is one where normally nothing listens,
    // so the connection is refused at once. Init must both return 1 and fill in the Error.
    EXPECT_EQ(Misses(R"(
      local api = Z.ClientApi.new()
      api:SetPort('tcp:127.0.0.1:1')
      local e = Z.Error.new()
      check('init', api:Init(e), 1)
      check('reported', e:Test(), true)
    )"),
              "");
}

TEST_F(ClientUserLuaTest, SetVarAndProtocolReachTheServer)
{
    StartServer();
    // Protocol settings go in before Init, as they are sent when the connection is set up;
    // variables are set after it and travel with the next command. A nil value sends no variable
    // at all.
    EXPECT_EQ(Misses(R"(
      local api = Z.ClientApi.new()
      api:SetPort(port)
      api:SetProtocol('tag')
      api:SetProtocol('api', '99')
      check('init', api:Init(Z.Error.new()), 0)
      api:SetVar('luaVar', 'value')
      api:SetVar('dropped', nil)
      api:Run('help', Z.ClientUser.new())
      api:Final()
    )"),
              "");
    ASSERT_TRUE(server->WaitIdle(5000));
    auto commands = server->Commands();
    ASSERT_EQ(commands.size(), 1u);
    std::map<std::string, std::string> vars(commands[0].vars.begin(), commands[0].vars.end());
    EXPECT_EQ(vars["luaVar"], "value");
    // Checks that the variable is absent, not merely empty.
    EXPECT_EQ(vars.count("dropped"), 0u);
    auto connections = server->Connections();
    ASSERT_EQ(connections.size(), 1u);
    std::map<std::string, std::string> protocol(connections[0].clientProtocol.begin(), connections[0].clientProtocol.end());
    EXPECT_EQ(protocol["tag"], "");
    EXPECT_EQ(protocol["api"], "99");
}

}  // namespace

namespace {

// A command's file content goes to a FileSys the script returned from File.
TEST_F(ClientUserLuaTest, PrintedFileGoesToTheScriptsFileSys)
{
    vxtest::DepotFile file;
    file.path = "//depot/bin";
    file.type = "binary";
    // The pieces are 7, 70000 and 5 bytes, 70012 in all. The lengths of the outer two are given
    // because both hold a NUL, where a plain C string would stop.
    file.content = std::string("head\0\x01\xff", 7) + std::string(70000, 'x') + std::string("\0tail", 5);
    fixture.AddFile(file);
    StartServer();
    Engine();
    // Here api is a global, not a local as in the other tests, because the C++ block and the
    // second script both need the same connection.
    EXPECT_EQ(Misses(R"(
      api = Z.ClientApi.new()
      api:SetPort(port)
      api:SetUser('alice')
      check('init', api:Init(Z.Error.new()), 0)
    )"),
              "");
    // The binding has no member for command arguments: the host sets them.
    {
        lua_State *L = engine->GetState();
        lua_getglobal(L, "api");
        const char *argv[] = {"-o-", "//depot/bin#1"};
        luab::Get<ClientApiLua>(L, -1)->SetArgv(2, argv);
        lua_pop(L, 1);
    }
    // The chunks are joined at the end, so the content may arrive in any number of writes. In the
    // check of calls, gsub cuts the temporary name, up to the next comma, from 'open 1 <name>';
    // the parentheses around it drop its second result, the count, which would otherwise be passed
    // to check as the expected value.
    EXPECT_EQ(Misses(R"(
      local ui = Z.ClientUser.new()
      local chunks, calls = {}, {}
      ui.File = function(self, type)
        local fs = Z.FileSys.new(type)
        fs.Open = function(self, mode, e) calls[#calls + 1] = 'open ' .. mode .. ' ' .. self:Path() end
        fs.Write = function(self, data, length, e) chunks[#chunks + 1] = data end
        fs.Close = function(self, e) calls[#calls + 1] = 'close' end
        return fs
      end
      ui.HandleError = function(self, err) failure = err:Fmt() end
      ui.OutputInfo = function(self, level, text) header = text end
      api:Run('print', ui)
      check('header', header, '//depot/bin#1 - add change 1 (binary)')
      check('final', api:Final(), 0)
      check('no failure', failure, nil)
      -- Opened for writing under a temporary name, then closed.
      check('calls', (table.concat(calls, ', '):gsub('open 1 [^,]+', 'open 1')), 'open 1, close')
      content = table.concat(chunks)
    )"),
              "");
    lua_State *L = engine->GetState();
    lua_getglobal(L, "content");
    size_t length = 0;
    // Read together with its length, since the content holds NUL bytes.
    const char *bytes = lua_tolstring(L, -1, &length);
    ASSERT_NE(bytes, nullptr);
    // Compared as a plain condition, so a mismatch prints only the length and not 70012 bytes. The
    // value is popped afterwards, because the pointer is guaranteed only while the string stays on
    // the stack.
    EXPECT_TRUE(std::string(bytes, length) == file.content) << length;
    lua_pop(L, 1);
    ASSERT_TRUE(server->WaitIdle(5000));
    // One acknowledgement for the whole file, however many chunks were written.
    EXPECT_EQ(server->Messages("dm-PrintAck").size(), 1u);
}

}  // namespace
