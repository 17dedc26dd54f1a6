/*
 * Installs packages into a temporary store and checks what listing, process identity, asynchronous
 * removal and replacement make of them; version parsing and named pipe queries follow. Install
 * reads each package back from the store, so tests compare what was stored and not what was passed
 * in. Finish polls a removal until it ends, and a hook can make that removal stall or fail. The
 * hook and the executable override are process-wide, so TearDown resets both before it deletes the
 * files.
 */
#include "platform/package.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "envguard.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace package_test {

namespace fs = std::filesystem;

// A temporary package store with a folder of files to install from: a copy of
// the system's sleep program, which lets a test run a process "from" a package.
class PackageStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vx-package-XXXXXX";
        root_ = mkdtemp(pattern);
        // Only the path is set. The directory itself is left uncreated, because the first test
        // lists the packages of a store that does not exist yet.
        store_ = root_ + "/store";
        source_ = root_ + "/source";
        fs::create_directories(source_ + "/bin");
        fs::copy_file("/bin/sleep", source_ + "/bin/sleep");
        env_.Set("VESSIX_PACKAGE_DIR", store_);
    }
    void TearDown() override
    {
        // The hook and the override would otherwise carry over into the next test in the same
        // process.
        plat::SetPackageRemovalHook(nullptr);
        plat::SetCurrentExecutableForTest("");
        fs::remove_all(root_);
    }

    // fullName stays empty, so it is derived from the other fields unless a test sets it. The
    // executable is a path relative to the package and matches the copy made in SetUp.
    plat::Package Make(const std::u16string &name, const std::u16string &publisher, plat::PackageVersion version,
                       bool bundle = false)
    {
        plat::Package p;
        p.name = name;
        p.publisher = publisher;
        p.version = version;
        p.isBundle = bundle;
        p.executable = "bin/sleep";
        return p;
    }

    // Installs and returns the package as the store lists it.
    plat::Package Install(const plat::Package &p)
    {
        // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not
        // compile in a function that returns one. After a failure the caller gets whatever the
        // lookup left in the package.
        EXPECT_TRUE(plat::InstallPackage(p, source_, false)) << plat::GetLastError();
        // Mirrors the naming to find the package again: name, version and publisher give
        // Vessix_2026.1.0.5_x64__ followed by the publisher id.
        const std::u16string fullName =
            p.fullName.empty() ? plat::MakePackageFullName(p.name, p.version, p.publisher) : p.fullName;
        plat::Package installed;
        EXPECT_TRUE(plat::FindPackage(fullName, installed));
        return installed;
    }

    // Waits at most 500 times 10 ms, about five seconds. A removal that never ends comes back as
    // Started, so the caller's comparison fails instead of the test hanging.
    static plat::AsyncStatus Finish(const std::shared_ptr<plat::PackageRemoval> &removal)
    {
        for (int i = 0; i < 500 && removal->Status() == plat::AsyncStatus::Started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return removal->Status();
    }

    vxtest::EnvGuard env_;
    std::string root_;
    std::string store_;
    std::string source_;
};

TEST_F(PackageStore, InstallListsTheManifestAndCopiesTheFiles)
{
    EXPECT_EQ(plat::PackageStoreDirectory(), store_);
    std::vector<plat::Package> none;
    // Must run before the first install: a missing store counts as an empty one, not as an error.
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN, none));  // no store yet: nothing installed
    EXPECT_TRUE(none.empty());

    const plat::Package p = Install(Make(u"Vessix", u"CN=Vantorix", {2026, 1, 0, 5}));
    EXPECT_EQ(p.familyName, u"Vessix_" + plat::PackagePublisherId(u"CN=Vantorix"));
    EXPECT_EQ(p.fullName, u"Vessix_2026.1.0.5_x64__" + plat::PackagePublisherId(u"CN=Vantorix"));
    EXPECT_EQ(p.publisher, u"CN=Vantorix");
    // The full name doubles as the directory name, which is why names with separators or dots are
    // refused in a later test.
    EXPECT_EQ(p.installDir, store_ + "/" + plat::Utf16ToUtf8Lenient(p.fullName));
    EXPECT_TRUE(fs::is_regular_file(p.installDir + "/bin/sleep"));
    EXPECT_EQ(p.version.major, 2026);
    EXPECT_EQ(p.version.revision, 5);

    // The publisher id is stable and tells publishers apart.
    EXPECT_EQ(plat::PackagePublisherId(u"CN=Vantorix").size(), 13u);
    EXPECT_NE(plat::PackagePublisherId(u"CN=Vantorix"), plat::PackagePublisherId(u"CN=Other"));

    // Installing the same full name again needs the replace flag.
    EXPECT_FALSE(plat::InstallPackage(Make(u"Vessix", u"CN=Vantorix", {2026, 1, 0, 5}), source_, false));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
}

TEST_F(PackageStore, ListingFiltersByTypeAndOrdersByFullName)
{
    // Installed out of order, so the sorted result cannot simply be the order of installation.
    // Alpha is the only bundle.
    Install(Make(u"Zeta", u"P", {1, 0, 0, 0}));
    Install(Make(u"Alpha", u"P", {1, 0, 0, 0}, true));
    Install(Make(u"Mid", u"P", {1, 0, 0, 0}));

    std::vector<plat::Package> all;
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN | plat::PACKAGE_TYPES_BUNDLE, all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, u"Alpha");
    EXPECT_EQ(all[1].name, u"Mid");
    EXPECT_EQ(all[2].name, u"Zeta");

    std::vector<plat::Package> bundles;
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_BUNDLE, bundles));
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_TRUE(bundles[0].isBundle);

    // A damaged manifest is skipped, not fatal to the listing.
    std::ofstream(store_ + "/broken.manifest") << "not a manifest\n";
    // The vector still holds three entries from the first listing. A size of 3 therefore also
    // shows that a listing replaces the content instead of adding to it.
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN | plat::PACKAGE_TYPES_BUNDLE, all));
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(PackageStore, RefusesNamesThatCannotBeStored)
{
    // An empty fullName leaves the name to be derived, so that in those rows the publisher or the
    // executable is the only thing wrong.
    struct Case {
        const char *what;
        std::u16string fullName;
        std::u16string publisher;
        std::string executable;
    };
    const Case cases[] = {
        {"full name leaving the store", u"../escape", u"P", "bin/sleep"},
        {"full name with a separator", u"a/b", u"P", "bin/sleep"},
        {"full name of dots", u"..", u"P", "bin/sleep"},
        {"publisher with a line break", u"", u"P\nname=Other", "bin/sleep"},
        {"executable outside the package", u"", u"P", "../bin/sleep"},
        {"absolute executable", u"", u"P", "/bin/sleep"},
        {"missing executable", u"", u"P", "bin/none"},
    };
    for (const Case &c : cases) {
        plat::Package p = Make(u"Pkg", c.publisher, {1, 0, 0, 0});
        p.fullName = c.fullName;
        p.executable = c.executable;
        EXPECT_FALSE(plat::InstallPackage(p, source_, false)) << c.what;
    }
    // A refused install must leave nothing behind, neither an entry in the listing nor files.
    std::vector<plat::Package> all;
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN | plat::PACKAGE_TYPES_BUNDLE, all));
    EXPECT_TRUE(all.empty());
    // From the store directory, "../escape" would lead to root_/escape, right beside the store.
    EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(PackageStore, ProcessIdentityFollowsTheExecutable)
{
    const plat::Package p = Install(Make(u"Vessix", u"CN=Vantorix", {1, 2, 3, 4}));
    int pid = 0;
    // Runs the installed copy of sleep for 30 seconds, which keeps the process alive for the
    // identity checks and for the removal below.
    ASSERT_TRUE(plat::ActivatePackage(p.fullName, {"30"}, &pid));
    ASSERT_GT(pid, 0);
    std::u16string family;
    // The family is found from the program file of the process, which lies in the package's
    // installation directory.
    EXPECT_TRUE(plat::GetPackageFamilyNameOfProcess(pid, family)) << plat::GetLastError();
    EXPECT_EQ(family, p.familyName);

    // The test program itself runs from no package.
    EXPECT_FALSE(plat::HasPackageIdentity());
    EXPECT_FALSE(plat::GetCurrentPackageFamilyName(family));
    EXPECT_EQ(plat::GetLastError(), plat::APPMODEL_ERROR_NO_PACKAGE);
    // Makes this process pass for one started from the package. It is undone right after the
    // check, before the package is removed.
    plat::SetCurrentExecutableForTest(p.installDir + "/bin/sleep");
    EXPECT_TRUE(plat::GetCurrentPackageFamilyName(family));
    EXPECT_EQ(family, p.familyName);
    plat::SetCurrentExecutableForTest("");

    // Removal ends the running process and deletes the package.
    plat::ProcessHandle running;
    // Opened while the process still runs, so that its end can be observed after the removal has
    // stopped it.
    ASSERT_TRUE(plat::OpenProcessForWait(pid, running));
    auto removal = plat::RemovePackageAsync(p.fullName);
    EXPECT_EQ(Finish(removal), plat::AsyncStatus::Completed);
    EXPECT_EQ(removal->Result().extendedErrorCode, 0);
    // sleep would run for 30 seconds, so ending within 5 shows that the removal stopped it.
    EXPECT_EQ(running.Wait(5000), plat::WAIT_OBJECT_0);
    EXPECT_FALSE(fs::exists(p.installDir));
    plat::Package gone;
    EXPECT_FALSE(plat::FindPackage(p.fullName, gone));
    EXPECT_FALSE(plat::GetPackageFamilyNameOfProcess(pid, family));
}

TEST_F(PackageStore, RemovalOutcomes)
{
    // Unknown package: an error result with the deployment code.
    auto unknown = plat::RemovePackageAsync(u"Nothing_1.0.0.0_x64__abc");
    EXPECT_EQ(Finish(unknown), plat::AsyncStatus::Error);
    // The code is stored signed, and 0x80073CF1 has the top bit set, so it is negative there. The
    // cast allows a comparison with the usual hexadecimal form.
    EXPECT_EQ(static_cast<uint32_t>(unknown->Result().extendedErrorCode), 0x80073CF1u);

    const plat::Package p = Install(Make(u"Vessix", u"P", {1, 0, 0, 0}));
    // A stalled removal stays in Started until it is cancelled, which gives the test a fixed point
    // at which to call Cancel.
    plat::SetPackageRemovalHook([](const std::u16string &) {
        plat::PackageRemovalFault fault;
        fault.stall = true;
        return fault;
    });
    auto stalled = plat::RemovePackageAsync(p.fullName);
    // Gives a removal that ignored the stall time to finish and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stalled->Status(), plat::AsyncStatus::Started);
    plat::AsyncStatus seen = plat::AsyncStatus::Started;
    // The handler writes to a local variable, which stays alive because Finish waits for the end.
    // seen is read straight afterwards, so the handler must have run by the time the status
    // changes.
    stalled->SetCompleted([&seen](plat::AsyncStatus s) { seen = s; });
    stalled->Cancel();
    EXPECT_EQ(Finish(stalled), plat::AsyncStatus::Canceled);
    EXPECT_EQ(seen, plat::AsyncStatus::Canceled);
    EXPECT_TRUE(fs::exists(p.installDir));  // nothing removed

    // Replaces the stalling hook with one that does not stall but reports an error code and a
    // text. The package is still installed, because the cancelled removal left it alone.
    plat::SetPackageRemovalHook([](const std::u16string &) {
        return plat::PackageRemovalFault{false, static_cast<int32_t>(0x80073D02), u"in use"};
    });
    auto failed = plat::RemovePackageAsync(p.fullName);
    EXPECT_EQ(Finish(failed), plat::AsyncStatus::Error);
    EXPECT_EQ(failed->Result().errorText, u"in use");
    EXPECT_TRUE(fs::exists(p.installDir));

    // A handler set after the end runs at once.
    bool called = false;
    failed->SetCompleted([&called](plat::AsyncStatus s) { called = s == plat::AsyncStatus::Error; });
    // Read without waiting, so the handler has to run inside SetCompleted itself.
    EXPECT_TRUE(called);
}

TEST_F(PackageStore, ReplaceUpdatesTheFamily)
{
    const plat::Package old = Install(Make(u"Vessix", u"P", {1, 0, 0, 0}));
    ASSERT_TRUE(plat::InstallPackage(Make(u"Vessix", u"P", {1, 1, 0, 0}), source_, true));
    std::vector<plat::Package> all;
    ASSERT_TRUE(plat::FindPackagesForUser(plat::PACKAGE_TYPES_MAIN, all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].version.minor, 1);
    EXPECT_FALSE(fs::exists(old.installDir));
}

TEST(PackageVersionText, Parses)
{
    plat::PackageVersion v;
    EXPECT_TRUE(plat::ParsePackageVersion("2026.1.0.5", v));
    EXPECT_EQ(v.major, 2026);
    EXPECT_EQ(v.revision, 5);
    // Exactly four non-empty decimal numbers are accepted, each at most 65535, the limit of 16
    // bits, so 65536 is refused. The trailing blank shows that the whole text has to be used up.
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.65536", "1..2.3", "a.b.c.d", "1.2.3.4 "})
        EXPECT_FALSE(plat::ParsePackageVersion(bad, v)) << bad;
}

TEST(NamedPipeServerQueries, ServerProcessAndPresence)
{
    char pattern[] = "/tmp/vx-pipes-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    vxtest::EnvGuard env;
    // Pipes live in a directory of the test's own, so a server elsewhere on the machine cannot
    // answer for this name.
    env.Set("VESSIX_PIPE_DIR", dir);
    const char name[] = "\\\\.\\pipe\\local\\PresenceTest";

    // With no server the answer is "not found" at once, not a timeout.
    EXPECT_FALSE(plat::WaitNamedPipe(name, 0));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    plat::NamedPipe *server = plat::CreateNamedPipe(name, {});
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(plat::WaitNamedPipe(name, 0));
    // Asking does not take the server's only instance.
    EXPECT_TRUE(plat::WaitNamedPipe(name, 0));
    plat::NamedPipe *client = plat::OpenNamedPipe(name);
    ASSERT_NE(client, nullptr);
    uint32_t pid = 0;
    // Both ends are in this process, so the server's id is our own. Only the client end can ask;
    // the same call on the server end fails below.
    EXPECT_TRUE(plat::GetNamedPipeServerProcessId(client, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(plat::GetNamedPipeServerProcessId(server, &pid));
    plat::CloseNamedPipe(client);
    plat::CloseNamedPipe(server);

    // Closing the server makes the name unknown again, with the same error as before it was
    // created.
    EXPECT_FALSE(plat::WaitNamedPipe(name, 0));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    std::filesystem::remove_all(dir);
}

}  // namespace package_test
