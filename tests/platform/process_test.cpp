/*
 * Exercises the process layer against real children, pipes and temporary files. Command lines are
 * first split and quoted as plain text; the spawn tests then either go through RunCollect, which
 * drains the child's output and returns its exit code, or hold a ProcessHandle themselves to
 * watch, terminate and wait for a live child. The shell tests name a small script in
 * VESSIX_SHELL_OPEN and poll for the file it leaves behind. Closing a standard stream and lowering
 * the descriptor limit affect a whole process, so both happen in the child of a death test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"

namespace process_test {

using plat::ProcessHandle;
using plat::SpawnOptions;

using Words = std::vector<std::string>;

// A command line and the exact words it must split into, program name first. An empty line is
// expected to give no words at all.
struct SplitCase {
    const char *line;
    Words words;
};

TEST(SplitCommandLine, CRuntimeQuotingRules)
{
    // Backslashes count only before a quote: a pair there gives one backslash, and an odd one left
    // over makes the quote literal. So two and a quote give one backslash and open a quoted part,
    // three and a quote give a backslash and a literal quote, while a\\b keeps both. Inside quotes
    // a doubled quote gives one quote. Shell characters are ordinary text, and a newline does not
    // separate words.
    const SplitCase cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog a b", {"prog", "a", "b"}},
        {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -n f", {"C:\\Program Files\\x.exe", "-n", "f"}},
        // Backslashes in the program name are literal, even before a quote.
        {"\"c:\\dir\\\\\" x", {"c:\\dir\\\\", "x"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog", ""}},
        {"prog \\\"a", {"prog", "\"a"}},
        {"prog \\\\\"a b\"", {"prog", "\\a b"}},
        {"prog \\\\\\\"a", {"prog", "\\\"a"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},
        {"prog \"a\\\"b\"", {"prog", "a\"b"}},
        {"prog a;rm -rf x|y&&z", {"prog", "a;rm", "-rf", "x|y&&z"}},
        {"prog $(id) `id` >out <in", {"prog", "$(id)", "`id`", ">out", "<in"}},
        {"prog \"unterminated quote", {"prog", "unterminated quote"}},
        {"prog a\nb", {"prog", "a\nb"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(plat::SplitCommandLine(c.line), c.words) << c.line;
}

TEST(QuoteArgument, RoundTripsThroughSplit)
{
    const char *words[] = {
        "plain", "", "two words", "tab\there", "quote\"inside", "\"", "\"\"", "trailing\\",
        "trailing\\\\", "back\\slash", "slash\\\"quote", "a\\\\\"b", "semi;colon|pipe&amp",
        "$(id) `id` > < *", "new\nline", "'single'", "\\\\server\\share\\",
    };
    for (const char *w : words) {
        // The quoted word has to come second: the program name follows another rule, with literal
        // backslashes, and would not undo the escaping.
        Words split = plat::SplitCommandLine(std::string("prog ") + plat::QuoteArgument(w));
        // A wrong count must stop the test here, since split[1] may not exist.
        ASSERT_EQ(split.size(), 2u) << w;
        EXPECT_EQ(split[1], w);
    }
    // The exact form matters too: a word that needs no quotes stays bare, and an empty one gets a
    // pair, without which it would vanish from the line.
    EXPECT_EQ(plat::QuoteArgument("plain"), "plain");
    EXPECT_EQ(plat::QuoteArgument("a b"), "\"a b\"");
    EXPECT_EQ(plat::QuoteArgument(""), "\"\"");
}

// Runs argv with its output in a pipe; returns the exit code and the output.
uint32_t RunCollect(SpawnOptions options, std::string *output = nullptr)
{
    int readFd, writeFd;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(plat::CreatePipe(readFd, writeFd));
    // The options were passed by value, so the caller can use its own again without a closed
    // descriptor left in them.
    options.stdoutFd = writeFd;
    ProcessHandle child;
    bool started = plat::SpawnProcess(options, child);
    // The parent's write end must go before the read loop. While it is open the pipe never reports
    // its end, and the loop would hang after the child has exited.
    plat::ClosePipe(writeFd);
    EXPECT_TRUE(started) << plat::GetLastError();
    std::string text;
    char buf[4096];
    int n;
    // Output is drained before the wait: a child that writes more than the pipe holds blocks until
    // someone reads, and waiting first would then never finish.
    while ((n = plat::ReadPipe(readFd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    plat::ClosePipe(readFd);
    // Without a child there is nothing to wait for. The value returned lies far above 255, so it
    // cannot pass for the exit code a test expects.
    if (!started)
        return 0xDEAD;
    EXPECT_EQ(child.Wait(plat::INFINITE), plat::WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(child.GetExitCode(&code));
    if (output)
        *output = text;
    return code;
}

TEST(SpawnProcess, ExitCodeAndArgumentsUnchanged)
{
    SpawnOptions options;
    // The name has no slash, so the shell is looked up in PATH.
    options.argv = {"sh", "-c", "exit 7"};
    EXPECT_EQ(RunCollect(options), 7u);

    // Each of these words would change if a shell or a command-line split stood between argv and
    // the child.
    const Words args = {"a b", "\"q\"", "$(id)", ";", "|", "&&", "`x`", "*", "", "new\nline", "\\"};
    // printf repeats its format for each argument, so the brackets show where every word begins
    // and ends; the empty one appears as [].
    options.argv = {"printf", "[%s]"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCollect(options, &out), 0u);
    std::string expected;
    for (const std::string &a : args)
        expected += "[" + a + "]";
    EXPECT_EQ(out, expected);
}

TEST(SpawnProcess, WindowsFormProgramPathMapsThroughTheDriveTable)
{
    // Clears any override of drive C from the environment, so that the default mapping is what
    // gets tested. Exit code 4 then proves that C:\bin\sh reached a working shell.
    unsetenv("VESSIX_DRIVE_C");
    SpawnOptions options;
    options.argv = {"C:\\bin\\sh", "-c", "exit 4"};
    EXPECT_EQ(RunCollect(options), 4u);
}

TEST(SpawnProcess, MissingOrUnrunnableProgram)
{
    ProcessHandle child;
    SpawnOptions options;
    options.argv = {"/nonexistent/vx-no-such-program"};
    EXPECT_FALSE(plat::SpawnProcess(options, child));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    // A bare name that the PATH search does not find gives the same error as a full path that does
    // not exist.
    options.argv = {"vx-no-such-program-in-path"};
    EXPECT_FALSE(plat::SpawnProcess(options, child));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    // The same handle went through both failed starts and must still be unset.
    EXPECT_FALSE(child.IsValid());

    // With no words there is no program to look for, so this is a bad parameter and not a missing
    // file.
    options.argv = {};
    EXPECT_FALSE(plat::SpawnProcess(options, child));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);

    // A file without execute permission cannot be run.
    char path[] = "/tmp/vx-noexec-XXXXXX";
    // mkstemp creates the file with mode 0600. With no execute bit set at all, even root may not
    // run it.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    options.argv = {path};
    EXPECT_FALSE(plat::SpawnProcess(options, child));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    unlink(path);
}

TEST(SpawnProcess, TerminateSetsTheExitCode)
{
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child));
    uint32_t code = 0;
    EXPECT_TRUE(child.GetExitCode(&code));
    // Asking for the code of a running child succeeds and gives STILL_ACTIVE, so success alone
    // does not mean that the child has ended.
    EXPECT_EQ(code, plat::STILL_ACTIVE);
    EXPECT_EQ(child.Wait(20), plat::WAIT_TIMEOUT);
    EXPECT_TRUE(child.Terminate(1));
    EXPECT_EQ(child.Wait(plat::INFINITE), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(child.GetExitCode(&code));
    // The code handed to Terminate is reported, not 128 plus a signal number as for a child killed
    // by other means.
    EXPECT_EQ(code, 1u);
    // Once reaped, it cannot be terminated again; the code stays.
    EXPECT_FALSE(child.Terminate(2));
    EXPECT_TRUE(child.GetExitCode(&code));
    EXPECT_EQ(code, 1u);
}

TEST(SpawnProcess, KilledBySignalGives128PlusSignal)
{
    SpawnOptions options;
    // $$ is the shell's own process id, so the shell kills itself; the sleep is reached only if
    // the signal did not end it. SIGTERM is 15, which makes the expected code 143.
    options.argv = {"sh", "-c", "kill -TERM $$; sleep 5"};
    EXPECT_EQ(RunCollect(options), 128u + SIGTERM);
}

TEST(SpawnProcess, OnlyRequestedDescriptorsAreInherited)
{
    // A descriptor without close-on-exec (as another library might leave one)
    // and one of ours: neither reaches the child unless asked for.
    int leaked = dup(0);
    // Numbers 0 to 2 are the standard streams, which a child has in any case; a probe for one of
    // them would prove nothing.
    ASSERT_GE(leaked, 3);
    int readFd, writeFd;
    ASSERT_TRUE(plat::CreatePipe(readFd, writeFd));

    // Exit code 0 means that the shell sees the descriptor in its own /proc/self/fd, so an
    // inherited descriptor has to arrive under the number it has in the parent.
    auto exists = [](int fd, std::vector<int> inherit) {
        SpawnOptions options;
        std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
        options.argv = {"sh", "-c", probe};
        options.inheritFds = std::move(inherit);
        return RunCollect(options) == 0;
    };
    EXPECT_FALSE(exists(leaked, {}));
    EXPECT_FALSE(exists(readFd, {}));
    EXPECT_TRUE(exists(readFd, {readFd}));
    // Asking for one descriptor must not let others through with it.
    EXPECT_FALSE(exists(leaked, {readFd}));

    // The parent's descriptor keeps its close-on-exec flag.
    EXPECT_EQ(fcntl(readFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(leaked);
    plat::ClosePipe(readFd);
    plat::ClosePipe(writeFd);
}

TEST(SpawnProcess, StandardHandlesAreWiredAsAsked)
{
    int inRead, inWrite;
    ASSERT_TRUE(plat::CreatePipe(inRead, inWrite));
    SpawnOptions options;
    options.argv = {"sh", "-c", "cat; echo err >&2"};
    options.stdinFd = inRead;
    int errRead, errWrite;
    // Standard error gets a pipe apart from the output pipe of RunCollect, so text sent to the
    // wrong stream shows up in one of the two comparisons.
    ASSERT_TRUE(plat::CreatePipe(errRead, errWrite));
    options.stderrFd = errWrite;
    // Six bytes fit in the pipe's buffer, so this write returns although no reader has started
    // yet.
    ASSERT_TRUE(plat::WritePipe(inWrite, "hello\n", 6));
    // cat ends only when the last write end is closed. Left open here, it would keep both the
    // child and RunCollect waiting for ever.
    plat::ClosePipe(inWrite);
    std::string out;
    EXPECT_EQ(RunCollect(options, &out), 0u);
    plat::ClosePipe(inRead);
    plat::ClosePipe(errWrite);
    EXPECT_EQ(out, "hello\n");
    char buf[64];
    // RunCollect has already waited for the child, so its whole error text is in the pipe and one
    // read is enough.
    int n = plat::ReadPipe(errRead, buf, sizeof buf);
    // A failed read gives a negative count, which must not be converted to a size.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0u), "err\n");
    plat::ClosePipe(errRead);
}

TEST(SpawnProcess, DetachedChildHasItsOwnSession)
{
    for (bool detached : {false, true}) {
        SpawnOptions options;
        options.argv = {"sleep", "30"};
        options.detached = detached;
        ProcessHandle child;
        ASSERT_TRUE(plat::SpawnProcess(options, child));
        // A session's id is the process id of its leader. The check comes straight after the
        // start, so the session must be in place when SpawnProcess returns.
        if (detached)
            EXPECT_EQ(getsid(child.Pid()), child.Pid());
        else
            EXPECT_EQ(getsid(child.Pid()), getsid(0));
        EXPECT_TRUE(child.Terminate(1));
        EXPECT_EQ(child.Wait(plat::INFINITE), plat::WAIT_OBJECT_0);
    }
}

// A detached child whose handle is closed while it runs (a keeper started
// for the session, which ends later by itself) is reaped when it ends: no
// zombie stays behind in the starting process.
TEST(SpawnProcess, DetachedChildEndingAfterItsHandleIsReaped)
{
    int in[2];
    // Close-on-exec keeps the write end out of the child. Holding it, the shell would never see
    // its own input end.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    SpawnOptions options;
    options.argv = {"sh", "-c", "read line"};  // ends once its input closes
    options.stdinFd = in[0];
    options.detached = true;
    int pid = -1;
    {
        // The inner scope destroys the handle while the shell still waits for input; the process
        // id is copied out first because it is needed afterwards.
        ProcessHandle child;
        ASSERT_TRUE(plat::SpawnProcess(options, child));
        pid = child.Pid();
    }
    close(in[0]);
    // This was the last write end, so the shell's read now fails and the child ends.
    close(in[1]);
    // Gone from the process table once reaped; a zombie would stay for ever.
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    // Polls every 10 ms for at most 20 seconds, and stops as soon as the entry is gone.
    for (int waited = 0; waited < 20000 && stat(proc.c_str(), &st) == 0; waited += 10)
        usleep(10000);
    EXPECT_NE(stat(proc.c_str(), &st), 0) << "pid " << pid << " is still in the process table";
}

TEST(ProcessCreationTime, StableAndRecent)
{
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(plat::GetProcessCreationTime(plat::GetCurrentProcessId(), &first));
    ASSERT_TRUE(plat::GetProcessCreationTime(plat::GetCurrentProcessId(), &second));
    EXPECT_EQ(first, second);

    // Converts the Unix clock to the scale of the creation times: 10,000,000 units a second, with
    // the constant as the value at the Unix epoch.
    const uint64_t now = 116444736000000000ull + static_cast<uint64_t>(std::time(nullptr)) * 10000000ull;
    EXPECT_LE(first, now + 20000000ull);          // not in the future (2 s of rounding)
    EXPECT_GE(first + 36000ull * 10000000ull, now); // started within the last ten hours

    SpawnOptions options;
    options.argv = {"sleep", "30"};
    ProcessHandle child;
    ASSERT_TRUE(plat::SpawnProcess(options, child));
    uint64_t childTime = 0;
    ASSERT_TRUE(plat::GetProcessCreationTime(child.Pid(), &childTime));
    // Equality is allowed, since the two times may fall into the same step of the clock.
    EXPECT_GE(childTime, first);
    child.Terminate(1);
    child.Wait(plat::INFINITE);

    EXPECT_FALSE(plat::GetProcessCreationTime(0, &first));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    // Lies far above the highest process id Linux hands out, so no running process can match it.
    EXPECT_FALSE(plat::GetProcessCreationTime(0x3FFFFFFF, &first));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

TEST(Pipes, NonBlockingWriteAndWait)
{
    int readFd, writeFd;
    ASSERT_TRUE(plat::CreatePipe(readFd, writeFd));
    ASSERT_TRUE(plat::SetPipeNonBlocking(writeFd, true));
    // Both flags start as the opposite of what is expected, so the call must set each of them.
    bool readable = true, writable = false;
    ASSERT_TRUE(plat::WaitPipes(readFd, writeFd, 0, &readable, &writable));
    EXPECT_FALSE(readable);
    EXPECT_TRUE(writable);

    // Fill the pipe: a non-blocking write then takes nothing.
    std::string block(65536, 'x');
    long total = 0, n;
    // Short writes are fine here; the loop goes on until the pipe takes nothing more. A full pipe
    // must give 0, not a negative count, because it is no error.
    while ((n = plat::WritePipeSome(writeFd, block.data(), block.size())) > 0)
        total += n;
    EXPECT_EQ(n, 0);
    EXPECT_GT(total, 0);
    ASSERT_TRUE(plat::WaitPipes(readFd, writeFd, 0, &readable, &writable));
    EXPECT_TRUE(readable);
    EXPECT_FALSE(writable);

    // Once the reader has gone, writing fails with a broken pipe.
    plat::ClosePipe(readFd);
    // With -1 only the write end is watched. It counts as writable although the reader has gone: a
    // write would not block, and it is the write that then reports the failure.
    ASSERT_TRUE(plat::WaitPipes(-1, writeFd, 0, &readable, &writable));
    EXPECT_TRUE(writable);
    // The failure has to come back as an error code; a SIGPIPE with its default action would end
    // the test program here.
    EXPECT_FALSE(plat::WritePipe(writeFd, "x", 1));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BROKEN_PIPE);
    plat::ClosePipe(writeFd);
}

TEST(StdHandles, ClosedStreamIsNotAttached)
{
    // This style runs the test program afresh for the child, so closing stream 2 there leaves the
    // tests' own stream open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With its error stream closed the child cannot print a reason, so the exit status carries the
    // verdict: 0 only if the stream is not attached, the write failed and the error is the invalid
    // handle.
    EXPECT_EXIT(
        {
            close(2);
            bool attached = plat::StdHandleAttached(plat::STD_ERROR);
            bool wrote = plat::WriteStdHandle(plat::STD_ERROR, "x", 1);
            std::exit(!attached && !wrote && plat::GetLastError() == plat::ERROR_INVALID_HANDLE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(plat::StdHandleAttached(plat::STD_OUTPUT));
    EXPECT_FALSE(plat::StdHandleAttached(7));
}

TEST(Debugger, NoneAttachedToTheTests)
{
    EXPECT_FALSE(plat::IsDebuggerPresent());
}

TEST(ShellOpen, StartsTheOpenerWithTheTarget)
{
    char dir[] = "/tmp/vx-open-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/opener";
    std::string record = std::string(dir) + "/opened";
    int fd = open(script.c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    // The script writes a temporary name and then renames it. A rename within one directory is
    // atomic, so the polling loop never reads a half-written record.
    std::string body = "#!/bin/sh\nprintf '%s' \"$1\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // Must be closed before the script is started: Linux refuses to run a file that is still open
    // for writing.
    close(fd);

    setenv("VESSIX_SHELL_OPEN", script.c_str(), 1);
    EXPECT_TRUE(plat::ShellOpen("https://example.invalid/a b;c"));
    std::string opened;
    // The opener may still be running when ShellOpen returns, so this tries up to 200 times, 10 ms
    // apart, about two seconds in all.
    for (int i = 0; i < 200 && opened.empty(); ++i) {
        if (FILE *f = std::fopen(record.c_str(), "r")) {
            char buf[256];
            size_t n = std::fread(buf, 1, sizeof buf, f);
            opened.assign(buf, n);
            std::fclose(f);
        } else {
            usleep(10000);
        }
    }
    // The blank and the semicolon arrive intact, so the target was passed as one argument and not
    // through a shell.
    EXPECT_EQ(opened, "https://example.invalid/a b;c");

    setenv("VESSIX_SHELL_OPEN", "/nonexistent/opener", 1);
    // An opener that cannot be started is reported by the call itself.
    EXPECT_FALSE(plat::ShellOpen("x"));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    unsetenv("VESSIX_SHELL_OPEN");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(ShellShowInFolder, OpensTheFolderOfAnExistingFileOnly)
{
    char dir[] = "/tmp/vx-show-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/opener";
    const std::string record = std::string(dir) + "/opened";
    int fd = open(script.c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    const std::string body =
        "#!/bin/sh\nprintf '%s' \"$1\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // The blank in the name checks that the folder, too, reaches the opener as a single argument.
    const std::string sub = std::string(dir) + "/sub dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string file = sub + "/a.bin";
    fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    setenv("VESSIX_SHELL_OPEN", script.c_str(), 1);
    // A missing file opens nothing.
    const std::u16string missing = u"/tmp/vx-show-none/missing.bin";
    EXPECT_FALSE(plat::ShellShowInFolder(missing));
    // Neither the file nor its folder exists, so either code is a fair answer.
    EXPECT_TRUE(plat::GetLastError() == plat::ERROR_FILE_NOT_FOUND ||
                plat::GetLastError() == plat::ERROR_PATH_NOT_FOUND);
    // The file's folder, with Windows separators in the given path.
    std::u16string winPath;
    // Turns /tmp/x into \tmp\x. The path is plain ASCII, so widening it char by char is enough.
    for (char c : file)
        winPath += c == '/' ? u'\\' : static_cast<char16_t>(c);
    EXPECT_TRUE(plat::ShellShowInFolder(winPath));
    std::string opened;
    for (int i = 0; i < 200 && opened.empty(); ++i) {
        if (FILE *f = std::fopen(record.c_str(), "r")) {
            char buf[256];
            size_t n = std::fread(buf, 1, sizeof buf, f);
            opened.assign(buf, n);
            std::fclose(f);
        } else {
            usleep(10000);
        }
    }
    // The opener gets the folder without the file name, and in POSIX form again.
    EXPECT_EQ(opened, sub);
    unsetenv("VESSIX_SHELL_OPEN");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// The raise of the soft limit of open descriptors, in a child of the test
// (the limit is the process's; a death test's child, started afresh): from a
// soft limit below the hard one to the hard one, so that descriptors past
// the old soft limit open; a program started afterwards gets the old soft
// limit back. The child writes what it found on its standard error.
void RaiseAndReport(const struct rlimit &files)
{
    std::string text;
    struct rlimit low = files;
    // Lowering the soft limit needs no privilege. The caller has made sure that the hard limit is
    // at least 512, so there is room to raise it again.
    low.rlim_cur = 256;
    // Each step that can fail has its own exit status, so a failed run tells which one it was.
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
        _exit(2);
    const uint64_t raised = plat::RaiseOpenFileLimit();
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    // A comparison prints as 1 or 0. An unlimited soft limit has to be reported as UINT64_MAX.
    text += "reported " + std::to_string(raised == (now.rlim_cur == RLIM_INFINITY ? UINT64_MAX : now.rlim_cur));
    text += ", hard " + std::to_string(now.rlim_cur == files.rlim_max);
    // Asks for the lowest free descriptor from 300 up; under a soft limit of 256 this fails with
    // -1 and prints 0.
    text += ", past 256 " + std::to_string(fcntl(0, F_DUPFD_CLOEXEC, 300) >= 300);
    int out[2];
    if (pipe(out) != 0)
        _exit(3);
    plat::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "ulimit -Sn"};
    options.stdoutFd = out[1];
    plat::ProcessHandle started;
    if (!plat::SpawnProcess(options, started))
        _exit(4);
    close(out[1]);
    started.Wait(plat::INFINITE);
    char buffer[64];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // Drops the newline that ulimit prints: four bytes read, "256" and the newline, leave three. A
    // dash stands for no output.
    text += ", started " + (n > 0 ? std::string(buffer, static_cast<size_t>(n) - 1) : std::string("-"));
    fprintf(stderr, "%s.\n", text.c_str());
    _exit(0);
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOneAndNotForStartedPrograms)
{
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The test needs room above 256 for the raise and above 300 for the descriptor it opens there.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 512)
        GTEST_SKIP() << "the hard limit of open files is too low here: " << files.rlim_max;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaiseAndReport(files), ::testing::ExitedWithCode(0),
                "reported 1, hard 1, past 256 1, started 256\\.");
}

} // namespace process_test
