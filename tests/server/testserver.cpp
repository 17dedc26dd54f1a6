/*
 * Accepts loopback or standard-input clients and answers them as the server would, keeping a
 * record of what arrives. The accept thread makes a connection object per client and gives it a
 * thread that dispatches messages through one function table; the table's rows record the message,
 * let the fault knobs drop or stall it, and then pass it to the library, a test's handler or the
 * built-in commands. Records, knobs and handlers are shared under one mutex, while the connection
 * threads have a second one for the reaper that joins them. Stop takes the threads down before the
 * service they use.
 */
#include "server/testserver.h"

#include "lib/rpc/rpcbuffer.h"
#include "lib/rpc/rpcservice.h"
#include "lib/rpc/rpctransport.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "net/netstdioendpoint.h"
#include "net/netutils.h"
#include "net/keepalive.h"
#include "server/faulttransport.h"
#include "server/testcommands.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

namespace {

// Copies by length, not up to the first NUL, so binary values such as file contents come through
// whole.
std::string ToString(const StrPtr &s)
{
    return std::string(s.Text(), s.ULength());
}

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return ToString(out);
}

// The first of several variables with the same name wins. An absent name and an empty value both
// return "", so a caller that must tell them apart passes found; the others pass null.
std::string Lookup(const VarList &vars, const std::string &name, bool *found)
{
    for (const auto &v : vars)
        if (v.first == name) {
            if (found)
                *found = true;
            return v.second;
        }
    if (found)
        *found = false;
    return "";
}

// Compares the text of the host and resolves no names. An empty host matches none of the forms, so
// Start refuses it.
bool IsLoopback(const std::string &host)
{
    return host.compare(0, 4, "127.") == 0 || host == "localhost" || host == "::1" || host == "[::1]";
}

} // namespace

std::string ReceivedMessage::Get(const std::string &name) const
{
    return Lookup(vars, name, nullptr);
}

bool ReceivedMessage::Has(const std::string &name) const
{
    bool found;
    Lookup(vars, name, &found);
    return found;
}

std::string CommandRecord::Get(const std::string &name) const
{
    return Lookup(vars, name, nullptr);
}

const ErrorId &TestServer::UnknownCommand()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_USAGE, 6, 1, 0),
                                "Unknown command.  Try '%'zq help'%' for info." };
    return id;
}

const ErrorId &TestServer::InfoText()
{
    // The text travels as the value of the one argument, %text%, and is not itself the format
    // string. The last number of the code is the argument count, which SendError works out from
    // its list.
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 2, 1), "%text%" };
    return id;
}

// Name, NUL, length in four bytes with the lowest first, value, NUL. The length leaves out the
// final NUL: Var("func", "release") is "func" NUL, 07 00 00 00, "release" NUL, 17 bytes in total.
std::string TestServer::Var(const std::string &name, const std::string &value)
{
    std::string out = name;
    out += '\0';
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + value + '\0';
}

// Puts a five-byte header before the payload: a check byte, then the length with its lowest byte
// first. For 300 bytes the length is 2C 01 00 00 and the check byte 2C ^ 01 = 2D.
std::string TestServer::Frame(const std::string &payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    // Has to follow the loop, since it is the XOR of the four length bytes just stored.
    h[0] = static_cast<char>(h[1] ^ h[2] ^ h[3] ^ h[4]);
    return h + payload;
}

// Every wait of a connection asks this: the server is stopping.
class TestServer::StopKeepAlive : public KeepAlive {
public:
    // Binds the reference and must not read it: the server declares keepAlive before stopping, so
    // the flag is not yet initialized when this runs.
    explicit StopKeepAlive(std::atomic<bool> &stopping) : stopping(stopping) {}
    int IsAlive() override { return !stopping; }
    int PollInterval() override { return 50; }

private:
    std::atomic<bool> &stopping;
};

// The server's function table: every row records the message first.
struct TestServer::Handlers {
    // The cast holds because AcceptLoop and ServeStdio, which create the connections of this
    // service, both make TestServerConnection objects.
    static TestServerConnection *Conn(Rpc *rpc) { return static_cast<TestServerConnection *>(rpc); }

    // Copies the message out of the Rpc's buffers into strings of its own, so that it can outlive
    // the dispatch: Any may queue it behind a pending command, and the records keep it until they
    // are cleared.
    static ReceivedMessage Capture(Rpc *rpc)
    {
        ReceivedMessage m;
        m.connection = Conn(rpc)->Id();
        StrPtr var, val;
        for (int i = 0; rpc->GetVar(i, var, val); ++i)
            m.vars.emplace_back(ToString(var), ToString(val));
        for (int i = 0; i < rpc->GetArgc(); ++i)
            m.args.push_back(ToString(*rpc->GetArgi(i)));
        m.function = m.Get("func");
        return m;
    }

    // Records the message; false when a knob says it is not to be served.
    static bool Receive(Rpc *rpc, ReceivedMessage &m)
    {
        m = Capture(rpc);
        TestServer &server = Conn(rpc)->Server();
        // Recorded before the knobs are looked at, so a message that gets dropped or stalled still
        // shows up in Messages().
        server.Record(Conn(rpc), m);
        if (m.function.compare(0, 5, "user-") == 0)
            return true;   // RunCommand records the command before interfering
        return !server.Interfere(Conn(rpc), m.function);
    }

    // Runs the library's own handler for a name that the server's table took over. The table ends
    // at a row with a null name; a name without a row does nothing.
    static void CallBuiltin(const std::string &name, Rpc *rpc, Error *e)
    {
        for (const RpcDispatch *row = RpcService::Builtins(); row->name; ++row)
            if (name == row->name) {
                row->function(rpc, e);
                return;
            }
    }

    static void Builtin(Rpc *rpc, Error *e)
    {
        ReceivedMessage m;
        if (Receive(rpc, m))
            CallBuiltin(m.function, rpc, e);
    }

    static void Protocol(Rpc *rpc, Error *e)
    {
        ReceivedMessage m;
        if (!Receive(rpc, m))
            return;
        TestServer &server = Conn(rpc)->Server();
        {
            // The lock covers the record alone and is released before the library's handler runs;
            // OnError takes the same mutex, which is not recursive.
            std::lock_guard<std::mutex> lock(server.mutex);
            if (ConnectionRecord *c = server.FindConnection(Conn(rpc)->Id()))
                c->clientProtocol = m.vars;
        }
        CallBuiltin("protocol", rpc, e);
    }

    static void Release2(Rpc *rpc, Error *)
    {
        ReceivedMessage m;
        if (!Receive(rpc, m))
            return;
        // Serve's loop tests this entry after each dispatch, and ConnectionEnded learns from it
        // that the client left in good order.
        Conn(rpc)->state["released2"] = "1";
        rpc->EndDispatch();
    }

    // Standard output is the connection in stdio mode: echo goes to
    // standard error there.
    static void Echo(Rpc *rpc, Error *e)
    {
        ReceivedMessage m;
        if (!Receive(rpc, m))
            return;
        if (!Conn(rpc)->Server().stdio) {
            CallBuiltin("echo", rpc, e);
            return;
        }
        std::string arg = m.Get("arg");
        std::fprintf(stderr, "%s\n", arg.c_str());
    }

    // Takes the messages without a row of their own: commands first, then a function a test has
    // set, then the replies the built-in commands wait for. What remains is noted as unhandled and
    // the connection goes on.
    static void Any(Rpc *rpc, Error *)
    {
        ReceivedMessage m;
        if (!Receive(rpc, m))
            return;
        TestServer &server = Conn(rpc)->Server();
        if (m.function.compare(0, 5, "user-") == 0) {
            // A command waiting for answers keeps the next ones in line.
            if (Conn(rpc)->pending)
                Conn(rpc)->queued.push_back(m);
            else
                server.RunCommand(Conn(rpc), m);
            return;
        }
        // The handler is copied under the lock and called without it, so it may use server methods
        // that lock the mutex themselves, and a SetFunction meanwhile cannot pull it away.
        FunctionHandler handler;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            auto it = server.functions.find(m.function);
            if (it != server.functions.end())
                handler = it->second;
        }
        if (handler) {
            handler(*Conn(rpc), m);
        } else if (Builtins::Reply(*Conn(rpc), m)) {
            Conn(rpc)->Flush();
        } else {
            std::lock_guard<std::mutex> lock(server.mutex);
            if (ConnectionRecord *c = server.FindConnection(Conn(rpc)->Id()))
                c->unhandled.push_back(m.function);
        }
    }

    // Keeps the error as text in the connection's record for the test to inspect; it does not end
    // the connection here.
    static void OnError(Rpc *rpc, Error *e)
    {
        TestServer &server = Conn(rpc)->Server();
        std::lock_guard<std::mutex> lock(server.mutex);
        if (ConnectionRecord *c = server.FindConnection(Conn(rpc)->Id()))
            c->handlerErrors.push_back(Format(*e));
    }

    static const RpcDispatch table[];
};

// Commands and client replies have no row here and reach Any through funcHandler. The compression,
// flush and release rows exist so that these messages are recorded and open to the knobs before
// the library handles them. The null row ends the table.
const RpcDispatch TestServer::Handlers::table[] = {
    { "protocol", Protocol },
    { "release2", Release2 },
    { "echo", Echo },
    { "compress1", Builtin },
    { "compress2", Builtin },
    { "flush1", Builtin },
    { "flush2", Builtin },
    { "release", Builtin },
    { "funcHandler", Any },
    { "errorHandler", OnError },
    { nullptr, nullptr },
};

// --- Connection ------------------------------------------------------------------

TestServerConnection::TestServerConnection(TestServer *server, RpcService *service, int id)
    : Rpc(service), server(server), id(id)
{
}

// Defined here because the header only declares PendingCommand, and destroying the unique_ptr to
// it needs the complete type.
TestServerConnection::~TestServerConnection() = default;

// Runs on the connection's own thread, so a slow TLS handshake holds up neither the accept loop
// nor other clients. Each path reports the end exactly once, which keeps the count of open
// connections right, and does so before Disconnect: WaitIdle can return while the socket is still
// being closed.
void TestServerConnection::Serve()
{
    if (!CheckPeer()) {
        server->ConnectionEnded(this, false, &peerError);
        Disconnect();
        return;
    }
    // Ends on release2 or on a receive error, whichever comes first. The first lookup creates an
    // empty entry, which counts as not released.
    while (state["released2"] != "1" && !GetRecvError()->Test())
        Dispatch();
    server->ConnectionEnded(this, state["released2"] == "1", GetRecvError());
    Disconnect();
}

// The handshake is tried only if the peer check left no error; either failure ends up in
// peerError, which Serve then stores as the connection's end error.
bool TestServerConnection::CheckPeer()
{
    RpcTransport *transport = GetTransport();
    if (!transport)
        return true;
    transport->CheckTlsPeer(&peerError);
    if (!peerError.Test())
        DoHandshake(&peerError);
    if (!peerError.Test())
        return true;
    // A plain peer on a TLS port can read why it is refused (the transport
    // sends in the clear and takes nothing in); elsewhere the send fails
    // quietly on a closed connection.
    SendMessage(peerError);
    Flush();
    return false;
}

// Lengths are passed explicitly, so values may contain NUL bytes. The variables set here belong to
// the one message that Invoke sends.
void TestServerConnection::Call(const std::string &function, const VarList &vars)
{
    for (const auto &v : vars)
        SetVar(StrPtr(v.first.data(), static_cast<int>(v.first.size())),
               StrPtr(v.second.data(), static_cast<int>(v.second.size())));
    Invoke(function.c_str());
}

// Turns the error into its dictionary form and copies each entry into the outgoing message, so the
// client gets the error's parts as variables and not a finished text.
void TestServerConnection::SendMessage(const Error &e)
{
    StrBufDict dict;
    e.MarshalToDict(&dict);
    StrPtr var, val;
    for (int i = 0; dict.GetVar(i, var, val); ++i)
        SetVar(var, val);
    Invoke("client-Message");
}

// The argument count in the code comes from the list, and the values fill the format in order:
// "%user% on %host%" with "ann" and "h1" gives a count of 2 and reads "ann on h1".
void TestServerConnection::SendError(const ErrorReply &reply)
{
    ErrorId id = { ErrorId::MakeCode(reply.severity, reply.generic, reply.subsystem, reply.code,
                                     static_cast<int>(reply.args.size())),
                   reply.fmt.c_str() };
    Error e;
    e.Set(id);
    for (const std::string &arg : reply.args)
        e << StrPtr(arg.data(), static_cast<int>(arg.size()));
    SendMessage(e);
}

void TestServerConnection::SendInfo(const std::string &text)
{
    Error e;
    e.Set(TestServer::InfoText()) << StrPtr(text.data(), static_cast<int>(text.size()));
    SendMessage(e);
}

void TestServerConnection::Flush()
{
    if (GetTransport())
        GetTransport()->Flush(GetRecvError(), GetSendError());
}

// The cast relies on SetupService wrapping the endpoint in a FaultEndPoint. Null when there is no
// transport, so callers test the result.
FaultTransport *TestServerConnection::Fault() const
{
    return GetTransport() ? static_cast<FaultTransport *>(GetTransport()->GetTransport()) : nullptr;
}

void TestServerConnection::StartCompression()
{
    if (compressing)
        return;
    // Set first and kept for the life of the connection: with the compress knob on, each further
    // command comes through here again and must not send a second compress1.
    compressing = true;
    // The announcement has to go out before compression starts, because the client reads it as
    // plain data and only then expects compressed input.
    InvokeOne("compress1");
    StartSendCompression(GetSendError());
}

// --- Server ----------------------------------------------------------------------

TestServer::TestServer(TestFixture fixture)
    : fixture(std::move(fixture)), keepAlive(std::make_unique<StopKeepAlive>(stopping))
{
}

TestServer::~TestServer()
{
    Stop();
}

TestFixture &TestServer::Fixture()
{
    // Digests worked out ahead read the contents a test may now change.
    windowDigests.Drain();
    return fixture;
}

void TestServer::SetupService(NetEndPoint *endpoint, const std::string &address)
{
    service = std::make_unique<RpcService>();
    service->AddTable(Handlers::table);
    // The knobs are read when the fault layer asks for settings, not now, so a SetKnobs after
    // Start still counts. The callback holds the server's pointer, so the service must not outlive
    // the server.
    auto *fault = new FaultEndPoint(endpoint, [this] {
        FaultKnobs k = Knobs();
        FaultEndPoint::Settings s;
        s.delayMs = k.delayPerChunkMs;
        s.stopAfterBytes = k.stopAfterBytes;
        return s;
    });
    service->SetEndpoint(fault, StrPtr(address.c_str()));
}

bool TestServer::Start(const std::string &address, std::string *error)
{
    // Drops the service again, so that after a failure Start can be called with another address
    // and is not turned away as already started.
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        service.reset();
        return false;
    };
    // Returns without going through fail, which would take down the service that is already
    // running.
    if (service) {
        if (error)
            *error = "already started";
        return false;
    }

    NetPortParser parsed(StrPtr(address.c_str()));
    host = parsed.Host().Text();
    ssl = parsed.IsSsl();
    if (parsed.IsRsh() || parsed.IsJsh() || !IsLoopback(host))
        return fail("the test server listens on loopback addresses only: " + address);

    Error e;
    NetEndPoint *endpoint = NetEndPoint::Create(StrPtr(address.c_str()), &e);
    SetupService(endpoint, address);
    if (!e.Test())
        service->Listen(&e);
    if (e.Test())
        return fail(Format(e));

    // Port 0 lets the system choose, so the real port is read back from the listener. The last
    // colon counts because an IPv6 address has its own: "[::1]:4000" gives 4000. Text without a
    // colon gives 0 and fails below.
    std::string listening = service->GetListenAddress(NAF_PORT)->Text();
    size_t colon = listening.rfind(':');
    port = colon == std::string::npos ? 0 : std::atoi(listening.c_str() + colon + 1);
    if (port <= 0)
        return fail("no port to read back from " + listening);

    // Stop leaves both flags set. They are cleared before the threads start, or a restarted
    // server's loops would end at once.
    stopping = false;
    reaperStop = false;
    reaper = std::thread([this] { ReapLoop(); });
    acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

// Brackets are taken off an IPv6 host if it has them and put on again, so "::1" and "[::1]" both
// give "tcp6:[::1]:4000" for port 4000.
std::string TestServer::Address() const
{
    if (host.find(':') != std::string::npos)
        return std::string(ssl ? "ssl6:[" : "tcp6:[") + (host[0] == '[' ? host.substr(1, host.size() - 2) : host) +
               "]:" + std::to_string(port);
    return std::string(ssl ? "ssl:" : "tcp:") + host + ":" + std::to_string(port);
}

void TestServer::AcceptLoop()
{
    while (!stopping) {
        // The id stays 0 until a client has connected; accepted connections are numbered from 1.
        auto conn = std::make_unique<TestServerConnection>(this, service.get(), 0);
        conn->SetKeepAlive(keepAlive.get());
        Error e;
        conn->Connect(&e);
        // Tested before anything is counted, so the connection that Stop makes to wake this thread
        // leaves no record.
        if (stopping)
            break;
        if (e.Test()) {
            // Keeps an accept that fails again and again from spinning at full speed.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Both counters and the record change under one lock, so WaitIdle cannot see a
            // connection as accepted but not yet open and call the server idle.
            conn->id = ++accepted;
            ++open;
            ConnectionRecord record;
            record.id = conn->id;
            connectionRecords.push_back(record);
        }
        // The server's protocol variables as the fixture has them now.
        StrBuf level;
        level.AppendInt(fixture.serverLevel);
        conn->SetProtocolVar(StrPtr("server2"), level);
        for (const auto &v : fixture.protocol)
            conn->SetProtocolVar(StrPtr(v.first.c_str()), StrPtr(v.second.data(), static_cast<int>(v.second.size())));

        // The thread is in the map before it can end (it reports under the
        // same lock), so the reaper always finds it.
        TestServerConnection *raw = conn.release();
        int id = raw->id;
        std::lock_guard<std::mutex> lock(threadsMutex);
        threads.emplace(id, std::thread([this, raw, id] {
            raw->Serve();
            // The connection thread owns the object. It is deleted before the id is listed as
            // ended, so once a thread has been joined its connection no longer uses the service.
            delete raw;
            std::lock_guard<std::mutex> ended(threadsMutex);
            endedThreads.push_back(id);
            threadsChanged.notify_all();
        }));
    }
}

void TestServer::ReapLoop()
{
    std::unique_lock<std::mutex> lock(threadsMutex);
    for (;;) {
        threadsChanged.wait(lock, [this] { return reaperStop || !endedThreads.empty(); });
        while (!endedThreads.empty()) {
            int id = endedThreads.back();
            endedThreads.pop_back();
            auto it = threads.find(id);
            if (it == threads.end())
                continue;   // Stop joined it already
            std::thread t = std::move(it->second);
            threads.erase(it);
            // Joining without the lock lets the accept loop add threads and others report their
            // end. The entry has already left the map, and endedThreads is looked at afresh on the
            // next round, since it may have grown.
            lock.unlock();
            t.join();
            lock.lock();
        }
        if (reaperStop)
            return;
    }
}

// The reaper takes an entry out just before it joins the thread, so one that is no longer counted
// may still be returning.
size_t TestServer::ConnectionThreads() const
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    return threads.size();
}

// Serves on the calling thread, with neither acceptor nor reaper. The flag is set before anything
// is dispatched, since Echo depends on it to keep its text out of the protocol stream. Failures go
// to standard error for the same reason.
int TestServer::ServeStdio()
{
    stdio = true;
    Error e;
    SetupService(new NetStdioEndPoint(false, &e), "rsh:");
    if (!e.Test())
        service->Listen(&e);
    TestServerConnection conn(this, service.get(), 1);
    if (!e.Test())
        conn.Connect(&e);
    if (e.Test()) {
        std::fprintf(stderr, "vx-testserver: %s\n", Format(e).c_str());
        return 1;
    }
    {
        // Does the bookkeeping of AcceptLoop for the single connection; without it ConnectionEnded
        // would find no record and take open below zero.
        std::lock_guard<std::mutex> lock(mutex);
        accepted = 1;
        open = 1;
        ConnectionRecord record;
        record.id = 1;
        connectionRecords.push_back(record);
    }
    StrBuf level;
    level.AppendInt(fixture.serverLevel);
    conn.SetProtocolVar(StrPtr("server2"), level);
    for (const auto &v : fixture.protocol)
        conn.SetProtocolVar(StrPtr(v.first.c_str()), StrPtr(v.second.data(), static_cast<int>(v.second.size())));
    conn.Serve();
    std::lock_guard<std::mutex> lock(mutex);
    return connectionRecords.back().released2 ? 0 : 1;
}

// May be called more than once, and the destructor calls it again: without a service it returns
// early. The digests are drained before that test, because they can be in progress on a server
// that was never started.
void TestServer::Stop()
{
    windowDigests.Drain();
    if (!service)
        return;
    // Set before the notification, so that a stalled connection that wakes up finds it and gives
    // up.
    stopping = true;
    changed.notify_all();
    if (acceptor.joinable()) {
        // Wake the accept at once instead of at its next keep-alive poll.
        int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            if (family == AF_INET) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                // inet_pton reads numeric addresses only, so localhost has to be replaced by its
                // number.
                inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
                ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            } else {
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(port));
                // The one IPv6 host that IsLoopback lets through is ::1, so the address can be
                // fixed.
                a.sin6_addr = in6addr_loopback;
                ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            }
            ::close(s);
        }
        // Joined before the map is emptied: once the acceptor is gone no further connection thread
        // can appear.
        acceptor.join();
    }
    // Every connection ends now (its waits ask the keep-alive); join those
    // the reaper has not, then the reaper.
    std::map<int, std::thread> remaining;
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        // Moved out so that the joins run without the lock. A connection thread takes this lock to
        // report its end, so joining it while holding the lock would never finish.
        remaining.swap(threads);
    }
    for (auto &entry : remaining)
        entry.second.join();
    if (reaper.joinable()) {
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            // Changed under the lock, so the reaper cannot miss the notification between testing
            // its condition and going to sleep. The ids still listed belong to threads joined just
            // above; one the reaper had already taken is joined by the reaper itself.
            reaperStop = true;
            endedThreads.clear();
            threadsChanged.notify_all();
        }
        reaper.join();
    }
    // Last, because the connections and the accept loop use the service until their threads have
    // ended. A null service also lets Start be called again.
    service.reset();
}

void TestServer::SetKnobs(const FaultKnobs &k)
{
    std::lock_guard<std::mutex> lock(mutex);
    knobs = k;
}

// Returns a copy, so a caller can work from one consistent set of knobs without holding the lock.
FaultKnobs TestServer::Knobs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return knobs;
}

// Looked up afresh for each command, so it may be set while the server runs. An empty handler
// counts as none and gives the command back to the server.
void TestServer::SetCommand(const std::string &name, CommandHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    commands[name] = std::move(handler);
}

void TestServer::SetFunction(const std::string &name, FunctionHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    functions[name] = std::move(handler);
}

std::vector<ReceivedMessage> TestServer::Messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<ReceivedMessage>(messages.begin(), messages.end());
}

std::vector<ReceivedMessage> TestServer::Messages(const std::string &function) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ReceivedMessage> some;
    for (const ReceivedMessage &m : messages)
        if (m.function == function)
            some.push_back(m);
    return some;
}

std::vector<CommandRecord> TestServer::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return commandRecords;
}

std::vector<ConnectionRecord> TestServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return connectionRecords;
}

std::vector<LoginRecord> TestServer::Logins() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return loginRecords;
}

std::vector<PrintRecord> TestServer::Prints() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return printRecords;
}

std::vector<SyncFileRecord> TestServer::SyncFiles() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<SyncFileRecord>(syncRecords.begin(), syncRecords.end());
}

// Uses find, not the index operator, so asking about an unknown user returns a default one and
// does not add it to the fixture. Have does the same for clients.
FixtureUser TestServer::User(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fixture.users.find(name);
    return it == fixture.users.end() ? FixtureUser() : it->second;
}

std::map<std::string, HaveEntry> TestServer::Have(const std::string &client) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fixture.have.find(client);
    return it == fixture.have.end() ? std::map<std::string, HaveEntry>() : it->second;
}

// A user the fixture does not have is created here, which is why the name is filled in.
void TestServer::ExpireSession(const std::string &user)
{
    std::lock_guard<std::mutex> lock(mutex);
    FixtureUser &u = fixture.users[user];
    u.name = user;
    u.expired = true;
}

// Connection records and the two counters stay: live connections still look up their record by id,
// and WaitIdle goes on counting from the start. The sync index goes together with the records,
// since it holds positions in them.
void TestServer::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
    commandRecords.clear();
    loginRecords.clear();
    printRecords.clear();
    syncRecords.clear();
    newestSyncRecord.clear();
    reconcileRecords.clear();
}

void TestServer::AddSyncRecord(const SyncFileRecord &record)
{
    // Taken before the append, the size is the position the new record gets: with three records it
    // is 3. A file sent again on the same connection overwrites its entry, so the index points at
    // the newest.
    newestSyncRecord[{ record.connection, record.depotFile }] = syncRecords.size();
    syncRecords.push_back(record);
}

// The count covers the server's whole life, not the time since the last call. When one client has
// come and gone, a count of 1 is met at once, so waiting for a second client takes a count of 2.
bool TestServer::WaitIdle(int timeoutMs, int count)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return open == 0 && accepted >= count; });
}

void TestServer::Record(TestServerConnection *conn, ReceivedMessage &message)
{
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
}

// The caller holds the mutex and uses the pointer only while it does: a new connection can make
// the vector grow and move its records.
ConnectionRecord *TestServer::FindConnection(int id)
{
    for (ConnectionRecord &c : connectionRecords)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The receive error is kept only when release2 did not come, as the end of input after release2 is
// normal. The notification wakes WaitIdle and any stalled connection.
void TestServer::ConnectionEnded(TestServerConnection *conn, bool released2, const Error *re)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (ConnectionRecord *c = FindConnection(conn->Id())) {
        c->released2 = released2;
        c->ended = true;
        if (!released2 && re->Test())
            c->endError = Format(*re);
    }
    --open;
    changed.notify_all();
}

// An empty name switches a knob off, and drop goes before stall when both name the function. True
// tells the caller to leave the message unanswered.
bool TestServer::Interfere(TestServerConnection *conn, const std::string &function)
{
    FaultKnobs k = Knobs();
    if (!k.dropOnFunction.empty() && k.dropOnFunction == function) {
        if (conn->Fault())
            conn->Fault()->Drop();
        return true;
    }
    if (!k.stallOnFunction.empty() && k.stallOnFunction == function) {
        Stall(conn);
        return true;
    }
    return false;
}

// Blocks the connection's own thread, so other clients are still served. Flushing first lets the
// client have the answers that were buffered before the stall.
void TestServer::Stall(TestServerConnection *conn)
{
    conn->Flush();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // The timeout is needed because nothing notifies when the client goes away; the peer is
        // looked at about every 20 ms.
        changed.wait_for(lock, std::chrono::milliseconds(20));
        FaultTransport *fault = conn->Fault();
        if (!fault)
            break;
        // Released while the transport is asked, so that other connections can record their
        // messages meanwhile.
        lock.unlock();
        bool alive = fault->Inner()->IsAlive();
        lock.lock();
        if (!alive)
            break;
    }
}

// A test's handler comes first, even for a name listed in unknownCommands; that list switches off
// only what the server itself would serve. Handler and fixture values are copied under the lock,
// and the command then runs without it.
void TestServer::Execute(TestServerConnection *conn, const CommandRecord &record)
{
    CommandHandler handler;
    bool unknown;
    std::string help;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = commands.find(record.command);
        if (it != commands.end())
            handler = it->second;
        unknown = fixture.unknownCommands.count(record.command) != 0;
        help = fixture.helpText;
    }
    if (handler) {
        handler(*conn, record);
    } else if (!unknown && Builtins::RunCommand(*conn, record)) {
        // One of the server's own commands.
    } else if (!unknown && record.command == "discover") {
        conn->Release();
    } else if (!unknown && record.command == "help") {
        conn->SendInfo(help);
        conn->Release();
    } else {
        Error e;
        e.Set(UnknownCommand());
        conn->SendMessage(e);
        conn->Release();
    }
}

void TestServer::RunCommand(TestServerConnection *conn, const ReceivedMessage &message)
{
    CommandRecord record;
    record.connection = conn->Id();
    // Cuts off "user-", so "user-sync" becomes "sync". The caller has made sure of the prefix.
    record.command = message.function.substr(5);
    record.user = message.Get("user");
    record.client = message.Get("client");
    record.prog = message.Get("prog");
    record.version = message.Get("version");
    record.args = message.args;
    record.vars = message.vars;
    // A position and not a reference, because commands on other connections may grow the vector
    // before this one is finished.
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex);
        index = commandRecords.size();
        commandRecords.push_back(record);
    }
    // A dropped or stalled command leaves here with its record in place, answered still false and
    // bytesSent 0.
    if (Interfere(conn, message.function))
        return;

    FaultTransport *fault = conn->Fault();
    // The counter runs for the whole connection, so the command's share is a difference: 900
    // before and 1350 after make 450.
    long long before = fault ? fault->BytesSent() : 0;
    FaultKnobs k = Knobs();
    auto matches = [&](const std::string &which) { return !which.empty() && (which == "*" || which == record.command); };

    // The error knob wins over the raw one, and both bypass login checks and handlers.
    if (matches(k.errorOnCommand)) {
        conn->SendError(k.errorReply);
        conn->Release();
    } else if (matches(k.rawOnCommand)) {
        // Sent directly, not through StartCompression: the client is told to expect compressed
        // input, while the raw bytes go out just as the test wrote them.
        if (k.rawAfterCompress)
            conn->InvokeOne("compress1");
        // SendRaw writes beneath the library's buffer, so what is buffered has to leave first or
        // it would arrive after the raw bytes.
        conn->Flush();
        if (fault) {
            fault->SendRaw(k.rawBytes, conn->GetSendError());
            fault->ShutdownWrite();
        }
    } else {
        if (k.compress)
            conn->StartCompression();
        // The user may have to log in or prove its ticket first.
        if (!Builtins::Gate(*conn, record))
            Execute(conn, record);
    }
    conn->Flush();

    std::lock_guard<std::mutex> lock(mutex);
    // Worked out after the flush, so that output still in the buffer is counted too.
    commandRecords[index].bytesSent = (fault ? fault->BytesSent() : 0) - before;
    commandRecords[index].answered = true;
}

} // namespace vxtest
