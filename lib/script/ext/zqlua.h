// The ZQ object of the Lua API: one connection to the server, the commands
// run on it with their output as Lua values, the errors, warnings and
// messages of the last command, and forms converted between text and tables.
//
//   local zq = ZQ.ZQ.new()
//   zq.port = "tcp:server:1666"
//   zq:connect()
//   local records = zq:run("fstat", "//depot/...")   -- tables when tagged
//   zq:disconnect()
//
// How failures reach the script is set by exception_level: 0 answers with
// false or nil, 1 raises errors, 2 (the default) raises warnings too. The
// object lives on the thread of the Lua state that made it and has no lock.
#pragma once

#include "lib/client/clientapi.h"
#include "lib/script/ext/clientuserzqlua.h"
#include "lib/script/ext/speccatalog.h"
#include "lib/script/zqscript.h"
#include "lib/support/strbuf.h"
#include "lib/sys/environmentstore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ZQLua {

class ZQLua {
public:
    // Flag bits.
    enum : uint32_t {
        TAGGED = 0x01,
        CONNECTED = 0x02,
        PROTOCOL_KNOWN = 0x04,
        SERVER_UNICODE = 0x08,
        SERVER_NOCASE = 0x10,
        TRACK = 0x20,
        STREAMS = 0x40,
        GRAPH = 0x80,
        // What a connection learns; cleared when it ends.
        CONNECTION_BITS = CONNECTED | PROTOCOL_KNOWN | SERVER_UNICODE | SERVER_NOCASE,
    };

    // Throws luab::Failure when the connection's charset setting names no
    // known character set.
    ZQLua();
    ~ZQLua();
    ZQLua(const ZQLua &) = delete;
    ZQLua &operator=(const ZQLua &) = delete;

    // Connection. Each raises (throws) as the exception level says.
    bool Connect(lua_State *L);
    bool IsConnected();
    bool Disconnect();
    // The client library's fatal error ended the connection.
    void ConnectionLost(Error *e);

    // Runs a command; pushes the output table, or nil.
    void Run(lua_State *L, const std::string &command, const std::vector<std::string> &args);
    // Pushes the form text made from the table at index, or nil.
    void FormatSpec(lua_State *L, const std::string &type, int index);
    // Pushes the table parsed from the form text, or nil.
    void ParseSpec(lua_State *L, const std::string &type, const std::string &form);

    // The server's facts; each runs "info" first when they are not known yet.
    int ServerLevel(lua_State *L);
    bool ServerUnicode(lua_State *L);
    bool ServerCaseSensitive(lua_State *L);

    bool IsIgnored(const std::string &path);

    // Settings whose writes do more than store a value.
    void SetApiLevel(int level);
    void SetDebug(int level);
    bool SetTrack(bool on);
    void SetCharset(const char *name);
    void SetTicketFile(const std::string &path);
    void SetTrustFile(const std::string &path);

    ClientApi &Connection() { return connection; }
    ClientUserZQLua &User() { return *user; }
    SpecCatalog &Catalog() { return catalog; }
    EnvironmentStore &Enviro() { return enviro; }

    uint32_t flags = TAGGED | STREAMS | GRAPH;
    int exceptionLevel = 2;
    int apiLevel = 100;
    int serverLevel = 0;
    int debug = 0;
    int maxResults = 0;
    int maxScanRows = 0;
    int maxLockTime = 0;
    StrBuf prog;
    StrBuf version;
    StrBuf ticketFile;
    StrBuf trustFile;

private:
    // The command itself, on the connection.
    void RunCommand(const std::string &command, const std::vector<std::string> &args);
    // Runs "info" once per connection, so that the server's facts are known.
    void LearnServer(lua_State *L, const char *member);

    SpecCatalog catalog;
    std::unique_ptr<ClientUserZQLua> user;
    ClientApi connection;
    EnvironmentStore enviro;
    int runDepth = 0;
};

// Registers the usertype ZQ into the table at the absolute stack index table.
// The engine's ClientApi hooks are kept by reference: hooks added later apply
// to objects made later.
void RegisterZQLua(lua_State *L, int table, zqscript &engine);

}  // namespace ZQLua
