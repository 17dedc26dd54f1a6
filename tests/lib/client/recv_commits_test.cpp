// Small received files committed on other threads: what the server is told,
// what the user sees and what lands on disk are as if every file had been
// committed on the receiving thread, in order.
#include "recvtesthelp.h"

#include "lib/client/clientcommits.h"
#include "lib/support/msgs/msgclient.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace recv_commits_test {

using recvtest::SinkUser;

// What the commit hook does to the targets named, on the committing thread.
struct HookPlan {
    std::mutex mutex;
    std::set<std::string> block;     // targets whose folder is replaced by a file: the commit fails
    std::set<std::string> delay;     // targets whose commit starts late
    int delayMs = 0;
    std::vector<std::string> seen;   // every target committed apart
};
HookPlan plan;

void Hook(const StrPtr &target)
{
    const std::string path(target.Text(), target.ULength());
    bool block, delay;
    {
        std::lock_guard<std::mutex> lock(plan.mutex);
        plan.seen.push_back(path);
        block = plan.block.count(path) != 0;
        delay = plan.delay.count(path) != 0;
    }
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    if (block) {
        const std::string folder = path.substr(0, path.rfind('/'));
        rmdir(folder.c_str());
        if (FILE *f = std::fopen(folder.c_str(), "w"))
            std::fclose(f);
    }
}

class RecvCommits : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = AddWorkspace();
        {
            std::lock_guard<std::mutex> lock(plan.mutex);
            plan.block.clear();
            plan.delay.clear();
            plan.seen.clear();
            plan.delayMs = 0;
        }
        ReceivedFileCommits::SetThreads(3);
        ReceivedFileCommits::SetCommitHook(Hook);
    }

    void TearDown() override
    {
        ReceivedFileCommits::SetCommitHook(nullptr);
        ReceivedFileCommits::SetThreads(-1);
        recvtest::ServerTest::TearDown();
    }

    void AddFile(const std::string &depotPath, const std::string &content, const std::string &type = "binary")
    {
        vxtest::DepotFile f;
        f.path = depotPath;
        f.type = type;
        f.content = content;
        f.modTime = 1700000000;
        fixture.AddFile(f);
    }

    std::set<std::string> Tree()
    {
        std::set<std::string> out;
        recvtest::ListTree(ws, "", out);
        return out;
    }

    std::string ws;
};

int Errors(const SinkUser &ui)
{
    int n = 0;
    for (const auto &report : ui.reports)
        n += report.kind == "error";
    return n;
}

// Files alternate between two folders; a failing one has a folder of its own.
std::string Name(int i, bool failing = false)
{
    char name[32];
    if (failing)
        std::snprintf(name, sizeof name, "b%02d/n%02d.bin", i, i);
    else
        std::snprintf(name, sizeof name, "f%d/n%02d.bin", i % 2, i);
    return name;
}

// Commits finish out of order (some start late) and two fail on disk: the
// server hears of every file in the order it sent them, the two declined,
// and each failure is reported once; nothing half-written is left.
TEST_F(RecvCommits, AnswersLeaveInTheOrderTheFilesCame)
{
    constexpr int kFiles = 40;
    const std::set<int> failing = { 5, 17 };
    for (int i = 0; i < kFiles; ++i)
        AddFile("//depot/" + Name(i, failing.count(i)), recvtest::Pattern(1000 + i * 37, static_cast<unsigned>(i)));
    {
        std::lock_guard<std::mutex> lock(plan.mutex);
        for (int i : failing)
            plan.block.insert(ws + "/" + Name(i, true));
        for (int i = 0; i < kFiles; i += 3)
            plan.delay.insert(ws + "/" + Name(i, failing.count(i)));
        plan.delayMs = 5;
    }
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", {}, &ui, &e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));

    {
        std::lock_guard<std::mutex> lock(plan.mutex);
        EXPECT_EQ(plan.seen.size(), static_cast<size_t>(kFiles)) << "every file was committed apart";
    }
    // The answers, in the order they arrived, against the files as sent.
    std::vector<std::string> sent, answered;
    for (const auto &record : server->SyncFiles())
        sent.push_back(record.depotFile);
    for (const auto &message : server->Messages())
        if (message.function == "dm-SyncAck" || message.function == "dm-SyncNack")
            answered.push_back(message.Get("depotFile") + (message.function == "dm-SyncNack" ? " declined" : ""));
    std::vector<std::string> expected;
    for (const std::string &depotFile : sent) {
        const int i = std::stoi(depotFile.substr(depotFile.size() - 6, 2));
        expected.push_back(depotFile + (failing.count(i) ? " declined" : ""));
    }
    EXPECT_EQ(answered, expected);

    std::set<std::string> tree;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = Name(i, failing.count(i));
        const std::string path = ws + "/" + name;
        const std::string folder = name.substr(0, name.find('/'));
        tree.insert(folder);
        if (failing.count(i)) {
            // The folder became a file; the report names where the file went.
            EXPECT_NE(ui.All("error").find(ws + "/" + folder), std::string::npos) << ui.All();
        } else {
            tree.insert(name);
            EXPECT_TRUE(ReadFile(path) == recvtest::Pattern(1000 + i * 37, static_cast<unsigned>(i))) << path;
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1700000000);
            EXPECT_EQ(st.st_mode & 0222, 0u);
        }
    }
    EXPECT_EQ(Errors(ui), 2) << ui.All();
    // No temporary file stays behind, failed or not.
    EXPECT_EQ(Tree(), tree);
}

// Two depot files land on one workspace file (names differing only in
// case): the second waits for the first's commit, so the outcome is the
// one of committing both on the receiving thread.
TEST_F(RecvCommits, ASecondFileAtAPathInCommitWaitsForIt)
{
    AddFile("//depot/d/CASE.txt", "first\n", "text");
    AddFile("//depot/d/case.txt", "second\n", "text");
    AddFile("//depot/d/other.txt", "other\n", "text");
    StartServer();

    struct Outcome {
        std::set<std::string> tree;
        std::map<std::string, std::string> contents;
        int errors = 0;
    };
    auto runOnce = [&](int threads) {
        ReceivedFileCommits::SetThreads(threads);
        {
            std::lock_guard<std::mutex> lock(plan.mutex);
            plan.delay = { ws + "/d/CASE.txt" };
            plan.delayMs = 150;
        }
        std::system(("rm -rf '" + ws + "'").c_str());
        SinkUser ui;
        Error e;
        Run("sync", { "-f" }, &ui, &e);
        EXPECT_TRUE(server->WaitIdle(5000));
        Outcome out;
        out.tree = Tree();
        for (const std::string &name : out.tree)
            if (name.find('.') != std::string::npos)
                out.contents[name] = ReadFile(ws + "/" + name);
        out.errors = Errors(ui);
        return out;
    };
    const Outcome here = runOnce(0);
    const Outcome apart = runOnce(3);
    EXPECT_EQ(apart.tree, here.tree);
    EXPECT_EQ(apart.contents, here.contents);
    EXPECT_EQ(apart.errors, here.errors);
    std::lock_guard<std::mutex> lock(plan.mutex);
    EXPECT_FALSE(plan.seen.empty()) << "the files were committed apart";
}

TEST(ReceivedFileCommitsKey, PathsKeyedOnlyWhenEveryFormIsKnown)
{
    struct Case {
        const char *path;
        const char *key;  // null: not keyed
    } cases[] = {
        { "C:\\Ws\\Dir\\File.TXT", "c:\\ws\\dir\\file.txt" },
        { "/tmp/ws/Dir/a.bin", "\\tmp\\ws\\dir\\a.bin" },
        { "C:/ws\\mixed/Sep", "c:\\ws\\mixed\\sep" },
        { "C:\\ws\\.hidden", "c:\\ws\\.hidden" },
        { "C:\\ws\\caf\xc3\xa9", nullptr },
        { "C:\\ws\\.\\a", nullptr },
        { "C:\\ws\\..\\a", nullptr },
        { "C:\\ws\\a.", nullptr },
        { "C:\\ws\\a ", nullptr },
        { "C:\\ws\\\\a", nullptr },
        { "C:\\ws\\a\\", nullptr },
        { "ws\\a.txt", nullptr },
        { "C:a.txt", nullptr },
        { "", nullptr },
    };
    for (const Case &c : cases) {
        std::string key;
        StrBuf path;
        path.Set(c.path);
        const bool keyed = ReceivedFileCommits::KeyOf(path, key);
        EXPECT_EQ(keyed, c.key != nullptr) << c.path;
        if (keyed && c.key) {
            EXPECT_EQ(key, c.key) << c.path;
        }
    }
}

} // namespace recv_commits_test
