// A temporary world for provider tests: a sync-root store, a folder for
// client roots, and the provider's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/provider/providerlog.h"
#include "envguard.h"
#include "platform/text.h"

namespace providertest {

struct LogLine {
    int severity;
    std::string label;
    std::string text;
};

inline std::mutex &LogMutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<LogLine> &Captured()
{
    static std::vector<LogLine> lines;
    return lines;
}
inline void CaptureLog(int severity, const std::string &label, const std::string &text)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    Captured().push_back({severity, label, text});
}

// A new folder below TMPDIR (or /tmp) named after prefix and a random part;
// empty when it cannot be made.
inline std::string MakeTempFolder(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

// Removes the folder with everything below it, read-only entries included.
inline void RemoveTree(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", path.c_str(), nullptr);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
}

class ProviderWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = MakeTempFolder("vx-provider");
        ASSERT_FALSE(base_.empty());
        env_.Set("VESSIX_SYNCROOT_DIR", base_ + "/store");
        {
            std::lock_guard<std::mutex> lock(LogMutex());
            Captured().clear();
        }
        provider_log::SetSink(&CaptureLog);
    }
    void TearDown() override
    {
        provider_log::SetSink(nullptr);
        RemoveTree(base_);
    }

    std::u16string Wide(const std::string &posix) { return plat::Utf8ToUtf16Lenient(posix); }

    // The captured lines whose text contains part.
    std::vector<LogLine> LinesWith(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        std::vector<LogLine> out;
        for (auto &l : Captured())
            if (l.text.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }

    vxtest::EnvGuard env_;
    std::string base_;
};

}  // namespace providertest
