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
#include "tempfolder.h"
#include "platform/text.h"

namespace providertest {

// Before each test a fresh folder is made and the list emptied, and only then does CaptureLog
// become the log's sink. Lines are appended under one mutex, and LinesWith searches under the same
// one. TearDown detaches the sink before deleting the folder.
struct LogLine {
    int severity;
    std::string label;
    std::string text;
};

// A static local of an inline function is one object for the whole program, so all source files
// including this header share this mutex.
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

using vxtemp::MakeTempFolder;
using vxtemp::RemoveTree;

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
        // Matches are copied out, so the result stays valid once the lock is released and more
        // lines arrive. An empty part matches every line.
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
