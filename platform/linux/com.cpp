// COM: the class registry, apartments and their posted calls, agile
// references.
//
// An apartment is a record of its thread: a queue of posted calls and an
// auto-reset event that wakes the thread when a call arrives. Its thread runs
// the queue while it waits in CoWaitForMultipleHandles (or while it waits
// for a call of its own to another apartment). The record ends with its last
// CoUninitialize or with its thread; calls still queued then fail with
// RPC_E_DISCONNECTED and its registrations are revoked.

#include "platform/com.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace plat {

namespace {

inline constexpr HRESULT kComServerFault = MakeHResult(0x80010105);  // RPC_E_SERVERFAULT

// One call on its way to another apartment, shared between the posting thread and the target's
// queue. The target writes result before it signals done, so the poster may read result without a
// lock once done is set.
struct ComPostedCall {
    const std::function<void()> *call = nullptr;
    Event *done = nullptr;
    HRESULT result = S_OK;
};

// mutex guards queue, ended and stopRequested; inits is touched only by the owning thread, while
// id, model and wake stay fixed once the record is in the registry. Other threads hold the record
// through shared_ptr, so wake remains open for a late SetEvent even after the apartment has ended.
struct ComApartment {
    uint64_t id = 0;
    uint32_t model = COINIT_APARTMENTTHREADED;
    int inits = 0;
    std::mutex mutex;
    std::deque<std::shared_ptr<ComPostedCall>> queue;
    Event *wake = nullptr;
    bool ended = false;
    bool stopRequested = false;

    ~ComApartment()
    {
        if (wake)
            CloseEvent(wake);
    }
};

struct ComRegistration {
    uint32_t cookie = 0;
    CLSID clsid;
    IUnknown *factory = nullptr;  // one reference held
    uint32_t context = 0;
    uint32_t flags = 0;
    // Set when a REGCLS_SINGLEUSE factory is handed out; lookups then skip the entry, but it stays
    // listed so that its cookie can still be revoked.
    bool used = false;
    std::shared_ptr<ComApartment> apartment;
};

// mutex guards all the other fields. No function here holds it together with an apartment's mutex,
// and factories are released only after it is dropped.
struct ComState {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<ComApartment>> apartments;
    std::vector<ComRegistration> registrations;
    // Ids and cookies both start at 1, which leaves 0 to mean no apartment in CurrentApartment and
    // no registration in a cookie that CoRegisterClassObject has cleared.
    uint64_t nextApartment = 1;
    uint32_t nextCookie = 1;
    bool failureArmed = false;
    int failureSkip = 0;
    HRESULT failure = S_OK;
};

// Never destroyed: apartment threads may outlive static destruction.
ComState &Com()
{
    static ComState *state = new ComState;
    return *state;
}

// Callers must not hold ComState::mutex: a last Release may run a destructor that enters the
// registry again, and std::mutex cannot be locked twice by one thread.
void ReleaseFactories(std::vector<IUnknown *> &factories)
{
    for (IUnknown *f : factories)
        f->Release();
    factories.clear();
}

// Ends an apartment: its queued calls fail, its registrations go.
void EndComApartment(const std::shared_ptr<ComApartment> &apartment)
{
    std::vector<IUnknown *> factories;
    {
        ComState &com = Com();
        std::lock_guard<std::mutex> lock(com.mutex);
        com.apartments.erase(apartment->id);
        auto &regs = com.registrations;
        for (auto it = regs.begin(); it != regs.end();) {
            if (it->apartment == apartment) {
                factories.push_back(it->factory);
                it = regs.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::deque<std::shared_ptr<ComPostedCall>> orphans;
    {
        std::lock_guard<std::mutex> lock(apartment->mutex);
        // ended is set and the queue emptied under one lock, so a concurrent CallInApartment
        // either queued its call in time to be failed here or sees ended and posts nothing.
        // Otherwise a poster could wait for a call that nobody will run.
        apartment->ended = true;
        orphans.swap(apartment->queue);
    }
    for (auto &c : orphans) {
        c->result = RPC_E_DISCONNECTED;
        SetEvent(c->done);
    }
    ReleaseFactories(factories);
}

// The calling thread's apartment; ended with the thread.
struct ComThreadApartment {
    std::shared_ptr<ComApartment> apartment;
    ~ComThreadApartment()
    {
        if (apartment)
            EndComApartment(apartment);
    }
};
thread_local ComThreadApartment threadApartment;

// Runs the calls queued for the apartment now.
void RunPostedCalls(ComApartment &apartment)
{
    for (;;) {
        std::shared_ptr<ComPostedCall> c;
        {
            // The lock covers only the removal from the queue: a call may itself wait for another
            // apartment and come back into this function, and other threads must be able to post
            // meanwhile.
            std::lock_guard<std::mutex> lock(apartment.mutex);
            if (apartment.queue.empty())
                return;
            c = std::move(apartment.queue.front());
            apartment.queue.pop_front();
        }
        // An exception must not leave the loop: it would unwind the target's own wait and leave
        // the poster waiting on done for ever.
        try {
            (*c->call)();
            c->result = S_OK;
        } catch (...) {
            c->result = kComServerFault;
        }
        SetEvent(c->done);
    }
}

std::shared_ptr<ComApartment> FindApartment(uint64_t id)
{
    ComState &com = Com();
    std::lock_guard<std::mutex> lock(com.mutex);
    auto it = com.apartments.find(id);
    return it == com.apartments.end() ? nullptr : it->second;
}

// The newest registration serving clsid in context, with a reference to its
// factory for the caller.
HRESULT TakeRegistration(const CLSID &clsid, uint32_t context, IUnknown **factory,
                         std::shared_ptr<ComApartment> *apartment)
{
    ComState &com = Com();
    std::lock_guard<std::mutex> lock(com.mutex);
    for (auto it = com.registrations.rbegin(); it != com.registrations.rend(); ++it) {
        if (it->clsid != clsid || !(it->context & context) || it->used)
            continue;
        // Marked under the registry lock, so two threads cannot both take a single-use factory. It
        // is spent at this point, whatever the later call to the factory returns.
        if (it->flags == REGCLS_SINGLEUSE)
            it->used = true;
        if (factory) {
            *factory = it->factory;
            // The reference is taken under the lock, since a CoRevokeClassObject on another thread
            // could otherwise drop the last one before the caller uses the factory.
            it->factory->AddRef();
        }
        *apartment = it->apartment;
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

class ComAgileReference final : public ComObject<IAgileReference> {
public:
    explicit ComAgileReference(IUnknown *object) : object_(object) {}
    HRESULT Resolve(const IID &iid, void **out) override
    {
        if (!out)
            return E_POINTER;
        return object_->QueryInterface(iid, out);
    }

private:
    ComPtr<IUnknown> object_;
};

}  // namespace

std::string GuidText(const Guid &g)
{
    // 32 digits, 4 dashes and 2 braces make 38 characters, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

namespace detail {
std::atomic<int64_t> &LiveComObjectCounter()
{
    static std::atomic<int64_t> count{0};
    return count;
}
}  // namespace detail

int64_t LiveComObjects() { return detail::LiveComObjectCounter().load(); }

// Gives the calling thread an apartment of its own, whichever model is asked for; the model is
// kept only to refuse a later call with a different one. S_OK and S_FALSE both count in inits and
// need a matching CoUninitialize, RPC_E_CHANGED_MODE does not.
HRESULT CoInitializeEx(void *, uint32_t model)
{
    if (model != COINIT_APARTMENTTHREADED && model != COINIT_MULTITHREADED)
        return E_INVALIDARG;
    auto &current = threadApartment.apartment;
    if (current) {
        if (current->model != model)
            return RPC_E_CHANGED_MODE;
        ++current->inits;
        return S_FALSE;
    }
    Event *wake = CreateEvent(false, false);
    if (!wake)
        return HResultFromLastError();
    auto apartment = std::make_shared<ComApartment>();
    apartment->model = model;
    apartment->inits = 1;
    apartment->wake = wake;
    ComState &com = Com();
    {
        std::lock_guard<std::mutex> lock(com.mutex);
        apartment->id = com.nextApartment++;
        com.apartments[apartment->id] = apartment;
    }
    current = apartment;
    return S_OK;
}

void CoUninitialize()
{
    auto &current = threadApartment.apartment;
    if (!current || --current->inits > 0)
        return;
    EndComApartment(current);
    current.reset();
}

uint64_t CurrentApartment() { return threadApartment.apartment ? threadApartment.apartment->id : 0; }

HRESULT CoRegisterClassObject(const CLSID &clsid, IUnknown *factory, uint32_t context, uint32_t flags,
                              uint32_t *cookie)
{
    if (!factory || !cookie || (flags != REGCLS_SINGLEUSE && flags != REGCLS_MULTIPLEUSE))
        return E_INVALIDARG;
    *cookie = 0;
    auto apartment = threadApartment.apartment;
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    ComState &com = Com();
    std::lock_guard<std::mutex> lock(com.mutex);
    // Checked after the arguments and the apartment, so only calls that would otherwise succeed
    // use up the skip count.
    if (com.failureArmed) {
        if (com.failureSkip == 0) {
            com.failureArmed = false;
            return com.failure;
        }
        --com.failureSkip;
    }
    factory->AddRef();
    ComRegistration reg;
    reg.cookie = com.nextCookie++;
    reg.clsid = clsid;
    reg.factory = factory;
    reg.context = context;
    reg.flags = flags;
    reg.apartment = std::move(apartment);
    *cookie = reg.cookie;
    com.registrations.push_back(std::move(reg));
    return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie)
{
    IUnknown *factory = nullptr;
    {
        ComState &com = Com();
        std::lock_guard<std::mutex> lock(com.mutex);
        for (auto it = com.registrations.begin(); it != com.registrations.end(); ++it) {
            if (it->cookie == cookie) {
                factory = it->factory;
                com.registrations.erase(it);
                break;
            }
        }
    }
    if (!factory)
        return E_INVALIDARG;
    factory->Release();
    return S_OK;
}

HRESULT CoGetClassApartment(const CLSID &clsid, uint32_t context, uint64_t *apartment)
{
    if (!apartment)
        return E_POINTER;
    *apartment = 0;
    std::shared_ptr<ComApartment> found;
    ComState &com = Com();
    std::lock_guard<std::mutex> lock(com.mutex);
    for (auto it = com.registrations.rbegin(); it != com.registrations.rend(); ++it) {
        if (it->clsid == clsid && (it->context & context) && !it->used) {
            *apartment = it->apartment->id;
            return S_OK;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT CoGetClassObject(const CLSID &clsid, uint32_t context, const IID &iid, void **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    IUnknown *factory = nullptr;
    std::shared_ptr<ComApartment> apartment;
    HRESULT hr = TakeRegistration(clsid, context, &factory, &apartment);
    if (Failed(hr))
        return hr;
    // Two results are kept apart: hr tells whether the call ran in the apartment, result what the
    // factory answered. A failed hr takes precedence.
    HRESULT result = E_FAIL;
    hr = CallInApartment(apartment->id, [&] { result = factory->QueryInterface(iid, out); });
    factory->Release();
    return Failed(hr) ? hr : result;
}

HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, uint32_t context, const IID &iid, void **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    IUnknown *factory = nullptr;
    std::shared_ptr<ComApartment> apartment;
    HRESULT hr = TakeRegistration(clsid, context, &factory, &apartment);
    if (Failed(hr))
        return hr;
    HRESULT result = E_FAIL;
    // QueryInterface and CreateInstance share one posted call, so the class factory interface is
    // obtained, used and released on the registering apartment's thread.
    hr = CallInApartment(apartment->id, [&] {
        ComPtr<IClassFactory> classFactory;
        result = factory->QueryInterface(IClassFactory::kIid, classFactory.PutVoid());
        if (Succeeded(result))
            result = classFactory->CreateInstance(outer, iid, out);
    });
    factory->Release();
    return Failed(hr) ? hr : result;
}

// S_OK says only that call ran to its end in apartment id; whatever it computed has to come back
// through its captures, as result does in CoGetClassObject.
HRESULT CallInApartment(uint64_t id, const std::function<void()> &call)
{
    auto target = FindApartment(id);
    if (!target)
        return RPC_E_DISCONNECTED;
    auto own = threadApartment.apartment;
    if (own == target) {
        call();
        return S_OK;
    }
    auto posted = std::make_shared<ComPostedCall>();
    posted->call = &call;
    posted->done = CreateEvent(true, false);
    if (!posted->done)
        return HResultFromLastError();
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->ended) {
            CloseEvent(posted->done);
            return RPC_E_DISCONNECTED;
        }
        target->queue.push_back(posted);
    }
    SetEvent(target->wake);
    for (;;) {
        // While it waits, an apartment thread also serves its own queue. If A calls into B and
        // that call calls back into A, A's thread is here and runs the inner call; waiting on done
        // alone would block both. A thread without an apartment has no queue to serve.
        Event *events[2] = {posted->done, own ? own->wake : nullptr};
        const uint32_t w = WaitForEvents(events, own ? 2 : 1, INFINITE);
        if (w == WAIT_OBJECT_0)
            break;
        if (w == WAIT_OBJECT_0 + 1) {
            RunPostedCalls(*own);
            continue;
        }
        // The wait itself failed: the call may still run, so the record stays
        // alive with the queue (shared) and only its event is given up.
        return HResultFromLastError();
    }
    CloseEvent(posted->done);
    return posted->result;
}

HRESULT CoWaitForMultipleHandles(uint32_t flags, uint32_t timeoutMs, uint32_t count, Event *const *events,
                                 uint32_t *index)
{
    // 63 leaves room for the apartment's wake event, which makes 64 at most.
    if (!events || count == 0 || count > 63 || !index)
        return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i)
        if (!events[i])
            return E_INVALIDARG;
    auto own = (flags & COWAIT_DISPATCH_CALLS) ? threadApartment.apartment : nullptr;
    std::vector<Event *> all(events, events + count);
    if (own)
        all.push_back(own->wake);
    // The deadline is fixed because posted calls use up time between waits. With a timeout of 100
    // at tick 5000 it is 5100; if a call ends at 5030 the next wait lasts 70, and past 5100 it is
    // 0 instead of a wrapped unsigned difference.
    const uint64_t deadline = timeoutMs == INFINITE ? 0 : TickCount64() + timeoutMs;
    for (;;) {
        if (own) {
            std::lock_guard<std::mutex> lock(own->mutex);
            // Tested before every wait, not only after a wake-up: a wait in CallInApartment may
            // already have consumed the signal sent by CoEndForTests. The flag is cleared, so one
            // request ends one wait.
            if (own->stopRequested) {
                own->stopRequested = false;
                return CO_E_SERVER_STOPPING;
            }
        }
        uint32_t wait = INFINITE;
        if (timeoutMs != INFINITE) {
            const uint64_t now = TickCount64();
            wait = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
        }
        const uint32_t w = WaitForEvents(all.data(), all.size(), wait);
        if (w == WAIT_TIMEOUT)
            return RPC_S_CALLPENDING;
        if (w == WAIT_FAILED)
            return HResultFromLastError();
        if (w - WAIT_OBJECT_0 < count) {
            *index = w - WAIT_OBJECT_0;
            return S_OK;
        }
        // Only the wake event, at index count, is left here. It is in the list only when own is
        // set, so own is not null.
        RunPostedCalls(*own);
    }
}

HRESULT RoGetAgileReference(uint32_t options, const IID &iid, IUnknown *object, IAgileReference **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!object || options != AGILEREFERENCE_DEFAULT)
        return E_INVALIDARG;
    ComPtr<IUnknown> asked;
    HRESULT hr = object->QueryInterface(iid, asked.PutVoid());
    if (Failed(hr))
        return hr;
    try {
        *out = MakeComObject<ComAgileReference>(asked.Get()).Detach();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// With skip 2 the next two registrations succeed and the third returns hr, which disarms the
// failure; a negative skip counts as 0.
void InjectClassRegistrationFailure(int skip, HRESULT hr)
{
    ComState &com = Com();
    std::lock_guard<std::mutex> lock(com.mutex);
    com.failureArmed = true;
    com.failureSkip = skip < 0 ? 0 : skip;
    com.failure = hr;
}

// Drops all registrations and asks each apartment to stop, which makes a dispatching wait return
// CO_E_SERVER_STOPPING. The apartments stay in the registry until their own threads end them.
void CoEndForTests()
{
    std::vector<IUnknown *> factories;
    std::vector<std::shared_ptr<ComApartment>> apartments;
    {
        ComState &com = Com();
        std::lock_guard<std::mutex> lock(com.mutex);
        for (auto &r : com.registrations)
            factories.push_back(r.factory);
        com.registrations.clear();
        com.failureArmed = false;
        for (auto &[id, a] : com.apartments)
            apartments.push_back(a);
    }
    for (auto &a : apartments) {
        {
            std::lock_guard<std::mutex> lock(a->mutex);
            a->stopRequested = true;
        }
        SetEvent(a->wake);
    }
    ReleaseFactories(factories);
}

}  // namespace plat
