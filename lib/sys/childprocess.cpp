// Child processes.

#include "lib/sys/childprocess.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "platform/error.h"
#include "platform/process.h"

namespace {

// Quotes a later word so that the C runtime's argv rules give it back unchanged.
void AppendQuoted(StrBuf &out, const StrPtr &word)
{
    out << '"';
    // Backslashes are held back until the next character shows what they mean: they count as
    // escapes only in front of a double quote.
    int slashes = 0;
    for (int i = 0; i < word.Length(); ++i) {
        char c = word[i];
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            // Each held backslash is doubled and one more escapes the quote itself, so one
            // backslash before a quote becomes three and then the quote.
            for (int k = 0; k < slashes * 2 + 1; ++k)
                out << '\\';
        } else {
            for (int k = 0; k < slashes; ++k)
                out << '\\';
        }
        out << c;
        slashes = 0;
    }
    // The closing quote follows directly, so trailing backslashes are doubled too; otherwise a
    // word ending in a backslash would escape that quote and run into the next word.
    for (int k = 0; k < slashes * 2; ++k)
        out << '\\';
    out << '"';
}

// The program word: quotes only switch quoting there and backslashes are
// literal, so it is wrapped as it is.
void AppendProgram(StrBuf &out, const StrPtr &word, bool always)
{
    // An empty program word must be quoted, or it would vanish from the line and the first
    // argument would be taken for the program.
    bool needsQuotes = always || word.Length() == 0;
    for (int i = 0; !needsQuotes && i < word.Length(); ++i)
        needsQuotes = word[i] == ' ' || word[i] == '\t';
    if (needsQuotes)
        out << '"' << word << '"';
    else
        out << word;
}

std::vector<std::string> ToVector(const StrArray &words)
{
    std::vector<std::string> argv;
    argv.reserve(static_cast<size_t>(words.Count()));
    for (int i = 0; i < words.Count(); ++i) {
        const StrBuf *w = words.Get(i);
        argv.emplace_back(w->Text(), static_cast<size_t>(w->Length()));
    }
    return argv;
}

// Appends to words without clearing it; a null command is split as empty text.
void SplitWindowsLine(const char *command, StrArray &words)
{
    for (const std::string &w : plat::SplitCommandLine(command ? command : ""))
        words.Put()->Set(w.data(), static_cast<int>(w.size()));
}

bool IsBlankText(const char *command)
{
    if (!command)
        return true;
    for (const char *p = command; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

} // namespace

// --- CommandLine ---------------------------------------------------------------

void CommandLine::AddArg(const char *arg)
{
    AddArg(StrPtr(arg ? arg : ""));
}

void CommandLine::AddArg(const StrPtr &arg)
{
    // Must be taken before the blank is appended, because the length also decides below whether
    // this word is the program.
    const bool first = Length() == 0;
    if (!first)
        *this << ' ';
    // A leading double quote marks the argument as already quoted, so it is copied without any
    // escaping; the caller answers for its closing quote and inner escapes.
    if (arg.Length() > 0 && arg[0] == '"')
        *this << arg;
    else if (first)
        AppendProgram(*this, arg, true);
    else
        AppendQuoted(*this, arg);
}

// Appends the pieces to words. For example, "my prog -x a" gives "my prog", "-x" and "a", while
// "prog file" stays one word because its blank is followed by none of the marker characters.
void CommandLine::SplitCommand(const char *command, StrArray &words)
{
    const char *text = command ? command : "";
    const int length = static_cast<int>(std::strlen(text));

    int split = -1;
    for (int i = 0; i < length; ++i) {
        if (text[i] != ' ')
            continue;
        char next = text[i + 1];
        if (next == '-' || next == '+' || next == '/' || next == '\0') {
            split = i;
            break;
        }
    }
    if (split < 0) {
        words.Put()->Set(text, length);
        return;
    }
    words.Put()->Set(text, split);
    int start = split + 1;
    // Runs one step past the last character so that the final piece is stored as well. Adjacent
    // blanks are not merged: "p -a  b" gives "p", "-a", an empty word and "b".
    for (int i = start; i <= length; ++i) {
        if (i == length || text[i] == ' ') {
            words.Put()->Set(text + start, i - start);
            start = i + 1;
        }
    }
}

// Each piece passes through AddArg, so "zq -a b" is added to an empty line as "zq" "-a" "b", with
// all three words in quotes.
void CommandLine::AddCmd(const char *command)
{
    StrArray words;
    SplitCommand(command, words);
    for (int i = 0; i < words.Count(); ++i)
        AddArg(*words.Get(i));
}

// --- ArgumentList --------------------------------------------------------------

ArgumentList::ArgumentList() : args(new StrArray) {}

ArgumentList::~ArgumentList()
{
    delete args;
}

void ArgumentList::AddArg(const char *arg)
{
    args->Put()->Set(arg ? arg : "");
}

void ArgumentList::AddCmd(const char *command)
{
    CommandLine::SplitCommand(command, *args);
}

int ArgumentList::Count() const
{
    return args->Count();
}

void ArgumentList::Join(StrBuf &out) const
{
    out.Clear();
    for (int i = 0; i < args->Count(); ++i) {
        const StrBuf &word = *args->Get(i);
        if (i == 0) {
            AppendProgram(out, word, false);
            continue;
        }
        out << ' ';
        std::string quoted = plat::QuoteArgument(std::string_view(word.Text(), static_cast<size_t>(word.Length())));
        out.Append(quoted.data(), static_cast<int>(quoted.size()));
    }
    // StartPipedWords scans this line as a C string when StartArgs hands it over, so it has to end
    // in a null character.
    out.Terminate();
}

// --- ChildProcess --------------------------------------------------------------

ChildProcess::ChildProcess() : process(nullptr), detached(false) {}

ChildProcess::~ChildProcess()
{
    // Wait also releases the handle and nulls it, so the delete below has work to do only for a
    // detached object.
    if (!detached)
        Wait();
    delete process;
}

int ChildProcess::GetPid() const
{
    return process ? process->Pid() : -1;
}

bool ChildProcess::CreateProcessWords(const StrArray &words, const StrPtr &commandLine, int kind, int in,
                                      int out, int err, Error *e)
{
    plat::SpawnOptions options;
    options.argv = ToVector(words);
    // Kinds that give no standard handles leave the child without our streams.
    const bool noStdHandles = kind == CPK_NEWCONSOLE || kind == CPK_BACKGROUND;
    options.stdinFd = noStdHandles ? -1 : in;
    options.stdoutFd = noStdHandles ? -1 : out;
    options.stderrFd = noStdHandles ? -1 : err;
    options.detached = kind == CPK_NEWCONSOLE || kind == CPK_DETACHED || kind == CPK_BACKGROUND;

    plat::ProcessHandle *handle = new plat::ProcessHandle;
    if (options.argv.empty()) {
        // No start was attempted, so the platform error is set by hand to give the SysError call
        // below a cause to report.
        plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
    } else if (plat::SpawnProcess(options, *handle)) {
        // The earlier handle is dropped only once the new child runs; a failed start leaves it in
        // place. It is released without waiting for that child.
        delete process;
        process = handle;
        return true;
    }
    delete handle;
    e->SysError("Execution Failed", commandLine);
    return false;
}

bool ChildProcess::CreateProcess(const char *command, int kind, int in, int out, int err, Error *e)
{
    StrArray words;
    SplitWindowsLine(command, words);
    return CreateProcessWords(words, StrPtr(command ? command : ""), kind, in, out, err, e);
}

int ChildProcess::Run(const char *command, Error *e)
{
    // Tested here because CreateProcess would report a blank command as a failed execution rather
    // than as a missing command.
    if (IsBlankText(command)) {
        e->Set(MsgSupp::MissingCommand);
        return -1;
    }
    if (!CreateProcess(command, CPK_SHOW, -1, -1, -1, e))
        return -1;
    return Wait();
}

void ChildProcess::StartPipedWords(const StrArray &words, const StrPtr &commandLine, int flags, int fds[2],
                                   Error *e)
{
    // Set before anything can fail, so every early return leaves both descriptors at -1.
    fds[0] = -1;
    fds[1] = -1;
    if (words.Count() == 0 || IsBlankText(commandLine.Text())) {
        e->Set(MsgSupp::MissingCommand);
        return;
    }

    int inRead = -1, inWrite = -1;
    if (!plat::CreatePipe(inRead, inWrite)) {
        e->SysError("pipe", "");
        return;
    }
    int outRead = -1, outWrite = -1;
    if (!(flags & CPF_NOOUTPUT) && !plat::CreatePipe(outRead, outWrite)) {
        e->SysError("pipe", "");
        plat::ClosePipe(inRead);
        plat::ClosePipe(inWrite);
        return;
    }
    // By default the child's error stream shares the output pipe, so both texts arrive
    // interleaved. With CPF_NOOUTPUT outWrite is still -1, and the error stream is then ours as
    // well.
    int childErr = (flags & CPF_PARENTERROR) ? -1 : outWrite;

    bool started = CreateProcessWords(words, commandLine, (flags & CPF_HIDE) ? CPK_HIDE : CPK_DETACHED, inRead,
                                      outWrite, childErr, e);
    // The child's ends are the child's alone now.
    plat::ClosePipe(inRead);
    // If this copy of the write end stayed open, reading the output would never reach its end,
    // even after the child has exited.
    plat::ClosePipe(outWrite);
    if (!started) {
        plat::ClosePipe(inWrite);
        plat::ClosePipe(outRead);
        return;
    }
    fds[0] = outRead;
    fds[1] = inWrite;
}

void ChildProcess::StartPiped(const char *command, int flags, int fds[2], Error *e)
{
    StrArray words;
    // A blank command leaves words empty, which StartPipedWords reports as a missing command.
    if (!IsBlankText(command))
        SplitWindowsLine(command, words);
    StartPipedWords(words, StrPtr(command ? command : ""), flags, fds, e);
}

void ChildProcess::StartCommand(const char *command, int flags, int fds[2], Error *e)
{
    StartPiped(command, flags, fds, e);
}

void ChildProcess::StartArgs(const ArgumentList &args, int flags, int fds[2], Error *e)
{
    // The words go to the program as they are; the joined line names the command
    // in messages.
    StrBuf line;
    args.Join(line);
    // The empty program is caught here because Join writes it as a pair of quotes, which the blank
    // test in StartPipedWords would not recognise as empty.
    if (args.Count() == 0 || args.Args().Get(0)->Length() == 0) {
        fds[0] = -1;
        fds[1] = -1;
        e->Set(MsgSupp::MissingCommand);
        return;
    }
    StartPipedWords(args.Args(), line, flags, fds, e);
}

// Only looks at the child and keeps the handle, so Wait can still collect the exit code
// afterwards. A negative time waits without limit.
bool ChildProcess::PollExit(int milliseconds)
{
    if (!process)
        return true;
    uint32_t waited = process->Wait(milliseconds < 0 ? plat::INFINITE : static_cast<uint32_t>(milliseconds));
    if (waited == plat::WAIT_FAILED)
        return false;
    uint32_t code;
    if (!process->GetExitCode(&code))
        return false;
    // A wait that ran out of time also gets here; the code then still says the child is active,
    // and the result is false.
    return code != plat::STILL_ACTIVE;
}

int ChildProcess::Wait()
{
    if (!process)
        return 0;
    int result = -1;
    uint32_t code;
    if (process->Wait(plat::INFINITE) == plat::WAIT_OBJECT_0 && process->GetExitCode(&code) &&
        code != plat::STILL_ACTIVE)
        result = static_cast<int>(code);
    // The handle is gone after the first call, so a second Wait returns 0 and not the earlier exit
    // code, and GetPid returns -1.
    delete process;
    process = nullptr;
    return result;
}

void ChildProcess::Terminate()
{
    // The handle stays, so Wait is still needed to collect the exit code and release the child.
    if (process)
        process->Terminate(1);
}

bool ChildProcess::OpenWithShell(const char *path, Error *e)
{
    // Set before the attempt and kept even if it fails; from then on the destructor no longer
    // waits for a child.
    detached = true;
    if (plat::ShellOpen(path ? path : ""))
        return false;
    e->SysError("start", path ? path : "");
    return true;
}

// --- ChildProcessPipe ----------------------------------------------------------

ChildProcessPipe::ChildProcessPipe() : readFd(-1), writeFd(-1) {}

ChildProcessPipe::~ChildProcessPipe()
{
    // Both pipes are closed before the base destructor waits. A child reading its input then sees
    // the end of it, and one blocked on a full output pipe is released, so neither can hold up the
    // wait.
    CloseWrite();
    CloseRead();
}

void ChildProcessPipe::CloseWrite()
{
    if (writeFd >= 0) {
        plat::ClosePipe(writeFd);
        writeFd = -1;
    }
}

void ChildProcessPipe::CloseRead()
{
    if (readFd >= 0) {
        plat::ClosePipe(readFd);
        readFd = -1;
    }
}

int ChildProcessPipe::Run(const char *command, const StrPtr &input, StrBuf &output, Error *e)
{
    // A failed start needs no test here: FeedAndCollect returns -1 at once when e is set.
    Start(command, CPF_HIDE, e);
    return FeedAndCollect(input, output, e);
}

void ChildProcessPipe::Start(const char *command, int flags, Error *e)
{
    // The descriptors are about to be overwritten, so any left from an earlier start are closed
    // first to keep them from leaking.
    CloseWrite();
    CloseRead();
    int fds[2];
    StartPiped(command, flags, fds, e);
    readFd = fds[0];
    writeFd = fds[1];
}

void ChildProcessPipe::StartArgs(const ArgumentList &args, int flags, Error *e)
{
    CloseWrite();
    CloseRead();
    int fds[2];
    ChildProcess::StartArgs(args, flags, fds, e);
    readFd = fds[0];
    writeFd = fds[1];
}

void ChildProcessPipe::Write(const StrPtr &text, Error *e)
{
    if (writeFd < 0) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("write", "command");
        return;
    }
    if (!plat::WritePipe(writeFd, text.Text(), static_cast<size_t>(text.Length())))
        e->SysError("write", "command");
}

int ChildProcessPipe::Read(char *buffer, int size, Error *e, bool closeWrite)
{
    // Lets a child that reads its input to the end before answering get going; without this the
    // read could wait forever.
    if (closeWrite)
        CloseWrite();
    // A read of nothing is not the end of the output.
    if (readFd < 0 || size <= 0)
        return 0;
    int n = plat::ReadPipe(readFd, buffer, static_cast<size_t>(size));
    if (n < 0) {
        e->SysError("read", "command");
        return -1;
    }
    // The closed descriptor records the end of the output: later reads return 0, and the loops in
    // ReadLine and FeedAndCollect stop on it.
    if (n == 0)
        CloseRead();
    return n;
}

int ChildProcessPipe::ReadLine(StrBuf &line, StrBuf &buffer, Error *e)
{
    constexpr int kChunk = 4096;
    bool failed = false;
    for (;;) {
        // Searches by length, since output may contain null characters. With "ab", a newline and
        // "cd" in the buffer, take is 3, line gets "ab" with its newline, and "cd" stays for the
        // next call.
        if (const void *nl = std::memchr(buffer.Text(), '\n', static_cast<size_t>(buffer.Length()))) {
            int take = static_cast<int>(static_cast<const char *>(nl) - buffer.Text()) + 1;
            line.Set(buffer.Text(), take);
            // The remainder goes through a separate buffer because its source lies inside the
            // buffer being replaced.
            StrBuf rest;
            rest.Set(buffer.Text() + take, buffer.Length() - take);
            buffer.Set(rest);
            return line.Length();
        }
        if (readFd < 0)
            break;
        const int held = buffer.Length();
        char *room = buffer.Alloc(kChunk);
        int n = Read(room, kChunk, e);
        // Keeps only what was really read: with 10 bytes held and 100 read, the length becomes 110
        // and the rest of the chunk is dropped. After a failure it returns to 10.
        buffer.SetLength(held + (n > 0 ? n : 0));
        buffer.Terminate();
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
    }

    // The end of the output: hand out a last line that lacks its '\n', then 0.
    if (buffer.Length() == 0) {
        line.Clear();
        line.Terminate();
        // After a failed read, text still held is handed out first as a last line; -1 is returned
        // only when the buffer is empty, though e is already set in both cases.
        return failed ? -1 : 0;
    }
    line.Set(buffer);
    line << '\n';
    buffer.Clear();
    buffer.Terminate();
    return line.Length();
}

int ChildProcessPipe::FeedAndCollect(const StrPtr &input, StrBuf &output, Error *e)
{
    if (e->Test())
        return -1;

    output.Clear();
    output.Terminate();
    if (readAhead.Length()) {
        output << readAhead;
        readAhead.Clear();
        readAhead.Terminate();
    }

    // Write failures are kept apart from e, so that a child which stops reading its input early
    // still has its output collected and its exit code returned.
    StrBuf writeFailure;
    const char *pending = input.Text();
    size_t left = static_cast<size_t>(input.Length());
    // With nothing to send, the input is closed at once so that the child sees its end.
    if (left == 0 || writeFd < 0)
        CloseWrite();
    else
        plat::SetPipeNonBlocking(writeFd, true);

    char chunk[65536];
    // Runs until both ends are closed: the input once all is sent or a write fails, the output
    // when Read meets its end.
    while (readFd >= 0 || writeFd >= 0) {
        bool readable = false, writable = false;
        if (!plat::WaitPipes(readFd, writeFd, -1, &readable, &writable)) {
            e->SysError("read", "command");
            CloseWrite();
            return -1;
        }
        if (writable) {
            long n = plat::WritePipeSome(writeFd, pending, left);
            if (n < 0) {
                Error failure;
                failure.SysError("write", "command");
                failure.Fmt(&writeFailure, Error::EF_NEWLINE);
                CloseWrite();
            } else {
                // A non-blocking write may take only part of the text. If 65536 of 100000 bytes
                // are accepted, 34464 remain for the next round.
                pending += n;
                left -= static_cast<size_t>(n);
                if (left == 0)
                    CloseWrite();
            }
        }
        if (readable) {
            int n = Read(chunk, sizeof chunk, e);
            if (n < 0) {
                CloseWrite();
                return -1;
            }
            output.Append(chunk, n);
        }
    }

    // Placed ahead of the child's own output and before the test below, so a write failure counts
    // as output and suppresses the "no error message" text.
    if (writeFailure.Length()) {
        writeFailure << output;
        output.Set(writeFailure);
    }

    // Waiting comes last, when the output has been drained; a child still blocked on a full pipe
    // would never exit.
    int code = Wait();
    if (code != 0 && output.Length() == 0)
        output.Set("no error message");
    output.StripNewline();
    return code;
}
