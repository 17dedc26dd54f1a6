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
    // Each result must match its charset's position in SimpleCharSetTables, as the converters use
    // it unchecked to index that array; the list in charsetcvtsimple.h gives the same order.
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
    // 1 is little-endian and 0 big-endian; -1 leaves the order open, and the CharSetCvtUTF16
    // constructor turns it into 1.
    int order;
    int mark;
};
constexpr OrderAndMark unicodeForms[6] = {{-1, 0}, {1, 0}, {0, 0}, {1, 1}, {0, 1}, {-1, 1}};

// Returns false and leaves utf32 and form unset when id is no UTF-16 or UTF-32 id, so the caller
// must test the result first.
bool UnicodeForm(int id, bool &utf32, OrderAndMark &form)
{
    if (id == CharSetApi::CS_UTF16_NOBOM) {
        utf32 = false;
        form = unicodeForms[0];
        return true;
    }
    // The ids in this range must be consecutive and in the order of unicodeForms. The + 1 steps
    // over the entry without a mark, whose id is handled above: CS_UTF16LE gives index 1, which is
    // {1, 0}.
    if (id >= CharSetApi::CS_UTF16LE && id <= CharSetApi::CS_UTF16) {
        utf32 = false;
        form = unicodeForms[id - CharSetApi::CS_UTF16LE + 1];
        return true;
    }
    // Here the id without a mark starts the range, so the offset is the index itself.
    if (id >= CharSetApi::CS_UTF32_NOBOM && id <= CharSetApi::CS_UTF32) {
        utf32 = true;
        form = unicodeForms[id - CharSetApi::CS_UTF32_NOBOM];
        return true;
    }
    return false;
}

// One of a pair of converter classes: ToOther for the direction from UTF-8,
// FromOther for the direction to it.
template <class ToOther, class FromOther, class... Args>
CharSetCvt *Pick(bool toOther, Args... args)
{
    // Both classes must accept the same arguments, because both branches are compiled for each
    // pair.
    if (toOther)
        return new ToOther(args...);
    return new FromOther(args...);
}

// The converter from UTF-8 to id (toOther) or from id to UTF-8.
CharSetCvt *Make(int id, bool toOther)
{
    bool utf32;
    OrderAndMark form;
    if (UnicodeForm(id, utf32, form)) {
        if (utf32)
            return Pick<CharSetCvtUTF832, CharSetCvtUTF328>(toOther, form.order, form.mark);
        return Pick<CharSetCvtUTF816, CharSetCvtUTF168>(toOther, form.order, form.mark);
    }
    int table = SimpleTable(id);
    // Index 0 is a real table, so the test has to be >= 0.
    if (table >= 0)
        return Pick<CharSetCvtUTF8toSimple, CharSetCvtSimpletoUTF8>(toOther, table);
    const int direction = toOther ? 1 : -1;
    switch (id) {
    case CharSetApi::CS_UTF8:
        // MakeConverter tests its from side first, so UTF-8 to UTF-8 arrives with toOther true and
        // the direction is a plain 1.
        return new CharSetCvtUTF8UTF8(1, CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::CS_ISO8859_1:
        return Pick<CharSetCvtUTF8to8859_1, CharSetCvt8859_1toUTF8>(toOther);
    case CharSetApi::CS_SHIFTJIS:
        return Pick<CharSetCvtUTF8toShiftJis, CharSetCvtShiftJistoUTF8>(toOther);
    case CharSetApi::CS_EUCJP:
        return Pick<CharSetCvtUTF8toEUCJP, CharSetCvtEUCJPtoUTF8>(toOther);
    case CharSetApi::CS_UTF8_BOM:
        // Direction 1 puts a mark before the output; direction -1 drops one from the input and
        // validates the text.
        return new CharSetCvtUTF8UTF8(direction, CharSetCvtUTF8UTF8::MARK | CharSetCvtUTF8UTF8::VALIDATE);
    case CharSetApi::CS_UTF8UNCHECKED:
        return new CharSetCvt;
    case CharSetApi::CS_UTF8UNCHECKED_BOM:
        return new CharSetCvtUTF8UTF8(direction, CharSetCvtUTF8UTF8::MARK);
    case CharSetApi::CS_CP949:
        return Pick<CharSetCvtUTF8toCp949, CharSetCvtCp949toUTF8>(toOther);
    case CharSetApi::CS_CP936:
        return Pick<CharSetCvtUTF8toCp936, CharSetCvtCp936toUTF8>(toOther);
    case CharSetApi::CS_CP950:
        return Pick<CharSetCvtUTF8toCp950, CharSetCvtCp950toUTF8>(toOther);
    default:
        return nullptr;
    }
}

} // namespace

// One of the two ids must be CS_UTF8; other pairs give null, as do ids outside 1 to CharSetCount()
// - 1 and ids that Make has no case for. The caller gets a newly allocated converter.
CharSetCvt *CharSetCvt::MakeConverter(int from, int to)
{
    if (from == CS_UTF8)
        return to >= 1 && to < CharSetCount() ? Make(to, true) : nullptr;
    if (to == CS_UTF8)
        return from >= 1 && from < CharSetCount() ? Make(from, false) : nullptr;
    return nullptr;
}
