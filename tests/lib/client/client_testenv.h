// Fixture pieces for client tests: a temporary directory per test holding the
// registry store, the ticket, trust and environment files and a home
// directory; every client variable of the process environment unset (and
// restored afterwards); standard input from /dev/null so nothing waits on a
// prompt; and a ClientUser that records what a command reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "platform/registry.h"
#include "tests/envguard.h"

namespace clienttest {

using EnvGuard = vxtest::EnvGuard;

inline void QuietRegistry(plat::RegistryProblem, const std::string &) {}

// What a RecordingUser was told, in order.
struct Report {
    std::string kind;   // "error", "message", "info", "text", "outerror", "finished"
    int severity = 0;
    std::string text;
};

// A ClientUser that records instead of printing or prompting.
class RecordingUser : public ClientUser {
public:
    explicit RecordingUser(std::string name = "", std::vector<std::string> *finishOrder = nullptr)
        : name(std::move(name)), finishOrder(finishOrder)
    {
    }

    void HandleError(Error *err) override { Add("error", err); }
    void Message(Error *err) override { Add("message", err); }
    void OutputError(const char *text) override { reports.push_back({ "outerror", 0, text }); }
    void OutputInfo(char level, const char *text) override
    {
        reports.push_back({ "info", level, text });
    }
    void OutputText(const char *data, int length) override
    {
        reports.push_back({ "text", 0, std::string(data, length) });
    }
    void Finished() override
    {
        ++finished;
        if (finishOrder)
            finishOrder->push_back(name);
    }
    int ProgressIndicator() override { return progress; }

    // Every recorded text of a kind, joined by newlines.
    std::string All(const std::string &kind = "") const
    {
        std::string out;
        for (const Report &r : reports)
            if (kind.empty() || r.kind == kind)
                out += r.text + "\n";
        return out;
    }

    std::string name;
    std::vector<std::string> *finishOrder;
    std::vector<Report> reports;
    int finished = 0;
    int progress = 0;

private:
    void Add(const char *kind, Error *err)
    {
        StrBuf text;
        err->Fmt(&text, 0);
        reports.push_back({ kind, err->GetSeverity(), std::string(text.Text(), text.Length()) });
    }
};

// The formatted text of an error.
inline std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, 0);
    return std::string(out.Text(), out.Length());
}

// A temporary directory with the client's files and a clean environment.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-client-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root = templ;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        ASSERT_EQ(std::system(("mkdir -p '" + root + "/home'").c_str()), 0);

        env.Set("VESSIX_REGISTRY_DIR", root + "/registry");
        env.Set("USERPROFILE", root + "/home");
        env.Set("HOME", root + "/home");
        env.Set("ZQTICKETS", root + "/tickets.txt");
        env.Set("ZQTRUST", root + "/trust.txt");
        env.Set("ZQENVIRO", root + "/enviro.txt");
        env.Set("PWD", root);
        for (const char *name : { "ZQPORT", "ZQUSER", "ZQCLIENT", "ZQHOST", "ZQCHARSET", "ZQPASSWD",
                                  "ZQCONFIG", "ZQLANGUAGE", "ZQEXTENSIONS", "ZQZEROSYNC", "ZQIGNORE",
                                  "ZQINITROOT", "ZQCLIENTPATH", "ZQLOGINSSO", "ZQDEVEDOZ", "ZQEDITOR",
                                  "ZQDIFF", "ZQMERGE", "ZQPAGER", "VESSIX_DRIVE_C", "USERNAME" })
            env.Unset(name);
        plat::SetRegistryReportHook(QuietRegistry);
        if (!std::freopen("/dev/null", "r", stdin))
            FAIL() << "standard input";
    }

    void TearDown() override
    {
        plat::SetRegistryReportHook(nullptr);
        ASSERT_EQ(chdir(savedCwd.c_str()), 0);
        std::system(("rm -rf '" + root + "'").c_str());
    }

    void WriteFile(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string root;
    std::string savedCwd;
    EnvGuard env;
};

} // namespace clienttest
