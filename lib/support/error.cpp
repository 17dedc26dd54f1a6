/*
 * Collects messages with their arguments and worst severity, and expands them into text on
 * request. Set adds a message and points walk at its format; each << then stores a value under the
 * next %name% there, so values must follow Set in the order the format names them. The details sit
 * in an ErrorPrivate made on first need. Its whence is the dictionary in use, either the error's
 * own args or an outside one, and fmtMode tells whether the format texts are static. Copying, Snap
 * and Merge bring outside arguments into args and copy formats that are not static.
 */
#include "lib/support/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/support/errorprivate.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"

namespace {

// Indexed by severity, which SeverityName checks first; the two highest share a name.
const char *const severityNames[] = { "empty", "info", "warning", "error", "error" };

const char *FormatText(const ErrorId &id)
{
    return id.fmt ? id.fmt : "";
}

// Offset of p within the format of id, or -1 when it does not point into it.
long OffsetIn(const ErrorId &id, const char *p)
{
    if (!p || !id.fmt)
        return -1;
    // Compared as integers, because ordering pointers into unrelated objects has no dependable
    // result in C++.
    uintptr_t base = reinterpret_cast<uintptr_t>(id.fmt);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // The terminating NUL counts as inside: after the only parameter of "%a%" is bound, walk
    // stands there, at offset 3.
    if (at < base || at > base + std::strlen(id.fmt))
        return -1;
    return static_cast<long>(at - base);
}

void Appendf(StrBuf &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a stack buffer first. Text of 256 characters or more does not fit beside its NUL,
// so it is formatted again into a heap buffer of the length just measured.
void Appendf(StrBuf &out, const char *fmt, ...)
{
    char line[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if (n < static_cast<int>(sizeof line)) {
        out.Append(line, n);
        return;
    }
    StrBuf big;
    char *p = big.Alloc(n + 1);
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(args, fmt);
    std::vsnprintf(p, static_cast<size_t>(n) + 1, fmt, args);
    va_end(args);
    out.Append(p, n);
}

} // namespace

// ErrorPrivate

void ErrorPrivate::Forget()
{
    count = 0;
    args.DoClear();
    whence = &args;
    fmtMode = FmtStatic;
    walk = nullptr;
}

void ErrorPrivate::OwnArgs()
{
    // Needed for more than speed: clearing args below would erase the very entries to be copied.
    if (whence == &args)
        return;
    args.DoClear();
    StrDictIterator *it = whence->GetIterator();
    StrPtr var, val;
    for (; it && it->Get(var, val); it->Next())
        args.DoSetVar(var, val);
    whence = &args;
}

// Packs the formats, each with its NUL, into one buffer and points the ids at it. walk is not
// adjusted and may be left pointing into the old buffer, so callers save its offset beforehand and
// set it again.
void ErrorPrivate::CopyFormats()
{
    // Built aside first: the formats may point into the old fmtbuf.
    StrBuf fresh;
    int offsets[Error::MaxMessages];
    for (int i = 0; i < count; ++i) {
        const char *f = FormatText(ids[i]);
        // Offsets are kept instead of pointers because appending can move the buffer. A first
        // format of 4 characters puts the second at offset 5.
        offsets[i] = fresh.Length();
        fresh.Append(f, static_cast<int>(std::strlen(f)) + 1);
    }
    fmtbuf = std::move(fresh);
    for (int i = 0; i < count; ++i)
        ids[i].fmt = fmtbuf.Text() + offsets[i];
    fmtMode = FmtOwned;
}

// The source may be this object itself, which is how Snap takes ownership of what it borrows. With
// keepWalk false, walk ends up null and later << values are ignored.
void ErrorPrivate::CopyFrom(const ErrorPrivate &source, bool keepWalk)
{
    bool self = &source == this;
    // Taken before anything is changed, as the position within the newest message's format; the
    // pointer itself would be useless once the formats move.
    long walkOffset = keepWalk && source.count > 0
                      ? OffsetIn(source.ids[source.count - 1], source.walk) : -1;

    walk = nullptr;
    count = source.count;
    fmtMode = source.fmtMode;

    if (source.whence != &source.args) {
        args.DoClear();
        StrDictIterator *it = source.whence->GetIterator();
        StrPtr var, val;
        for (; it && it->Get(var, val); it->Next())
            args.DoSetVar(var, val);
    } else if (!self) {
        args = source.args;
    }
    whence = &args;

    if (!self)
        for (int i = 0; i < count; ++i)
            ids[i] = source.ids[i];
    // Static formats are shared by pointer when copying from another error. A copy onto itself
    // duplicates even those.
    if (self || source.fmtMode != FmtStatic)
        CopyFormats();

    if (walkOffset >= 0)
        walk = ids[count - 1].fmt + walkOffset;
}

// Error

Error::Error(const Error &other) : Error()
{
    *this = other;
}

Error::~Error()
{
    delete priv;
}

void Error::MakePrivate()
{
    if (!priv)
        priv = new ErrorPrivate;
}

Error &Error::operator=(const Error &other)
{
    if (this == &other)
        return *this;
    severity = other.severity;
    // When other is empty, only the severity changes here; messages still held are dropped by
    // Forget at the next Set.
    if (other.severity == E_EMPTY || !other.priv)
        return *this;
    generic = other.generic;
    MakePrivate();
    priv->CopyFrom(*other.priv, true);
    return *this;
}

Error &Error::Set(const ErrorId &id)
{
    MakePrivate();
    if (severity == E_EMPTY)
        priv->Forget();

    int idSeverity = id.Severity();
    // Severity only rises while messages accumulate: a warning added after a failure leaves both
    // severity and generic as they were. At equal severity the newer message supplies generic.
    if (idSeverity >= severity) {
        severity = idSeverity;
        generic = id.Generic();
    }

    // A full error replaces its newest message.
    int slot = priv->count < MaxMessages ? priv->count++ : MaxMessages - 1;
    priv->ids[slot] = id;
    // Format pointers are stored, not text, so a format must stay alive until something such as
    // Snap copies it.
    priv->walk = id.fmt;
    return *this;
}

void Error::Bind(const StrPtr &value)
{
    // walk is null once the format has no parameters left, so surplus values are ignored.
    if (!priv || !priv->walk)
        return;

    // Find the next %name%, skipping %'literals'% and %%.
    const char *p = priv->walk;
    // In "100%% of %path%" the "%%" is stepped over and the search stops at the '%' before path.
    // The value is then stored under the 4 characters "path", and walk moves past the closing '%'.
    for (;;) {
        p = std::strchr(p, '%');
        if (!p)
            break;
        if (p[1] == '\'') {
            p = std::strstr(p + 2, "'%");
            if (!p)
                break;
            p += 2;
        } else if (p[1] == '%') {
            p += 2;
        } else {
            break;
        }
    }
    const char *end = p ? std::strchr(p + 1, '%') : nullptr;
    if (!end) {
        priv->walk = nullptr;
        return;
    }
    priv->walk = end + 1;

    // A name that begins with '!' takes a value but keeps none.
    const char *name = p + 1;
    if (*name == '!')
        return;
    // Values are stored in the error's own store, never into a dictionary that
    // the error was rebuilt from (that one may borrow what it holds).
    priv->OwnArgs();
    priv->whence->DoSetVar(StrPtr(name, static_cast<int>(end - name)), value);
}

Error &Error::operator<<(const StrPtr &value)
{
    Bind(value);
    return *this;
}

Error &Error::operator<<(const StrPtr *value)
{
    // A null pointer still binds a value, because skipping it would shift the following values
    // onto the wrong names.
    Bind(value ? *value : StrPtr::Null());
    return *this;
}

Error &Error::operator<<(const char *value)
{
    Bind(value ? StrPtr(value) : StrPtr::Null());
    return *this;
}

Error &Error::operator<<(int value)
{
    char scratch[24];
    char *end = scratch + sizeof scratch;
    char *start = StrPtr::Itoa64(value, end);
    // The digits end just before the last byte of scratch, which is not counted: for 42, start is
    // end - 3 and the length is 2.
    Bind(StrPtr(start, static_cast<int>(end - 1 - start)));
    return *this;
}

Error &Error::operator<<(unsigned int value)
{
    char scratch[24];
    char *end = scratch + sizeof scratch;
    char *start = StrPtr::Itoa64(value, end);
    Bind(StrPtr(start, static_cast<int>(end - 1 - start)));
    return *this;
}

const char *Error::SeverityName(int severity)
{
    return severity >= E_EMPTY && severity <= E_FATAL ? severityNames[severity] : "unknown";
}

int Error::GetErrorCount() const
{
    return priv ? priv->count : 0;
}

ErrorId *Error::GetId(int i) const
{
    // Points into the error's own array, so a later Set or Merge can change what the caller sees.
    return priv && i >= 0 && i < priv->count ? &priv->ids[i] : nullptr;
}

StrDict *Error::GetDict() const
{
    return priv ? priv->whence : nullptr;
}

bool Error::CheckId(const ErrorId &id) const
{
    // The severity is tested because an empty error may still hold old messages. Only the first
    // message is compared; CheckIds looks at them all.
    return severity != E_EMPTY && priv && priv->count > 0 &&
           priv->ids[0].UniqueCode() == id.UniqueCode();
}

bool Error::CheckIds(const ErrorId &id) const
{
    if (severity == E_EMPTY || !priv)
        return false;
    for (int i = 0; i < priv->count; ++i)
        if (priv->ids[i].UniqueCode() == id.UniqueCode())
            return true;
    return false;
}

void Error::Merge(const Error &other, bool removeDuplicates)
{
    if (&other == this) {
        // Merging rewrites the arrays it reads from, so merging an error with itself works from a
        // copy.
        Error copy(*this);
        Merge(copy, removeDuplicates);
        return;
    }

    if (!priv) {
        if (other.priv) {
            MakePrivate();
            priv->CopyFrom(*other.priv, true);
        }
    } else if (other.severity != E_EMPTY && other.priv) {
        // Outside arguments are brought in first so that none is lost when the
        // arguments switch to the error's own store below.
        if (severity == E_EMPTY)
            priv->Forget();
        else
            priv->OwnArgs();

        int held = priv->count;
        // CopyFormats below may move the formats, so the binding position is saved as an offset.
        // Values added after the merge still go to the message that was newest here before it.
        long walkOffset = held > 0 ? OffsetIn(priv->ids[held - 1], priv->walk) : -1;

        const ErrorPrivate &from = *other.priv;
        bool taken = false;
        for (int i = 0; i < from.count && i < MaxMessages - held; ++i) {
            const ErrorId &id = from.ids[i];
            bool duplicate = false;
            // Compares only with messages held before the merge, by code and format address, not
            // by text.
            for (int j = 0; removeDuplicates && j < held && !duplicate; ++j)
                duplicate = priv->ids[j].code == id.code && priv->ids[j].fmt == id.fmt;
            if (duplicate)
                continue;
            priv->ids[priv->count++] = id;
            taken = true;
        }

        if (taken) {
            StrDictIterator *it = from.whence->GetIterator();
            StrPtr var, val;
            for (; it && it->Get(var, val); it->Next())
                priv->args.DoSetVar(var, val);
        }
        priv->whence = &priv->args;

        // Formats of the other error may live in its own buffer or in a source it
        // borrows from: keep copies.
        if (from.fmtMode != ErrorPrivate::FmtStatic) {
            priv->CopyFormats();
            if (walkOffset >= 0)
                priv->walk = priv->ids[held - 1].fmt + walkOffset;
        }
    }

    // On equal severity the other error's generic wins, as a newer message's does in Set.
    if (other.severity >= severity) {
        severity = other.severity;
        generic = other.generic;
    }
}

void Error::Snap()
{
    // Makes the error independent of outside dictionaries and format buffers, which may then go
    // away. Binding ends here, so all values must be added first.
    if (priv)
        priv->CopyFrom(*priv, false);
}

void Error::Fmt(StrBuf *out, int options) const
{
    if (!out || severity == E_EMPTY || !priv)
        return;
    // Informational text is appended to what out already holds; for other severities it replaces
    // it.
    if (severity != E_INFO)
        out->Reset();

    // Newest message first: three messages come out as 2, 1, 0 with newlines between them. Only
    // EF_NEWLINE adds one after the last.
    for (int i = priv->count - 1; i >= 0; --i) {
        const ErrorId &id = priv->ids[i];
        if (options & EF_CODE) {
            out->AppendInt(id.UniqueCode());
            out->Append(":", 1);
        }
        if (options & EF_INDENT)
            out->Append("\t", 1);

        // A localized format sent by the server replaces the message's own.
        StrPtr localized;
        bool haveLocalized = false;
        if (!(options & EF_NOXLATE)) {
            StrVarName scratch;
            if (StrPtr *l = priv->whence->GetVar(StrDict::MakeVarName(scratch, StrPtr("lfmt"), i))) {
                localized = *l;
                haveLocalized = true;
            }
        }
        if (haveLocalized)
            StrUtil::Expand(*out, localized, priv->whence);
        else
            StrUtil::Expand(*out, FormatText(id), priv->whence);

        if (i > 0 || (options & EF_NEWLINE))
            out->Append("\n", 1);
    }
}

void Error::DumpTo(StrBuf &out, const char *name) const
{
    Appendf(out, "Error %s %p\n", name ? name : "", static_cast<const void *>(this));
    Appendf(out, "\tSeverity %d (%s)\n", severity, SeverityName(severity));
    // Stops here so that messages left over in an emptied error are not shown.
    if (severity == E_EMPTY)
        return;
    Appendf(out, "\tGeneric %d\n", generic);
    Appendf(out, "\tCount %d\n", GetErrorCount());
    if (!priv)
        return;
    for (int i = 0; i < priv->count; ++i) {
        const ErrorId &id = priv->ids[i];
        Appendf(out, "\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i, id.code,
                id.SubCode(), id.SubSystem(), id.Generic(), id.ArgCount(), id.Severity(),
                id.UniqueCode());
        Appendf(out, "\t\t%d: %s\n", i, FormatText(id));
    }
    StrDictIterator *it = priv->whence->GetIterator();
    StrPtr var, val;
    // The lengths are passed explicitly, so the text need not end in a NUL.
    for (; it && it->Get(var, val); it->Next())
        Appendf(out, "\t\t%.*s = %.*s\n", var.Length(), var.Text(), val.Length(), val.Text());
}

void Error::Dump(const char *name) const
{
    StrBuf text;
    DumpTo(text, name);
    std::fwrite(text.Text(), 1, static_cast<size_t>(text.Length()), stdout);
    std::fflush(stdout);
}
