// The encoding of RPC messages. A message is a flat sequence of variables, each
//   name bytes, NUL, value length (4 bytes, little-endian, top bit clear),
//   value bytes, NUL
// with no count or separator; a variable with an empty name is a positional
// argument. RpcSendBuffer builds an outgoing message in this form while the
// caller sets variables; RpcRecvBuffer holds one received message and parses it
// into borrowed views.
#pragma once

#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

class Error;
class RpcRecvBuffer;

class RpcSendBuffer {
public:
    RpcSendBuffer() : openValue(0), hideValues(false) {}
    RpcSendBuffer(const RpcSendBuffer &) = delete;
    RpcSendBuffer &operator=(const RpcSendBuffer &) = delete;

    // Appends one variable (closing an open one first); traced at rpc level 3.
    // The value must not point into this buffer.
    void SetVar(const StrPtr &var, const StrPtr &value);
    void SetVar(const char *var, const StrPtr &value) { SetVar(StrPtr(var), value); }

    // Begins a variable whose value the caller appends directly to GetBuffer();
    // the next SetVar, MakeVar or EndVar (sending closes it too) writes its
    // length and NUL. Lets file content go straight into the message.
    RpcSendBuffer *MakeVar(const StrPtr &var);
    // Closes an open variable; nothing when none is open.
    void EndVar();

    // Appends every received variable except "func" and "data"; positional
    // arguments are not copied.
    void CopyVars(RpcRecvBuffer *from);

    // Empties the message, keeping its memory; forgets HideValues.
    void Clear() { openValue = 0; buffer.SetLength(0); hideValues = false; }
    // Empties the message and releases its memory.
    void Reset();

    // The message so far (an open variable is not yet closed).
    StrBuf *GetBuffer() { return &buffer; }
    // Closes an open variable and returns the complete message.
    StrBuf *Message() { EndVar(); return &buffer; }
    int Length() const { return buffer.Length(); }

    // Marks the message under construction as carrying a secret (a password
    // answer, for instance): from now until Clear its values but "func" trace
    // as "<hidden>", and the transport dumps only its length.
    void HideValues() { hideValues = true; }
    bool HidesValues() const { return hideValues; }

private:
    void Open(const StrPtr &var);

    StrBuf buffer;
    // Offset of the first byte of the open variable's value, 0 when none is open.
    uint32_t openValue;
    bool hideValues;
};

class RpcRecvBuffer {
public:
    RpcRecvBuffer() = default;
    RpcRecvBuffer(const RpcRecvBuffer &) = delete;
    RpcRecvBuffer &operator=(const RpcRecvBuffer &) = delete;

    // The received payload; filled by the transport, then parsed.
    StrBuf *GetBuffer() { return &buffer; }

    // Parses the buffer into variables and positional arguments. A malformed
    // variable sets "RpcTransport: partner is not a Vantorix client/server." on
    // e; the variables before it stay.
    void Parse(Error *e);

    // Named variables, borrowed from the buffer: a repeated name reads as its
    // first occurrence, enumeration yields every variable in message order.
    StrPtrDict *GetDict() { return &vars; }
    int GetArgc() const { return args.Count(); }
    StrPtrArray *GetArgs() { return &args; }
    // Positional argument i, null past the end.
    const StrPtr *GetArg(int i) const { return args.Get(i); }

    // Forgets the variables, the arguments and the bytes.
    void Clear();

private:
    StrBuf buffer;
    StrPtrDict vars;
    StrPtrArray args;
};

// Which variables carry secrets: their values never appear in traces.
class RpcSecret {
public:
    // Names whose values are always secret (tokens, tickets, passwords).
    static bool IsSecretName(const StrPtr &var);
    // Functions whose message carries a secret in its "data" (a new ticket or
    // password handed to the client).
    static bool IsSecretFunction(const StrPtr &func);
    // Whether the value of var in a message calling func is to be hidden.
    static bool IsHidden(const StrPtr &var, const StrPtr *func)
    { return IsSecretName(var) || (func && IsSecretFunction(*func) && var == "data"); }
    // Whether a whole encoded message holds a hidden value. A malformed tail
    // is scanned as far as it can be.
    static bool MessageHasSecret(const StrPtr &message);
    // The value of the first variable named var in an encoded message; false
    // when there is none before the end or a malformed variable.
    static bool FindVar(const StrPtr &message, const char *var, StrPtr &value);
};
