// Parallel delivery of files: when the server calls client-ReceiveFiles, the
// client opens extra connections to the same server and runs the server
// command "transmit" on each of them, on threads of their own; the files
// arrive through the ordinary file handlers of those connections.
//
// ThreadedTransfer is the default ClientTransfer. Its ClientUser face is what
// the child connections report to: output and errors go on to the parent
// ClientUser (the one of the command that received client-ReceiveFiles)
// under one mutex, so that output of different threads never interleaves and
// the parent is never entered by two threads at once; everything else keeps
// ClientUser's default behaviour.
//
//   ThreadedTransfer transfer;
//   int failed = transfer.Transfer(&api, ui, "transmit", args, vars, 4, &e);
#pragma once

#include "lib/client/clientuser.h"
#include "net/keepalive.h"

#include <mutex>

// The fallback keep-alive of child connections whose calling connection has
// none: the transfer goes on until the user interrupts the process.
class ThreadedKeepAlive : public KeepAlive {
public:
    int IsAlive() override;
};

class ThreadedTransfer : public ClientTransfer, public ClientUser {
public:
    // The most child connections one transfer opens; a larger count from the
    // server is cut to it.
    static constexpr int MaxThreads = 100;

    ThreadedTransfer();
    ~ThreadedTransfer() override;

    // Runs command with args on threads child connections, each set up from
    // the calling connection (port, user, client, settings); returns the
    // number of threads that failed. Interrupts are held and the calling
    // connection's extensions are off for the whole transfer.
    int Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args, StrDict &protocolVars,
                 int threads, Error *e) override;

    // The ClientUser face of the child connections.
    void HandleError(Error *err) override;
    void Message(Error *err) override;
    void OutputError(const char *text) override;
    void OutputInfo(char level, const char *text) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *record) override;
    int OutputStatPartial(StrDict *record) override;
    ClientProgress *CreateProgress(int type) override;
    ClientProgress *CreateProgress(int type, long long size) override;
    void SetOutputCharset(int charset) override;

protected:
    // The children share this object: no single message is current.
    StrDict *MessageVars() override { return nullptr; }

private:
    struct Job;

    // One thread: one child connection, one command; 1 when it failed.
    int RunChild(Job &job);

    ClientUser *parent;
    std::mutex mutex;
    ThreadedKeepAlive keepAlive;
};
