// The non-root pass of the tests (tests/nonroot.sh) runs them as a user
// without capabilities: VX_TEST_KEEPER_DIR names the folder of a keeper
// service that root started for the pass, and every test takes the fanotify
// group from it, as the program does. Each test program that the pass runs
// includes it.
//
// The keeper serves every test of the pass, as the machine's keeper serves
// every program: each test's program registers its roots with it. At the
// test's end its engine shuts down; the keeper runs on.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/cloudfiles.h"

namespace vxtest {

// Whether the running test uses the pass's keeper.
inline bool &TestKeeperInUse()
{
    static bool inUse = false;
    return inUse;
}

// Ends the test's use of the keeper, if any: its engine shuts down.
inline void EndTestKeeper()
{
    if (!TestKeeperInUse())
        return;
    plat::CfShutdownEngine();
    TestKeeperInUse() = false;
}

// Gives the test the pass's keeper (when the pass names one), reached at its
// first use. A test that makes its world again with another store calls it
// again.
inline void RenewTestKeeper()
{
    EndTestKeeper();
    const char *folder = std::getenv("VX_TEST_KEEPER_DIR");
    if (!folder || !*folder)
        return;
    TestKeeperInUse() = true;
    plat::SetCfGroupKeeper("", folder);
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
