// Named pipes over local stream sockets.
//
// Wire format: on connecting, the server side's accept thread answers every
// client with a 4-byte code (0 = taken by an instance, 231 = busy, 5 = refused)
// before any data; then each message is a 4-byte little-endian length followed
// by the payload, in both directions.
//
// The same thread carries the overlapped operations of the name's instances:
// a read or write that cannot complete at once is left with the instance, the
// thread polls its socket, finishes it under gMutex and sets the event of its
// record.

#include "platform/pipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/path.h"
#include "platform/linux/eventsource.h"
#include "platform/linux/spinwait.h"

namespace plat {

namespace {

// How long a client waits for the server's accept thread to answer.
constexpr int HandshakeTimeoutMs = 10000;

}  // namespace

// Named, not file-local: the pipe record (a type of the layer's header) holds
// them.
enum class PipeInstanceState { Listening, Connected, Disconnected };

struct PipeListener;

// One end of a pipe, for server instances and clients alike. Blocking reads work on raw, current
// and inMessage without gMutex, while overlapped operations do so under it, so the two kinds of
// read must not run on one pipe at the same time. There is no destructor: whoever deletes the
// record closes its descriptors first.
class NamedPipe {
public:
    bool server = false;
    // Makes the blocking ReadNamedPipe keep message boundaries. OpenNamedPipe leaves it false, so
    // a client reads the payload as a plain byte stream.
    bool messageRead = false;
    // The connected socket, or -1 while there is none. AcceptOne takes only an instance with -1
    // here, and CheckConnected refuses reads and writes on it.
    int fd = -1;
    int cancelFd = -1;  // eventfd that wakes waits of this pipe
    // The same cancellation as cancelFd, in the form a wait on gChanged can test. CancelNamedPipe
    // raises both and ConsumeCancel clears both.
    bool cancelled = false;
    PipeInstanceState state = PipeInstanceState::Listening;
    // Set for server instances only. It keeps the shared listener alive and lets an overlapped
    // operation wake its thread.
    std::shared_ptr<PipeListener> listener;

    // Received bytes not yet handed out, starting at a payload byte of the current
    // message (when current > 0) or at a length prefix.
    std::string raw;
    size_t current = 0;  // payload bytes of the current message not yet received or handed out
    // True once a length prefix has been taken and its message is not finished. current alone
    // cannot tell this, because an empty message has a current of 0 too.
    bool inMessage = false;
    // The peer has closed or reset the connection. Bytes still in raw are handed out before a read
    // reports ERROR_BROKEN_PIPE.
    bool eof = false;

    // Overlapped operations running on a server instance (gMutex).
    Overlapped *pendingConnect = nullptr;
    Overlapped *pendingRead = nullptr;
    // The pending read is finished by whoever waits on its event (its socket
    // is the event's source), not by the listener's thread.
    bool readByWaiter = false;
    // The caller's own memory, filled when the read completes, so it has to stay valid until then.
    char *readBuffer = nullptr;
    size_t readSize = 0;
    Overlapped *pendingWrite = nullptr;
    std::string writeRest;  // the frame bytes not sent yet
    size_t writeSize = 0;   // the payload size the write reports
};

// What the instances of one pipe name share: the listening socket, its thread and the limits. The
// map, each instance and the running thread hold references; the last instance to close stops the
// thread and removes the listener.
struct PipeListener {
    std::string name;
    std::string path;
    // Device and inode of the socket file as created. CloseNamedPipe compares them so that it does
    // not unlink a file that has since replaced ours at the same path.
    dev_t dev = 0;
    ino_t ino = 0;
    int listenFd = -1;
    int wakeFd = -1;
    // Taken from the options of the instance that created the listener. Later instances are
    // counted against this value, not against their own option.
    int maxInstances = 1;
    // Set under gMutex once the last instance is gone. AcceptLoop tests it each time it rebuilds
    // its poll set.
    bool stopping = false;
    // Not owned. CloseNamedPipe removes a record from here under gMutex before deleting it, so a
    // pointer found here is valid only while the lock is held.
    std::vector<NamedPipe *> instances;
    std::thread acceptThread;
};

namespace {

// Guards gListeners, the instance lists and the overlapped state of the instances. It is not
// recursive, so the helpers marked as running with it held must not lock it again.
std::mutex gMutex;
// Signalled when an instance gets a client or a pipe is cancelled. It is shared by all pipes, so
// each waiter rechecks its own condition.
std::condition_variable gChanged;
// Listeners of this process, keyed by socket path and not by the name as given, so names that
// differ only in the kind of separator meet in one entry.
std::map<std::string, std::shared_ptr<PipeListener>> gListeners;

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

bool IsSep(char c)
{
    return c == '\\' || c == '/';
}

// Writes the low byte first whatever the byte order of the machine: 300 (0x12C) becomes 2C 01 00
// 00. Handshake codes and message lengths share this form.
void PutLength(char *out, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char *in)
{
    uint32_t n = 0;
    // Goes from the highest byte down. The cast to unsigned char matters where char is signed: 231
    // arrives as E7, which would otherwise extend to a negative number and spoil the upper bits.
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(in[i]);
    return n;
}

bool SendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // vanished peer into EPIPE; without it SIGPIPE would end the process by default.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                SetLastError(ERROR_NO_DATA);
            else
                SetLastErrorFromErrno();
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Compares the user the kernel recorded for the other end with our effective user. When the
// credentials cannot be read the answer is false, so both callers refuse the connection.
bool PeerIsUs(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid();
}

void StartOverlapped(Overlapped *overlapped)
{
    // The record is reset before the operation is tried. Otherwise a status or a signalled event
    // left from an earlier use could pass for the completion of this one.
    overlapped->status = ERROR_IO_PENDING;
    overlapped->transferred = 0;
    ResetEvent(overlapped->event);
}

void CompleteOverlapped(Overlapped *overlapped, uint32_t code, size_t transferred)
{
    // The result is stored before the event is set, so a thread woken by the event finds the final
    // values.
    overlapped->status = code;
    overlapped->transferred = transferred;
    SetEvent(overlapped->event);
}

void WakeListener(PipeListener &listener)
{
    // Adds to the eventfd so that the poll in AcceptLoop returns. That thread sleeps without a
    // timeout on the set it built earlier, and would not notice a new pending operation or the
    // stopping flag by itself.
    uint64_t one = 1;
    if (write(listener.wakeFd, &one, sizeof(one)) < 0) {
        // A full counter still wakes the thread.
    }
}

// Takes one waiting client (the listener's thread).
void AcceptOne(PipeListener &listener)
{
    int fd = accept4(listener.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    char code[4];
    // The default access of a pipe is its owner's.
    if (!PeerIsUs(fd)) {
        // The refusal is sent in the handshake form, so the client reads ERROR_ACCESS_DENIED and
        // not just a closed socket.
        PutLength(code, ERROR_ACCESS_DENIED);
        SendAll(fd, code, 4);
        close(fd);
        return;
    }
    // Held from the choice of an instance until it is filled in. An instance therefore cannot be
    // closed or disconnected between being picked and receiving the descriptor.
    std::lock_guard<std::mutex> lock(gMutex);
    NamedPipe *taker = nullptr;
    for (NamedPipe *instance : listener.instances) {
        // A disconnected instance is passed over until ConnectNamedPipe sets it to Listening
        // again. A new instance starts as Listening, so it can receive a client before anyone has
        // called ConnectNamedPipe.
        if (instance->state == PipeInstanceState::Listening && instance->fd < 0) {
            taker = instance;
            break;
        }
    }
    PutLength(code, taker ? 0 : ERROR_PIPE_BUSY);
    // The code goes out before the descriptor is stored in the instance. Until then writes fail in
    // CheckConnected, so no message can get ahead of the handshake. If the send fails, the
    // instance stays free for the next client.
    if (!SendAll(fd, code, 4) || !taker) {
        close(fd);
        return;
    }
    taker->fd = fd;
    taker->state = PipeInstanceState::Connected;
    // Nothing left from an earlier client may remain: the first bytes of this connection are a
    // length prefix.
    taker->raw.clear();
    taker->current = 0;
    taker->inMessage = false;
    taker->eof = false;
    if (taker->pendingConnect) {
        CompleteOverlapped(taker->pendingConnect, ERROR_SUCCESS, 0);
        taker->pendingConnect = nullptr;
    }
    gChanged.notify_all();
}

// One non-blocking receive into raw (gMutex held): 1 when bytes or the end
// arrived, 0 when nothing is there, -1 on failure (last error set).
int ReceiveSome(NamedPipe *pipe)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(pipe->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            // A reset counts as the end of input, not as a failure, so the reader reports a broken
            // pipe just as after an orderly close.
            if (errno == ECONNRESET) {
                pipe->eof = true;
                return 1;
            }
            SetLastErrorFromErrno();
            return -1;
        }
        if (n == 0)
            pipe->eof = true;
        else
            pipe->raw.append(buffer, static_cast<size_t>(n));
        return 1;
    }
}

bool TakeHeader(NamedPipe *pipe);

// Hands out the next message, or what fits of it, without waiting (gMutex
// held): 1 when delivered (*code 0, or ERROR_MORE_DATA with the rest left),
// 0 when it has not arrived yet, -1 when the client has gone or the socket
// failed (*code). Never holds more than one buffer's worth beyond the message
// part handed out, whatever length the client announces.
int TryDeliverMessage(NamedPipe *pipe, char *out, size_t size, size_t *done, uint32_t *code)
{
    *done = 0;
    for (;;) {
        // Also true when an earlier call left part of a message, in which case delivery goes on
        // with the rest.
        if (TakeHeader(pipe)) {
            // Nothing is handed out until this many bytes are here. With a 4-byte buffer and a
            // 10-byte message, the first call delivers 4 bytes with ERROR_MORE_DATA and leaves
            // current at 6; the next calls deliver 4 and then 2, the last with ERROR_SUCCESS.
            size_t want = std::min(size, pipe->current);
            if (pipe->raw.size() >= want) {
                std::memcpy(out, pipe->raw.data(), want);
                pipe->raw.erase(0, want);
                pipe->current -= want;
                *done = want;
                if (pipe->current > 0) {
                    *code = ERROR_MORE_DATA;
                } else {
                    pipe->inMessage = false;
                    *code = ERROR_SUCCESS;
                }
                return 1;
            }
        }
        // Tested only after the buffered bytes have proved too few, so a message that arrived
        // whole before the peer closed is still delivered.
        if (pipe->eof) {
            *code = ERROR_BROKEN_PIPE;
            return -1;
        }
        int r = ReceiveSome(pipe);
        if (r < 0) {
            *code = GetLastError();
            return -1;
        }
        if (r == 0)
            return 0;
    }
}

// Sends what the socket takes of writeRest without waiting (gMutex held): 1
// when all is sent, 0 when some is left, -1 when the client has gone.
int FlushWrite(NamedPipe *pipe)
{
    while (!pipe->writeRest.empty()) {
        // MSG_DONTWAIT is essential: the caller holds gMutex, and a client that does not read
        // would otherwise block every pipe of the process.
        ssize_t n = send(pipe->fd, pipe->writeRest.data(), pipe->writeRest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            // The connection cannot be used for the rest of the frame, so it is dropped. The
            // callers report any such failure as ERROR_NO_DATA.
            pipe->writeRest.clear();
            return -1;
        }
        pipe->writeRest.erase(0, static_cast<size_t>(n));
    }
    return 1;
}

// Ends the instance's pending read without completing it (gMutex held): its
// event no longer stands for the socket.
void ClearPendingRead(NamedPipe *pipe)
{
    // Only a read left to its waiter has attached its event to the socket. The test needs
    // pendingRead still set, so the fields are cleared afterwards.
    if (pipe->pendingRead && pipe->readByWaiter)
        eventsource::Detach(pipe->pendingRead->event);
    pipe->pendingRead = nullptr;
    pipe->readByWaiter = false;
}

// Finishes the pending read when its message is there (gMutex held).
void AdvanceRead(NamedPipe *pipe)
{
    size_t done = 0;
    uint32_t code = 0;
    // Any result but 0 ends the read, including a broken pipe, which completes it with no bytes.
    // On 0 the message is still incomplete and the read stays pending.
    if (TryDeliverMessage(pipe, pipe->readBuffer, pipe->readSize, &done, &code) != 0) {
        // The pointer is saved because ClearPendingRead resets the field. The event is detached
        // before it is signalled, so its owner can start another operation with it as soon as it
        // wakes.
        Overlapped *read = pipe->pendingRead;
        ClearPendingRead(pipe);
        CompleteOverlapped(read, code, done);
    }
}

// The source of a read's event: a waiter found the socket ready. The instance
// is looked up again under gMutex, since it may have gone meanwhile.
void AdvanceReadOfEvent(Event *event, int fd, short revents)
{
    // A hang-up or an error counts as ready as well, so a read whose client has gone completes
    // instead of waiting forever.
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto &[path, listener] : gListeners)
        for (NamedPipe *instance : listener->instances)
            if (instance->fd == fd && instance->pendingRead && instance->readByWaiter &&
                instance->pendingRead->event == event) {
                AdvanceRead(instance);
                return;
            }
}

// Finishes the overlapped operations of an instance whose socket is ready
// (gMutex held).
void AdvanceOverlapped(NamedPipe *pipe, short revents)
{
    if (pipe->pendingRead && !pipe->readByWaiter && (revents & (POLLIN | POLLHUP | POLLERR)))
        AdvanceRead(pipe);
    // Hang-ups and errors go through FlushWrite too: its send then fails, and the write completes
    // with ERROR_NO_DATA.
    if (pipe->pendingWrite && (revents & (POLLOUT | POLLHUP | POLLERR))) {
        int r = FlushWrite(pipe);
        if (r != 0) {
            // Reports the payload size and leaves out the 4-byte prefix, which is this transport's
            // own addition.
            CompleteOverlapped(pipe->pendingWrite, r > 0 ? ERROR_SUCCESS : ERROR_NO_DATA, r > 0 ? pipe->writeSize : 0);
            pipe->pendingWrite = nullptr;
        }
    }
}

// The listener's thread: takes clients and carries the overlapped operations
// of the name's instances until the last instance closes.
void AcceptLoop(std::shared_ptr<PipeListener> listener)
{
    std::vector<struct pollfd> fds;
    for (;;) {
        // The set is rebuilt on each round. Entries 0 and 1 are always the listening socket and
        // the wake descriptor; sockets of instances start at 2.
        fds.clear();
        fds.push_back({listener->listenFd, POLLIN, 0});
        fds.push_back({listener->wakeFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(gMutex);
            if (listener->stopping)
                return;
            for (NamedPipe *instance : listener->instances) {
                short events = 0;
                // An instance without an operation for this thread is left out. Polling it anyway
                // would make poll return at once, again and again, while unread data sits in its
                // socket.
                if (instance->fd >= 0 && instance->pendingRead && !instance->readByWaiter)
                    events |= POLLIN;
                if (instance->fd >= 0 && instance->pendingWrite)
                    events |= POLLOUT;
                if (events)
                    fds.push_back({instance->fd, events, 0});
            }
        }
        // Waits without the lock, so other threads can start operations, cancel them or close
        // instances meanwhile. For that reason no instance pointer is kept across this call.
        int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The counter has to be read back to zero, or the next poll would return at once.
        if (fds[1].revents) {
            uint64_t value;
            if (read(listener->wakeFd, &value, sizeof(value)) < 0) {
                // Already drained.
            }
        }
        // Called before the lock below is taken, because AcceptOne locks gMutex itself.
        if (fds[0].revents & POLLIN)
            AcceptOne(*listener);
        bool ready = false;
        for (size_t i = 2; i < fds.size(); ++i)
            ready = ready || fds[i].revents;
        if (!ready)
            continue;
        // The instances may have changed while the lock was free: match by
        // descriptor and act only on operations still running.
        std::lock_guard<std::mutex> lock(gMutex);
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (NamedPipe *instance : listener->instances)
                if (instance->fd == fds[i].fd)
                    AdvanceOverlapped(instance, fds[i].revents);
        }
    }
}

// Takes a pending cancellation (gMutex held): one cancel ends one wait.
void ConsumeCancel(NamedPipe *pipe)
{
    // Reading an eventfd returns its count and resets it, so several cancels made before a wait
    // end just one wait. The descriptor is non-blocking, which lets this return when no cancel was
    // pending.
    uint64_t v;
    if (read(pipe->cancelFd, &v, sizeof(v)) < 0) {
        // Nothing was pending.
    }
    pipe->cancelled = false;
}

// Fills pipe->raw from the socket: waits (unless nonBlocking) for at least one
// byte. False with the last error set on failure or cancellation; the end of
// input sets eof and returns true.
bool Receive(NamedPipe *pipe, bool nonBlocking)
{
    char buffer[65536];
    for (;;) {
        if (!nonBlocking) {
            struct pollfd fds[2] = {{pipe->fd, POLLIN, 0}, {pipe->cancelFd, POLLIN, 0}};
            // The answer of the pipe's peer is looked for a moment before the
            // thread sleeps.
            int r = spinwait::Poll(fds, 2);
            if (r == 0)
                r = poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                SetLastErrorFromErrno();
                return false;
            }
            // Looked at before the socket, so a cancel wins when data is ready too. That data
            // stays in the socket for the next read.
            if (fds[1].revents) {
                std::lock_guard<std::mutex> lock(gMutex);
                ConsumeCancel(pipe);
                SetLastError(ERROR_OPERATION_ABORTED);
                return false;
            }
        }
        ssize_t n = recv(pipe->fd, buffer, sizeof(buffer), nonBlocking ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The non-blocking form loops until the socket is empty, and finding nothing at all
            // counts as success. PeekNamedPipe relies on this to gather everything that has
            // arrived.
            if (nonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (errno == ECONNRESET) {
                pipe->eof = true;
                return true;
            }
            SetLastErrorFromErrno();
            return false;
        }
        if (n == 0) {
            pipe->eof = true;
            return true;
        }
        pipe->raw.append(buffer, static_cast<size_t>(n));
        if (!nonBlocking)
            return true;
    }
}

// Takes the length prefix of the next message when one is complete in raw.
bool TakeHeader(NamedPipe *pipe)
{
    // Returns true at once inside a message, without touching raw, so callers can ask repeatedly.
    // Fewer than 4 bytes are left alone until the rest of the prefix comes.
    if (pipe->inMessage || pipe->raw.size() < 4)
        return pipe->inMessage;
    // With raw holding 05 00 00 00 'h' 'e' 'l', current becomes 5 and raw keeps "hel": current
    // counts payload still owed, not payload already here.
    pipe->current = GetLength(pipe->raw.data());
    pipe->raw.erase(0, 4);
    pipe->inMessage = true;
    return true;
}

bool CheckConnected(NamedPipe *pipe)
{
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (pipe->fd < 0) {
        SetLastError(pipe->server ? ERROR_PIPE_LISTENING : ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

}  // namespace

// Chooses the directory that holds the sockets: the environment's if it is an absolute path, else
// one under the session's runtime directory, else one under the home runtime directory. Server and
// client must arrive at the same one to meet.
bool PipeDirectory(PosixPath &out)
{
    std::string dir;
    const char *env = std::getenv("VESSIX_PIPE_DIR");
    if (env && env[0] == '/') {
        dir = env;
    } else {
        PosixPath base;
        if (SessionRuntimeDirectory(base))
            dir = base.Text() + "/vessix-pipes";
        else if (HomeRuntimeDirectory(base))
            dir = base.Text() + "/pipes";
        else
            return false;
    }
    // Callers append "/" and the pipe name, and CreateNamedPipe finds the name by the length of
    // this path, so trailing separators must go.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    PosixPath path(dir);
    if (!EnsurePrivateDirectory(path))
        return false;
    out = path;
    return true;
}

// Turns a pipe name into the path of its socket. Each separator in the name becomes a directory
// level, and names that could leave the pipe directory are refused.
bool NamedPipeSocketPath(std::string_view pipeName, PosixPath &out)
{
    // "\\.\pipe\" with either separator.
    if (pipeName.size() < 10 || !IsSep(pipeName[0]) || !IsSep(pipeName[1]) || pipeName[2] != '.' ||
        !IsSep(pipeName[3]) || !EqualNoCase(pipeName.substr(4, 4), "pipe") || !IsSep(pipeName[8])) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string rest;
    std::string_view name = pipeName.substr(9);
    size_t start = 0;
    // The comparison includes the end on purpose, so that a trailing separator yields an empty
    // last part and is refused. For "a\" the first part is "a", start becomes 2, which equals the
    // size, and the part found there is empty. For "a\b" start ends at 4 and the loop stops.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSep(name[end]))
            ++end;
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        if (!rest.empty())
            rest += '/';
        rest.append(part);
        start = end + 1;
    }
    PosixPath dir;
    if (!PipeDirectory(dir))
        return false;
    std::string path = dir.Text() + "/" + rest;
    // Equality is refused as well, because sun_path also has to hold the terminating zero. The
    // callers copy the path without a further check and rely on this.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    out = PosixPath(path);
    return true;
}

// Adds an instance to the name's listener in this process, or creates the listener with its socket
// and thread. The caller owns the returned record and ends it with CloseNamedPipe. Null means
// failure, with the last error set.
NamedPipe *CreateNamedPipe(std::string_view pipeName, const NamedPipeOptions &options)
{
    if (options.maxInstances < 1 || options.maxInstances > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PosixPath path;
    if (!NamedPipeSocketPath(pipeName, path))
        return nullptr;

    std::unique_ptr<NamedPipe> pipe(new NamedPipe);
    pipe->server = true;
    pipe->messageRead = options.messageRead;
    pipe->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe->cancelFd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }

    // Held to the end, so two threads creating the same name cannot both find it missing and both
    // try to bind it.
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gListeners.find(path.Text());
    if (found != gListeners.end()) {
        std::shared_ptr<PipeListener> listener = found->second;
        if (options.firstInstance) {
            close(pipe->cancelFd);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (static_cast<int>(listener->instances.size()) >= listener->maxInstances) {
            close(pipe->cancelFd);
            SetLastError(ERROR_PIPE_BUSY);
            return nullptr;
        }
        pipe->listener = listener;
        // The thread needs no wake-up here: AcceptOne looks through the list anew for each client.
        listener->instances.push_back(pipe.get());
        return pipe.release();
    }

    // The error code is evaluated as an argument, before the closes, so they cannot overwrite
    // errno. The record itself is freed by the unique_ptr, which knows nothing of its descriptors.
    auto fail = [&](uint32_t code, int fd) -> NamedPipe * {
        if (fd >= 0)
            close(fd);
        close(pipe->cancelFd);
        SetLastError(code);
        return nullptr;
    };

    // A name with separators lives in private subdirectories of the pipe directory.
    PosixPath dir;
    if (!PipeDirectory(dir))
        return fail(GetLastError(), -1);
    // The search starts behind the separator that follows the directory. With "/run/p" and
    // "/run/p/a/b" it starts at index 7, finds the slash at 8 and creates "/run/p/a"; the last
    // part is left for the socket.
    for (size_t slash = path.Text().find('/', dir.Text().size() + 1); slash != std::string::npos;
         slash = path.Text().find('/', slash + 1)) {
        if (!EnsurePrivateDirectory(PosixPath(path.Text().substr(0, slash))))
            return fail(GetLastError(), -1);
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(Win32FromErrno(errno), -1);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The terminating zero comes from the memset above.
    std::memcpy(addr.sun_path, path.c_str(), path.Text().size());
    // A socket file outlives the process that bound it, so an address in use may be a leftover.
    // Names served by this process were already found in gListeners, which leaves another process
    // or a stale file.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE)
            return fail(Win32FromErrno(errno), fd);
        // Someone serving the name refuses us; a socket nobody listens on is stale.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        if (probe >= 0)
            close(probe);
        if (live)
            return fail(ERROR_ACCESS_DENIED, fd);
        struct stat st;
        // Only a socket is removed. Any other kind of file at this path is left alone and the call
        // fails.
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return fail(ERROR_ACCESS_DENIED, fd);
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            return fail(Win32FromErrno(errno), fd);
    }
    // Done before listen, since no client can connect until then; the mode is in place when the
    // first one can.
    chmod(path.c_str(), 0600);
    if (listen(fd, 64) != 0) {
        unlink(path.c_str());
        return fail(Win32FromErrno(errno), fd);
    }
    auto listener = std::make_shared<PipeListener>();
    listener->name = std::string(pipeName);
    listener->path = path.Text();
    listener->listenFd = fd;
    listener->maxInstances = options.maxInstances;
    struct stat st;
    // Should this fail, dev and ino stay 0 and CloseNamedPipe will not recognise the file as its
    // own.
    if (stat(path.c_str(), &st) == 0) {
        listener->dev = st.st_dev;
        listener->ino = st.st_ino;
    }
    listener->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->wakeFd < 0) {
        uint32_t code = Win32FromErrno(errno);
        unlink(path.c_str());
        return fail(code, fd);
    }
    // The instance is listed before the thread starts, so the first client finds one to take it.
    listener->instances.push_back(pipe.get());
    pipe->listener = listener;
    gListeners[path.Text()] = listener;
    // The thread gets its own reference to the listener. It first waits for gMutex, which is held
    // until this function returns.
    listener->acceptThread = std::thread(AcceptLoop, listener);
    return pipe.release();
}

// Waits until AcceptOne has given the instance a client; a negative timeout waits without limit.
// ERROR_PIPE_CONNECTED returns false although the pipe is usable: the client came before the call.
bool ConnectNamedPipe(NamedPipe *pipe, int timeoutMs)
{
    if (!pipe || !pipe->server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::unique_lock<std::mutex> lock(gMutex);
    if (pipe->fd >= 0) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return false;
    }
    pipe->state = PipeInstanceState::Listening;
    auto ready = [&] { return pipe->fd >= 0 || pipe->cancelled; };
    if (timeoutMs < 0) {
        gChanged.wait(lock, ready);
    } else if (!gChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        // The instance stays in the Listening state, so a client may still be taken after the
        // timeout.
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    // The client is checked first: if it and a cancel came together, the connection counts, and
    // the cancel stays pending for the next wait.
    if (pipe->fd < 0) {
        ConsumeCancel(pipe);
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

// Drops the client but keeps the instance. It takes no new client until one of the
// ConnectNamedPipe calls puts it back into the Listening state.
bool DisconnectNamedPipe(NamedPipe *pipe)
{
    if (!pipe || !pipe->server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (pipe->fd >= 0)
        close(pipe->fd);
    pipe->fd = -1;
    pipe->state = PipeInstanceState::Disconnected;
    // Operations are completed with an error and not just forgotten, so that threads waiting on
    // their events wake up.
    if (Overlapped *read = pipe->pendingRead) {
        ClearPendingRead(pipe);
        CompleteOverlapped(read, ERROR_PIPE_NOT_CONNECTED, 0);
    }
    if (pipe->pendingWrite)
        CompleteOverlapped(pipe->pendingWrite, ERROR_PIPE_NOT_CONNECTED, 0);
    pipe->pendingWrite = nullptr;
    pipe->writeRest.clear();
    pipe->raw.clear();
    pipe->current = 0;
    pipe->inMessage = false;
    pipe->eof = false;
    return true;
}

// Connects as a client and returns only after the server's thread has answered. A successful
// connect is not enough, since the kernel queues connections before the server accepts them.
NamedPipe *OpenNamedPipe(std::string_view pipeName)
{
    PosixPath path;
    if (!NamedPipeSocketPath(pipeName, path))
        return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    auto fail = [&](uint32_t code) -> NamedPipe * {
        close(fd);
        SetLastError(code);
        return nullptr;
    };
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.Text().size());
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    // ENOENT means there is no socket file, and ECONNREFUSED a file nobody listens on. To the
    // caller both mean that the pipe does not exist.
    if (r != 0)
        return fail(errno == ENOENT || errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
    if (!PeerIsUs(fd))
        return fail(ERROR_ACCESS_DENIED);

    // The server's answer: taken by an instance, or busy.
    char code[4];
    size_t got = 0;
    while (got < 4) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, HandshakeTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return fail(ERROR_PIPE_BUSY);
        // Asks for no more than the missing bytes of the code. The server may write at once, and
        // the start of its first message must stay in the socket.
        ssize_t n = recv(fd, code + got, 4 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(ERROR_PIPE_BUSY);
        got += static_cast<size_t>(n);
    }
    uint32_t answer = GetLength(code);
    // The code is itself the error to report, ERROR_PIPE_BUSY or ERROR_ACCESS_DENIED, so it is
    // passed on as it is.
    if (answer != 0)
        return fail(answer);

    NamedPipe *pipe = new NamedPipe;
    pipe->fd = fd;
    pipe->state = PipeInstanceState::Connected;
    pipe->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe->cancelFd < 0) {
        uint32_t err = Win32FromErrno(errno);
        delete pipe;
        return fail(err);
    }
    return pipe;
}

// Blocking read. In message mode a message larger than the buffer returns false with
// ERROR_MORE_DATA and a valid *done, and the next call goes on in the same message; in byte mode
// prefixes and boundaries disappear.
bool ReadNamedPipe(NamedPipe *pipe, void *buffer, size_t size, size_t *done)
{
    *done = 0;
    if (!CheckConnected(pipe))
        return false;
    char *out = static_cast<char *>(buffer);

    if (pipe->messageRead) {
        // The next message's length.
        while (!TakeHeader(pipe)) {
            if (pipe->eof) {
                SetLastError(ERROR_BROKEN_PIPE);
                return false;
            }
            if (!Receive(pipe, false))
                return false;
        }
        size_t want = std::min(size, pipe->current);
        // Nothing has been consumed yet when a wait fails here. The bytes stay in raw and
        // inMessage stays set, so a read after a cancellation resumes at the same place.
        while (pipe->raw.size() < want) {
            if (pipe->eof) {
                SetLastError(ERROR_BROKEN_PIPE);
                return false;
            }
            if (!Receive(pipe, false))
                return false;
        }
        std::memcpy(out, pipe->raw.data(), want);
        pipe->raw.erase(0, want);
        pipe->current -= want;
        *done = want;
        if (pipe->current > 0) {
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        pipe->inMessage = false;
        return true;
    }

    // Byte mode: at least one byte, then what is already here.
    for (;;) {
        // Collects across messages without waiting: with "ab" and "c" both in raw and a buffer of
        // 8, one call returns 3 bytes. It stops when the buffer is full or raw has no more
        // payload.
        while (size > *done) {
            // Leaves a message that is used up, or that was empty from the start; without this
            // TakeHeader would keep reporting the old one.
            while (pipe->inMessage && pipe->current == 0)
                pipe->inMessage = false;
            if (!TakeHeader(pipe))
                break;
            if (pipe->current == 0)
                continue;
            size_t take = std::min({size - *done, pipe->current, pipe->raw.size()});
            if (take == 0)
                break;
            std::memcpy(out + *done, pipe->raw.data(), take);
            pipe->raw.erase(0, take);
            pipe->current -= take;
            *done += take;
        }
        // Waits only while nothing has been delivered, so what has already arrived is returned at
        // once. A read of size 0 never waits.
        if (*done > 0 || size == 0)
            return true;
        if (pipe->eof) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        if (!Receive(pipe, false))
            return false;
    }
}

// Blocking write of one message, which returns when the socket has taken the whole frame. SendAll
// does not watch cancelFd, so CancelNamedPipe does not end it.
bool WriteNamedPipe(NamedPipe *pipe, const void *data, size_t size)
{
    if (!CheckConnected(pipe))
        return false;
    // The length prefix has 32 bits; a larger size would be cut off in it.
    if (size > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string frame(4 + size, '\0');
    PutLength(frame.data(), static_cast<uint32_t>(size));
    if (size)
        std::memcpy(frame.data() + 4, data, size);
    return SendAll(pipe->fd, frame.data(), frame.size());
}

// Reports what could be read without consuming or waiting. available counts payload bytes without
// prefixes; messageLeft is the announced rest of the current or next message, even if it has not
// all arrived.
bool PeekNamedPipe(NamedPipe *pipe, size_t *available, size_t *messageLeft)
{
    if (available)
        *available = 0;
    if (messageLeft)
        *messageLeft = 0;
    if (!CheckConnected(pipe))
        return false;
    if (!pipe->eof && !Receive(pipe, true))
        return false;

    // Walk the frames received so far without consuming them.
    size_t total = 0;
    size_t left = 0;
    size_t pos = 0;
    bool first = true;
    if (pipe->inMessage) {
        // In a message already begun, raw starts with payload, so the walk over prefixes has to
        // begin behind it.
        size_t here = std::min(pipe->current, pipe->raw.size());
        total += here;
        left = pipe->current;
        pos = here;
        first = false;
    }
    // For example, raw holds a 5-byte message and then a prefix of 3 with 2 bytes behind it, 15
    // bytes in all. The first round gives total 5, left 5 and pos 9; the second adds 2 and stops
    // because that message is incomplete. The result is 7 available, 5 left.
    while (pos + 4 <= pipe->raw.size()) {
        size_t length = GetLength(pipe->raw.data() + pos);
        size_t here = std::min(length, pipe->raw.size() - pos - 4);
        total += here;
        if (first) {
            left = length;
            first = false;
        }
        pos += 4 + here;
        if (here < length)
            break;
    }
    if (total == 0 && pipe->eof) {
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
    }
    if (available)
        *available = total;
    if (messageLeft)
        *messageLeft = left;
    return true;
}

// Ends a blocking wait on this pipe, or the next one if none is running. Overlapped operations are
// not affected; CancelIo ends those.
bool CancelNamedPipe(NamedPipe *pipe)
{
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    // Two channels, because the waits differ: ConnectNamedPipe sleeps on gChanged and tests the
    // flag, while Receive polls cancelFd.
    pipe->cancelled = true;
    uint64_t one = 1;
    if (write(pipe->cancelFd, &one, sizeof(one)) < 0) {
        // A full counter still wakes the waiter.
    }
    gChanged.notify_all();
    return true;
}

// Starts a connect that AcceptOne completes. It always returns false: ERROR_IO_PENDING means it
// has started, and ERROR_PIPE_CONNECTED means a client is already there, in which case the record
// and its event are left untouched.
bool ConnectNamedPipe(NamedPipe *pipe, Overlapped *overlapped)
{
    if (!pipe || !pipe->server || !overlapped) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (pipe->fd >= 0) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return false;
    }
    if (pipe->pendingConnect) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    StartOverlapped(overlapped);
    pipe->state = PipeInstanceState::Listening;
    // No wake-up is needed, since the listening socket is in every poll set.
    pipe->pendingConnect = overlapped;
    SetLastError(ERROR_IO_PENDING);
    return false;
}

// Overlapped read, for server instances only: a client has neither a listener thread nor an entry
// in gListeners to finish it. It always delivers by message, whatever messageRead says. The buffer
// and the record must stay valid until completion.
bool ReadNamedPipe(NamedPipe *pipe, void *buffer, size_t size, size_t *done, Overlapped *overlapped)
{
    if (done)
        *done = 0;
    if (!overlapped || (pipe && !pipe->server)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (!CheckConnected(pipe))
        return false;
    if (pipe->pendingRead) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    StartOverlapped(overlapped);
    size_t got = 0;
    uint32_t code = 0;
    char *out = static_cast<char *>(buffer);
    // Tried at once. A message that is already here completes the record and sets its event too,
    // so callers that look only at the event work the same in both cases.
    int r = TryDeliverMessage(pipe, out, size, &got, &code);
    if (r != 0) {
        CompleteOverlapped(overlapped, code, got);
        if (done)
            *done = got;
        SetLastError(code);
        return code == ERROR_SUCCESS;
    }
    pipe->pendingRead = overlapped;
    pipe->readBuffer = out;
    pipe->readSize = size;
    if (overlapped->event) {
        // The thread that waits for the request reads it when it arrives.
        pipe->readByWaiter = true;
        eventsource::Attach(overlapped->event, pipe->fd, POLLIN, &AdvanceReadOfEvent);
    } else {
        // Without an event nobody can wait on the read, so the listener's thread has to carry it
        // and must add the socket to its poll set. Bytes that arrived since the attempt above are
        // still reported by that poll.
        WakeListener(*pipe->listener);
    }
    SetLastError(ERROR_IO_PENDING);
    return false;
}

// Overlapped write, for server instances only. The frame is copied into writeRest, so unlike a
// read's buffer the caller's data is free again on return; the record must stay valid until
// completion.
bool WriteNamedPipe(NamedPipe *pipe, const void *data, size_t size, size_t *done, Overlapped *overlapped)
{
    if (done)
        *done = 0;
    if (!overlapped || (pipe && !pipe->server)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (size > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (!CheckConnected(pipe))
        return false;
    // There is one writeRest per instance, and a second frame would overwrite the unsent part of
    // the first.
    if (pipe->pendingWrite) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    StartOverlapped(overlapped);
    pipe->writeRest.assign(4 + size, '\0');
    PutLength(pipe->writeRest.data(), static_cast<uint32_t>(size));
    if (size)
        std::memcpy(pipe->writeRest.data() + 4, data, size);
    int r = FlushWrite(pipe);
    if (r < 0) {
        CompleteOverlapped(overlapped, ERROR_NO_DATA, 0);
        SetLastError(ERROR_NO_DATA);
        return false;
    }
    if (r > 0) {
        CompleteOverlapped(overlapped, ERROR_SUCCESS, size);
        if (done)
            *done = size;
        return true;
    }
    pipe->pendingWrite = overlapped;
    pipe->writeSize = size;
    // The socket was full, so the thread has to start polling it for POLLOUT.
    WakeListener(*pipe->listener);
    SetLastError(ERROR_IO_PENDING);
    return false;
}

// Returns the outcome of an overlapped operation. transferred is also filled in when the operation
// ended with an error, such as the part delivered with ERROR_MORE_DATA.
bool GetOverlappedResult(NamedPipe *pipe, Overlapped *overlapped, size_t *transferred, bool wait)
{
    if (transferred)
        *transferred = 0;
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::unique_lock<std::mutex> lock(gMutex);
    // A read its waiters finish may be complete without anyone having waited.
    if (overlapped->status == ERROR_IO_PENDING && !wait && pipe && pipe->pendingRead == overlapped &&
        pipe->readByWaiter)
        AdvanceRead(pipe);
    // The status decides, not the event: after each wake-up it is checked again under the lock.
    while (overlapped->status == ERROR_IO_PENDING) {
        if (!wait || !overlapped->event) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return false;
        }
        // Must be released for the wait, because whoever completes the operation needs gMutex to
        // do so.
        lock.unlock();
        Event *event = overlapped->event;
        WaitForEvents(&event, 1, INFINITE);
        lock.lock();
    }
    if (transferred)
        *transferred = overlapped->transferred;
    if (overlapped->status != ERROR_SUCCESS) {
        SetLastError(overlapped->status);
        return false;
    }
    return true;
}

// Completes every pending overlapped operation of the pipe with ERROR_OPERATION_ABORTED. Blocking
// waits go on; CancelNamedPipe ends those.
bool CancelIo(NamedPipe *pipe)
{
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (Overlapped *read = pipe->pendingRead) {
        ClearPendingRead(pipe);
        CompleteOverlapped(read, ERROR_OPERATION_ABORTED, 0);
    }
    // Goes through pointers to the fields, so that setting one to null changes the record and not
    // a copy.
    for (Overlapped **running : {&pipe->pendingConnect, &pipe->pendingWrite}) {
        if (*running)
            CompleteOverlapped(*running, ERROR_OPERATION_ABORTED, 0);
        *running = nullptr;
    }
    pipe->writeRest.clear();
    return true;
}

bool WaitNamedPipeReadable(NamedPipe *pipe, int timeoutMs)
{
    if (!CheckConnected(pipe))
        return false;
    // Bytes already moved into raw no longer make the socket readable, so poll alone could wait
    // for data that is here. They may be only part of a message, so a read after this can still
    // wait.
    if (!pipe->raw.empty() || pipe->eof)
        return true;
    struct pollfd p = {pipe->fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (r == 0) {
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    return true;
}

// For the client end only. The kernel records the credentials of a listening socket when it starts
// to listen, so this names the process that created the pipe's listener.
bool GetNamedPipeServerProcessId(NamedPipe *pipe, uint32_t *processId)
{
    if (!pipe || pipe->server || pipe->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(pipe->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    *processId = static_cast<uint32_t>(cred.pid);
    return true;
}

namespace {

// Whether a socket listens at path: the kernel's table of local sockets lists
// a listening one with the accepting flag (0x10000) and its bound path. Asking
// the table, rather than connecting, leaves the server's instances alone.
bool PipeSocketListening(const std::string &path)
{
    FILE *table = std::fopen("/proc/net/unix", "re");
    if (!table)
        return false;
    char line[4096 + 128];
    bool listening = false;
    while (!listening && std::fgets(line, sizeof line, table)) {
        unsigned long flags = 0;
        int pathStart = 0;
        // Num RefCount Protocol Flags Type St Inode Path
        if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &pathStart) < 1 || pathStart == 0)
            continue;
        std::string bound = line + pathStart;
        while (!bound.empty() && (bound.back() == '\n' || bound.back() == ' '))
            bound.pop_back();
        listening = (flags & 0x10000) && bound == path;
    }
    std::fclose(table);
    return listening;
}

}  // namespace

// Waits for a server to listen on the name, looking every 20 ms. Success does not promise a free
// instance: OpenNamedPipe can still fail with ERROR_PIPE_BUSY.
bool WaitNamedPipe(std::string_view pipeName, int timeoutMs)
{
    PosixPath path;
    if (!NamedPipeSocketPath(pipeName, path))
        return false;
    // A negative timeout counts as 0. The table is searched before the deadline is tested, so
    // there is always at least one look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        if (PipeSocketListening(std::string(path.Text())))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends the instance or client and frees the record, so the pointer is invalid afterwards. Pending
// operations are dropped without setting their events, unlike in CancelIo and DisconnectNamedPipe.
void CloseNamedPipe(NamedPipe *pipe)
{
    if (!pipe)
        return;
    std::shared_ptr<PipeListener> last;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (pipe->fd >= 0)
            close(pipe->fd);
        pipe->fd = -1;
        ClearPendingRead(pipe);
        pipe->pendingConnect = pipe->pendingWrite = nullptr;
        if (pipe->listener) {
            auto &list = pipe->listener->instances;
            list.erase(std::remove(list.begin(), list.end(), pipe), list.end());
            if (list.empty()) {
                // The reference in last keeps the listener alive after the map entry is gone.
                // Erasing the entry under the same lock means a later CreateNamedPipe cannot join
                // a listener that is stopping.
                last = pipe->listener;
                last->stopping = true;
                gListeners.erase(last->path);
            }
        }
    }
    if (last) {
        // Outside the lock, since AcceptLoop needs gMutex to see the stopping flag and a join
        // while holding it would never end. The descriptors are closed only after the join because
        // the thread polls them until then.
        WakeListener(*last);
        if (last->acceptThread.joinable())
            last->acceptThread.join();
        close(last->listenFd);
        close(last->wakeFd);
        // Remove the socket only when it is still ours.
        struct stat st;
        if (lstat(last->path.c_str(), &st) == 0 && st.st_dev == last->dev && st.st_ino == last->ino)
            unlink(last->path.c_str());
    }
    if (pipe->cancelFd >= 0)
        close(pipe->cancelFd);
    delete pipe;
}

}  // namespace plat
