// Test helpers around files and the command-line tools used as oracles (gzip,
// iconv, md5sum ...): a private temporary directory, whole-file reads and
// writes, and running a tool with its standard streams on files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/process.h"

namespace tooltest {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs a program (searched in PATH) without a shell; its standard input and
// output go to the given files when named. Returns the exit code, or -1 when it
// could not be started.
inline int RunTool(const std::vector<std::string> &argv, const std::string &stdoutPath = "",
                   const std::string &stdinPath = "")
{
    plat::SpawnOptions options;
    options.argv = argv;
    int in = -1;
    int out = -1;
    if (!stdinPath.empty())
        in = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (!stdoutPath.empty())
        out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.stdinFd = in;
    options.stdoutFd = out;
    plat::ProcessHandle child;
    const bool started = plat::SpawnProcess(options, child);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (!started)
        return -1;
    child.Wait(60000);
    uint32_t code = 0;
    if (!child.GetExitCode(&code))
        return -1;
    child.Close();
    return static_cast<int>(code);
}

// The first word of a tool's output for one file ("md5sum f" gives the digest).
inline std::string ToolWord(const std::string &tool, const std::string &file, const std::string &scratch)
{
    if (RunTool({tool, file}, scratch) != 0)
        return "";
    std::string text = ReadFile(scratch);
    return text.substr(0, text.find(' '));
}

// Bytes that compress somewhat but not trivially: lines of words from a small
// pseudo-random generator.
inline std::string SampleText(size_t size, unsigned seed = 1)
{
    static const char *const words[] = {"alpha", "beta", "gamma", "delta", "file", "depot",
                                        "change", "//x/y", "\t", "0123456789"};
    std::string out;
    unsigned x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 10];
        out += ((x >> 8) % 7) ? ' ' : '\n';
    }
    out.resize(size);
    return out;
}

// Bytes that do not compress.
inline std::string SampleBinary(size_t size, unsigned seed = 7)
{
    std::string out(size, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// A temporary directory for one test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-sysfile-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        RunTool({"chmod", "-R", "u+rwx", dir_});
        RunTool({"rm", "-rf", dir_});
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

} // namespace tooltest
