// The endpoint of the rsh: and jsh: addresses: connecting runs the address's
// command and speaks over its standard input and output; accepting speaks over
// this process's own standard input and output.
//
//   rsh:server --stdio       Connect starts "server --stdio"
#pragma once

#include "lib/support/strbuf.h"
#include "net/netendpoint.h"

#include <vector>

class ChildProcess;

class NetStdioEndPoint : public NetEndPoint {
public:
    // Starts Winsock as the TCP endpoint does; a failure is recorded in e.
    NetStdioEndPoint(bool isJsh, Error *e);
    // Waits for the children to end; one that has not ended within
    // childExitGraceMs (its connection still open) is terminated.
    ~NetStdioEndPoint() override;

    static constexpr int childExitGraceMs = 5000;

    StrBuf *GetListenAddress(int flags) override { return &address; }
    StrBuf *GetHost() override { return &noHost; }

    // Marks the endpoint listening and ignores interrupts: the process that
    // started this one decides when the connection ends.
    void Listen(Error *e) override;
    int CheckListen(Error *e) override { return 0; }
    bool IsOtherAddress(const StrPtr &) override { return false; }
    int CloseListen() override { return 0; }
    // Starts the command (the address's host) with pipes to its standard
    // input and from its standard output; its standard error is ours.
    NetTransport *Connect(Error *e) override;
    // A transport over descriptors 0 and 1.
    NetTransport *Accept(KeepAlive *keepAlive, Error *e) override;

    bool IsStdio() override { return true; }
    bool IsJsh() const { return isJsh; }
    // The child of the latest Connect, or null.
    ChildProcess *GetChild() const { return children.empty() ? nullptr : children.back(); }

private:
    bool isJsh;
    StrBuf address;
    StrBuf noHost;
    std::vector<ChildProcess *> children;
};
