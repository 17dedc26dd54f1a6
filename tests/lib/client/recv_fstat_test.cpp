// fstat -Oe against the test server: the tagged record arrives whole, with
// its attributes, a binary thumbnail byte for byte.
#include "recvtesthelp.h"

#include <map>

namespace recv_fstat_test {

// Sends a depot file with two attributes through fstat and compares the record that reaches the
// user object. StatUser turns the tagged record into a map, and the test looks its fields up by
// name after Run returns.
class StatUser : public recvtest::SinkUser {
public:
    void OutputStat(StrDict *record) override
    {
        std::map<std::string, std::string> r;
        StrPtr var, val;
        // GetVar returns false past the last variable, which ends the loop. Copying by length
        // keeps zero bytes inside a value.
        for (int i = 0; record->GetVar(i, var, val); ++i)
            r[std::string(var.Text(), var.ULength())] = std::string(val.Text(), val.ULength());
        records.push_back(r);
    }
    std::vector<std::map<std::string, std::string>> records;
};

class RecvFstat : public recvtest::ServerTest {};

TEST_F(RecvFstat, AttributesComeWithTheRecord)
{
    // The explicit length carries the string past its embedded zeros: 19 bytes are written out and
    // the literal's own terminator is the 20th.
    std::string thumb("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00\x01", 20);
    vxtest::DepotFile f;
    f.path = "//depot/pic.png";
    f.rev = 2;
    f.type = "binary";
    f.content = recvtest::Pattern(300);
    f.attrs = { { "thumb", thumb }, { "title", "A picture" } };
    fixture.AddFile(f);
    vxtest::FixtureClient client;
    client.name = "ws1";
    client.root = root + "/ws";
    fixture.clients["ws1"] = client;
    StartServer();

    StatUser ui;
    Error e;
    EXPECT_EQ(Run("fstat", { "-Oe", "//depot/pic.png" }, &ui, &e), 0) << clienttest::Text(e) << ui.All();
    ASSERT_EQ(ui.records.size(), 1u) << ui.All();
    // Looking up a missing name yields an empty string, so an absent field shows up as a mismatch.
    auto &r = ui.records[0];
    EXPECT_EQ(r["depotFile"], "//depot/pic.png");
    EXPECT_EQ(r["headRev"], "2");
    EXPECT_EQ(r["headType"], "binary");
    EXPECT_EQ(r["clientFile"], root + "/ws/pic.png");
    EXPECT_EQ(r["attr-title"], "A picture");
    ASSERT_EQ(r["attr-thumb"].size(), thumb.size());
    // Compared as a bool, so a failure doesn't print the raw bytes.
    EXPECT_TRUE(r["attr-thumb"] == thumb);
}

} // namespace recv_fstat_test
