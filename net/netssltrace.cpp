/*
 * Turns entries of OpenSSL's per-thread error queue into text and debug lines. Call removes the
 * oldest entry when it traces, whereas FirstErrorString only peeks, so an error needed for a
 * message must be fetched before Call runs.
 */
#include "net/netssltrace.h"

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

#include <openssl/err.h>

namespace NetSslTrace {

void ErrorString(unsigned long code, StrBuf &out)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    out.Set(text);
}

void FirstErrorString(StrBuf &out)
{
    unsigned long code = ERR_peek_error();
    if (code)
        ErrorString(code, out);
    else
        out.Reset();
}

void Call(const char *label)
{
    if (!DebugOn(DT_SSL, 3))
        return;
    unsigned long code = ERR_get_error();
    // Code 0 means an empty queue; 1 is treated alike.
    if (code < 2) {
        DebugLog::Printf("%s: Successfully called\n", label);
    } else {
        StrBuf text;
        ErrorString(code, text);
        DebugLog::Printf("%s Failed: %s\n", label, text.Text());
    }
}

void Result(const char *label, bool ok, const char *failureText)
{
    if (ok) {
        if (DebugOn(DT_SSL, 3))
            DebugLog::Printf("%s Successfully called.\n", label);
    } else if (DebugOn(DT_SSL, 1)) {
        DebugLog::Printf("%s Failed: %s\n", label, failureText ? failureText : "");
    }
}

} // namespace NetSslTrace
