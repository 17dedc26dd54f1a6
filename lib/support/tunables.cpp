// Minimal tunables: the debug categories only. Replaced by the full table.
#include "lib/support/tunables.h"

#include "lib/support/strbuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const debugNames[DT_LAST] = {
    "db", "diff", "dm", "dmc", "ftp", "handle", "lbr", "map", "net", "options",
    "peek", "rcs", "records", "rpc", "server", "spec", "track", "ob", "viewgen",
    "rpl", "ssl", "time", "cluster", "zk", "ldap", "dvcs", "graph", "gconn", "fovr",
    "script", "stg", "thread", "exts", "protect", "heartbeat", "shelve", "sqw",
    "stm", "pcheck", "topology", "resource", "s3", "suptool", "elog", "dltxfer",
    "perf", "webserver",
};

int globalLevels[DT_LAST];
thread_local int threadLevels[DT_LAST] = { -2 };
thread_local DebugOutputHook *threadHook;

} // namespace

int Tunables::Find(const char *name)
{
    for (int i = 0; i < DT_LAST; ++i)
        if (!std::strcmp(debugNames[i], name))
            return i;
    return -1;
}

int Tunables::IsKnown(const char *name) { return Find(name) >= 0 ? 1 : 0; }

int Tunables::Get(int number)
{
    if (number < 0 || number >= DT_LAST)
        return 0;
    if (threadLevels[0] == -2)
        for (int &l : threadLevels)
            l = -1;
    int t = threadLevels[number];
    return t != -1 && t > globalLevels[number] ? t : globalLevels[number];
}

void Tunables::GetString(int, StrBuf &out) { out.Clear(); out.Terminate(); }
int Tunables::IsSet(int) { return 0; }

void Tunables::Set(const char *text)
{
    while (*text) {
        const char *end = std::strchr(text, ',');
        if (!end)
            end = text + std::strlen(text);
        StrBuf item;
        item.Set(text, static_cast<int>(end - text));
        char *eq = std::strchr(item.Text(), '=');
        int value = eq ? std::atoi(eq + 1) : 0;
        if (eq)
            *eq = 0;
        int n = Find(item.Text());
        if (n >= 0)
            globalLevels[n] = value;
        text = *end ? end + 1 : end;
    }
}

void Tunables::SetLevel(const char *text)
{
    if (std::strchr(text, '=')) {
        Set(text);
        return;
    }
    for (int &l : globalLevels)
        l = std::atoi(text);
}

void Tunables::SetThreadLevel(int category, int level)
{
    Get(0);
    if (category >= 0 && category < DT_LAST)
        threadLevels[category] = level;
}

void Tunables::ResetAll()
{
    for (int &l : globalLevels)
        l = 0;
}

void DebugLog::VPrintf(const char *fmt, va_list args)
{
    std::vfprintf(stdout, fmt, args);
}

void DebugLog::Printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    VPrintf(fmt, args);
    va_end(args);
}

void DebugLog::PrintPrefix() {}
void DebugLog::SetHook(DebugOutputHook *hook) { threadHook = hook; }
DebugOutputHook *DebugLog::Hook() { return threadHook; }
