#include "lib/client/filetypecode.h"

#include "lib/sys/filesys.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"

namespace {

// One character of a code as a number: digits, then letters from 'A' (10).
// Lower-case letters count from 'a' (10) as well.
int CodeDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c <= '`')
        return c - 55;
    return c - 87;
}

// Base types by the first character of the code.
int BaseType(int digit)
{
    switch (digit) {
    case 0: return 0x001;    // text
    case 1: return 0x002;    // binary
    case 2: return 0x101;    // executable text
    case 3: return 0x102;    // executable binary
    case 4: return 0x006;    // symbolic link
    case 5: return 0x007;    // resource fork
    case 6: return 0x106;
    case 7: return 0x107;
    case 8: return 0x00C;    // unicode
    case 9: return 0x1001;   // text with LF line ends
    case 10: return 0x10C;
    case 11: return 0x1101;
    case 12: return 0x201;   // Apple text
    case 13: return 0x202;   // Apple binary
    case 14: return 0x301;
    case 15: return 0x302;
    case 20: return 0x00F;   // UTF-8
    case 22: return 0x10F;
    case 24: return 0x00E;   // UTF-16
    case 26: return 0x10E;
    default: return 0x002;
    }
}

} // namespace

int ParseFileTypeCode(const StrPtr *code, Error *e)
{
    if (!code || code->IsEmpty())
        return FST_TEXT;

    StrBuf digits(*code);
    if (code->Length() > 3) {
        e->Set(MsgClient::BadFileType) << *code;
        if (code->StartsWith("binary", 6))
            return FST_BINARY;
        digits.Set(code->Text(), 3);
    }

    int lineEnd = 0;
    int uncompress = 0;
    if (digits.Length() > 2) {
        uncompress = CodeDigit(digits.UText()[2]);
        if (uncompress > 1) {
            StrBuf flag;
            flag << uncompress;
            e->Set(MsgClient::BadUncompressFlag) << flag << *code;
        }
    }
    if (digits.Length() > 1) {
        lineEnd = CodeDigit(digits.UText()[1]);
        if (lineEnd > 4) {
            StrBuf flag;
            flag << lineEnd;
            e->Set(MsgClient::BadLineEndFlag) << flag << *code;
        }
    }

    int type = BaseType(CodeDigit(digits.UText()[0]));
    if (uncompress)
        type |= FST_C_MASK;
    if (!(type & FST_L_MASK) && lineEnd >= 1 && lineEnd <= 4)
        type |= lineEnd << 12;
    return type;
}
