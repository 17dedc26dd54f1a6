/*
 * Gives Lua scripts one server connection as an object that connects, runs commands, hands out
 * results and converts forms. A command goes from the Lua method through Run to RunCommand, while
 * the ClientUserZQLua object collects the output, errors and warnings that Run and the properties
 * then push. The bits in flags carry state between calls: whether a connection is open, what the
 * server told about itself, and which options are sent. Failures are thrown as ZQLuaRaise; where
 * exceptionLevel is consulted, 0 gives false or nil, 1 throws errors, and higher levels throw for
 * warnings and some misuse too.
 */
#include "lib/script/ext/zqlua.h"

#include "lib/i18n/charsetapi.h"
#include "lib/script/luabind.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/hostenvironment.h"
#include "lib/sys/ignore.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>

namespace ZQLua {

namespace {

// A failure the ZQ object reports to its script: raised as a Lua error with
// the calling script's position before the text.
class ZQLuaRaise : public luab::ArgFailure {
public:
    using ArgFailure::ArgFailure;
};

std::string ZQLuaErrorText(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), text.ULength());
}

}  // namespace

ZQLua::ZQLua() : user(std::make_unique<ClientUserZQLua>(&catalog, this))
{
    prog.Set("unnamed zqlua script");
    connection.SetProtocol("specstring");

    StrBuf cwd;
    // The configuration for the working directory is loaded before the lookups below, so that
    // enviro.Get can see what it sets.
    HostEnvironment::GetWorkingDirectory(cwd, &enviro);
    if (cwd.Length())
        enviro.LoadConfig(cwd, false);

    // The default path comes first, and a value from the environment replaces it. Only the
    // object's own copy is filled here; SetTicketFile also tells the connection.
    HostEnvironment::GetTicketFilePath(ticketFile, nullptr);
    if (const char *tickets = enviro.Get("ZQTICKETS"))
        ticketFile.Set(tickets);
    HostEnvironment::GetTrustFilePath(trustFile, nullptr);
    if (const char *trust = enviro.Get("ZQTRUST"))
        trustFile.Set(trust);

    // A charset found here is applied through SetCharset, which throws for an unknown name, so
    // making the object can fail. The destructor does not run then, and nothing is connected yet.
    const StrBuf charset(connection.GetCharset());
    if (charset.Length())
        SetCharset(charset.Text());
}

ZQLua::~ZQLua()
{
    if (flags & CONNECTED) {
        Error discarded;
        connection.Final(&discarded);
    }
}

bool ZQLua::Connect(lua_State *L)
{
    if (debug > 0)
        std::fputs("[ZQ] Connecting to Vantorix\n", stderr);
    if (flags & CONNECTED) {
        if (exceptionLevel > 1)
            throw ZQLuaRaise("ZQ#connect - Vantorix client already connected!");
        return true;
    }
    // Has to come before Init, which opens the connection; SetTrack refuses changes from then on.
    if (flags & TRACK)
        connection.SetProtocol("track");
    flags &= ~static_cast<uint32_t>(CONNECTION_BITS);

    Error e;
    connection.Init(&e);
    // Information alone does not stop the connect, but a warning does. The error is added to the
    // results before the throw, so a script that catches the failure can still read it there.
    if (e.GetSeverity() > E_INFO) {
        user->Results().AddError(e, L);
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#connect - " + ZQLuaErrorText(e));
        return false;
    }
    flags |= CONNECTED;
    return true;
}

// More than a query: when it finds the connection dropped, it closes it and clears the connection
// bits, so a later Connect can start afresh. The catalog goes back to the built-in forms, as
// learned ones came from that server.
bool ZQLua::IsConnected()
{
    if (!(flags & CONNECTED))
        return false;
    if (!connection.ConnectionDropped())
        return true;
    Error discarded;
    connection.Final(&discarded);
    catalog.Reset();
    flags &= ~static_cast<uint32_t>(CONNECTION_BITS);
    return false;
}

bool ZQLua::Disconnect()
{
    if (debug > 0)
        std::fputs("[ZQ] Disconnect\n", stderr);
    // Remembered before the bits are cleared, since the throw comes last: the object is reset
    // whether or not a connection was open.
    const bool wasConnected = (flags & CONNECTED) != 0;
    if (wasConnected) {
        Error discarded;
        connection.Final(&discarded);
    }
    catalog.Reset();
    flags &= ~static_cast<uint32_t>(CONNECTION_BITS);
    if (!wasConnected && exceptionLevel > 1)
        throw ZQLuaRaise("ZQ#disconnect - not connected");
    return true;
}

// Unlike Disconnect, this clears only CONNECTED and leaves the catalog as it is; the next Connect
// clears the other connection bits. A second call finds the bit gone and does nothing, so Final is
// not repeated.
void ZQLua::ConnectionLost(Error *e)
{
    if (!(flags & CONNECTED))
        return;
    connection.Final(e);
    flags &= ~static_cast<uint32_t>(CONNECTED);
}

void ZQLua::Run(lua_State *L, const std::string &command, const std::vector<std::string> &args)
{
    // Used for the trace and for the texts of both errors after the command; "files" with "-m" and
    // "1" gives "zq files -m 1", double quotes included.
    std::string line = "\"zq " + command;
    for (const std::string &arg : args)
        line += " " + arg;
    line += "\"";
    if (debug > 0)
        std::fprintf(stderr, "[ZQ] Executing %s\n", line.c_str());

    // The connection serves one command at a time: a run started from inside
    // another (a callback of the first) gets nothing.
    if (runDepth > 0) {
        lua_pushnil(L);
        return;
    }
    // Comes after the nesting check, so a refused inner run leaves the outer command's results
    // alone. It comes before the connection check, so the results of an earlier command are gone
    // even when this one can't run.
    user->Reset();
    if (!(flags & CONNECTED)) {
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#run - not connected.");
        lua_pushnil(L);
        return;
    }

    user->SetCommand(command.c_str());
    user->SetState(L);
    // Undoes the setup on every way out, including the throws below: the count goes down, and user
    // no longer holds a Lua state that may be gone by the next call.
    struct Depth {
        ZQLua &self;
        explicit Depth(ZQLua &self) : self(self) { ++self.runDepth; }
        ~Depth()
        {
            --self.runDepth;
            self.user->SetState(nullptr);
        }
    } depth(*this);
    RunCommand(command, args);

    CommandResults &results = user->Results();
    // Errors are looked at before warnings, so a command with both reports the errors. The results
    // stay stored when this throws, and the errors and warnings properties can still give them.
    if (results.ErrorCount() > 0 && exceptionLevel != 0)
        throw ZQLuaRaise("ZQ#run - Errors during command execution: " + line);
    if (results.WarningCount() > 0 && exceptionLevel > 1)
        throw ZQLuaRaise("ZQ#run - Warnings during command execution: " + line);
    results.PushOutput(L);
}

void ZQLua::RunCommand(const std::string &command, const std::vector<std::string> &args)
{
    connection.SetProg(prog);
    if (version.Length())
        connection.SetVersion(version);
    if (flags & TAGGED)
        connection.SetVar("tag");
    // Sent only when the script has also set a high enough API level: 70 or more here, 82 or more
    // for the graph flag below.
    if ((flags & STREAMS) && apiLevel > 69)
        connection.SetVar("enableStreams");
    if ((flags & GRAPH) && apiLevel > 81)
        connection.SetVar("enableGraph");
    // A limit of 0 is not sent at all.
    if (maxResults)
        connection.SetVar("maxResults", maxResults);
    if (maxScanRows)
        connection.SetVar("maxScanRows", maxScanRows);
    if (maxLockTime)
        connection.SetVar("maxLockTime", maxLockTime);

    // Borrows the characters of args, which must stay unchanged until Run returns. The command
    // name is passed apart and is not part of argv.
    std::vector<const char *> argv;
    argv.reserve(args.size());
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    connection.SetArgv(static_cast<int>(argv.size()), argv.data());
    connection.Run(command.c_str(), user.get());

    // What the server says of itself is read once, after the first command of a connection. For
    // "unicode" the value must be nonzero, while "nocase" counts by being present at all; without
    // "server2" the old serverLevel stays.
    if (!(flags & PROTOCOL_KNOWN)) {
        if (StrPtr *level = connection.GetProtocol("server2"))
            serverLevel = level->Atoi();
        if (StrPtr *unicode = connection.GetProtocol("unicode"); unicode && unicode->Atoi())
            flags |= SERVER_UNICODE;
        if (connection.GetProtocol("nocase"))
            flags |= SERVER_NOCASE;
        flags |= PROTOCOL_KNOWN;
    }
}

// Makes sure the server facts are known, at the cost of an "info" command if none are held yet.
// That goes through Run, so it clears the stored results and may throw. While another command is
// running, Run does nothing, and the getters then answer from what is held. Without a connection
// this throws at any exceptionLevel.
void ZQLua::LearnServer(lua_State *L, const char *member)
{
    if (!(flags & CONNECTED))
        throw ZQLuaRaise(std::string("ZQ.") + member + " - Not connected to a Vantorix Server.");
    if (flags & PROTOCOL_KNOWN)
        return;
    int top = lua_gettop(L);
    Run(L, "info", {});
    lua_settop(L, top);
}

int ZQLua::ServerLevel(lua_State *L)
{
    LearnServer(L, "server_level");
    return serverLevel;
}

bool ZQLua::ServerUnicode(lua_State *L)
{
    LearnServer(L, "server_unicode");
    return (flags & SERVER_UNICODE) != 0;
}

// Case sensitive is the default answer: the bit is set only when the server sent "nocase".
bool ZQLua::ServerCaseSensitive(lua_State *L)
{
    LearnServer(L, "server_case_sensitive");
    return (flags & SERVER_NOCASE) == 0;
}

namespace {

// Pushes the form text given as light userdata; run in protected mode, so
// that a memory error while pushing never jumps over the form's destructor.
int ZQLuaPushFormText(lua_State *L)
{
    const auto *form = static_cast<const StrBuf *>(lua_touserdata(L, 1));
    lua_pushlstring(L, form->Text(), form->ULength());
    return 1;
}

}  // namespace

void ZQLua::FormatSpec(lua_State *L, const std::string &type, int index)
{
    if (!catalog.Has(type)) {
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#format_spec - No spec definition for " + type + " objects.");
        lua_pushnil(L);
        return;
    }
    Error e;
    StrBuf form;
    catalog.TableToForm(type, index, form, &e, L);
    if (e.Test()) {
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#format_spec - " + ZQLuaErrorText(e));
        lua_pushnil(L);
        return;
    }
    // Here the failure is raised at any exceptionLevel, as it comes from Lua and not from the
    // form. Its text is copied before the pop, after which the collector may free it.
    if (luab::Protected(L, ZQLuaPushFormText, &form, 1) != LUA_OK) {
        std::string failure = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "not enough memory";
        lua_pop(L, 1);
        throw ZQLuaRaise(failure);
    }
}

void ZQLua::ParseSpec(lua_State *L, const std::string &type, const std::string &form)
{
    if (!catalog.Has(type)) {
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#parse_spec - No spec definition for " + type + " objects.");
        lua_pushnil(L);
        return;
    }
    Error e;
    catalog.FormToTable(type, form.c_str(), &e, L);
    if (e.Test()) {
        // FormToTable pushes a value even when it fails, perhaps a table filled in part; it is
        // dropped so that a script never sees half a form.
        lua_pop(L, 1);
        if (exceptionLevel != 0)
            throw ZQLuaRaise("ZQ#parse_spec - " + ZQLuaErrorText(e));
        lua_pushnil(L);
    }
}

bool ZQLua::IsIgnored(const std::string &path)
{
    Ignore *rules = connection.GetIgnore();
    if (!rules)
        return false;
    return rules->IsIgnored(StrPtr(path.c_str(), static_cast<int>(path.size())), connection.GetIgnoreFile());
}

// Kept twice: as a number for the level checks in RunCommand, and as text for the connection's
// "api" protocol variable.
void ZQLua::SetApiLevel(int level)
{
    apiLevel = level;
    StrBuf text;
    text.AppendInt(level);
    connection.SetProtocol("api", text.Text());
}

// One number steers several traces: above 0 this object's own messages, above 2 the catalog's,
// from 9 the RPC trace and from 11 the SSL one. The last two are shared by the process, so the
// object set last decides for all.
void ZQLua::SetDebug(int level)
{
    debug = level;
    user->SetDebug(level);
    catalog.SetTraceLevel(level);
    // The library's own traces are process-wide. The RPC trace shows message
    // variables; it prints "<hidden>" for passwords, tickets and login answers.
    Tunables::SetLevel(level >= 9 ? "rpc=5" : "rpc=0");
    Tunables::SetLevel(level > 10 ? "ssl=3" : "ssl=0");
}

bool ZQLua::SetTrack(bool on)
{
    // Connect passes the setting on before Init, so a change is refused from then on. At
    // exceptionLevel 0 the refusal shows only in the result, which the Lua property drops.
    if (flags & CONNECTED) {
        if (exceptionLevel == 0)
            return false;
        throw ZQLuaRaise("ZQ.track - Can't change performance tracking once you've connected.");
    }
    if (on)
        flags |= TRACK;
    else
        flags &= ~static_cast<uint32_t>(TRACK);
    user->SetTrack(on);
    return true;
}

void ZQLua::SetCharset(const char *name)
{
    if (debug > 0)
        std::fprintf(stderr, "[ZQ] Setting charset: %s\n", name ? name : "(null)");
    // Null and "none" skip the lookup and leave the connection's charset name as it was.
    if (!name || StrPtr(name) == "none") {
        connection.SetTrans(0, -2, -2, -2);
        return;
    }
    int id = CharSetApi::Lookup(name);
    // Thrown at any exceptionLevel and before the connection is changed, so a wrong name leaves
    // the earlier charset in force.
    if (id < 0)
        throw ZQLuaRaise(std::string("Unknown or unsupported charset: ") + name);
    int utf8 = CharSetApi::Lookup("utf8");
    connection.SetTrans(utf8, id, utf8, utf8);
    connection.SetCharset(name);
}

void ZQLua::SetTicketFile(const std::string &path)
{
    // Both copies are set, as the ticket_file property reads the object's field and not the
    // connection.
    connection.SetTicketFile(path.c_str());
    ticketFile.Set(path.c_str());
}

void ZQLua::SetTrustFile(const std::string &path)
{
    connection.SetTrustFile(path.c_str());
    trustFile.Set(path.c_str());
}

// --- The Lua usertype -------------------------------------------------------------

namespace {

using luab::Args;
using luab::Overload;
namespace Arg = luab::Arg;

ZQLua *ZQSelf(Args &a)
{
    return a.Self<ZQLua>(1);
}

void ZQPushText(lua_State *L, const StrPtr &text)
{
    // A text with a null pointer becomes nil, while an empty one with a buffer becomes "". The
    // length is passed, so no zero terminator is needed.
    if (!text.Text())
        lua_pushnil(L);
    else
        lua_pushlstring(L, text.Text(), text.ULength());
}

// A property over a text of the connection.
void ZQTextProperty(luab::Usertype<ZQLua> &type, const char *name, const StrPtr &(ClientApi::*get)(),
                    void (ClientApi::*set)(const char *))
{
    // get and set are captured by value, as the lambdas outlive this call. A null set registers an
    // empty setter, as for cwd and zqconfig_file.
    type.Property(
        name,
        [get](lua_State *L, Args &a) {
            ZQPushText(L, (ZQSelf(a)->Connection().*get)());
            return 1;
        },
        set ? luab::Setter([set](lua_State *, Args &a) {
            std::string value = a.String(2);
            (ZQSelf(a)->Connection().*set)(value.c_str());
            return 0;
        })
            : luab::Setter());
}

// A property over an int field of the object.
void ZQIntProperty(luab::Usertype<ZQLua> &type, const char *name, int ZQLua::*field)
{
    // For fields that are simply read at their next use, such as the limits; api_level and debug
    // have their own setters, which also pass the value on.
    type.Property(
        name,
        [field](lua_State *L, Args &a) {
            lua_pushinteger(L, ZQSelf(a)->*field);
            return 1;
        },
        [field](lua_State *, Args &a) {
            ZQSelf(a)->*field = static_cast<int>(a.Integer(2));
            return 0;
        });
}

// A property over a flag bit.
void ZQFlagProperty(luab::Usertype<ZQLua> &type, const char *name, uint32_t bit)
{
    type.Property(
        name,
        [bit](lua_State *L, Args &a) {
            lua_pushboolean(L, (ZQSelf(a)->flags & bit) != 0);
            return 1;
        },
        [bit](lua_State *L, Args &a) {
            // Only a real boolean is taken, since by Lua's rules 0 and "" count as true and would
            // switch the flag on.
            if (a.Type(2) != LUA_TBOOLEAN)
                throw luab::ArgFailure("stack index 2, expected boolean, received " + luab::TypeNameAt(L, 2));
            ZQLua *self = ZQSelf(a);
            if (a.Boolean(2))
                self->flags |= bit;
            else
                self->flags &= ~bit;
            return 0;
        });
}

// A property over one of the object's own texts.
void ZQBufProperty(luab::Usertype<ZQLua> &type, const char *name, StrBuf ZQLua::*field,
                   void (ZQLua::*set)(const std::string &))
{
    type.Property(
        name,
        [field](lua_State *L, Args &a) {
            ZQPushText(L, ZQSelf(a)->*field);
            return 1;
        },
        [field, set](lua_State *, Args &a) {
            std::string value = a.String(2);
            ZQLua *self = ZQSelf(a);
            // ticket_file and trust_file go through their setter, which also tells the connection;
            // prog and version are just stored, and RunCommand hands them over.
            if (set)
                (self->*set)(value);
            else
                (self->*field).Set(value.c_str());
            return 0;
        });
}

}  // namespace

void RegisterZQLua(lua_State *L, int table, zqscript &engine)
{
    // A pointer and not a copy: hooks added to the engine later still reach objects made after
    // that. The engine must therefore live as long as scripts can make new objects.
    std::vector<zqscript::ClientApiHook> *hooks = &engine.clientApiHooks;
    luab::Usertype<ZQLua> type(L, "ZQ");

    // The hooks see the connection before the script gets the object. Until PushOwned takes it,
    // the unique_ptr frees the object if a hook throws.
    auto make = [hooks](lua_State *S, Args &) {
        auto object = std::make_unique<ZQLua>();
        for (const zqscript::ClientApiHook &hook : *hooks)
            hook(object->Connection());
        return luab::PushOwned(S, std::move(object));
    };
    // Arguments are accepted but ignored: none, a table or a userdata all run the same make.
    type.Factory({Overload({}, make), Overload({Arg::Table}, make),
                  Overload({[](lua_State *S, int i) { return lua_type(S, i) == LUA_TUSERDATA; }}, make)});

    using Self = bool (*)(lua_State *, int);
    Self self = Arg::Is<ZQLua>;

    type.Method("connect", {Overload({self}, [](lua_State *S, Args &a) {
                    lua_pushboolean(S, ZQSelf(a)->Connect(S));
                    return 1;
                })});
    type.Method("is_connected", {Overload({self}, [](lua_State *S, Args &a) {
                    lua_pushboolean(S, ZQSelf(a)->IsConnected());
                    return 1;
                })});
    type.Method("disconnect", {Overload({self}, [](lua_State *S, Args &a) {
                    lua_pushboolean(S, ZQSelf(a)->Disconnect());
                    return 1;
                })});
    // Arguments start at index 3, after the object and the command, and the final true lets a call
    // have more than the signature lists: run("files", "-m", "1") gives args {"-m", "1"}.
    type.Method("run", {Overload(
                           {self, Arg::String},
                           [](lua_State *S, Args &a) {
                               std::vector<std::string> args;
                               for (int i = 3; i <= a.Count(); ++i)
                                   args.push_back(a.String(i));
                               ZQSelf(a)->Run(S, a.String(2), args);
                               return 1;
                           },
                           true)});
    type.Method("reset", {Overload({self}, [](lua_State *, Args &a) {
                    ZQSelf(a)->User().Reset();
                    return 0;
                })});
    type.Method("format_spec", {Overload({self, Arg::String, Arg::Table}, [](lua_State *S, Args &a) {
                    ZQSelf(a)->FormatSpec(S, a.String(2), 3);
                    return 1;
                })});
    type.Method("parse_spec", {Overload({self, Arg::String, Arg::String}, [](lua_State *S, Args &a) {
                    ZQSelf(a)->ParseSpec(S, a.String(2), a.String(3));
                    return 1;
                })});
    type.Method("is_ignored", {Overload({self, Arg::String}, [](lua_State *S, Args &a) {
                    lua_pushboolean(S, ZQSelf(a)->IsIgnored(a.String(2)));
                    return 1;
                })});
    type.Method("protocol", {Overload({self, Arg::String},
                                      [](lua_State *, Args &a) {
                                          ZQSelf(a)->Connection().SetProtocol(a.String(2).c_str());
                                          return 0;
                                      }),
                             Overload({self, Arg::String, Arg::String}, [](lua_State *, Args &a) {
                                 ZQSelf(a)->Connection().SetProtocol(a.String(2).c_str(), a.String(3).c_str());
                                 return 0;
                             })});
    // One variable of the object's own environment store, nil when unset.
    type.Method("env", {Overload({self, Arg::String}, [](lua_State *S, Args &a) {
                    const char *value = ZQSelf(a)->Enviro().Get(a.String(2).c_str());
                    if (value)
                        lua_pushstring(S, value);
                    else
                        lua_pushnil(S);
                    return 1;
                })});

    type.Property("input", nullptr, [](lua_State *S, Args &a) {
        ZQLua *zq = ZQSelf(a);
        if (zq->debug > 0)
            std::fputs("[ZQ] Received input for next command\n", stderr);
        zq->User().SetInput(S, 2);
        return 0;
    });
    // This list and the two below hold what was collected since the last reset, which Run does
    // before it starts a command.
    type.Property(
        "errors",
        [](lua_State *S, Args &a) {
            ZQSelf(a)->User().Results().PushErrors(S);
            return 1;
        },
        nullptr);
    type.Property(
        "warnings",
        [](lua_State *S, Args &a) {
            ZQSelf(a)->User().Results().PushWarnings(S);
            return 1;
        },
        nullptr);
    type.Property(
        "messages",
        [](lua_State *S, Args &a) {
            ZQSelf(a)->User().Results().PushMessages(S);
            return 1;
        },
        nullptr);
    // The performance-tracking lines of the last command.
    type.Property(
        "track_output",
        [](lua_State *S, Args &a) {
            const std::vector<std::string> &lines = ZQSelf(a)->User().Results().TrackingLines();
            lua_createtable(S, static_cast<int>(lines.size()), 0);
            for (size_t i = 0; i < lines.size(); ++i) {
                lua_pushlstring(S, lines[i].data(), lines[i].size());
                lua_rawseti(S, -2, static_cast<lua_Integer>(i + 1));
            }
            return 1;
        },
        nullptr);
    // Reading this, server_unicode or server_case_sensitive may run a command and raise an error,
    // as all three go through LearnServer.
    type.Property(
        "server_level",
        [](lua_State *S, Args &a) {
            lua_pushinteger(S, ZQSelf(a)->ServerLevel(S));
            return 1;
        },
        nullptr);
    type.Property(
        "server_unicode",
        [](lua_State *S, Args &a) {
            lua_pushboolean(S, ZQSelf(a)->ServerUnicode(S));
            return 1;
        },
        nullptr);
    type.Property(
        "server_case_sensitive",
        [](lua_State *S, Args &a) {
            lua_pushboolean(S, ZQSelf(a)->ServerCaseSensitive(S));
            return 1;
        },
        nullptr);

    type.Property(
        "api_level",
        [](lua_State *S, Args &a) {
            lua_pushinteger(S, ZQSelf(a)->apiLevel);
            return 1;
        },
        [](lua_State *, Args &a) {
            ZQSelf(a)->SetApiLevel(static_cast<int>(a.Integer(2)));
            return 0;
        });
    ZQIntProperty(type, "exception_level", &ZQLua::exceptionLevel);
    type.Property(
        "debug",
        [](lua_State *S, Args &a) {
            lua_pushinteger(S, ZQSelf(a)->debug);
            return 1;
        },
        [](lua_State *, Args &a) {
            ZQSelf(a)->SetDebug(static_cast<int>(a.Integer(2)));
            return 0;
        });
    ZQFlagProperty(type, "tagged", ZQLua::TAGGED);
    ZQFlagProperty(type, "streams", ZQLua::STREAMS);
    ZQFlagProperty(type, "graph", ZQLua::GRAPH);
    // Not made with ZQFlagProperty, because SetTrack refuses the change once connected and has to
    // tell user as well.
    type.Property(
        "track",
        [](lua_State *S, Args &a) {
            lua_pushboolean(S, (ZQSelf(a)->flags & ZQLua::TRACK) != 0);
            return 1;
        },
        [](lua_State *S, Args &a) {
            if (a.Type(2) != LUA_TBOOLEAN)
                throw luab::ArgFailure("stack index 2, expected boolean, received " + luab::TypeNameAt(S, 2));
            ZQSelf(a)->SetTrack(a.Boolean(2));
            return 0;
        });
    ZQIntProperty(type, "maxresults", &ZQLua::maxResults);
    ZQIntProperty(type, "maxscanrows", &ZQLua::maxScanRows);
    ZQIntProperty(type, "maxlocktime", &ZQLua::maxLockTime);
    type.Property(
        "charset",
        [](lua_State *S, Args &a) {
            ZQPushText(S, ZQSelf(a)->Connection().GetCharset());
            return 1;
        },
        [](lua_State *S, Args &a) {
            // LUA_TNONE is -1 and LUA_TNIL is 0, so a missing value passes like nil and gives a
            // null name. A number is turned down, though Lua could convert it.
            if (a.Type(2) > LUA_TNIL && a.Type(2) != LUA_TSTRING)
                throw luab::ArgFailure("stack index 2, expected string, received " + luab::TypeNameAt(S, 2));
            std::string name = a.Type(2) == LUA_TSTRING ? a.String(2) : std::string();
            ZQSelf(a)->SetCharset(a.Type(2) == LUA_TSTRING ? name.c_str() : nullptr);
            return 0;
        });
    ZQTextProperty(type, "client", &ClientApi::GetClient, &ClientApi::SetClient);
    ZQTextProperty(type, "host", &ClientApi::GetHost, &ClientApi::SetHost);
    ZQTextProperty(type, "ignore_file", &ClientApi::GetIgnoreFile, &ClientApi::SetIgnoreFile);
    ZQTextProperty(type, "language", &ClientApi::GetLanguage, &ClientApi::SetLanguage);
    ZQTextProperty(type, "password", &ClientApi::GetPassword, &ClientApi::SetPassword);
    ZQTextProperty(type, "port", &ClientApi::GetPort, &ClientApi::SetPort);
    ZQTextProperty(type, "user", &ClientApi::GetUser, &ClientApi::SetUser);
    ZQTextProperty(type, "zqconfig_file", &ClientApi::GetConfig, nullptr);
    ZQTextProperty(type, "cwd", &ClientApi::GetCwd, nullptr);
    ZQBufProperty(type, "prog", &ZQLua::prog, nullptr);
    ZQBufProperty(type, "version", &ZQLua::version, nullptr);
    ZQBufProperty(type, "ticket_file", &ZQLua::ticketFile, &ZQLua::SetTicketFile);
    ZQBufProperty(type, "trust_file", &ZQLua::trustFile, &ZQLua::SetTrustFile);
    type.Property(
        "enviro_file",
        [](lua_State *S, Args &a) {
            const StrPtr *path = ZQSelf(a)->Enviro().GetEnviroFile();
            if (path)
                ZQPushText(S, *path);
            else
                lua_pushnil(S);
            return 1;
        },
        [](lua_State *, Args &a) {
            std::string value = a.String(2);
            StrBuf path(value.c_str());
            ZQSelf(a)->Enviro().SetEnviroFile(&path);
            return 0;
        });

    type.Store(table);
}

}  // namespace ZQLua
