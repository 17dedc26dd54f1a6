// One end of an RPC connection. Rpc sends messages that call named functions on
// the peer (Invoke), receives the peer's messages and runs the local functions
// they name (Dispatch), and keeps a sender that runs ahead of its peer in check
// (flush1/flush2 flow control). The protocol is symmetric: the same class
// serves a client and, in listen mode, a server.
//
// As a StrDict, an Rpc reads the variables of the message being dispatched and
// adds the variables it is given to the next outgoing message:
//
//   rpc.SetVar("arg", "hello");
//   rpc.Invoke("echo");           // sends {arg=hello, func=echo}
//   rpc.Dispatch();               // runs the peer's calls until it releases us
//   if (rpc.GetRecvError()->Test()) ...
//
// An Rpc is used by one thread at a time.
#pragma once

#include <cstdint>

#include "lib/support/error.h"
#include "lib/support/strdict.h"

class KeepAlive;
class NetSslCredentials;
class RpcRecvBuffer;
class RpcSendBuffer;
class RpcService;
class RpcTransport;
class RpcTrustFile;
class StrPtrArray;
struct RpcDispatch;

class Rpc : public StrDict {
public:
    explicit Rpc(RpcService *service);
    ~Rpc() override;
    Rpc(const Rpc &) = delete;
    Rpc &operator=(const Rpc &) = delete;

    // StrDict: reads come from the received message, writes go to the pending
    // one; Clear empties the pending message keeping its memory, Reset frees it.
    StrPtr *DoGetVar(const StrPtr &var) override;
    bool DoGetVarAt(int i, StrPtr &var, StrPtr &val) override;
    int DoGetCount() override;
    void DoRemoveVar(const StrPtr &var) override;
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    void DoClear() override;
    void DoReset() override;

    // Flushes, closes and deletes the transport; nothing when not connected.
    virtual void Disconnect();
    // Address texts of the connection (flags as NetTransport's), null when not
    // connected.
    virtual StrBuf *GetAddress(int flags);
    virtual StrBuf *GetPeerAddress(int flags);
    // Sends the pending variables as a call of the function; in duplex mode it
    // then receives until the peer has caught up (see Dispatch).
    virtual void Invoke(const char *function);
    // Sends the pending variables as a call of the function with Invoke's flow
    // accounting (and the flush1 it makes when one is due), but does not
    // receive until the peer has caught up: for a send made while a received
    // message is still being handled, whose successors must not run before
    // it. The dispatch loop already running receives the peer's flush2.
    void InvokeWithoutWait(const char *function);
    // Receives and runs the peer's calls until the peer releases this side
    // ("release"/"release2"), or the receive side fails with nothing buffered.
    virtual void Dispatch();
    // Begins a variable whose value the caller appends to the send buffer
    // directly (RpcSendBuffer::MakeVar).
    virtual RpcSendBuffer *MakeVar(const StrPtr &var);
    // Marks the pending message as carrying a secret, so that traces and
    // transport dumps show "<hidden>" for its values; call it before the
    // variables are set. The mark ends when the message is sent.
    void HideValues();
    // Positional arguments of the received message.
    virtual int GetArgc();
    virtual StrPtrArray *GetArgv();
    // Argument i, null past the end.
    virtual const StrPtr *GetArgi(int i);
    // Sends one message; returns the bytes sent (payload plus the 5-byte
    // header), or 0 when nothing was sent.
    virtual int InvokeOne(const char *function);
    // Connection statistics of the transport; 0 when not connected.
    virtual int GetTcpInfo(StrBuf &out);
    // Selects the prefix of this object's trace lines (TracePrefix).
    virtual int GetTracePrefixIndex() { return 12; }
    // Applies changed socket tunables again; nothing when not connected.
    virtual void SetupSocket();

    // Opens the connection through the service's endpoint: accepts one in
    // listen mode, connects in connect mode.
    void Connect(Error *e);
    bool IsConnected() const { return transport != nullptr; }
    // The transport's handshake (TLS); nothing when not connected.
    void DoHandshake(Error *e);
    void InvokeRelease2() { Invoke("release2"); }
    // Copies every received variable except "func" and "data" into the pending
    // message.
    void CopyVars();
    // Makes the pending message the received one, as if it had arrived.
    void TakeRecvBuffer(Error *e);
    // Replaces a variable of this connection's own protocol dictionary, sent
    // with the protocol message after the service's variables ("host",
    // "port"). Named apart from StrDict's SetVar, which adds to the pending
    // message.
    void SetProtocolVar(const StrPtr &name, const StrPtr &value);
    void SetKeepAlive(KeepAlive *keepAlive);
    KeepAlive *GetKeepAlive() const { return keepAlive; }
    // The TLS peer's credentials (null) and key fingerprint (empty) when not
    // connected over TLS.
    NetSslCredentials *GetPeerCredentials();
    void GetPeerFingerprint(StrBuf &out);
    // Before the first command on a TLS connection: whether the server's key
    // is the one accepted for this address in the trust file (trustFile is
    // its path; file null: RpcTrustFile::GetDefault), or its certificate
    // chain verifies and names the server. An untrusted connection leaves an
    // error in e (the caller adds the %cmd% hint), a trusted one leaves e
    // untouched; plain connections always pass.
    void CheckServerTrust(Error *e, const StrPtr &trustFile, RpcTrustFile *file = nullptr);

    // The compression switches of the built-in compress1/compress2 handlers.
    void StartRecvCompression(Error *e);
    void StartSendCompression(Error *e);
    // Applies a received flush2: "fseq" lowers the unacknowledged bytes,
    // "rseq" the duplex balance.
    void FlushAck();

    // The peer's protocol level: 0 until its "protocol" message.
    int GetProtocolLevel() const { return protocolLevel; }
    void SetProtocolLevel(int level) { protocolLevel = level; }
    // Ends the current dispatch loop (the "release" handlers).
    void EndDispatch() { endDispatch = 1; }
    bool IsDispatchEnded() const { return endDispatch != 0; }
    int GetDispatchDepth() const { return dispatchDepth; }

    // Failures of sending, receiving, the last handler, and the last handler's
    // error as the dispatcher saw it. Callers read them after Invoke and
    // Dispatch; while the send or receive error is set nothing is sent.
    Error *GetSendError() { return &se; }
    Error *GetRecvError() { return &re; }
    Error *GetHandlerError() { return &he; }
    Error *GetDispatchError() { return &de; }
    // Flow-control state: bytes sent since the last flush1, bytes not yet
    // acknowledged by a flush2, and the duplex balance (duplex mode while it is
    // not 0).
    int64_t GetSinceFlush() const { return sinceFlush; }
    int64_t GetOutstanding() const { return outstanding; }
    int GetDuplexBalance() const { return duplexBalance; }
    int GetLowMark() const { return lowMark; }
    int GetHighMark() const { return highMark; }

    RpcService *GetService() const { return service; }
    // The transport, for tests and for code that must reach the socket.
    RpcTransport *GetTransport() const { return transport; }

    // The trace prefix for an index (12 for an Rpc: "ukn: "); out of range
    // gives the empty text.
    static const char *TracePrefix(int index);

protected:
    // Hooks of the dispatch loop, all on the dispatching thread: before the
    // function of each received message is called; before each receive of a
    // message; when the outermost loop ends.
    virtual void BeforeCall(const StrPtr &function) {}
    virtual void BeforeReceive() {}
    virtual void AfterDispatch() {}
    // Whether a whole received message is buffered, so that receiving it
    // cannot wait for the peer (false when that cannot be told).
    bool HasWholeMessage() const;

private:
    // Sends one call; in duplex mode counts it for the flow control and
    // returns true.
    bool SendCounted(const char *function);
    // Sends a flush1 when more than low bytes went out since the last one.
    void FlushIfDue(int64_t low);
    enum DispatchMode { DISPATCH_RELEASE = 0, DISPATCH_DUPLEX = 1 };

    void DispatchLoop(int mode);
    // Receives and runs one message; false when nothing was received.
    bool DispatchOne();
    void CallFunction(const StrPtr &function);
    void SendProtocol();
    void Delay(const char *direction);
    const char *Prefix() { return TracePrefix(GetTracePrefixIndex()); }
    static void OnInterrupt(void *context);
    void RemoveInterruptCallback();

    int protocolLevel;
    int dispatchDepth;
    int endDispatch;
    RpcService *service;
    RpcTransport *transport;
    RpcSendBuffer *sendBuffer;
    // The message handlers read: the receiving dispatch level's own buffer,
    // or baseRecvBuffer outside any dispatch.
    RpcRecvBuffer *recvBuffer;
    RpcRecvBuffer *baseRecvBuffer;
    StrBufDict *protocolDict;
    int64_t sinceFlush;
    int64_t outstanding;
    int duplexBalance;
    int protocolSent;
    Error se;
    Error re;
    Error he;
    Error de;
    int lowMark;
    int highMark;
    KeepAlive *keepAlive;
    bool interruptRegistered;
};
