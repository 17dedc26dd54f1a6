// Every file type a sync hands over reads back as a plain sync writes it: one
// depot of every type and modifier is synced plainly into workspace A and
// through the pipe server into workspace B (placeholders), with each line-end
// setting of the client spec, and every file of B is compared with A by
// programs that read it cold: tail, dd into the middle, head, cat, and
// readlink for links.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/devedoz_clientenv.h"
#include "pipeserverfixture.h"
#include "platform/path.h"
#include "server/testserver.h"

namespace pipesynctypes_test {

struct TypedFile {
    std::string relative;  // below //depot/ and below each workspace root
    std::string type;
    std::string content;
};

std::string Lines(int count)
{
    std::string out;
    char line[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "line %07d of text\n", i);
        out += line;
    }
    return out;
}

std::string Pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return out;
}

const std::vector<TypedFile> &Depot()
{
    static const std::vector<TypedFile> files = {
        {"text/lf.txt", "text", "one\ntwo\nthree\n"},
        {"text/crlf.txt", "text", "first\r\nsecond\r\n"},
        {"text/mixed.txt", "text", "a\nb\r\nc\rd\n\n"},
        {"text/nofinal.txt", "text", "no final newline"},
        {"text/latin1.txt", "text", "caf\xe9 cr\xe8me\n"},
        {"text/empty.txt", "text", ""},
        {"text/run.sh", "xtext", "#!/bin/sh\necho hi\n"},
        {"text/plusx.sh", "text+x", "echo plus x\n"},
        {"text/keyed.c", "ktext", "/* $Id$ */\nint rev = 0; /* $Revision$ */\n"},
        {"text/keyedx.sh", "kxtext", "# $Id$\necho k\n"},
        {"text/plusk.txt", "text+k", "$Revision$\n"},
        {"text/unicode.txt", "unicode", "snow \xe2\x98\x83 man\n"},
        {"utf/utf8.txt", "utf8", "h\xc3\xa9llo\nw\xc3\xb6rld\n"},
        {"utf/utf8nofinal.txt", "utf8", "first\nlast"},
        {"utf/run8.sh", "xutf8", "echo \xc3\xa9t\xc3\xa9\n"},
        {"utf/utf16.txt", "utf16", "h\xc3\xa9llo\nw\xf0\x9f\x98\x80rld\n"},
        {"bin/data.bin", "binary", std::string("\r\n\0\x01\xff\r\n", 7)},
        {"bin/tool", "xbinary", std::string("\x7f" "ELF\x02\x01\x01\0", 8)},
        {"bin/empty.bin", "binary", ""},
        {"links/tofile", "symlink", "../text/lf.txt"},
        {"links/todir", "symlink", "../text"},
        {"links/dangling", "symlink", "nowhere/at/all"},
        {"links/newline", "symlink", "first\nsecond"},
        {"names/\xe6\x97\xa5\xe6\x9c\xac \xc3\xbc.txt", "text", "non-ascii name\n"},
        {"big/big.txt", "text", Lines(60000)},
        {"big/big.bin", "binary", Pattern(2 << 20)},
    };
    return files;
}

// A program's standard output and whether it ended with status 0.
struct Output {
    std::string bytes;
    bool ok = false;
};

Output RunProgram(const std::string &command)
{
    Output out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.bytes.append(buffer, n);
    out.ok = pclose(p) == 0;
    return out;
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class PipeSyncTypesTest : public pipeservertest::PipeServerWorld,
                          public ::testing::WithParamInterface<const char *> {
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
        b.lineEnd = GetParam();
        // Writable files once, read-only ones otherwise.
        b.allWrite = b.lineEnd == "win";
        fixture.clients["ws1"] = b;
        vxtest::FixtureClient a = b;
        a.name = "wsa";
        a.root = "X:\\a";
        a.devEdoz = false;
        fixture.clients["wsa"] = a;
        for (const TypedFile &f : Depot()) {
            vxtest::DepotFile file;
            file.path = "//depot/" + f.relative;
            file.rev = 3;
            file.type = f.type;
            file.content = f.content;
            fixture.AddFile(file);
        }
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
        EXPECT_TRUE(server.WaitIdle(20000, ++syncs));
        return r.ok;
    }

    devedoztest::ClientEnv env;
    devedoztest::RecordingUser ui;
    int syncs = 0;
    vxtest::TestFixture fixture;
};

TEST_P(PipeSyncTypesTest, EveryPlaceholderReadsAsThePlainSyncWroteIt)
{
    std::string reason;
    if (!StartHydrating(reason))
        GTEST_SKIP() << "real reads are not intercepted: " << reason;
    vxtest::TestServer server(fixture);
    ASSERT_TRUE(server.Start());

    ASSERT_TRUE(Sync(server, "wsa"));
    ASSERT_TRUE(Sync(server, "ws1"));
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];

    for (const TypedFile &f : Depot()) {
        SCOPED_TRACE(f.relative + " (" + f.type + ")");
        const std::string a = base_ + "/a/" + f.relative;
        const std::string b = base_ + "/ws/" + f.relative;
        struct stat sa, sb;
        ASSERT_EQ(lstat(a.c_str(), &sa), 0);
        ASSERT_EQ(lstat(b.c_str(), &sb), 0) << "not in the placeholder workspace";
        if (S_ISLNK(sa.st_mode)) {
            ASSERT_TRUE(S_ISLNK(sb.st_mode)) << "made as a link";
            EXPECT_EQ(RunProgram("readlink " + Quoted(b)).bytes, RunProgram("readlink " + Quoted(a)).bytes);
            continue;
        }
        ASSERT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 07777, sa.st_mode & 07777);
        const std::string expected = ReadAll(a);
        ASSERT_EQ(static_cast<size_t>(sb.st_size), expected.size()) << "size before hydration";

        // Cold reads, each program a reader of its own: the end, the middle,
        // the start, then the whole file.
        const size_t piece = std::min<size_t>(100, expected.size());
        Output tail = RunProgram("tail -c " + std::to_string(piece) + " " + Quoted(b));
        EXPECT_TRUE(tail.ok);
        EXPECT_TRUE(tail.bytes == expected.substr(expected.size() - piece)) << "tail";
        const size_t middle = expected.size() / 2;
        Output dd = RunProgram("dd status=none iflag=skip_bytes,count_bytes bs=4096 skip=" + std::to_string(middle) +
                               " count=" + std::to_string(piece) + " if=" + Quoted(b));
        EXPECT_TRUE(dd.ok);
        EXPECT_TRUE(dd.bytes == expected.substr(middle, piece)) << "middle";
        Output head = RunProgram("head -c " + std::to_string(piece) + " " + Quoted(b));
        EXPECT_TRUE(head.ok);
        EXPECT_TRUE(head.bytes == expected.substr(0, piece)) << "head";
        Output cat = RunProgram("cat " + Quoted(b));
        EXPECT_TRUE(cat.ok);
        EXPECT_TRUE(cat.bytes == expected) << cat.bytes.size() << " bytes read of " << expected.size();

        ASSERT_EQ(lstat(b.c_str(), &sb), 0);
        EXPECT_EQ(static_cast<size_t>(sb.st_size), expected.size()) << "size after hydration";
        // A fetch may still be ending when the reader has its bytes: the
        // read-only state a print lifts while it writes comes back when the
        // last fetch of the file ends.
        for (int wait = 0; wait < 250 && (sb.st_mode & 07777) != (sa.st_mode & 07777); ++wait) {
            usleep(20000);
            ASSERT_EQ(lstat(b.c_str(), &sb), 0);
        }
        EXPECT_EQ(sb.st_mode & 07777, sa.st_mode & 07777) << "mode after hydration";
    }

    // Synced again, every file is found as it should be and nothing is sent
    // (links are the client's, as in a plain sync). The hydrations' pooled
    // connections stay open: the answers are waited for, not the end of
    // every connection.
    const size_t before = server.SyncFiles().size();
    size_t files = 0;
    for (const TypedFile &f : Depot())
        files += f.type != "symlink";
    devedoztest::ClientEnv::Result again =
        env.Run(server.Address(), "sync", {}, std::string("pipe:") + kPipe, ui);
    EXPECT_TRUE(again.ok);
    std::vector<vxtest::SyncFileRecord> records;
    for (int i = 0; i < 500; ++i) {
        records = server.SyncFiles();
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
        size_t answered = 0;
        for (const auto &r : records)
            answered += !r.status.empty();
        if (answered >= files)
            break;
        usleep(20000);
    }
    EXPECT_EQ(records.size(), files);
    const std::string lineEnd = GetParam();
    for (const auto &r : records) {
        // Text holding CRs does not read back as it was stored with the mac
        // and share settings, in a plain workspace either: the client's own
        // check finds it changed.
        bool roundTrips = true;
        for (const TypedFile &f : Depot())
            if ("//depot/" + f.relative == r.depotFile)
                roundTrips = f.content.find('\r') == std::string::npos || f.type.find("binary") != std::string::npos ||
                             (lineEnd != "mac" && lineEnd != "share");
        EXPECT_EQ(r.how, "check") << r.depotFile;
        EXPECT_EQ(r.status, roundTrips ? "same" : "exists") << r.depotFile;
    }
    StopServer();
}

INSTANTIATE_TEST_SUITE_P(LineEnds, PipeSyncTypesTest, ::testing::Values("local", "unix", "mac", "win", "share"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace pipesynctypes_test
