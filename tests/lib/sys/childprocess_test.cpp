/*
 * Runs a helper program as a child process and checks how command lines are built and split, how
 * exit codes and output come back, and how pipe ends are handled. Most tests script the child by
 * passing action words, such as writing text or exiting with a code, which are quoted into one
 * command string. Some let Run() do the whole exchange of input, output and waiting. Others start
 * the child and work the pipes themselves, closing the child's input and reading to the end before
 * they wait for it.
 */
#include "lib/sys/childprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "platform/process.h"

namespace childprocess_test {

// The program that plays the child; the macro must expand to a string.
const char *const kHelper = VX_CHILD_HELPER;

std::string Text(const StrPtr &s)
{
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return Text(out);
}

// The helper's command line with the given actions, each added as one argument.
std::string HelperCommand(std::initializer_list<const char *> actions)
{
    // Quoting each word keeps an action's text together, so "to error" reaches the helper as one
    // argument.
    CommandLine line;
    line.AddArg(kHelper);
    for (const char *a : actions)
        line.AddArg(a);
    return Text(line);
}

// The helper's "args" output for a list of arguments.
std::string ArgsOutput(const std::vector<std::string> &args)
{
    // Each argument is written as its size, a colon, its bytes and a newline: "two words" gives
    // 9:two words. The size shows where an argument ends even when it contains a newline itself.
    std::string out;
    for (const std::string &a : args)
        out += std::to_string(a.size()) + ":" + a + "\n";
    return out;
}

// Arguments that a shell or a careless quoting would change. (CommandLine::AddArg
// takes a word that begins with '"' as already quoted, so none does here.)
const std::vector<std::string> kTrickyArgs = {
    "two words", "a\"b", "q\"\"", "back\\slash", "trailing\\", "end\\\"", "$(id)", "`id`",
    "a;b", "x|y", "p&&q", ">out", "<in", "*", "'single'", "tab\there", "100%", "new\nline",
};

TEST(CommandLine, AddCmdAndAddArg)
{
    struct Case {
        const char *command;
        const char *line;
    };
    // In these cases the program name runs up to the first space that is followed by '-', '+', '/'
    // or the end of the text, so names with spaces stay whole. After that each space separates,
    // and a space at the end yields an empty argument.
    const Case cases[] = {
        {"C:\\Program Files\\ed.exe -n file", "\"C:\\Program Files\\ed.exe\" \"-n\" \"file\""},
        {"vi", "\"vi\""},
        {"emacs +12 /tmp/f", "\"emacs\" \"+12\" \"/tmp/f\""},
        {"my editor", "\"my editor\""},
        {"prog ", "\"prog\" \"\""},
    };
    for (const Case &c : cases) {
        CommandLine line;
        line.AddCmd(c.command);
        EXPECT_EQ(Text(line), c.line) << c.command;
    }

    // An argument that is already quoted is added unchanged; later arguments have
    // their quotes and the backslashes before them escaped.
    CommandLine line;
    line.AddArg("C:\\dir\\prog.exe");
    line.AddArg("\"pre quoted\"");
    line.AddArg("a\"b");
    line.AddArg("trail\\");
    // The backslash that ends the last argument is doubled, or it would escape the closing quote.
    EXPECT_EQ(Text(line), "\"C:\\dir\\prog.exe\" \"pre quoted\" \"a\\\"b\" \"trail\\\\\"");
}

TEST(CommandLine, SplitCommand)
{
    struct Case {
        const char *command;
        std::vector<std::string> words;
    };
    // Words are returned unquoted. Once the name has ended, two spaces in a row give an empty word
    // between them, and an empty command gives one empty word, not an empty list.
    const Case cases[] = {
        {"C:\\Program Files\\ed.exe -n file", {"C:\\Program Files\\ed.exe", "-n", "file"}},
        {"code --wait", {"code", "--wait"}},
        {"plain words only", {"plain words only"}},
        {"prog ", {"prog", ""}},
        {"a /x  b", {"a", "/x", "", "b"}},
        {"", {""}},
    };
    for (const Case &c : cases) {
        StrArray words;
        CommandLine::SplitCommand(c.command, words);
        std::vector<std::string> got;
        for (int i = 0; i < words.Count(); ++i)
            got.push_back(Text(*words.Get(i)));
        EXPECT_EQ(got, c.words) << c.command;
    }
}

TEST(ArgumentList, JoinQuotesWhereNeeded)
{
    ArgumentList args;
    args.AddArg("a");
    args.AddArg("b c");
    args.AddArg("d");
    StrBuf line;
    args.Join(line);
    // Unlike CommandLine above, a plain word such as a stays without quotes; only the argument
    // with a space gets them.
    EXPECT_EQ(Text(line), "a \"b c\" d");

    ArgumentList tricky;
    tricky.AddArg("/usr/bin/my prog");
    tricky.AddArg("");
    tricky.AddArg("q\"uote");
    // Joins into the line already used above. The expected text holds the second list alone, so
    // Join() must replace the contents, not append.
    tricky.Join(line);
    EXPECT_EQ(Text(line), "\"/usr/bin/my prog\" \"\" \"q\\\"uote\"");
    // Splitting the joined line must give back the same arguments. The empty one survives only
    // because it was written as a pair of quotes.
    EXPECT_EQ(plat::SplitCommandLine(Text(line)),
              (std::vector<std::string>{"/usr/bin/my prog", "", "q\"uote"}));
}

TEST(ChildProcess, RunReturnsTheExitCode)
{
    Error e;
    ChildProcess child;
    EXPECT_EQ(child.Run(HelperCommand({"exit", "3"}).c_str(), &e), 3);
    EXPECT_FALSE(e.Test());
    // The same object runs a second child, so Run() must leave nothing behind from the first.
    // Without any action the helper exits with 0.
    EXPECT_EQ(child.Run(HelperCommand({}).c_str(), &e), 0);
}

TEST(ChildProcess, BadCommands)
{
    // Empty, blank and null commands are all reported as missing. The cast gives the list a single
    // element type, which a bare nullptr would prevent.
    for (const char *empty : {"", "   ", static_cast<const char *>(nullptr)}) {
        Error e;
        ChildProcess child;
        EXPECT_EQ(child.Run(empty, &e), -1);
        EXPECT_TRUE(e.CheckId(MsgSupp::MissingCommand));
        EXPECT_EQ(Fmt(e), "Missing command!");

        Error pe;
        ChildProcessPipe pipe;
        // Starting from 7 shows that the -1 values below were written by the failed start.
        int fds[2] = {7, 7};
        pipe.StartCommand(empty, ChildProcess::CPF_HIDE, fds, &pe);
        EXPECT_EQ(fds[0], -1);
        EXPECT_EQ(fds[1], -1);
        EXPECT_EQ(Fmt(pe), "Missing command!");
        EXPECT_EQ(pipe.GetPid(), -1);
    }

    const char *missing = "/nonexistent/vx-program -x \"an arg\"";
    Error e;
    ChildProcess child;
    EXPECT_EQ(child.Run(missing, &e), -1);
    // The message quotes the whole command line, arguments included, and not just the program that
    // was not found.
    EXPECT_EQ(Fmt(e), std::string("Execution Failed: ") + missing + ": The system cannot find the file specified.");

    Error pe;
    ChildProcessPipe pipe;
    StrBuf output;
    EXPECT_EQ(pipe.Run(missing, StrPtr("input"), output, &pe), -1);
    EXPECT_TRUE(pe.Test());
    EXPECT_EQ(pipe.ReadFd(), -1);
    EXPECT_EQ(pipe.WriteFd(), -1);
}

TEST(ChildProcessPipe, FeedAndCollectOneMebibyte)
{
    // The pattern repeats every 43 bytes, which does not divide a power of two, so a lost or
    // repeated block of such a size would show as a shift. It runs from '0' to 'Z' and holds no
    // newline, so the trimming of a final line end does not touch it.
    std::string input;
    for (int i = 0; i < (1 << 20); ++i)
        input.push_back(static_cast<char>('0' + i % 43));
    Error e;
    ChildProcessPipe child;
    StrBuf output;
    EXPECT_EQ(child.Run(HelperCommand({"echo"}).c_str(), StrPtr(input.data(), static_cast<int>(input.size())),
                        output, &e),
              0);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(output.Length(), 1 << 20);
    // Compared as a bool so that a failure does not print two mebibytes of text.
    EXPECT_TRUE(Text(output) == input);
}

// The child writes a mebibyte before it reads any input: writing all input
// first would leave both sides blocked on full pipes.
TEST(ChildProcessPipe, FeedAndCollectDoesNotDeadlock)
{
    const std::string input(1 << 20, 'i');
    Error e;
    ChildProcessPipe child;
    StrBuf output;
    EXPECT_EQ(child.Run(HelperCommand({"write", "1048576", "drain", "out", "done"}).c_str(),
                        StrPtr(input.data(), static_cast<int>(input.size())), output, &e),
              0);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    std::string out = Text(output);
    ASSERT_EQ(out.size(), (1u << 20) + std::string("read 1048576\ndone").size());
    EXPECT_EQ(out.substr(0, 52), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
    // The helper reports how many bytes it drained, which proves that the whole input arrived
    // although it was read late.
    EXPECT_EQ(out.substr(1 << 20), "read 1048576\ndone");
}

TEST(ChildProcessPipe, SilentFailureAndSignals)
{
    struct Case {
        std::string command;
        int code;
        const char *output;
    };
    // The escapes reach the helper as a backslash and a letter, and it turns them into line ends.
    // One final line end is removed, "\r\n" included, so "ok\n\n" keeps one newline. A failing
    // child that wrote nothing gets a substitute text, and death by signal 9 counts as 128 + 9 =
    // 137.
    const Case cases[] = {
        {HelperCommand({"exit", "1"}), 1, "no error message"},
        {HelperCommand({"out", "partial\\n", "exit", "2"}), 2, "partial"},
        {HelperCommand({"err", "to error\\r\\n", "exit", "4"}), 4, "to error"},
        {HelperCommand({"signal", "9"}), 128 + SIGKILL, "no error message"},
        {HelperCommand({"out", "ok\\n\\n"}), 0, "ok\n"},
    };
    for (const Case &c : cases) {
        Error e;
        ChildProcessPipe child;
        StrBuf output;
        EXPECT_EQ(child.Run(c.command.c_str(), StrPtr(), output, &e), c.code) << c.command;
        EXPECT_EQ(Text(output), c.output) << c.command;
        // A child that fails is not a failure of Run(): the exit code tells of it and the Error
        // stays clear.
        EXPECT_FALSE(e.Test());
    }
}

TEST(ChildProcessPipe, WriteFailureGoesIntoTheOutput)
{
    // The child exits without reading: the write fails, and the failure is told
    // in the output instead of the Error.
    const std::string input(1 << 20, 'x');
    Error e;
    ChildProcessPipe child;
    StrBuf output;
    EXPECT_EQ(child.Run(HelperCommand({"out", "bye", "exit", "5"}).c_str(),
                        StrPtr(input.data(), static_cast<int>(input.size())), output, &e),
              5);
    EXPECT_FALSE(e.Test());
    // A mebibyte is more than a pipe normally holds, so the write cannot finish unread and must
    // meet the closed end. Its message comes before what the child wrote, and the child's own exit
    // code is still returned.
    EXPECT_EQ(Text(output), "write: command: The pipe has been ended.\nbye");
}

TEST(ChildProcessPipe, ArgumentsReachTheChildUnchanged)
{
    // Through a command line built with AddArg ...
    CommandLine line;
    line.AddArg(kHelper);
    line.AddArg("args");
    for (const std::string &a : kTrickyArgs)
        line.AddArg(a.c_str());
    Error e;
    ChildProcessPipe child;
    StrBuf output;
    EXPECT_EQ(child.Run(Text(line).c_str(), StrPtr(), output, &e), 0);
    // Run() has removed the final newline, so it is put back before comparing.
    EXPECT_EQ(Text(output) + "\n", ArgsOutput(kTrickyArgs));

    // ... and through an argument list.
    ArgumentList args;
    args.AddArg(kHelper);
    args.AddArg("args");
    for (const std::string &a : kTrickyArgs)
        args.AddArg(a.c_str());
    args.AddArg("");
    // CommandLine would take this argument as already quoted and drop the quotes. The list must
    // pass them on as part of the argument.
    args.AddArg("\"quoted\"");
    int fds[2];
    ChildProcessPipe listed;
    listed.StartArgs(args, ChildProcess::CPF_HIDE, fds, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The caller owns both descriptors from StartArgs() and closes each of them itself.
    plat::ClosePipe(fds[1]);
    std::string got;
    char buf[4096];
    int n;
    // Reads until the child closes its end. Waiting first could hang, since a child blocked on a
    // full pipe never exits.
    while ((n = plat::ReadPipe(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    plat::ClosePipe(fds[0]);
    std::vector<std::string> expected = kTrickyArgs;
    expected.push_back("");
    expected.push_back("\"quoted\"");
    EXPECT_EQ(got, ArgsOutput(expected));
    EXPECT_EQ(listed.Wait(), 0);

    // A substituted value cannot add a command: the whole text stays an argument.
    CommandLine injected;
    injected.AddArg(kHelper);
    injected.AddArg("args");
    // The value begins with x, so it is not taken as already quoted: its inner quotes are escaped
    // and the & stays ordinary text.
    injected.AddArg("x\" & touch /tmp/vx-injected & \"");
    ChildProcessPipe third;
    EXPECT_EQ(third.Run(Text(injected).c_str(), StrPtr(), output, &e), 0);
    EXPECT_EQ(Text(output) + "\n", ArgsOutput({"x\" & touch /tmp/vx-injected & \""}));
}

TEST(ChildProcessPipe, ReadLineEndsWithZero)
{
    Error e;
    ChildProcessPipe child;
    const std::string longLine(10000, 'L');
    child.Start(HelperCommand({"out", "first\\n\\nsecond\\n", "out", longLine.c_str(), "out", "\\nlast"}).c_str(),
                ChildProcess::CPF_HIDE, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    child.Read(nullptr, 0, &e, true);  // closes the child's input

    // The buffer carries bytes that were read beyond the current line, so the same one must be
    // passed to each call.
    StrBuf line, buffer;
    // The child ends with "last" and no newline; ReadLine() adds one, so the final line looks like
    // the others. The returned length counts the newline.
    const std::string expected[] = {"first\n", "\n", "second\n", longLine + "\n", "last\n"};
    for (const std::string &want : expected) {
        EXPECT_EQ(child.ReadLine(line, buffer, &e), static_cast<int>(want.size()));
        EXPECT_TRUE(Text(line) == want) << want.substr(0, 20);
    }
    // The end of the output: 0, and again 0, never an endless "\n".
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(child.ReadLine(line, buffer, &e), 0);
        EXPECT_EQ(line.Length(), 0);
    }
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(child.Wait(), 0);

    // Without an output pipe there is nothing to read.
    ChildProcessPipe none;
    EXPECT_EQ(none.ReadLine(line, buffer, &e), 0);
}

TEST(ChildProcessPipe, WriteReadAndCloseInput)
{
    Error e;
    ChildProcessPipe child;
    // The helper echoes until its input ends and only then writes "[end]", so seeing that text
    // proves that the input was closed.
    child.Start(HelperCommand({"echo", "out", "[end]"}).c_str(), ChildProcess::CPF_HIDE, &e);
    ASSERT_FALSE(e.Test());
    child.Write(StrPtr("line one\nline two\n"), &e);
    EXPECT_FALSE(e.Test());
    StrBuf line, buffer;
    EXPECT_EQ(child.ReadLine(line, buffer, &e), 9);
    EXPECT_EQ(Text(line), "line one\n");
    char buf[64];
    // Closing our end of its input lets the child finish.
    std::string rest = Text(buffer);
    int n;
    // Read() does not see what ReadLine() left in buffer, so rest starts with that. The true
    // closes the child's input; without it the helper would wait for more and the loop would not
    // end.
    while ((n = child.Read(buf, sizeof buf, &e, true)) > 0)
        rest.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(rest, "line two\n[end]");
    // At the end of the output both ends are closed. Reading again still gives 0, while writing is
    // reported as an error.
    EXPECT_EQ(child.ReadFd(), -1);
    EXPECT_EQ(child.WriteFd(), -1);
    EXPECT_EQ(child.Read(buf, sizeof buf, &e), 0);
    child.Write(StrPtr("late"), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProcessPipe, StartFlags)
{
    struct Case {
        int flags;
        bool outputPipe;
        const char *collected;
    };
    // The child's error output normally joins its standard output, giving "AB". CPF_PARENTERROR
    // keeps it out, leaving "A", and CPF_NOOUTPUT creates no output pipe, so fds[0] is negative.
    // The input pipe exists in each case.
    const Case cases[] = {
        {ChildProcess::CPF_HIDE, true, "AB"},
        {0, true, "AB"},
        {ChildProcess::CPF_HIDE | ChildProcess::CPF_PARENTERROR, true, "A"},
        {ChildProcess::CPF_HIDE | ChildProcess::CPF_NOOUTPUT, false, ""},
    };
    for (const Case &c : cases) {
        Error e;
        ChildProcessPipe child;
        int fds[2];
        child.StartCommand(HelperCommand({"out", "A", "err", "B"}).c_str(), c.flags, fds, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_GE(fds[1], 0);
        EXPECT_EQ(fds[0] >= 0, c.outputPipe) << c.flags;
        plat::ClosePipe(fds[1]);
        std::string got;
        if (fds[0] >= 0) {
            char buf[64];
            int n;
            while ((n = plat::ReadPipe(fds[0], buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            plat::ClosePipe(fds[0]);
        }
        EXPECT_EQ(got, c.collected) << c.flags;
        EXPECT_EQ(child.Wait(), 0);
    }
}

TEST(ChildProcessPipe, OurPipeEndsStayOutOfOtherChildren)
{
    Error e;
    ChildProcessPipe first;
    first.Start(HelperCommand({"echo"}).c_str(), ChildProcess::CPF_HIDE, &e);
    ASSERT_FALSE(e.Test());
    // The first child is still running here. If a later child inherited our write end, closing our
    // copy would no longer end the first child's input.
    for (int fd : {first.ReadFd(), first.WriteFd()}) {
        ChildProcessPipe probe;
        StrBuf output;
        std::string number = std::to_string(fd);
        EXPECT_EQ(probe.Run(HelperCommand({"fd", number.c_str()}).c_str(), StrPtr(), output, &e), 0);
        EXPECT_EQ(Text(output), "closed") << fd;
    }
}

TEST(ChildProcess, TerminateThenWaitGivesOne)
{
    Error e;
    ChildProcessPipe child;
    child.Start(HelperCommand({"sleep", "30000"}).c_str(), ChildProcess::CPF_HIDE, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_GT(child.GetPid(), 0);
    EXPECT_FALSE(child.PollExit(0));
    EXPECT_FALSE(child.PollExit(20));
    child.Terminate();
    EXPECT_TRUE(child.PollExit(10000));
    // A child ended by Terminate() reports 1, unlike one killed by a signal of its own, which
    // gives 128 plus the signal number.
    EXPECT_EQ(child.Wait(), 1);
    // Reaped: no child left.
    EXPECT_TRUE(child.PollExit(0));
    // Once the child is reaped, waiting again returns 0 at once and PollExit() answers true, so
    // repeated calls do no harm.
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.GetPid(), -1);
}

TEST(ChildProcess, OpenWithShell)
{
    Error e;
    ChildProcess child;
    setenv("VESSIX_SHELL_OPEN", "/nonexistent/opener", 1);
    // A true result goes with an error here, and false means that the opener was started. The
    // variable names the program to use and is unset right after the call, so that other tests do
    // not see it.
    EXPECT_TRUE(child.OpenWithShell("/tmp/some file.txt", &e));
    unsetenv("VESSIX_SHELL_OPEN");
    EXPECT_TRUE(child.IsDetached());
    EXPECT_EQ(Fmt(e), "start: /tmp/some file.txt: The system cannot find the file specified.");

    Error ok;
    ChildProcess opener;
    // The helper itself serves as the opener, with "exit" passed in place of a file name.
    setenv("VESSIX_SHELL_OPEN", kHelper, 1);
    EXPECT_FALSE(opener.OpenWithShell("exit", &ok));
    unsetenv("VESSIX_SHELL_OPEN");
    EXPECT_FALSE(ok.Test());
}

} // namespace childprocess_test
