// Helpers for tests of Rpc over a local socket pair: an endpoint that hands out
// one end of the pair, and a raw peer that reads and writes whole frames so
// that a test sees exactly what went over the wire.
#pragma once

#include "lib/rpc/rpcbuffer.h"
#include "lib/rpc/rpctransport.h"
#include "lib/support/error.h"
#include "net/netendpoint.h"
#include "socketpairtransport.h"

#include <string>
#include <utility>
#include <vector>

// Hands out one socket-pair end, once, to Connect or Accept.
class SocketPairEndPoint : public NetEndPoint {
public:
    explicit SocketPairEndPoint(int fd) : fd(fd) {}
    ~SocketPairEndPoint() override
    {
        if (fd >= 0)
            close(fd);
    }

    StrBuf *GetListenAddress(int) override { return &unknown; }
    StrBuf *GetHost() override { return &unknown; }
    void Listen(Error *) override { isListening = true; }
    int CheckListen(Error *) override { return 0; }
    bool IsOtherAddress(const StrPtr &) override { return false; }
    int CloseListen() override { return 0; }
    NetTransport *Connect(Error *e) override { return Take(false, e); }
    NetTransport *Accept(KeepAlive *, Error *e) override { return Take(true, e); }
    bool IsStdio() override { return false; }

    // A further end for the next connection.
    void Reload(int newFd)
    {
        if (fd >= 0)
            close(fd);
        fd = newFd;
    }

    SocketPairTransport *last = nullptr;

private:
    NetTransport *Take(bool accepted, Error *e)
    {
        if (fd < 0) {
            static const ErrorId none = { ErrorId::MakeCode(E_FAILED, EV_COMM, 3, 0, 0), "no socket left" };
            e->Set(none);
            return nullptr;
        }
        last = new SocketPairTransport(fd, accepted);
        fd = -1;
        return last;
    }

    int fd;
    StrBuf unknown{ "unknown" };
};

// One received message: variables in order (positional arguments have an
// empty name).
struct RawMessage {
    std::vector<std::pair<std::string, std::string>> vars;

    // The first value of a name, or "<absent>".
    std::string Get(const std::string &name) const
    {
        for (const auto &v : vars)
            if (v.first == name)
                return v.second;
        return "<absent>";
    }
    bool Has(const std::string &name) const { return Get(name) != "<absent>"; }
    std::string Func() const { return Get("func"); }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &v : vars)
            names.push_back(v.first);
        return names;
    }
};

inline std::string EncodeVar(const std::string &name, const std::string &value)
{
    std::string out = name;
    out += '\0';
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + value + '\0';
}

inline std::string EncodeFrame(const std::string &payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    h[0] = static_cast<char>(h[1] ^ h[2] ^ h[3] ^ h[4]);
    return h + payload;
}

// The peer end of a socket pair, speaking frames through its own RpcTransport.
class RawPeer {
public:
    explicit RawPeer(int fd) : socket(new SocketPairTransport(fd, true)), transport(socket) {}

    // Reads one message; false at the end of input or on a fault.
    bool Read(RawMessage &m)
    {
        StrBuf payload;
        if (transport.ReceiveMessage(&payload, &re, &se) != 1)
            return false;
        RpcRecvBuffer parsed;
        parsed.GetBuffer()->Set(payload);
        Error pe;
        parsed.Parse(&pe);
        if (pe.Test())
            return false;
        // Parse keeps names and arguments apart; rebuild the wire order.
        m.vars.clear();
        const char *p = parsed.GetBuffer()->Text();
        const char *end = p + parsed.GetBuffer()->Length();
        while (p < end) {
            std::string name(p);
            p += name.size() + 1;
            uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
                         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
            p += 4;
            m.vars.emplace_back(name, std::string(p, n));
            p += n + 1;
        }
        return true;
    }

    void Send(const std::vector<std::pair<std::string, std::string>> &vars)
    {
        std::string payload;
        for (const auto &v : vars)
            payload += EncodeVar(v.first, v.second);
        transport.SendMessage(StrPtr(payload.data(), static_cast<int>(payload.size())), &re, &se);
        transport.Flush(&re, &se);
    }

    // Bytes straight onto the socket, past any buffering or compression.
    void SendRaw(const std::string &bytes)
    {
        transport.Flush(&re, &se);
        socket->Send(bytes.data(), static_cast<int>(bytes.size()), &se);
    }

    void Close() { transport.Close(); }

    SocketPairTransport *socket;
    RpcTransport transport;
    Error re;
    Error se;
};
