#include "lib/support/strutil.h"

#include <cstring>

#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

namespace {

// Longest argument name that Expand looks up.
constexpr int maxNameLength = 63;

const char *Find(const char *p, const char *end, char c)
{
    return p < end ? static_cast<const char *>(std::memchr(p, c, static_cast<size_t>(end - p))) : nullptr;
}

void AppendRange(StrBuf &out, const char *from, const char *to)
{
    if (to > from)
        out.Append(from, static_cast<int>(to - from));
}

// The value of a name given as a byte range (not NUL-terminated), or null.
// Dictionaries may compare names as C strings, so the name is copied first.
StrPtr *Lookup(StrDict *dict, const char *name, int length)
{
    if (!dict)
        return nullptr;
    char scratch[maxNameLength + 1];
    if (length > maxNameLength)
        length = maxNameLength;
    std::memcpy(scratch, name, static_cast<size_t>(length));
    scratch[length] = 0;
    return dict->DoGetVar(StrPtr(scratch, length));
}

} // namespace

void StrUtil::Expand(StrBuf &out, const char *fmt, StrDict *dict)
{
    if (fmt)
        Expand(out, StrPtr(fmt), dict);
}

void StrUtil::Expand(StrBuf &out, const StrPtr &fmt, StrDict *dict)
{
    const char *s = fmt.Text();
    const char *end = fmt.End();

    while (s < end) {
        const char *p = Find(s, end, '%');
        if (!p)
            break;

        // %'literal'%
        if (p + 1 < end && p[1] == '\'') {
            const char *close = p + 2;
            for (;;) {
                close = Find(close, end, '\'');
                if (!close || close + 1 >= end) {
                    close = nullptr;
                    break;
                }
                if (close[1] == '%')
                    break;
                ++close;
            }
            if (!close)
                break;
            AppendRange(out, s, p);
            AppendRange(out, p + 2, close);
            s = close + 2;
            continue;
        }

        const char *q = Find(p + 1, end, '%');
        if (!q)
            break;

        // %%: one percent sign.
        if (q == p + 1) {
            AppendRange(out, s, q);
            s = q + 1;
            continue;
        }

        StrPtr *value = Lookup(dict, p + 1, static_cast<int>(q - p - 1));

        // [before%name%after|alternative]
        if (const char *open = Find(s, p, '[')) {
            const char *close = Find(q + 1, end, ']');
            if (!close)
                break;
            AppendRange(out, s, open);
            const char *bar = Find(q + 1, close, '|');
            if (value && value->Length()) {
                AppendRange(out, open + 1, p);
                out.Append(value);
                AppendRange(out, q + 1, bar ? bar : close);
            } else if (bar) {
                AppendRange(out, bar + 1, close);
            }
            s = close + 1;
            continue;
        }

        AppendRange(out, s, p);
        if (value)
            out.Append(value);
        s = q + 1;
    }

    AppendRange(out, s, end);
}

void StrUtil::ExpandKeep(StrBuf &out, const char *fmt, StrDict *dict, StrDict *record)
{
    if (fmt)
        ExpandKeep(out, StrPtr(fmt), dict, record);
}

void StrUtil::ExpandKeep(StrBuf &out, const StrPtr &fmt, StrDict *dict, StrDict *record)
{
    const char *s = fmt.Text();
    const char *end = fmt.End();
    StrBuf name;

    while (s < end) {
        const char *p = Find(s, end, '%');
        if (!p)
            break;
        AppendRange(out, s, p);

        const char *q = Find(p + 1, end, '%');
        if (!q) {
            // A lone '%' is dropped.
            s = p + 1;
            break;
        }
        s = q + 1;

        if (q == p + 1) {
            out.Append("%", 1);
            continue;
        }

        name.Set(p + 1, static_cast<int>(q - p - 1));
        StrPtr *value = dict ? dict->DoGetVar(name) : nullptr;
        if (value) {
            out.Append(value);
            continue;
        }
        AppendRange(out, p, q + 1);
        if (record)
            record->SetVar(name.Text());
    }

    AppendRange(out, s, end);
}
