// The Client's access to the objects it keeps under fixed handle names, and
// its converter for workspace file content.
#include "lib/client/clienthandles.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"

#include "outputtesthelp.h"

#include <gtest/gtest.h>

namespace output_support_test {

class OutputSupportTest : public outputtest::ServerTest {};

TEST_F(OutputSupportTest, CDCStatsAreMadeOnceAndKept)
{
    Client client;
    Error e;
    CDCStats *stats = client.GetCDCStats(&e);
    ASSERT_NE(stats, nullptr);
    // Marks the object, so the later calls can show that they return this one and not a fresh one.
    stats->chunkMaps = 2;
    EXPECT_EQ(client.GetCDCStats(&e), stats);
    // A null Error is accepted here, since the object already exists.
    EXPECT_EQ(client.GetCDCStats(nullptr)->chunkMaps, 2);
    EXPECT_FALSE(e.Test());
}

TEST_F(OutputSupportTest, TempFilesAreMadeOnlyWhenAsked)
{
    Client client;
    Error e;
    // With false the call just looks. Finding nothing is a normal answer and sets no error.
    EXPECT_EQ(client.GetTempFiles(&e, false), nullptr);
    EXPECT_FALSE(e.Test());
    ClientTempFiles *temps = client.GetTempFiles(&e, true);
    ASSERT_NE(temps, nullptr);
    EXPECT_EQ(client.GetTempFiles(&e, false), temps);
    EXPECT_EQ(client.GetTempFiles(nullptr, true), temps);
}

// With every handle slot taken by other names, nothing can be installed: the
// caller learns why and nothing leaks.
TEST_F(OutputSupportTest, FullHandleTableGivesNone)
{
    Client client;
    Error e;
    // Distinct names h0, h1 and so on use one slot each, and the table owns the objects.
    for (int i = 0; i < HandleTable::MaxHandles; ++i)
        client.GetHandles()->Install(StrPtr(("h" + std::to_string(i)).c_str()), new ClientVarHandle, &e);
    // The last install still has to fit, so the failures below come from the one object too many.
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(client.GetCDCStats(&e), nullptr);
    EXPECT_TRUE(e.Test());
    // Without this the check after GetTempFiles would pass on the error left by GetCDCStats.
    e.Clear();
    EXPECT_EQ(client.GetTempFiles(&e, true), nullptr);
    EXPECT_TRUE(e.Test());
    // A caller that passes no Error learns of the failure from the null result alone.
    EXPECT_EQ(client.GetCDCStats(nullptr), nullptr);
}

TEST_F(OutputSupportTest, ContentTranslatorByCharset)
{
    const std::string cafeUtf8 = "caf\xC3\xA9";
    Client client;
    EXPECT_EQ(client.ContentTranslator(0), nullptr);  // no translation
    EXPECT_EQ(client.ContentTranslator(1), nullptr);

    // The second charset is that of the file content. Translator 0 converts towards it and
    // translator 1 converts back; other numbers give null.
    client.SetTrans(CharSetApi::CS_UTF8, CharSetApi::CS_ISO8859_1);
    CharSetCvt *toContent = client.ContentTranslator(0);
    CharSetCvt *fromContent = client.ContentTranslator(1);
    ASSERT_NE(toContent, nullptr);
    ASSERT_NE(fromContent, nullptr);
    EXPECT_EQ(client.ContentTranslator(0), toContent);  // shared, from the cache
    EXPECT_EQ(client.ContentTranslator(2), nullptr);
    EXPECT_EQ(client.ContentTranslator(-1), nullptr);

    int n = 0;
    // The accented letter takes two bytes in UTF-8 and one in ISO 8859-1, so 5 bytes go in and 4
    // come out. The length in n is used to build the string, and the buffer is not freed here.
    const char *latin1 = toContent->ConvertToOwnBuffer(cafeUtf8.data(), static_cast<int>(cafeUtf8.size()), &n);
    ASSERT_NE(latin1, nullptr);
    EXPECT_EQ(std::string(latin1, n), "caf\xE9");
    const char *utf8 = fromContent->ConvertToOwnBuffer("caf\xE9", 4, &n);
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(std::string(utf8, n), cafeUtf8);

    // Content already in UTF-8 needs no converter.
    client.SetTrans(CharSetApi::CS_ISO8859_1, CharSetApi::CS_UTF8);
    EXPECT_EQ(client.ContentTranslator(0), nullptr);
    EXPECT_EQ(client.ContentTranslator(1), nullptr);

    client.SetTrans(0, 0, 0, 0);
}

} // namespace output_support_test
