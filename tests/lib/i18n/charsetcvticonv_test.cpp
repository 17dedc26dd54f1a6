// The converters against glibc's iconv(3) as an independent oracle: every row of
// our tables that iconv knows must convert the same way in both directions,
// and so must a sample of running text.
#include <gtest/gtest.h>

#include <iconv.h>

#include <set>
#include <string>
#include <vector>

#include "lib/i18n/charsetcvtsimple.h"
#include "charsettesthelp.h"

namespace charsetcvticonv_test {

using namespace charsettest;

class Iconv {
public:
    Iconv(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (ok())
            iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }

    // The converted text, or "<fail>" when iconv refuses any of it.
    std::string operator()(const std::string &in)
    {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 16, '\0');
        char *src = const_cast<char *>(in.data());
        size_t srcLeft = in.size();
        char *dst = out.data();
        size_t dstLeft = out.size();
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft)
            return "<fail>";
        out.resize(out.size() - dstLeft);
        return out;
    }

private:
    iconv_t cd;
};

struct Oracle {
    int id;
    const char *iconvName;
    // Native codes (as bytes) where glibc's table is knowingly different from
    // ours; and code points we write differently.
    std::vector<std::string> readExceptions;
    std::vector<unsigned int> writeExceptions;
    std::string sample;     // running text in UTF-8
};

std::string Sjis(unsigned int code)
{
    std::string s;
    if (code > 0xFF)
        s += static_cast<char>(code >> 8);
    s += static_cast<char>(code);
    return s;
}

// The code point of one UTF-8 character.
unsigned int CodePoint(const std::string &utf8)
{
    unsigned int cp = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80)
            cp = cp << 6 | (c & 0x3F);
        else
            cp = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07);
    }
    return cp;
}

// The bytes of a native code as the tables key it (EUC-JP has three forms).
std::string NativeBytes(int id, unsigned int code)
{
    if (id == CharSetApi::CS_EUCJP) {
        if (code >= 0x80 && code < 0x100)
            return std::string("\x8E") + static_cast<char>(code);
        if (code >= 0x100 && code < 0x8000) {
            std::string s("\x8F");
            s += static_cast<char>((code + 0x8080) >> 8);
            s += static_cast<char>(code + 0x8080);
            return s;
        }
    }
    return Sjis(code);
}

std::vector<Oracle> Oracles()
{
    const std::string latin = "Fa\xC3\xA7" "ade na\xC3\xAF" "ve \xE2\x82\xAC 10, \xC3\x98re\n";
    std::vector<Oracle> o = {
        {CharSetApi::CS_ISO8859_1, "ISO-8859-1", {}, {}, "Gr\xC3\xBC\xC3\x9F" "e, \xC3\xA9t\xC3\xA9\n"},
        {CharSetApi::CS_WINANSI, "CP1252", {}, {}, latin},
        {CharSetApi::CS_WINOEM, "CP437", {}, {}, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xC3\xA9\n"},
        // Apple's current table reads C6 as INCREMENT and F0 as the Apple logo;
        // glibc keeps the older GREEK CAPITAL DELTA and a private-use code.
        {CharSetApi::CS_MACOSROMAN, "MACINTOSH", {"\xC6", "\xF0"}, {0x2206, 0xF8FF}, latin},
        {CharSetApi::CS_ISO8859_15, "ISO-8859-15", {}, {}, latin},
        {CharSetApi::CS_ISO8859_5, "ISO-8859-5", {}, {}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {CharSetApi::CS_KOI8_R, "KOI8-R", {}, {}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {CharSetApi::CS_CP1251, "CP1251", {}, {}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {CharSetApi::CS_CP850, "IBM850", {}, {}, "\xC3\xA9t\xC3\xA9 \xC4\xB1\n"},
        {CharSetApi::CS_CP858, "IBM858", {}, {}, latin},
        {CharSetApi::CS_CP1253, "CP1253", {}, {}, "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1\n"},
        {CharSetApi::CS_CP737, "CP737", {}, {}, "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1\n"},
        {CharSetApi::CS_ISO8859_7, "ISO-8859-7", {}, {}, "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xE2\x82\xAC\n"},
        {CharSetApi::CS_CP1250, "CP1250", {}, {}, "\xC5\xBB\xC3\xB3\xC5\x82w \xC4\x8D\n"},
        {CharSetApi::CS_CP852, "IBM852", {}, {}, "\xC5\xBB\xC3\xB3\xC5\x82w \xC4\x8D\n"},
        {CharSetApi::CS_ISO8859_2, "ISO-8859-2", {}, {}, "\xC5\xBB\xC3\xB3\xC5\x82w \xC4\x8D\n"},
        // glibc leaves out code page 932's single bytes A0 and FD-FF.
        {CharSetApi::CS_SHIFTJIS, "CP932", {"\xA0", "\xFD", "\xFE", "\xFF"}, {0xF8F0, 0xF8F1, 0xF8F2, 0xF8F3},
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 \xEF\xBD\xB1 \xE2\x85\xB0\n"},
        // glibc reads rows F9-FC as user-defined characters; our EUC-JP reads the
        // NEC-selected IBM extensions there (added below), and carries code page
        // 932's A0 and FD-FF after 8E.
        {CharSetApi::CS_EUCJP, "EUC-JP-MS", {"\x8E\xA0", "\x8E\xFD", "\x8E\xFE", "\x8E\xFF"}, {0xF8F0, 0xF8F1, 0xF8F2, 0xF8F3},
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 \xEF\xBD\xB1 \xE2\x85\xB0\n"},
        {CharSetApi::CS_CP949, "CP949", {}, {}, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEA\xB0\x82\n"},
        {CharSetApi::CS_CP936, "CP936", {}, {}, "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC \xE5\x95\x8A\n"},
        // Windows writes the eight doubled box-drawing characters as F9xx codes;
        // glibc writes the A2xx ones.
        {CharSetApi::CS_CP950, "CP950", {}, {0x2550, 0x255E, 0x256A, 0x2561, 0x256D, 0x256E, 0x2570, 0x256F},
         "\xE4\xB8\xAD\xE6\x96\x87 \xE3\x80\x80\xE2\x94\x80\n"},
    };
    for (Oracle &oracle : o) {
        if (oracle.id == CharSetApi::CS_EUCJP) {
            for (unsigned int code = 0xF9A1; code <= 0xFCFE; ++code)
                oracle.readExceptions.push_back(Sjis(code));
        }
        // The ISO tables leave the C1 controls 80-9F untranslatable; iconv
        // passes them through.
        if (oracle.id == CharSetApi::CS_ISO8859_15 || oracle.id == CharSetApi::CS_ISO8859_5 ||
            oracle.id == CharSetApi::CS_ISO8859_7 || oracle.id == CharSetApi::CS_ISO8859_2) {
            for (int b = 0x80; b < 0xA0; ++b)
                oracle.readExceptions.push_back(std::string(1, static_cast<char>(b)));
        }
    }
    return o;
}

// Native codes to compare: every key of the reading table.
std::vector<std::string> NativeCodes(int id)
{
    std::vector<std::string> codes;
    auto fromMap = [&](const CharSetMapEntry *map, int rows) {
        for (int i = 0; i < rows; ++i)
            codes.push_back(NativeBytes(id, map[i].key));
    };
    switch (id) {
    case CharSetApi::CS_SHIFTJIS: fromMap(ShiftJisToUnicodeMap, ShiftJisToUnicodeCount); break;
    case CharSetApi::CS_EUCJP: fromMap(EucJpToUnicodeMap, EucJpToUnicodeCount); break;
    case CharSetApi::CS_CP949: fromMap(Cp949ToUnicodeMap, Cp949ToUnicodeCount); break;
    case CharSetApi::CS_CP936: fromMap(Cp936ToUnicodeMap, Cp936ToUnicodeCount); break;
    case CharSetApi::CS_CP950: fromMap(Cp950ToUnicodeMap, Cp950ToUnicodeCount); break;
    default:
        for (int b = 0x20; b < 0x100; ++b)
            codes.push_back(std::string(1, static_cast<char>(b)));
    }
    return codes;
}

TEST(CharSetCvtIconv, AgreesWithIconvOnEveryCodePageItKnows)
{
    for (const Oracle &o : Oracles()) {
        SCOPED_TRACE(o.iconvName);
        Iconv decode("UTF-8", o.iconvName);
        Iconv encode(o.iconvName, "UTF-8");
        ASSERT_TRUE(decode.ok() && encode.ok()) << "iconv does not know " << o.iconvName;
        std::unique_ptr<CharSetCvt> in = Make(o.id, 1);
        std::unique_ptr<CharSetCvt> out = Make(1, o.id);
        std::set<std::string> readExceptions(o.readExceptions.begin(), o.readExceptions.end());
        std::set<unsigned int> writeExceptions(o.writeExceptions.begin(), o.writeExceptions.end());

        int compared = 0;
        int failures = 0;
        for (const std::string &code : NativeCodes(o.id)) {
            if (readExceptions.count(code) || failures > 10)
                continue;
            std::string ours = Whole(*in, code);
            std::string theirs = decode(code);
            if (ours == "<null>" && theirs == "<fail>")
                continue;       // unassigned in both
            ++compared;
            if (ours != theirs) {
                ADD_FAILURE() << "read " << Hex(code) << ": ours " << Hex(ours) << ", iconv " << Hex(theirs);
                ++failures;
                continue;
            }
            // Writing the character back: ours against iconv.
            unsigned int cp = CodePoint(ours);
            if (writeExceptions.count(cp))
                continue;
            std::string written = Whole(*out, ours);
            std::string iconvWritten = encode(ours);
            if (written != iconvWritten) {
                ADD_FAILURE() << "write U+" << std::hex << cp << ": ours " << Hex(written) << ", iconv " << Hex(iconvWritten);
                ++failures;
            }
        }
        EXPECT_GT(compared, 80);

        // A shared sample of running text, both ways.
        std::string native = Whole(*out, o.sample);
        EXPECT_EQ(Hex(native), Hex(encode(o.sample)));
        EXPECT_EQ(Whole(*in, native), o.sample);
        EXPECT_EQ(decode(native), o.sample);
    }
}

} // namespace charsetcvticonv_test