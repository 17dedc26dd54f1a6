// The waiting state of one socket: whether to wait for it to read, to write,
// or both, and what it was ready for after the wait. Waits are poll(2)
// underneath, so any socket number can be waited on.
#pragma once

class NetSelectSet {
public:
    explicit NetSelectSet(int socket) : socket(socket) {}

    void SetSocket(int s) { socket = s; }
    int GetSocket() const { return socket; }

    // Puts the socket into (or takes it out of) the read or the write set.
    void SetRead(bool on) { wantRead = on; }
    void SetWrite(bool on) { wantWrite = on; }

    // Waits at most timeoutMs (negative: no limit) until the socket is ready in
    // a direction asked for. 1 ready, 0 time-out, -1 failure (the Winsock
    // error is set; WSAEINTR when a signal interrupted the wait).
    int Select(int timeoutMs);

    bool IsReadReady() const { return readReady; }
    bool IsWriteReady() const { return writeReady; }

private:
    int socket;
    bool wantRead = false;
    bool wantWrite = false;
    bool readReady = false;
    bool writeReady = false;
};
