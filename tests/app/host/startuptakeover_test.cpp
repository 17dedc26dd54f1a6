// Two copies of the program staged into a temporary package store under two
// publishers, started from there: the start-up decision between them, end to
// end, over the real pipe, guard and package store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "envguard.h"
#include "ipckeys.h"
#include "platform/error.h"
#include "platform/package.h"
#include "platform/process.h"

namespace startuptakeover_test {

namespace fs = std::filesystem;

// A staged copy started from its package, with its standard output read.
class StagedRun {
public:
    StagedRun(const plat::Package &package, const char *mode)
    {
        int childOut;
        EXPECT_TRUE(plat::CreatePipe(fromChild_, childOut));
        plat::SpawnOptions options;
        options.argv = {package.installDir + "/" + package.executable, mode};
        options.stdoutFd = childOut;
        EXPECT_TRUE(plat::SpawnProcess(options, process_)) << plat::GetLastError();
        plat::ClosePipe(childOut);
    }
    ~StagedRun()
    {
        if (process_.IsValid() && process_.Wait(0) != plat::WAIT_OBJECT_0) {
            process_.Terminate(9);
            process_.Wait(10000);
        }
        process_.Close();
        plat::ClosePipe(fromChild_);
    }

    // Reads until a line equal to `line` arrived (true) or the output ended or
    // the time ran out (false).
    bool WaitFor(const std::string &line, int seconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (output_.find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            bool readable = false, unused = false;
            if (!plat::WaitPipes(fromChild_, -1, 200, &readable, &unused))
                return false;
            if (!readable)
                continue;
            char buffer[512];
            const int n = plat::ReadPipe(fromChild_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // The exit code once the copy has ended, or -1.
    int ExitCode(uint32_t waitMs)
    {
        uint32_t code = 0;
        if (process_.Wait(waitMs) != plat::WAIT_OBJECT_0 || !process_.GetExitCode(&code))
            return -1;
        return static_cast<int>(code);
    }

    const std::string &Output() const { return output_; }

private:
    plat::ProcessHandle process_;
    int fromChild_ = -1;
    std::string output_;
};

class StagedCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vx-staged-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/source/vessix");
        fs::copy_file(std::string(VX_TEST_BINARY_DIR) + "/host_stagedcopy", root_ + "/source/vessix/vessix");
        // Everything the copies share lives in the test's folder: the guard
        // (under HOME), the pipe, the store and the settings.
        env_.Set("HOME", root_ + "/home");
        env_.Set("TMPDIR", root_ + "/tmp");
        env_.Set("VESSIX_PACKAGE_DIR", root_ + "/store");
        env_.Set("VESSIX_PIPE_DIR", root_ + "/pipes");
        env_.Set("VESSIX_REGISTRY_DIR", root_ + "/registry");
        env_.Set("QT_QPA_PLATFORM", "offscreen");
        older_ = Stage(u"CN=Vantorix Old", {1, 0, 0, 0});
        newer_ = Stage(u"CN=Vantorix New", {2, 0, 0, 0});
    }
    void TearDown() override
    {
        hosttest::RemoveKernelObjectsOf(root_ + "/tmp");
        fs::remove_all(root_);
    }

    plat::Package Stage(const std::u16string &publisher, plat::PackageVersion version)
    {
        plat::Package p;
        p.name = u"Vessix";
        p.publisher = publisher;
        p.version = version;
        p.executable = "vessix/vessix";
        p.fullName = plat::MakePackageFullName(p.name, version, publisher);
        EXPECT_TRUE(plat::InstallPackage(p, root_ + "/source", false)) << plat::GetLastError();
        plat::Package installed;
        EXPECT_TRUE(plat::FindPackage(p.fullName, installed));
        return installed;
    }

    vxtest::EnvGuard env_;
    std::string root_;
    plat::Package older_;
    plat::Package newer_;
};

TEST_F(StagedCopies, NewerCopyShutsTheOlderDownRemovesItAndTakesOver)
{
    StagedRun running(older_, "serve");
    ASSERT_TRUE(running.WaitFor("serve:ready")) << running.Output();

    StagedRun starting(newer_, "start");
    EXPECT_TRUE(starting.WaitFor("start:owner")) << starting.Output();
    EXPECT_NE(starting.Output().find("box:Vessix - Previous Copy Detected\n"), std::string::npos);
    EXPECT_EQ(starting.Output().find("box:Vessix - Removal Failed"), std::string::npos) << starting.Output();
    EXPECT_EQ(starting.ExitCode(10000), 0);

    // The older copy ended through its own shut-down (it said goodbye), before
    // its package went.
    EXPECT_TRUE(running.WaitFor("serve:bye", 5)) << running.Output();
    EXPECT_EQ(running.ExitCode(10000), 0);
    plat::Package gone;
    EXPECT_FALSE(plat::FindPackage(older_.fullName, gone));
    EXPECT_FALSE(fs::exists(older_.installDir));
    EXPECT_TRUE(fs::exists(newer_.installDir));
}

TEST_F(StagedCopies, OlderCopyClosesBesideARunningNewerOne)
{
    StagedRun running(newer_, "serve");
    ASSERT_TRUE(running.WaitFor("serve:ready")) << running.Output();

    StagedRun starting(older_, "start");
    EXPECT_TRUE(starting.WaitFor("start:exit")) << starting.Output();
    EXPECT_NE(starting.Output().find("box:Vessix - Newer Copy Installed\n"), std::string::npos) << starting.Output();
    EXPECT_EQ(starting.ExitCode(10000), 1);

    // Nothing was removed or shut down.
    EXPECT_EQ(running.ExitCode(0), -1);
    plat::Package still;
    EXPECT_TRUE(plat::FindPackage(older_.fullName, still));
    EXPECT_TRUE(plat::FindPackage(newer_.fullName, still));
}

}  // namespace startuptakeover_test
