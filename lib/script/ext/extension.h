// Extension: a script engine with an extension's personality. It loads the
// extension's script file once and calls named global functions of it,
// turning each function's first result into a plain value for the host. Its
// behaviour object (per language) registers the host's API; its caller data
// is how the script's callbacks reach the host.
#pragma once

#include "lib/script/zqscript.h"
#include "lib/support/strbuf.h"

#include <any>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

// The host's side of an extension. The nine callbacks have defaults that do
// nothing (or succeed); the host replaces those it serves. Only the error
// notification is called by the extension itself: after a callback call that
// left its Error set.
class ExtensionCallerData {
public:
    ExtensionCallerData();
    virtual ~ExtensionCallerData();

    std::function<void(const char *)> report;
    std::function<bool(const char *, long, long)> progress;
    std::function<std::tuple<bool, std::string>(const char *, std::function<bool(const char *)>)> each;
    std::function<bool(long)> keepAlive;
    std::function<std::tuple<bool, std::string>(const char *)> request;
    std::function<std::tuple<bool, std::string>(int, const char *)> requestAt;
    std::function<std::tuple<bool, std::string>(std::map<std::string, std::string>)> requestWith;
    std::function<bool(const char *, const char *, int)> query;
    std::function<void()> errorNotify;

    // Host data the client side leaves empty.
    StrBuf hostText1;
    StrBuf hostText2;
    std::string hostName1, hostName2, hostName3, hostName4, hostName5;
    std::list<std::string> hostList;
    std::unordered_map<std::string, std::string> hostMap;
};

class Extension : public zqscript {
public:
    // The per-language behaviour.
    class extImpl {
    public:
        explicit extImpl(Extension &owner) : owner(owner) {}
        virtual ~extImpl() = default;
        virtual void RegisterApi(Error *e) = 0;
        virtual std::any RunCallBack(const char *name, Error *e) = 0;

    protected:
        Extension &owner;
    };
    // Lua: no API of its own; callbacks are global functions.
    class extImpl53 : public extImpl {
    public:
        using extImpl::extImpl;
        void RegisterApi(Error *e) override {}
        std::any RunCallBack(const char *name, Error *e) override;
    };

    using CallerDataSlot = std::optional<std::unique_ptr<ExtensionCallerData>>;

    // Builds the engine (language 1: Lua with all its bindings); the caller
    // data is taken over. Failures stay in e.
    Extension(int language, int apiVersion, CallerDataSlot callerData, Error *e);
    ~Extension() override;

    virtual void RegisterApi(Error *e);
    // Runs the script file once, so that its top-level code defines its
    // functions.
    bool LoadFile(const char *path, Error *e) { return DoFile(path, e); }
    // The same with the file's content read already.
    bool LoadFile(const char *path, const std::string &content, Error *e) { return DoFileContent(path, content, e); }
    // Calls a global function without arguments; its first result as empty,
    // bool, int, std::string or std::unordered_map<std::string, std::string>.
    std::any RunCallBack(const char *name, Error *e);

    ExtensionCallerData *GetCallerData() const { return callerData && *callerData ? callerData->get() : nullptr; }
    bool HasCallerData() const { return callerData.has_value(); }

protected:
    // Declared before the caller data, so the caller data ends first.
    std::unique_ptr<extImpl> behaviour;
    CallerDataSlot callerData;
};
