// The line trace of the Lua engine.
#include "lib/script/zqscriptimpl53.h"

#include "lib/support/datetime.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"
#include "platform/crtfile.h"

#include <algorithm>
#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kTraceFileName[] = ".zq-debug-tracing.txt";

// Reads a text file into lines split at '\n' (dropped; a '\r' before it stays).
bool TraceReadLines(const std::string &path, std::vector<std::string> &lines, int &error)
{
    std::FILE *file = plat::CrtFopen(path.c_str(), "r");
    if (!file) {
        // errno is saved at once, before another library call can change it.
        error = errno;
        return false;
    }
    // Kept across reads, so a line that straddles two 4096-byte blocks comes out whole.
    std::string current;
    char buffer[4096];
    size_t got;
    bool pending = false;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                lines.push_back(current);
                current.clear();
                pending = false;
            } else {
                current += buffer[i];
                pending = true;
            }
        }
    }
    // Keeps a last line without a newline: "a\nb" gives two lines, while "a\n" gives one.
    if (pending)
        lines.push_back(current);
    std::fclose(file);
    return true;
}

}  // namespace

// The thread id is turned into text once, here, so the prefix of each trace line names the thread
// that built this object, whichever thread the script later runs on.
zqscript::impl53::Debug::Debug() : stamp(std::make_unique<DateTime>())
{
    thread.Set(std::to_string(CurrentThreadId()).c_str());
}

zqscript::impl53::Debug::~Debug()
{
    // file stays null unless StartDebug got past its mode check, and then there is no trace to
    // end.
    if (!file)
        return;
    // A destructor has no caller to report to, so failures of this last write and of the close are
    // collected here and discarded.
    Error dropped;
    line.Clear();
    DateTime::NowHighPrecision(stamp.get());
    WritePrefix(line);
    line.Append("End of script\n\n");
    file->Write(line.Text(), line.Length(), &dropped);
    file->Close(&dropped);
}

// Prints the time that stamp already holds, so a caller refreshes stamp first. With 1000 seconds
// and 123,000,000 nanoseconds the prefix starts "1000.123000000 ", followed by the thread and the
// script name.
void zqscript::impl53::Debug::WritePrefix(StrBuf &out)
{
    char number[32];
    std::snprintf(number, sizeof number, "%lld.%d ", static_cast<long long>(stamp->GetSeconds()),
                  stamp->GetNanos());
    out.Append(number);
    out.Append(&thread);
    out.Append(" ");
    // scriptName points to the caller's variable, which is read again for each prefix: a changed
    // name shows up at once, and the variable must outlive this object, because the destructor
    // writes a prefix too.
    out.Append(scriptName && *scriptName ? *scriptName : "");
    out.Append(" ");
}

void zqscript::impl53::StartDebug(int mode, const char **scriptName, const char *directory, Error *e)
{
    if (mode != 1 || !state)
        return;
    // This only registers the hook and runs no Lua code, so the file can still be set up below.
    // Count events are requested as well, though TraceCB writes nothing for them.
    lua_sethook(state, HookThunk, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, countInterval);
    trace.mode = 1;
    trace.scriptName = scriptName;

    std::unique_ptr<PathSys> path = PathSys::CreateUnique();
    path->Join(StrPtr(directory ? directory : ""), StrPtr(kTraceFileName));
    trace.file.reset(FileSys::Create(FST_ATEXT));
    trace.file->SetPath(*path);
    trace.file->Open(FOM_RW, e);

    trace.line.Clear();
    DateTime::NowHighPrecision(trace.stamp.get());
    trace.WritePrefix(trace.line);
    trace.line.Append("Start of script\n");
    trace.file->Write(trace.line.Text(), trace.line.Length(), e);
}

// Returns true for events it skips as well as for those it logs. False means that the source file
// could not be read or that e holds an error after the write.
bool zqscript::impl53::Debug::TraceCB(lua_State *L, lua_Debug *record, Error *e)
{
    lua_getinfo(L, "nSl", record);
    // Lua reports "C" for C functions and "main" for the top level of a chunk, so neither is
    // logged nor counted in depth.
    if (std::strcmp(record->what, "Lua") != 0)
        return true;
    const char *source = record->source ? record->source : "";
    // The first character of a Lua source is a marker: "@scripts/a.lua" becomes "scripts/a.lua". A
    // chunk loaded from a string has no '@', so it gets no lines and its text shows as "unknown".
    std::string name = *source ? source + 1 : "";
    if (name.compare(0, 9, "Internal/") == 0)
        return true;

    const std::vector<std::string> *lines = nullptr;
    if (source[0] == '@') {
        // A file is read at its first event and then served from the cache, so later edits to it
        // do not show in the trace. A failed read is not cached.
        auto found = cache.find(name);
        if (found == cache.end()) {
            std::vector<std::string> read;
            int error = 0;
            if (!TraceReadLines(name, read, error)) {
                std::string text = "zqscript::impl53::Debug::TraceCB() could not open source file '" + name +
                                   "': " + std::strerror(error);
                e->Set(MsgScript::GenericFatal) << text.c_str();
                e->Snap();
                return false;
            }
            found = cache.emplace(name, std::move(read)).first;
        }
        lines = &found->second;
    }

    int number;
    // depth changes before the line is written: from 0, a call shows one ">>> ", a call inside it
    // two, and the return from that inner call one again. Calls show the line where the function
    // starts, returns the line where it ends.
    switch (record->event) {
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
        number = record->linedefined;
        ++depth;
        break;
    case LUA_HOOKRET:
        number = record->lastlinedefined;
        --depth;
        break;
    case LUA_HOOKLINE:
        number = record->currentline;
        break;
    default:
        return true;
    }
    // Lua gives -1 when it has no line information. A call or return has already adjusted depth by
    // now, so the nesting stays right although nothing is written.
    if (number == -1)
        return true;

    DateTime::NowHighPrecision(stamp.get());
    line.Clear();
    // The file name gets a line of its own only when the source differs from that of the last
    // logged event. Both lines share one time stamp and go out in one write.
    if (name != lastSource) {
        lastSource = name;
        WritePrefix(line);
        line.Append(name.c_str());
        line.Append("\n");
    }
    WritePrefix(line);
    char column[32];
    std::snprintf(column, sizeof column, "%5d ", number);
    line.Append(column);
    // At least one level is shown; the depth itself is kept, so that a
    // return to the top does not leave later calls one level deeper.
    for (int i = 0; i < std::max(depth, 1); ++i)
        line.Append(">>> ");
    line.Append(" ");
    const std::string *text = nullptr;
    if (lines && number >= 1 && static_cast<size_t>(number) <= lines->size()) {
        text = &(*lines)[number - 1];
    }
    if (text)
        line.Append(text->data(), static_cast<int>(text->size()));
    else
        line.Append("unknown");
    line.Append("\n");
    file->Write(line.Text(), line.Length(), e);
    return !e->Test();
}
