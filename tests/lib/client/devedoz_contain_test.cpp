// The paths of client-ChmodFile, client-MoveFile and client-DeleteFile, sent
// plainly or handed to a devEdoz agent that passes them back: with a client
// path set, or with none but the workspace root of the agent's check, a path
// outside that root (absolute, relative, through ".." or a link below it) is
// refused with the message a write gets, and nothing outside changes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "devedoz_clientenv.h"
#include "devedoz_peers.h"
#include "lib/client/client.h"
#include "server/testserver.h"

namespace devedoz_contain_test {

using devedoztest::ClientEnv;
using devedoztest::RecordingUser;
using devedoztest::ScriptAgent;
using Calls = std::vector<std::pair<std::string, vxtest::VarList>>;

// Every entry below folder with its mode, size and bytes.
std::set<std::string> Listing(const std::string &folder, const std::string &relative = "")
{
    std::set<std::string> out;
    DIR *dir = opendir((folder + relative).c_str());
    if (!dir)
        return out;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = relative + "/" + name;
        struct stat st {};
        lstat((folder + path).c_str(), &st);
        std::string line = path + " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            line += " " + devedoztest::ReadFile(folder + path);
        out.insert(line);
        if (S_ISDIR(st.st_mode)) {
            const std::set<std::string> below = Listing(folder, path);
            out.insert(below.begin(), below.end());
        }
    }
    closedir(dir);
    return out;
}

class DevEdozContainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        ws = env.root;
        outside = env.tmp.path + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        devedoztest::WriteFile(outside + "/victim.txt", "mine");
        ASSERT_EQ(chmod((outside + "/victim.txt").c_str(), 0444), 0);
        ASSERT_EQ(symlink(outside.c_str(), (ws + "/lnk").c_str()), 0);
        devedoztest::WriteFile(ws + "/a.txt", "a");
        ASSERT_EQ(chmod((ws + "/a.txt").c_str(), 0444), 0);
    }

    // Runs the calls as one command; the agent passes every operation back.
    // Without clientPath the client has no client path: only the agent's
    // check names the workspace root.
    void Run(const Calls &calls, bool clientPath)
    {
        server.SetCommand("dz", [calls](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            for (const auto &[function, vars] : calls)
                c.Call(function, vars);
            c.Release();
        });
        for (const char *op : {"chmod", "move", "delete"})
            agent.Reply(op, "{\"result\":\"pass\"}");
        agent.Reply("check", "{\"result\":\"success\"}");
        env.Run(server.Address(), "dz", {}, agent.Setting(), ui, [clientPath](Client &c) {
            if (!clientPath)
                c.SetClientPath(StrPtr(""));
        });
        EXPECT_EQ(env.initError, "");
        EXPECT_TRUE(server.WaitIdle(5000));
    }

    // The agent's check, which names the workspace root.
    vxtest::VarList Check() const
    {
        return {{"devEdoz", "check"}, {"clientRoot", ws}, {"confirm", "dm-Checked"}};
    }

    // What the workspace and the folder beside it hold.
    std::set<std::string> Places() const
    {
        std::set<std::string> all = Listing(ws);
        for (const std::string &entry : Listing(outside))
            all.insert("outside" + entry);
        return all;
    }

    void Forget()
    {
        ui.errors.clear();
        ui.messages.clear();
        ui.infos.clear();
        server.ClearRecords();
    }

    std::string Shown() const
    {
        std::string all;
        for (const auto &list : {ui.errors, ui.messages})
            for (const std::string &line : list)
                all += line + "\n";
        return all;
    }

    ClientEnv env;
    vxtest::TestServer server;
    ScriptAgent agent;
    RecordingUser ui;
    std::string ws;
    std::string outside;
};

struct Escape {
    const char *what;
    const char *function;
    const char *operation;
    // Paths relative to the test's folder ("ws/..."), or absolute when they
    // start with '/'; path2 only for a move.
    std::string path;
    std::string path2;
};

TEST_F(DevEdozContainTest, OperationsOutsideTheWorkspaceAreRefused)
{
    const Escape escapes[] = {
        {"chmod, absolute", "client-ChmodFile", "chmod", "outside/victim.txt", ""},
        {"chmod, climbing", "client-ChmodFile", "chmod", "ws/../outside/victim.txt", ""},
        {"chmod, through a link", "client-ChmodFile", "chmod", "ws/lnk/victim.txt", ""},
        {"move out, absolute", "client-MoveFile", "move", "ws/a.txt", "outside/moved.txt"},
        {"move out, climbing", "client-MoveFile", "move", "ws/a.txt", "ws/../outside/moved.txt"},
        {"move out, through a link", "client-MoveFile", "move", "ws/a.txt", "ws/lnk/moved.txt"},
        {"move in, absolute", "client-MoveFile", "move", "outside/victim.txt", "ws/b.txt"},
        {"move in, through a link", "client-MoveFile", "move", "ws/lnk/victim.txt", "ws/b.txt"},
        {"delete, absolute", "client-DeleteFile", "delete", "outside/victim.txt", ""},
        {"delete, through a link", "client-DeleteFile", "delete", "ws/lnk/victim.txt", ""},
    };
    const std::set<std::string> before = Places();
    for (const bool clientPath : {true, false}) {
        for (const bool handedToAgent : {false, true}) {
            for (const Escape &escape : escapes) {
                SCOPED_TRACE(std::string(escape.what) + (clientPath ? ", client path" : ", agent's root") +
                             (handedToAgent ? ", passed back by the agent" : ", sent plainly"));
                vxtest::VarList vars = {{"path", env.tmp.path + "/" + escape.path}, {"perms", "rw"},
                                        {"confirm", "dm-Done"}};
                if (!escape.path2.empty())
                    vars.push_back({"path2", env.tmp.path + "/" + escape.path2});
                if (handedToAgent) {
                    vars.push_back({"devEdoz", escape.operation});
                    vars.push_back({"passFunc", escape.function});
                }
                Forget();
                Run({{"client-DevEdoz", Check()}, {handedToAgent ? "client-DevEdoz" : escape.function, vars}},
                    clientPath);
                EXPECT_NE(Shown().find("is not inside permitted filesystem path " + ws), std::string::npos)
                    << Shown();
                // A refused move is not confirmed (a chmod or delete is
                // acknowledged as failed).
                if (std::string(escape.operation) == "move") {
                    EXPECT_TRUE(server.Messages("dm-Done").empty());
                }
                EXPECT_EQ(Places(), before);
            }
        }
    }
}

// A relative path is as far outside as the folder it names.
TEST_F(DevEdozContainTest, ARelativePathIsRefusedWithoutAClientPath)
{
    const std::set<std::string> before = Places();
    Run({{"client-DevEdoz", Check()},
         {"client-ChmodFile", {{"path", "victim.txt"}, {"perms", "rw"}, {"confirm", "dm-Done"}}}},
        false);
    EXPECT_NE(Shown().find("victim.txt is not inside permitted filesystem path " + ws), std::string::npos)
        << Shown();
    EXPECT_EQ(Places(), before);
}

// Inside the root the same operations are done, by either road.
TEST_F(DevEdozContainTest, OperationsInsideTheWorkspaceAreDone)
{
    for (const bool clientPath : {true, false}) {
        SCOPED_TRACE(clientPath ? "client path" : "agent's root");
        devedoztest::WriteFile(ws + "/c.txt", "c");
        ASSERT_EQ(chmod((ws + "/c.txt").c_str(), 0444), 0);
        devedoztest::WriteFile(ws + "/e.txt", "e");
        Forget();
        Run({{"client-DevEdoz", Check()},
             {"client-ChmodFile", {{"path", ws + "/c.txt"}, {"perms", "rw"}}},
             {"client-DevEdoz",
              {{"devEdoz", "move"}, {"passFunc", "client-MoveFile"}, {"path", ws + "/c.txt"},
               {"path2", ws + "/d/c.txt"}, {"confirm", "dm-Moved"}}},
             {"client-DevEdoz", {{"devEdoz", "delete"}, {"passFunc", "client-DeleteFile"}, {"path", ws + "/e.txt"}}}},
            clientPath);
        EXPECT_EQ(Shown(), "");
        EXPECT_EQ(server.Messages("dm-Moved").size(), 1u);
        struct stat st {};
        EXPECT_NE(lstat((ws + "/c.txt").c_str(), &st), 0);
        EXPECT_NE(lstat((ws + "/e.txt").c_str(), &st), 0);
        ASSERT_EQ(lstat((ws + "/d/c.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0200, 0200u);
        ASSERT_EQ(unlink((ws + "/d/c.txt").c_str()), 0);
    }
}

}  // namespace devedoz_contain_test
