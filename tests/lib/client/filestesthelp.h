// Pieces shared by the file-check and file-operation tests: a workspace in a
// temporary directory, a client user that records what it is told, and a
// command run against the test server whose only work is a list of client
// calls chosen by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "platform/file.h"
#include "server/testserver.h"
#include "tests/envguard.h"

namespace filestest {

using vxtest::VarList;

// Gives a client test a throwaway workspace and a server to talk to. A test writes workspace
// files, hands Serve a list of server calls, then checks the messages in the Recorder, the error
// and fatal counts, the answers the server received and the files left behind. The server starts
// on the first Serve and stays for later ones in the same test. TearDown stops it before it
// restores stdin and the working directory and deletes the tree.
inline std::string Text(const Error *err)
{
    StrBuf out;
    err->Fmt(&out);
    std::string text(out.Text(), out.ULength());
    // Trailing newlines go, so expected texts need none; the empty check comes first because
    // back() on an empty string is undefined.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Every call of a progress indicator as one line.
class RecordingProgress : public ClientProgress {
public:
    // The destructor still writes to the log, so this object shares ownership of it and works even
    // if it outlives the Recorder.
    explicit RecordingProgress(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~RecordingProgress() override { log->push_back("deleted"); }
    void Description(const StrPtr &d, int units) override
    {
        log->push_back("desc " + std::string(d.Text(), d.ULength()) + " " + std::to_string(units));
    }
    void Total(long long total) override { log->push_back("total " + std::to_string(total)); }
    int Update(long long position) override
    {
        log->push_back("update " + std::to_string(position));
        return 0;
    }
    void Done(int how) override { log->push_back("done " + std::to_string(how)); }

private:
    std::shared_ptr<std::vector<std::string>> log;
};

// Keeps messages ("info: text", "error: text"), reported errors and the
// progress of deletes.
class Recorder : public ClientUser {
public:
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    // Shared with the indicators that CreateProgress hands out, so that requests, updates and
    // deletions end up in one list in the order they happen.
    std::shared_ptr<std::vector<std::string>> progress = std::make_shared<std::vector<std::string>>();
    bool giveProgress = false;

    void Message(Error *err) override
    {
        messages.push_back(std::string(Error::SeverityName(err->GetSeverity())) + ": " + Text(err));
    }
    void HandleError(Error *err) override { errors.push_back(Text(err)); }
    void OutputError(const char *text) override { errors.push_back(text); }
    void OutputInfo(char, const char *text) override { messages.push_back(std::string("output: ") + text); }
    ClientProgress *CreateProgress(int type, long long size) override
    {
        progress->push_back("create " + std::to_string(type) + " " + std::to_string(size));
        // The caller gets a raw pointer and the Recorder keeps none; a "deleted" line appears once
        // the indicator is destroyed. The request is logged even when null is returned.
        return giveProgress ? new RecordingProgress(progress) : nullptr;
    }
};

using EnvGuard = vxtest::EnvGuard;

// One client call of the command: a function and its variables.
struct Call {
    std::string function;
    VarList vars;
};

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-files-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root = templ;
        ws = root + "/ws";
        ASSERT_EQ(mkdir(ws.c_str(), 0755), 0);
        env.Set("ZQTICKETS", root + "/tickets.txt");
        env.Set("ZQTRUST", root + "/trust.txt");
        env.Set("ZQENVIRO", root + "/enviro.txt");
        env.Set("VESSIX_REGISTRY_DIR", root + "/registry");
        env.Set("TEMP", root);
        // Unset so that values from the shell running the tests cannot steer the client.
        for (const char *name : { "ZQCONFIG", "ZQCHARSET", "ZQPORT", "ZQUSER", "ZQCLIENT", "ZQPASSWD",
                                  "ZQIGNORE", "ZQDEVEDOZ", "ZQCLIENTPATH", "VESSIX_CONSOLE_CP", "VESSIX_ACP" })
            env.Unset(name);
        // The duplicate keeps the real stdin open for TearDown. With /dev/null in its place, a
        // read from descriptor 0 meets end of file at once instead of waiting.
        savedStdin = dup(0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd = cwd;
    }
    void TearDown() override
    {
        if (server)
            server->Stop();
        plat::ClearFaults();
        Tunables::ResetAll();
        if (savedStdin >= 0) {
            dup2(savedStdin, 0);
            close(savedStdin);
        }
        // Done before the delete, because a test may have moved into the workspace.
        if (chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << savedCwd;
        // Entries of a read-only directory cannot be removed, so write permission comes back
        // first. The semicolon lets rm run even if chmod fails.
        std::system(("chmod -R u+w '" + root + "' 2>/dev/null; rm -rf '" + root + "'").c_str());
    }

    // Runs the command "files", during which the server makes the calls in
    // order, then releases it. Returns Final's result; errors and fatals hold
    // the client's counts.
    int Serve(const std::vector<Call> &calls, Recorder &ui, const std::function<void(Client &)> &setup = {})
    {
        if (!server) {
            server = std::make_unique<vxtest::TestServer>(fixture);
            // A fatal assertion needs a function returning void, so Serve reports with EXPECT and
            // goes on.
            EXPECT_TRUE(server->Start());
        }
        // The list is captured by value, so the command stays valid even if the server holds it
        // after Serve returns; the next Serve sets it anew.
        server->SetCommand("files", [calls](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            for (const Call &call : calls)
                c.Call(call.function, call.vars);
            c.Release();
        });
        Client client;
        client.SetPort(StrPtr(server->Address().c_str()));
        client.SetUser(StrPtr("tester"));
        client.SetClient(StrPtr("ws"));
        // Runs after the defaults and before Init, so it can replace the port, user or client
        // name.
        if (setup)
            setup(client);
        Error e;
        client.Init(&e);
        EXPECT_FALSE(e.Test()) << Text(&e);
        client.Run("files", &ui);
        errors = client.GetErrors();
        fatals = client.GetFatals();
        Error fe;
        const int result = client.Final(&fe);
        // The expected count grows by one per Serve: the first run in a test passes 1, the second
        // 2.
        EXPECT_TRUE(server->WaitIdle(5000, ++connections));
        return result;
    }
    int Serve(const Call &call, Recorder &ui, const std::function<void(Client &)> &setup = {})
    {
        return Serve(std::vector<Call>{ call }, ui, setup);
    }

    // The answers the server received under a function name.
    std::vector<vxtest::ReceivedMessage> Answers(const std::string &function) const
    {
        return server ? server->Messages(function) : std::vector<vxtest::ReceivedMessage>();
    }

    std::string P(const std::string &rel) const { return ws + "/" + rel; }

    void Write(const std::string &rel, const std::string &content, int mode = 0644)
    {
        const std::string path = P(rel);
        std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        // Set explicitly because the mode of a file that fopen creates depends on the umask, and
        // last so that a mode such as 0444 does not block the writing.
        chmod(path.c_str(), mode);
    }
    std::string Read(const std::string &rel) const
    {
        FILE *f = std::fopen(P(rel).c_str(), "rb");
        if (!f)
            return "<missing>";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        // lstat looks at the link itself, so a dangling symlink exists here although Mode, which
        // follows links, gives -1 for it.
        return lstat(P(rel).c_str(), &st) == 0;
    }
    int Mode(const std::string &rel) const
    {
        struct stat st;
        return stat(P(rel).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // Output of a shell command (oracles such as md5sum, sha256sum, iconv).
    static std::string Shell(const std::string &command)
    {
        std::string out;
        FILE *p = popen(command.c_str(), "r");
        if (!p)
            return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    std::string root;
    std::string ws;
    EnvGuard env;
    vxtest::TestFixture fixture;
    std::unique_ptr<vxtest::TestServer> server;
    int connections = 0;
    // Stays -1 if SetUp fails before the dup, and TearDown then leaves descriptor 0 alone.
    int savedStdin = -1;
    std::string savedCwd;
    int errors = 0;
    int fatals = 0;
};

}  // namespace filestest
