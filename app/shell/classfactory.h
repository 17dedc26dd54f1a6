// The class object of a shell class: makes one new object of T per request.
#pragma once

#include "app/shell/shellsupport.h"
#include "platform/com.h"

template <typename T>
class ClassFactory final : public plat::ComObject<plat::IClassFactory> {
public:
    // A new T with one reference, asked for iid; the creator's reference is
    // then dropped, so the caller holds the only one (and an interface T does
    // not answer leaves no object behind). The outer object is not looked at.
    plat::HRESULT CreateInstance(plat::IUnknown *, const plat::IID &iid, void **out) override
    {
        if (!out)
            return plat::E_POINTER;
        *out = nullptr;
        try {
            plat::ComPtr<T> object = plat::MakeComObject<T>();
            return object->QueryInterface(iid, out);
        } catch (...) {
            return shell::CaughtHResult();
        }
    }
    // The server counts no locks and never ends on its own.
    plat::HRESULT LockServer(bool) override { return plat::S_OK; }
};
