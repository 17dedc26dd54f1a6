// Pieces shared by the output handler tests: a progress indicator and a client
// user that record every call they get.
#pragma once

#include "lib/client/clientprogress.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/client/client.h"
#include "lib/sys/filesys.h"
#include "server/testserver.h"
#include "tests/envguard.h"

namespace outputtest {

// Every call as one line: "desc <text> <units>", "total <n>", "update <n>",
// "done <how>", "deleted". Lines go to a shared log so they outlive the object.
class RecordingProgress : public ClientProgress {
public:
    explicit RecordingProgress(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~RecordingProgress() override { log->push_back("deleted"); }

    void Description(const StrPtr &description, int units) override
    {
        log->push_back("desc " + std::string(description.Text(), description.ULength()) + " " +
                       std::to_string(units));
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

// A ClientUser that records what the handlers hand it, one line per call.
// The output forms record the second operation of each pair (the one
// subclasses override), so a handler calling either form is seen.
class RecordingUser : public ClientUser {
public:
    std::vector<std::string> events;
    std::shared_ptr<std::vector<std::string>> progressLog = std::make_shared<std::vector<std::string>>();
    // Answer of InputData, and an error it raises when set.
    std::string input;
    bool inputFails = false;
    // What Edit writes over the form (nullopt: the form is left as it is).
    std::optional<std::string> editTo;
    // Which progress kinds get an indicator.
    bool giveProgress = true;
    // OutputStatPartial takes the record when set.
    bool takePartial = false;
    // The file Edit was given, and its content then.
    std::string editedPath;
    std::string editedContent;

    void HandleError(Error *err) override
    {
        StrBuf text;
        err->Fmt(&text);
        events.push_back("error " + std::string(Error::SeverityName(err->GetSeverity())) + " " +
                         std::string(text.Text(), text.ULength()));
    }
    void Message(Error *err) override
    {
        StrBuf text;
        err->Fmt(&text);
        events.push_back("message " + std::string(Error::SeverityName(err->GetSeverity())) + " " +
                         std::string(text.Text(), text.ULength()));
    }
    void OutputError(const char *text) override { events.push_back(std::string("outerror ") + text); }
    void OutputInfo(char level, const char *text) override
    {
        events.push_back(std::string("info ") + level + " " + text);
    }
    void OutputText(const char *data, int length) override
    {
        events.push_back("text " + std::string(data, length));
    }
    void OutputBinary(const char *data, int length) override
    {
        events.push_back("binary " + std::string(data, length));
    }
    void OutputStat(StrDict *record) override { events.push_back("stat " + Record(record)); }
    int OutputStatPartial(StrDict *record) override
    {
        events.push_back("partial " + Record(record));
        return takePartial;
    }
    void InputData(StrBuf *data, Error *e) override
    {
        events.push_back("input");
        data->Set(input.c_str(), static_cast<int>(input.size()));
        if (inputFails)
            e->Set(ErrorId { ErrorId::MakeCode(E_FAILED, 0, 8, 990, 0), "No input here." });
    }
    void ErrorPause(const char *text, Error *e) override
    {
        (void)e;
        events.push_back(std::string("pause ") + text);
    }
    void HandleUrl(const StrPtr *url) override
    {
        events.push_back("url " + std::string(url->Text(), url->ULength()));
        ClientUser::HandleUrl(url);
    }
    void Edit(FileSys *file, Error *e) override;
    ClientProgress *CreateProgress(int type) override
    {
        events.push_back("progress " + std::to_string(type));
        return giveProgress ? new RecordingProgress(progressLog) : nullptr;
    }

    // The variables of a record as "name=value" joined by blanks, without
    // "func".
    static std::string Record(StrDict *record)
    {
        std::string out;
        StrPtr var, val;
        for (int i = 0; record && record->GetVar(i, var, val); ++i) {
            if (var == "func")
                continue;
            if (!out.empty())
                out += " ";
            out += std::string(var.Text(), var.ULength()) + "=" + std::string(val.Text(), val.ULength());
        }
        return out;
    }
};

// Records the form as the editor sees it, then writes editTo over it.
inline void RecordingUser::Edit(FileSys *file, Error *e)
{
    editedPath = file->Path()->Text();
    StrBuf content;
    Error readError;
    std::unique_ptr<FileSys> raw(FileSys::Create(FST_BINARY));
    raw->SetPath(*file->Path());
    raw->ReadAll(&content, &readError);
    editedContent.assign(content.Text(), content.ULength());
    events.push_back("edit");
    if (editTo) {
        raw->WriteAll(StrPtr(editTo->data(), static_cast<int>(editTo->size())), e);
    }
}

using EnvGuard = vxtest::EnvGuard;

// A test server on loopback and a client environment in a temporary
// directory: tickets, trust, enviro file and registry there, standard input
// from /dev/null, no browser.
class ServerTest : public ::testing::Test {
protected:
    using Command = vxtest::TestServer::CommandHandler;

    void SetUp() override
    {
        char templ[] = "/tmp/vx-output-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root = templ;
        env.Set("ZQTICKETS", root + "/tickets.txt");
        env.Set("ZQTRUST", root + "/trust.txt");
        env.Set("ZQENVIRO", root + "/enviro.txt");
        env.Set("VESSIX_REGISTRY_DIR", root + "/registry");
        env.Set("ZQUSEBROWSER", "false");
        env.Set("TEMP", root);
        for (const char *name : { "ZQCONFIG", "ZQCHARSET", "ZQPORT", "ZQUSER", "ZQCLIENT", "ZQPASSWD",
                                  "ZQEDITOR", "EDITOR", "VESSIX_CONSOLE_CP", "VESSIX_ACP" })
            env.Unset(name);
        savedStdin = dup(0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
    }
    void TearDown() override
    {
        server.Stop();
        if (savedStdin >= 0) {
            dup2(savedStdin, 0);
            close(savedStdin);
        }
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // Starts the server (once) and runs one command whose answer the
    // handler gives; returns Final's result.
    int Run(const std::string &name, Command handler, RecordingUser &ui, Error *finalError = nullptr)
    {
        if (!started) {
            EXPECT_TRUE(server.Start());
            started = true;
        }
        server.SetCommand(name, std::move(handler));
        Client client;
        client.SetPort(StrPtr(server.Address().c_str()));
        client.SetUser(StrPtr("tester"));
        client.SetClient(StrPtr("ws"));
        Error e;
        client.Init(&e);
        EXPECT_FALSE(e.Test());
        client.Run(name.c_str(), &ui);
        errors = client.GetErrors();
        fatals = client.GetFatals();
        Error fe;
        int result = client.Final(&fe);
        if (finalError)
            *finalError = fe;
        EXPECT_TRUE(server.WaitIdle(5000, ++connections));
        return result;
    }

    std::string root;
    EnvGuard env;
    vxtest::TestFixture fixture;
    vxtest::TestServer server { fixture };
    bool started = false;
    int connections = 0;
    int savedStdin = -1;
    int errors = 0;
    int fatals = 0;
};

} // namespace outputtest
