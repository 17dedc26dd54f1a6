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
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto *dialog = qobject_cast<LoginDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        act(*dialog);
    });
    poll->start(10);
}

class VessixApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { TheApp().SetMainWindow(nullptr); }
    void TearDown() override { TheApp().SetMainWindow(nullptr); }

    // Runs OnLoginPrompt on a worker thread while the GUI thread serves events.
    static std::u16string AskFromWorker()
    {
        auto result = std::async(std::launch::async, [] {
            return OnLoginPrompt(u"ssl:vcs.example:1666", u"ada", u"Your session has expired.");
        });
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
    EXPECT_EQ(OnLoginPrompt(u"p", u"u", u""), u"");
    EXPECT_EQ(window.asked, 0);
}

TEST_F(VessixApplicationTest, WindowPointerIsClearedWhenTheWindowGoes)
{
    auto *window = new PromptWindow;
    TheApp().SetMainWindow(window);
    EXPECT_EQ(TheApp().MainWindow(), window);
    delete window;
    EXPECT_EQ(TheApp().MainWindow(), nullptr);
    EXPECT_EQ(AskFromWorker(), u"");
}

TEST_F(VessixApplicationTest, HydrationFromSeveralThreadsArrivesInEachThreadsOrder)
{
    std::map<QString, std::vector<int64_t>> seen;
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
                const int64_t bytes = i * 1000 / kSteps;
                OnHydrationProgress(file, 1000, 1000 - bytes, bytes, bytes == 1000, u"");
            }
        });
    }
    for (auto &w : workers)
        w.join();
    ASSERT_TRUE(ProcessHostEventsUntil([&] {
        size_t n = 0;
        for (const auto &[file, steps] : seen)
            n += steps.size();
        return n == kThreads * kSteps;
    }));
    QObject::disconnect(connection);
    ASSERT_EQ(seen.size(), size_t(kThreads));
    for (const auto &[file, steps] : seen)
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end())) << file.toStdString();
}

TEST_F(VessixApplicationTest, ProviderErrorsBecomeRaiseError)
{
    QStringList got;
    const auto connection = QObject::connect(&TheApp(), &VessixApplication::RaiseError, &TheApp(),
                                             [&](QString severity, QString error) { got << severity << error; },
                                             Qt::QueuedConnection);
    std::thread([] { OnProviderError(u"error", u"Could not reach ssl:vcs.example:1666"); }).join();
    EmitRaiseError(nullptr, u"error", u"dropped");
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
    EXPECT_LE(got, 8);

    // Once they are taken, new ones come through again.
    const int before = got.load();
    std::thread([] { OnProviderError(u"error", u"Connect to server failed again"); }).join();
    ASSERT_TRUE(ProcessHostEventsUntil([&] { return got == before + 1; }));
    QObject::disconnect(connection);
}

TEST_F(VessixApplicationTest, SpinBoxButtonsAreTenPixelsWiderThanFusion)
{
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
        EXPECT_EQ(w.left(), f.left() - 10);
        EXPECT_EQ(w.right(), f.right());
        EXPECT_EQ(w.width(), f.width() + 10);
    }
    const QRect fe = fusion->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, &spin);
    const QRect we = wide.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, &spin);
    EXPECT_EQ(we.right(), fe.right() - 10);
    EXPECT_EQ(we.left(), fe.left());
    EXPECT_EQ(wide.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxFrame, &spin),
              fusion->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxFrame, &spin));
}

} // namespace

#include "vessixapplication_test.moc"
