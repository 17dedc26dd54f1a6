// Test agents for the devEdoz hand-off: a scripted program (command form) and a
// server on the named-pipe stand-in. Both log every request line and answer
// each operation with a reply chosen by the test ({"result":true} by default).
#pragma once

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/pipe.h"

namespace devedoztest {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vx-devedoz-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) {
                // Leftovers in /tmp do no harm to later tests.
            }
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string path;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The agent program: a shell script. Its first argument is its state directory;
// every start appends its arguments (one a line, after a "start" line) to
// <dir>/args; every request line goes to <dir>/requests. An operation op is
// answered with the text of <dir>/op.reply (a whole line, or several), or makes
// the agent exit with the code in <dir>/op.exit without answering.
class ScriptAgent {
public:
    ScriptAgent()
    {
        script = dir.path + "/agent.sh";
        WriteFile(script,
                  "#!/bin/sh\n"
                  "dir=\"$1\"\n"
                  "echo start >> \"$dir/args\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/args\"; done\n"
                  "while IFS= read -r line; do\n"
                  "  printf '%s\\n' \"$line\" >> \"$dir/requests\"\n"
                  "  op=$(printf '%s\\n' \"$line\" | sed -n 's/.*\"devEdoz\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                  "  [ \"$op\" = quit ] && exit 0\n"
                  "  if [ -f \"$dir/$op.exit\" ]; then exit \"$(cat \"$dir/$op.exit\")\"; fi\n"
                  "  if [ -f \"$dir/$op.reply\" ]; then cat \"$dir/$op.reply\"; else echo '{\"result\":true}'; fi\n"
                  "done\n"
                  "exit 0\n");
        chmod(script.c_str(), 0700);
    }

    // The devEdoz setting that runs the agent, with extra argument text.
    std::string Setting(const std::string &extra = "") const
    {
        std::string s = script + " " + dir.path;
        if (!extra.empty())
            s += " " + extra;
        return s;
    }
    void Reply(const std::string &op, const std::string &line) { WriteFile(dir.path + "/" + op + ".reply", line + "\n"); }
    void ExitOn(const std::string &op, int code) { WriteFile(dir.path + "/" + op + ".exit", std::to_string(code)); }
    std::vector<std::string> Requests() const { return Lines(ReadFile(dir.path + "/requests")); }
    std::vector<std::string> Args() const { return Lines(ReadFile(dir.path + "/args")); }
    const std::string &Dir() const { return dir.path; }

private:
    TempDir dir;
    std::string script;
};

// A devEdoz agent on a named pipe, served on a thread of its own the way the
// service's pipe server answers: each reply line is written as one message
// ending with a NUL byte.
class PipePeer {
public:
    explicit PipePeer(const std::string &name) : pipeName("\\\\.\\pipe\\" + name)
    {
        plat::NamedPipeOptions options;
        options.maxInstances = 1;
        pipe = plat::CreateNamedPipe(pipeName, options);
        if (pipe)
            thread = std::thread([this] { Serve(); });
    }
    ~PipePeer()
    {
        stop = true;
        if (pipe) {
            plat::CancelNamedPipe(pipe);
            thread.join();
            plat::CloseNamedPipe(pipe);
        }
    }
    PipePeer(const PipePeer &) = delete;
    PipePeer &operator=(const PipePeer &) = delete;

    bool Ok() const { return pipe != nullptr; }
    std::string Setting() const { return "pipe:" + pipeName; }

    void Reply(const std::string &op, const std::string &line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        replies[op] = line;
    }
    // The next request of op drops the connection without an answer.
    void DropOn(const std::string &op)
    {
        std::lock_guard<std::mutex> lock(mutex);
        drops[op] = true;
    }
    // Sends the NUL after a reply as a message of its own.
    void LateNul() { lateNul = true; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    int Connections() const { return connections; }

private:
    void Serve()
    {
        while (!stop) {
            if (!plat::ConnectNamedPipe(pipe, -1) && plat::GetLastError() != plat::ERROR_PIPE_CONNECTED)
                return;
            ++connections;
            for (;;) {
                std::string message;
                char buffer[4096];
                size_t done = 0;
                bool ok;
                do {
                    ok = plat::ReadNamedPipe(pipe, buffer, sizeof(buffer), &done);
                    message.append(buffer, done);
                } while (!ok && plat::GetLastError() == plat::ERROR_MORE_DATA);
                if (!ok)
                    break;
                while (!message.empty() && message.back() == '\n')
                    message.pop_back();
                std::string reply;
                bool drop = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(message);
                    std::string op = Operation(message);
                    if (op == "quit") {
                        drop = true;
                    } else if (drops.count(op)) {
                        drops.erase(op);
                        drop = true;
                    } else {
                        reply = replies.count(op) ? replies[op] : "{\"result\":true}";
                    }
                }
                if (drop)
                    break;
                // The reply line and the NUL that ends a reply, in its last message
                // (or, when asked, in a message of its own, which may arrive after
                // the client read the line).
                reply += "\n";
                if (lateNul) {
                    plat::WriteNamedPipe(pipe, reply.data(), reply.size());
                    plat::WriteNamedPipe(pipe, "", 1);
                } else {
                    reply.push_back('\0');
                    plat::WriteNamedPipe(pipe, reply.data(), reply.size());
                }
            }
            plat::DisconnectNamedPipe(pipe);
        }
    }

    static std::string Operation(const std::string &line)
    {
        const std::string key = "\"devEdoz\":\"";
        size_t at = line.find(key);
        if (at == std::string::npos)
            return "";
        size_t end = line.find('"', at + key.size());
        return line.substr(at + key.size(), end - at - key.size());
    }

    std::string pipeName;
    plat::NamedPipe *pipe = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> lateNul{false};
    std::atomic<int> connections{0};
    std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::map<std::string, bool> drops;
    std::vector<std::string> requests;
};

}  // namespace devedoztest
