// The real program serving a workspace as a user runs it: installed into a
// package store of a temporary folder and started from there on the
// offscreen platform, the test server started as its own process on
// loopback, and the workspace's placeholders made by a real sync through the
// program's pipe. Shared by the host tests that stop the program under load
// and by the long run under bench/, which also reads the program's figures
// (memory, threads, descriptors, CPU) from /proc.
//
// Everything the program touches lives in the folder: the caller sets the
// environment with Environment() before anything is started.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/package.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace servedprogram {

constexpr char kPipe[] = "\\\\.\\pipe\\local\\Vessix";

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls until the condition holds; false after the time.
inline bool WaitFor(const std::function<bool()> &condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The variables that keep the program, its client and the server inside
// `dir` (whose folders runtime/, ws/ and friends it makes).
inline std::vector<std::pair<std::string, std::string>> Environment(const std::string &dir)
{
    ::mkdir((dir + "/runtime").c_str(), 0700);
    ::mkdir((dir + "/ws").c_str(), 0755);
    return {{"HOME", dir},
            {"TMPDIR", dir},
            {"VESSIX_REGISTRY_DIR", dir + "/registry"},
            {"VESSIX_PIPE_DIR", dir + "/pipes"},
            {"VESSIX_PACKAGE_DIR", dir + "/packages"},
            {"VESSIX_GUARD_DIR", dir + "/guard"},  // no keeper there: the machine's is never touched
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_RUNTIME_DIR", dir + "/runtime"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"ZQTICKETS", dir + "/tickets"},
            {"ZQTRUST", dir + "/trust"},
            {"PATH", "/usr/bin:/bin"}};
}

// Installs the built program, with the keeper of its fanotify group beside
// it unless `keeper` is empty, into the folder's package store; the staged
// program's path, or empty.
inline std::string Stage(const std::string &exe, const std::string &keeper, const std::string &dir)
{
    const std::string source = dir + "/build";
    std::string copy = "mkdir -p '" + source + "/vessix' && cp '" + exe + "' '" + source + "/vessix/vessix'";
    if (!keeper.empty())
        copy += " && cp '" + keeper + "' '" + source + "/vessix/vessix-guard'";
    if (std::system(copy.c_str()) != 0)
        return {};
    plat::Package package;
    package.name = u"Vessix";
    package.publisher = u"CN=Vantorix Software";
    package.version = {1, 0, 0, 0};
    package.familyName = plat::MakePackageFamilyName(package.name, package.publisher);
    package.fullName = plat::MakePackageFullName(package.name, package.version, package.publisher);
    package.executable = "vessix/vessix";
    plat::Package installed;
    if (!plat::InstallPackage(package, source, false) || !plat::FindPackage(package.fullName, installed))
        return {};
    return installed.installDir + "/" + installed.executable;
}

// A fixture of the workspace "ws" rooted at `root` for `user`: `count` files
// //depot/f/NNNN.bin of `size` bytes each.
inline std::string Fixture(const std::string &user, const std::string &root, int count, long size)
{
    std::string out = "server2 60\nclient ws root=" + root + " user=" + user + " devedoz rmdir\n";
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%04d", i);
        out += "file //depot/f/" + std::string(name) + ".bin#1 type=binary fill=" + std::to_string(size) + "\n";
    }
    return out;
}

// The test server as a process of its own, on a port it chooses the first
// time and keeps across restarts.
class ServerProcess {
public:
    ServerProcess(std::string exe, std::string fixture, std::string log)
        : exe_(std::move(exe)), fixture_(std::move(fixture)), log_(std::move(log))
    {
    }
    ~ServerProcess() { Stop(); }

    bool Start()
    {
        plat::SpawnOptions options;
        options.argv = {exe_, "--listen", "tcp:127.0.0.1:" + std::to_string(port), "--fixture", fixture_};
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            return false;
        options.stdoutFd = out;
        options.stderrFd = out;
        const bool spawned = plat::SpawnProcess(options, process);
        ::close(out);
        if (!spawned)
            return false;
        const std::regex listening("listening on tcp:127\\.0\\.0\\.1:([0-9]+)");
        std::smatch match;
        std::string text;
        if (!WaitFor(
                [&] {
                    text = ReadFile(log_);
                    return std::regex_search(text, match, listening) || process.Wait(0) == plat::WAIT_OBJECT_0;
                },
                10000) ||
            match.empty())
            return false;
        port = std::stoi(match[1].str());
        return true;
    }
    // Ends the server: connections to its port are refused from then on.
    void Stop()
    {
        if (!process.IsValid())
            return;
        ::kill(process.Pid(), SIGCONT);
        process.Terminate(0);
        process.Wait(10000);
        process.Close();
    }
    // Freezes and thaws it: connections are accepted by the system but
    // never answered.
    void Pause() { ::kill(process.Pid(), SIGSTOP); }
    void Resume() { ::kill(process.Pid(), SIGCONT); }
    std::string Address() const { return "tcp:127.0.0.1:" + std::to_string(port); }

    plat::ProcessHandle process;
    int port = 0;

private:
    std::string exe_, fixture_, log_;
};

// Runs a program to its end (at most timeoutMs) with its output in `out`;
// its exit code, or -1 when it had to be ended.
inline int Run(const std::vector<std::string> &argv, const std::string &input, std::string *out, int timeoutMs)
{
    int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1;
    if (!plat::CreatePipe(inRead, inWrite) || !plat::CreatePipe(outRead, outWrite))
        return -1;
    plat::SpawnOptions options;
    options.argv = argv;
    options.stdinFd = inRead;
    options.stdoutFd = outWrite;
    options.stderrFd = outWrite;
    plat::ProcessHandle child;
    const bool spawned = plat::SpawnProcess(options, child);
    plat::ClosePipe(inRead);
    plat::ClosePipe(outWrite);
    if (spawned)
        plat::WritePipe(inWrite, input.data(), input.size());
    plat::ClosePipe(inWrite);
    std::string text;
    std::thread reader([&text, outRead] {
        char buffer[4096];
        int n;
        while ((n = plat::ReadPipe(outRead, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
    });
    int code = -1;
    if (spawned) {
        if (child.Wait(static_cast<uint32_t>(timeoutMs)) != plat::WAIT_OBJECT_0) {
            child.Terminate(99);
            child.Wait(plat::INFINITE);
        } else {
            uint32_t exit = 0;
            child.GetExitCode(&exit);
            code = static_cast<int>(exit);
        }
    }
    reader.join();
    plat::ClosePipe(outRead);
    if (out)
        *out = text;
    return code;
}

// What /proc says about a process: resident memory in KiB, threads, open
// descriptors and the CPU time used so far in clock ticks.
struct Figures {
    long rssKiB = -1;
    long threads = -1;
    long fds = -1;
    long long cpuTicks = -1;
};

inline Figures ReadFigures(int pid)
{
    Figures f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream status(ReadFile(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            f.rssKiB = std::atol(line.c_str() + 6);
        else if (line.compare(0, 8, "Threads:") == 0)
            f.threads = std::atol(line.c_str() + 8);
    }
    if (DIR *d = ::opendir((base + "/fd").c_str())) {
        f.fds = 0;
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++f.fds;
        ::closedir(d);
    }
    // utime and stime are fields 14 and 15, counted after the command's
    // closing parenthesis (the command may hold blanks).
    const std::string stat = ReadFile(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; fields >> field && i <= 15; ++i) {
            if (i == 14)
                utime = std::atoll(field.c_str());
            else if (i == 15)
                stime = std::atoll(field.c_str());
        }
        f.cpuTicks = utime + stime;
    }
    return f;
}

// The ids of the running processes whose executable is `exe`.
inline std::vector<int> ProcessesOf(const std::string &exe)
{
    std::vector<int> out;
    if (exe.empty())
        return out;
    DIR *proc = ::opendir("/proc");
    while (dirent *entry = proc ? ::readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        char path[4096];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
        if (n > 0 && std::string(path, static_cast<size_t>(n)) == exe)
            out.push_back(pid);
    }
    if (proc)
        ::closedir(proc);
    return out;
}

// Ends (SIGKILL) whatever still runs of the staged program: the program, its
// watchdog and the keeper beside it.
inline void EndStaged(const std::string &staged)
{
    const std::string keeper = staged.empty() ? "" : staged.substr(0, staged.rfind('/') + 1) + "vessix-guard";
    for (int round = 0; round < 20; ++round) {
        std::vector<int> left = ProcessesOf(staged);
        for (int pid : ProcessesOf(keeper))
            left.push_back(pid);
        if (left.empty())
            break;
        for (int pid : left)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace servedprogram
