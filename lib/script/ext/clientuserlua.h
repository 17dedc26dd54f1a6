// ClientUser in Lua: a command's callback object whose callbacks are
// functions a script assigns (the usertype ClientUser). Every callback left
// unset keeps the library's own behaviour, so an object without functions
// prints like a plain ClientUser.
//
//   local ui = ClientUser.new()
//   ui.OutputInfo = function(self, level, text) lines[#lines + 1] = text end
//   api:Run('help', ui)
//
// The functions get the object first (not with API version 1), then the
// callback's arguments. Callbacks that report into the caller's Error get a
// fresh Error that is merged into it when the script leaves a warning or worse
// there; a failing function is a 17/1 runtime error in that Error. Failures of
// the other callbacks are dropped and the command goes on.
#pragma once

#include "lib/client/clientuser.h"
#include "lib/script/luabind.h"
#include "net/keepalive.h"

#include <functional>
#include <vector>

class LuaCallback;
class zqscript;

class ClientUserLua : public ClientUser, public KeepAlive {
public:
    enum Callback {
        CB_INPUTDATA, CB_OUTPUTTEXT, CB_OUTPUTBINARY, CB_OUTPUTINFO, CB_OUTPUTSTAT, CB_HANDLEERROR,
        CB_OUTPUTERROR, CB_MESSAGE, CB_EDIT, CB_PROMPT, CB_ERRORPAUSE, CB_FILE, CB_COUNT
    };
    static const char *const kCallbackNames[CB_COUNT];

    // language: the engine's language name (borrowed, static).
    ClientUserLua(const char *language, int apiVersion);
    ~ClientUserLua() override;

    using ClientUser::OutputBinary;
    using ClientUser::OutputError;
    using ClientUser::OutputInfo;
    using ClientUser::OutputText;
    using ClientUser::Prompt;

    void InputData(StrBuf *data, Error *e) override;
    void HandleError(Error *err) override;
    void Message(Error *err) override;
    void OutputError(const char *text) override;
    void OutputInfo(char level, const char *text) override;
    void OutputBinary(const char *data, int length) override;
    void OutputText(const char *data, int length) override;
    void OutputStat(StrDict *record) override;
    // A prompt that arrives as plain text reaches the script's Prompt as an
    // Error holding that text.
    void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e) override;
    void Prompt(const Error &question, StrBuf &answer, int noEcho, Error *e) override;
    void ErrorPause(const char *text, Error *e) override;
    void Edit(FileSys *file, Error *e) override;
    FileSys *File(int type) override;

    int IsAlive() override { return 1; }

    // Unset: an empty reference, or nil.
    luab::Object callbacks[CB_COUNT];
    luab::Object data;

private:
    bool IsSet(Callback which) const { return callbacks[which].Type() != LUA_TNIL; }
    // Calls a callback: the object (unless API version 1), then what push adds.
    // With a report Error: a fresh Error goes last and is merged into report;
    // true when the results may be read. Without one (null) failures are
    // dropped.
    bool Call(LuaCallback &call, const char *label, Error *report, int results,
              const std::function<void(lua_State *)> &push);
    // A callback without results and without a report Error.
    void Notify(Callback which, const char *label, const std::function<void(lua_State *)> &push);

    const char *language;
    int apiVersion;
};

// Registers ClientUser into the table at the absolute stack index table. The
// hook list is the engine's, read each time a script makes an object.
void RegisterClientUserLua(lua_State *L, int table, std::vector<std::function<void(ClientUserLua &)>> &hooks,
                           const char *language, int apiVersion);
