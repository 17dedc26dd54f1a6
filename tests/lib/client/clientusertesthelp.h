// Fixture pieces of the ClientUser tests: a temporary directory with its own
// registry store, environment file and temporary directory, no diff, merge,
// editor or pager settings from the user, standard input from a file, and a
// ClientUser that records the programs it would run instead of running them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "tests/envguard.h"

namespace cutest {

using EnvGuard = vxtest::EnvGuard;

// Standard input (descriptor 0) reads a file with the given content while the
// object lives.
class StdinFrom {
public:
    StdinFrom(const std::string &dir, const std::string &content)
    {
        path_ = dir + "/stdin-" + std::to_string(counter_++);
        std::ofstream(path_, std::ios::binary) << content;
        saved_ = dup(0);
        int fd = open(path_.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
    }
    ~StdinFrom()
    {
        dup2(saved_, 0);
        close(saved_);
    }
    // Bytes left unread on standard input.
    std::string Rest()
    {
        std::string rest;
        char c;
        while (read(0, &c, 1) == 1)
            rest += c;
        return rest;
    }

private:
    static inline int counter_ = 0;
    std::string path_;
    int saved_;
};

// The variables every lookup of a ClientUser may read, cleared for each test.
inline const char *const kUserSettings[] = {
    "ZQEDITOR", "EDITOR", "SHELL", "ZQDIFF", "DIFF", "ZQDIFFUNICODE", "ZQMERGE", "MERGE",
    "ZQMERGEUNICODE", "ZQPAGER", "PAGER", "ZQUSEBROWSER", "ZQCONFIG",
    "ZQDIFF.txt", "DIFF.txt", "ZQDIFFUNICODE.txt", "ZQMERGE.txt", "MERGE.txt", "ZQMERGEUNICODE.txt",
};

class ClientUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-cu-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        env_.Set("VESSIX_REGISTRY_DIR", root_ + "/registry");
        env_.Set("ZQENVIRO", root_ + "/enviro");
        env_.Set("TMPDIR", root_);
        env_.Set("TEMP", root_);
        env_.Unset("TMP");
        for (const char *name : kUserSettings)
            env_.Unset(name);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // A fresh store, so that settings made with env_ are seen.
    EnvironmentStore *Store()
    {
        store_ = std::make_unique<EnvironmentStore>();
        return store_.get();
    }

    std::string WriteFile(const std::string &name, const std::string &content)
    {
        std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    std::unique_ptr<FileSys> MakeFile(int type, const std::string &path, int charset = 0)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->SetPath(StrPtr(path.c_str()));
        f->contentCharSet = charset;
        return f;
    }

    std::string root_;
    EnvGuard env_;
    std::unique_ptr<EnvironmentStore> store_;
};

// One program run that RunCommand would have started.
struct Run {
    std::vector<std::string> args;
    std::string pager;  // empty: none
};

// Records RunCommand instead of running, and can stand for the current
// server message's variables.
class RecordingUser : public ClientUser {
public:
    using ClientUser::ClientUser;

    void RunCommand(const StrArray &args, const char *pager, Error *) override
    {
        Run run;
        for (int i = 0; i < args.Count(); ++i)
            run.args.emplace_back(args.Get(i)->Text(), static_cast<size_t>(args.Get(i)->Length()));
        run.pager = pager ? pager : "";
        runs.push_back(run);
    }
    StrDict *MessageVars() override { return haveMessage ? &message : ClientUser::MessageVars(); }

    std::vector<Run> runs;
    StrBufDict message;
    bool haveMessage = false;
};

inline std::string Joined(const std::vector<std::string> &args)
{
    std::string out;
    for (const auto &a : args)
        out += "[" + a + "]";
    return out;
}

} // namespace cutest
