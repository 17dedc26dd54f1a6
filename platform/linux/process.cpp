// Processes, pipes, standard handles and the debugger on Linux.

#include "platform/process.h"
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// glibc 2.36 declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/error.h"
#include "platform/path.h"
#include "platform/signal.h"

#ifndef CLOSE_RANGE_CLOEXEC
// The value is the kernel's own for the flag that makes close_range mark descriptors close-on-exec
// instead of closing them at once. RunChild needs that, because errFd has to stay open until exec.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace plat {

// --- Command lines -------------------------------------------------------------

std::vector<std::string> SplitCommandLine(std::string_view line)
{
    // The program name follows simpler rules than the arguments, so it has its own loop; i carries
    // the position from that loop into the next.
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };

    // The program: quotes switch quoting and are dropped; backslashes are literal.
    // A line that starts with blanks has an empty program name, as in the C runtime.
    {
        std::string word;
        bool quoted = false;
        for (; i < n; ++i) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && blank(c))
                break;
            word.push_back(c);
        }
        words.push_back(std::move(word));
    }

    // Each pass skips blanks and reads one argument. A bare pair of quotes still yields a word, an
    // empty one, because a word is pushed once a non-blank character has been found.
    for (;;) {
        while (i < n && blank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::string word;
        bool quoted = false;
        while (i < n) {
            // Backslashes are counted first because their meaning depends on what follows. Before
            // a quote, two give one backslash and an odd one left over makes the quote literal, so
            // three and a quote give one backslash and a quote. Elsewhere they stand for
            // themselves, as in a\b.
            size_t slashes = 0;
            while (i < n && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < n && line[i] == '"') {
                word.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    word.push_back('"');
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // "" inside quotes is one literal quote, and quoting goes on.
                    word.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            word.append(slashes, '\\');
            // An unclosed quote runs to the end of the line and is not an error.
            if (i >= n || (!quoted && blank(line[i])))
                break;
            word.push_back(line[i]);
            ++i;
        }
        words.push_back(std::move(word));
    }
    // An empty line yields no words, although the first loop has pushed an empty name. A line of
    // blanks keeps that empty name.
    if (words.size() == 1 && words[0].empty() && n == 0)
        words.clear();
    return words;
}

// Reverses the argument rules of SplitCommandLine. A word without blanks or quotes is returned
// unchanged, backslashes included, since they matter only before a quote. An empty word gets a
// pair of quotes, or it would vanish from the line.
std::string QuoteArgument(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(word);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            // The backslashes before a quote are doubled and one more escapes the quote itself:
            // one backslash and a quote come out as three backslashes and a quote.
            out.append(slashes * 2 + 1, '\\');
            out.push_back('"');
        } else {
            out.append(slashes, '\\');
            out.push_back(c);
        }
        slashes = 0;
    }
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

// --- Processes -----------------------------------------------------------------

namespace {

// Accepts a letter and a colon, as in C:\tools, and a leading backslash. ResolveProgram maps such
// names to a local path instead of searching PATH for them.
bool IsWindowsFormProgram(const std::string &name)
{
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return true;
    return !name.empty() && name[0] == '\\';
}

// The regular-file test is needed because directories also carry execute permission. err is
// written only on failure; EACCES means that something was found but cannot be run, which
// ResolveProgram prefers to report over ENOENT.
bool IsExecutableFile(const std::string &path, int *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        *err = EACCES;
        return false;
    }
    return true;
}

// The file that argv[0] names, as execvp would find it; false with errno.
bool ResolveProgram(const std::string &name, std::string &out)
{
    if (name.empty()) {
        errno = ENOENT;
        return false;
    }
    // A name that cannot be converted or mapped counts as not found. The mapped file is not
    // checked here: if it cannot be run, execv fails in the child and SpawnProcess reports that.
    if (IsWindowsFormProgram(name)) {
        WinPath win;
        PosixPath posix;
        if (!WinPath::FromUtf8(name, win) || !MapPath(win, posix)) {
            errno = ENOENT;
            return false;
        }
        out = posix.Text();
        return true;
    }
    if (name.find('/') != std::string::npos) {
        out = name;
        return true;
    }
    const char *pathVar = std::getenv("PATH");
    std::string dirs = pathVar && *pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    int firstErr = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry, from a leading, trailing or doubled colon, means the current directory.
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        int err = 0;
        if (IsExecutableFile(candidate, &err)) {
            out = candidate;
            return true;
        }
        // A file that cannot be run does not end the search, since a later directory may hold one
        // that can. EACCES is remembered for the case that none does.
        if (err == EACCES)
            firstErr = EACCES;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    errno = firstErr;
    return false;
}

// A child that exits by itself keeps its own status, even if Terminate was called. One ended by a
// signal reports the code given to Terminate, or without that call 128 plus the signal number, so
// SIGSEGV (11) gives 139.
uint32_t ExitCodeFrom(const siginfo_t &info, bool terminated, uint32_t terminateCode)
{
    if (info.si_code == CLD_EXITED)
        return static_cast<uint32_t>(info.si_status);
    if (terminated)
        return terminateCode;
    return 128u + static_cast<uint32_t>(info.si_status);
}

// The monotonic clock is not moved by changes to the system time, so the deadlines in Wait hold.
int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The soft limit of open descriptors the process had before it raised it
// (RaiseOpenFileLimit), given back to the programs it starts; 0 while not
// raised.
std::atomic<rlim_t> startSoftFileLimit{0};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const char *path, char *const *argv, const int (&stdFds)[3],
                           const std::vector<int> &inherit, bool detached, int errFd)
{
    ResetSignalsInChild();
    // A new session has no controlling terminal, so a hangup or Ctrl+C on the parent's terminal
    // does not reach the child.
    if (detached)
        setsid();

    // Take copies of the wanted standard handles above the range they go to, so
    // that placing one cannot overwrite the source of another.
    int copies[3];
    for (int i = 0; i < 3; ++i) {
        // A negative entry hands on the parent's handle of the same number. With {-1, 2, 1} the
        // child keeps stdin and gets stdout and stderr exchanged.
        int src = stdFds[i] >= 0 ? stdFds[i] : i;
        copies[i] = fcntl(src, F_DUPFD_CLOEXEC, 3);
    }
    for (int i = 0; i < 3; ++i) {
        // dup2 leaves close-on-exec off on its target, so 0 to 2 survive exec while the copies do
        // not. Where the source was not open, the slot is closed and the program starts without
        // that handle.
        if (copies[i] >= 0)
            dup2(copies[i], i);
        else
            close(i);
    }

    // Everything above the standard handles closes at exec, except what the
    // caller asked to hand on.
    if (close_range(3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback for a kernel that lacks close_range or its flag: mark the descriptors one by
        // one. An unknown or very large limit is cut to 65536 to bound the loop.
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536)
            max = 65536;
        for (int fd = 3; fd < max; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Has to follow the sweep above, which would set the flag again.
    for (int fd : inherit)
        fcntl(fd, F_SETFD, 0);

    // Only ever lowers the soft limit. The hard limit stays, so the program can raise its own soft
    // limit again.
    if (const rlim_t soft = startSoftFileLimit.load()) {
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > soft) {
            files.rlim_cur = soft;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    // Returns only on failure. SpawnProcess reads exactly one int from the pipe, the errno written
    // here.
    execv(path, argv);
    int err = errno;
    ssize_t ignored = write(errFd, &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit would
    // run and flush a second time.
    _exit(127);
}

} // namespace

// Destroying a handle does not stop the process behind it.
ProcessHandle::~ProcessHandle()
{
    Close();
}

ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept
{
    *this = std::move(other);
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    if (this != &other) {
        // Lets go of the process held so far; otherwise its pidfd would leak.
        Close();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        reaped_ = other.reaped_;
        waitOnly_ = other.waitOnly_;
        detached_ = other.detached_;
        terminated_ = other.terminated_;
        terminateCode_ = other.terminateCode_;
        exitCode_ = other.exitCode_;
        // The source must give up the pid and pidfd, or its destructor would close a descriptor
        // and reap a child that now belong to this handle.
        other.pid_ = -1;
        other.pidfd_ = -1;
        other.reaped_ = false;
        other.waitOnly_ = false;
        other.detached_ = false;
        other.exitCode_ = STILL_ACTIVE;
    }
    return *this;
}

// Returns 1 when the exit code is known, 0 while the process runs, and -1 with the last error set.
// A child can be reaped only once, so the result is kept in exitCode_ and reaped_ and later calls
// answer from there.
int ProcessHandle::Reap(bool block)
{
    if (reaped_)
        return 1;
    if (pid_ <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // waitid works only on children, and a process from OpenProcessForWait need not be one.
    if (waitOnly_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    siginfo_t info;
    for (;;) {
        // With WNOHANG and a child still running, waitid succeeds and reports no pid. Clearing
        // info on each try makes the si_pid test below reliable.
        std::memset(&info, 0, sizeof info);
        int flags = WEXITED | (block ? 0 : WNOHANG);
        // The pid serves as a fallback without a pidfd: the number of a child not yet reaped is
        // not given to another process.
        int rc = pidfd_ >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, flags)
                             : waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
        if (rc == 0)
            break;
        if (errno == EINTR)
            continue;
        SetLastErrorFromErrno();
        return -1;
    }
    if (info.si_pid == 0)
        return 0;
    exitCode_ = ExitCodeFrom(info, terminated_, terminateCode_);
    reaped_ = true;
    return 1;
}

// Success means that the process has ended. With a pidfd the child is not reaped here; GetExitCode
// or Close does that. A time of 0 only tests the state.
uint32_t ProcessHandle::Wait(uint32_t milliseconds)
{
    if (reaped_)
        return WAIT_OBJECT_0;
    if (pid_ <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // -1 stands for no deadline. An end time is kept rather than a duration, so a poll cut short
    // by a signal goes on with only the time left.
    const int64_t deadline = milliseconds == INFINITE ? -1 : NowMs() + milliseconds;
    if (pidfd_ < 0) {
        // Without a pidfd: poll the child's state.
        for (;;) {
            uint32_t code;
            if (!GetExitCode(&code))
                return WAIT_FAILED;
            // reaped_ is tested as well because Terminate may have been given the value of
            // STILL_ACTIVE as its code; the number alone would then look like a running process.
            if (code != STILL_ACTIVE || reaped_)
                return WAIT_OBJECT_0;
            if (deadline >= 0 && NowMs() >= deadline)
                return WAIT_TIMEOUT;
            usleep(5000);
        }
    }
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - NowMs();
            // A deadline already past gives 0, so poll still checks once without blocking.
            timeout = left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
        }
        pollfd p{pidfd_, POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        // A pidfd turns readable when its process ends, for other processes as well as children.
        // That is what makes handles from OpenProcessForWait usable here.
        if (rc > 0)
            return WAIT_OBJECT_0;
        if (rc == 0)
            return WAIT_TIMEOUT;
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
    }
}

// Does not block. On failure, as with a wait-only handle, code is left unwritten.
bool ProcessHandle::GetExitCode(uint32_t *code)
{
    int state = Reap(false);
    if (state < 0)
        return false;
    *code = state ? exitCode_ : STILL_ACTIVE;
    return true;
}

// Sends SIGKILL and returns without waiting for the process to end. A reaped child is refused,
// since its pid may by then belong to another process.
bool ProcessHandle::Terminate(uint32_t exitCode)
{
    if (reaped_ || pid_ <= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    int rc = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) : kill(pid_, SIGKILL);
    if (rc != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Recorded only once the signal is sent. Reap passes both fields to ExitCodeFrom, so a child
    // killed here with code 5 reports 5 and not 137 (128 + 9).
    terminated_ = true;
    terminateCode_ = exitCode;
    return true;
}

// Releases the pidfd and, for a child of ours, tries once without blocking to collect its exit
// status. The process itself is not stopped.
void ProcessHandle::Close()
{
    if (pid_ > 0 && !reaped_ && !waitOnly_) {
        // Reap may set the last error. The caller's value is put back below, so an error path can
        // destroy a handle without losing its error code.
        uint32_t saved = GetLastError();
        if (Reap(false) == 0 && detached_) {
            // A detached child outlives its handle (a keeper started for the
            // session): it is reaped when it ends, never left a zombie.
            std::thread([pid = pid_, pidfd = pidfd_] {
                siginfo_t info;
                while ((pidfd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED)
                                   : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) != 0 &&
                       errno == EINTR) {
                }
                if (pidfd >= 0)
                    close(pidfd);
            }).detach();
            // The thread now owns the pidfd. Without this, the close below would take the
            // descriptor away while the thread waits on it.
            pidfd_ = -1;
        }
        SetLastError(saved);
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
}

// On success out holds the running child. On failure out is untouched and the last error gives the
// reason, including a failed exec, which the child reports through errPipe.
bool SpawnProcess(const SpawnOptions &options, ProcessHandle &out)
{
    if (options.argv.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string path;
    if (!ResolveProgram(options.argv[0], path)) {
        SetLastErrorFromErrno(errno);
        return false;
    }

    // Everything the child needs is prepared here: it must not allocate.
    std::vector<char *> argv;
    argv.reserve(options.argv.size() + 1);
    // The pointers lead into the strings of options.argv, so those must stay unchanged until fork
    // has copied them. argv[0] remains as the caller wrote it; only path holds the resolved file.
    for (const std::string &a : options.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int stdFds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};

    int errPipe[2];
    // O_CLOEXEC closes the child's write end when exec succeeds, so the read below gets 0 bytes.
    // After a failed exec it gets the child's errno instead.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        // The closes below may change errno, so it is saved first.
        int err = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        SetLastErrorFromErrno(err);
        return false;
    }
    if (pid == 0)
        RunChild(path.c_str(), argv.data(), stdFds, options.inheritFds, options.detached, errPipe[1]);

    // The parent's own write end must go before the read; while it is open the read would not see
    // the end of file.
    close(errPipe[1]);
    int childErr = 0;
    ssize_t got;
    do {
        got = read(errPipe[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    close(errPipe[0]);
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        // exec failed: reap the child and report why.
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetLastErrorFromErrno(childErr);
        return false;
    }

    ProcessHandle handle;
    handle.pid_ = pid;
    handle.detached_ = options.detached;
    // If this fails the handle holds -1 and works through pid_, with Wait polling the child.
    handle.pidfd_ = pidfd_open(pid, 0);
    if (handle.pidfd_ >= 0)
        fcntl(handle.pidfd_, F_SETFD, FD_CLOEXEC);
    out = std::move(handle);
    return true;
}

// The process need not be a child: Wait works, while GetExitCode fails with ERROR_ACCESS_DENIED.
// There is no fallback to the bare pid, since the number of a foreign process can be reused at any
// time after it ends.
bool OpenProcessForWait(int pid, ProcessHandle &out)
{
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        // An unknown pid gives ERROR_INVALID_PARAMETER, as OpenProcess does on Windows.
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno));
        return false;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    ProcessHandle handle;
    handle.pid_ = pid;
    handle.pidfd_ = pidfd;
    handle.waitOnly_ = true;
    out = std::move(handle);
    return true;
}

bool ShellOpen(const std::string &target)
{
    // The variable names one program, not a command line: it becomes argv[0] whole, with target as
    // the single argument. A true result means that the opener was started, not that it could open
    // the target.
    const char *opener = std::getenv("VESSIX_SHELL_OPEN");
    SpawnOptions options;
    options.argv = {opener && *opener ? opener : "xdg-open", target};
    options.detached = true;
    ProcessHandle handle;
    if (!SpawnProcess(options, handle))
        return false;
    // Nobody waits for the opener: reap it in the background.
    std::thread([h = std::move(handle)]() mutable {
        // Wait only sees the process end; it is Close that reaps it.
        h.Wait(INFINITE);
        h.Close();
    }).detach();
    return true;
}

bool ShellShowInFolder(const std::u16string &path)
{
    PosixPath mapped;
    if (!MapPath(WinPath(path), mapped))
        return false;
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as present and its
    // folder is shown.
    if (lstat(mapped.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const std::string &text = mapped.Text();
    const size_t slash = text.find_last_of('/');
    // /home/a.txt gives /home. For /a.txt the only slash is the first character, and the result is
    // / rather than an empty string.
    const std::string folder = slash == 0 || slash == std::string::npos ? std::string("/") : text.substr(0, slash);
    return ShellOpen(folder);
}

int GetCurrentProcessId()
{
    return static_cast<int>(CurrentProcessId());
}

// Returns the soft limit now in force, UINT64_MAX when there is none, and 0 if it cannot be read.
// When raising fails, the old limit is returned and nothing is recorded.
uint64_t RaiseOpenFileLimit()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    if (files.rlim_cur < files.rlim_max) {
        const rlim_t before = files.rlim_cur;
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) == 0) {
            // The exchange succeeds only while the variable is 0, so a second call cannot replace
            // the limit the process started with.
            rlim_t expected = 0;
            startSoftFileLimit.compare_exchange_strong(expected, before);
        } else {
            files.rlim_cur = before;
        }
    }
    return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
}

bool GetModuleFileName(std::string &out)
{
    std::string buffer(PATH_MAX + 1, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // readlink cuts a long target without an error, so a result that fills the whole buffer may be
    // incomplete and is refused.
    if (static_cast<size_t>(n) >= buffer.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    buffer.resize(static_cast<size_t>(n));
    out = std::move(buffer);
    return true;
}

// Gives the start as a FILETIME, in units of 100 ns since 1601. The kernel counts start times in
// clock ticks since boot, so the boot time from /proc/stat is added.
bool GetProcessCreationTime(int pid, uint64_t *fileTime)
{
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!statFile || !std::getline(statFile, line)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The command name in parentheses may hold blanks: fields are counted after
    // the last ')'. The state is field 3, the start time field 22.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long startTicks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    std::ifstream procStat("/proc/stat");
    unsigned long long bootTime = 0;
    while (std::getline(procStat, line)) {
        if (line.compare(0, 6, "btime ") == 0) {
            bootTime = std::strtoull(line.c_str() + 6, nullptr, 10);
            break;
        }
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (bootTime == 0 || hz <= 0) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    // Whole seconds and leftover ticks are converted apart, which keeps the products small and
    // still counts the part of a second. With hz 100, 12345 ticks give 123 s, or 1230000000 units,
    // plus 45 ticks, or 4500000.
    constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    *fileTime = kUnixEpochAsFileTime + bootTime * 10000000ull +
                startTicks / static_cast<uint64_t>(hz) * 10000000ull +
                startTicks % static_cast<uint64_t>(hz) * 10000000ull / static_cast<uint64_t>(hz);
    return true;
}

// --- Pipes ---------------------------------------------------------------------

bool CreatePipe(int &readFd, int &writeFd)
{
    // Both ends close at exec. To hand one to a child, name it in SpawnOptions as a standard
    // handle or in inheritFds.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    readFd = fds[0];
    writeFd = fds[1];
    return true;
}

// For a non-zero size, 0 means that the writers have closed their end. An empty non-blocking pipe
// gives -1 with the last error set.
int ReadPipe(int fd, void *buffer, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        SetLastErrorFromErrno();
        return -1;
    }
}

// Returns true only when everything is written. After a failure, part of the data may already be
// in the pipe.
bool WritePipe(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // The pipe is non-blocking and full: sleep until there is room instead of
                // spinning. This wait has no time limit.
                pollfd pfd{fd, POLLOUT, 0};
                poll(&pfd, 1, -1);
                continue;
            }
            SetLastErrorFromErrno();
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// May write less than size, so the caller keeps the rest for later; 0 means that a non-blocking
// pipe is full. On a blocking pipe the call can still block.
long WritePipeSome(int fd, const void *data, size_t size)
{
    for (;;) {
        ssize_t n = write(fd, data, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        SetLastErrorFromErrno();
        return -1;
    }
}

bool SetPipeNonBlocking(int fd, bool on)
{
    // The other status flags are read and written back unchanged. O_NONBLOCK belongs to the open
    // file, so duplicates of fd, also in other processes, change with it.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

void ClosePipe(int fd)
{
    if (fd >= 0)
        close(fd);
}

// A negative descriptor leaves its side out. A timeout is not a failure: the result is true with
// both flags false.
bool WaitPipes(int readFd, int writeFd, int timeoutMs, bool *readReady, bool *writeReady)
{
    *readReady = false;
    *writeReady = false;
    pollfd fds[2];
    int count = 0;
    // fds is filled without gaps, so the place of each side has to be remembered; a write end on
    // its own sits at index 0.
    int readIndex = -1, writeIndex = -1;
    if (readFd >= 0) {
        readIndex = count;
        fds[count++] = pollfd{readFd, POLLIN, 0};
    }
    if (writeFd >= 0) {
        writeIndex = count;
        fds[count++] = pollfd{writeFd, POLLOUT, 0};
    }
    int rc;
    do {
        rc = poll(fds, static_cast<nfds_t>(count), timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Hangup and errors count as ready, so that the caller goes on to read or write and meets the
    // end of file or the error there.
    if (readIndex >= 0)
        *readReady = (fds[readIndex].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (writeIndex >= 0)
        *writeReady = (fds[writeIndex].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return true;
}

// --- Standard handles ----------------------------------------------------------

bool StdHandleAttached(int stream)
{
    // F_GETFD fails on a closed descriptor, which is how a stream missing since the start of the
    // process is noticed.
    return stream >= 0 && stream <= 2 && fcntl(stream, F_GETFD) != -1;
}

bool WriteStdHandle(int stream, const void *data, size_t size)
{
    if (!StdHandleAttached(stream)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return WritePipe(stream, data, size);
}

bool StdHandleIsConsole(int stream)
{
    return isatty(stream) == 1;
}

// --- Debugger ------------------------------------------------------------------

bool IsDebuggerPresent()
{
    // The kernel gives the tracing process here, or 0 for none. If the file cannot be read, the
    // answer is no debugger.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 10, "TracerPid:") == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    return false;
}

void OutputDebugString(const char *text)
{
    // Without a stderr the text is dropped, and write errors are ignored.
    if (StdHandleAttached(STD_ERROR)) {
        WritePipe(STD_ERROR, text, std::strlen(text));
        WritePipe(STD_ERROR, "\n", 1);
    }
}

// An attached debugger stops here. Without one, the default action of SIGTRAP ends the process.
void DebugBreak()
{
    raise(SIGTRAP);
}

}  // namespace plat
