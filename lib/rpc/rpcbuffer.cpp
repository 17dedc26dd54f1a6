#include "lib/rpc/rpcbuffer.h"

#include "lib/rpc/rpcdump.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/tunables.h"

#include <cstring>
#include <utility>

namespace {

// Values this long or longer trace in short form.
constexpr uint32_t bigValue = 110;
// Bytes of a long value shown at the highest trace level.
constexpr int truncatedShown = 40;
// The largest value length a variable may carry (the top bit must be clear).
constexpr uint32_t maxValueLength = 0x7FFFFFFF;

uint32_t GetLength(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

void PutLength(char *p, uint32_t n)
{
    p[0] = static_cast<char>(n & 0xFF);
    p[1] = static_cast<char>((n >> 8) & 0xFF);
    p[2] = static_cast<char>((n >> 16) & 0xFF);
    p[3] = static_cast<char>((n >> 24) & 0xFF);
}

// One variable of an encoded message, as the scanner finds it.
struct RawVar {
    StrPtr name;
    StrPtr value;
    // On a fault: how far the computed end of the variable lies beyond the end
    // of the message (zero or negative when only the closing NUL was wrong).
    long long overrun;
};

// Reads the variable at *pos; advances *pos past it and returns true, or
// returns false with raw.name and raw.overrun describing the fault. Offsets are
// 64-bit, so a length near 2 GiB cannot wrap past the end of the message.
bool NextVar(const StrPtr &message, uint32_t *pos, RawVar &raw)
{
    const char *base = message.Text();
    const uint64_t end = message.ULength();
    const uint64_t start = *pos;

    const void *nul = std::memchr(base + start, 0, static_cast<size_t>(end - start));
    uint64_t nameEnd = nul ? static_cast<uint64_t>(static_cast<const char *>(nul) - base) : end;
    raw.name.Set(base + start, static_cast<int>(nameEnd - start));

    uint64_t valueStart = nameEnd + 1 + 4;
    if (!nul || valueStart > end) {
        raw.overrun = static_cast<long long>(valueStart - end);
        return false;
    }
    uint32_t len = GetLength(base + nameEnd + 1);
    uint64_t varEnd = valueStart + len + 1;
    if (len > maxValueLength || varEnd > end || base[valueStart + len] != 0) {
        raw.overrun = static_cast<long long>(varEnd) - static_cast<long long>(end);
        return false;
    }
    raw.value.Set(base + valueStart, static_cast<int>(len));
    *pos = static_cast<uint32_t>(varEnd);
    return true;
}

// Traces one variable: the value up to its first NUL, "<big>" for a long one
// (or its first bytes percent-encoded at level 9), "<hidden>" for a secret.
void TraceVar(const char *who, bool sending, const StrPtr &var, const StrPtr &value, bool hidden)
{
    int level = Tunables::Get(DT_RPC);
    if (hidden) {
        DebugLog::Printf("%s %.*s = <hidden>\n", who, var.Length(), var.Text());
        return;
    }
    if (value.ULength() < bigValue) {
        const void *nul = std::memchr(value.Text(), 0, value.ULength());
        int shown = nul ? static_cast<int>(static_cast<const char *>(nul) - value.Text()) : value.Length();
        DebugLog::Printf("%s %.*s = %.*s\n", who, var.Length(), var.Text(), shown, value.Text());
        return;
    }
    if (level < 9) {
        DebugLog::Printf("%s %.*s = <big>\n", who, var.Length(), var.Text());
        return;
    }
    StrBuf encoded;
    RpcDump::PercentEncode(StrPtr(value.Text(), truncatedShown), encoded);
    DebugLog::Printf(sending ? "%s %.*s = <truncated> %s\n" : "%s %.*s <truncated> %s\n",
                     who, var.Length(), var.Text(), encoded.Text());
}

} // namespace

void RpcSendBuffer::Open(const StrPtr &var)
{
    EndVar();
    char *p = buffer.Alloc(var.Length() + 1 + 4);
    std::memcpy(p, var.Text(), var.ULength());
    p[var.Length()] = 0;
    openValue = buffer.ULength();
}

void RpcSendBuffer::SetVar(const StrPtr &var, const StrPtr &value)
{
    Open(var);
    uint32_t valueAt = openValue;
    buffer.AppendNoOverlap(value.Text(), value.Length());
    EndVar();
    if (DebugOn(DT_RPC, 3))
        TraceVar("RpcSendBuffer", true, var, StrPtr(buffer.Text() + valueAt, value.Length()),
                 (hideValues && var != "func") || RpcSecret::IsSecretName(var));
}

RpcSendBuffer *RpcSendBuffer::MakeVar(const StrPtr &var)
{
    Open(var);
    return this;
}

void RpcSendBuffer::EndVar()
{
    if (!openValue)
        return;
    PutLength(buffer.Text() + openValue - 4, buffer.ULength() - openValue);
    char nul = 0;
    buffer.AppendN(&nul, 1);
    openValue = 0;
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer *from)
{
    StrPtrDict *dict = from->GetDict();
    StrPtr var, val;
    for (int i = 0; dict->DoGetVarAt(i, var, val); ++i)
        if (var != "func" && var != "data")
            SetVar(var, val);
}

void RpcSendBuffer::Reset()
{
    openValue = 0;
    hideValues = false;
    StrBuf empty;
    buffer = std::move(empty);
}

void RpcRecvBuffer::Clear()
{
    args.Clear();
    vars.DoClear();
    buffer.SetLength(0);
}

void RpcRecvBuffer::Parse(Error *e)
{
    args.Clear();
    vars.DoClear();

    bool tracing = DebugOn(DT_RPC, 3);
    StrPtr func;
    bool haveFunc = tracing && RpcSecret::FindVar(buffer, "func", func);

    uint32_t pos = 0;
    RawVar raw;
    while (pos < buffer.ULength()) {
        if (!NextVar(buffer, &pos, raw)) {
            if (tracing)
                DebugLog::Printf("Rpc Buffer parse failure %.*s %lld!\n",
                                 raw.name.Length(), raw.name.Text(), raw.overrun);
            e->Set(MsgRpc::NotPartner);
            return;
        }
        if (raw.name.Length()) {
            vars.DoSetVar(raw.name, raw.value);
        } else if (!args.Put(raw.value, e)) {
            return;
        }
        if (tracing)
            TraceVar("RpcRecvBuffer", false, raw.name, raw.value,
                     RpcSecret::IsHidden(raw.name, haveFunc ? &func : nullptr));
    }
}

bool RpcSecret::IsSecretName(const StrPtr &var)
{
    static const char *const names[] = { "token", "token2", "ticket", "password" };
    for (const char *name : names)
        if (var == name)
            return true;
    return false;
}

bool RpcSecret::IsSecretFunction(const StrPtr &func)
{
    return func == "client-SetPassword";
}

bool RpcSecret::FindVar(const StrPtr &message, const char *var, StrPtr &value)
{
    uint32_t pos = 0;
    RawVar raw;
    while (pos < message.ULength() && NextVar(message, &pos, raw))
        if (raw.name == var) {
            value = raw.value;
            return true;
        }
    return false;
}

bool RpcSecret::MessageHasSecret(const StrPtr &message)
{
    StrPtr func;
    bool haveFunc = FindVar(message, "func", func);
    uint32_t pos = 0;
    RawVar raw;
    while (pos < message.ULength() && NextVar(message, &pos, raw))
        if (IsHidden(raw.name, haveFunc ? &func : nullptr))
            return true;
    return false;
}
