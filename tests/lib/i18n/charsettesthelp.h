// Small helpers shared by the character-set tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/i18n/charsetcvt.h"

namespace charsettest {

// "82 a0 41": the bytes as lower-case hexadecimal pairs.
inline std::string Hex(const std::string &bytes)
{
    std::string out;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        if (!out.empty())
            out += ' ';
        out += pair;
    }
    return out;
}

inline std::string Utf8(unsigned int cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// One call of Convert over the whole input with the given room.
struct RangeResult {
    std::string out;
    size_t consumed;
    int error;
};

inline RangeResult ConvertRange(CharSetCvt &cvt, const std::string &in, size_t room = 4096)
{
    std::string buffer(room + 1, '\x5A');
    const char *s = in.data();
    char *t = buffer.data();
    cvt.ResetError();
    cvt.Convert(&s, in.data() + in.size(), &t, buffer.data() + room);
    // Nothing may be written at or after the target end.
    if (buffer[room] != '\x5A')
        return {"<overrun>", 0, -1};
    return {std::string(buffer.data(), t), static_cast<size_t>(s - in.data()), cvt.LastError()};
}

// Whole-text conversion into the converter's own buffer; "<null>" on failure.
inline std::string Whole(CharSetCvt &cvt, const std::string &in)
{
    int length = -1;
    const char *r = cvt.ConvertToOwnBuffer(in.data(), static_cast<int>(in.size()), &length);
    if (!r)
        return "<null>";
    if (r[length] != 0 || r[length + 1] != 0)
        return "<unterminated>";
    return std::string(r, length);
}

inline std::unique_ptr<CharSetCvt> Make(int from, int to)
{
    return std::unique_ptr<CharSetCvt>(CharSetCvt::MakeConverter(from, to));
}

} // namespace charsettest
