// The world of the host tests that read a real placeholder: a workspace in a
// temporary folder served by the test server, and `cat` as the reader.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/host/vessixapplication.h"
#include "app/provider/bigplaceholder.h"
#include "app/provider/providerfixture.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "envguard.h"
#include "hostapp.h"
#include "platform/cloudfiles.h"
#include "platform/path.h"
#include "server/testserver.h"
#include "childwait.h"

extern char **environ;

namespace hosttest {

// Runs `cat file` as a separate process with its standard output in outPath;
// what it printed lands in out. The exit status, or -1 when it did not exit.
inline int Cat(const std::string &file, const std::string &outPath, std::string *out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("cat"), const_cast<char *>(file.c_str()), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -2;
    int status = 0;
    if (!vxchild::WaitChild(pid, &status))
        return -1;
    out->clear();
    const int fd = open(outPath.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A workspace X:\ws in a temporary folder, held by the process's provider
// collection with the application's progress callback, and a test server
// holding //depot/big#1. Skipped where reads of placeholders are not
// intercepted.
class PlaceholderWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheApp();
        base_ = providertest::MakeTempFolder("vx-monitor");
        ASSERT_FALSE(base_.empty());
        env_.Set("VESSIX_SYNCROOT_DIR", base_ + "/store");
        bigplaceholder::IsolateClient(env_, base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        std::string reason;
        if (!bigplaceholder::StartHydration(reason))
            GTEST_SKIP() << "real reads are not intercepted: " << reason;
    }

    void TearDown() override
    {
        bigplaceholder::EndHydration(provider_, server_);
        if (base_.empty())
            return;
        providertest::RemoveTree(base_);
    }

    // The server, the workspace, and the placeholder X:\ws\big.bin as a
    // sync's add request makes it; login asks for passwords.
    void Serve(size_t size, VessixProvider::LoginPromptCallback login)
    {
        content_ = bigplaceholder::RandomBytes(size, 7);
        vxtest::TestFixture fixture = bigplaceholder::Fixture(content_, 56, base_ + "/ws");
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        ASSERT_TRUE(server_->Start());

        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        ProviderCollection::Instance()->SetHydrationProgressCallback(OnHydrationProgress);
        ProviderCollection::Instance()->SetLoginPromptCallback(login);
        std::string startError;
        provider_ = ProviderCollection::Instance()->GetOrCreateProvider(u"X:\\ws", u"ws1", 56, &startError);
        ASSERT_TRUE(provider_) << startError;
        ASSERT_TRUE(provider_->IsConnected());
        VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\big.bin", static_cast<int64_t>(size), fields,
                                                 false, false))
            << error;
    }

    vxtest::EnvGuard env_;
    std::string base_;
    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
    std::string content_;
};

} // namespace hosttest
