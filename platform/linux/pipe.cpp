// Named pipes over local stream sockets.
//
// Wire format: on connecting, the server side's accept thread answers every
// client with a 4-byte code (0 = taken by an instance, 231 = busy) before any
// data; then each message is a 4-byte little-endian length followed by the
// payload, in both directions.

#include "platform/pipe.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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
#include "platform/path.h"

namespace plat {

namespace {

// How long a client waits for the server's accept thread to answer.
constexpr int HandshakeTimeoutMs = 10000;

enum class InstanceState { Listening, Connected, Disconnected };

struct Listener;

}  // namespace

class NamedPipe {
public:
    bool server = false;
    bool messageRead = false;
    int fd = -1;
    int cancelFd = -1;  // eventfd that wakes waits of this pipe
    bool cancelled = false;
    InstanceState state = InstanceState::Listening;
    std::shared_ptr<Listener> listener;

    // Received bytes not yet handed out, starting at a payload byte of the current
    // message (when current > 0) or at a length prefix.
    std::string raw;
    size_t current = 0;  // payload bytes of the current message not yet received or handed out
    bool inMessage = false;
    bool eof = false;
};

namespace {

struct Listener {
    std::string name;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    int listenFd = -1;
    int wakeFd = -1;
    int maxInstances = 1;
    std::vector<NamedPipe *> instances;
    std::thread acceptThread;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::map<std::string, std::shared_ptr<Listener>> gListeners;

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

void PutLength(char *out, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char *in)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(in[i]);
    return n;
}

bool SendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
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

bool PeerIsUs(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid();
}

void AcceptLoop(std::shared_ptr<Listener> listener)
{
    for (;;) {
        struct pollfd fds[2] = {{listener->listenFd, POLLIN, 0}, {listener->wakeFd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listener->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The default access of a pipe is its owner's.
        if (!PeerIsUs(fd)) {
            close(fd);
            continue;
        }
        char code[4];
        std::lock_guard<std::mutex> lock(gMutex);
        NamedPipe *taker = nullptr;
        for (NamedPipe *instance : listener->instances) {
            if (instance->state == InstanceState::Listening && instance->fd < 0) {
                taker = instance;
                break;
            }
        }
        PutLength(code, taker ? 0 : ERROR_PIPE_BUSY);
        if (!SendAll(fd, code, 4) || !taker) {
            close(fd);
            continue;
        }
        taker->fd = fd;
        taker->state = InstanceState::Connected;
        taker->raw.clear();
        taker->current = 0;
        taker->inMessage = false;
        taker->eof = false;
        gChanged.notify_all();
    }
}

// Takes a pending cancellation (gMutex held): one cancel ends one wait.
void ConsumeCancel(NamedPipe *pipe)
{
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
            int r = poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                SetLastErrorFromErrno();
                return false;
            }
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
    if (pipe->inMessage || pipe->raw.size() < 4)
        return pipe->inMessage;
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

bool PipeDirectory(PosixPath &out)
{
    std::string dir;
    const char *env = std::getenv("VESSIX_PIPE_DIR");
    if (env && env[0] == '/') {
        dir = env;
    } else {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/') {
            dir = std::string(runtime) + "/vessix-pipes";
        } else {
            PosixPath base("/tmp/vessix-" + std::to_string(geteuid()));
            if (!EnsurePrivateDirectory(base))
                return false;
            dir = base.Text() + "/pipes";
        }
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    PosixPath path(dir);
    if (!EnsurePrivateDirectory(path))
        return false;
    out = path;
    return true;
}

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
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    out = PosixPath(path);
    return true;
}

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

    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gListeners.find(path.Text());
    if (found != gListeners.end()) {
        std::shared_ptr<Listener> listener = found->second;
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
        listener->instances.push_back(pipe.get());
        return pipe.release();
    }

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
    std::memcpy(addr.sun_path, path.c_str(), path.Text().size());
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
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return fail(ERROR_ACCESS_DENIED, fd);
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            return fail(Win32FromErrno(errno), fd);
    }
    chmod(path.c_str(), 0600);
    if (listen(fd, 64) != 0) {
        unlink(path.c_str());
        return fail(Win32FromErrno(errno), fd);
    }
    auto listener = std::make_shared<Listener>();
    listener->name = std::string(pipeName);
    listener->path = path.Text();
    listener->listenFd = fd;
    listener->maxInstances = options.maxInstances;
    struct stat st;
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
    listener->instances.push_back(pipe.get());
    pipe->listener = listener;
    gListeners[path.Text()] = listener;
    listener->acceptThread = std::thread(AcceptLoop, listener);
    return pipe.release();
}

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
    pipe->state = InstanceState::Listening;
    auto ready = [&] { return pipe->fd >= 0 || pipe->cancelled; };
    if (timeoutMs < 0) {
        gChanged.wait(lock, ready);
    } else if (!gChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    if (pipe->fd < 0) {
        ConsumeCancel(pipe);
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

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
    pipe->state = InstanceState::Disconnected;
    pipe->raw.clear();
    pipe->current = 0;
    pipe->inMessage = false;
    pipe->eof = false;
    return true;
}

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
        ssize_t n = recv(fd, code + got, 4 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(ERROR_PIPE_BUSY);
        got += static_cast<size_t>(n);
    }
    uint32_t answer = GetLength(code);
    if (answer != 0)
        return fail(answer);

    NamedPipe *pipe = new NamedPipe;
    pipe->fd = fd;
    pipe->state = InstanceState::Connected;
    pipe->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe->cancelFd < 0) {
        uint32_t err = Win32FromErrno(errno);
        delete pipe;
        return fail(err);
    }
    return pipe;
}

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
        while (size > *done) {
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

bool WriteNamedPipe(NamedPipe *pipe, const void *data, size_t size)
{
    if (!CheckConnected(pipe))
        return false;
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
        size_t here = std::min(pipe->current, pipe->raw.size());
        total += here;
        left = pipe->current;
        pos = here;
        first = false;
    }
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

bool CancelNamedPipe(NamedPipe *pipe)
{
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    pipe->cancelled = true;
    uint64_t one = 1;
    if (write(pipe->cancelFd, &one, sizeof(one)) < 0) {
        // A full counter still wakes the waiter.
    }
    gChanged.notify_all();
    return true;
}

void CloseNamedPipe(NamedPipe *pipe)
{
    if (!pipe)
        return;
    std::shared_ptr<Listener> last;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (pipe->fd >= 0)
            close(pipe->fd);
        pipe->fd = -1;
        if (pipe->listener) {
            auto &list = pipe->listener->instances;
            list.erase(std::remove(list.begin(), list.end(), pipe), list.end());
            if (list.empty()) {
                last = pipe->listener;
                gListeners.erase(last->path);
            }
        }
    }
    if (last) {
        uint64_t one = 1;
        if (write(last->wakeFd, &one, sizeof(one)) < 0) {
            // The thread also ends when the socket closes below.
        }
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
