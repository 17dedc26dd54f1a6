// CharSetCvt::MakeConverter: the converter for a pair of charset ids.
#include "lib/i18n/charsetcvt.h"

#include "lib/i18n/charsetcvtcp.h"
#include "lib/i18n/charsetcvteucjp.h"
#include "lib/i18n/charsetcvtshiftjis.h"
#include "lib/i18n/charsetcvtsimple.h"
#include "lib/i18n/charsetcvtutf16.h"
#include "lib/i18n/charsetcvtutf8utf8.h"

namespace {

// Table index of a single-byte charset, or -1.
int SimpleTable(int id)
{
    switch (id) {
    case CharSetApi::CS_WINANSI: return 6;
    case CharSetApi::CS_WINOEM: return 0;
    case CharSetApi::CS_MACOSROMAN: return 1;
    case CharSetApi::CS_ISO8859_15: return 2;
    case CharSetApi::CS_ISO8859_5: return 3;
    case CharSetApi::CS_KOI8_R: return 4;
    case CharSetApi::CS_CP1251: return 5;
    case CharSetApi::CS_CP850: return 7;
    case CharSetApi::CS_CP858: return 8;
    case CharSetApi::CS_CP1253: return 9;
    case CharSetApi::CS_CP737: return 11;
    case CharSetApi::CS_ISO8859_7: return 10;
    case CharSetApi::CS_CP1250: return 12;
    case CharSetApi::CS_CP852: return 13;
    case CharSetApi::CS_ISO8859_2: return 14;
    default: return -1;
    }
}

// Byte order and mark of the UTF-16 and UTF-32 ids, in the order
// nobom, le, be, le-bom, be-bom, marked.
struct OrderAndMark {
    int order;
    int mark;
};
constexpr OrderAndMark unicodeForms[6] = {{-1, 0}, {1, 0}, {0, 0}, {1, 1}, {0, 1}, {-1, 1}};

bool UnicodeForm(int id, bool &utf32, OrderAndMark &form)
{
    if (id == CharSetApi::CS_UTF16_NOBOM) {
        utf32 = false;
        form = unicodeForms[0];
        return true;
    }
    if (id >= CharSetApi::CS_UTF16LE && id <= CharSetApi::CS_UTF16) {
        utf32 = false;
        form = unicodeForms[id - CharSetApi::CS_UTF16LE + 1];
        return true;
    }
    if (id >= CharSetApi::CS_UTF32_NOBOM && id <= CharSetApi::CS_UTF32) {
        utf32 = true;
        form = unicodeForms[id - CharSetApi::CS_UTF32_NOBOM];
        return true;
    }
    return false;
}

// The converter from UTF-8 to id (toOther) or from id to UTF-8.
CharSetCvt *Make(int id, bool toOther)
{
    bool utf32;
    OrderAndMark form;
    if (UnicodeForm(id, utf32, form)) {
        if (utf32) {
            if (toOther)
                return new CharSetCvtUTF832(form.order, form.mark);
            return new CharSetCvtUTF328(form.order, form.mark);
        }
        if (toOther)
            return new CharSetCvtUTF816(form.order, form.mark);
        return new CharSetCvtUTF168(form.order, form.mark);
    }
    int table = SimpleTable(id);
    if (table >= 0) {
        if (toOther)
            return new CharSetCvtUTF8toSimple(table);
        return new CharSetCvtSimpletoUTF8(table);
    }
    const int direction = toOther ? 1 : -1;
    switch (id) {
    case CharSetApi::CS_UTF8:
        return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::CS_ISO8859_1:
        if (toOther)
            return new CharSetCvtUTF8to8859_1;
        return new CharSetCvt8859_1toUTF8;
    case CharSetApi::CS_SHIFTJIS:
        if (toOther)
            return new CharSetCvtUTF8toShiftJis;
        return new CharSetCvtShiftJistoUTF8;
    case CharSetApi::CS_EUCJP:
        if (toOther)
            return new CharSetCvtUTF8toEUCJP;
        return new CharSetCvtEUCJPtoUTF8;
    case CharSetApi::CS_UTF8_BOM:
        return new CharSetCvtUTF8UTF8(direction, CharSetCvtUTF8UTF8::MARK | CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::CS_UTF8UNCHECKED:
        return new CharSetCvt;
    case CharSetApi::CS_UTF8UNCHECKED_BOM:
        return new CharSetCvtUTF8UTF8(direction, CharSetCvtUTF8UTF8::MARK);
    case CharSetApi::CS_CP949:
        if (toOther)
            return new CharSetCvtUTF8toCp949;
        return new CharSetCvtCp949toUTF8;
    case CharSetApi::CS_CP936:
        if (toOther)
            return new CharSetCvtUTF8toCp936;
        return new CharSetCvtCp936toUTF8;
    case CharSetApi::CS_CP950:
        if (toOther)
            return new CharSetCvtUTF8toCp950;
        return new CharSetCvtCp950toUTF8;
    default:
        return nullptr;
    }
}

} // namespace

CharSetCvt *CharSetCvt::MakeConverter(int from, int to)
{
    if (from == CS_UTF8)
        return to >= 1 && to < CharSetCount() ? Make(to, true) : nullptr;
    if (to == CS_UTF8)
        return from >= 1 && from < CharSetCount() ? Make(from, false) : nullptr;
    return nullptr;
}
