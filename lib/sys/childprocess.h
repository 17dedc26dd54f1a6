// Child processes: command-line builders, the process object with its pipes, and
// waiting and reading.
//
// Commands are never run through a shell. A command line is split into words by
// the Windows C runtime's quoting rules and the program is started directly with
// those words, so a value substituted into a command line stays one argument
// and cannot add a command.
//
//   ChildProcessPipe child;
//   StrBuf output;
//   int code = child.Run("zq set ZQDEVEDOZ=pipe:x", StrPtr(), output, e);
#pragma once

#include "lib/support/strbuf.h"

class Error;
class StrArray;

namespace plat {
class ProcessHandle;
}

// A command line being built.
class CommandLine : public StrBuf {
public:
    // Appends a blank when the line is not empty, then the argument: unchanged
    // when it begins with '"' (already quoted), else in double quotes. The first
    // word (the program) is quoted as it is; in later words quotes and the
    // backslashes before them are escaped, so every argument reaches the program
    // unchanged.
    void AddArg(const char *arg);
    void AddArg(const StrPtr &arg);
    // Splits a command string (SplitCommand) and adds each piece with AddArg.
    void AddCmd(const char *command);

    // The split of a command string: the program is everything before the first
    // blank that is followed by '-', '+', '/' or the end of the text (it may hold
    // blanks); from there on every blank separates arguments. Without such a
    // blank the whole text is one argument.
    static void SplitCommand(const char *command, StrArray &words);
};

// A list of arguments (the program first).
class ArgumentList {
public:
    ArgumentList();
    ~ArgumentList();
    ArgumentList(const ArgumentList &) = delete;
    ArgumentList &operator=(const ArgumentList &) = delete;

    void AddArg(const char *arg);
    // Splits as CommandLine::SplitCommand and appends each piece unquoted.
    void AddCmd(const char *command);
    // The command line: the arguments separated by single blanks, each quoted
    // where needed (a blank, a tab, a quote, or empty) so that splitting the line
    // gives the list back.
    void Join(StrBuf &out) const;

    int Count() const;
    const StrArray &Args() const { return *args; }

private:
    StrArray *args;
};

class ChildProcess {
public:
    // Creation kinds. On this platform kinds 2, 3 and 4 give the child its own
    // session (no console of ours); 0 and 1 keep it in ours.
    enum Kind {
        CPK_SHOW = 0,        // standard handles given, handles inherited
        CPK_HIDE = 1,        // hidden window
        CPK_NEWCONSOLE = 2,  // new console, no standard handles given
        CPK_DETACHED = 3,    // no console, standard handles given
        CPK_BACKGROUND = 4,  // no console, new process group, no standard handles given
    };
    // Start flags of the piped start.
    enum StartFlags {
        CPF_HIDE = 2,         // creation kind 1; without it kind 3
        CPF_NOOUTPUT = 4,     // no output pipe: the child writes to our output and error
        CPF_PARENTERROR = 8,  // the child's standard error is ours even with an output pipe
    };

    ChildProcess();
    // Waits for the child unless detached.
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts with kind 0 sharing our standard handles, waits, and returns the
    // exit code; -1 when the start failed.
    int Run(const char *command, Error *e);

    // The piped start: fds[0] receives the read end of the child's output (or
    // -1), fds[1] the write end of its input. Our ends are not inherited by
    // other children. An empty command gives "Missing command!" and starts
    // nothing; on a failed start both descriptors are -1.
    void StartPiped(const char *command, int flags, int fds[2], Error *e);
    void StartCommand(const char *command, int flags, int fds[2], Error *e);
    void StartArgs(const ArgumentList &args, int flags, int fds[2], Error *e);

    // True when there is no child or it has ended within the time.
    bool PollExit(int milliseconds);
    // Waits and returns the exit code (0 without a child, -1 when it cannot be
    // read); the child is then released. A child ended by Terminate gives 1, one
    // ended by a signal 128 plus the signal number.
    int Wait();
    // Ends the child with exit code 1.
    void Terminate();
    // Opens a file or URL with the desktop's default program; marks this object
    // detached. True when that failed ("start" with the path).
    bool OpenWithShell(const char *path, Error *e);

    // The process start: the command line split into words, started with the
    // kind's session and standard handles (-1: ours). False with "Execution
    // Failed" and the command line when the program cannot be started.
    bool CreateProcess(const char *command, int kind, int in, int out, int err, Error *e);

    bool IsDetached() const { return detached; }
    // The child's process id, or -1.
    int GetPid() const;

protected:
    void StartPipedWords(const StrArray &words, const StrPtr &commandLine, int flags, int fds[2], Error *e);
    bool CreateProcessWords(const StrArray &words, const StrPtr &commandLine, int kind, int in, int out,
                            int err, Error *e);

    plat::ProcessHandle *process;  // null without a started child
    bool detached;
};

class ChildProcessPipe : public ChildProcess {
public:
    ChildProcessPipe();
    // Closes the descriptors that are open, then waits unless detached.
    ~ChildProcessPipe() override;

    using ChildProcess::Run;
    using ChildProcess::StartArgs;
    // Piped start with CPF_HIDE into our own descriptors, then FeedAndCollect.
    int Run(const char *command, const StrPtr &input, StrBuf &output, Error *e);
    // Piped starts into our own descriptors (closing any still open), for Write,
    // Read and ReadLine.
    void Start(const char *command, int flags, Error *e);
    void StartArgs(const ArgumentList &args, int flags, Error *e);

    // Writes the whole text to the child's input ("write" / "command").
    void Write(const StrPtr &text, Error *e);
    // With closeWrite, the child's input is closed first. Up to size bytes of
    // output; 0 at its end (the descriptor is then closed); -1 on failure
    // ("read" / "command").
    int Read(char *buffer, int size, Error *e, bool closeWrite = false);
    // The next line of output with its '\n' into line, using buffer to keep what
    // was read beyond it; a last line without '\n' gets one. Returns the length of
    // line: 0 at the end of the output (line empty), -1 after a read failure with
    // nothing left to hand out.
    int ReadLine(StrBuf &line, StrBuf &buffer, Error *e);
    // Writes input to the child while collecting its whole output, at the same
    // time, so a child that fills its output before reading all of its input
    // cannot block either side. Then waits: returns the exit code, or -1 (Error
    // set) when the start or a read failed. A failed write is formatted into the
    // output and the Error cleared. A non-zero exit without output gives the
    // output "no error message"; one trailing line end is removed.
    int FeedAndCollect(const StrPtr &input, StrBuf &output, Error *e);

    int ReadFd() const { return readFd; }
    int WriteFd() const { return writeFd; }
    // Output read but not yet handed out; FeedAndCollect delivers it first.
    StrBuf &ReadAhead() { return readAhead; }

private:
    void CloseWrite();
    void CloseRead();

    int readFd;
    int writeFd;
    StrBuf readAhead;
};
