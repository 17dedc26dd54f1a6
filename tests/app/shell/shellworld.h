// The world of a shell-object test, where the test plays the shell: the COM
// server running on a thread of its own (as main starts it), a temporary
// folder mapped as drive X: with the registry and sync-root stores in it,
// the application log captured, and workspaces in the process's provider
// collection: bare ones (made, not started) or one served by the test server
// and connected, whose placeholders hydrate for real.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/provider/bigplaceholder.h"
#include "app/provider/providerfixture.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "app/shell/comserver.h"
#include "app/shell/statusuisourcefactory.h"
#include "envguard.h"
#include "platform/cloudfiles.h"
#include "platform/com.h"
#include "platform/path.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "server/testserver.h"

namespace shelltest {

struct Record {
    int severity;
    std::string function;
    std::string message;
    size_t thread;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // The records whose message contains part.
    std::vector<Record> With(const std::string &part)
    {
        std::vector<Record> out;
        for (auto &r : Records())
            if (r.message.find(part) != std::string::npos)
                out.push_back(r);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The application logger hands its appenders its own records.
        const auto &record = static_cast<const AppLogRecord &>(msg);
        records_.push_back({record.severity, LogFunctionName(msg.source.funcname ? msg.source.funcname : ""),
                            std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// Qt's image codecs want an application object.
inline void EnsureGuiApp()
{
    static QGuiApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_shell";
        static char *argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

inline std::u16string AnswerLogin(std::u16string, std::u16string, std::u16string) { return u"pw"; }

// Polls until done() holds or the time is up; the result of done().
inline bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ShellWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureGuiApp();
        base_ = providertest::MakeTempFolder("vx-shell");
        ASSERT_FALSE(base_.empty());
        env_.Set("VESSIX_SYNCROOT_DIR", base_ + "/store");
        bigplaceholder::IsolateClient(env_, base_);
        VessixProvider::SetInstalledLocationSource([] { return std::u16string(u"X:\\pkg"); });
        sink_ = std::make_shared<CaptureSink>();
        AppLog().AddAppender(sink_);
        savedSeverity_ = AppLog().MaxSeverity();
        AppLog().SetMaxSeverity(LOG_VERBOSE);
        objectsBefore_ = plat::LiveComObjects();
    }

    void TearDown() override
    {
        provider_.reset();
        ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        StopServer();
        if (server_)
            server_->Stop();
        VessixProvider::SetCallbackHandlers(nullptr, nullptr);
        VessixProvider::SetInstalledLocationSource(nullptr);
        AppLog().SetMaxSeverity(savedSeverity_);
        AppLog().RemoveAppender(sink_.get());
        providertest::RemoveTree(base_);
    }

    // RunComServer on a thread of its own, as main starts it; returns once
    // the last class is served (or the thread has ended).
    void StartServer()
    {
        serverThread_ = std::thread([this] {
            serverThreadId_ = plat::CurrentThreadId();
            RunComServer();
            serverDone_ = true;
        });
        ASSERT_TRUE(WaitUntil([this] {
            uint64_t apartment = 0;
            return serverDone_.load() ||
                   plat::Succeeded(plat::CoGetClassApartment(winrt::Vessix::implementation::StatusUISourceFactory::kClsid,
                                                             plat::CLSCTX_LOCAL_SERVER, &apartment));
        }));
    }
    void StopServer()
    {
        if (!serverThread_.joinable())
            return;
        plat::CoEndForTests();
        serverThread_.join();
    }

    // Runs call on the apartment that serves clsid, as the system's
    // marshalling runs the shell's calls.
    void OnServer(const plat::CLSID &clsid, const std::function<void()> &call)
    {
        uint64_t apartment = 0;
        ASSERT_EQ(plat::CoGetClassApartment(clsid, plat::CLSCTX_LOCAL_SERVER, &apartment), plat::S_OK);
        ASSERT_EQ(plat::CallInApartment(apartment, call), plat::S_OK);
    }

    // An object of the class, made by the server, answering I.
    template <typename I>
    plat::ComPtr<I> Activate(const plat::CLSID &clsid)
    {
        plat::ComPtr<I> object;
        EXPECT_EQ(plat::CoCreateInstance(clsid, nullptr, plat::CLSCTX_LOCAL_SERVER, I::kIid, object.PutVoid()),
                  plat::S_OK);
        return object;
    }

    std::string Posix(const std::string &relative) { return base_ + "/" + relative; }

    // A workspace made and held by the collection but not started: enough
    // for lookups by path and by sync-root ID, and for the provider's state.
    std::shared_ptr<VessixProvider> BareWorkspace(const std::string &folder, const std::u16string &clientName)
    {
        if (mkdir(Posix(folder).c_str(), 0755) != 0 && errno != EEXIST)
            return nullptr;
        ProviderCollection::Options options;
        options.startProvider = [](VessixProvider &) { return true; };
        if (!bareCollection_) {
            ProviderCollection::ResetInstanceForTests(options);
            bareCollection_ = true;
        }
        std::u16string root = u"X:\\" + plat::Utf8ToUtf16Lenient(folder);
        return ProviderCollection::Instance()->GetOrCreateProvider(root, clientName, 56);
    }

    // A server holding //depot/big#1 and the connected workspace X:\ws (ws1)
    // that hydrates from it; false (the test skipped) where reads of
    // placeholders are not intercepted.
    bool ServeWorkspace(size_t size, int level, const vxtest::VarList &depotAttrs = {},
                        const vxtest::FaultKnobs *knobs = nullptr)
    {
        if (mkdir(Posix("ws").c_str(), 0755) != 0)
            return false;
        std::string reason;
        plat::WinPath root(u"X:\\ws");
        if (!plat::CfReadsIntercepted(&reason, &root)) {
            skipReason_ = "real reads are not intercepted: " + reason;
            return false;
        }
        VessixProvider::SetRegistrationSettleDelay(std::chrono::milliseconds(0));
        VessixProvider::InstallHydration();
        content_ = bigplaceholder::RandomBytes(size, 3);
        vxtest::TestFixture fixture = bigplaceholder::Fixture(content_, level, base_ + "/ws", depotAttrs);
        server_ = std::make_unique<vxtest::TestServer>(fixture);
        if (knobs)
            server_->SetKnobs(*knobs);
        if (!server_->Start())
            return false;
        ProviderCollection *collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
        collection->SetLoginPromptCallback(&AnswerLogin);
        std::string startError;
        provider_ = collection->GetOrCreateProvider(u"X:\\ws", u"ws1", level, &startError);
        EXPECT_TRUE(provider_) << startError;
        return provider_ && provider_->IsConnected();
    }

    // A placeholder of //depot/big#1 at path (folders on the way become
    // placeholder folders).
    bool AddPlaceholder(const std::u16string &path)
    {
        VessixProvider::RequestFields fields = bigplaceholder::AddFields(content_, server_->Address());
        std::string error;
        const bool made =
            provider_->CreatePlaceholder(error, path, static_cast<int64_t>(content_.size()), fields, false, false);
        EXPECT_TRUE(made) << error;
        return made;
    }

    vxtest::EnvGuard env_;
    std::string base_;
    std::shared_ptr<CaptureSink> sink_;
    int savedSeverity_ = LOG_DEBUG;
    int64_t objectsBefore_ = 0;
    std::thread serverThread_;
    std::atomic<uint32_t> serverThreadId_{0};
    std::atomic<bool> serverDone_{false};
    bool bareCollection_ = false;
    std::unique_ptr<vxtest::TestServer> server_;
    std::shared_ptr<VessixProvider> provider_;
    std::string content_;
    std::string skipReason_;
};

}  // namespace shelltest
