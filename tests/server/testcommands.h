// The test server's own commands: login (with the session rules of the
// fixture's users), print, fstat, sync (plain, or handing its file
// operations to the client's devEdoz agent) and reconcile. TestServer runs them when a test
// has not replaced them with SetCommand; the client's answers to their
// requests come back under the dm- names listed in README.md.
#pragma once

#include "server/testserver.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vxtest {

// A command waiting for the client's answers before it goes on.
struct PendingCommand {
    std::string kind;   // "login", "crypto", "sync", "parallel" or "reconcile"
    CommandRecord command;

    // login and crypto
    std::string user;
    std::string token;
    bool output = false;   // -p: the ticket is shown, not stored

    // sync
    struct Op {
        std::string depotFile;
        int rev = 0;            // the revision to have; 0 deletes
        int haveRev = 0;
        std::string localPath;
        std::string action;     // "add", "delete" or "check"
        bool plain = false;     // still to be sent the ordinary way
    };
    FixtureClient client;
    std::vector<Op> ops;
    // The first op of each depot file, by position in ops (kept by FindOp
    // as ops grow), so that an answer finds its op without a walk.
    std::unordered_map<std::string, size_t> opIndex;
    size_t indexedOps = 0;
    int phase = 0;
    bool agent = false;

    // reconcile (testreconcile.cpp)
    ReconcileJob reconcile;
};

struct Builtins {
    // Runs one of the server's own commands; false when the name is none.
    static bool RunCommand(TestServerConnection &c, const CommandRecord &cmd);
    // Serves an answer to one of their requests; false when it is none.
    static bool Reply(TestServerConnection &c, const ReceivedMessage &m);
    // The session rules before a command: sends the session message and
    // release when the user must log in first, or client-Crypto when the
    // fixture wants the ticket proven (the command runs on the answer); true
    // when the command is not to run now.
    static bool Gate(TestServerConnection &c, const CommandRecord &cmd);

    static void Login(TestServerConnection &c, const CommandRecord &cmd);
    static void Print(TestServerConnection &c, const CommandRecord &cmd);
    static void Fstat(TestServerConnection &c, const CommandRecord &cmd);
    static void Sync(TestServerConnection &c, const CommandRecord &cmd);
    // sync --parallel and the transmit command of its child connections
    // (testtransmit.cpp).
    static void SyncParallel(TestServerConnection &c, std::unique_ptr<PendingCommand> p, const std::string &threads);
    static void Transmit(TestServerConnection &c, const CommandRecord &cmd);
    static bool TransmitReply(TestServerConnection &c, const ReceivedMessage &m);
    // reconcile and its content matching (testreconcile.cpp).
    static void Reconcile(TestServerConnection &c, const CommandRecord &cmd);
    static bool ReconcileReply(TestServerConnection &c, const ReceivedMessage &m);
    static void ReconcilePhase(TestServerConnection &c);

private:
    static void Finish(TestServerConnection &c);
    static void RunQueued(TestServerConnection &c);
    static void CryptoAnswer(TestServerConnection &c, const ReceivedMessage &m);
    static void LoginAnswer(TestServerConnection &c, const ReceivedMessage &m);
    static void SyncPhase(TestServerConnection &c);
    // The client's filesys.utf8bom as its protocol message gave it (1 when it
    // gave none).
    static std::string ClientUtf8Bom(TestServerConnection &c);
    static void SendPlain(TestServerConnection &c, const PendingCommand::Op &op, const FixtureClient &client);
    static void RecordSync(TestServerConnection &c, const PendingCommand::Op &op, const std::string &client,
                           const std::string &how);
    static void Settle(TestServerConnection &c, const std::string &depotFile, bool confirmed,
                       const std::string &status, long long syncTime, bool final);
};

} // namespace vxtest
