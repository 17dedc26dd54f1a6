// COM as the shell objects need it: interface ids, a reference-counted base
// with interface lookup, an in-process class registry, single-threaded
// apartments whose thread runs the calls posted to it, and agile references.
//
// A server thread enters an apartment (CoInitializeEx), registers its class
// factories (CoRegisterClassObject) and waits in CoWaitForMultipleHandles
// with COWAIT_DISPATCH_CALLS; the calls other threads post to the apartment
// (CallInApartment) run on it meanwhile, one at a time. Activation
// (CoCreateInstance, CoGetClassObject) runs the factory on the thread of the
// apartment that registered it. Objects are handed out directly, not through
// proxies: whoever plays the shell makes its calls through CallInApartment, as
// the system's marshalling would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace plat {

class Event;

// --- Ids ---------------------------------------------------------------------------

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    constexpr bool operator==(const Guid &other) const = default;
};
using IID = Guid;
using CLSID = Guid;

namespace detail {
constexpr int GuidHexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : throw "not a hexadecimal digit";
}
constexpr uint64_t GuidHexField(std::string_view text, size_t at, size_t digits)
{
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value << 4 | static_cast<uint64_t>(GuidHexDigit(text[at + i]));
    return value;
}
}  // namespace detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", braces optional, either case. Used
// in constant expressions, where bad text does not compile.
constexpr Guid ParseGuid(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw "not a GUID";
    Guid g;
    g.data1 = static_cast<uint32_t>(detail::GuidHexField(text, 0, 8));
    g.data2 = static_cast<uint16_t>(detail::GuidHexField(text, 9, 4));
    g.data3 = static_cast<uint16_t>(detail::GuidHexField(text, 14, 4));
    g.data4[0] = static_cast<uint8_t>(detail::GuidHexField(text, 19, 2));
    g.data4[1] = static_cast<uint8_t>(detail::GuidHexField(text, 21, 2));
    for (size_t i = 0; i < 6; ++i)
        g.data4[2 + i] = static_cast<uint8_t>(detail::GuidHexField(text, 24 + 2 * i, 2));
    return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidText(const Guid &guid);

inline constexpr Guid GUID_NULL{};

// --- HRESULTs of COM ------------------------------------------------------------------

inline constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80004008);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106);
inline constexpr HRESULT RPC_S_CALLPENDING = MakeHResult(0x80010115);

// --- Interfaces ----------------------------------------------------------------------

// Every interface names its id kIid; one derived from another interface than
// IUnknown names that one as Base, so that an object answers for both.
struct IUnknown {
    static constexpr IID kIid = ParseGuid("00000000-0000-0000-C000-000000000046");
    // Stores the interface (with a reference taken) through out, or null and
    // E_NOINTERFACE when the object does not answer iid.
    virtual HRESULT QueryInterface(const IID &iid, void **out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    static constexpr IID kIid = ParseGuid("00000001-0000-0000-C000-000000000046");
    virtual HRESULT CreateInstance(IUnknown *outer, const IID &iid, void **out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// Markers: an object that may be called from any thread (agile), and the
// free-threaded marshaler, which passes such an object to another apartment
// as it is.
struct IAgileObject : IUnknown {
    static constexpr IID kIid = ParseGuid("94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90");
};
struct IMarshal : IUnknown {
    static constexpr IID kIid = ParseGuid("00000003-0000-0000-C000-000000000046");
};

// The base of runtime objects: they can name their runtime class.
struct IInspectable : IUnknown {
    static constexpr IID kIid = ParseGuid("AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90");
    virtual HRESULT GetRuntimeClassName(std::u16string *name) = 0;
};

// A reference that any apartment may resolve to the interface it was made for.
struct IAgileReference : IUnknown {
    static constexpr IID kIid = ParseGuid("C03F6A43-65A4-9818-987E-E0B810D2A6F2");
    virtual HRESULT Resolve(const IID &iid, void **out) = 0;
};

// --- Smart pointer ------------------------------------------------------------------

// Holds one reference to an interface.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a reference of its own.
    ComPtr(T *p) : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr &other) : ComPtr(other.p_) {}
    ComPtr(ComPtr &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    ComPtr(const ComPtr<U> &other) : ComPtr(static_cast<T *>(other.Get()))
    {
    }
    ~ComPtr() { Reset(); }
    ComPtr &operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }

    T *Get() const { return p_; }
    T *operator->() const { return p_; }
    T &operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset()
    {
        if (T *p = std::exchange(p_, nullptr))
            p->Release();
    }
    // Adopts a reference the caller owns.
    void Attach(T *p)
    {
        Reset();
        p_ = p;
    }
    T *Detach() { return std::exchange(p_, nullptr); }
    // For out parameters: releases what is held first.
    T **Put()
    {
        Reset();
        return &p_;
    }
    void **PutVoid() { return reinterpret_cast<void **>(Put()); }

    template <typename U>
    HRESULT As(ComPtr<U> *out) const
    {
        if (!p_)
            return E_POINTER;
        return p_->QueryInterface(U::kIid, out->PutVoid());
    }
    template <typename U>
    ComPtr<U> As() const
    {
        ComPtr<U> out;
        As(&out);
        return out;
    }

private:
    T *p_ = nullptr;
};

// --- Objects ----------------------------------------------------------------------------

// Objects made from ComObject that exist now (tests check that none is left).
int64_t LiveComObjects();

namespace detail {
std::atomic<int64_t> &LiveComObjectCounter();

template <typename I, typename = void>
struct InterfaceBase {
    using type = void;
};
template <typename I>
struct InterfaceBase<I, std::void_t<typename I::Base>> {
    using type = typename I::Base;
};
}  // namespace detail

// The base of an object answering Interfaces: an atomic reference count that
// starts at one and deletes the object at zero, and QueryInterface for
// IUnknown, each of Interfaces (and the interfaces they derive from),
// IAgileObject and IMarshal, as every object here is agile.
template <typename... Interfaces>
class ComObject : public Interfaces..., public IAgileObject, public IMarshal {
public:
    HRESULT QueryInterface(const IID &iid, void **out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        void *found = nullptr;
        if (iid == IUnknown::kIid || iid == IAgileObject::kIid)
            found = static_cast<IAgileObject *>(this);
        else if (iid == IMarshal::kIid)
            found = static_cast<IMarshal *>(this);
        else
            ((found = found ? found : Lookup<Interfaces, Interfaces>(iid)), ...);
        if (!found)
            return E_NOINTERFACE;
        AddRef();
        *out = found;
        return S_OK;
    }
    uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override
    {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    // This object's IUnknown (its identity).
    IUnknown *Unknown() { return static_cast<IAgileObject *>(this); }
    // A reference unless the count has already reached zero (the object is
    // being destroyed): what resolving a weak reference needs.
    bool TryAddRef()
    {
        uint32_t count = refs_.load(std::memory_order_relaxed);
        while (count != 0)
            if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
                return true;
        return false;
    }

protected:
    ComObject() { detail::LiveComObjectCounter().fetch_add(1); }
    ~ComObject() override { detail::LiveComObjectCounter().fetch_sub(1); }

private:
    // The pointer of interface I (reached through the listed interface Top)
    // when iid names I or one of its bases.
    template <typename Top, typename I>
    void *Lookup(const IID &iid)
    {
        if (iid == I::kIid)
            return static_cast<I *>(static_cast<Top *>(this));
        using B = typename detail::InterfaceBase<I>::type;
        if constexpr (!std::is_void_v<B>)
            return Lookup<Top, B>(iid);
        else
            return nullptr;
    }

    std::atomic<uint32_t> refs_{1};
};

// A new object of T with the one reference handed to the result.
template <typename T, typename... Args>
ComPtr<T> MakeComObject(Args &&...args)
{
    ComPtr<T> out;
    out.Attach(new T(std::forward<Args>(args)...));
    return out;
}

// --- Apartments and the class registry ------------------------------------------------

inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;

inline constexpr uint32_t REGCLS_SINGLEUSE = 0;
inline constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

inline constexpr uint32_t COWAIT_DISPATCH_CALLS = 0x8;

// Enters an apartment on the calling thread: S_OK the first time, S_FALSE
// when the thread is already in one of that model (each success needs its
// CoUninitialize), RPC_E_CHANGED_MODE when it is in the other model.
HRESULT CoInitializeEx(void *reserved, uint32_t model);
// Leaves it after the last matching CoInitializeEx: calls posted to it
// afterwards fail with RPC_E_DISCONNECTED, and its registrations are revoked.
void CoUninitialize();
// The apartment of the calling thread, 0 outside one.
uint64_t CurrentApartment();

// Registers factory for clsid in the calling thread's apartment (which must
// exist: CO_E_NOTINITIALIZED), taking a reference to it. REGCLS_MULTIPLEUSE
// serves every activation; REGCLS_SINGLEUSE one. The cookie revokes it.
HRESULT CoRegisterClassObject(const CLSID &clsid, IUnknown *factory, uint32_t context, uint32_t flags,
                              uint32_t *cookie);
HRESULT CoRevokeClassObject(uint32_t cookie);
// The registered factory (the newest registration for a context in context),
// asked for iid on its apartment's thread: REGDB_E_CLASSNOTREG when none.
HRESULT CoGetClassObject(const CLSID &clsid, uint32_t context, const IID &iid, void **out);
// A new object: the factory's CreateInstance, run on its apartment's thread.
HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, uint32_t context, const IID &iid, void **out);
// The apartment whose registration serves clsid (REGDB_E_CLASSNOTREG when none).
HRESULT CoGetClassApartment(const CLSID &clsid, uint32_t context, uint64_t *apartment);

// Runs call on the thread of apartment and waits for it to return, as a call
// through a proxy does; runs it at once when the caller is that thread.
// RPC_E_DISCONNECTED when the apartment has ended (or ends before running
// it). A caller inside an apartment keeps running the calls posted to its own
// apartment while it waits.
HRESULT CallInApartment(uint64_t apartment, const std::function<void()> &call);

// Waits until one of count events is signalled (index receives its
// position), or timeoutMs (RPC_S_CALLPENDING). With COWAIT_DISPATCH_CALLS the
// calls posted to the caller's apartment run meanwhile. Fails with
// E_INVALIDARG for no events or a null event.
HRESULT CoWaitForMultipleHandles(uint32_t flags, uint32_t timeoutMs, uint32_t count, Event *const *events,
                                 uint32_t *index);

// An agile reference to object's interface iid (the object must answer it).
inline constexpr uint32_t AGILEREFERENCE_DEFAULT = 0;
HRESULT RoGetAgileReference(uint32_t options, const IID &iid, IUnknown *object, IAgileReference **out);

// --- Tests -------------------------------------------------------------------------------

// The next registration after skip successful ones fails with hr (nothing
// registered); a second call replaces the first.
void InjectClassRegistrationFailure(int skip, HRESULT hr);
// Ends the process's COM as process exit would, so a test can start over:
// every registration is revoked (releasing its factory), and every wait of
// CoWaitForMultipleHandles running now returns CO_E_SERVER_STOPPING.
void CoEndForTests();

}  // namespace plat
