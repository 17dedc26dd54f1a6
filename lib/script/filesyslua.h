// FileSys in Lua: a file object whose operations are functions a script
// assigns (the usertype FileSys), and the enumeration FileOpenMode. A script
// usually returns one from the File callback of its ClientUser so that what a
// command would write to disk goes to Lua instead.
//
//   local fs = FileSys.new(FST_BINARY, { chunks = {} })
//   fs.Write = function(self, data, length, e) table.insert(self.data.chunks, data) end
//
// Every operation whose function is unset does nothing (reads give 0). The
// functions receive the object first, then the operation's arguments and, for
// operations that report, a fresh Error that is merged into the caller's when
// the script leaves a warning or worse in it; with API version 1 the object is
// left out (Stat and StatModeTime always get it, and nothing else). A failing
// function, or a result of the wrong kind, is a 17/1 runtime error in the
// caller's Error. Stat and StatModeTime have no Error: when theirs fail they
// answer 0 and the failure is reported into the Error of the object's next
// operation that has one.
#pragma once

#include "lib/script/luabind.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"

#include <cstdint>
#include <functional>

class LuaCallback;

class FileSysLua : public FileSys {
public:
    // The operations a script can supply, in the order of their Lua names.
    enum Function {
        FN_OPEN, FN_WRITE, FN_READ, FN_READLINE, FN_CLOSE, FN_STAT, FN_STATMODETIME, FN_TRUNCATE,
        FN_TRUNCATE1, FN_UNLINK, FN_RENAME, FN_CHMOD, FN_CHMODTIME, FN_COUNT
    };
    static const char *const kFunctionNames[FN_COUNT];

    // language: the engine's language name (borrowed, static).
    FileSysLua(const char *language, int apiVersion);
    ~FileSysLua() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int length, Error *e) override;
    void Close(Error *e) override;
    int Stat() override;
    int64_t StatModeTime() override;
    int64_t StatAccessTime() override { return 0; }
    void Truncate1(int64_t size, Error *e) override;
    void Truncate(Error *e) override;
    void Unlink(Error *e) override;
    void Rename(FileSys *target, Error *e) override;
    void Chmod(int perms, Error *e) override;
    void ChmodTime(Error *e) override;
    int ReadLine(StrBuf *line, Error *e) override;

    // Unset: an empty reference, or nil.
    luab::Object functions[FN_COUNT];
    luab::Object data;

private:
    bool IsSet(Function which) const { return functions[which].Type() != LUA_TNIL; }
    // Reports a pending Stat failure into e.
    void ReportStatFailure(Error *e);
    // Calls the function of an operation with an Error: the object (unless API
    // version 1), what push adds, and a fresh Error, which is merged into e when
    // it holds a warning or worse. True when the results may be read: the call
    // succeeded and e holds no warning or worse.
    bool CallReporting(LuaCallback &call, const char *label, Error *e, int results,
                       const std::function<void(lua_State *)> &push);
    void CallSimple(Function which, const char *label, Error *e, const std::function<void(lua_State *)> &push);
    int64_t CallStat(Function which, const char *label);

    const char *language;
    int apiVersion;
    Error statFailure;
};

// Registers FileOpenMode and FileSys into the table at the absolute stack
// index table.
void RegisterFileSysLua(lua_State *L, int table, const char *language, int apiVersion);
