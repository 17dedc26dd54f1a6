// A running devEdoz pipe server for tests: its own pipe directory, settings
// store, sync-root store and drive X: in a temporary directory, a fresh
// process collection, and the server thread; plus a client that speaks the pipe's
// framing (a request and its NUL out, messages in until one ends with a NUL).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/provider/namedpipeserver.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "providerfixture.h"

namespace pipeservertest {

// Sends one request and collects its reply; pieces counts the reads it took.
// Empty when the server dropped the connection.
inline std::string Ask(plat::NamedPipe *client, const std::string &request, int *pieces = nullptr)
{
    std::string message = request;
    message += '\0';
    if (!plat::WriteNamedPipe(client, message.data(), message.size()))
        return std::string();
    std::string reply;
    char buffer[8192];
    for (int reads = 1;; ++reads) {
        size_t got = 0;
        if (!plat::ReadNamedPipe(client, buffer, sizeof buffer, &got) && got == 0)
            return std::string();
        reply.append(buffer, got);
        if (!reply.empty() && reply.back() == '\0') {
            reply.pop_back();
            if (pieces)
                *pieces = reads;
            return reply;
        }
    }
}

class PipeServerWorld : public providertest::ProviderWorld {
protected:
    static constexpr char kPipe[] = "\\\\.\\pipe\\local\\VessixTest";

    void SetUp() override
    {
        ProviderWorld::SetUp();
        env_.Set("VESSIX_PIPE_DIR", base_ + "/pipes");
        env_.Set("VESSIX_REGISTRY_DIR", base_ + "/registry");
        env_.Set("VESSIX_DRIVE_X", base_);
        // A directory of our own first on the search path, for a fake zq.
        ASSERT_EQ(mkdir((base_ + "/bin").c_str(), 0755), 0);
        const char *path = std::getenv("PATH");
        env_.Set("PATH", base_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        StopServer();
        if (hydrating)
            VessixProvider::SetCallbackHandlers(nullptr, nullptr);
        NamedPipeServer::SetShutdownHandler(nullptr);
        std::string cmd = "chmod -R u+w '" + base_ + "' 2>/dev/null";
        (void)!system(cmd.c_str());
        ProviderWorld::TearDown();
    }

    // The pipe directory is the test's own, so the program's real pipe name
    // can serve as well.
    void StartServer(const std::string &name = kPipe)
    {
        pipeName = name;
        // The instances of an earlier start of the test are in the log too:
        // only the lines that come after these count for this start.
        const size_t before = LinesWith("CreateNamedPipe succeeded.").size();
        // The process's collection, as the program gives its server: the
        // hydrations of the workspaces it creates borrow from its pool.
        collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        server = std::make_unique<NamedPipeServer>(collection, name);
        thread = std::thread([this] { server->WatchAndWait(); });
        // Serving once every instance exists: a client that comes earlier may
        // find the few made so far busy.
        for (int i = 0;
             i < 500 && LinesWith("CreateNamedPipe succeeded.").size() < before + NamedPipeServer::kInstances; ++i)
            usleep(10000);
    }
    void StopServer()
    {
        if (!server)
            return;
        server->Stop();
        thread.join();
        server.reset();
        // Drops the workspaces and closes the pooled connections.
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        collection = nullptr;
    }

    // Starts the server with hydration by real reads on the workspace X:\ws
    // and waits until it answers; false with the reason when this machine does
    // not intercept reads. The handlers go again at TearDown.
    bool StartHydrating(std::string &reason)
    {
        plat::WinPath root(u"X:\\ws");
        if (!plat::CfReadsIntercepted(&reason, &root))
            return false;
        env_.Set("HOME", base_);
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        VessixProvider::InstallHydration();
        hydrating = true;
        StartServer();
        plat::NamedPipe *probe = Connect();
        EXPECT_NE(probe, nullptr) << "the pipe server does not answer";
        if (probe)
            plat::CloseNamedPipe(probe);
        return true;
    }

    // A client of the running server; waits for the server to listen and for
    // an instance to come free.
    plat::NamedPipe *Connect()
    {
        for (int i = 0; i < 500; ++i) {
            if (plat::NamedPipe *client = plat::OpenNamedPipe(pipeName))
                return client;
            const uint32_t code = plat::GetLastError();
            if (code != plat::ERROR_FILE_NOT_FOUND && code != plat::ERROR_PIPE_BUSY)
                return nullptr;
            usleep(10000);
        }
        return nullptr;
    }

    std::string pipeName = kPipe;
    bool hydrating = false;
    ProviderCollection *collection = nullptr;
    std::unique_ptr<NamedPipeServer> server;
    std::thread thread;
};

}  // namespace pipeservertest
