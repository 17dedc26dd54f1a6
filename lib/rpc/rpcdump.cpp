/*
 * Turns raw message bytes into text fit for a trace: one rendering fills a caller's buffer with
 * percent escapes, the other builds a whole line and prints it.
 */
#include "lib/rpc/rpcdump.h"

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace {

bool Printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

} // namespace

void RpcDump::PercentEncode(const StrPtr &text, StrBuf &out)
{
    static const char hex[] = "0123456789ABCDEF";
    out.Clear();
    const unsigned char *p = text.UText();
    for (int i = 0; i < text.Length(); ++i) {
        unsigned char c = p[i];
        // A literal '%' is printable and passes unchanged, so the result is for reading, not
        // decoding; a newline, 0x0A, becomes "%0A".
        if (Printable(c) || c >= 0x80) {
            out << static_cast<char>(c);
        } else {
            char enc[3] = { '%', hex[c >> 4], hex[c & 0xF] };
            out.Append(enc, 3);
        }
    }
    out.Terminate();
}

void RpcDump::DumpBytes(const char *bytes, int count)
{
    // Rendered into one line first, so that a hooked trace gets it whole.
    StrBuf line;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Bytes from 0x80 up are escaped here, unlike in PercentEncode: 0xE9 becomes "<e9>".
        if (Printable(c)) {
            line << static_cast<char>(c);
        } else {
            char enc[4] = { '<', hex[c >> 4], hex[c & 0xF], '>' };
            line.Append(enc, 4);
        }
    }
    line << '\n';
    DebugLog::Printf("%s", line.Text());
}
