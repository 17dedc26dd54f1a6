// The Lua 5.3 interpreter behind zqscript: one Lua state over an allocator
// that keeps the engine's byte count and applies its limits, a count hook for
// the time limit, the standard libraries without debug, utf8 and bit32, an os
// library whose execute, setlocale and exit behave as this system wants, and
// the client library's bindings. Every Lua failure becomes a catalogue message
// in the caller's Error; a limit, os.exit or a failing trace leave their own
// message (the real error) for the next failed run to report.
#pragma once

#include "lib/script/zqscript.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

#include <vector>
#include <memory>
#include <string>
#include <unordered_map>

class DateTime;
class FileSys;

class zqscript::impl53 : public zqscript::impl {
public:
    // The line trace: one line per call, return and line event of the script's
    // Lua functions, into ".zq-debug-tracing.txt".
    class Debug {
    public:
        Debug();
        ~Debug();
        Debug(const Debug &) = delete;
        Debug &operator=(const Debug &) = delete;

        // False stops the script; failures go to e.
        bool TraceCB(lua_State *L, lua_Debug *record, Error *e);
        void WritePrefix(StrBuf &out);

        int mode = 0;
        StrBuf line;
        StrBuf thread;
        const char **scriptName = nullptr;
        std::unique_ptr<DateTime> stamp;
        std::unique_ptr<FileSys> file;
        int depth = 0;
        std::string lastSource;
        std::unordered_map<std::string, std::vector<std::string>> cache;
    };

    static constexpr int CountInterval = 0x8000;

    impl53(zqscript *engine, Error *e);
    ~impl53() override;

    bool CanDebug(int mode) override { return mode < 2; }
    void StartDebug(int mode, const char **scriptName, const char *directory, Error *e) override;
    bool DoFile(const char *path, Error *e) override;
    bool DoString(const char *text, Error *e) override;
    bool DoFileContent(const char *path, const std::string &content, Error *e) override;
    std::any CallFunction(const char *name, Error *e) override;
    bool IsFunction(const char *name) override;
    const char *GetLanguage() override { return languageName; }
    const char *GetLanguageVersion() override { return languageVersion; }
    int os_execute(zqscript *engine) override;
    bool IsDebugging() override { return false; }
    void debugHook(zqscript *engine, lua_Debug *record) override;
    void SetRealError(const Error &e) override;
    lua_State *GetState() override { return state; }
    virtual void InitBindings();

    // The functions given to Lua.
    static void *allocator(void *ud, void *block, size_t oldSize, size_t newSize);
    static void HookThunk(lua_State *L, lua_Debug *record);
    static int AtPanic(lua_State *L);

    const Error &RealError() const { return realError; }

    // The Lua thread that called the hook or os.execute: results and errors
    // go to that thread.
    lua_State *hookState = nullptr;

private:
    // A file's content, when given, is the file's as read already.
    bool RunChunk(const char *pathOrText, bool isFile, Error *e, const std::string *content = nullptr);
    // Moves the real error into e (unless skipMarker and it is the os.exit
    // marker); true when there was one.
    bool ReportRealError(Error *e, bool skipMarker);
    // The C++ part of the hook: false when the script is to stop.
    bool HookStep(lua_State *L, lua_Debug *record);
    // The C++ part of os.execute: the number of results pushed, or -1 with the
    // error text in failure.
    int ExecuteCommand(lua_State *L, std::string &failure);
    // Asks the hook to stop the script at its next event: used by the allocator,
    // which must not raise a Lua error itself.
    void RequestStop();

    Debug trace;
    int countInterval = CountInterval;
    Error realError;
    lua_State *state = nullptr;
    const char *languageName = "Lua";
    const char *languageVersion = "5.3.6";
    // The allocator refused a request because a limit fired; the hook stops the
    // script at its next event.
    bool stopPending = false;
    // The text of a failed os.execute, kept here so that the frame that raises
    // it holds nothing with a destructor.
    std::string executeFailure;
};

