// Reconcile and content matching, driven by the test server's reconcile
// command on a workspace in a temporary directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "devedoz_clientenv.h"
#include "devedoz_peers.h"
#include "lib/client/client.h"
#include "lib/client/reconcilehandle.h"
#include "lib/support/strbuf.h"
#include "server/testserver.h"

namespace reconcile_test {

using devedoztest::ClientEnv;
using devedoztest::RecordingUser;
using devedoztest::ScriptAgent;

// A reported path with '/' separators, relative to root ("sub/a.txt").
std::string Relative(const std::string &root, std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.compare(0, root.size() + 1, root + "/") == 0)
        return path.substr(root.size() + 1);
    return path;
}

// n numbered lines "prefix i\n" from first on.
std::string NumberedLines(const std::string &prefix, int first, int n)
{
    std::string out;
    for (int i = first; i < first + n; ++i)
        out += prefix + " " + std::to_string(i) + "\n";
    return out;
}

class ReconcileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = env.root;
        fixture.serverLevel = 59;
        vxtest::FixtureClient ws;
        ws.name = "ws1";
        ws.root = root;
        ws.user = "alice";
        fixture.clients["ws1"] = ws;
    }

    // Writes a workspace file (directories made as needed).
    void Write(const std::string &rel, const std::string &content)
    {
        const std::string path = root + "/" + rel;
        for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0700);
        std::ofstream(path, std::ios::binary) << content;
    }

    // A depot file the client has at revision 1; local: also in the workspace.
    void Known(const std::string &rel, const std::string &content, bool local = true)
    {
        vxtest::DepotFile f;
        f.path = "//depot/" + rel;
        f.content = content;
        fixture.AddFile(f);
        fixture.have["ws1"][f.path] = vxtest::HaveEntry{ 1, 0 };
        if (local)
            Write(rel, content);
    }

    vxtest::ReconcileRecord Reconcile(const std::vector<std::string> &args, const std::string &devEdoz = "",
                                      const std::function<void(Client &)> &configure = {})
    {
        if (!server) {
            server = std::make_unique<vxtest::TestServer>(fixture);
            EXPECT_TRUE(server->Start());
        }
        server->ClearRecords();
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        result = env.Run(server->Address(), "reconcile", argv, devEdoz, ui, configure);
        EXPECT_EQ(env.initError, "");
        EXPECT_TRUE(server->WaitIdle(10000));
        auto records = server->Reconciles();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? vxtest::ReconcileRecord() : records.back();
    }

    std::set<std::string> Added(const vxtest::ReconcileRecord &r) const
    {
        std::set<std::string> out;
        for (const std::string &path : r.Added())
            out.insert(Relative(root, path));
        return out;
    }

    std::map<std::string, std::string> Statuses(const vxtest::ReconcileRecord &r) const
    {
        std::map<std::string, std::string> out;
        for (const auto &edit : r.edits)
            out[edit.depotFile] = edit.status;
        return out;
    }

    ClientEnv env;
    std::string root;
    vxtest::TestFixture fixture;
    std::unique_ptr<vxtest::TestServer> server;
    RecordingUser ui;
    ClientEnv::Result result;
};

// --- client-ReconcileEdit ---------------------------------------------------------

TEST_F(ReconcileTest, EditTellsSameChangedAndMissing)
{
    const std::string text = NumberedLines("line", 0, 20);
    Known("same.txt", text);
    Known("grown.txt", text);
    Write("grown.txt", text + "one more\n");
    Known("samesize.txt", text);
    std::string changed = text;
    changed[0] = 'L';
    Write("samesize.txt", changed);
    Known("gone.txt", text, false);

    for (const char *digestType : { "", "--digest-type=md5" }) {
        std::vector<std::string> args = { "-e" };
        if (*digestType)
            args.push_back(digestType);
        vxtest::ReconcileRecord r = Reconcile(args);
        EXPECT_TRUE(result.ok) << digestType;
        EXPECT_EQ(Statuses(r), (std::map<std::string, std::string>{ { "//depot/gone.txt", "missing" },
                                                                     { "//depot/grown.txt", "exists" },
                                                                     { "//depot/same.txt", "same" },
                                                                     { "//depot/samesize.txt", "exists" } }))
            << digestType;
        EXPECT_TRUE(r.flushed);
        for (const auto &edit : r.edits) {
            // A file found the same by reading it sends its time back (not
            // with a named digest kind).
            const bool timed = edit.status == "same" && !*digestType;
            EXPECT_EQ(!edit.time.empty(), timed) << edit.depotFile << digestType;
        }
    }
}

TEST_F(ReconcileTest, EditThroughAgent)
{
    fixture.clients["ws1"].devEdoz = true;
    const std::string text = NumberedLines("line", 0, 5);
    Known("edited.txt", text);
    Write("edited.txt", "changed\n");
    Known("gone.txt", text, false);
    Known("same.txt", text);

    struct Case {
        const char *reply;
        std::map<std::string, std::string> statuses;
    };
    const Case cases[] = {
        // The agent's answer stands, whatever the disk holds.
        { "{\"result\":true,\"checkFile\":\"same\"}",
          { { "//depot/edited.txt", "same" }, { "//depot/gone.txt", "same" }, { "//depot/same.txt", "same" } } },
        { "{\"result\":true,\"checkFile\":\"virtual\"}",
          { { "//depot/edited.txt", "virtual" },
            { "//depot/gone.txt", "virtual" },
            { "//depot/same.txt", "virtual" } } },
        // "exists" leaves the check to the client.
        { "{\"result\":true,\"checkFile\":\"exists\"}",
          { { "//depot/edited.txt", "exists" }, { "//depot/gone.txt", "missing" }, { "//depot/same.txt", "same" } } },
    };
    for (const Case &c : cases) {
        ScriptAgent agent;
        agent.Reply("checkFile", c.reply);
        vxtest::ReconcileRecord r = Reconcile({ "-e", "-a" }, agent.Setting());
        EXPECT_TRUE(result.ok) << c.reply;
        EXPECT_EQ(Statuses(r), c.statuses) << c.reply;
        // Files the agent answered for are known: the add reports none.
        EXPECT_TRUE(Added(r).empty()) << c.reply;
        size_t checks = 0;
        for (const std::string &line : agent.Requests())
            checks += line.find("\"devEdoz\":\"checkFile\"") != std::string::npos;
        EXPECT_EQ(checks, 3u) << c.reply;
    }
}

// --- client-ReconcileAdd ----------------------------------------------------------

TEST_F(ReconcileTest, AddReportsUnknownFilesOnly)
{
    Known("known.txt", "k\n");
    Known("sub/known.c", "k\n");
    Write("new.txt", "n\n");
    Write("sub/new.c", "n\n");
    Write("sub/deep/new.h", "n\n");
    Write("skip/x.txt", "x\n");
    Write("debug.log", "l\n");
    Write("sub/trace.log", "l\n");
    Write("build/out.o", "o\n");
    Write(".vxignore", "*.log\nbuild/\n");
    auto ignoreFile = [](Client &c) { c.SetIgnoreFile(StrPtr(".vxignore")); };
    const std::string exclude = "--map=-" + root + "/skip/...";

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::set<std::string> added;
    };
    const Case cases[] = {
        { "plain", { "-e", "-a", exclude }, { ".vxignore", "new.txt", "sub/deep/new.h", "sub/new.c" } },
        { "no exclusion",
          { "-e", "-a" },
          { ".vxignore", "new.txt", "skip/x.txt", "sub/deep/new.h", "sub/new.c" } },
        { "top level only", { "-e", "-a", "--no-traverse", exclude }, { ".vxignore", "new.txt" } },
        { "ignore rules off",
          { "-e", "-a", "--skip-ignore", exclude },
          { ".vxignore", "build/out.o", "debug.log", "new.txt", "sub/deep/new.h", "sub/new.c", "sub/trace.log" } },
        // The known files are known through the edit step: without it they
        // are reported too.
        { "without edit",
          { "-a", exclude },
          { ".vxignore", "known.txt", "new.txt", "sub/deep/new.h", "sub/known.c", "sub/new.c" } },
    };
    for (const Case &c : cases) {
        vxtest::ReconcileRecord r = Reconcile(c.args, "", ignoreFile);
        EXPECT_TRUE(result.ok) << c.name;
        EXPECT_EQ(Added(r), c.added) << c.name;
    }
}

TEST_F(ReconcileTest, AddSendsWhatIsAskedFor)
{
    const std::string text = "alpha\nbeta\n";
    Write("a.txt", text);
    Write("b.bin", std::string("\x00\x01\x02\xff", 4));
    struct stat st;
    ASSERT_EQ(stat((root + "/a.txt").c_str(), &st), 0);

    vxtest::ReconcileRecord r = Reconcile({ "-a", "--send=fileSize,digest,type,time" });
    ASSERT_EQ(r.addMessages.size(), 1u);
    ASSERT_EQ(r.addMessages[0].size(), 2u);
    vxtest::ReceivedMessage m;
    m.vars = r.addVars[0];
    EXPECT_EQ(Relative(root, m.Get("file0")), "a.txt");
    EXPECT_EQ(m.Get("fileSize0"), std::to_string(text.size()));
    EXPECT_EQ(m.Get("digest0"), vxtest::TestFixture::Md5Hex(text));
    EXPECT_EQ(m.Get("type0"), "text");
    EXPECT_EQ(m.Get("time0"), std::to_string(st.st_mtime));
    EXPECT_EQ(Relative(root, m.Get("file1")), "b.bin");
    EXPECT_EQ(m.Get("type1"), "binary");
    EXPECT_EQ(m.Get("fileSize1"), "4");

    // Nothing asked for: the paths alone.
    r = Reconcile({ "-a" });
    ASSERT_EQ(r.addVars.size(), 1u);
    m.vars = r.addVars[0];
    EXPECT_TRUE(m.Has("file0"));
    EXPECT_FALSE(m.Has("fileSize0") || m.Has("digest0") || m.Has("type0") || m.Has("time0"));

    // A known file found missing makes the add send sizes for the matching
    // that follows.
    Known("gone.txt", text, false);
    server.reset();
    r = Reconcile({ "-e", "-a" });
    ASSERT_EQ(r.addVars.size(), 1u);
    m.vars = r.addVars[0];
    EXPECT_EQ(m.Get("fileSize0"), std::to_string(text.size()));
    EXPECT_FALSE(m.Has("digest0"));
}

TEST_F(ReconcileTest, AddSendsInBatches)
{
    // Known files take their place in the count: with 10 of them among the
    // first names, the first message carries 989 new files.
    for (int i = 0; i < 10; ++i)
        Known("a" + std::to_string(1000 + i), "k\n");
    for (int i = 0; i < 2500; ++i)
        Write("f" + std::to_string(10000 + i), "");

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        { "plain", { "-e", "-a" }, { 989, 1000, 511 } },
        { "summary", { "-a", "--summary" }, { 1000, 1000, 500 } },
    };
    for (const Case &c : cases) {
        vxtest::ReconcileRecord r = Reconcile(c.args);
        std::vector<size_t> sizes;
        for (const auto &message : r.addMessages)
            sizes.push_back(message.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
        EXPECT_EQ(Added(r).size(), 2500u) << c.name;
    }
}

// Entries the listing names but a path cannot reach (a name holding a
// backslash, which a path reads as a separator; a name that is not valid
// UTF-8) are passed over, a special file is reported like a file, with and
// without the sizes and times that make the walk look at every entry.
TEST_F(ReconcileTest, AddReportsWhatThePathsReach)
{
    Write("new.txt", "n\n");
    Write("d/inner.txt", "i\n");
    Write("odd\\name.txt", "o\n");
    Write("bad\xff.txt", "b\n");
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);

    const struct {
        const char *name;
        std::vector<std::string> args;
        std::set<std::string> added;
    } cases[] = {
        { "names only", { "-a" }, { "d/inner.txt", "new.txt", "pipe" } },
        { "sizes and times", { "-a", "--send=fileSize,time" }, { "d/inner.txt", "new.txt", "pipe" } },
        { "summary", { "-a", "--summary" }, { "d/...", "new.txt", "pipe" } },
    };
    for (const auto &c : cases) {
        vxtest::ReconcileRecord r = Reconcile(c.args);
        EXPECT_TRUE(result.ok) << c.name;
        EXPECT_EQ(Added(r), c.added) << c.name;
    }
}

TEST_F(ReconcileTest, SummaryReportsDirectoriesOnce)
{
    Known("old/known.c", "k\n");
    Known("top.txt", "k\n");
    Write("old/new1.c", "n\n");
    Write("old/deep/new2.c", "n\n");
    Write("fresh/a.c", "n\n");
    Write("fresh/b/c.c", "n\n");
    Write("quiet/known-only.c", "");
    Known("quiet/known-only.c", "");
    Write("loose.txt", "n\n");

    vxtest::ReconcileRecord r = Reconcile({ "-a", "--summary" });
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(Added(r), (std::set<std::string>{ "fresh/...", "loose.txt", "old/..." }));
    EXPECT_EQ(r.Added().size(), 3u);

    r = Reconcile({ "-a", "--summary", "--skip-current" });
    ASSERT_EQ(r.Added().size(), 1u);
    EXPECT_EQ(r.Added()[0], root + "/...");
}

// The mapping test follows the server's case folding on the handler's thread
// and leaves the process's own case mode as it was, also the hybrid mode.
TEST_F(ReconcileTest, MappingFollowsServerCaseAndKeepsProcessMode)
{
    Write("Skip/x.txt", "x\n");
    Write("keep.txt", "k\n");
    const std::string exclude = "--map=-" + root + "/skip/...";
    const int saved = StrPtr::caseMode;

    struct Case {
        const char *name;
        bool serverFolds;
        int processMode;
        std::set<std::string> added;
    };
    const Case cases[] = {
        { "folding server, hybrid process", true, StrPtr::CaseHybrid, { "keep.txt" } },
        { "exact server, hybrid process", false, StrPtr::CaseHybrid, { "Skip/x.txt", "keep.txt" } },
        { "folding server, exact process", true, StrPtr::CaseSensitive, { "keep.txt" } },
        { "exact server, folding process", false, StrPtr::CaseInsensitive, { "Skip/x.txt", "keep.txt" } },
    };
    for (const Case &c : cases) {
        fixture.protocol.clear();
        if (c.serverFolds)
            fixture.protocol.push_back({ "nocase", "" });
        server.reset();
        StrPtr::caseMode = c.processMode;
        vxtest::ReconcileRecord r = Reconcile({ "-a", exclude });
        EXPECT_EQ(StrPtr::caseMode, c.processMode) << c.name;
        EXPECT_EQ(Added(r), c.added) << c.name;
    }
    StrPtr::caseMode = saved;
}

// Symbolic links in the workspace: a link to a file that the depot knows
// unchanged, a link to a folder, and a link to nothing whose target folder
// lies outside the workspace and holds a folder named like the target in
// other letter case.
TEST_F(ReconcileTest, SymbolicLinks)
{
    Known("a/keep.txt", "k\n");
    vxtest::DepotFile link;
    link.path = "//depot/sl";
    link.type = "symlink";
    link.content = "a/keep.txt\n";
    fixture.AddFile(link);
    fixture.have["ws1"][link.path] = vxtest::HaveEntry{ 1, 0 };
    const std::string outside = root + "-outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((outside + "/GONE").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a/keep.txt", (root + "/sl").c_str()), 0);
    ASSERT_EQ(symlink("a", (root + "/dl").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/gone").c_str(), (root + "/dangling").c_str()), 0);
    Write("new.txt", "n\n");

    for (const char *digestType : { "", "--digest-type=md5" }) {
        SCOPED_TRACE(*digestType ? digestType : "size, time and content");
        vxtest::ReconcileRecord r = Reconcile(*digestType ? std::vector<std::string>{ "-e", digestType }
                                                          : std::vector<std::string>{ "-e" });
        EXPECT_EQ(Statuses(r), (std::map<std::string, std::string>{ { "//depot/a/keep.txt", "same" },
                                                                     { "//depot/sl", "same" } }));
    }
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::set<std::string> added;
    } cases[] = {
        { "walk", { "-e", "-a" }, { "dangling", "dl/", "new.txt" } },
        { "summary", { "-a", "--summary" }, { "dangling", "dl/", "new.txt" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::ReconcileRecord r = Reconcile(c.args);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(Added(r), c.added);
    }
    std::system(("rm -rf '" + outside + "'").c_str());
}

// --- Content matching ---------------------------------------------------------------

TEST_F(ReconcileTest, ExactMatchPicksTheCandidateWithTheDigest)
{
    const std::string moved = NumberedLines("moved", 0, 30);
    Known("old/moved.txt", moved, false);
    Known("old/lost.txt", "nothing like it\n", false);
    Write("new/a.txt", moved + "changed\n");
    Write("new/b.txt", moved);
    Write("new/c.txt", "other\n");

    vxtest::ReconcileRecord r = Reconcile({ "-m" });
    EXPECT_TRUE(result.ok);
    std::map<std::string, vxtest::ReconcileMatchRecord> exact;
    for (const auto &m : r.matches)
        if (m.how == "exact")
            exact[m.depotFile] = m;
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(Relative(root, exact["//depot/old/moved.txt"].toFile), "new/b.txt");
    const std::vector<std::string> added = r.Added();
    const size_t index = std::stoul(exact["//depot/old/moved.txt"].index);
    ASSERT_LT(index, added.size());
    EXPECT_EQ(Relative(root, added[index]), "new/b.txt");
    // No candidate with the digest: the answer names none.
    EXPECT_EQ(exact["//depot/old/lost.txt"].toFile, "");
}

TEST_F(ReconcileTest, ContentMatchPicksTheMostSimilarCandidate)
{
    // The depot file: 400 lines. Candidates: one holding 360 of them, one
    // 240, one 300 but far too long for the bounds, and noise.
    const std::string original = NumberedLines("orig", 0, 400);
    Known("old/file.txt", original, false);
    Write("new/best.txt", NumberedLines("orig", 0, 360) + NumberedLines("new", 0, 40));
    Write("new/half.txt", NumberedLines("orig", 100, 240) + NumberedLines("new", 0, 160));
    Write("new/long.txt", NumberedLines("orig", 0, 300) + NumberedLines("pad", 0, 2000));
    for (int i = 0; i < 5; ++i)
        Write("new/noise" + std::to_string(i) + ".txt", NumberedLines("noise" + std::to_string(i), 0, 300));

    vxtest::ReconcileRecord r = Reconcile({ "-m", "--matchlines=50" });
    EXPECT_TRUE(result.ok);
    const vxtest::ReconcileMatchRecord *content = nullptr;
    for (const auto &m : r.matches)
        if (m.how == "content")
            content = &m;
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(Relative(root, content->toFile), "new/best.txt");
    EXPECT_EQ(content->lower, "360");
    EXPECT_EQ(content->upper, "400");

    // Without bounds the long file, holding fewer lines, still loses.
    r = Reconcile({ "-m" });
    for (const auto &m : r.matches) {
        if (m.how == "content") {
            EXPECT_EQ(Relative(root, m.toFile), "new/best.txt");
        }
    }
}

// client-AckMatch records a match of at least "matchlines" percent, so the
// candidate is not offered to the next file; a weaker one is offered again.
TEST_F(ReconcileTest, AckMatchThreshold)
{
    const std::string original = NumberedLines("orig", 0, 100);
    Known("old/first.txt", original, false);
    Known("old/second.txt", original, false);

    struct Case {
        int shared;     // lines of the original in the candidate (of 100)
        bool secondGetsIt;
    };
    for (const Case c : { Case{ 50, false }, Case{ 49, true } }) {
        Write("new/candidate.txt", NumberedLines("orig", 0, c.shared) + NumberedLines("other", 0, 100 - c.shared));
        vxtest::ReconcileRecord r = Reconcile({ "-m", "--matchlines=50" });
        std::map<std::string, std::string> matched;
        for (const auto &m : r.matches)
            if (m.how == "content")
                matched[m.depotFile] = Relative(root, m.toFile);
        ASSERT_EQ(matched.size(), 2u) << c.shared;
        EXPECT_EQ(matched["//depot/old/first.txt"], "new/candidate.txt") << c.shared;
        EXPECT_EQ(matched["//depot/old/second.txt"], c.secondGetsIt ? "new/candidate.txt" : "") << c.shared;
    }
}

// Holds each comparison thread until as many as the test expects have run at
// once (or a few hundred milliseconds passed), and a little longer, so the
// handler's limit is reached whatever the machine's speed, and a handler that
// let more run would start them meanwhile.
std::atomic<int> workersWanted{0};

void HoldWorkers(int)
{
    for (int waited = 0; waited < 300 && ClientMatchPeakWorkers(false) < workersWanted.load(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(ReconcileTest, WorkersAreCappedAndGiveTheSameAnswer)
{
    const std::string original = NumberedLines("orig", 0, 1000);
    Known("old/file.txt", original, false);
    for (int i = 0; i < 70; ++i) {
        // Candidate 37 holds the most lines of the original.
        const int shared = i == 37 ? 900 : 500 + (i * 7) % 300;
        Write("new/c" + std::to_string(100 + i) + ".txt",
              NumberedLines("orig", 0, shared) + NumberedLines("x" + std::to_string(i), 0, 1000 - shared));
    }

    struct Case {
        const char *threads;
        int cap;
    };
    SetClientMatchWorkerHook(HoldWorkers);
    for (const Case c : { Case{ "", 0 }, Case{ "--threads=4", 4 }, Case{ "--threads=64", 32 } }) {
        std::vector<std::string> args = { "-m" };
        if (*c.threads)
            args.push_back(c.threads);
        workersWanted = c.cap;
        ClientMatchPeakWorkers(true);
        vxtest::ReconcileRecord r = Reconcile(args);
        const int peak = ClientMatchPeakWorkers(true);
        EXPECT_TRUE(result.ok) << c.threads;
        // Without "threads" every comparison runs in the handler's thread.
        EXPECT_EQ(peak, c.cap) << c.threads;
        const vxtest::ReconcileMatchRecord *content = nullptr;
        for (const auto &m : r.matches)
            if (m.how == "content")
                content = &m;
        ASSERT_NE(content, nullptr) << c.threads;
        EXPECT_EQ(Relative(root, content->toFile), "new/c137.txt") << c.threads;
        EXPECT_EQ(content->lower, "900") << c.threads;
    }
    SetClientMatchWorkerHook(nullptr);
}

TEST_F(ReconcileTest, FlushWithoutReconcileDoesNothing)
{
    server = std::make_unique<vxtest::TestServer>(fixture);
    ASSERT_TRUE(server->Start());
    server->SetCommand("flush", [](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        c.Call("client-ReconcileFlush");
        c.Call("client-ReconcileFlush");
        c.Release();
    });
    ClientEnv::Result r = env.Run(server->Address(), "flush", {}, "", ui);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(ui.errors.empty());
}

} // namespace reconcile_test
