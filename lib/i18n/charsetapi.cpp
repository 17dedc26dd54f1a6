/*
 * Translates between character-set names, numeric ids and Windows code pages through one constant
 * table whose row index is the id. Name and code-page lookups scan the table from the start, while
 * queries by id index it directly after a range check. The name "auto" takes a longer path: the
 * platform's code page is fetched, then mapped back to an id.
 */
#include "lib/i18n/charsetapi.h"

#include <cstring>

#include "platform/text.h"

namespace {

struct CharSetName {
    const char *name;
    bool unicode;
    // Nonzero values are unique, so a scan finds at most one row.
    unsigned int codePage;      // the Windows code page that maps to the id, or 0
};

// Indexed by id.
constexpr CharSetName charSets[] = {
    {"none", false, 0},
    {"utf8", true, 65001},
    {"iso8859-1", false, 28591},
    {"utf16-nobom", true, 0},
    {"shiftjis", false, 932},
    {"eucjp", false, 20932},
    {"winansi", false, 1252},
    {"winoem", false, 437},
    {"macosroman", false, 10000},
    {"iso8859-15", false, 28605},
    {"iso8859-5", false, 28595},
    {"koi8-r", false, 20866},
    {"cp1251", false, 1251},
    {"utf16le", true, 0},
    {"utf16be", true, 0},
    {"utf16le-bom", true, 1200},
    {"utf16be-bom", true, 1201},
    {"utf16", true, 0},
    {"utf8-bom", true, 0},
    {"utf32-nobom", true, 0},
    {"utf32le", true, 0},
    {"utf32be", true, 0},
    {"utf32le-bom", true, 12000},
    {"utf32be-bom", true, 12001},
    {"utf32", true, 0},
    {"utf8unchecked", true, 0},
    {"utf8unchecked-bom", true, 0},
    {"cp949", false, 949},
    {"cp936", false, 936},
    {"cp950", false, 950},
    {"cp850", false, 850},
    {"cp858", false, 858},
    {"cp1253", false, 1253},
    {"cp737", false, 0},
    {"iso8859-7", false, 28597},
    {"cp1250", false, 1250},
    {"cp852", false, 852},
    {"iso8859-2", false, 28592},
};

// Loops and range checks stop at CharSetCount(), so a shorter table would be read past its end.
// Only the count is checked here, not the order.
static_assert(sizeof charSets / sizeof charSets[0] == 38, "one name per id");

} // namespace

int CharSetApi::Lookup(const char *name)
{
    if (!name)
        return CS_UNKNOWN;
    if (!std::strcmp(name, "auto"))
        return DetectConsole();
    for (int id = 0; id < CharSetCount(); ++id) {
        if (!std::strcmp(name, charSets[id].name))
            return id;
    }
    return CS_UNKNOWN;
}

const char *CharSetApi::Name(int id)
{
    // Rejects CS_UNKNOWN (-1) before it can index the table.
    if (id < 0 || id >= CharSetCount())
        return nullptr;
    return charSets[id].name;
}

bool CharSetApi::IsUnicode(int id)
{
    return id >= 0 && id < CharSetCount() && charSets[id].unicode;
}

int CharSetApi::FromCodePage(unsigned int codePage)
{
    // Zero marks rows without a code page; unguarded, it would match row 0 and return CS_NONE.
    if (codePage == 0)
        return CS_UNKNOWN;
    for (int id = 0; id < CharSetCount(); ++id) {
        if (charSets[id].codePage == codePage)
            return id;
    }
    return CS_UNKNOWN;
}

int CharSetApi::DetectConsole()
{
    unsigned int codePage = plat::GetConsoleCP();
    // A nonzero console page without a row yields CS_UNKNOWN; the ANSI page is not tried then.
    if (codePage == 0)
        codePage = plat::GetACP();
    return FromCodePage(codePage);
}
