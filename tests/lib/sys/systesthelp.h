// Fixture pieces shared by the sys tests: a temporary directory per test, a
// registry store inside it, and environment variables restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/registry.h"
#include "tests/envguard.h"

namespace systest {

using EnvGuard = vxtest::EnvGuard;

inline void QuietReports(plat::RegistryProblem, const std::string &) {}

// A temporary directory, the registry store inside it, drive C: left at its
// default, no USERPROFILE, and the working directory restored afterwards.
class SysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-sys-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        env_.Set("VESSIX_REGISTRY_DIR", root_ + "/registry");
        env_.Unset("VESSIX_DRIVE_C");
        env_.Unset("USERPROFILE");
        env_.Unset("PWD");
        plat::SetRegistryReportHook(QuietReports);
    }
    void TearDown() override
    {
        plat::SetRegistryReportHook(nullptr);
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    std::string root_;
    std::string cwd_;
    EnvGuard env_;
};

}  // namespace systest
