// The process-wide table of named numeric and text settings ("tunables") with the
// debug levels of the trace categories at its head, and the one trace printer.
#pragma once

#include <cstdarg>

class StrBuf;

// Debug categories: the first numeric tunables, numbers 0 to 46.
enum DebugCategory {
    DT_DB, DT_DIFF, DT_DM, DT_DMC, DT_FTP, DT_HANDLE, DT_LBR, DT_MAP, DT_NET,
    DT_OPTIONS, DT_PEEK, DT_RCS, DT_RECORDS, DT_RPC, DT_SERVER, DT_SPEC, DT_TRACK,
    DT_OB, DT_VIEWGEN, DT_RPL, DT_SSL, DT_TIME, DT_CLUSTER, DT_ZK, DT_LDAP, DT_DVCS,
    DT_GRAPH, DT_GCONN, DT_FOVR, DT_SCRIPT, DT_STG, DT_THREAD, DT_EXTS, DT_PROTECT,
    DT_HEARTBEAT, DT_SHELVE, DT_SQW, DT_STM, DT_PCHECK, DT_TOPOLOGY, DT_RESOURCE,
    DT_S3, DT_SUPTOOL, DT_ELOG, DT_DLTXFER, DT_PERF, DT_WEBSERVER,
    DT_LAST
};

// Numbers of the other numeric tunables (TUNE_ plus the name in upper case with
// dots as underscores, e.g. TUNE_NET_MAXWAIT) and of the string tunables
// (TUNES_SECURITY_DIGEST ...), generated from the table.
#include "lib/support/tunablenames.h"

class Tunables {
public:
    // Number of a tunable, or -1 for an unknown name (exact comparison).
    static int Find(const char *name);
    // 1 numeric, 2 string, 0 unknown.
    static int IsKnown(const char *name);
    // Current value of a numeric tunable; a debug category's per-thread level
    // wins when it is set and larger.
    static int Get(int number);
    // A copy of a string tunable's value, else its default, else the empty text
    // (also for numbers that name no string tunable). Safe while other threads
    // set it.
    static void GetString(int number, StrBuf &out);
    static int IsSet(int number);
    // "name=value,name=value": sets one or more tunables; unknown names are
    // ignored. A numeric value is an optional '-', decimal digits and an optional
    // 'k' or 'm' suffix, clamped to the row's bounds and rounded up to its
    // modulus. Bytes that are not digits end the number, so a value without
    // digits ("x", "" or no '=') counts as 0; a digit run too large for 32 bits
    // saturates (and so clamps to the bound) rather than wrapping.
    static void Set(const char *text);
    // A text with '=' goes to Set; otherwise a decimal level for every category.
    static void SetLevel(const char *text);

    // Per-thread debug level of a category (-1: no override).
    static void SetThreadLevel(int category, int level);
    // Returns every tunable to its default and clears the calling thread's
    // debug levels (tests).
    static void ResetAll();
};

// True when traces of a category at the given level are to be written.
inline bool DebugOn(int category, int level) { return Tunables::Get(category) >= level; }

// Receives the trace lines of one thread instead of standard output.
class DebugOutputHook {
public:
    virtual ~DebugOutputHook() = default;
    // Called when the buffer ends in a newline; the buffer is emptied after.
    virtual void LineComplete() = 0;
    virtual StrBuf &Buffer() = 0;
    // Room that may be written for a wanted count of bytes.
    virtual int Room(int wanted) { return wanted; }
};

class DebugLog {
public:
    static void Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static void VPrintf(const char *fmt, va_list args);
    // "<time> pid <thread id>: " before a dispatch trace.
    static void PrintPrefix();
    // The calling thread's output hook (null: standard output).
    static void SetHook(DebugOutputHook *hook);
    static DebugOutputHook *Hook();
};
