/*
 * Tests how calls made on worker threads reach the GUI thread: login prompts, hydration progress
 * and provider errors, and besides these the spin box geometry of a style. A login travels from a
 * worker through OnLoginPrompt to the registered main window, whose dialog is answered by a
 * polling timer while the test's own thread serves events. Progress and errors come out as signals
 * of the one shared application object, and the tests check the number, order and content of what
 * arrives. Since that object outlives a test, slots are disconnected before the locals they
 * capture go away, and the fixture resets the main window around each test.
 */
#include "app/host/vessixapplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/ui/logindialog.h"
#include "app/ui/qtapp.h"
#include "hostapp.h"

namespace {

using hosttest::TheApp;

// Waiting has to go through the event loop: queued signals, timers and a worker's login prompt
// make progress only while the GUI thread serves events, so a plain sleep or join in its place
// would stall them.
bool ProcessHostEventsUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    return uitest::ProcessUntil(done, timeoutMs);
}

// Stands in for the settings window: its loginPrompt runs the login dialog.
class PromptWindow : public QWidget {
    Q_OBJECT

public:
    int asked = 0;
    QStringList lastArgs;
    // Q_INVOKABLE enters the method in the meta-object, so it can be called by name through a
    // plain QWidget pointer. Renaming it or changing its parameters would break such a call at run
    // time, not at compile time.
    Q_INVOKABLE QString loginPrompt(QString port, QString user, QString err)
    {
        ++asked;
        lastArgs = {port, user, err};
        return RunLoginPrompt(port, user, err);
    }
};

// Fills the login dialog once it is the active modal window.
void AnswerLoginDialogWith(const std::function<void(LoginDialog &)> &act)
{
    // On the heap, because this function returns before the dialog exists; the timer then fires
    // inside the dialog's own event loop. For the same reason the lambda holds copies of the
    // pointer and of `act`, not references.
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto *dialog = qobject_cast<LoginDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before acting, since the simulated input may serve events and a second tick
        // would answer the dialog twice. Deletion is deferred because the timer's own signal is
        // still being delivered.
        poll->stop();
        poll->deleteLater();
        act(*dialog);
    });
    poll->start(10);
}

class VessixApplicationTest : public ::testing::Test {
protected:
    // The tests register windows that live on their stack, so the shared application must not
    // carry one over into the next test.
    void SetUp() override { TheApp().SetMainWindow(nullptr); }
    void TearDown() override { TheApp().SetMainWindow(nullptr); }

    // Runs OnLoginPrompt on a worker thread while the GUI thread serves events.
    static std::u16string AskFromWorker()
    {
        // Needs a thread of its own: the prompt's answer comes from a dialog on the GUI thread,
        // which has to stay free to run it.
        auto result = std::async(std::launch::async, [] {
            return OnLoginPrompt(u"ssl:vcs.example:1666", u"ada", u"Your session has expired.");
        });
        // A wait of zero only polls the future, so control returns to the event loop between
        // checks.
        EXPECT_TRUE(ProcessHostEventsUntil(
            [&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        return result.get();
    }
};

TEST_F(VessixApplicationTest, LoginFromAWorkerIsAnsweredThroughTheModalDialog)
{
    PromptWindow window;
    TheApp().SetMainWindow(&window);
    AnswerLoginDialogWith([](LoginDialog &d) {
        EXPECT_TRUE(d.ErrorText()->isVisible());
        QTest::keyClicks(d.Password(), QStringLiteral("p4ss"));
        // The ö is inserted as text instead of being sent as a key press. The comparison below
        // then also covers a non-ASCII character on its way from the dialog's QString to the
        // returned u16string.
        d.Password()->insert(QStringLiteral("wörd"));
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    EXPECT_EQ(AskFromWorker(), u"p4sswörd");
    EXPECT_EQ(window.asked, 1);
    EXPECT_EQ(window.lastArgs, (QStringList{QStringLiteral("ssl:vcs.example:1666"), QStringLiteral("ada"),
                                            QStringLiteral("Your session has expired.")}));
}

TEST_F(VessixApplicationTest, CancelledLoginGivesAnEmptyPassword)
{
    PromptWindow window;
    TheApp().SetMainWindow(&window);
    AnswerLoginDialogWith([](LoginDialog &d) {
        // Text is typed before cancelling, so that an empty result proves the input was discarded
        // and not merely absent.
        QTest::keyClicks(d.Password(), QStringLiteral("typed"));
        QTest::mouseClick(d.CancelButton(), Qt::LeftButton);
    });
    EXPECT_EQ(AskFromWorker(), u"");
    EXPECT_EQ(window.asked, 1);
}

TEST_F(VessixApplicationTest, LoginBeforeTheWindowExistsGivesEmptyAtOnce)
{
    EXPECT_EQ(AskFromWorker(), u"");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(VessixApplicationTest, LoginOnTheGuiThreadGivesEmptyWithoutADialog)
{
    PromptWindow window;
    TheApp().SetMainWindow(&window);
    // Called directly on the GUI thread, with nothing set up to answer a dialog: if one opened,
    // its event loop would hold the test here.
    EXPECT_EQ(OnLoginPrompt(u"p", u"u", u""), u"");
    EXPECT_EQ(window.asked, 0);
}

TEST_F(VessixApplicationTest, WindowPointerIsClearedWhenTheWindowGoes)
{
    auto *window = new PromptWindow;
    TheApp().SetMainWindow(window);
    EXPECT_EQ(TheApp().MainWindow(), window);
    // Deleted without SetMainWindow(nullptr) first, so the application has to notice the
    // destruction by itself; the login that follows would otherwise reach a dangling window.
    delete window;
    EXPECT_EQ(TheApp().MainWindow(), nullptr);
    EXPECT_EQ(AskFromWorker(), u"");
}

TEST_F(VessixApplicationTest, HydrationFromSeveralThreadsArrivesInEachThreadsOrder)
{
    std::map<QString, std::vector<int64_t>> seen;
    // The queued connection runs the slot on the thread of its context object, the application, so
    // `seen` needs no lock although four workers report.
    const auto connection = QObject::connect(
        &TheApp(), &VessixApplication::Hydration, &TheApp(),
        [&](QString file, int64_t full, int64_t remaining, int64_t bytes, bool done, QString error) {
            EXPECT_EQ(full, 1000);
            EXPECT_EQ(remaining + bytes, full);
            EXPECT_EQ(done, bytes == full);
            EXPECT_TRUE(error.isEmpty());
            seen[file].push_back(bytes);
        },
        Qt::QueuedConnection);
    constexpr int kThreads = 4;
    constexpr int kSteps = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            const std::u16string file = u"C:\\ws\\file" + std::u16string(1, char16_t(u'0' + t));
            for (int i = 1; i <= kSteps; ++i) {
                // Steps of 5: i = 1 gives 5 and i = 200 gives 1000, so just the last report of
                // each worker counts as done.
                const int64_t bytes = i * 1000 / kSteps;
                OnHydrationProgress(file, 1000, 1000 - bytes, bytes, bytes == 1000, u"");
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // Reports waiting for the GUI thread are folded into the latest of each
    // file: whatever arrives comes in order and ends with the finished one.
    ASSERT_TRUE(ProcessHostEventsUntil([&] {
        size_t finished = 0;
        for (const auto &[file, steps] : seen)
            finished += !steps.empty() && steps.back() == 1000;
        return finished == kThreads;
    }));
    QObject::disconnect(connection);
    ASSERT_EQ(seen.size(), size_t(kThreads));
    for (const auto &[file, steps] : seen) {
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end())) << file.toStdString();
        // An upper bound, not an equality, because folding may drop intermediate steps; the
        // finishing report must still arrive exactly once.
        EXPECT_LE(steps.size(), size_t(kSteps));
        EXPECT_EQ(std::count(steps.begin(), steps.end(), 1000), 1) << file.toStdString();
    }
}

// While the GUI thread is busy, reports of a file wait as one: the latest
// replaces the earlier, a finished one is never replaced by the start of the
// file's next hydration, and a flood leaves one delivery per file instead of
// one per report.
TEST_F(VessixApplicationTest, HydrationReportsWaitingForTheGuiAreFoldedPerFile)
{
    struct Report {
        int64_t bytes;
        bool done;
        const char16_t *error;
    };
    struct Case {
        const char *name;
        std::vector<Report> sent;
        std::vector<std::pair<int64_t, bool>> delivered;
    };
    // In "finished then again", 100 replaces 50 but is kept when 5 arrives; 5 starts a second
    // waiting report, which 60 replaces, leaving 100 and 60. In "failed twice" the second failure
    // replaces the first, so one delivery remains and carries the later error text.
    const std::vector<Case> cases = {
        {"progress", {{10, false, u""}, {20, false, u""}, {30, false, u""}}, {{30, false}}},
        {"finished", {{10, false, u""}, {100, true, u""}}, {{100, true}}},
        {"finished then again", {{50, false, u""}, {100, true, u""}, {5, false, u""}, {60, false, u""}},
         {{100, true}, {60, false}}},
        {"failed twice", {{0, true, u"refused"}, {0, true, u"refused again"}}, {{0, true}}},
        {"failed then finished", {{0, true, u"refused"}, {10, false, u""}, {100, true, u""}}, {{0, true}, {100, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int64_t, bool>> got;
        QString lastError;
        const auto connection = QObject::connect(
            &TheApp(), &VessixApplication::Hydration, &TheApp(),
            [&](QString, int64_t, int64_t, int64_t bytes, bool done, QString error) {
                got.emplace_back(bytes, done);
                lastError = error;
            },
            Qt::DirectConnection);
        // Joining at once keeps the GUI thread blocked until the whole sequence is sent, so the
        // reports of a case are all waiting together when events are next served.
        std::thread([&] {
            for (const Report &r : c.sent)
                OnHydrationProgress(u"C:\\ws\\folded", 100, 100 - r.bytes, r.bytes, r.done, r.error);
        }).join();
        ASSERT_TRUE(ProcessHostEventsUntil([&] { return got.size() >= c.delivered.size(); }));
        // The wait ends as soon as enough deliveries are in; this extra pass lets a surplus one
        // arrive, so that the comparison can catch it.
        QCoreApplication::processEvents();
        QObject::disconnect(connection);
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(lastError, QString::fromStdU16String(c.sent.back().error));
    }

    // A flood from four workers while the GUI thread does nothing else.
    std::map<QString, int> deliveries;
    const auto connection = QObject::connect(
        &TheApp(), &VessixApplication::Hydration, &TheApp(),
        [&](QString file, int64_t, int64_t, int64_t, bool, QString) { ++deliveries[file]; }, Qt::DirectConnection);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t] {
            const std::u16string file = u"C:\\ws\\flood" + std::u16string(1, char16_t(u'0' + t));
            for (int i = 1; i <= 50000; ++i)
                OnHydrationProgress(file, 50000, 50000 - i, i, i == 50000, u"");
        });
    for (auto &w : workers)
        w.join();
    ASSERT_TRUE(ProcessHostEventsUntil([&] { return deliveries.size() == 4; }));
    QCoreApplication::processEvents();
    QObject::disconnect(connection);
    for (const auto &[file, n] : deliveries)
        EXPECT_EQ(n, 1) << file.toStdString();
}

TEST_F(VessixApplicationTest, ProviderErrorsBecomeRaiseError)
{
    QStringList got;
    const auto connection = QObject::connect(&TheApp(), &VessixApplication::RaiseError, &TheApp(),
                                             [&](QString severity, QString error) { got << severity << error; },
                                             Qt::QueuedConnection);
    std::thread([] { OnProviderError(u"error", u"Could not reach ssl:vcs.example:1666"); }).join();
    // A null application must be tolerated and emit nothing.
    EmitRaiseError(nullptr, u"error", u"dropped");
    // One signal appends two strings, severity and text, so a size of 2 means a single report.
    ASSERT_TRUE(ProcessHostEventsUntil([&] { return got.size() == 2; }));
    QObject::disconnect(connection);
    EXPECT_EQ(got, (QStringList{QStringLiteral("error"), QStringLiteral("Could not reach ssl:vcs.example:1666")}));
}

// Notifications raised faster than the GUI thread takes them (one per read
// while the server refuses connections) do not pile up in its queue, where
// a request to quit would wait behind them.
TEST_F(VessixApplicationTest, ProviderErrorsFasterThanTheGuiTakesThemAreDropped)
{
    std::atomic<int> got{0};
    const auto connection = QObject::connect(&TheApp(), &VessixApplication::RaiseError, &TheApp(),
                                             [&](QString, QString) { ++got; }, Qt::DirectConnection);
    std::thread([] {
        for (int i = 0; i < 1000; ++i)
            OnProviderError(u"error", u"Connect to server failed");
    }).join();
    bool quit = false;
    QTimer::singleShot(0, &TheApp(), [&] { quit = true; });  // queued behind them, as a quit request is
    ASSERT_TRUE(ProcessHostEventsUntil([&] { return quit; }));
    EXPECT_GE(got, 1);
    // Far below the 1000 raised, yet with some room, so the test does not depend on the exact
    // limit of waiting notifications.
    EXPECT_LE(got, 8);

    // Once they are taken, new ones come through again.
    const int before = got.load();
    std::thread([] { OnProviderError(u"error", u"Connect to server failed again"); }).join();
    ASSERT_TRUE(ProcessHostEventsUntil([&] { return got == before + 1; }));
    QObject::disconnect(connection);
}

TEST_F(VessixApplicationTest, SpinBoxButtonsAreTenPixelsWiderThanFusion)
{
    // Creates the application first, as styles and widgets need one to exist.
    TheApp();
    WideSpinButtonStyle wide;
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QSpinBox spin;
    spin.resize(120, 30);
    QStyleOptionSpinBox option;
    option.initFrom(&spin);
    option.rect = QRect(0, 0, 120, 30);
    option.subControls = QStyle::SC_All;
    for (auto sub : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        const QRect f = fusion->subControlRect(QStyle::CC_SpinBox, &option, sub, &spin);
        const QRect w = wide.subControlRect(QStyle::CC_SpinBox, &option, sub, &spin);
        // The button grows to the left only. If Fusion's spanned x = 104 to 118, 15 pixels wide,
        // the wide one would span 94 to 118, which is 25, since QRect's right edge is left + width
        // - 1.
        EXPECT_EQ(w.left(), f.left() - 10);
        EXPECT_EQ(w.right(), f.right());
        EXPECT_EQ(w.width(), f.width() + 10);
    }
    const QRect fe = fusion->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, &spin);
    const QRect we = wide.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, &spin);
    // The edit field gives up the same 10 pixels on its right, so the wider buttons do not cover
    // the text; the outer frame stays as it was.
    EXPECT_EQ(we.right(), fe.right() - 10);
    EXPECT_EQ(we.left(), fe.left());
    EXPECT_EQ(wide.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxFrame, &spin),
              fusion->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxFrame, &spin));
}

} // namespace

#include "vessixapplication_test.moc"
