// The COM server as the shell meets it: the five classes activated by id,
// their calls run on the server's apartment thread, unknown interfaces
// refused without leaving an object behind, one factory serving every
// activation, and a failed registration keeping the classes before it.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/classfactory.h"
#include "app/shell/customstateprovider.h"
#include "app/shell/downloadexplorercommandhandler.h"
#include "app/shell/statusuisourcefactory.h"
#include "app/shell/thumbnailprovider.h"
#include "app/shell/urisource.h"
#include "platform/storageprovider.h"
#include "shellworld.h"

namespace comserver_test {

using shelltest::ShellWorld;
using winrt::Vessix::implementation::CustomStateProvider;
using winrt::Vessix::implementation::StatusUISourceFactory;
using winrt::Vessix::implementation::UriSource;

struct ServedCase {
    const char *name;
    plat::CLSID clsid;
    plat::IID interfaceId;
    plat::IID secondInterface;   // GUID_NULL: none
    const char16_t *runtimeName;  // null: a classic class
};

const ServedCase kServed[] = {
    {"ThumbnailProvider", ThumbnailProvider::kClsid, plat::IThumbnailProvider::kIid, plat::IInitializeWithItem::kIid,
     nullptr},
    {"DownloadExplorerCommandHandler", DownloadExplorerCommandHandler::kClsid, plat::IExplorerCommand::kIid,
     plat::IObjectWithSite::kIid, nullptr},
    {"CustomStateProvider", CustomStateProvider::kClsid, plat::IStorageProviderItemPropertySource::kIid,
     plat::GUID_NULL, u"Vessix.CustomStateProvider"},
    {"UriSource", UriSource::kClsid, plat::IStorageProviderUriSource::kIid, plat::GUID_NULL, u"Vessix.UriSource"},
    {"StatusUISourceFactory", StatusUISourceFactory::kClsid, plat::IStorageProviderStatusUISourceFactory::kIid,
     plat::GUID_NULL, u"Vessix.StatusUISourceFactory"},
};

class ComServerTest : public ShellWorld {
protected:
    void SetUp() override
    {
        ShellWorld::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer());
        ASSERT_FALSE(serverDone_.load());
    }
};

// Every class answers its interfaces, IUnknown and the agile markers, names
// its runtime class when it has one, and is gone once released.
TEST_F(ComServerTest, EachClassIsServedWithItsInterfaces)
{
    const int64_t before = plat::LiveComObjects();
    for (const ServedCase &c : kServed) {
        SCOPED_TRACE(c.name);
        plat::ComPtr<plat::IUnknown> object;
        ASSERT_EQ(plat::CoCreateInstance(c.clsid, nullptr, plat::CLSCTX_LOCAL_SERVER, c.interfaceId,
                                         object.PutVoid()),
                  plat::S_OK);
        ASSERT_TRUE(object);
        for (const plat::IID &iid : {plat::IUnknown::kIid, plat::IAgileObject::kIid, plat::IMarshal::kIid,
                                     c.interfaceId, c.secondInterface}) {
            if (iid == plat::GUID_NULL)
                continue;
            plat::ComPtr<plat::IUnknown> other;
            EXPECT_EQ(object->QueryInterface(iid, other.PutVoid()), plat::S_OK) << plat::GuidText(iid);
        }
        plat::ComPtr<plat::IInspectable> inspectable;
        const plat::HRESULT hr = object->QueryInterface(plat::IInspectable::kIid, inspectable.PutVoid());
        if (c.runtimeName) {
            ASSERT_EQ(hr, plat::S_OK);
            std::u16string name;
            OnServer(c.clsid, [&] { EXPECT_EQ(inspectable->GetRuntimeClassName(&name), plat::S_OK); });
            EXPECT_EQ(name, c.runtimeName);
        } else {
            EXPECT_EQ(hr, plat::E_NOINTERFACE);
        }
    }
    EXPECT_EQ(plat::LiveComObjects(), before);
}

TEST_F(ComServerTest, AnUnknownInterfaceIsRefusedAndLeavesNoObject)
{
    const int64_t before = plat::LiveComObjects();
    for (const ServedCase &c : kServed) {
        SCOPED_TRACE(c.name);
        void *out = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(plat::CoCreateInstance(c.clsid, nullptr, plat::CLSCTX_LOCAL_SERVER, plat::IClassFactory::kIid,
                                         &out),
                  plat::E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(plat::LiveComObjects(), before);
    }
}

// The calls the shell makes reach the objects on the server's thread, not
// on the thread of the caller.
TEST_F(ComServerTest, CallsRunOnTheServersApartmentThread)
{
    plat::ComPtr<plat::IStorageProviderItemPropertySource> states =
        Activate<plat::IStorageProviderItemPropertySource>(CustomStateProvider::kClsid);
    ASSERT_TRUE(states);
    std::vector<plat::StorageProviderItemProperty> properties(1);
    OnServer(CustomStateProvider::kClsid,
             [&] { EXPECT_EQ(states->GetItemProperties(u"X:\\ws\\a.txt", &properties), plat::S_OK); });
    EXPECT_TRUE(properties.empty());

    const auto records = sink_->With("State requested for X:\\ws\\a.txt");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, LOG_VERBOSE);
    EXPECT_EQ(records[0].function, "winrt::Vessix::implementation::CustomStateProvider::GetItemProperties");
    EXPECT_EQ(records[0].thread, serverThreadId_.load());
    EXPECT_NE(records[0].thread, plat::CurrentThreadId());

    // Every class lives in that one apartment.
    uint64_t first = 0;
    ASSERT_EQ(plat::CoGetClassApartment(kServed[0].clsid, plat::CLSCTX_LOCAL_SERVER, &first), plat::S_OK);
    for (const ServedCase &c : kServed) {
        uint64_t apartment = 0;
        ASSERT_EQ(plat::CoGetClassApartment(c.clsid, plat::CLSCTX_LOCAL_SERVER, &apartment), plat::S_OK);
        EXPECT_EQ(apartment, first) << c.name;
    }
}

// A second activation is served by the same class object, and a locked
// server keeps serving after everything is released.
TEST_F(ComServerTest, OneFactoryServesEveryActivationAndLockingChangesNothing)
{
    plat::ComPtr<plat::IClassFactory> a;
    plat::ComPtr<plat::IClassFactory> b;
    ASSERT_EQ(plat::CoGetClassObject(ThumbnailProvider::kClsid, plat::CLSCTX_LOCAL_SERVER, plat::IClassFactory::kIid,
                                     a.PutVoid()),
              plat::S_OK);
    ASSERT_EQ(plat::CoGetClassObject(ThumbnailProvider::kClsid, plat::CLSCTX_LOCAL_SERVER, plat::IClassFactory::kIid,
                                     b.PutVoid()),
              plat::S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a->LockServer(true), plat::S_OK);
    a.Reset();
    b.Reset();
    EXPECT_TRUE(Activate<plat::IThumbnailProvider>(ThumbnailProvider::kClsid));
    EXPECT_TRUE(Activate<plat::IExplorerCommand>(DownloadExplorerCommandHandler::kClsid));
}

// A class factory made directly: the caller holds the only reference to the
// new object.
TEST(ClassFactoryTest, CreateInstanceLeavesTheCallerTheOnlyReference)
{
    auto factory = plat::MakeComObject<ClassFactory<DownloadExplorerCommandHandler>>();
    plat::IExplorerCommand *command = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, plat::IExplorerCommand::kIid, reinterpret_cast<void **>(&command)),
              plat::S_OK);
    const int64_t alive = plat::LiveComObjects();
    EXPECT_EQ(command->Release(), 0u);
    EXPECT_EQ(plat::LiveComObjects(), alive - 1);
    EXPECT_EQ(factory->CreateInstance(nullptr, plat::IExplorerCommand::kIid, nullptr), plat::E_POINTER);
}

// The third registration fails: the server keeps serving the two before it
// (thumbnails first of all) and none after it, and says so in the log.
TEST_F(ShellWorld, AFailedThirdRegistrationKeepsTheFirstTwo)
{
    plat::InjectClassRegistrationFailure(2, plat::E_OUTOFMEMORY);
    serverThread_ = std::thread([this] {
        serverThreadId_ = plat::CurrentThreadId();
        RunComServer();
        serverDone_ = true;
    });
    ASSERT_TRUE(shelltest::WaitUntil([this] { return !sink_->With("could not be registered").empty(); }));
    const auto records = sink_->With("could not be registered");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, LOG_ERROR);
    EXPECT_EQ(records[0].message,
              "The shell class CustomStateProvider could not be registered (0e 00 07 80); it and the classes after it "
              "are unavailable");
    EXPECT_EQ(records[0].function, "RunComServer");

    for (size_t i = 0; i < std::size(kServed); ++i) {
        plat::ComPtr<plat::IUnknown> object;
        const plat::HRESULT hr = plat::CoCreateInstance(kServed[i].clsid, nullptr, plat::CLSCTX_LOCAL_SERVER,
                                                        kServed[i].interfaceId, object.PutVoid());
        EXPECT_EQ(hr, i < 2 ? plat::S_OK : plat::REGDB_E_CLASSNOTREG) << kServed[i].name;
    }
    // The thread still serves the first two.
    EXPECT_FALSE(serverDone_.load());
    plat::ComPtr<plat::IThumbnailProvider> thumbnails = Activate<plat::IThumbnailProvider>(ThumbnailProvider::kClsid);
    ASSERT_TRUE(thumbnails);
    OnServer(ThumbnailProvider::kClsid, [&] {
        plat::HBitmap bitmap = nullptr;
        uint32_t alpha = 9;
        EXPECT_EQ(thumbnails->GetThumbnail(32, &bitmap, &alpha), plat::S_OK);
        EXPECT_EQ(bitmap, nullptr);
        EXPECT_EQ(alpha, plat::WTSAT_UNKNOWN);
    });
}

// Ending the server's wait (as only a test can) lets the thread close its
// event and return.
TEST_F(ShellWorld, TheServerThreadReturnsOnlyWhenItsWaitEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_FALSE(serverDone_.load());
    plat::CoEndForTests();
    serverThread_.join();
    EXPECT_TRUE(serverDone_.load());
    EXPECT_EQ(sink_->With("The COM server stopped serving (08 40 00 80)").size(), 1u);
    EXPECT_EQ(plat::CoGetClassObject(ThumbnailProvider::kClsid, plat::CLSCTX_LOCAL_SERVER, plat::IClassFactory::kIid,
                                     nullptr),
              plat::E_POINTER);
    uint64_t apartment = 0;
    EXPECT_EQ(plat::CoGetClassApartment(ThumbnailProvider::kClsid, plat::CLSCTX_LOCAL_SERVER, &apartment),
              plat::REGDB_E_CLASSNOTREG);
}

}  // namespace comserver_test
