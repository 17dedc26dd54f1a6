// The tunables table and the trace printer.
#include "lib/support/tunables.h"

#include "lib/support/datetime.h"
#include "lib/support/strbuf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct NumericDef {
    int number;
    const char *name;
    int32_t def;
    int32_t min;
    int32_t max;
    int32_t k;
    int32_t mod;
};

struct StringDef {
    int number;
    const char *name;
    const char *def;
};

constexpr NumericDef numericDefs[] = {
#define TUNABLE_DEBUG(id, name, def, lo, hi, k, mod) { id, name, def, lo, hi, k, mod },
#define TUNABLE(id, name, def, lo, hi, k, mod) { id, name, def, lo, hi, k, mod },
#define TUNABLE_STRING(id, name, def)
#include "lib/support/tunables.def"
#undef TUNABLE_DEBUG
#undef TUNABLE
#undef TUNABLE_STRING
};

constexpr StringDef stringDefs[] = {
#define TUNABLE_DEBUG(id, name, def, lo, hi, k, mod)
#define TUNABLE(id, name, def, lo, hi, k, mod)
#define TUNABLE_STRING(id, name, def) { id, name, def },
#include "lib/support/tunables.def"
#undef TUNABLE_DEBUG
#undef TUNABLE
#undef TUNABLE_STRING
};

constexpr int numericCount = static_cast<int>(std::size(numericDefs));
constexpr int stringCount = static_cast<int>(std::size(stringDefs));
constexpr int firstString = numericCount + 1;

// Every row's position is its number, the debug categories in the order of
// DebugCategory, and the bounds and multipliers are usable.
constexpr bool TableIsConsistent()
{
    if (numericCount != TUNE_LAST || firstString + stringCount != TUNES_LAST)
        return false;
    for (int i = 0; i < numericCount; ++i) {
        const NumericDef &d = numericDefs[i];
        if (d.number != i || d.min > d.max || d.mod < 1 || (d.k != 1 && d.k != 1000 && d.k != 1024))
            return false;
    }
    for (int i = 0; i < stringCount; ++i)
        if (stringDefs[i].number != firstString + i)
            return false;
    return true;
}
static_assert(TableIsConsistent(), "tunables.def does not match DebugCategory or its own rows");

// Numeric values are read everywhere without a lock while configuration loading
// on another thread may set them: relaxed atomics keep those reads defined at
// the cost of a plain load.
struct NumericState {
    std::atomic<int32_t> isSet;
    std::atomic<int32_t> value;
    std::atomic<int32_t> original;
};

struct StringState {
    int32_t isSet = 0;
    bool hasValue = false;
    std::string value;
};

NumericState numericStates[numericCount] = {
#define TUNABLE_DEBUG(id, name, def, lo, hi, k, mod) { { 0 }, { def }, { def } },
#define TUNABLE(id, name, def, lo, hi, k, mod) { { 0 }, { def }, { def } },
#define TUNABLE_STRING(id, name, def)
#include "lib/support/tunables.def"
#undef TUNABLE_DEBUG
#undef TUNABLE
#undef TUNABLE_STRING
};

// Guards the string values (replaced by Set while other threads copy them out)
// and serialises setters, so that a read never sees a freed text.
std::mutex &TableMutex()
{
    static std::mutex m;
    return m;
}

StringState &StringAt(int index)
{
    static StringState states[stringCount];
    return states[index];
}

constexpr std::array<int, DT_LAST> NoThreadLevels()
{
    std::array<int, DT_LAST> levels {};
    for (int &l : levels)
        l = -1;
    return levels;
}

// Constant-initialised, so reading them needs no per-thread set-up.
thread_local std::array<int, DT_LAST> threadLevels = NoThreadLevels();
thread_local DebugOutputHook *threadHook = nullptr;

std::atomic<bool> stdoutUnbuffered { false };

void MakeStdoutUnbuffered()
{
    if (!stdoutUnbuffered.exchange(true))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
}

int FindNumeric(const char *name, size_t len)
{
    for (int i = 0; i < numericCount; ++i) {
        const char *n = numericDefs[i].name;
        if (!std::strncmp(n, name, len) && !n[len])
            return i;
    }
    return -1;
}

int FindString(const char *name, size_t len)
{
    for (int i = 0; i < stringCount; ++i) {
        const char *n = stringDefs[i].name;
        if (!std::strncmp(n, name, len) && !n[len])
            return i;
    }
    return -1;
}

// Magnitudes are kept at or below this while parsing: anything larger clamps to
// a 32-bit bound anyway, and the cap keeps the suffix products within 64 bits
// (2^32 * 1024 * 1024 < 2^63).
constexpr int64_t parseCap = int64_t(1) << 32;

// A decimal number from p to end: one optional '-', digits up to the first other
// byte, then 'k' (times k) and/or 'm' (times k * k). No digits give 0; a digit
// run too large saturates.
int64_t ParseValue(const char *p, const char *end, int64_t k)
{
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = std::min(v * 10 + (*p - '0'), parseCap);
    if (p < end && (*p == 'k' || *p == 'K')) {
        v = std::min(v * k, parseCap);
        ++p;
    }
    if (p < end && (*p == 'm' || *p == 'M'))
        v = std::min(v * k * k, parseCap);
    return negative ? -v : v;
}

// Clamps to the row's bounds, then rounds up to a multiple of its modulus; when
// rounding up passes the upper bound, the multiple below is taken instead.
int32_t Settle(int64_t v, const NumericDef &d)
{
    v = std::clamp<int64_t>(v, d.min, d.max);
    int64_t rem = v % d.mod;
    if (rem > 0)
        v += d.mod - rem;
    else if (rem < 0)
        v -= rem;
    if (v > d.max)
        v -= d.mod;
    return static_cast<int32_t>(std::clamp<int64_t>(v, d.min, d.max));
}

// One "name" or "name=value" item; the caller holds the table mutex.
void SetItem(const char *item, const char *end)
{
    const char *eq = static_cast<const char *>(std::memchr(item, '=', static_cast<size_t>(end - item)));
    const char *nameEnd = eq ? eq : end;
    const char *valueStart = eq ? eq + 1 : end;
    size_t nameLen = static_cast<size_t>(nameEnd - item);

    int n = FindNumeric(item, nameLen);
    if (n >= 0) {
        const NumericDef &d = numericDefs[n];
        NumericState &s = numericStates[n];
        int32_t value = Settle(ParseValue(valueStart, end, d.k), d);
        if (!s.isSet.load(std::memory_order_relaxed))
            s.original.store(s.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s.value.store(value, std::memory_order_relaxed);
        s.isSet.store(1, std::memory_order_relaxed);
        MakeStdoutUnbuffered();
        return;
    }
    int si = FindString(item, nameLen);
    if (si >= 0) {
        StringState &s = StringAt(si);
        s.value.assign(valueStart, static_cast<size_t>(end - valueStart));
        s.hasValue = true;
        s.isSet = 1;
        MakeStdoutUnbuffered();
    }
}

} // namespace

int Tunables::Find(const char *name)
{
    if (!name)
        return -1;
    size_t len = std::strlen(name);
    int n = FindNumeric(name, len);
    if (n >= 0)
        return n;
    int s = FindString(name, len);
    return s >= 0 ? firstString + s : -1;
}

int Tunables::IsKnown(const char *name)
{
    if (!name)
        return 0;
    size_t len = std::strlen(name);
    if (FindNumeric(name, len) >= 0)
        return 1;
    return FindString(name, len) >= 0 ? 2 : 0;
}

int Tunables::Get(int number)
{
    if (number < 0 || number >= numericCount)
        return 0;
    int value = numericStates[number].value.load(std::memory_order_relaxed);
    if (number < DT_LAST) {
        int t = threadLevels[number];
        if (t != -1 && t > value)
            return t;
    }
    return value;
}

void Tunables::GetString(int number, StrBuf &out)
{
    out.Clear();
    int index = number - firstString;
    if (index >= 0 && index < stringCount) {
        std::lock_guard<std::mutex> lock(TableMutex());
        const StringState &s = StringAt(index);
        if (s.hasValue)
            out.Append(s.value.data(), static_cast<int>(s.value.size()));
        else if (stringDefs[index].def)
            out.Append(stringDefs[index].def);
    }
    out.Terminate();
}

int Tunables::IsSet(int number)
{
    if (number >= 0 && number < numericCount)
        return numericStates[number].isSet.load(std::memory_order_relaxed);
    int index = number - firstString;
    if (index >= 0 && index < stringCount) {
        std::lock_guard<std::mutex> lock(TableMutex());
        return StringAt(index).isSet;
    }
    return 0;
}

void Tunables::Set(const char *text)
{
    if (!text)
        return;
    std::lock_guard<std::mutex> lock(TableMutex());
    for (;;) {
        const char *end = std::strchr(text, ',');
        if (!end)
            end = text + std::strlen(text);
        SetItem(text, end);
        if (!*end)
            break;
        text = end + 1;
    }
}

void Tunables::SetLevel(const char *text)
{
    if (!text)
        return;
    if (std::strchr(text, '=')) {
        Set(text);
        return;
    }
    int64_t level = std::clamp<int64_t>(ParseValue(text, text + std::strlen(text), 1), INT32_MIN, INT32_MAX);
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        for (int i = 0; i < DT_LAST; ++i)
            numericStates[i].value.store(static_cast<int32_t>(level), std::memory_order_relaxed);
    }
    MakeStdoutUnbuffered();
}

void Tunables::SetThreadLevel(int category, int level)
{
    if (category >= 0 && category < DT_LAST)
        threadLevels[category] = level;
}

void Tunables::ResetAll()
{
    std::lock_guard<std::mutex> lock(TableMutex());
    for (int i = 0; i < numericCount; ++i) {
        numericStates[i].isSet.store(0, std::memory_order_relaxed);
        numericStates[i].value.store(numericDefs[i].def, std::memory_order_relaxed);
        numericStates[i].original.store(numericDefs[i].def, std::memory_order_relaxed);
    }
    for (int i = 0; i < stringCount; ++i) {
        StringState &s = StringAt(i);
        s.isSet = 0;
        s.hasValue = false;
        s.value.clear();
    }
    threadLevels = NoThreadLevels();
}

void DebugLog::VPrintf(const char *fmt, va_list args)
{
    int savedErrno = errno;

    DebugOutputHook *hook = threadHook;
    if (!hook) {
        std::vfprintf(stdout, fmt, args);
        errno = savedErrno;
        return;
    }

    StrBuf &buf = hook->Buffer();
    int start = std::max(buf.Length(), 0);

    // The room the hook grants never exceeds what was allocated for it, and a
    // text cut short by the hook counts only the bytes written.
    int want = 80;
    int room = std::clamp(hook->Room(want), 0, want);
    buf.SetLength(start);
    buf.Alloc(want);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buf.Text() + start, static_cast<size_t>(room), fmt, args);
    if (n >= room) {
        want = n + 1;
        room = std::clamp(hook->Room(want), 0, want);
        buf.SetLength(start);
        buf.Alloc(want);
        n = std::vsnprintf(buf.Text() + start, static_cast<size_t>(room), fmt, again);
    }
    va_end(again);
    if (n < 0)
        n = 0;
    int written = std::min(n, room > 0 ? room - 1 : 0);
    buf.SetLength(start + written);
    buf.Terminate();

    if (buf.Length() > 0 && buf.Text()[buf.Length() - 1] == '\n') {
        hook->LineComplete();
        buf.Reset();
    }
    errno = savedErrno;
}

void DebugLog::Printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    VPrintf(fmt, args);
    va_end(args);
}

void DebugLog::PrintPrefix()
{
    DateTime now;
    DateTime::NowHighPrecision(&now);
    char when[DateTime::FormatSize];
    now.Format(when);
    Printf("%s pid %d: ", when, static_cast<int>(CurrentThreadId()));
}

void DebugLog::SetHook(DebugOutputHook *hook) { threadHook = hook; }

DebugOutputHook *DebugLog::Hook() { return threadHook; }
