// A file whose type or writability changes from one revision to the next
// keeps the mode a plain sync gives it: each file is synced plainly into
// workspace A and through the pipe server into workspace B (placeholders),
// at its first revision and again at its second, and the modes of B are
// compared with those of A after each sync, and again after each file of B
// was read (fetched).

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/devedoz_clientenv.h"
#include "pipeserverfixture.h"
#include "server/testserver.h"

namespace pipesyncmodes_test {

struct TypeChange {
    const char *name;  // the file's name below //depot/ and each root
    const char *from;  // the type of revision 1
    const char *to;    // the type of revision 2
};

const TypeChange kTypeChanges[] = {
    {"text-to-xbinary", "text", "xbinary"},
    {"xbinary-to-text", "xbinary", "text"},
    {"textx-to-text", "text+x", "text"},
    {"text-to-textx", "text", "text+x"},
    {"binary-to-xtext", "binary", "xtext"},
    {"xtext-to-binary", "xtext", "binary"},
    {"text-stays-text", "text", "text"},
    {"xbinary-stays-xbinary", "xbinary", "xbinary"},
};

// The client's allwrite option at the first and at the second sync.
struct Writability {
    const char *name;
    bool before;
    bool after;
};

void PrintTo(const Writability &w, std::ostream *os)
{
    *os << w.name;
}

bool Executable(const std::string &type)
{
    return type[0] == 'x' || type.find("+x") != std::string::npos;
}

// The mode a plain sync gives a file of that type.
mode_t PlainMode(const std::string &type, bool writable)
{
    mode_t mode = Executable(type) ? 0700 : 0600;
    return writable ? mode : (mode & ~0200u);
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

class PipeSyncModesTest : public pipeservertest::PipeServerWorld, public ::testing::WithParamInterface<Writability> {
protected:
    void SetUp() override
    {
        PipeServerWorld::SetUp();
        ASSERT_EQ(mkdir((base_ + "/a").c_str(), 0755), 0);
        env.root = "X:\\ws";
        fixture.serverLevel = 59;
        vxtest::FixtureClient b;
        b.name = "ws1";
        b.root = "X:\\ws";
        b.user = "alice";
        b.devEdoz = true;
        b.allWrite = GetParam().before;
        fixture.clients["ws1"] = b;
        vxtest::FixtureClient a = b;
        a.name = "wsa";
        a.root = "X:\\a";
        a.devEdoz = false;
        fixture.clients["wsa"] = a;
        for (const TypeChange &c : kTypeChanges)
            AddRevision(fixture, c.name, 1, c.from);
    }

    static void AddRevision(vxtest::TestFixture &to, const std::string &name, int rev, const std::string &type)
    {
        vxtest::DepotFile file;
        file.path = "//depot/" + name;
        file.rev = rev;
        file.type = type;
        file.content = "revision " + std::to_string(rev) + " of " + name + "\n";
        to.AddFile(file);
    }

    bool Sync(vxtest::TestServer &server, const std::string &client)
    {
        const std::string root = client == "wsa" ? "X:\\a" : "X:\\ws";
        devedoztest::ClientEnv::Result r =
            env.Run(server.Address(), "sync", {}, client == "wsa" ? std::string() : std::string("pipe:") + kPipe,
                    ui, [&](Client &c) {
                        c.SetClient(StrPtr(client.c_str()));
                        c.SetClientPath(StrPtr(root.c_str()));
                    });
        EXPECT_EQ(env.initError, "");
        EXPECT_TRUE(SyncEnded(server));
        return r.ok;
    }

    // Waits until the connection of the last sync has ended (the fetches'
    // pooled connections stay open).
    static bool SyncEnded(vxtest::TestServer &server)
    {
        int connection = 0;
        for (const vxtest::CommandRecord &c : server.Commands())
            if (c.command == "sync")
                connection = c.connection;
        for (int waited = 0; waited < 2000; ++waited) {
            for (const vxtest::ConnectionRecord &c : server.Connections())
                if (c.id == connection && c.ended)
                    return true;
            usleep(10000);
        }
        return false;
    }

    mode_t Mode(const std::string &path)
    {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Every file of B has A's mode and the one the type gives it.
    void ExpectPlainModes(bool second, bool writable, const char *when)
    {
        for (const TypeChange &c : kTypeChanges) {
            SCOPED_TRACE(std::string(c.name) + " " + when);
            const std::string type = second ? c.to : c.from;
            const mode_t a = Mode(base_ + "/a/" + c.name);
            EXPECT_EQ(ModeText(a), ModeText(PlainMode(type, writable))) << "the plain sync's mode";
            EXPECT_EQ(ModeText(Mode(base_ + "/ws/" + c.name)), ModeText(a));
        }
    }

    // Reads a file of B as any program would (it is fetched) and compares it
    // with A's.
    void ReadBack(const std::string &name)
    {
        const std::string b = base_ + "/ws/" + name;
        FILE *cat = popen(("cat '" + b + "'").c_str(), "r");
        ASSERT_NE(cat, nullptr);
        std::string read;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, cat)) > 0)
            read.append(buffer, n);
        EXPECT_EQ(pclose(cat), 0) << name;
        EXPECT_EQ(read, devedoztest::ReadFile(base_ + "/a/" + name)) << name;
        // The read-only state a fetch lifts while it writes comes back when
        // the fetch ends, which may be just after the reader has its bytes.
        const mode_t wanted = Mode(base_ + "/a/" + name);
        for (int wait = 0; wait < 250 && Mode(b) != wanted; ++wait)
            usleep(20000);
    }

    devedoztest::ClientEnv env;
    devedoztest::RecordingUser ui;
    vxtest::TestFixture fixture;
};

TEST_P(PipeSyncModesTest, ThePlaceholderTakesThePlainSyncsModeBeforeAndAfterItsFetch)
{
    const Writability &w = GetParam();
    std::string reason;
    const bool reads = StartHydrating(reason);
    if (!reads)
        StartServer();
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());

    ASSERT_TRUE(Sync(server, "wsa"));
    ASSERT_TRUE(Sync(server, "ws1")) << (ui.errors.empty() ? "" : ui.errors[0]);
    ExpectPlainModes(false, w.before, "at revision 1");
    // Every other file is fetched before its type changes: the change meets
    // placeholders with and without their content.
    if (reads) {
        for (size_t i = 0; i < std::size(kTypeChanges); i += 2)
            ReadBack(kTypeChanges[i].name);
        ExpectPlainModes(false, w.before, "at revision 1, some fetched");
    }

    // No command runs while the fixture changes (the fetches have ended).
    for (const TypeChange &c : kTypeChanges)
        AddRevision(server.Fixture(), c.name, 2, c.to);
    server.Fixture().clients["ws1"].allWrite = w.after;
    server.Fixture().clients["wsa"].allWrite = w.after;
    ASSERT_TRUE(Sync(server, "wsa"));
    ASSERT_TRUE(Sync(server, "ws1")) << (ui.errors.empty() ? "" : ui.errors[0]);
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    ExpectPlainModes(true, w.after, "at revision 2, before its fetch");
    if (!reads)
        GTEST_SKIP() << "the placeholders were not read: " << reason;

    for (const TypeChange &c : kTypeChanges)
        ReadBack(c.name);
    ExpectPlainModes(true, w.after, "at revision 2, after its fetch");
    StopServer();
}

const Writability kWritabilities[] = {
    {"ReadOnly", false, false},
    {"Writable", true, true},
    {"ReadOnlyToAllWrite", false, true},
    {"AllWriteToReadOnly", true, false},
};

INSTANTIATE_TEST_SUITE_P(Clients, PipeSyncModesTest, ::testing::ValuesIn(kWritabilities),
                         [](const ::testing::TestParamInfo<Writability> &info) { return std::string(info.param.name); });

}  // namespace pipesyncmodes_test
