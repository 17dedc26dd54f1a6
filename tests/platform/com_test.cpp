// COM stand-in: apartments and their posted calls, the class registry,
// objects and agile references; and the thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/threadpool.h"
#include "processthreads.h"

namespace com_test {

// The smallest interface the tests query for. Its kIid is what activation and agile references are
// asked for by id, while Greet gives a plain value to prove that the pointer handed back can be
// called.
struct ITestGreeter : plat::IUnknown {
    static constexpr plat::IID kIid = plat::ParseGuid("{5C1A3E0B-7A52-4D2B-9E71-0B6A1E2F3C4D}");
    virtual int Greet() = 0;
};
// The id differs from the parent's in its last digit alone, 4E against 4D, so a lookup that
// compared just part of a GUID would confuse the two. Greeter names this interface as its template
// argument, and the tests still expect it to answer for ITestGreeter.
struct ITestLoudGreeter : ITestGreeter {
    using Base = ITestGreeter;
    static constexpr plat::IID kIid = plat::ParseGuid("5c1a3e0b-7a52-4d2b-9e71-0b6a1e2f3c4e");
    virtual int Shout() = 0;
};

// Greet and Shout return different numbers, so a call that lands on the wrong virtual function
// shows up as a wrong value.
class Greeter final : public plat::ComObject<ITestLoudGreeter> {
public:
    int Greet() override { return 1; }
    int Shout() override { return 2; }
};

// A class factory that notes which thread ran it. The registry test compares that id with the
// serving thread's to prove where activation took place.
class GreeterFactory final : public plat::ComObject<plat::IClassFactory> {
public:
    plat::HRESULT CreateInstance(plat::IUnknown *, const plat::IID &iid, void **out) override
    {
        thread = plat::CurrentThreadId();
        // The temporary smart pointer drops its own reference at the end of this statement. The
        // new object then lives on through the reference that a successful QueryInterface stored
        // in out; if the query fails, nothing holds the object and it goes away here.
        return plat::MakeComObject<Greeter>()->QueryInterface(iid, out);
    }
    plat::HRESULT LockServer(bool) override { return plat::S_OK; }
    // Written on the apartment's thread and read by the test's thread, hence atomic. Zero means
    // that no instance has been asked for yet.
    std::atomic<uint32_t> thread{0};
};

// The bytes count down from 0F to 00, so each one is distinct and a swapped or misplaced byte
// would be visible.
constexpr plat::CLSID kGreeterClsid = plat::ParseGuid("0F0E0D0C-0B0A-0908-0706-050403020100");

// A thread in an apartment that serves posted calls until told to stop.
class ServingThread {
public:
    // Returns once the new thread has entered its apartment and filled in stop_ and tid_. The
    // thread is started in the body, not in the initialiser list, because stop_ and tid_ are
    // declared after thread_ and their default values would otherwise be written while the thread
    // was already setting them.
    ServingThread()
    {
        std::promise<uint64_t> ready;
        auto id = ready.get_future();
        thread_ = std::thread([this, &ready] {
            EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_APARTMENTTHREADED), plat::S_OK);
            stop_ = plat::CreateEvent(true, false);
            tid_ = plat::CurrentThreadId();
            // Publishing the apartment id comes after stop_ and tid_ are set: the future hands
            // those writes over to the constructing thread, so Stop and Tid can read them without
            // a lock.
            ready.set_value(plat::CurrentApartment());
            // Starts at a value the wait cannot return for a single handle, so the check for 0
            // below proves that the call wrote it.
            uint32_t index = 9;
            // This wait is the thread's whole service loop: with the dispatch flag it runs calls
            // posted to the apartment, and it ends when stop_ is set.
            EXPECT_EQ(plat::CoWaitForMultipleHandles(plat::COWAIT_DISPATCH_CALLS, plat::INFINITE, 1, &stop_, &index),
                      plat::S_OK);
            EXPECT_EQ(index, 0u);
            // Balances the CoInitializeEx above on the same thread. From here on, calls to this
            // apartment are refused and its class registrations are gone, which the tests below
            // rely on.
            plat::CoUninitialize();
        });
        apartment = id.get();
    }
    ~ServingThread() { Stop(); }
    // May be called more than once: after the join the thread is no longer joinable, so the
    // destructor's call following an explicit Stop returns early. The event is closed after the
    // join because the thread waits on it until then.
    void Stop()
    {
        if (!thread_.joinable())
            return;
        plat::SetEvent(stop_);
        thread_.join();
        plat::CloseEvent(stop_);
    }
    uint32_t Tid() const { return tid_; }

    // Keeps its value after Stop, so a test can still name an apartment that has ended.
    uint64_t apartment = 0;

private:
    std::thread thread_;
    plat::Event *stop_ = nullptr;
    uint32_t tid_ = 0;
};

TEST(ComGuid, ParsesAndPrints)
{
    constexpr plat::Guid g = plat::ParseGuid("{0F0E0D0C-0B0A-0908-0706-050403020100}");
    // Checked at compile time, which also proves that ParseGuid works in constant expressions.
    static_assert(g.data1 == 0x0F0E0D0C && g.data2 == 0x0B0A && g.data3 == 0x0908 && g.data4[7] == 0x00);
    // The text form is upper case with braces. The next check parses lower case without braces, so
    // both spellings are covered.
    EXPECT_EQ(plat::GuidText(g), "{0F0E0D0C-0B0A-0908-0706-050403020100}");
    EXPECT_EQ(plat::ParseGuid("5c1a3e0b-7a52-4d2b-9e71-0b6a1e2f3c4e"), ITestLoudGreeter::kIid);
}

TEST(ComObjects, AnswerTheirInterfacesAndBasesAndDieAtZero)
{
    // Counts are compared with this starting value, not with zero, so objects alive elsewhere do
    // not upset the test.
    const int64_t before = plat::LiveComObjects();
    plat::ComPtr<Greeter> greeter = plat::MakeComObject<Greeter>();
    EXPECT_EQ(plat::LiveComObjects(), before + 1);
    plat::ComPtr<ITestGreeter> base = greeter.As<ITestGreeter>();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Greet(), 1);
    plat::ComPtr<plat::IUnknown> a = greeter.As<plat::IUnknown>();
    plat::ComPtr<plat::IUnknown> b = base.As<plat::IUnknown>();
    EXPECT_EQ(a.Get(), b.Get());  // one identity
    EXPECT_TRUE(greeter.As<plat::IAgileObject>());
    EXPECT_TRUE(greeter.As<plat::IMarshal>());
    // A non-null start shows that a failed query clears the output pointer.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(greeter->QueryInterface(plat::IClassFactory::kIid, &out), plat::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Leaves greeter as the sole holder. TryAddRef then takes the count from 1 to 2, Release
    // reports 1, and the final Reset destroys the object.
    base.Reset();
    a.Reset();
    b.Reset();
    EXPECT_TRUE(greeter->TryAddRef());
    EXPECT_EQ(greeter->Release(), 1u);
    greeter.Reset();
    EXPECT_EQ(plat::LiveComObjects(), before);
}

TEST(ComApartments, ModesAndRegistrationNeedAnApartment)
{
    // Runs on a thread of its own, which begins without an apartment and leaves the test runner's
    // thread state untouched.
    std::thread([] {
        auto factory = plat::MakeComObject<GreeterFactory>();
        uint32_t cookie = 7;
        EXPECT_EQ(plat::CoRegisterClassObject(kGreeterClsid, factory->Unknown(), plat::CLSCTX_LOCAL_SERVER,
                                              plat::REGCLS_MULTIPLEUSE, &cookie),
                  plat::CO_E_NOTINITIALIZED);
        EXPECT_EQ(plat::CurrentApartment(), 0u);
        EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_APARTMENTTHREADED), plat::S_OK);
        // A repeated entry in the same mode reports S_FALSE but still counts, so it needs its own
        // CoUninitialize. The refused change of mode below does not count: two exits are enough to
        // bring the apartment id back to 0.
        EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_APARTMENTTHREADED), plat::S_FALSE);
        EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED), plat::RPC_E_CHANGED_MODE);
        const uint64_t apartment = plat::CurrentApartment();
        EXPECT_NE(apartment, 0u);
        plat::CoUninitialize();
        EXPECT_EQ(plat::CurrentApartment(), apartment);  // one more to go
        plat::CoUninitialize();
        EXPECT_EQ(plat::CurrentApartment(), 0u);
        EXPECT_EQ(plat::CallInApartment(apartment, [] {}), plat::RPC_E_DISCONNECTED);
    }).join();
}

// Posted calls run on the apartment's thread in order; a call from one
// apartment into another that calls back does not deadlock.
TEST(ComApartments, PostedCallsRunOnTheApartmentThread)
{
    ServingThread server;
    uint32_t ran = 0;
    // The call returns after the lambda has run on the server's thread, which is why ran can be a
    // plain local read on the next line.
    ASSERT_EQ(plat::CallInApartment(server.apartment, [&] { ran = plat::CurrentThreadId(); }), plat::S_OK);
    EXPECT_EQ(ran, server.Tid());

    ServingThread other;
    std::vector<int> order;
    // The chain goes from the test to server, to other and back to server. Step 3 can run only if
    // server's thread serves calls while it waits for other; otherwise both would wait forever.
    // Each caller is blocked while its callee runs, so the vector needs no lock.
    ASSERT_EQ(plat::CallInApartment(server.apartment,
                                    [&] {
                                        order.push_back(1);
                                        EXPECT_EQ(plat::CallInApartment(other.apartment,
                                                                        [&] {
                                                                            order.push_back(2);
                                                                            EXPECT_EQ(plat::CallInApartment(
                                                                                          server.apartment,
                                                                                          [&] { order.push_back(3); }),
                                                                                      plat::S_OK);
                                                                        }),
                                                  plat::S_OK);
                                        order.push_back(4);
                                    }),
              plat::S_OK);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    const uint64_t gone = server.apartment;
    server.Stop();
    EXPECT_EQ(plat::CallInApartment(gone, [] { ADD_FAILURE() << "ran in an ended apartment"; }),
              plat::RPC_E_DISCONNECTED);
}

// Activation runs the factory on the registering apartment; a single-use
// registration serves once; leaving the apartment revokes what it registered.
TEST(ComRegistry, ActivationRunsOnTheRegisteringApartment)
{
    ServingThread server;
    auto factory = plat::MakeComObject<GreeterFactory>();
    uint32_t cookie = 0;
    // Registers from inside the server's apartment, since the registration belongs to the
    // apartment of the calling thread.
    ASSERT_EQ(plat::CallInApartment(server.apartment,
                                    [&] {
                                        EXPECT_EQ(plat::CoRegisterClassObject(kGreeterClsid, factory->Unknown(),
                                                                              plat::CLSCTX_LOCAL_SERVER,
                                                                              plat::REGCLS_SINGLEUSE, &cookie),
                                                  plat::S_OK);
                                    }),
              plat::S_OK);
    plat::ComPtr<ITestGreeter> greeter;
    // The class was registered for local server activation, so asking for an in-process one finds
    // nothing. The miss does not use up the single-use registration, as the next call succeeds.
    EXPECT_EQ(plat::CoCreateInstance(kGreeterClsid, nullptr, plat::CLSCTX_INPROC_SERVER, ITestGreeter::kIid,
                                     greeter.PutVoid()),
              plat::REGDB_E_CLASSNOTREG);
    ASSERT_EQ(plat::CoCreateInstance(kGreeterClsid, nullptr, plat::CLSCTX_LOCAL_SERVER, ITestGreeter::kIid,
                                     greeter.PutVoid()),
              plat::S_OK);
    EXPECT_EQ(greeter->Greet(), 1);
    EXPECT_EQ(factory->thread.load(), server.Tid());
    // The one activation has been spent, so the same request that just worked now finds no class.
    EXPECT_EQ(plat::CoCreateInstance(kGreeterClsid, nullptr, plat::CLSCTX_LOCAL_SERVER, ITestGreeter::kIid,
                                     greeter.PutVoid()),
              plat::REGDB_E_CLASSNOTREG);

    ASSERT_EQ(plat::CallInApartment(server.apartment,
                                    [&] {
                                        EXPECT_EQ(plat::CoRegisterClassObject(kGreeterClsid, factory->Unknown(),
                                                                              plat::CLSCTX_LOCAL_SERVER,
                                                                              plat::REGCLS_MULTIPLEUSE, &cookie),
                                                  plat::S_OK);
                                    }),
              plat::S_OK);
    // Ours and the two registrations' references.
    EXPECT_EQ(factory->AddRef(), 4u);
    factory->Release();
    server.Stop();
    // Leaving the apartment revoked both registrations.
    EXPECT_EQ(factory->AddRef(), 2u);
    factory->Release();
    plat::ComPtr<plat::IClassFactory> none;
    EXPECT_EQ(plat::CoGetClassObject(kGreeterClsid, plat::CLSCTX_LOCAL_SERVER, plat::IClassFactory::kIid,
                                     none.PutVoid()),
              plat::REGDB_E_CLASSNOTREG);
}

TEST(ComWaits, TimeOutOrReturnTheSignalledIndex)
{
    plat::Event *events[2] = {plat::CreateEvent(true, false), plat::CreateEvent(true, false)};
    uint32_t index = 9;
    // Neither event is set yet, so the wait runs out its 20 milliseconds and reports a pending
    // call.
    EXPECT_EQ(plat::CoWaitForMultipleHandles(0, 20, 2, events, &index), plat::RPC_S_CALLPENDING);
    plat::SetEvent(events[1]);
    EXPECT_EQ(plat::CoWaitForMultipleHandles(0, 20, 2, events, &index), plat::S_OK);
    EXPECT_EQ(index, 1u);
    // An empty handle list is rejected as a bad argument, even though one of the events is set by
    // now.
    EXPECT_EQ(plat::CoWaitForMultipleHandles(0, 20, 0, events, &index), plat::E_INVALIDARG);
    for (plat::Event *e : events)
        plat::CloseEvent(e);
}

TEST(ComAgileReferences, ResolveToTheObjectFromAnyThread)
{
    plat::ComPtr<Greeter> greeter = plat::MakeComObject<Greeter>();
    plat::ComPtr<plat::IAgileReference> reference;
    // An interface the object lacks is refused when the reference is made, not later at Resolve.
    EXPECT_EQ(plat::RoGetAgileReference(plat::AGILEREFERENCE_DEFAULT, plat::IClassFactory::kIid, greeter->Unknown(),
                                        reference.Put()),
              plat::E_NOINTERFACE);
    ASSERT_EQ(plat::RoGetAgileReference(plat::AGILEREFERENCE_DEFAULT, ITestGreeter::kIid, greeter->Unknown(),
                                        reference.Put()),
              plat::S_OK);
    std::thread([&] {
        plat::ComPtr<ITestLoudGreeter> loud;
        // Asks for a different interface from the one the reference was made with; Resolve still
        // reaches it, and on a thread other than the creator's.
        ASSERT_EQ(reference->Resolve(ITestLoudGreeter::kIid, loud.PutVoid()), plat::S_OK);
        EXPECT_EQ(loud->Shout(), 2);
    }).join();
    // The reference keeps the object.
    Greeter *raw = greeter.Detach();
    EXPECT_EQ(raw->Release(), 1u);
}

// Work items run on pool threads; one that waits does not hold up another.
TEST(ThreadPool, ItemsRunOnPoolThreadsSideBySide)
{
    // Shared with the items, which may still run when the test returns.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        std::atomic<uint32_t> first{0};
        std::atomic<uint32_t> second{0};
    };
    auto gate = std::make_shared<Gate>();
    // The first item parks its pool thread until the gate opens. The second can record its id
    // before then only if another pool thread picks it up.
    ASSERT_TRUE(plat::TrySubmitThreadpoolCallback([gate] {
        gate->first = plat::CurrentThreadId();
        std::unique_lock<std::mutex> lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->released; });
    }));
    ASSERT_TRUE(plat::TrySubmitThreadpoolCallback([gate] { gate->second = plat::CurrentThreadId(); }));
    // Polls for up to 500 times 10 milliseconds, about 5 seconds, and stops early once both items
    // have reported.
    for (int i = 0; i < 500 && (gate->first == 0 || gate->second == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // The flag changes under the mutex so that the item cannot test it, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard<std::mutex> lock(gate->m);
        gate->released = true;
    }
    gate->cv.notify_all();
    EXPECT_NE(gate->first.load(), 0u);
    EXPECT_NE(gate->second.load(), 0u);
    EXPECT_NE(gate->first.load(), gate->second.load());
    EXPECT_NE(gate->first.load(), plat::CurrentThreadId());
}

// The shutdown runs what is queued, items queued by items included, then
// joins every pool thread; the pool starts again with the next item.
TEST(ThreadPool, ShutdownRunsTheQueueThenJoinsEveryThread)
{
    ASSERT_TRUE(plat::ShutdownThreadpool(5000));  // what earlier tests left
    // Taken after the shutdown, so pool threads from earlier tests are not part of the baseline.
    const std::set<std::string> before = vxthreads::Tasks();
    // The second cycle proves that a pool which was shut down starts again and ends cleanly once
    // more.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto ran = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(plat::TrySubmitThreadpoolCallback([ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // An item that queues another one while the pool ends.
                if (!plat::TrySubmitThreadpoolCallback([ran] { ++*ran; }))
                    *ran -= 1000;
                ++*ran;
            }));
        }
        EXPECT_TRUE(plat::ShutdownThreadpool(5000));
        // Each of the 20 items adds 1 and so does the item it queues, giving 40. The total is read
        // right after the shutdown, so the nested items must have finished by then too.
        EXPECT_EQ(ran->load(), 40);
        EXPECT_TRUE(vxthreads::NoNewTasksWithin(before));
    }
}

// An item still running when the wait ends keeps its thread, which ends by
// itself after the item; a shutdown from a work item refuses at once.
TEST(ThreadPool, ShutdownLeavesAnItemThatOutlastsTheWait)
{
    ASSERT_TRUE(plat::ShutdownThreadpool(5000));
    const std::set<std::string> before = vxthreads::Tasks();
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        // Holds -1 until the item has tried its shutdown, then 0 if that was refused or 1 if it
        // succeeded.
        std::atomic<int> fromItem{-1};
    };
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(plat::TrySubmitThreadpoolCallback([gate] {
        gate->fromItem = plat::ShutdownThreadpool(5000) ? 1 : 0;
        std::unique_lock<std::mutex> lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->released; });
    }));
    EXPECT_TRUE(vxthreads::Within(std::chrono::milliseconds(5000), [&] { return gate->fromItem.load() >= 0; }));
    EXPECT_EQ(gate->fromItem.load(), 0);
    // The item is still parked at the gate, so 50 milliseconds cannot be enough and the shutdown
    // reports failure. The next check confirms that its thread is still there.
    EXPECT_FALSE(plat::ShutdownThreadpool(50));
    EXPECT_FALSE(vxthreads::NewTasks(before).empty());
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->released = true;
    }
    gate->cv.notify_all();
    // No further shutdown is called before this check, so the thread must end by itself once its
    // item returns.
    EXPECT_TRUE(vxthreads::NoNewTasksWithin(before, std::chrono::milliseconds(5000)));
    // The pool serves again.
    std::promise<void> ran;
    ASSERT_TRUE(plat::TrySubmitThreadpoolCallback([&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(plat::ShutdownThreadpool(5000));
    EXPECT_TRUE(vxthreads::NoNewTasksWithin(before));
}

}  // namespace com_test
