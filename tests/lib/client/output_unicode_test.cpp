// A server in Unicode mode sends UTF-8; the handlers hand texts to the user in
// the client's charset and leave bytes marked untranslated alone.
#include "outputtesthelp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace output_unicode_test {

using outputtest::RecordingUser;
using vxtest::CommandRecord;
using vxtest::TestServerConnection;
using Events = std::vector<std::string>;

const std::string cafeUtf8 = "caf\xC3\xA9";
const std::string cafeLatin1 = "caf\xE9";

class OutputUnicodeTest : public outputtest::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        server.Fixture().protocol = { { "unicode", "" } };
    }

    static Command Exchange()
    {
        return [](TestServerConnection &c, const CommandRecord &) {
            c.Call("client-OutputInfo", { { "data", cafeUtf8 } });
            c.Call("client-OutputText", { { "data", cafeUtf8 } });
            c.Call("client-OutputText", { { "data", cafeUtf8 }, { "trans", "no" } });
            c.Call("client-OutputBinary", { { "data", cafeUtf8 } });
            c.Call("client-OutputError", { { "data", cafeUtf8 }, { "warning", "" } });
            c.Call("client-FstatInfo", { { "depotFile", "//d/" + cafeUtf8 } });
            c.Release();
        };
    }

    std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(OutputUnicodeTest, TextsArriveInTheClientsCharset)
{
    struct Case {
        const char *charset;     // ZQCHARSET, or null for none
        const char *consoleCp;   // VESSIX_CONSOLE_CP, or null
        std::string shown;       // how "café" reaches the user
    } cases[] = {
        { "iso8859-1", nullptr, cafeLatin1 },
        { "utf8", nullptr, cafeUtf8 },
        { "auto", "28591", cafeLatin1 },
        { "auto", nullptr, cafeUtf8 },
        // No setting: discovery sees the Unicode server and picks "auto".
        { nullptr, "28591", cafeLatin1 },
    };
    for (const Case &c : cases) {
        env.SetOrUnset("ZQCHARSET", c.charset);
        env.SetOrUnset("VESSIX_CONSOLE_CP", c.consoleCp);

        RecordingUser ui;
        int failed = Run("show", Exchange(), ui);
        EXPECT_EQ(failed, 0) << (c.charset ? c.charset : "(none)");
        EXPECT_EQ(ui.events, (Events {
                                 "info 0 " + c.shown,
                                 "text " + c.shown,
                                 "text " + cafeUtf8,     // trans "no": as sent
                                 "binary " + cafeUtf8,   // binary: as sent
                                 "outerror " + c.shown,
                                 "stat depotFile=//d/" + c.shown,
                             }))
            << (c.charset ? c.charset : "(none)");
    }
    // The detected charset was saved for the server's address.
    EXPECT_NE(ReadFile(root + "/enviro.txt").find("_CHARSET=auto"), std::string::npos)
        << ReadFile(root + "/enviro.txt");
}

// A text that has no form in the client's charset is reported as a warning
// and the command goes on.
TEST_F(OutputUnicodeTest, UntranslatableTextIsReportedNotFatal)
{
    env.Set("ZQCHARSET", "iso8859-1");
    RecordingUser ui;
    int failed = Run("show", [](TestServerConnection &c, const CommandRecord &) {
        c.Call("client-OutputInfo", { { "data", "price \xE2\x82\xAC" } });  // the euro sign
        c.Call("client-OutputInfo", { { "data", cafeUtf8 } });
        c.Release();
    }, ui);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(fatals, 0);
    ASSERT_EQ(ui.events.size(), 2u);
    EXPECT_EQ(ui.events[0].rfind("error warning No Translation for parameter 'data'", 0), 0u) << ui.events[0];
    EXPECT_EQ(ui.events[1], "info 0 " + cafeLatin1);
}

// Input goes to the server in UTF-8.
TEST_F(OutputUnicodeTest, InputDataIsSentInUtf8)
{
    env.Set("ZQCHARSET", "iso8859-1");
    RecordingUser ui;
    ui.input = "Description: " + cafeLatin1 + "\n";
    Run("submit", [](TestServerConnection &c, const CommandRecord &) {
        c.Call("client-InputData", { { "confirm", "dm-In" } });
        c.Release();
    }, ui);
    auto replies = server.Messages("dm-In");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Get("data"), "Description: " + cafeUtf8 + "\n");
}

// The form is edited in the client's charset and returned in UTF-8.
TEST_F(OutputUnicodeTest, EditDataInTheDialogCharset)
{
    env.Set("ZQCHARSET", "iso8859-1");
    RecordingUser ui;
    ui.editTo = "Description: " + cafeLatin1 + " au lait\r\n";
    int failed = Run("change", [](TestServerConnection &c, const CommandRecord &) {
        c.Call("client-EditData", { { "data", "Description: " + cafeUtf8 + "\n" }, { "confirm", "dm-Ok" },
                                    { "compare", "" } });
        c.Release();
    }, ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.editedContent, "Description: " + cafeLatin1 + "\r\n");
    auto replies = server.Messages("dm-Ok");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Get("data"), "Description: " + cafeUtf8 + " au lait\n");
    EXPECT_EQ(replies[0].Get("compare"), "diff");
}

} // namespace output_unicode_test