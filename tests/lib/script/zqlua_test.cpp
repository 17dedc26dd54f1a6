// The ZQ object against the test server: settings, connection, commands with
// their output, errors, warnings and messages, input for prompts and forms,
// forms as tables, and parallel transfer.
#include "tests/lib/script/luabindingtesthelp.h"

#include "lib/script/ext/zqlua.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "platform/registry.h"
#include "server/testserver.h"

#include <lua.hpp>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Runs Lua scripts that use the ZQ object against a test server, then checks from C++ what the
// server saw. Server() installs a few small commands, starts the server and gives its address to
// the scripts as PORT. Misses runs a script and returns a text, which is empty when its checks
// held. Where the traffic itself matters, the test first waits with WaitIdle and then reads the
// recorded commands, connections or transmits. The function below is the registry report hook
// during these tests and drops what it is given.
void ZQTestQuietRegistry(plat::RegistryProblem, const std::string &) {}

class ZQLuaTest : public scripttest::LuaBindingTest {
protected:
    void SetUp() override
    {
        LuaBindingTest::SetUp();
        std::system(("mkdir -p '" + root_ + "/home' '" + root_ + "/ws'").c_str());
        // Home, tickets, trust and enviro files point into the temporary directory, so logins in
        // these tests stay out of the user's own files.
        env_.Set("HOME", root_ + "/home");
        env_.Set("USERPROFILE", root_ + "/home");
        env_.Set("ZQTICKETS", root_ + "/tickets.txt");
        env_.Set("ZQTRUST", root_ + "/trust.txt");
        env_.Set("ZQENVIRO", root_ + "/enviro.txt");
        env_.Set("PWD", root_);
        // Settings in the environment of whoever runs the tests could otherwise replace the
        // defaults the scripts check.
        for (const char *name : {"ZQPORT", "ZQUSER", "ZQCLIENT", "ZQHOST", "ZQCHARSET", "ZQPASSWD", "ZQCONFIG",
                                 "ZQLANGUAGE", "ZQEXTENSIONS", "ZQIGNORE", "ZQLOGINSSO", "ZQDIFF", "ZQPAGER"})
            env_.Unset(name);
        plat::SetRegistryReportHook(ZQTestQuietRegistry);
    }
    void TearDown() override
    {
        // The engine goes first: ZQ objects in its Lua state may still hold connections, and they
        // are released while the server is still there. The tunables follow, since a script that
        // stops early may leave the debug level raised.
        engine_.reset();
        server_.reset();
        Tunables::ResetAll();
        plat::SetRegistryReportHook(nullptr);
        LuaBindingTest::TearDown();
    }

    // Starts the test server with the commands these tests use; the scripts
    // find its address in the global PORT.
    vxtest::TestServer &Server(const std::string &fixtureText = "")
    {
        vxtest::TestFixture fixture;
        std::string error;
        EXPECT_TRUE(fixture.Parse(fixtureText, &error)) << error;
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        vxtest::TestServer &s = *server_;

        // Three records when tagged, three lines of text otherwise.
        s.SetCommand("recs", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &cmd) {
            int count = cmd.args.empty() ? 3 : std::stoi(cmd.args[0]);
            bool tagged = false;
            for (const auto &var : cmd.vars)
                tagged = tagged || var.first == "tag";
            for (int i = 0; i < count; ++i) {
                std::string n = std::to_string(i);
                if (tagged)
                    c.Call("client-FstatInfo", {{"depotFile", "//depot/f" + n}, {"rev0", "1"}, {"rev1", n}});
                else
                    c.SendInfo("//depot/f" + n);
            }
            // Release ends the command. A handler that asks the client something does not call it;
            // the function that receives the answer does.
            c.Release();
        });
        // An info message, a warning and (with an argument) an error.
        s.SetCommand("mixed", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &cmd) {
            c.SendInfo("all fine");
            vxtest::ErrorReply warning;
            warning.severity = E_WARN;
            warning.fmt = "just a warning";
            c.SendError(warning);
            if (!cmd.args.empty()) {
                vxtest::ErrorReply failure;
                failure.fmt = "it failed";
                c.SendError(failure);
            }
            c.Release();
        });
        s.SetCommand("info", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            c.Call("client-FstatInfo", {{"serverVersion", "test"}});
            c.Release();
        });
        // A form request: the answer comes back as dm-FormDone and is shown.
        for (const char *form : {"client", "user"}) {
            s.SetCommand(form, [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
                c.Call("client-InputData", {{"confirm", "dm-FormDone"}});
            });
        }
        // A form the catalogue does not know; with an argument the request
        // carries its specdef.
        s.SetCommand("widget", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &cmd) {
            if (cmd.args.empty())
                c.Call("client-InputData", {{"confirm", "dm-FormDone"}});
            else
                c.Call("client-InputData", {{"confirm", "dm-FormDone"},
                                            {"specdef", "Widget;code:1;;Parts;code:2;type:wlist;;"}});
        });
        s.SetFunction("dm-FormDone", [](vxtest::TestServerConnection &c, const vxtest::ReceivedMessage &m) {
            c.Call("client-OutputText", {{"data", "form:" + m.Get("data")}});
            c.Release();
        });
        // Two questions, each answer echoed back.
        s.SetCommand("ask", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &cmd) {
            // The count lives in the connection's state, because each answer arrives in a separate
            // call of dm-Answer. With 'ask 3' it goes 3, 2, 1, 0 and the command is released at 0,
            // after three questions.
            c.state["asks"] = cmd.args.empty() ? "2" : cmd.args[0];
            c.Call("client-Prompt", {{"data", "Question? "}, {"confirm", "dm-Answer"}});
        });
        s.SetFunction("dm-Answer", [](vxtest::TestServerConnection &c, const vxtest::ReceivedMessage &m) {
            c.Call("client-OutputText", {{"data", "answer:" + m.Get("data")}});
            int left = std::stoi(c.state["asks"]) - 1;
            c.state["asks"] = std::to_string(left);
            if (left > 0)
                c.Call("client-Prompt", {{"data", "Question? "}, {"confirm", "dm-Answer"}});
            else
                c.Release();
        });
        EXPECT_TRUE(s.Start());
        Error e;
        Engine().DoString(("PORT = '" + s.Address() + "'").c_str(), &e);
        return s;
    }

    // The commands the scripts ran (Init's own discovery left out).
    std::vector<vxtest::CommandRecord> Commands()
    {
        // Order is kept, so tests index the result by the order of their runs. server_ is null
        // until Server() has been called, so that call has to come first.
        std::vector<vxtest::CommandRecord> commands;
        for (auto &cmd : server_->Commands())
            if (cmd.command != "discover")
                commands.push_back(cmd);
        return commands;
    }

    std::unique_ptr<vxtest::TestServer> server_;
};

TEST_F(ZQLuaTest, NewObjectHasTheDefaults)
{
    // ticket_file and trust_file must show the paths SetUp put in the environment. ZQ:new() passes
    // the class table itself as an argument, so a table has to be accepted, whereas a number is
    // refused. input can be written but not read, cwd read but not written.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
check('prog', zq.prog, 'unnamed zqlua script')
check('exception_level', zq.exception_level, 2)
check('api_level', zq.api_level, 100)
check('tagged', zq.tagged, true)
check('streams', zq.streams, true)
check('graph', zq.graph, true)
check('track', zq.track, false)
check('debug', zq.debug, 0)
check('maxresults', zq.maxresults, 0)
check('maxscanrows', zq.maxscanrows, 0)
check('maxlocktime', zq.maxlocktime, 0)
check('version', zq.version, '')
check('ticket_file', zq.ticket_file, os.getenv('ZQTICKETS'))
check('trust_file', zq.trust_file, os.getenv('ZQTRUST'))
check('is_connected', zq:is_connected(), false)
check('errors', #zq.errors, 0)
check('table arg', getmetatable(ZQ.ZQ.new({})) ~= nil, true)
check('colon', getmetatable(ZQ.ZQ:new()) ~= nil, true)
fails('number arg', function() return ZQ.ZQ.new(5) end, 'sol: no matching function call')
fails('read input', function() return zq.input end, 'sol: cannot read from a writeonly property')
fails('write cwd', function() zq.cwd = '/' end, 'sol: cannot write to a readonly property')
fails('wrong type', function() zq.exception_level = 'high' end, 'expected number, received string')
zq.prog = 'mine'
zq.maxresults = 7
zq.tagged = false
check('prog set', zq.prog, 'mine')
check('maxresults set', zq.maxresults, 7)
check('tagged set', zq.tagged, false)
check('env unset', zq:env('VX_SURELY_UNSET_NAME'), nil)
)"),
              "");
}

TEST_F(ZQLuaTest, NotConnectedBehaviour)
{
    // At level 2 both calls raise. At level 1 a needless disconnect gives true, and at level 0 run
    // gives nil. The three server properties have no such fallback: the loop runs at level 0 and
    // they still raise. The last check pins the script position, chunk name and line, in front of
    // the message.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
fails('run', function() return zq:run('info') end, 'ZQ#run - not connected.')
fails('disconnect', function() return zq:disconnect() end, 'ZQ#disconnect - not connected')
zq.exception_level = 1
check('disconnect at 1', zq:disconnect(), true)
zq.exception_level = 0
check('run at 0', zq:run('info'), nil)
check('disconnect at 0', zq:disconnect(), true)
for _, member in ipairs({'server_level', 'server_unicode', 'server_case_sensitive'}) do
  fails(member, function() return zq[member] end, 'ZQ.' .. member .. ' - Not connected to a Vantorix Server.')
end
-- The raise carries the script position first.
zq.exception_level = 2
local ok, err = pcall(function() return zq:run('info') end)
check('position', err:match('^%[string ".-"%]:%d+: ZQ#run') ~= nil, true)
)"),
              "");
}

TEST_F(ZQLuaTest, FailedConnectReportsByLevel)
{
    // Port 1 on the local host should have no listener, so connect fails without needing a
    // network. At level 0 that gives false, at level 1 it raises. connect does not empty the lists
    // of an earlier attempt, hence two errors after the second one.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = 'tcp:127.0.0.1:1'
zq.exception_level = 0
check('connect at 0', zq:connect(), false)
check('one error', #zq.errors, 1)
check('message', #zq.messages, 1)
check('not connected', zq:is_connected(), false)
zq.exception_level = 1
fails('connect at 1', function() return zq:connect() end, 'ZQ#connect - ')
check('errors grow', #zq.errors, 2)
)"),
              "");
}

TEST_F(ZQLuaTest, ConnectLearnsTheServerFactsOnce)
{
    vxtest::TestServer &server = Server("server2 56\n");
    // Set before the script connects. The script then sees unicode as server_unicode true and
    // nocase as server_case_sensitive false; the level 56 comes from the fixture text.
    server.Fixture().protocol = {{"unicode", "1"}, {"nocase", ""}};
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
check('connect', zq:connect(), true)
check('connected', zq:is_connected(), true)
fails('connect again', function() return zq:connect() end, 'ZQ#connect - Vantorix client already connected!')
zq.exception_level = 1
check('connect again at 1', zq:connect(), true)
check('level', zq.server_level, 56)
check('level again', zq.server_level, 56)
check('unicode', zq.server_unicode, true)
check('case', zq.server_case_sensitive, false)
check('disconnect', zq:disconnect(), true)
check('connected after', zq:is_connected(), false)
)"),
              "");
    ASSERT_TRUE(server.WaitIdle(5000));
    int infos = 0;
    for (const auto &cmd : server.Commands())
        infos += cmd.command == "info";
    // The script reads the level twice, then unicode and case; the four reads together cost a
    // single info command, so the answers are remembered.
    EXPECT_EQ(infos, 1);
}

TEST_F(ZQLuaTest, TrackingIsAskedForAtConnect)
{
    vxtest::TestServer &server = Server();
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq.track = true
check('track', zq.track, true)
zq:connect()
zq:run('recs', '1')
zq:disconnect()
local plain = ZQ.ZQ.new()
plain.port = PORT
plain:connect()
plain:run('recs', '1')
plain:disconnect()
)"),
              "");
    // The second argument matches the two connections the script makes. They are made one after
    // the other, so record 0 belongs to the object with track set.
    ASSERT_TRUE(server.WaitIdle(5000, 2));
    auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 2u);
    auto asksTrack = [](const vxtest::ConnectionRecord &c) {
        for (const auto &var : c.clientProtocol)
            if (var.first == "track")
                return true;
        return false;
    };
    EXPECT_TRUE(asksTrack(connections[0]));
    EXPECT_FALSE(asksTrack(connections[1]));
}

TEST_F(ZQLuaTest, RunGivesTablesWhenTaggedAndTextsOtherwise)
{
    vxtest::TestServer &server = Server();
    // Switching tagged takes effect on the same connection with the next run. Tagged, the records
    // are tables; untagged, each line counts as output and as a message, so three lines give three
    // messages until reset empties the list.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
local out = zq:run('recs')
check('three', #out, 3)
check('table', type(out[1]), 'table')
check('depotFile', out[3].depotFile, '//depot/f2')
check('rev array', out[3].rev[2], '2')
zq.tagged = false
out = zq:run('recs')
check('three texts', #out, 3)
check('text', out[2], '//depot/f1')
check('messages', #zq.messages, 3)
check('message type', getmetatable(zq.messages[1]).__name, 'Message')
zq:reset()
check('reset', #zq.messages, 0)
zq:disconnect()
)"),
              "");
    ASSERT_TRUE(server.WaitIdle(5000));
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].prog, "unnamed zqlua script");
    EXPECT_TRUE(commands[0].Get("enableStreams").empty() && !commands[1].vars.empty());
}

// Warnings, errors and messages under each exception level.
TEST_F(ZQLuaTest, WarningsAndErrorsFollowTheExceptionLevel)
{
    Server();
    // Level 2 raises on warnings too, level 1 on errors, level 0 on neither; -1 still raises on
    // errors. A raise does not lose the details, which stay in warnings and errors. A run starts
    // with empty lists: the info and the warning make two messages, and the next run with 'fail'
    // makes three, not five.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
fails('warning at 2', function() return zq:run('mixed') end, 'ZQ#run - Warnings during command execution: "zq mixed"')
check('warning kept', zq.warnings[1], 'just a warning')
check('no errors', #zq.errors, 0)
zq.exception_level = 1
local out = zq:run('mixed')
check('output has the info only', #out, 1)
check('info', out[1], 'all fine')
check('two messages', #zq.messages, 2)
fails('error at 1', function() return zq:run('mixed', 'fail') end,
      'ZQ#run - Errors during command execution: "zq mixed fail"')
check('error kept', zq.errors[1], 'it failed')
check('messages', #zq.messages, 3)
zq.exception_level = -1
fails('error at -1', function() return zq:run('mixed', 'fail') end, 'ZQ#run - Errors')
zq.exception_level = 0
out = zq:run('mixed', 'fail')
check('level 0 output', out[1], 'all fine')
check('level 0 errors', #zq.errors, 1)
zq:disconnect()
)"),
              "");
}

TEST_F(ZQLuaTest, FormRequestIsAnsweredWithATable)
{
    Server();
    // Host = 5 is no string and stays out of the form. A failed form request ends the connection,
    // so the script connects again before going on. With an argument, widget sends its specdef
    // along; the object converts the table with it and keeps it for parse_spec until disconnect,
    // after which the type is unknown again and gives nil, the level being 0.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
zq.input = { Client = 'ws1', Root = '/ws', View = { '//depot/... //ws1/...' }, Host = 5 }
local out = zq:run('client', '-i')
check('form sent', out[1], 'form:Client:\tws1\n\nRoot:\t/ws\n\nView:\n\t//depot/... //ws1/...\n')
-- No input left: the next form request fails.
-- The library ends the connection after a failed form request.
fails('no input', function() return zq:run('client', '-i') end, 'ZQ#run - Errors')
check('no input text', zq.errors[1]:find('No user-input supplied.', 1, true) ~= nil, true)
check('disconnected', zq:is_connected(), false)
-- A command without a catalogue entry cannot take a table.
zq:connect()
zq.exception_level = 0
zq.input = { Widget = 'w1' }
zq:run('widget')
check('no specdef', table.concat(zq.errors, '|'):find('No specdef available. Cannot convert hash to a Vantorix form', 1, true) ~= nil, true)
zq:connect()
zq.input = { Widget = 'w1', Parts = { 'a', 'b' } }
local out = zq:run('widget', 'withdef')
check('learnt specdef', out[1], 'form:Widget:\tw1\n\nParts:\n\ta\n\tb\n')
check('parse with it', zq:parse_spec('widget', 'Widget:\tw2\n').Widget, 'w2')
zq:disconnect()
check('forgotten', zq:parse_spec('widget', 'Widget:\tw2\n'), nil)
)"),
              "");
}

TEST_F(ZQLuaTest, StringInputAnswersPromptsLineByLine)
{
    Server();
    // Each prompt takes one line of the string, so two lines leave the third question without an
    // answer, and the script has to connect again after that failure. Input left over is dropped
    // when a command ends: 'unused' is set for recs, which asks nothing, and the following ask
    // fails. The line breaks are escapes of Lua, since the C++ literal is raw.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
zq.input = 'first\nsecond\n'
local out = zq:run('ask')
check('first', out[1], 'answer:first')
check('second', out[2], 'answer:second')
zq.input = 'one\ntwo\n'
zq.exception_level = 1
fails('third prompt', function() return zq:run('ask', '3') end, 'Errors')
check('third fails', zq.errors[1]:find('No user-input supplied.', 1, true) ~= nil, true)
-- Input of a command that asked nothing does not reach the next one.
zq:connect()
zq.input = 'unused'
zq:run('recs')
fails('gone', function() return zq:run('ask', '1') end, 'Errors')
-- A number is skipped; the string after it answers.
zq:connect()
zq.input = 5
zq.input = 'after'
out = zq:run('ask', '1')
check('skipped number', out[1], 'answer:after')
zq:disconnect()
)"),
              "");
}

// An allocator that refuses every growth once its count of allowed ones
// has run out (a negative count allows all).
struct ZQTestFailingAlloc {
    lua_Alloc real;
    void *ud;
    int allowed = -1;
};
void *ZQTestFailAfter(void *ud, void *block, size_t oldSize, size_t newSize)
{
    auto *a = static_cast<ZQTestFailingAlloc *>(ud);
    // A new block (whose oldSize tells its kind) or a bigger one.
    const bool grows = block ? newSize > oldSize : newSize > 0;
    // Freeing and shrinking are not refused, so Lua can give memory back after a failure.
    if (grows) {
        // With allowed = 2, two growths pass and the count rests at 0, where each further growth
        // gets a null pointer until the count is set anew.
        if (a->allowed == 0)
            return nullptr;
        if (a->allowed > 0)
            --a->allowed;
    }
    return a->real(a->ud, block, oldSize, newSize);
}

// Lua running out of memory at any point of format_spec or parse_spec gives
// a Lua error or a result, and leaves no C++ object of the conversion
// behind (its clean-up is never jumped over).
TEST_F(ZQLuaTest, FormsSurviveRunningOutOfMemory)
{
    // zq, form and attempt are globals, since later calls look them up by name. attempt wraps each
    // conversion in its own pcall, so one may fail while the other is still tried. If parsing
    // failed, the small substitute table formats to something other than form; a full success
    // gives "//depot/b/... //ws1/b/...|same".
    ASSERT_EQ(Misses(R"(
zq = ZQ.ZQ.new()
form = zq:format_spec('client', { Client = 'ws1', Root = '/ws', Description = 'd\n',
                                  View = { '//depot/... //ws1/...', '//depot/b/... //ws1/b/...' } })
function attempt()
  local parsed, t = pcall(zq.parse_spec, zq, 'client', form)
  local formatted, f = pcall(zq.format_spec, zq, 'client', parsed and t or { Client = 'x' })
  return (parsed and t.View[2] or '-') .. '|' .. (formatted and f == form and 'same' or '-')
end
)"),
              "");
    lua_State *L = Engine().GetState();
    ZQTestFailingAlloc failing;
    failing.real = lua_getallocf(L, &failing.ud);
    lua_setallocf(L, ZQTestFailAfter, &failing);
    auto attempt = [&](int allowed) {
        failing.allowed = allowed;
        lua_getglobal(L, "attempt");
        // lua_pcall turns a refused allocation inside attempt into a status code; without it Lua
        // would panic and end the process.
        const int status = lua_pcall(L, 0, 1, 0);
        // The limit is lifted before the result is read, so handling the result cannot run into it
        // as well.
        failing.allowed = -1;
        std::string result = status == LUA_OK && lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "failed";
        lua_settop(L, 0);
        return result;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt(-1), "//depot/b/... //ws1/b/...|same");
    lua_gc(L, LUA_GCCOLLECT, 0);
    // uordblks counts the bytes malloc has handed out, so it sees C++ objects left behind as well
    // as Lua memory. The full collection before each measurement keeps Lua garbage out of the
    // comparison.
    const size_t before = mallinfo2().uordblks;
    int completed = 0;
    // Each limit moves the refusal to a later allocation, from the very first to the 300th. The
    // high limits must be enough for a full success, which completed > 0 confirms; otherwise the
    // end of the conversions would go untested.
    for (int allowed = 0; allowed < 300; ++allowed)
        completed += attempt(allowed) == "//depot/b/... //ws1/b/...|same";
    lua_gc(L, LUA_GCCOLLECT, 0);
    const size_t after = mallinfo2().uordblks;
    EXPECT_GT(completed, 0);
    // 64 KiB of slack over 300 attempts is about 218 bytes each, so losing more than that per
    // attempt fails the test.
    EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;
    EXPECT_EQ(attempt(-1), "//depot/b/... //ws1/b/...|same");
    // Has to happen before failing goes out of scope: the Lua state outlives this function body
    // and frees its memory through the allocator it knows.
    lua_setallocf(L, failing.real, failing.ud);
}

TEST_F(ZQLuaTest, BadInputIsRefused)
{
    vxtest::TestServer &server = Server();
    // Refusals must leave the object usable, so the script goes on with it: a bad charset keeps
    // the former one, and 'none' does not change what charset shows. In the argument error, index
    // 3 is the 5, after the object and 'recs'. Status = 9 is no string, is left out of the job
    // form and comes back nil. track stays false once connected, silently at level 0 and with a
    // raise at level 1.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
fails('number argument', function() return zq:run('recs', 5) end, 'stack index 3, expected string, received number')
fails('no command', function() return zq:run() end, 'sol: no matching function call')
fails('protocol number', function() zq:protocol('x', 5) end, 'sol: no matching function call')
fails('charset', function() zq.charset = 'klingon' end, 'Unknown or unsupported charset: klingon')
zq.charset = 'utf8'
check('charset kept', zq.charset, 'utf8')
fails('charset again', function() zq.charset = 'nosuch' end, 'Unknown or unsupported charset: nosuch')
check('charset unchanged', zq.charset, 'utf8')
zq.charset = 'none'
check('none keeps setting', zq.charset, 'utf8')
fails('unknown spec type', function() return zq:format_spec('widget', {}) end,
      'ZQ#format_spec - No spec definition for widget objects.')
fails('unknown parse type', function() return zq:parse_spec('widget', '') end,
      'ZQ#parse_spec - No spec definition for widget objects.')
fails('unparsable form', function() return zq:parse_spec('client', 'Nonsense:\tx\n') end,
      "ZQ#parse_spec - Error detected at line 1.\nUnknown field name 'Nonsense'.")
fails('format with a string', function() return zq:format_spec('client', 'x') end, 'expected table')
zq.exception_level = 0
check('unknown type at 0', zq:format_spec('widget', {}), nil)
check('unparsable at 0', zq:parse_spec('client', 'Nonsense:\tx\n'), nil)
local t = zq:parse_spec('job', zq:format_spec('job', { Job = 'j1', Description = 'd\n', Status = 9 }))
check('job round trip', t.Job .. '|' .. t.Description .. '|' .. tostring(t.Status), 'j1|d\n|nil')
-- Settings that cannot change once connected.
check('track at 0', (function() zq.track = true; return zq.track end)(), false)
zq.exception_level = 1
fails('track at 1', function() zq.track = true end,
      "ZQ.track - Can't change performance tracking once you've connected.")
-- Others reach the next command.
zq.prog = 'later-prog'
zq.user = 'later-user'
zq:run('recs')
zq:disconnect()
)"),
              "");
    ASSERT_TRUE(server.WaitIdle(5000));
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u) << "nothing ran for the refused calls";
    EXPECT_EQ(commands[0].prog, "later-prog");
    EXPECT_EQ(commands[0].user, "later-user");
}

TEST_F(ZQLuaTest, ApiLevelGatesStreamsAndGraph)
{
    vxtest::TestServer &server = Server();
    // The levels sit on both sides of each limit: streams are asked for from 70 on, the graph from
    // 82 on. The arrays further down follow the order of this loop.
    EXPECT_EQ(Misses(R"(
for _, level in ipairs({69, 70, 81, 82}) do
  local zq = ZQ.ZQ.new()
  zq.port = PORT
  zq.api_level = level
  zq.maxresults = 5
  zq:connect()
  zq:run('recs', '0')
  zq:disconnect()
end
)"),
              "");
    ASSERT_TRUE(server.WaitIdle(5000, 4));
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 4u);
    auto has = [](const vxtest::CommandRecord &cmd, const char *name) {
        for (const auto &var : cmd.vars)
            if (var.first == name)
                return true;
        return false;
    };
    const bool streams[] = {false, true, true, true};
    const bool graph[] = {false, false, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(has(commands[i], "enableStreams"), streams[i]) << i;
        EXPECT_EQ(has(commands[i], "enableGraph"), graph[i]) << i;
        EXPECT_EQ(commands[i].Get("maxResults"), "5");
    }
}

TEST_F(ZQLuaTest, NestedRunGivesNil)
{
    Server();
    // Fifty unreachable tables have finalizers that call run on the same object. With the pause at
    // 0 the collector starts a new cycle without waiting, so while the outer run allocates its 400
    // tables some finalizers fire in the middle of it. The inner run must give nil and leave the
    // outer output whole. How many fire inside depends on the collector, so the script asks for at
    // least one.
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq:connect()
nested = {}
-- Finalizers run while the outer run makes its tables.
collectgarbage('setpause', 0)
collectgarbage('setstepmul', 1000)
for i = 1, 50 do
  setmetatable({}, { __gc = function() nested[#nested + 1] = zq:run('recs', '0') == nil end })
end
local out = zq:run('recs', '400')
collectgarbage('setpause', 200)
check('outer', #out, 400)
check('outer intact', out[400].depotFile, '//depot/f399')
local inside = 0
for _, wasNil in ipairs(nested) do inside = inside + (wasNil and 1 or 0) end
check('some nested', inside > 0, true)
zq:disconnect()
)"),
              "");
}

TEST_F(ZQLuaTest, ParallelTransferRunsThroughTheExtraConnection)
{
    vxtest::TestServer &server = Server("client ws1 root=" + root_ + "/ws\n"
                                        "file //depot/a.txt#1 type=text text=\"alpha\\n\"\n"
                                        "file //depot/b.txt#1 type=text text=\"beta\\n\"\n"
                                        "file //depot/c.txt#1 type=text text=\"gamma\\n\"\n");
    EXPECT_EQ(Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq.client = 'ws1'
zq:connect()
local out = zq:run('sync', '--parallel=threads=2')
local transmitted = 0
for _, m in ipairs(zq.messages) do
  if m:to_s():find('transmitted as', 1, true) then transmitted = transmitted + 1 end
end
check('transmitted', transmitted, 3)
check('no errors', #zq.errors, 0)
zq:disconnect()
)"),
              "");
    // The command's own connection and those of the two children make three. The children belong
    // to one transmit request, although three files are sent.
    ASSERT_TRUE(server.WaitIdle(5000, 3));
    auto transmits = server.Transmits();
    ASSERT_EQ(transmits.size(), 1u);
    EXPECT_EQ(transmits[0].children.size(), 2u);
    EXPECT_EQ(scripttest::ReadFile(root_ + "/ws/a.txt"), "alpha\r\n") << "text files get the platform's line ends";
    EXPECT_EQ(scripttest::ReadFile(root_ + "/ws/b.txt"), "beta\r\n");
    EXPECT_EQ(scripttest::ReadFile(root_ + "/ws/c.txt"), "gamma\r\n");
}

// The RPC trace that a high debug level switches on shows "<hidden>" for the
// password answer and the ticket, and for every other answer and form a
// script's input gives, which may hold a password too.
class ZQTestTraceCapture : public DebugOutputHook {
public:
    void LineComplete() override { all += buffer.Text(); }
    StrBuf &Buffer() override { return buffer; }
    std::string all;

private:
    StrBuf buffer;
};

TEST_F(ZQLuaTest, DebugTracesHidePasswordsAndTickets)
{
    vxtest::TestServer &server = Server("user alice password=Sesame-Pw-1 ticket=TICKETAAAABBBBCCCCDDDD\n");
    // The server takes the answers without showing them back.
    std::mutex mutex;
    std::string received;
    // These replace the handlers Server() installed, whose client-OutputText would carry the
    // answer back and so into the trace.
    for (const char *reply : {"dm-FormDone", "dm-Answer"}) {
        server.SetFunction(reply, [&](vxtest::TestServerConnection &c, const vxtest::ReceivedMessage &m) {
            std::lock_guard<std::mutex> hold(mutex);
            received += m.Get("data") + "|";
            c.Release();
        });
    }
    ZQTestTraceCapture capture;
    // The hook is a pointer to a local object, so it must be taken out before this function ends.
    // The result of the script is therefore stored and judged after SetHook(nullptr), where an
    // ASSERT can no longer leave the hook behind.
    DebugLog::SetHook(&capture);
    std::string misses = Misses(R"(
local zq = ZQ.ZQ.new()
zq.port = PORT
zq.user = 'alice'
zq:connect()
zq.debug = 9
zq.input = 'Sesame-Pw-1'
local out = zq:run('login')
check('logged in', zq.messages[#zq.messages]:to_s(), 'User alice logged in.')
zq.input = { User = 'alice', Email = 'a@b', FullName = 'Alice', Password = 'Form-Pw-3' }
zq:run('user', '-i')
zq.input = 'Clear-Secret-2'
zq:run('ask', '1')
zq.debug = 0
zq:disconnect()
)");
    DebugLog::SetHook(nullptr);
    EXPECT_EQ(misses, "");
    ASSERT_TRUE(server.WaitIdle(5000));
    // The marker and the function names dm-Login and dm-FormDone show that the trace did record
    // these exchanges; without them an empty trace would pass the searches for the secrets.
    EXPECT_NE(capture.all.find("<hidden>"), std::string::npos) << capture.all;
    EXPECT_NE(capture.all.find("dm-Login"), std::string::npos) << capture.all;
    EXPECT_EQ(capture.all.find("Sesame-Pw-1"), std::string::npos) << capture.all;
    EXPECT_EQ(capture.all.find("TICKETAAAABBBBCCCCDDDD"), std::string::npos) << capture.all;
    EXPECT_EQ(capture.all.find("Form-Pw-3"), std::string::npos) << capture.all;
    EXPECT_EQ(capture.all.find("Clear-Secret-2"), std::string::npos) << capture.all;
    EXPECT_NE(capture.all.find("dm-FormDone"), std::string::npos) << capture.all;
    // The server must have received the real values: they are replaced in the trace, not in what
    // is sent.
    EXPECT_NE(received.find("Password:\tForm-Pw-3"), std::string::npos) << received;
    EXPECT_NE(received.find("|Clear-Secret-2|"), std::string::npos) << received;
    // Setting zq.debug to 0 in the script has to reach the tunable. It is read here before
    // TearDown resets the tunables, which would hide a leftover.
    EXPECT_EQ(Tunables::Get(DT_RPC), 0);
}

}  // namespace
