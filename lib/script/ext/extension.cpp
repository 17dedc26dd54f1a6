/*
 * Runs named Lua functions for the host and turns what they return into plain C++ values. The
 * constructor picks a behaviour by language and the public calls forward to it, so an unsupported
 * language leaves an error in e and an object whose API and callback calls do nothing. A callback
 * goes from the owner to the behaviour and back to the owner's CallFunction, and its result is
 * then converted by its Lua type.
 */
#include "lib/script/ext/extension.h"

#include "lib/script/luabind.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/msgs/msgsupp.h"

// Every callback gets a callable, since calling an empty std::function throws. query is the one
// whose default answer is false.
ExtensionCallerData::ExtensionCallerData()
    : report([](const char *) {}),
      progress([](const char *, long, long) { return true; }),
      each([](const char *, std::function<bool(const char *)>) { return std::make_tuple(true, std::string()); }),
      keepAlive([](long) { return true; }),
      request([](const char *) { return std::make_tuple(true, std::string("Success")); }),
      requestAt([](int, const char *) { return std::make_tuple(true, std::string("Success")); }),
      requestWith([](std::map<std::string, std::string>) { return std::make_tuple(true, std::string("Success")); }),
      query([](const char *, const char *, int) { return false; }),
      errorNotify([] {})
{
}

ExtensionCallerData::~ExtensionCallerData() = default;

Extension::Extension(int language, int apiVersion, CallerDataSlot data, Error *e)
    : zqscript(language, apiVersion, e), callerData(std::move(data))
{
    if (language == LANG_LUA53)
        behaviour = std::make_unique<extImpl53>(*this);
    else
        e->Set(MsgScript::DevErr) << "Extension::Extension() bad case!";
}

Extension::~Extension()
{
    // The caller data may hold functions that point into the behaviour, as the client's loginSSO
    // does, so it goes first.
    callerData.reset();
    behaviour.reset();
}

void Extension::RegisterApi(Error *e)
{
    if (behaviour)
        behaviour->RegisterApi(e);
}

std::any Extension::RunCallBack(const char *name, Error *e)
{
    return behaviour ? behaviour->RunCallBack(name, e) : std::any();
}

std::any Extension::extImpl53::RunCallBack(const char *name, Error *e)
{
    std::any value = owner.CallFunction(name, e);
    if (e->Test()) {
        if (ExtensionCallerData *data = owner.GetCallerData())
            data->errorNotify();
        return std::any();
    }
    if (!value.has_value())
        return std::any();
    const luab::Object *object = std::any_cast<luab::Object>(&value);
    if (!object) {
        e->Set(MsgSupp::InternalError) << "Extension::extImpl53::RunCallBack: Bad any_cast";
        return std::any();
    }
    try {
        switch (object->Type()) {
        case LUA_TTABLE:
            return object->AsStringMap();
        case LUA_TBOOLEAN:
            return object->AsBool();
        case LUA_TNUMBER:
            // Only the low 32 bits are kept: 4294967297 comes back as 1 and 4294967295 as -1.
            if (object->IsInteger())
                return static_cast<int>(static_cast<uint32_t>(object->AsInteger()));
            return std::any();
        case LUA_TSTRING:
            return object->AsString();
        default:
            return std::any();
        }
    } catch (const std::exception &ex) {
        std::string text = "Extension::extImpl53::RunCallBack: ";
        text += ex.what();
        e->Set(MsgSupp::InternalError) << text.c_str();
    }
    return std::any();
}
