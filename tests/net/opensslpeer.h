// The openssl command as a real TLS peer on loopback: `openssl s_server` or
// `openssl s_client` run as a child process with its standard input and
// output on pipes.
//
//   OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", c, "-key", k, "-rev", "-naccept", "1"});
//   int port = server.WaitForAcceptPort(5000);
//   ...
//   server.Output();     // what it printed so far
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Runs an openssl command with pipes on its standard streams, so that a test can write to it, wait
// for text it prints and fetch its exit status. WaitFor, Wait and Output read the same
// non-blocking pipe and append to one buffer; a match removes nothing, so later searches still see
// earlier output. A pid above zero stands for a child not yet reaped: Wait clears it after taking
// the status, and the destructor ends and reaps a child that is still there.
extern char **environ;

class OpensslPeer {
public:
    explicit OpensslPeer(const std::vector<std::string> &args)
    {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting all four pipe ends. If it held a copy of
        // in[1], closing the input here would never show it an end of file. The dup2 copies below
        // do survive the exec.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Errors go into the same pipe as normal output, so searches cover both streams.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> all{"openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers refer to the strings in all, which must stay unchanged until the spawn call
        // returns.
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. With out[1] still open here, reading would never
        // report end of file after the child exits.
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
        // Lets Drain stop at an empty pipe instead of hanging until the child prints again.
        fcntl(output, F_SETFL, O_NONBLOCK);
    }

    ~OpensslPeer()
    {
        if (input >= 0)
            close(input);
        // After Wait has reaped the child pid is -1, so no signal goes to a process number the
        // system may have reused.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            close(output);
    }

    OpensslPeer(const OpensslPeer &) = delete;
    OpensslPeer &operator=(const OpensslPeer &) = delete;

    bool Started() const { return pid > 0; }

    void Write(const std::string &text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(input, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // Closes the child's standard input.
    void CloseInput()
    {
        if (input >= 0)
            close(input);
        // Keeps the destructor from closing the same descriptor number a second time.
        input = -1;
    }

    // Reads what the child printed until the text appears or the time is up.
    bool WaitFor(const std::string &text, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The whole buffer is searched before each read, so text that arrived earlier matches
            // at once and text split over two reads is still found.
            if (collected.find(text) != std::string::npos)
                return true;
            // Recomputed each round so that steady output can't stretch the limit: with 5000 ms
            // given and 1200 ms gone, poll gets 3800.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return false;
            struct pollfd p = {output, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(output, buffer, sizeof buffer);
            if (n > 0)
                collected.append(buffer, static_cast<size_t>(n));
            else if (n == 0)
                return collected.find(text) != std::string::npos;
        }
    }

    // The port of s_server's "ACCEPT host:port" line, or -1.
    int WaitForAcceptPort(int timeoutMs)
    {
        if (!WaitFor("ACCEPT ", timeoutMs))
            return -1;
        size_t at = collected.find("ACCEPT ");
        size_t eol = collected.find('\n', at);
        while (eol == std::string::npos && WaitFor("\n", 200))
            eol = collected.find('\n', at);
        std::string line = collected.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // The last colon precedes the port even when the host has colons itself: "ACCEPT
        // [::1]:40123" gives 40123.
        size_t colon = line.rfind(':');
        return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
    }

    // Waits for the child to end; its exit status, or -1.
    int Wait(int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid > 0) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                // Output written just before the exit is still in the pipe and is collected here.
                Drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > end)
                return -1;
            // A child that fills the pipe blocks in its write and can't exit, so the pipe is
            // emptied while waiting.
            Drain();
            usleep(10000);
        }
        return -1;
    }

    const std::string &Output()
    {
        Drain();
        return collected;
    }

private:
    void Drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(output, buffer, sizeof buffer)) > 0)
            collected.append(buffer, static_cast<size_t>(n));
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string collected;
};
