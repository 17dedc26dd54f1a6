// Processes, pipes, standard handles and the debugger.
//
// Programs are started from an argument vector, never through /bin/sh. A Windows
// command line is first split into words by the C runtime's quoting rules
// (SplitCommandLine), so text substituted into a command line can never start a
// second command. Every descriptor this layer opens is close-on-exec; a child
// receives its three standard handles and only the further descriptors its
// start asks for, at the same numbers. Waits use pidfds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The exit code GetExitCodeProcess reports while a process runs.
inline constexpr uint32_t STILL_ACTIVE = 259;

// Wait results.
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
// (WAIT_TIMEOUT, 258, is in platform/error.h.)

// --- Command lines -------------------------------------------------------------

// Splits a command line into words as the Windows C runtime does for argv:
//   - words are separated by blanks and tabs outside double quotes;
//   - the first word (the program) ends at the first blank or tab outside
//     quotes; quotes in it only switch quoting, backslashes are literal;
//   - in later words, 2n backslashes before '"' give n backslashes and the quote
//     switches quoting; 2n+1 backslashes before '"' give n backslashes and a
//     literal '"'; backslashes elsewhere are literal; inside quotes, "" gives a
//     literal '"'.
// Nothing else is special: ';', '|', '&', '<', '>', '$', '`' and newlines are
// ordinary characters of a word.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Quotes one word so that SplitCommandLine gives it back unchanged (the inverse
// for words after the first): a word without blanks, tabs, newlines or quotes
// that is not empty stays as it is, any other is put in double quotes with the
// backslashes before a quote (and at the end) doubled and each quote escaped.
std::string QuoteArgument(std::string_view word);

// --- Processes -----------------------------------------------------------------

struct SpawnOptions {
    // argv[0] names the program: a path with '/' (or a Windows-form path with a
    // drive or a leading '\', mapped through the drive table) is used as it is,
    // a bare name is searched in PATH.
    std::vector<std::string> argv;
    // The child's standard handles; -1 gives it the parent's own.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Further descriptors the child inherits, at the same numbers.
    std::vector<int> inheritFds;
    // Own session (setsid): no controlling terminal, not in the parent's process
    // group, so a Ctrl-C at the parent's terminal does not reach it.
    bool detached = false;
};

// A started child: its id and a pidfd to wait on. Movable, not copyable; the
// destructor closes the pidfd without waiting (a child not waited for stays a
// zombie until the process ends), except for a detached child that still
// runs: it goes on by itself, so it is reaped in the background when it ends.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    bool IsValid() const { return pid_ > 0; }
    int Pid() const { return pid_; }
    // The pidfd that becomes readable when the process ends (-1 without one),
    // for waits on a process together with other objects.
    int WaitDescriptor() const { return pidfd_; }

    // WAIT_OBJECT_0 once the child has ended, WAIT_TIMEOUT, or WAIT_FAILED with
    // the last error set. Does not reap: the exit code stays readable.
    uint32_t Wait(uint32_t milliseconds);
    // STILL_ACTIVE while the child runs, else its exit code: the status it passed
    // to exit, the code given to Terminate when that ended it, or 128 plus the
    // signal number when a signal ended it. False with the last error set when
    // the child cannot be queried.
    bool GetExitCode(uint32_t *code);
    // Ends the child (SIGKILL); its exit code becomes exitCode. False with the
    // last error set when it has already been reaped.
    bool Terminate(uint32_t exitCode);
    // Reaps the child once it has ended (after Wait) and closes the pidfd; the
    // handle keeps the exit code for GetExitCode.
    void Close();

private:
    friend bool SpawnProcess(const SpawnOptions &options, ProcessHandle &out);
    friend bool OpenProcessForWait(int pid, ProcessHandle &out);

    // 1 reaped (now or before), 0 still running, -1 failed (last error set).
    int Reap(bool block);

    int pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    // Opened by OpenProcessForWait: another's child, never reaped here.
    bool waitOnly_ = false;
    bool detached_ = false;
    bool terminated_ = false;
    uint32_t terminateCode_ = 0;
    uint32_t exitCode_ = STILL_ACTIVE;
};

// Starts a program. False with the last error set: ERROR_FILE_NOT_FOUND (2) for
// a program that does not exist, ERROR_ACCESS_DENIED (5) for one that cannot be
// executed, ERROR_BAD_EXE_FORMAT (193) for one the system cannot run,
// ERROR_INVALID_PARAMETER (87) for an empty argument vector.
bool SpawnProcess(const SpawnOptions &options, ProcessHandle &out);

// Opens a running process of ours for waiting only (the SYNCHRONIZE right): Wait
// tells when it ends; its exit code cannot be read and it is not reaped, as it
// is not our child. False with ERROR_INVALID_PARAMETER (87) when there is no
// such process.
bool OpenProcessForWait(int pid, ProcessHandle &out);

// Opens a file, folder or URL with the desktop's default program (xdg-open, or
// the program named by VESSIX_SHELL_OPEN), started detached and reaped in the
// background. False with the last error set when the opener cannot be started.
bool ShellOpen(const std::string &target);

// Shows a file in the file manager: opens the folder that holds it (the
// desktop's opener cannot select the item itself). `path` is a Windows-form
// path. False with the last error set when the path does not map or names
// nothing (as building the shell's item identifier list of a missing path
// fails), or when the opener cannot be started.
bool ShellShowInFolder(const std::u16string &path);

int GetCurrentProcessId();

// Raises this process's soft limit of open descriptors to its hard limit, as
// long-running services do: each read the process serves holds descriptors
// while its fetch runs, and a few hundred readers at once would exhaust the
// usual soft limit. Programs it starts from then on get the soft limit back
// that it had before (programs built around select() expect no more than
// 1024). The limit it has now; 0 with the last error set when it cannot be
// read.
uint64_t RaiseOpenFileLimit();

// The full path of this program's executable (UTF-8, POSIX form); false with
// the last error set when it cannot be read.
bool GetModuleFileName(std::string &out);

// The creation time of a process as a FILETIME (100 ns units since 1601), read
// from /proc: the system's boot time plus the process's start time in clock
// ticks. The same process always gives the same value. False with
// ERROR_INVALID_PARAMETER (87) when there is no such process.
bool GetProcessCreationTime(int pid, uint64_t *fileTime);

// --- Pipes ---------------------------------------------------------------------

// An anonymous pipe, both ends close-on-exec. False with the last error set.
bool CreatePipe(int &readFd, int &writeFd);
// Up to size bytes; 0 at the end of the data; -1 with the last error set.
// Retries on EINTR.
int ReadPipe(int fd, void *buffer, size_t size);
// Writes all bytes, looping over short writes; false with the last error set
// (ERROR_BROKEN_PIPE, 109, when the reader has gone).
bool WritePipe(int fd, const void *data, size_t size);
// Writes what the pipe takes without blocking: the count (0 when it is full),
// or -1 with the last error set.
long WritePipeSome(int fd, const void *data, size_t size);
bool SetPipeNonBlocking(int fd, bool on);
void ClosePipe(int fd);

// Waits until readFd has data or its end (when readFd is not -1) or writeFd has
// room or its reader has gone (when writeFd is not -1). Returns false with the
// last error set when the wait fails; otherwise the flags tell which is ready
// (neither after a timeout). timeoutMs < 0 waits without limit.
bool WaitPipes(int readFd, int writeFd, int timeoutMs, bool *readReady, bool *writeReady);

// --- Standard handles ----------------------------------------------------------

inline constexpr int STD_INPUT = 0;
inline constexpr int STD_OUTPUT = 1;
inline constexpr int STD_ERROR = 2;

// False when no stream is attached (the descriptor is closed), as a process
// without a console has no standard handles.
bool StdHandleAttached(int stream);
// Writes all bytes to a standard stream; false with the last error set.
bool WriteStdHandle(int stream, const void *data, size_t size);
// True when the standard stream is a terminal.
bool StdHandleIsConsole(int stream);

// --- Debugger ------------------------------------------------------------------

// True when a tracer (a debugger) is attached to this process.
bool IsDebuggerPresent();
// Hands a text to the attached debugger (written to standard error here).
void OutputDebugString(const char *text);
// Stops in the debugger (SIGTRAP).
void DebugBreak();

}  // namespace plat
