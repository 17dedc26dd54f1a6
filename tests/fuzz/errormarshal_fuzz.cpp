// Feeds arbitrary bytes to the three ways of rebuilding an Error from what a
// server sent. The first byte picks the form; the rest is the input:
//   0: legacy text blob, 1: binary blob,
//   2: dictionary form, as NUL-separated name and value texts.
// The rebuilt error is then formatted, marshalled, copied, snapped and given
// more arguments, as the client does with what it receives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

namespace {

void Exercise(Error &e, bool ownStore)
{
    if (e.GetErrorCount() > Error::MaxMessages)
        std::abort();

    StrBuf text;
    e.Fmt(&text, Error::EF_CODE | Error::EF_NEWLINE);
    StrBuf dump;
    e.DumpTo(dump, "fuzz");

    StrBufDict marshalled;
    e.MarshalToDict(&marshalled, false);
    e.MarshalToDict(&marshalled, true);

    Error copy(e);
    copy.Merge(e);
    e.Snap();

    // Snapping keeps what the error says (when its arguments already fit its own
    // store: a dictionary may hold more than the store keeps).
    StrBuf after;
    e.Fmt(&after, Error::EF_CODE | Error::EF_NEWLINE);
    if (ownStore && !(text == after))
        std::abort();

    e << "value" << StrPtr("second");
    e.Fmt(&after);

    Error back;
    back.UnmarshalFromDict(&marshalled);
    back.Fmt(&after);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int form = data[0] % 3;
    StrPtr blob(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    Error e;
    switch (form) {
    case 0:
        e.UnmarshalText(blob);
        Exercise(e, true);
        break;
    case 1:
        e.UnmarshalBinary(blob);
        Exercise(e, true);
        break;
    default: {
        StrBufDict dict;
        const char *p = blob.Text();
        const char *end = blob.End();
        while (p < end) {
            const char *nameEnd = static_cast<const char *>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            if (!nameEnd)
                break;
            const char *value = nameEnd + 1;
            const char *valueEnd = static_cast<const char *>(std::memchr(value, 0, static_cast<size_t>(end - value)));
            if (!valueEnd)
                valueEnd = end;
            dict.SetVar(StrPtr(p, static_cast<int>(nameEnd - p)), StrPtr(value, static_cast<int>(valueEnd - value)));
            p = valueEnd < end ? valueEnd + 1 : end;
        }
        e.UnmarshalFromDict(&dict);
        Exercise(e, false);
        break;
    }
    }
    return 0;
}
