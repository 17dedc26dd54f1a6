// The non-root pass of the tests (tests/nonroot.sh) runs them as a user
// without capabilities: VX_TEST_KEEPER names a copy of the keeper that holds
// CAP_SYS_ADMIN, and every test takes the fanotify group from it, as the
// program does. Each test program that the pass runs includes it.
//
// Each test gets a keeper of its own, in a folder of its own, as each program
// has: a keeper reads the sync root registrations of the store it was started
// with (a test's VESSIX_SYNCROOT_DIR), and marks nothing beneath a root
// registered elsewhere. At the test's end its engine shuts down and the
// folder goes, which ends the keeper.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/cloudfiles.h"

namespace vxtest {

// The folder of the running test's keeper; empty when there is none.
inline std::string &TestKeeperFolder()
{
    static std::string folder;
    return folder;
}

// Ends the test's keeper, if any: its engine shuts down and its folder goes.
inline void EndTestKeeper()
{
    if (TestKeeperFolder().empty())
        return;
    plat::CfShutdownEngine();
    std::error_code ec;
    std::filesystem::remove_all(TestKeeperFolder(), ec);
    TestKeeperFolder().clear();
}

// Gives the test a keeper of its own (when the pass names one), started at
// its first use with the test's registrations. A test that makes its world
// again with another store calls it again.
inline void RenewTestKeeper()
{
    EndTestKeeper();
    const char *keeper = std::getenv("VX_TEST_KEEPER");
    if (!keeper || !*keeper)
        return;
    static std::atomic<unsigned> count{0};
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    TestKeeperFolder() = std::string(run && *run ? run : "/tmp") + "/vx-test-keeper-" + std::to_string(getpid()) +
                         "-" + std::to_string(++count);
    plat::SetCfGroupKeeper(keeper, TestKeeperFolder());
}

class TestKeeperListener : public ::testing::EmptyTestEventListener {
    // A child entry runs beside its parent test, which holds the keeper.
    static bool Wanted(const ::testing::TestInfo &info)
    {
        return !std::string(info.test_suite_name()).ends_with("ChildEntry");
    }
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        if (Wanted(info))
            RenewTestKeeper();
    }
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        if (Wanted(info))
            EndTestKeeper();
    }
};

inline const bool kTestKeeperListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestKeeperListener);
    return true;
}();

}  // namespace vxtest
