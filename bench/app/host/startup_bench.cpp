// The time from the program's start to its pipe answering, with 100 saved
// workspaces (and with one, for comparison): the real program, installed in a
// package store of a temporary folder and started on the offscreen platform,
// asked over its pipe until a request is answered, then told to shut down.
// "registered" starts it with the sync roots the last run left in place (the
// usual start), "new" with none in place (each workspace registered afresh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/host/servedprogram.h"
#include "lib/client/devedozprotocol.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

// Asks the pipe once: true when the request was answered (the reply's text
// in *reply).
bool PipeAnswers(const std::string &request, std::string *reply = nullptr)
{
    plat::NamedPipe *pipe = plat::OpenNamedPipe(servedprogram::kPipe);
    if (!pipe)
        return false;
    bool answered = false;
    if (plat::WriteNamedPipe(pipe, request.data(), request.size()) && plat::WaitNamedPipeReadable(pipe, 30000)) {
        char buffer[4096];
        size_t got = 0;
        answered = plat::ReadNamedPipe(pipe, buffer, sizeof buffer, &got) && got > 0;
        if (answered && reply)
            reply->assign(buffer, got);
    }
    plat::CloseNamedPipe(pipe);
    return answered;
}

class StartupWorld {
public:
    StartupWorld()
    {
        const char *tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vx-startbench-XXXXXX";
        if (!::mkdtemp(dir_.data())) {
            dir_.clear();
            return;
        }
        for (const auto &[name, value] : servedprogram::Environment(dir_))
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("VESSIX_SYNCROOT_DIR", (dir_ + "/syncroots").c_str(), 1);
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
            ::unsetenv(name);
        // No relaunch of a program the benchmark ends itself.
        plat::RegKey watchdog;
        plat::RegCreateKey(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix\\watchdog",
                           plat::KEY_ALL_ACCESS, watchdog);
        plat::RegSetDword(watchdog, u"enabled", 0);
        staged_ = servedprogram::Stage(VX_VESSIX_EXE, VX_KEEPER_EXE, dir_);
    }

    // The workspaces a last run saved, a name and a root each, in place of
    // those saved before; their registrations are dropped.
    bool SaveWorkspaces(int workspaces)
    {
        plat::RegDeleteTree(plat::RegistryHive::CurrentUser, u"Software\\Vantorix Software\\Vessix\\providers");
        DropRegistrations();
        for (int i = 0; i < workspaces; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "ws%03d", i);
            const std::string root = dir_ + "/ws/" + name;
            std::filesystem::create_directories(root);
            plat::WinPath win;
            if (!plat::ToWinPath(plat::PosixPath(root), plat::DefaultStyle(), win))
                return false;
            plat::RegKey key;
            const std::string sub = std::string("Software\\Vantorix Software\\Vessix\\providers\\") + name;
            plat::RegCreateKey(plat::RegistryHive::CurrentUser, std::u16string(sub.begin(), sub.end()),
                               plat::KEY_ALL_ACCESS, key);
            if (plat::RegSetString(key, u"clientPath", win.Text()) != 0)
                return false;
            if (!plat::WinPath(win.Text() + u"\\none").ToUtf8(lastPath_))
                return false;
        }
        return true;
    }

    // Waits until the workspace loaded last is served: a look at a path in
    // it is no longer refused for want of a workspace. False after 120 s.
    bool WaitForLastWorkspace()
    {
        const std::string look =
            DevEdozProtocol::EncodeRequest(DevEdozProtocol::kCheckFile, {{DevEdozProtocol::kPath, lastPath_}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string reply;
        while (!PipeAnswers(look, &reply) || reply.find(DevEdozProtocol::kNoWorkspace) != std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void DropRegistrations()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_ + "/syncroots", ignored);
    }
    ~StartupWorld()
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    bool Ready() const { return !staged_.empty(); }

    // Starts the program and waits for its pipe to answer; false when it
    // did not within 120 s.
    bool StartAndAsk()
    {
        plat::SpawnOptions options;
        options.argv = {staged_};
        const int console = ::open((dir_ + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        options.stdoutFd = console;
        options.stderrFd = console;
        const bool spawned = plat::SpawnProcess(options, program_);
        if (console >= 0)
            ::close(console);
        if (!spawned)
            return false;
        const std::string quit = DevEdozProtocol::EncodeRequest(DevEdozProtocol::kQuit, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!PipeAnswers(quit)) {
            if (std::chrono::steady_clock::now() >= deadline || program_.Wait(0) == plat::WAIT_OBJECT_0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Asks the program to shut down and waits for it to end.
    void Stop()
    {
        if (!program_.IsValid())
            return;
        PipeAnswers(DevEdozProtocol::EncodeRequest(DevEdozProtocol::kShutdown, {}));
        if (program_.Wait(30000) != plat::WAIT_OBJECT_0) {
            program_.Terminate(1);
            program_.Wait(10000);
        }
        program_.Close();
    }

private:
    std::string dir_;
    std::string staged_;
    std::string lastPath_;
    plat::ProcessHandle program_;
};

// range(0): workspaces; range(1): 1 when their registrations are in place.
void BM_StartToPipeAnswer(benchmark::State &state)
{
    const int workspaces = static_cast<int>(state.range(0));
    const bool registered = state.range(1) != 0;
    // One installation for the whole run: the platform keeps the folders
    // it was first given.
    static StartupWorld world;
    if (!world.Ready() || !world.SaveWorkspaces(workspaces)) {
        state.SkipWithError("the program could not be installed");
        return;
    }
    if (registered) {
        // A first run leaves the registrations in place.
        if (!world.StartAndAsk()) {
            state.SkipWithError("the program's pipe did not answer");
            return;
        }
        world.Stop();
    }
    double allServed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!registered)
            world.DropRegistrations();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool answered = world.StartAndAsk();
        state.PauseTiming();
        const bool served = answered && world.WaitForLastWorkspace();
        allServed += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        world.Stop();
        state.ResumeTiming();
        if (!served) {
            state.SkipWithError("the program's pipe did not answer, or a workspace was not served");
            return;
        }
    }
    state.counters["workspaces"] = workspaces;
    // From the start until the workspace loaded last is served, in ms.
    state.counters["lastServedMs"] = allServed / static_cast<double>(state.iterations());
}

BENCHMARK(BM_StartToPipeAnswer)
    ->ArgNames({"workspaces", "registered"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
