// The test server as a program:
//   vx-testserver --stdio [--fixture FILE]          one connection on stdin/stdout
//   vx-testserver --listen ADDR [--fixture FILE]    until interrupted
// With --listen it prints "listening on ADDRESS" once it accepts connections.
#include "server/testserver.h"

#include "platform/signal.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Runs the test server either on stdin and stdout or on a listening address. In the listening case
// main starts the server and then sleeps on stopWanted until OnConsoleEvent sets stop, and only
// then stops the server. The flag is read and written under stopMutex.
std::mutex stopMutex;
std::condition_variable stopWanted;
bool stop = false;

bool OnConsoleEvent(plat::ConsoleEvent)
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stop = true;
    stopWanted.notify_all();
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: vx-testserver (--stdio | --listen ADDRESS) [--fixture FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string listen;
    std::string fixtureFile;
    bool stdio = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--stdio"))
            stdio = true;
        else if (!std::strcmp(argv[i], "--listen") && i + 1 < argc)
            listen = argv[++i];
        else if (!std::strcmp(argv[i], "--fixture") && i + 1 < argc)
            fixtureFile = argv[++i];
        else
            return Usage();
    }
    // True when both modes were given or neither was, so exactly one is accepted.
    if (stdio == !listen.empty())
        return Usage();

    vxtest::TestFixture fixture;
    std::string error;
    if (!fixtureFile.empty() && !fixture.Load(fixtureFile, &error)) {
        std::fprintf(stderr, "vx-testserver: %s\n", error.c_str());
        return 2;
    }

    vxtest::TestServer server(fixture);
    if (stdio)
        return server.ServeStdio();

    if (!server.Start(listen, &error)) {
        std::fprintf(stderr, "vx-testserver: %s\n", error.c_str());
        return 1;
    }
    plat::AddConsoleControlHandler(OnConsoleEvent);
    std::printf("listening on %s\n", server.Address().c_str());
    // Output to a pipe is buffered, so without the flush a program waiting for this line might
    // never see it.
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(stopMutex);
    // The predicate covers an event that came before the wait, as well as spurious wakeups.
    stopWanted.wait(lock, [] { return stop; });
    // Unlocked before Stop so that a further console event doesn't block in the handler.
    lock.unlock();
    server.Stop();
    return 0;
}
