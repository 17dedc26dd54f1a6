// The test server: the peer of the client library in tests, built on the
// library's own Rpc and RpcService in listen mode, over real loopback sockets
// (or, with ServeStdio, over standard input and output for rsh: addresses).
//
//   vxtest::TestServer server(fixture);
//   ASSERT_TRUE(server.Start());                 // tcp:127.0.0.1:0
//   ... connect a client to server.Address() and run commands ...
//   server.WaitIdle(5000);                       // the connection has ended
//   auto commands = server.Commands();           // what the client sent
//
// Each accepted connection gets its own TestServerConnection (an Rpc) and
// thread. The server speaks the protocol as the client expects it: it
// accepts the client's "protocol" message and any variables it does not know,
// sends its own "protocol" (server2 and the fixture's variables) before its
// first call, answers flush1 with flush2, ends each command with "release",
// treats the end of input after "release2" as normal and compresses when
// asked. Commands arrive as "user-<command>"; the server serves "discover" and
// "help" itself, answers every other command it has no handler for as
// unknown, and sends errors as "client-Message" in the dictionary form.
//
// Every received message and every command is recorded; read the records
// after the client's connection has ended (WaitIdle), since replies may still
// be in flight when a client call returns. Fault knobs change how the server
// behaves for the connections and commands that follow.
#pragma once

#include "lib/rpc/rpc.h"
#include "server/rangedigests.h"
#include "server/testfixture.h"
#include "server/testreconcile.h"
#include "server/testtransmit.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NetEndPoint;
class RpcService;

namespace vxtest {

class FaultTransport;
class TestServer;
struct PendingCommand;

// An error the server sends as client-Message.
struct ErrorReply {
    int severity = E_FAILED;
    int generic = EV_NONE;
    int subsystem = 6;
    int code = 100;
    std::string fmt = "Test server error.";
    // Values of the format's %name% arguments, in order.
    std::vector<std::string> args;
};

struct FaultKnobs {
    // A pause before each write of the server (new connections).
    int delayPerChunkMs = 0;
    // The server drops each new connection once it has written this many
    // bytes (-1: never).
    long long stopAfterBytes = -1;
    // When a message calling this function arrives, the connection is
    // dropped without an answer ("user-help", "flush1", ...).
    std::string dropOnFunction;
    // When this function arrives the server stops answering and reading
    // until the client goes away or the server stops.
    std::string stallOnFunction;
    // Commands (name without "user-", or "*" for all) answered with
    // errorReply and release instead of being served.
    std::string errorOnCommand;
    ErrorReply errorReply;
    // Commands ("*" for all) answered with rawBytes written straight onto
    // the connection (after compress1 when rawAfterCompress), after which
    // the server stops writing (the client reads the bytes, then the end).
    std::string rawOnCommand;
    std::string rawBytes;
    bool rawAfterCompress = false;
    // The server starts compression (compress1) before its first answer on
    // each connection.
    bool compress = false;
    // Sizes of the client-WriteFile pieces of print and sync, used in turn
    // (entries below 1 count as 1; empty: the whole content in one piece).
    std::vector<long long> writePieces = { 4093, 1, 65536, 8191 };
    // Depot paths ("*" for every file) that print and sync send with a
    // digest that does not match their content.
    std::string wrongDigestFor;
};

struct ReceivedMessage {
    int connection = 0;
    std::string function;
    VarList vars;                     // named variables in order, "func" included
    std::vector<std::string> args;    // positional arguments

    // The first value of a variable, or "" (Has tells absent from empty).
    std::string Get(const std::string &name) const;
    bool Has(const std::string &name) const;
};

struct CommandRecord {
    int connection = 0;
    std::string command;   // without "user-"
    std::string user;
    std::string client;
    std::string prog;
    std::string version;
    std::vector<std::string> args;
    VarList vars;
    // Bytes the server wrote while it answered the command.
    long long bytesSent = 0;
    // The server finished answering (false for a dropped or stalled one).
    bool answered = false;

    std::string Get(const std::string &name) const;
};

struct ConnectionRecord {
    int id = 0;
    VarList clientProtocol;   // the client's protocol message
    bool released2 = false;   // the client ended with release2
    bool ended = false;
    // The receive error the connection ended with, when it did not end
    // with release2 ("" otherwise).
    std::string endError;
    // Errors of the server's own handlers (errorHandler).
    std::vector<std::string> handlerErrors;
    // Functions of received messages that nothing served (a reply under a
    // name the server never gave, for instance).
    std::vector<std::string> unhandled;
};

// One file that print sent.
struct PrintRecord {
    int connection = 0;
    std::string depotFile;
    int rev = 0;
    long long offset = 0;   // of the first byte sent
    long long size = 0;     // bytes sent
    std::string digest;     // the "digest" sent with it
};

// One run of the login command.
struct LoginRecord {
    int connection = 0;
    std::string user;
    bool succeeded = false;
    std::string mode;     // how the prompt asked: digest, mangle or clear
    // How the answer came: "digest" (MD5 chain), "mangle", "md5" (the MD5 of
    // the password) or "clear" (the password itself); empty when wrong.
    std::string form;
    bool withAddress = false;   // the answer folded in "daddr"
    std::string daddr;          // as the client sent it
    std::string ticket;         // handed out on success
    std::string reason;         // why it failed
};

// The outcome of one file of a sync, as the client answered.
struct SyncFileRecord {
    int connection = 0;
    std::string client;
    std::string depotFile;
    int rev = 0;                // 0 for a delete
    std::string localPath;
    // "add" (sent through client-OpenFile), "delete" (client-DeleteFile),
    // "devedoz-add", "devedoz-delete", "check" (client-CheckFile) or "keep"
    // (-k: the have list only).
    std::string how;
    bool confirmed = false;     // the client confirmed (have list updated)
    std::string status;         // "status" of devEdoz and check answers
    long long syncTime = 0;     // "syncTime" of the acknowledgement
};

// The server side of one connection.
class TestServerConnection : public Rpc {
public:
    TestServerConnection(TestServer *server, RpcService *service, int id);

    TestServer &Server() const { return *server; }
    int Id() const { return id; }

    // Runs the peer check of a freshly accepted connection (a TLS peer on a
    // plain port, a plain peer on a TLS port, then the TLS handshake), then
    // serves until release2 or the end of the connection, and disconnects.
    // A peer that fails the check is sent the reason and not served.
    void Serve();

    // Answers: each sends one message.
    void Call(const std::string &function, const VarList &vars = VarList());
    void SendMessage(const Error &e);
    void SendError(const ErrorReply &reply);
    void SendInfo(const std::string &text);
    // Ends the client's dispatch of the current command.
    void Release() { Invoke("release"); }
    // Writes what is buffered.
    void Flush();

    // The fault layer under this connection.
    FaultTransport *Fault() const;
    // Starts compression of the server's output (compress1), once.
    void StartCompression();

    // Server-side state of the connection, for command handlers.
    std::map<std::string, std::string> state;
    // A built-in command that goes on when the client answers (login, sync).
    std::unique_ptr<PendingCommand> pending;
    // Commands that arrived while one was pending; run when it ends.
    std::vector<ReceivedMessage> queued;

    ~TestServerConnection() override;

private:
    friend class TestServer;

    // False, with the reason in peerError, when the peer is not to be served.
    bool CheckPeer();

    TestServer *server;
    int id;
    bool compressing = false;
    Error peerError;
};

class TestServer {
public:
    using CommandHandler = std::function<void(TestServerConnection &, const CommandRecord &)>;
    using FunctionHandler = std::function<void(TestServerConnection &, const ReceivedMessage &)>;

    explicit TestServer(TestFixture fixture = TestFixture());
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Listens on a loopback address (127.x.x.x, localhost or [::1]; any other
    // is refused) and serves connections on background threads. A TLS
    // address ("ssl:127.0.0.1:0") takes its key and certificate from the
    // directory that ZQSSLDIR names.
    bool Start(const std::string &address = "tcp:127.0.0.1:0", std::string *error = nullptr);
    // Ends every connection and the listener; waits for their threads.
    void Stop();
    // The port listened on and an address a client can use (with the
    // transport prefix listened with: tcp, tcp6, ssl or ssl6).
    int Port() const { return port; }
    std::string Address() const;

    // Serves one connection over standard input and output (the side that
    // an rsh: address starts); returns when it ends. 0 after a clean end.
    int ServeStdio();

    void SetKnobs(const FaultKnobs &knobs);
    FaultKnobs Knobs() const;
    // The fixture: change it only while no command runs.
    TestFixture &Fixture();
    // Digests of print windows, some worked out ahead (rangedigests.h).
    RangeDigests &WindowDigests() { return windowDigests; }

    // Handlers that later tests add: a command ("print", ...) replaces the
    // server's own; a function (a reply name such as "dm-Ping") is called
    // when a message calling it arrives.
    void SetCommand(const std::string &name, CommandHandler handler);
    void SetFunction(const std::string &name, FunctionHandler handler);

    std::vector<ReceivedMessage> Messages() const;
    std::vector<CommandRecord> Commands() const;
    std::vector<ConnectionRecord> Connections() const;
    // Received messages calling one function.
    std::vector<ReceivedMessage> Messages(const std::string &function) const;
    std::vector<LoginRecord> Logins() const;
    std::vector<PrintRecord> Prints() const;
    std::vector<SyncFileRecord> SyncFiles() const;
    // Parallel delivery (testtransmit.h): knobs for the syncs that follow,
    // and every transfer a sync handed out.
    void SetTransmitKnobs(const TransmitKnobs &knobs);
    std::vector<TransmitJob> Transmits() const;
    // Every reconcile command and what the client answered (testreconcile.h).
    std::vector<ReconcileRecord> Reconciles() const;
    // The state the commands keep: a user as login and expiry left it, a
    // client's have list (depot path -> revision and sync time).
    FixtureUser User(const std::string &name) const;
    std::map<std::string, HaveEntry> Have(const std::string &client) const;
    // Ends a user's session as a server would (the next command but login
    // gets "Your session has expired, ...").
    void ExpireSession(const std::string &user);
    void ClearRecords();
    // Waits until every accepted connection has ended (and at least count
    // were accepted); false on timeout.
    bool WaitIdle(int timeoutMs, int count = 1);
    // Connection threads that have not been joined yet: each is joined as
    // soon as its connection ends.
    size_t ConnectionThreads() const;

    // Wire pieces for raw replies.
    static std::string Var(const std::string &name, const std::string &value);
    static std::string Frame(const std::string &payload);

    // The server's own messages.
    static const ErrorId &UnknownCommand();
    static const ErrorId &InfoText();

private:
    friend class TestServerConnection;
    friend struct Builtins;
    struct Handlers;

    void AcceptLoop();
    // Joins the thread of each connection that has ended, until Stop.
    void ReapLoop();
    void Record(TestServerConnection *conn, ReceivedMessage &message);
    void RunCommand(TestServerConnection *conn, const ReceivedMessage &message);
    // Runs a command's handler (a test's, the server's own, or unknown).
    void Execute(TestServerConnection *conn, const CommandRecord &record);
    void ConnectionEnded(TestServerConnection *conn, bool released2, const Error *re);
    ConnectionRecord *FindConnection(int id);
    // Applies the drop and stall knobs to a message; true when it is not to
    // be served.
    bool Interfere(TestServerConnection *conn, const std::string &function);
    void Stall(TestServerConnection *conn);
    void SetupService(NetEndPoint *endpoint, const std::string &address);
    // Appends to syncRecords and its index; the caller holds the mutex.
    void AddSyncRecord(const SyncFileRecord &record);

    TestFixture fixture;
    // After the fixture: its work reads the fixture's contents.
    RangeDigests windowDigests;
    FaultKnobs knobs;
    std::map<std::string, CommandHandler> commands;
    std::map<std::string, FunctionHandler> functions;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // The records a sync adds to for every file: deques, so that growing
    // them never copies what they hold.
    std::deque<ReceivedMessage> messages;
    std::vector<CommandRecord> commandRecords;
    std::vector<ConnectionRecord> connectionRecords;
    std::vector<LoginRecord> loginRecords;
    std::vector<PrintRecord> printRecords;
    std::deque<SyncFileRecord> syncRecords;
    // The newest of syncRecords by connection and depot file, which an
    // answer settles: an index, so an answer does not scan every record.
    std::map<std::pair<int, std::string>, size_t> newestSyncRecord;
    TransmitKnobs transmitKnobs;
    std::vector<TransmitJob> transmitJobs;
    std::vector<ReconcileRecord> reconcileRecords;
    int open = 0;
    int accepted = 0;

    std::unique_ptr<RpcService> service;
    class StopKeepAlive;
    std::unique_ptr<StopKeepAlive> keepAlive;
    std::atomic<bool> stopping{ false };
    std::thread acceptor;
    // Connection threads by connection id, and the ids of those that ended;
    // the reaper joins them.
    mutable std::mutex threadsMutex;
    std::condition_variable threadsChanged;
    std::map<int, std::thread> threads;
    std::vector<int> endedThreads;
    bool reaperStop = false;
    std::thread reaper;
    std::string host;
    int port = 0;
    bool stdio = false;
    bool ssl = false;
};

} // namespace vxtest
