// A workspace served by the test server over loopback: the server holding
// //depot/big#1, the workspace ws1 at X:\ws in the process's collection with
// hydration installed (and, when asked, the directory watcher), and
// placeholders of that file made as a sync's add request makes them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "app/provider/bigplaceholder.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilestesting.h"
#include "platform/file.h"
#include "platform/path.h"
#include "providerfixture.h"
#include "server/testserver.h"

namespace servedworkspace {

class ServedWorkspace : public providertest::ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        bigplaceholder::IsolateClient(env_, base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        VessixProvider::InstallHydration();
        // A read whose fetch never gets an answer fails after 10 s instead
        // of the minute a real reader is given, so a broken fetch fails the
        // test rather than outlasting it.
        plat::SetCfFetchTimeoutMs(10000);
    }
    void TearDown() override
    {
        // A fetch goes on after the file is resident (its recording sync, the
        // connection given back): let it end before the collection goes.
        if (provider_)
            WaitFor([&] { return provider_->CallbacksInFlight() == 0; });
        provider_.reset();
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        VessixProvider::SetWatcherFactory(nullptr);
        if (server_)
            server_->Stop();
        VessixProvider::SetCallbackHandlers(nullptr, nullptr);
        plat::SetCfFetchTimeoutMs(0);
        ProviderWorld::TearDown();
    }

    // The server with //depot/big#1 of size bytes, and the started workspace
    // at the level; with watch, its client root is watched.
    void Serve(size_t size, int level, bool watch)
    {
        content_ = bigplaceholder::RandomBytes(size, 7);
        server_ = std::make_unique<vxtest::TestServer>(bigplaceholder::Fixture(content_, level, base_ + "/ws"));
        ASSERT_TRUE(server_->Start());
        if (watch)
            VessixProvider::InstallDirectoryWatcher();
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        std::string startError;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", level, &startError);
        ASSERT_TRUE(provider_) << startError;
        ASSERT_TRUE(provider_->IsConnected());
    }

    // A placeholder of //depot/big#1 at the path below X:\ws ('\' separated).
    void AddPlaceholder(const std::u16string &relative, const std::string &depotFile = "//depot/big")
    {
        VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
        fields["depotFile"] = depotFile;
        std::string error;
        ASSERT_TRUE(provider_->CreatePlaceholder(error, u"X:\\ws\\" + relative, static_cast<int64_t>(content_.size()),
                                                 fields, false, false))
            << error;
    }

    // The resident bytes of a placeholder below X:\ws; -1 when unreadable.
    int64_t Resident(const std::u16string &relative) { return bigplaceholder::ResidentBytes(u"X:\\ws\\" + relative); }

    std::vector<vxtest::CommandRecord> CommandsNamed(const std::string &name)
    {
        return bigplaceholder::CommandsNamed(*server_, name);
    }

    // Polls until the condition holds (true) or the time is up (false).
    static bool WaitFor(const std::function<bool()> &condition, int timeoutMs = 10000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
    std::string content_;
};

}  // namespace servedworkspace
