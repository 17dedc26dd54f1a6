// The non-root pass of the tests (tests/nonroot.sh) runs them as a user
// without capabilities: VX_TEST_KEEPER names a copy of the keeper that holds
// CAP_SYS_ADMIN, and every test takes the fanotify group from it, as the
// program does. Included once by each test program that the pass runs.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "platform/cloudfiles.h"

namespace vxtest {

class TestKeeperListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        // A child entry runs beside its parent test, which holds the keeper.
        const char *keeper = std::getenv("VX_TEST_KEEPER");
        if (keeper && *keeper && !std::string(info.test_suite_name()).ends_with("ChildEntry"))
            plat::SetCfGroupKeeper(keeper);
    }
};

inline const bool kTestKeeperListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestKeeperListener);
    return true;
}();

}  // namespace vxtest
