/*
 * Checks how other installed copies of the application are dealt with: comparing versions,
 * scanning for foreign packages, removing them, asking the user first and raising a notice. A
 * fixture builds a temporary package store and makes the test program count as installed there, so
 * scans and removals work on that store. A hook injects failing and stalled removals, and a log
 * sink keeps messages with their function names. The dialogs block their caller, so a timer
 * started beforehand reads and answers them from within their event loop. The fixture changes
 * process-wide state and resets it in its teardown.
 */
#include "app/host/packageconflict.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/service/registrysettings.h"
#include "envguard.h"
#include "hostapp.h"
#include "platform/error.h"
#include "platform/package.h"
#include "platform/text.h"

namespace packageconflict_test {

namespace fs = std::filesystem;

// Collects the records of the application log with their function names.
class ConflictLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Entry {
        int severity;
        std::string function;
        std::string message;
    };
    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // logging.
    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Severity and message must match exactly; an empty function name accepts a record from any
    // function. It takes no lock itself, because Entries does and a std::mutex cannot be locked
    // twice by one thread.
    bool Has(int severity, const std::string &function, const std::string &message)
    {
        for (const Entry &e : Entries()) {
            if (e.severity == severity && e.message == message && (function.empty() || e.function == function))
                return true;
        }
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The cast is valid only for records of the application's logger. A record without a
        // source location has a null function name, which must not reach the std::string
        // constructor.
        const auto &record = static_cast<const AppLogRecord &>(msg);
        entries_.push_back({record.severity, msg.source.funcname ? msg.source.funcname : "",
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Entry> entries_;
};

// Converts package names for comparison with the UTF-8 log messages and for printing in failure
// output.
std::string Narrow(const std::u16string &text)
{
    return plat::Utf16ToUtf8Lenient(text);
}

// A temporary package store in which this test program counts as the
// installed copy "Vessix" of publisher CN=Self, version 2.0.0.0.
class ConflictStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vx-conflict-XXXXXX";
        root_ = mkdtemp(pattern);
        source_ = root_ + "/source";
        fs::create_directories(source_ + "/vessix");
        std::ofstream(source_ + "/vessix/vessix") << "program";
        // These variables have to be set before the first Install, which works on the store they
        // name.
        env_.Set("VESSIX_PACKAGE_DIR", root_ + "/store");
        env_.Set("VESSIX_REGISTRY_DIR", root_ + "/registry");
        env_.Set("VESSIX_PIPE_DIR", root_ + "/pipes");
        self_ = Install(u"Vessix", u"CN=Self", {2, 0, 0, 0});
        // The process is identified by the path of its executable. The installation folder is
        // known only once Install has returned, so this step has to follow it.
        plat::SetCurrentExecutableForTest(self_.installDir + "/vessix/vessix");
        sink_ = std::make_shared<ConflictLogSink>();
        // The application log is shared by the whole test program, so TearDown has to take this
        // same sink out again.
        AppLog().AddAppender(sink_);
        // A settings window of another test may have left a lower level.
        savedSeverity_ = AppLog().MaxSeverity();
        AppLog().SetMaxSeverity(LOG_DEBUG);
    }
    // The log, the executable path, the removal hook and the timings are all process-wide; left as
    // they are, they would change the tests that run afterwards. The folder goes last, after the
    // executable path has stopped pointing into it.
    void TearDown() override
    {
        AppLog().RemoveAppender(sink_.get());
        AppLog().SetMaxSeverity(savedSeverity_);
        plat::SetCurrentExecutableForTest("");
        plat::SetPackageRemovalHook(nullptr);
        PackageConflict::SetTimings({});
        fs::remove_all(root_);
    }

    // Installs a package built from source_ and returns the store's own record of it. The tests
    // need that record because its installation folder and family name are not filled in here.
    plat::Package Install(const std::u16string &name, const std::u16string &publisher, plat::PackageVersion version,
                          bool bundle = false)
    {
        plat::Package p;
        p.name = name;
        p.publisher = publisher;
        p.version = version;
        p.isBundle = bundle;
        p.executable = "vessix/vessix";
        p.fullName = plat::MakePackageFullName(name, version, publisher);
        if (bundle)  // a bundle's full name differs from its main package's
            p.fullName += u"_bundle";
        // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
        // After a failure the test goes on with whatever record the lookup left.
        EXPECT_TRUE(plat::InstallPackage(p, source_, false)) << plat::GetLastError();
        plat::Package installed;
        EXPECT_TRUE(plat::FindPackage(p.fullName, installed));
        return installed;
    }

    // Builds the record that a scan should report for p. The test states `newer` itself, so the
    // expectation does not repeat the version comparison being tested.
    static ForeignPackage Record(const plat::Package &p, bool newer)
    {
        return {p.fullName, p.familyName, p.publisher, FormatPackageVersion(p.version.major, p.version.minor,
                                                                            p.version.build, p.version.revision),
                p.isBundle, newer};
    }

    vxtest::EnvGuard env_;
    std::string root_;
    std::string source_;
    plat::Package self_;
    std::shared_ptr<ConflictLogSink> sink_;
    int savedSeverity_ = LOG_DEBUG;
};

// --- Versions -------------------------------------------------------------------

TEST(PackageVersions, TextAndOrder)
{
    EXPECT_EQ(FormatPackageVersion(2026, 1, 0, 5), u"2026.1.0.5");
    EXPECT_EQ(FormatPackageVersion(0, 0, 0, 0), u"0.0.0.0");
    EXPECT_EQ(FormatPackageVersion(65535, 65535, 65535, 65535), u"65535.65535.65535.65535");
    // Each part outranks every later one.
    struct Case {
        uint16_t lower[4];
        uint16_t higher[4];
    };
    const Case cases[] = {
        {{1, 0, 0, 65535}, {1, 0, 1, 0}},
        {{1, 0, 65535, 65535}, {1, 1, 0, 0}},
        {{1, 65535, 65535, 65535}, {2, 0, 0, 0}},
        {{0, 0, 0, 0}, {0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        EXPECT_LT(PackedPackageVersion(c.lower[0], c.lower[1], c.lower[2], c.lower[3]),
                  PackedPackageVersion(c.higher[0], c.higher[1], c.higher[2], c.higher[3]));
    }
    // Each part takes 16 bits with the major version on top, so 1, 2, 3 and 4 appear as four
    // groups of four hex digits.
    EXPECT_EQ(PackedPackageVersion(1, 2, 3, 4), 0x0001000200030004ull);
}

// --- The scan -------------------------------------------------------------------

TEST_F(ConflictStore, ScanKeepsOtherFamiliesOfTheSameName)
{
    Install(u"Vessix", u"CN=Self", {1, 0, 0, 0});      // this copy's family: not foreign
    Install(u"Other", u"CN=Old", {1, 0, 0, 0});        // another name: never foreign
    const plat::Package oldMain = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    // Main package and bundle belong to one family, and only the bundle is expected in the result.
    const plat::Package oldBundle = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0}, true);
    const plat::Package equal = Install(u"Vessix", u"CN=Equal", {2, 0, 0, 0});
    const plat::Package newer = Install(u"Vessix", u"CN=New", {2, 0, 0, 1});
    ASSERT_EQ(oldMain.familyName, oldBundle.familyName);

    const std::vector<ForeignPackage> found = PackageConflict::FindForeignInstalls();
    std::vector<ForeignPackage> expected = {Record(oldBundle, false), Record(equal, false), Record(newer, true)};
    // The scan reports in order of family name. Sorting the expected records spares the test from
    // knowing how the family names of these publishers compare.
    std::sort(expected.begin(), expected.end(),
              [](const ForeignPackage &a, const ForeignPackage &b) { return a.familyName < b.familyName; });
    // Fatal on purpose: the loop below uses one index for both lists.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].fullName, expected[i].fullName);
        EXPECT_EQ(found[i].familyName, expected[i].familyName);
        EXPECT_EQ(found[i].publisher, expected[i].publisher);
        EXPECT_EQ(found[i].versionText, expected[i].versionText);
        EXPECT_EQ(found[i].isBundle, expected[i].isBundle);
        EXPECT_EQ(found[i].isNewer, expected[i].isNewer) << Narrow(found[i].fullName);
    }
    EXPECT_EQ(GetCurrentPackageVersion(), u"2.0.0.0");
    EXPECT_EQ(GetOwnPackageFamilyName(), self_.familyName);

    const std::vector<ForeignPackage> older = FilterOlderForeignCopies(found);
    ASSERT_EQ(older.size(), 2u);
    EXPECT_FALSE(older[0].isNewer);
    EXPECT_FALSE(older[1].isNewer);
}

TEST_F(ConflictStore, ScanWithoutPackageIdentityFindsNothing)
{
    // A foreign copy is present, so an empty result below comes from the missing identity and not
    // from an empty store.
    Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    plat::SetCurrentExecutableForTest("/usr/bin/not-packaged");
    EXPECT_TRUE(PackageConflict::FindForeignInstalls().empty());
    EXPECT_TRUE(sink_->Has(LOG_ERROR, "PackageConflict::FindForeignInstalls",
                           "Foreign package scan failed: The process has no package identity."));
    // Without an identity, both queries return empty text.
    EXPECT_EQ(GetCurrentPackageVersion(), u"");
    EXPECT_EQ(GetOwnPackageFamilyName(), u"");
}

// --- Removal --------------------------------------------------------------------

TEST_F(ConflictStore, RemovalOrderPutsBundlesFirstAndSkipsTheirMainPackages)
{
    // These records are made up and nothing of theirs is installed: the call only arranges the
    // list it is given. A_main drops out because its family has a bundle, which takes the main
    // package along, while B_main stays because its family has none. Bundles keep their order
    // among themselves.
    const std::vector<ForeignPackage> list = {
        {u"A_main", u"A", u"p", u"1.0.0.0", false, false},
        {u"B_main", u"B", u"p", u"1.0.0.0", false, false},
        {u"A_bundle", u"A", u"p", u"1.0.0.0", true, false},
        {u"C_bundle", u"C", u"p", u"1.0.0.0", true, false},
    };
    EXPECT_EQ(PackageConflict::RemovalOrder(list), (std::vector<std::u16string>{u"A_bundle", u"C_bundle", u"B_main"}));
}

TEST_F(ConflictStore, RemovalGoesOnAfterFailuresAndJoinsTheirTexts)
{
    const plat::Package bundle = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0}, true);
    const plat::Package main = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    const plat::Package failing = Install(u"Vessix", u"CN=Failing", {1, 0, 0, 0});
    const plat::Package stalling = Install(u"Vessix", u"CN=Stalling", {1, 0, 0, 0}, true);
    const plat::Package fine = Install(u"Vessix", u"CN=Fine", {1, 0, 0, 0});
    std::vector<std::u16string> attempted;
    std::mutex attemptedMutex;
    // The hook sees each removal as it is attempted. It notes the order and makes one package fail
    // and another stall; for the rest it returns a default fault, which lets the removal proceed.
    // The lock allows for calls from a thread other than the test's.
    plat::SetPackageRemovalHook([&](const std::u16string &fullName) {
        std::lock_guard<std::mutex> lock(attemptedMutex);
        attempted.push_back(fullName);
        plat::PackageRemovalFault fault;
        if (fullName == failing.fullName) {
            // The constant has its top bit set and is therefore unsigned; the cast keeps the bits,
            // and the message shows the same eight hex digits again.
            fault.errorCode = static_cast<int32_t>(0x80073CFA);
            fault.errorText = u"Removal failed.";
        }
        fault.stall = fullName == stalling.fullName;
        return fault;
    });
    // The stalled removal ends only at the timeout, which every other
    // removal must beat: a bound far above what removing a small folder takes
    // on a loaded machine, as the stall costs the test that long.
    PackageConflict::Timings timings;
    timings.removalTimeoutMs = 3000;
    PackageConflict::SetTimings(timings);

    std::u16string error;
    // The order is mixed deliberately: a main package stands before its bundle, and the stalling
    // bundle comes after a package that fails.
    const std::vector<ForeignPackage> list = {Record(main, false), Record(failing, false), Record(bundle, false),
                                              Record(stalling, false), Record(fine, false)};
    EXPECT_FALSE(PackageConflict::RemoveForeignInstalls(list, error));
    // The two bundles come first in list order, then the main packages. The main package of the
    // first bundle is never attempted, and neither the stall nor the failure stops the ones after
    // it.
    EXPECT_EQ(attempted, (std::vector<std::u16string>{bundle.fullName, stalling.fullName, failing.fullName,
                                                      fine.fullName}));
    // Errors are joined in the order of the attempts, with a line break between them and none at
    // the end.
    EXPECT_EQ(error, stalling.fullName + u": removal timed out\n" + failing.fullName +
                         u": Removal failed. (0x80073CFA)");
    // The bundle took its main package's place; the fine one went too.
    EXPECT_FALSE(fs::exists(bundle.installDir));
    EXPECT_FALSE(fs::exists(fine.installDir));
    // Both packages that could not be removed are still in place.
    EXPECT_TRUE(fs::exists(failing.installDir));
    EXPECT_TRUE(fs::exists(stalling.installDir));
    EXPECT_TRUE(sink_->Has(LOG_INFO, "removeOne", "Removed conflicting package " + Narrow(fine.fullName)));
}

TEST_F(ConflictStore, RemovalThatNeverCompletesEndsAtItsTimeout)
{
    const plat::Package stuck = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    plat::SetPackageRemovalHook([](const std::u16string &) {
        plat::PackageRemovalFault fault;
        fault.stall = true;
        return fault;
    });
    std::u16string error;
    const auto start = std::chrono::steady_clock::now();
    // Called directly, with the limit of 100 ms as an argument instead of through the shared
    // timings.
    EXPECT_FALSE(removeOne(stuck.fullName, error, 100));
    // Shows that the call waited out its limit and did not fail at once. The steady clock is used
    // because changes to the system time do not affect it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(error, stuck.fullName + u": removal timed out");
    EXPECT_TRUE(fs::exists(stuck.installDir));

    // Without the hook the same package goes.
    plat::SetPackageRemovalHook(nullptr);
    // Cleared first, so that the empty text checked below shows that a success adds no message.
    error.clear();
    EXPECT_TRUE(removeOne(stuck.fullName, error, 10000));
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(fs::exists(stuck.installDir));
    // A package that is not installed fails with the deployment's reason.
    EXPECT_FALSE(removeOne(stuck.fullName, error, 10000));
    // Only the code is looked for, so the wording of the reason may change without breaking the
    // test.
    EXPECT_NE(error.find(u"(0x80073CF1)"), std::u16string::npos) << Narrow(error);
    // With position 0, rfind can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(error.rfind(stuck.fullName + u": ", 0), 0u);
}

// --- The dialog -----------------------------------------------------------------

TEST(RemovalPromptTexts, CopyOrCopiesAndTheNewerSentence)
{
    const ForeignPackage old1{u"Old1_full", u"Old1", u"CN=One", u"1.0.0.0", false, false};
    const ForeignPackage old2{u"Old2_full", u"Old2", u"CN=Two", u"1.5.0.0", false, false};
    const ForeignPackage newer{u"New_full", u"New", u"CN=New", u"9.0.0.0", false, true};
    // The expected text is put together from three pieces, of which only the middle sentence
    // depends on whether a newer copy exists.
    const QString head =
        "A previous copy of Vessix is still installed. Removing it is an expected step of the Vessix update.\n\n";
    const QString newerSentence = "A newer copy of Vessix is also installed; it will not be removed.\n\n";
    const QString tail = "The previous copy is currently running and will be closed.\n\nFiles on disk in your "
                         "workspaces are not affected, but workspaces will need to be added again in Vessix after "
                         "the removal.\n\nRemove the previous copy now?";

    // The newer copy adds its sentence but is missing from the details and does not count for the
    // button: one older copy and one newer still give the singular label.
    RemovalPromptTexts t = MakeRemovalPromptTexts({old1, newer});
    EXPECT_EQ(t.text, head + newerSentence + tail);
    EXPECT_EQ(t.details, "Old1_full (version 1.0.0.0)\npublisher: CN=One");
    EXPECT_EQ(t.removeLabel, "Remove previous copy");

    // With two older copies only the button turns to the plural; the body text keeps its singular
    // wording. The entries in the details are separated by an empty line.
    t = MakeRemovalPromptTexts({old1, old2});
    EXPECT_EQ(t.text, head + tail);
    EXPECT_EQ(t.details, "Old1_full (version 1.0.0.0)\npublisher: CN=One\n\nOld2_full (version 1.5.0.0)\npublisher: CN=Two");
    EXPECT_EQ(t.removeLabel, "Remove previous copies");
}

// What a dialog showed, copied while it was open so that the test can check it after the dialog
// has closed.
struct DialogSeen {
    QString title;
    QString text;
    QString details;
    QString defaultButton;
    QStringList buttons;
};

// Runs the removal dialog and answers it with `answer` once it is up.
bool RunPrompt(const std::vector<ForeignPackage> &list, const std::function<void(QMessageBox *)> &answer,
               DialogSeen *seen)
{
    // Comes first because timers and widgets need the application object.
    hosttest::TheApp();
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // The prompt blocks in its own event loop, so the dialog is reached from a timer that runs
        // in that loop. It looks every 20 ms until a message box is both the active modal widget
        // and visible.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before the answer is given: an answer may let events run again, and another tick
        // would add the buttons a second time and answer twice.
        watcher.stop();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->details = box->detailedText();
        seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        for (QAbstractButton *b : box->buttons())
            seen->buttons << b->text();
        answer(box);
    });
    // The timer has to run before the prompt is called, because that call returns only after the
    // dialog has been answered.
    watcher.start();
    return promptRemoveForeignPackages(list);
}

TEST_F(ConflictStore, DialogDeclinedByEscapeOrClosingRemovesNothing)
{
    const plat::Package old = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    const std::vector<ForeignPackage> list = {Record(old, false)};
    // Three ways of declining: the Escape key, closing the window, and the Quit button. Each has
    // to end with the same result.
    const std::function<void(QMessageBox *)> answers[] = {
        [](QMessageBox *box) {
            // The key event goes straight to the box, so the test does not depend on which window
            // has the keyboard focus.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        },
        [](QMessageBox *box) { box->close(); },
        [](QMessageBox *box) {
            for (QAbstractButton *b : box->buttons()) {
                if (b->text() == "Quit")
                    b->click();
            }
        },
    };
    // One installation serves all the rounds, since a declined dialog must leave it in place; the
    // last check of each round confirms that.
    for (const auto &answer : answers) {
        DialogSeen seen;
        EXPECT_FALSE(RunPrompt(list, answer, &seen));
        EXPECT_EQ(seen.title, "Vessix - Previous Copy Detected");
        // With Quit as the default button, pressing Enter does not start a removal.
        EXPECT_EQ(seen.defaultButton, "Quit");
        EXPECT_TRUE(seen.buttons.contains("Remove previous copy"));
        EXPECT_TRUE(seen.buttons.contains("Quit"));
        EXPECT_EQ(seen.details, MakeRemovalPromptTexts(list).details);
        EXPECT_TRUE(fs::exists(old.installDir));
    }
}

TEST_F(ConflictStore, DialogAcceptedRemovesOnlyTheOlderCopies)
{
    // No copy serves the pipe: nothing to shut down, the removal runs at once.
    const plat::Package old = Install(u"Vessix", u"CN=Old", {1, 0, 0, 0});
    const plat::Package newer = Install(u"Vessix", u"CN=New", {3, 0, 0, 0});
    const std::vector<ForeignPackage> list = PackageConflict::FindForeignInstalls();
    ASSERT_EQ(list.size(), 2u);
    DialogSeen seen;
    EXPECT_TRUE(RunPrompt(
        list,
        [](QMessageBox *box) {
            for (QAbstractButton *b : box->buttons()) {
                if (b->text() == "Remove previous copy")
                    b->click();
            }
        },
        &seen));
    EXPECT_TRUE(seen.text.contains("A newer copy of Vessix is also installed"));
    EXPECT_FALSE(fs::exists(old.installDir));
    EXPECT_TRUE(fs::exists(newer.installDir));
    // A shutdown request that nobody accepts does not stop the removal; it is only logged.
    EXPECT_TRUE(sink_->Has(LOG_INFO, "promptRemoveForeignPackages",
                           "Foreign copy did not accept the shutdown request (older build); the removal will "
                           "terminate it"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the wait cursor is gone again
}

TEST_F(ConflictStore, FailedRemovalShowsTheJoinedErrors)
{
    const plat::Package a = Install(u"Vessix", u"CN=A", {1, 0, 0, 0});
    const plat::Package b = Install(u"Vessix", u"CN=B", {1, 0, 0, 0});
    // Every removal fails with the same code and text, so the joined message has one line for each
    // package.
    plat::SetPackageRemovalHook([](const std::u16string &) {
        return plat::PackageRemovalFault{false, static_cast<int32_t>(0x80073CFA), u"Denied."};
    });
    const std::vector<ForeignPackage> list = {Record(a, false), Record(b, false)};
    // The desktop's opener records what it was asked to open.
    const std::string opened = root_ + "/opened";
    const std::string opener = root_ + "/opener";
    // The script writes its argument to a side file and then renames it. A rename within one
    // folder is atomic, so the wait below cannot find a file that is only half written. The printf
    // format adds no line break, which lets the content be compared exactly.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << ".tmp' && mv '" << opened
                          << ".tmp' '" << opened << "'\n";
    // A file written through a stream has no execute permission, and the script is to be run as a
    // program.
    fs::permissions(opener, fs::perms::owner_all);
    env_.Set("VESSIX_SHELL_OPEN", opener);
    std::vector<DialogSeen> boxes;
    QTimer watcher;
    watcher.setInterval(20);
    // Unlike the timer in RunPrompt, this one keeps running, because two dialogs follow each
    // other: first the question, then the report of the failure. One handler records and answers
    // both.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        DialogSeen seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text();
        boxes.push_back(seen);
        for (QAbstractButton *button : box->buttons()) {
            // Two older copies give the plural label in the first box; the second box offers Open
            // Settings. The break leaves the loop right after the click, as the box and its
            // buttons may be gone by then.
            if (button->text() == "Remove previous copies" || button->text() == "Open Settings") {
                button->click();
                break;
            }
        }
    });
    hosttest::TheApp();
    watcher.start();
    EXPECT_FALSE(promptRemoveForeignPackages(list));
    // Exactly two boxes: a missing failure report or a dialog recorded twice would show here,
    // before the second entry is used.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Vessix - Removal Failed");
    const QString error = QString::fromStdU16String(a.fullName) + ": Denied. (0x80073CFA)\n" +
                          QString::fromStdU16String(b.fullName) + ": Denied. (0x80073CFA)";
    EXPECT_EQ(boxes[1].text, "Failed to remove the previous copy:\n" + error +
                                 "\n\nYou can remove any remaining copy from Windows Settings > Apps > Installed apps.");
    EXPECT_EQ(boxes[1].defaultButton, "Close");
    EXPECT_EQ(boxes[1].buttons, (QStringList{"Open Settings", "Close"}));
    EXPECT_TRUE(sink_->Has(LOG_ERROR, "promptRemoveForeignPackages",
                           "Failed to remove conflicting package: " + error.toStdString()));
    // The opener may still be running when the prompt returns, so the test waits up to 100 times
    // 20 ms, two seconds in all. If the file never appears, the text read below is empty and the
    // comparison fails.
    for (int i = 0; i < 100 && !fs::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(opened);
    std::string target((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target, "ms-settings:appsfeatures");
}

// --- The dormant scan -----------------------------------------------------------

TEST_F(ConflictStore, DormantNoticeOnlyWhenTheSetChanges)
{
    VessixApplication &app = hosttest::TheApp();
    // The steps of this test build on each other: the spy's count and the stored setting carry
    // over from one scan to the next, so their order matters.
    QSignalSpy raised(&app, &VessixApplication::RaiseError);
    const char *key = "dormantConflictNotified";

    // Nothing foreign: no notice, nothing stored.
    RunDormantPackageScan(&app);
    EXPECT_EQ(raised.count(), 0);
    EXPECT_FALSE(AppSettings()->contains(key));
    // The empty function name leaves open where the record was logged.
    EXPECT_TRUE(sink_->Has(LOG_INFO, "", "Dormant package-conflict scan complete: 0 foreign package(s)"));

    const plat::Package b = Install(u"Vessix", u"CN=B", {1, 0, 0, 0});
    RunDormantPackageScan(&app);
    // Fatal, because the next checks read the first signal's arguments.
    ASSERT_EQ(raised.count(), 1);
    EXPECT_EQ(raised[0][0].toString(), "warning");
    EXPECT_EQ(raised[0][1].toString(),
              "Another copy of Vessix is installed. Remove it from Windows Settings > Apps > Installed apps.");
    // Each full name is followed by a semicolon, the last one included, so the number of
    // semicolons equals the number of packages.
    EXPECT_EQ(AppSettings()->value(key).toString(), QString::fromStdU16String(b.fullName) + ";");

    // The same set again: logged, not raised.
    RunDormantPackageScan(&app);
    // The count is still 1 because the set found equals the stored one.
    EXPECT_EQ(raised.count(), 1);
    EXPECT_TRUE(sink_->Has(LOG_INFO, "", "Dormant package-conflict scan complete: 1 foreign package(s)"));

    // One more foreign copy: raised again with the new set.
    const plat::Package c = Install(u"Vessix", u"CN=C", {3, 0, 0, 0});
    RunDormantPackageScan(&app);
    EXPECT_EQ(raised.count(), 2);
    const QString both = AppSettings()->value(key).toString();
    // Counting the semicolons and looking for the new name leaves the order of the two names open.
    EXPECT_EQ(both.count(';'), 2);
    EXPECT_TRUE(both.contains(QString::fromStdU16String(c.fullName) + ";"));
    EXPECT_TRUE(sink_->Has(LOG_WARNING, "", "Raising dormant package-conflict notice for: " + both.toStdString()));

    // Back to none: the stored set stays as it was.
    plat::SetCurrentExecutableForTest("/usr/bin/not-packaged");
    // Both foreign copies are still installed; the scan finds none because the process has lost
    // its package identity. An empty result neither raises a notice nor overwrites the stored set.
    RunDormantPackageScan(&app);
    EXPECT_EQ(raised.count(), 2);
    EXPECT_EQ(AppSettings()->value(key).toString(), both);
}

}  // namespace packageconflict_test
