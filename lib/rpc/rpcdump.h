// Byte renderings of the RPC and buffer traces.
#pragma once

class StrBuf;
class StrPtr;

class RpcDump {
public:
    // Empties out, then copies text with every byte that is neither printable
    // ASCII nor 0x80 or above written as '%' and two upper-case hex digits.
    static void PercentEncode(const StrPtr &text, StrBuf &out);
    // Writes each printable byte as itself and every other byte as "<%02x>",
    // then a newline, through the trace printer.
    static void DumpBytes(const char *bytes, int count);
};
