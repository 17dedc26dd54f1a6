/*
 * Carries a named call in both directions over one transport. Outgoing, Invoke passes through
 * SendCounted and InvokeOne to the transport, with a protocol message put ahead of the first call.
 * Incoming, DispatchLoop has DispatchOne receive and parse a message, and CallFunction looks up
 * and runs the handler. The two paths share the counters sinceFlush and outstanding, which decide
 * when a flush1 is due and when a sender has to stop and read, and the errors se and re, which
 * block further sends until the next Connect clears them.
 */
#include "lib/rpc/rpc.h"

#include "lib/rpc/rpcbuffer.h"
#include "lib/rpc/rpcservice.h"
#include "lib/rpc/rpctransport.h"
#include "lib/support/errorlog.h"
#include "lib/support/interrupt.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "net/netendpoint.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace {

// The size of a flush1 message, counted with the bytes it acknowledges so that
// the peer's flush2 clears it too.
constexpr int64_t flushMessageSize = 60;

// Subtraction that saturates instead of overflowing: the operands come from
// the peer's messages.
int64_t SaturatingSub(int64_t a, int64_t b)
{
    int64_t r;
    // Overflow needs operands of opposite sign, so the sign of b gives its direction: 10 -
    // INT64_MIN is too large and yields INT64_MAX, while -10 - INT64_MAX is too small and yields
    // INT64_MIN.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// duplexBalance is an int but its difference is computed in 64 bits. Plain truncation would turn
// 4294967296 into 0 and so switch duplex mode off; clamping gives INT_MAX and keeps the sign.
int ClampToInt(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void SetNumber(RpcSendBuffer *buffer, const char *var, int64_t value)
{
    StrBuf text;
    text.AppendInt(value);
    buffer->SetVar(var, text);
}

} // namespace

const char *Rpc::TracePrefix(int index)
{
    static const char *const prefixes[] = {
        "", "rmt: ", "px: ", "", "bgd: ", "pxc: ", "rpl: ",
        "bs: ", "bc: ", "rauth: ", "sbx: ", "x3: ", "ukn: ", "dmrpc: ",
    };
    if (index < 0 || index >= static_cast<int>(sizeof prefixes / sizeof prefixes[0]))
        return "";
    return prefixes[index];
}

Rpc::Rpc(RpcService *service)
    : protocolLevel(0),
      dispatchDepth(0),
      endDispatch(0),
      service(service),
      transport(nullptr),
      sendBuffer(new RpcSendBuffer),
      recvBuffer(nullptr),
      baseRecvBuffer(new RpcRecvBuffer),
      protocolDict(new StrBufDict),
      sinceFlush(0),
      outstanding(0),
      duplexBalance(0),
      protocolSent(0),
      lowMark(Tunables::Get(TUNE_RPC_LOWMARK)),
      highMark(Tunables::Get(TUNE_RPC_HIMARK)),
      keepAlive(nullptr),
      interruptRegistered(false)
{
    recvBuffer = baseRecvBuffer;
}

Rpc::~Rpc()
{
    // A virtual call in a destructor runs this class's version, so a derived class that overrides
    // Disconnect has to do its own part in its own destructor.
    Disconnect();
    RemoveInterruptCallback();
    delete protocolDict;
    // recvBuffer itself is not deleted: outside a dispatch it is this same object, and during one
    // it belongs to the running DispatchLoop.
    delete baseRecvBuffer;
    delete sendBuffer;
}

// StrDict: the received message is read, the pending message written.

StrPtr *Rpc::DoGetVar(const StrPtr &var)
{
    // recvBuffer is null from the start of a dispatch loop until that loop makes its own buffer,
    // for instance while it sends a flush1; the readers below then report an empty message.
    return recvBuffer ? recvBuffer->GetDict()->GetVar(var) : nullptr;
}

bool Rpc::DoGetVarAt(int i, StrPtr &var, StrPtr &val)
{
    return recvBuffer && recvBuffer->GetDict()->GetVar(i, var, val);
}

int Rpc::DoGetCount()
{
    return recvBuffer ? recvBuffer->GetDict()->GetCount() : 0;
}

void Rpc::DoRemoveVar(const StrPtr &var)
{
    if (recvBuffer)
        recvBuffer->GetDict()->RemoveVar(var);
}

void Rpc::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    sendBuffer->SetVar(var, val);
}

void Rpc::DoClear()
{
    sendBuffer->Clear();
}

void Rpc::DoReset()
{
    sendBuffer->Reset();
}

RpcSendBuffer *Rpc::MakeVar(const StrPtr &var)
{
    return sendBuffer->MakeVar(var);
}

void Rpc::HideValues()
{
    sendBuffer->HideValues();
}

int Rpc::GetArgc()
{
    return recvBuffer ? recvBuffer->GetArgc() : 0;
}

StrPtrArray *Rpc::GetArgv()
{
    return recvBuffer ? recvBuffer->GetArgs() : nullptr;
}

const StrPtr *Rpc::GetArgi(int i)
{
    return recvBuffer ? recvBuffer->GetArg(i) : nullptr;
}

// Connection.

void Rpc::Connect(Error *e)
{
    if (transport) {
        e->Set(MsgRpc::Reconn);
        return;
    }

    // Variables set before Connect are dropped here. Entries made with SetProtocolVar live in
    // protocolDict and survive, so they go out again on every new connection.
    sendBuffer->Clear();
    sinceFlush = 0;
    outstanding = 0;
    duplexBalance = 0;
    dispatchDepth = 0;
    endDispatch = 0;
    protocolSent = 0;
    re.Clear();
    se.Clear();

    Error ce;
    NetTransport *t = nullptr;
    NetEndPoint *endpoint = service ? service->GetEndpoint() : nullptr;
    int mode = service ? service->GetMode() : 0;
    if (!endpoint)
        ce.Set(MsgRpc::Unconn);
    else if (mode == RpcService::RPC_LISTEN)
        t = endpoint->Accept(keepAlive, &ce);
    else if (mode == RpcService::RPC_CONNECT)
        t = endpoint->Connect(&ce);
    else
        ce.Set(MsgRpc::Unconn);

    if (!t && !ce.Test())
        ce.Set(MsgRpc::Unconn);
    // The failure is also stored in re and se, so a caller that goes on regardless has its Invoke
    // calls discarded by InvokeOne and its Dispatch end without waiting.
    if (ce.Test()) {
        delete t;
        e->Merge(ce);
        re = ce;
        se = ce;
        return;
    }

    transport = new RpcTransport(t);
    if (keepAlive)
        transport->SetKeepAlive(keepAlive);
    transport->SetBufferSizes(highMark, highMark);

    // On an interrupt the peer learns at once that this side stops sending.
    if (mode == RpcService::RPC_CONNECT && !interruptRegistered) {
        // The registry keeps a bare pointer to this object, so the callback must be removed before
        // the object dies; Disconnect and the destructor both see to that.
        InterruptRegistry::Instance().OnInterrupt(OnInterrupt, this);
        interruptRegistered = true;
    }
}

void Rpc::OnInterrupt(void *context)
{
    Rpc *rpc = static_cast<Rpc *>(context);
    if (!rpc->transport)
        return;
    // Queued bytes are written before the shutdown, since nothing can follow it. Both error slots
    // are se, which leaves the receive error as it was.
    rpc->transport->Flush(&rpc->se, &rpc->se);
    rpc->transport->Shutdown();
}

void Rpc::RemoveInterruptCallback()
{
    if (!interruptRegistered)
        return;
    InterruptRegistry::Instance().RemoveCallback(this);
    interruptRegistered = false;
}

void Rpc::DoHandshake(Error *e)
{
    if (transport)
        transport->DoHandshake(e);
}

void Rpc::Disconnect()
{
    if (!transport)
        return;
    // The callback is registered again by the next Connect, so that a
    // reconnected Rpc never holds two of them.
    RemoveInterruptCallback();
    // Failures of this last flush stay readable in re and se after the disconnect, until the next
    // Connect clears them.
    transport->Flush(&re, &se);
    transport->Close();
    delete transport;
    transport = nullptr;
}

StrBuf *Rpc::GetAddress(int flags)
{
    return transport ? transport->GetLocalAddress(flags) : nullptr;
}

StrBuf *Rpc::GetPeerAddress(int flags)
{
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int Rpc::GetTcpInfo(StrBuf &out)
{
    return transport ? transport->GetTcpInfo(out) : 0;
}

void Rpc::SetupSocket()
{
    if (transport)
        transport->SetupSocket();
}

void Rpc::SetKeepAlive(KeepAlive *k)
{
    keepAlive = k;
    if (transport)
        transport->SetKeepAlive(k);
}

NetSslCredentials *Rpc::GetPeerCredentials()
{
    return transport ? transport->GetPeerCredentials() : nullptr;
}

void Rpc::GetPeerFingerprint(StrBuf &out)
{
    // Cleared first, so that without a connection the caller gets an empty text and not whatever
    // out held before.
    out.Clear();
    if (transport)
        transport->GetPeerFingerprint(out);
    out.Terminate();
}

void Rpc::StartRecvCompression(Error *e)
{
    if (transport)
        transport->StartRecvCompression(e);
}

void Rpc::StartSendCompression(Error *e)
{
    if (transport)
        transport->StartSendCompression(e);
}

void Rpc::SetProtocolVar(const StrPtr &name, const StrPtr &value)
{
    protocolDict->ReplaceVar(name, value);
}

void Rpc::CopyVars()
{
    if (recvBuffer)
        sendBuffer->CopyVars(recvBuffer);
}

void Rpc::TakeRecvBuffer(Error *e)
{
    if (!recvBuffer)
        recvBuffer = baseRecvBuffer;
    // message is a view into the send buffer, so that buffer may be cleared only after its bytes
    // have been set in the receive buffer and parsed.
    StrPtr message = *sendBuffer->Message();
    recvBuffer->Clear();
    recvBuffer->GetBuffer()->Set(message);
    recvBuffer->Parse(e);
    sendBuffer->Clear();
}

// Sending.

void Rpc::Delay(const char *direction)
{
    int ms = Tunables::Get(TUNE_RPC_DELAY);
    if (!ms)
        return;
    DebugLog::PrintPrefix();
    DebugLog::Printf("Delaying RPC %s by %dms configured with 'rpc.delay'\n", direction, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Rpc::SendProtocol()
{
    // Built in a separate buffer because the caller's variables for the first real call are
    // already waiting in sendBuffer and must not end up in this message.
    RpcSendBuffer message;
    // The service's part is appended as raw bytes, so it must already be in message format; this
    // connection's own variables follow it.
    message.GetBuffer()->Append(&service->GetProtocolBytes());
    StrPtr var, val;
    for (int i = 0; protocolDict->GetVar(i, var, val); ++i)
        message.SetVar(var, val);
    SetNumber(&message, "sndbuf", transport->GetSendBuffering());
    SetNumber(&message, "rcvbuf", transport->GetRecvBuffering());
    if (Tunables::Get(TUNE_NET_AUTOTUNE))
        message.SetVar("autoTune", StrPtr("1"));
    message.SetVar("func", StrPtr("protocol"));

    if (DebugOn(DT_RPC, 2))
        DebugLog::Printf("%sRpc invoking protocol\n", Prefix());
    Delay("send");
    // These bytes enter neither sinceFlush nor outstanding, so no flush1 accounts for them.
    transport->SendMessage(*message.Message(), &re, &se);
}

int Rpc::InvokeOne(const char *function)
{
    // The pending variables are discarded when nothing can be sent; otherwise they would leak into
    // a later call.
    if (se.Test() || re.Test() || !transport) {
        sendBuffer->Clear();
        return 0;
    }

    if (!protocolSent && std::strcmp(function, "protocol") != 0)
        SendProtocol();
    // Also set when the caller invokes "protocol" itself, which therefore replaces the automatic
    // message. Connect resets it, so each connection starts with one again.
    protocolSent = 1;

    sendBuffer->SetVar("func", StrPtr(function));
    if (DebugOn(DT_RPC, 2))
        DebugLog::Printf("%sRpc invoking %s\n", Prefix(), function);
    Delay("send");
    transport->SendMessage(*sendBuffer->Message(), &re, &se, sendBuffer->HidesValues());

    // A message too big to send is replaced by one that tells the peer why.
    if (se.Test() && se.CheckId(MsgRpc::TooBig)) {
        ErrorLog::Instance().Report(&se, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
        sendBuffer->Clear();
        StrBufDict marshalled;
        se.MarshalToDict(&marshalled);
        se.Clear();
        StrPtr var, val;
        for (int i = 0; marshalled.GetVar(i, var, val); ++i)
            sendBuffer->SetVar(var, val);
        sendBuffer->SetVar("func", StrPtr("client-Message"));
        transport->SendMessage(*sendBuffer->Message(), &re, &se);
    }

    // The unsent message stays pending here; the next InvokeOne finds se set and clears it.
    if (se.Test())
        return 0;
    // The 5 is the transport's message header: a payload of 95 bytes counts as 100. After a
    // replacement this is the size of the message that took the original's place.
    int sent = sendBuffer->Length() + 5;
    sendBuffer->Clear();
    return sent;
}

bool Rpc::SendCounted(const char *function)
{
    // With a zero balance nothing is counted, so sinceFlush and outstanding stay put and no flush1
    // comes due. Otherwise the result is true even if the send failed, so that Invoke still enters
    // the loop and reads what the peer has to say.
    if (!duplexBalance) {
        InvokeOne(function);
        return false;
    }
    int sent = InvokeOne(function);
    sinceFlush += sent;
    outstanding += sent;
    return true;
}

void Rpc::Invoke(const char *function)
{
    if (SendCounted(function))
        DispatchLoop(DISPATCH_DUPLEX);
}

void Rpc::InvokeWithoutWait(const char *function)
{
    if (SendCounted(function))
        FlushIfDue(lowMark);
}

// Example with sinceFlush at 1000 and low at 700: outstanding, which already holds the 1000, grows
// by 60, and fseq is sent as 1060. When the peer's flush2 returns that number, FlushAck takes off
// exactly what was added. The message goes through InvokeOne and not SendCounted, since its size
// is already counted as the fixed 60. sendBuffer should be empty on entry, because variables
// pending there would leave with the flush1.
void Rpc::FlushIfDue(int64_t low)
{
    if (sinceFlush <= low || se.Test())
        return;
    if (DebugOn(DT_RPC, 5))
        DebugLog::Printf("%sRpc flush %lld bytes\n", Prefix(), static_cast<long long>(sinceFlush));
    SetNumber(sendBuffer, "himark", low ? highMark : 0);
    outstanding += flushMessageSize;
    SetNumber(sendBuffer, "fseq", sinceFlush + flushMessageSize);
    sinceFlush = 0;
    InvokeOne("flush1");
}

bool Rpc::HasWholeMessage() const
{
    return transport && transport->HasWholeMessage();
}

void Rpc::FlushAck()
{
    // The peer's numbers are clamped so that no value it sends can overflow
    // the counters.
    if (StrPtr *fseq = GetVar("fseq"))
        outstanding = SaturatingSub(outstanding, fseq->Atoi64());
    if (StrPtr *rseq = GetVar("rseq"))
        duplexBalance = ClampToInt(SaturatingSub(duplexBalance, rseq->Atoi64()));
}

// Receiving.

void Rpc::Dispatch()
{
    DispatchLoop(DISPATCH_RELEASE);
}

void Rpc::DispatchLoop(int mode)
{
    // At most two levels run: a handler of the outer loop may dispatch again, but a handler of
    // that inner loop gets an immediate return. Its sends are still counted, and the loops already
    // running receive the acknowledgements.
    if (dispatchDepth > 1)
        return;
    ++dispatchDepth;

    if (DebugOn(DT_RPC, 5))
        DebugLog::Printf("%s>>> Dispatch(%d%s) %lld/%lld %d/%d %d\n", Prefix(), dispatchDepth, "",
                         static_cast<long long>(sinceFlush), static_cast<long long>(outstanding), 0,
                         duplexBalance, mode);

    // Waiting for a release uses 0, so any counted byte is covered by a flush1 before this side
    // blocks; a duplex send lets up to lowMark bytes gather first.
    const int64_t low = mode == DISPATCH_DUPLEX ? lowMark : 0;
    const int64_t high = highMark;

    // This level receives into its own buffer, so that a handler that
    // dispatches again finds its own message intact afterwards.
    RpcRecvBuffer *saved = recvBuffer;
    RpcRecvBuffer *own = nullptr;
    recvBuffer = nullptr;

    // Set when a receive that began with the receive error already set got
    // nothing: what is still buffered cannot be read, so waiting would never
    // end.
    bool stuck = false;

    while (!endDispatch) {
        // A receive error does not end the loop at once: messages that arrived before the failure
        // are still buffered and get run first.
        if (re.Test() && (stuck || !transport || !transport->HasBufferedInput()))
            break;

        if (sinceFlush > low && !se.Test()) {
            FlushIfDue(low);
            // This cannot spin: FlushIfDue zeroes sinceFlush even when InvokeOne then sends
            // nothing because re is set.
            continue;
        }

        if (mode == DISPATCH_DUPLEX) {
            // With a highMark of 2000 and 2100 bytes outstanding the sender reads; a flush2 with
            // fseq 1060 lowers that to 1040, and the loop ends so that Invoke can return.
            bool receive = outstanding > high && transport && transport->KeepReceiving();
            // A side that can no longer send keeps reading until the peer stops.
            if (!receive && !se.Test())
                break;
        }

        // Made only when a receive is really due, because many Invoke calls pass through this loop
        // without reading anything.
        if (!own) {
            own = new RpcRecvBuffer;
            recvBuffer = own;
        }
        BeforeReceive();
        bool brokenBefore = re.Test();
        bool received = DispatchOne();
        stuck = brokenBefore && !received;
        // transport is tested again because the handler just run may have disconnected.
        if (transport && Tunables::Get(TUNE_NET_AUTOTUNE))
            transport->PrepareRecvWindow();
    }

    // Pointers that handlers obtained from this level's messages end here; a value needed longer
    // has to be copied.
    delete own;
    recvBuffer = saved;

    if (DebugOn(DT_RPC, 5))
        DebugLog::Printf("%s<<< Dispatch(%d%s) %lld/%lld %d/%d %d\n", Prefix(), dispatchDepth, "",
                         static_cast<long long>(sinceFlush), static_cast<long long>(outstanding), 0,
                         duplexBalance, mode);

    // An inner level leaves the flag set so that the outer level ends too.
    if (--dispatchDepth == 0) {
        endDispatch = 0;
        AfterDispatch();
    }
}

bool Rpc::DispatchOne()
{
    Delay("receive");
    recvBuffer->Clear();
    int got = transport ? transport->ReceiveMessage(recvBuffer->GetBuffer(), &re, &se) : 0;
    if (got != 1) {
        // An orderly end of input brings no error of its own. Setting one gives DispatchLoop its
        // reason to stop and lets callers see that no release came.
        if (!re.Test())
            re.Set(MsgRpc::Closed);
        return false;
    }

    Error pe;
    recvBuffer->Parse(&pe);
    StrPtr *function = pe.Test() ? nullptr : recvBuffer->GetDict()->GetVar("func", &pe);
    // Counts as received, because the message was taken from the input: DispatchLoop goes on with
    // what is still buffered, while re keeps this side from sending.
    if (pe.Test() || !function) {
        re = pe;
        return true;
    }

    if (DebugOn(DT_RPC, 2))
        DebugLog::Printf("%sRpc dispatch %.*s\n", Prefix(), function->Length(), function->Text());
    he.Clear();
    CallFunction(*function);
    return true;
}

void Rpc::CallFunction(const StrPtr &function)
{
    // service is not null here: without one Connect creates no transport, and a call needs a
    // received message.
    const RpcDispatcher *dispatcher = service->GetDispatcher();
    const RpcDispatch *row = dispatcher->Find(function);
    if (!row)
        row = dispatcher->Find("funcHandler");

    if (!row) {
        he.Set(MsgRpc::Unreg) << function;
    } else {
        // Decided before the call: the handler may replace the received
        // message that function points into.
        bool isAck = function == "client-Ack";
        BeforeCall(function);
        row->function(this, &he);
        // Keeps the handler's own error, before the fatal case below sets another on he and
        // errorHandler gets hold of it. A function that is not registered never gets here, so de
        // then still belongs to an earlier call.
        de = he;
        // An interrupt noticed during an acknowledgement ends the loop at once, and an error from
        // that handler is not reported, though he and de still hold it.
        if (isAck && InterruptRegistry::Instance().IsInterruptedWhileHeld()) {
            endDispatch = 1;
            return;
        }
        if (!he.Test())
            return;
        // row->name is the table entry's name, so for a call that fell back to the catch-all it
        // reads "funcHandler" and not the name the peer sent.
        if (he.IsFatal())
            he.Set(MsgRpc::Operat) << row->name;
    }

    if (const RpcDispatch *handler = dispatcher->Find("errorHandler"))
        handler->function(this, &he);
    else
        ErrorLog::Instance().Report(&he, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
}
