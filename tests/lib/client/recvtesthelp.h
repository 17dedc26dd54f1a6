// Pieces shared by the file-reception and login tests: a byte sink in place of
// a file, a client user that hands out sink-backed files and answers prompts
// from a script, and a fixture that runs commands against the test server.
#pragma once

#include "client_testenv.h"
#include "lib/client/clientapi.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/sys/filesys.h"
#include "server/testserver.h"

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

namespace recvtest {

// Collects what a file object writes; never touches the disk.
class CollectingSink : public FileSysBuffer {
public:
    void Detach() override {}
    void Open(const StrPtr *path, int mode, Error *e) override
    {
        ++opens;
        openPath.assign(path->Text(), path->ULength());
    }
    void Write(const char *data, int length, Error *e) override
    {
        bytes.append(data, static_cast<size_t>(length));
        pieces.push_back(length);
    }
    int Read(char *buffer, int length, Error *e) override { return 0; }
    void Close(Error *e) override { ++closes; }
    void SetSizeHint(int64_t size) override { sizeHint = size; }

    std::string bytes;
    std::vector<int> pieces;
    std::string openPath;
    int opens = 0;
    int closes = 0;
    int64_t sizeHint = -1;
};

// A recording user whose files go into a sink (when given) and whose prompts
// are answered from a list.
class SinkUser : public clienttest::RecordingUser {
public:
    explicit SinkUser(FileSysBuffer *sink = nullptr) : sink(sink) {}

    FileSys *File(int type) override { return FileSys::Create(type, sink); }

    void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e) override
    {
        prompts.emplace_back(message.Text(), message.ULength());
        echo.push_back(!noEcho);
        answer.Set(answers.empty() ? "" : answers.front().c_str());
        if (!answers.empty())
            answers.erase(answers.begin());
    }

    void Message(Error *err) override
    {
        clienttest::RecordingUser::Message(err);
        ids.push_back(*err->GetId(0));
        // The address and key of an untrusted server, for the trust file.
        if (err->CheckIds(MsgRpc::HostKeyUnknown)) {
            const std::string text = reports.back().text;
            size_t start = text.find('\'') + 1;
            size_t end = text.find('\'', start);
            size_t keyAt = text.find("is\n") + 3;
            keys.emplace_back(text.substr(start, end - start), text.substr(keyAt, text.find('\n', keyAt) - keyAt));
        }
    }
    void HandleError(Error *err) override
    {
        clienttest::RecordingUser::HandleError(err);
        ids.push_back(*err->GetId(0));
    }

    bool Saw(const ErrorId &id) const
    {
        for (const ErrorId &seen : ids)
            if (seen.UniqueCode() == id.UniqueCode())
                return true;
        return false;
    }

    FileSysBuffer *sink;
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    std::vector<bool> echo;
    std::vector<ErrorId> ids;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Bytes that show any slip of an offset: no two nearby windows are alike.
inline std::string Pattern(size_t n, unsigned seed = 7)
{
    std::string out(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// Every entry under a directory, recursively, as relative paths.
inline void ListTree(const std::string &dir, const std::string &prefix, std::set<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        out.insert(prefix + name);
        if (entry->d_type == DT_DIR)
            ListTree(dir + "/" + name, prefix + name + "/", out);
    }
    closedir(d);
}

// A client test with a test server to run commands against.
class ServerTest : public clienttest::ClientTest {
protected:
    void TearDown() override
    {
        if (server)
            server->Stop();
        server.reset();
        clienttest::ClientTest::TearDown();
    }

    // Gives the fixture alice's workspace ws1, rooted at root + "/ws";
    // returns that root.
    std::string AddWorkspace()
    {
        vxtest::FixtureClient client;
        client.name = "ws1";
        client.root = root + "/ws";
        client.user = "alice";
        fixture.clients["ws1"] = client;
        return client.root;
    }

    void StartServer(const std::string &address = "tcp:127.0.0.1:0")
    {
        server = std::make_unique<vxtest::TestServer>(fixture);
        std::string error;
        ASSERT_TRUE(server->Start(address, &error)) << error;
    }

    // Runs one command on a fresh connection; returns Final's result.
    int Run(const char *command, std::vector<std::string> args, ClientUser *ui, Error *e,
            const std::string &user = "alice", const std::string &client = "ws1")
    {
        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetUser(user.c_str());
        api.SetClient(client.c_str());
        // A known charset: Init then saves no per-server setting.
        api.SetCharset("none");
        api.Init(e);
        if (e->Test())
            return 1;
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        api.SetArgv(static_cast<int>(argv.size()), argv.data());
        api.Run(command, ui);
        int failed = api.Final(e);
        return failed ? failed : api.GetErrors();
    }

    // Runs "cmd" on a server that sends the given calls, then release;
    // Final's result (or the client's error count).
    int Drive(std::vector<std::pair<std::string, vxtest::VarList>> calls, ClientUser *ui)
    {
        server->SetCommand("cmd", [calls](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
            for (const auto &call : calls)
                c.Call(call.first, call.second);
            c.Release();
        });
        Error e;
        int failed = Run("cmd", {}, ui, &e);
        EXPECT_TRUE(server->WaitIdle(5000));
        return failed;
    }

    vxtest::TestFixture fixture;
    std::unique_ptr<vxtest::TestServer> server;
};

} // namespace recvtest
