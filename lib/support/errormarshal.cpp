// The wire forms of an Error: the dictionary form of RPC variables, the legacy
// text blob and the binary blob.
//
// The two blobs come from the server, so nothing in them is trusted: every
// count, offset and length is checked against the blob before it is used, a
// format is used only once its terminating NUL has been found inside the blob,
// and a malformed blob ends with a message that says what is wrong with it.

#include "lib/support/error.h"

#include <cstdint>
#include <cstring>

#include "lib/support/errorprivate.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"

namespace {

const char walkOffsetVar[] = "errorMarshall2WalkOffset";

// A read position in a blob; fields are taken from the front.
struct Cursor {
    const char *p;
    size_t left;

    explicit Cursor(const StrPtr &blob) : p(blob.Text()), left(blob.ULength()) {}
    Cursor(const char *p, size_t left) : p(p), left(left) {}

    void Skip(size_t n) { p += n; left -= n; }
};

// Why a field could not be taken.
enum FieldFault { FieldOk, FieldMissing, FieldNotNumber, FieldRange, FieldPastEnd };

// Appends "<field> <what is wrong>" to reason.
void Describe(StrBuf &reason, const char *field, FieldFault fault)
{
    static const char *const problems[] = {
        "", "is missing", "is not a decimal number", "is out of range",
        "runs past the end of the data"
    };
    reason << field << " " << problems[fault];
}

// Strict decimal text: an optional '-' and at least one digit, value within
// [low, high]. Nothing else is accepted.
FieldFault ParseDecimal(const char *p, size_t n, int64_t low, int64_t high, int64_t &value)
{
    size_t i = 0;
    bool negative = n > 0 && p[0] == '-';
    if (negative)
        i = 1;
    if (i == n)
        return FieldNotNumber;
    int64_t v = 0;
    for (; i < n; ++i) {
        unsigned digit = static_cast<unsigned char>(p[i]) - static_cast<unsigned>('0');
        if (digit > 9)
            return FieldNotNumber;
        // Stop long before int64_t could overflow; every bound here is 32-bit.
        if (v > (int64_t(1) << 40))
            return FieldRange;
        v = v * 10 + digit;
    }
    if (negative)
        v = -v;
    if (v < low || v > high)
        return FieldRange;
    value = v;
    return FieldOk;
}

// A decimal field of the text form: the number, then its NUL (the end of the
// blob also ends the last field).
FieldFault TakeDecimal(Cursor &c, int64_t low, int64_t high, int64_t &value)
{
    if (!c.left)
        return FieldMissing;
    const char *nul = static_cast<const char *>(std::memchr(c.p, 0, c.left));
    size_t n = nul ? static_cast<size_t>(nul - c.p) : c.left;
    FieldFault fault = ParseDecimal(c.p, n, low, high, value);
    if (fault == FieldOk)
        c.Skip(nul ? n + 1 : n);
    return fault;
}

// A 4-byte little-endian integer of the binary form.
bool Take32(Cursor &c, uint32_t &value)
{
    if (c.left < 4)
        return false;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(c.p);
    value = static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
            static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
    c.Skip(4);
    return true;
}

// A 4-byte length and that many bytes of the binary form.
FieldFault TakeCounted(Cursor &c, StrPtr &bytes)
{
    uint32_t n;
    if (!Take32(c, n))
        return FieldMissing;
    if (n > c.left || n > 0x7FFFFFFF)
        return FieldPastEnd;
    bytes.Set(c.p, static_cast<int>(n));
    c.Skip(n);
    return FieldOk;
}

bool StartsWith(const StrPtr &s, const char *prefix)
{
    return s.StartsWith(prefix, static_cast<int>(std::strlen(prefix)));
}

} // namespace

void Error::StartUnmarshal()
{
    Clear();
    severity = E_EMPTY;
    generic = 0;
    MakePrivate();
    priv->Forget();
}

bool Error::Malformed(const char *form, const char *reason)
{
    Set(MsgSupp::ErrorDataBad) << form << reason;
    return false;
}

void Error::MarshalToDict(StrDict *out, bool keepMarkup) const
{
    if (!out || !priv)
        return;

    const StrPtr codeName("code");
    const StrPtr fmtName("fmt");
    StrBuf stripped;
    for (int i = 0; i < priv->count; ++i) {
        const ErrorId &id = priv->ids[i];
        out->SetVar(codeName, i, id.code);
        const char *fmt = id.fmt ? id.fmt : "";
        if (keepMarkup) {
            out->SetVar(fmtName, i, StrPtr(fmt));
        } else {
            stripped.Clear();
            StrUtil::StripLiteralMarkup(stripped, StrPtr(fmt));
            out->SetVar(fmtName, i, static_cast<const StrPtr &>(stripped));
        }
    }

    // The arguments follow, except what would clash with the message variables
    // or with the function name of the message they travel in. An error rebuilt
    // from out already has its arguments there (and copying a dictionary into
    // itself would never end).
    if (out == priv->whence)
        return;
    StrDictIterator *it = priv->whence->GetIterator();
    StrPtr var, val;
    for (; it && it->Get(var, val); it->Next()) {
        if (var == "func" || StartsWith(var, "code") || StartsWith(var, "fmt"))
            continue;
        out->DoSetVar(var, val);
    }
}

void Error::UnmarshalFromDict(StrDict *source)
{
    StartUnmarshal();
    if (!source)
        return;
    priv->whence = source;
    priv->fmtMode = ErrorPrivate::FmtBorrowed;

    const StrPtr codeName("code");
    const StrPtr fmtName("fmt");
    while (priv->count < MaxMessages) {
        int i = priv->count;
        // A dictionary's value view may last only until its next lookup: take the
        // code's value before looking the format up.
        StrPtr *code = source->GetVar(codeName, i);
        if (!code)
            break;
        int value = static_cast<int>(static_cast<uint32_t>(code->Atoi64()));
        StrPtr *fmt = source->GetVar(fmtName, i);
        if (!fmt)
            break;

        ErrorId &id = priv->ids[priv->count++];
        id.code = value;
        id.fmt = fmt->Text();
        if (id.Severity() >= severity) {
            severity = id.Severity();
            generic = id.Generic();
        }
    }
}

bool Error::UnmarshalText(const StrPtr &blob)
{
    static const char form[] = "text";
    StartUnmarshal();
    Cursor c(blob);
    StrBuf reason;
    FieldFault fault;

    int64_t sev, gen, count;
    if ((fault = TakeDecimal(c, -0x80000000LL, 0x7FFFFFFF, sev)) != FieldOk) {
        Describe(reason, "severity", fault);
        return Malformed(form, reason.Text());
    }
    if (sev == E_EMPTY)
        return true;
    if (sev < E_INFO || sev > E_FATAL) {
        Describe(reason, "severity", FieldRange);
        return Malformed(form, reason.Text());
    }
    if ((fault = TakeDecimal(c, 0, 255, gen)) != FieldOk) {
        Describe(reason, "generic class", fault);
        return Malformed(form, reason.Text());
    }
    if ((fault = TakeDecimal(c, 0, 0x7FFFFFFF, count)) != FieldOk) {
        Describe(reason, "message count", fault);
        return Malformed(form, reason.Text());
    }

    // Every announced pair is read so that the text block is found where it is;
    // offsets past the twentieth message are dropped.
    int64_t offsets[MaxMessages];
    int kept = 0;
    for (int64_t m = 0; m < count; ++m) {
        int64_t unused, offset;
        if ((fault = TakeDecimal(c, -0x80000000LL, 0x7FFFFFFF, unused)) != FieldOk ||
            (fault = TakeDecimal(c, -0x80000000LL, 0x7FFFFFFF, offset)) != FieldOk) {
            Describe(reason, "message entry", fault);
            return Malformed(form, reason.Text());
        }
        if (kept < MaxMessages)
            offsets[kept++] = offset;
    }

    int64_t textLength;
    if ((fault = TakeDecimal(c, 0, 0x7FFFFFFF, textLength)) != FieldOk) {
        Describe(reason, "text length", fault);
        return Malformed(form, reason.Text());
    }
    if (static_cast<uint64_t>(textLength) > c.left) {
        Describe(reason, "text block", FieldPastEnd);
        return Malformed(form, reason.Text());
    }
    const char *block = c.p;
    const char *blockEnd = block + textLength;

    // Each message becomes a format without arguments in fmtbuf: its values
    // are put in place of the placeholders and every '%' is then doubled.
    StrBuf &out = priv->fmtbuf;
    out.Clear();
    uint32_t starts[MaxMessages];
    int built = 0;
    for (; built < kept; ++built) {
        int64_t offset = offsets[built];
        if (offset < 0 || offset >= textLength) {
            Describe(reason, "message offset", FieldRange);
            break;
        }
        const char *fmt = block + offset;
        const char *fmtEnd = static_cast<const char *>(
            std::memchr(fmt, 0, static_cast<size_t>(blockEnd - fmt)));
        if (!fmtEnd) {
            Describe(reason, "message text", FieldPastEnd);
            break;
        }
        Cursor values(fmtEnd + 1, static_cast<size_t>(blockEnd - (fmtEnd + 1)));

        starts[built] = out.ULength();
        const char *p = fmt;
        for (;;) {
            const char *pct = static_cast<const char *>(
                std::memchr(p, '%', static_cast<size_t>(fmtEnd - p)));
            // A '%' that ends the format has no conversion character: it stays.
            if (!pct || pct + 1 == fmtEnd)
                break;
            out.Append(p, static_cast<int>(pct - p));
            if (pct[1] == '%') {
                out.Append("%", 1);
                p = pct + 2;
                continue;
            }
            const char *valueEnd = values.left
                ? static_cast<const char *>(std::memchr(values.p, 0, values.left)) : nullptr;
            if (!valueEnd) {
                // The values ran out: the rest of the format stays as it is.
                p = pct;
                break;
            }
            out.Append(values.p, static_cast<int>(valueEnd - values.p));
            values.Skip(static_cast<size_t>(valueEnd - values.p) + 1);
            p = pct + 2;
        }
        out.Append(p, static_cast<int>(fmtEnd - p));
        out.DoublePercents(static_cast<int>(starts[built]));
        out.Append("", 1);
    }

    // The buffer is complete: its formats can now be pointed at.
    const int code = ErrorId::MakeCode(static_cast<int>(sev), static_cast<int>(gen), 0, 0, 0);
    for (int m = 0; m < built; ++m) {
        ErrorId id = { code, out.Text() + starts[m] };
        Set(id);
    }
    if (built)
        priv->fmtMode = ErrorPrivate::FmtOwned;

    return built == kept ? true : Malformed(form, reason.Text());
}

bool Error::UnmarshalBinary(const StrPtr &blob)
{
    static const char form[] = "binary";
    StartUnmarshal();
    priv->fmtMode = ErrorPrivate::FmtBorrowed;
    Cursor c(blob);
    StrBuf reason;

    if (!c.left)
        return true;
    uint32_t sev, gen, count;
    if (!Take32(c, sev)) {
        Describe(reason, "severity", FieldPastEnd);
        return Malformed(form, reason.Text());
    }
    if (sev == E_EMPTY)
        return true;
    if (sev > E_FATAL) {
        Describe(reason, "severity", FieldRange);
        return Malformed(form, reason.Text());
    }
    if (!Take32(c, gen)) {
        Describe(reason, "generic class", FieldMissing);
        return Malformed(form, reason.Text());
    }
    if (!Take32(c, count)) {
        Describe(reason, "message count", FieldMissing);
        return Malformed(form, reason.Text());
    }
    if (gen > 255) {
        Describe(reason, "generic class", FieldRange);
        return Malformed(form, reason.Text());
    }
    if (count > 0x7FFFFFFF) {
        Describe(reason, "message count", FieldRange);
        return Malformed(form, reason.Text());
    }
    if (count > static_cast<uint32_t>(MaxMessages))
        count = MaxMessages;
    severity = static_cast<int32_t>(sev);
    generic = static_cast<int32_t>(gen);

    for (uint32_t m = 0; m < count; ++m) {
        uint32_t code;
        StrPtr fmt;
        if (!Take32(c, code)) {
            Describe(reason, "message code", FieldMissing);
            return Malformed(form, reason.Text());
        }
        FieldFault fault = TakeCounted(c, fmt);
        if (fault != FieldOk) {
            Describe(reason, "message format", fault);
            return Malformed(form, reason.Text());
        }
        // The format is used as a C string: its NUL must be there.
        if (!c.left || *c.p != '\0') {
            Describe(reason, "message format's terminating NUL", FieldMissing);
            return Malformed(form, reason.Text());
        }
        c.Skip(1);
        ErrorId &id = priv->ids[priv->count++];
        id.code = static_cast<int>(code);
        id.fmt = fmt.Text();
    }

    while (c.left >= 4) {
        StrPtr name, value;
        FieldFault fault = TakeCounted(c, name);
        if (fault == FieldOk && (fault = TakeCounted(c, value)) != FieldOk)
            fault = fault == FieldMissing ? FieldPastEnd : fault;
        if (fault != FieldOk) {
            Describe(reason, "argument", fault);
            return Malformed(form, reason.Text());
        }
        priv->whence->DoSetVar(name, value);
    }

    // Binding of further arguments continues where the sender stopped.
    if (StrPtr *offset = priv->whence->GetVar(walkOffsetVar)) {
        int64_t v;
        if (priv->count > 0 &&
            ParseDecimal(offset->Text(), offset->ULength(), 0, 0x7FFFFFFF, v) == FieldOk) {
            const char *fmt = priv->ids[priv->count - 1].fmt;
            if (v < static_cast<int64_t>(std::strlen(fmt)))
                priv->walk = fmt + v;
        }
        priv->whence->RemoveVar(walkOffsetVar);
    }
    return true;
}
