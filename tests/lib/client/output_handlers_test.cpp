#include "outputtesthelp.h"

#include <gtest/gtest.h>

namespace {

using outputtest::RecordingUser;
using vxtest::CommandRecord;
using vxtest::TestServerConnection;
using Events = std::vector<std::string>;

class OutputHandlersTest : public outputtest::ServerTest {};

TEST_F(OutputHandlersTest, InfoLinesWithAndWithoutLevel)
{
    RecordingUser ui;
    int failed = Run("info", [](TestServerConnection &c, const CommandRecord &) {
        c.Call("client-OutputInfo", { { "data", "plain" } });
        c.Call("client-OutputInfo", { { "data", "indented" }, { "level", "1" } });
        c.Call("client-OutputData", { { "data", "twice" }, { "level", "2" } });
        c.Release();
    }, ui);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ui.events, (Events { "info 0 plain", "info 1 indented", "info 2 twice" }));
}

} // namespace
