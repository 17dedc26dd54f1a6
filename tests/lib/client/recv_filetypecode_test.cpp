// Type codes as the server sends them, decoded into file type values.
#include <gtest/gtest.h>

#include "lib/client/filetypecode.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"

#include <string>

namespace recv_filetypecode_test {

// Feeds short codes to ParseFileTypeCode and compares both the returned type value and the Error
// it fills. A table of cases runs through one parameterised body, where a null error field means
// the Error must stay empty. A separate test formats the message of one bad code. A bad code still
// yields a type, so the two outcomes are checked side by side.
struct TypeCodeCase {
    const char *code;  // null: no code at all
    int type;
    const ErrorId *error;  // expected message, or null
};

class ParseFileTypeCodeTest : public testing::TestWithParam<TypeCodeCase> {};

TEST_P(ParseFileTypeCodeTest, Decodes)
{
    const TypeCodeCase &c = GetParam();
    Error e;
    // StrPtr is built on "" when the case has no code, so it is not handed null; the parser itself
    // still gets a null pointer below. That keeps "no code" and "empty code" two separate inputs.
    StrPtr code(c.code ? c.code : "");
    int type = ParseFileTypeCode(c.code ? &code : nullptr, &e);
    EXPECT_EQ(type, c.type) << (c.code ? c.code : "(none)");
    if (c.error) {
        EXPECT_TRUE(e.IsFatal());
        EXPECT_TRUE(e.CheckIds(*c.error));
    } else {
        // E_EMPTY means nothing was recorded, so even a warning would fail the case here.
        EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ParseFileTypeCodeTest,
    testing::Values(
        TypeCodeCase{ nullptr, 0x001, nullptr },
        TypeCodeCase{ "", 0x001, nullptr },
        TypeCodeCase{ "0", 0x001, nullptr },
        TypeCodeCase{ "1", 0x002, nullptr },
        TypeCodeCase{ "2", 0x101, nullptr },
        TypeCodeCase{ "3", 0x102, nullptr },
        TypeCodeCase{ "4", 0x006, nullptr },
        TypeCodeCase{ "5", 0x007, nullptr },
        TypeCodeCase{ "8", 0x00C, nullptr },
        TypeCodeCase{ "9", 0x1001, nullptr },
        TypeCodeCase{ "B", 0x1101, nullptr },
        TypeCodeCase{ "D", 0x202, nullptr },
        TypeCodeCase{ "K", 0x00F, nullptr },
        TypeCodeCase{ "k", 0x00F, nullptr },
        TypeCodeCase{ "M", 0x10F, nullptr },
        TypeCodeCase{ "O", 0x00E, nullptr },
        TypeCodeCase{ "Q", 0x10E, nullptr },
        TypeCodeCase{ "21", 0x1101, nullptr },
        TypeCodeCase{ "101", 0xC02, nullptr },
        TypeCodeCase{ "110", 0x1002, nullptr },
        TypeCodeCase{ "14", 0x4002, nullptr },
        // 9 has its line-end bits already; the flag adds none.
        TypeCodeCase{ "93", 0x1001, nullptr },
        // A digit value without a row is binary, without an error.
        TypeCodeCase{ "z", 0x002, nullptr },
        TypeCodeCase{ "16", 0x002, &MsgClient::BadLineEndFlag },
        TypeCodeCase{ "102", 0xC02, &MsgClient::BadUncompressFlag },
        TypeCodeCase{ "binaryish", 0x002, &MsgClient::BadFileType },
        // Longer codes go on with their first three characters.
        TypeCodeCase{ "0101", 0x1001, &MsgClient::BadFileType },
        TypeCodeCase{ "0110", 0x1001 | 0xC00, &MsgClient::BadFileType }),
    [](const testing::TestParamInfo<TypeCodeCase> &info) {
        // The null test comes first because building a std::string from a null pointer is
        // undefined.
        if (!info.param.code)
            return std::string("NoCode");
        if (!*info.param.code)
            return std::string("Empty");
        // The code becomes part of the test name, so codes must be unique and plain letters or
        // digits. "K" and "k" give Code_K and Code_k, which differ only in case.
        return "Code_" + std::string(info.param.code);
    });

TEST(ParseFileTypeCode, BadFlagsNameTheFlagAndTheCode)
{
    Error e;
    StrPtr code("16");
    // The returned type is dropped; only the text matters. In "16" the 1 picks the type and the 6
    // is the flag that the message names.
    ParseFileTypeCode(&code, &e);
    StrBuf text;
    e.Fmt(&text);
    EXPECT_STREQ(text.Text(), "Bad line ending flag (6) in filetype code: 16");
}

} // namespace recv_filetypecode_test
