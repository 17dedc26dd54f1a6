// The settings window as the application wires it: recorded in the
// application object, with the application's callbacks in the provider
// collection. A hydration whose session has expired asks the user through the
// window's login dialog; the password typed there logs the connection in and
// the reader gets its bytes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "app/host/vessixapplication.h"
#include "app/provider/providercollection.h"
#include "app/ui/logindialog.h"
#include "app/ui/qtapp.h"
#include "app/ui/vessixmainwindow.h"
#include "hostapp.h"
#include "placeholderworld.h"

namespace mainwindowlogin_test {

using hosttest::TheApp;

class MainWindowLogin : public hosttest::PlaceholderWorld {
protected:
    void TearDown() override
    {
        TheApp().SetMainWindow(nullptr);
        window_.reset();
        hosttest::PlaceholderWorld::TearDown();
    }

    std::unique_ptr<VessixMainWindow> window_;
};

TEST_F(MainWindowLogin, ExpiredSessionDuringAHydrationAsksThroughTheLoginDialog)
{
    constexpr size_t kSize = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(Serve(kSize, &OnLoginPrompt));
    window_ = std::make_unique<VessixMainWindow>(ProviderCollection::Instance());
    TheApp().SetMainWindow(window_.get());
    server_->ExpireSession("ann");

    // The dialog the worker's request opens: what it shows, then the
    // password typed as a user would.
    std::atomic<int> dialogs{0};
    QString shownPort, shownUser, shownError;
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        auto *dialog = qobject_cast<LoginDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        ++dialogs;
        shownPort = dialog->findChild<QLineEdit *>(QStringLiteral("zqport"))->text();
        shownUser = dialog->findChild<QLineEdit *>(QStringLiteral("zquser"))->text();
        shownError = dialog->ErrorText()->text();
        QTest::keyClicks(dialog->Password(), QStringLiteral("pw"));
        QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
    });
    poll->start(10);

    std::atomic<bool> finished{false};
    int catStatus = -3;
    std::string printed;
    std::thread reader([&] {
        catStatus = hosttest::Cat(base_ + "/ws/big.bin", base_ + "/cat.out", &printed);
        finished = true;
    });
    ProgressDataModel &model = window_->DownloadMonitor().Model();
    const bool done = uitest::ProcessUntil(
        [&] {
            return finished.load() && provider_->CallbacksInFlight() == 0 && model.rowCount() == 1 &&
                   model.Rows().at(0).done;
        },
        20000);
    reader.join();
    ASSERT_TRUE(done) << "cat: " << catStatus << " dialogs: " << dialogs.load() << " rows: " << model.rowCount();

    EXPECT_EQ(dialogs.load(), 1);
    EXPECT_EQ(shownPort.toStdString(), server_->Address());
    EXPECT_EQ(shownUser, QStringLiteral("ann"));
    EXPECT_TRUE(shownError.contains(QStringLiteral("expired"))) << shownError.toStdString();

    EXPECT_EQ(catStatus, 0);
    ASSERT_EQ(printed.size(), content_.size());
    EXPECT_TRUE(printed == content_);
    const auto logins = server_->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded);
    EXPECT_EQ(logins[0].user, "ann");
    int prints = 0;
    for (const auto &command : server_->Commands())
        prints += command.command == "print";
    EXPECT_EQ(prints, 2);  // the refused one and its retry

    // The progress reached the window's download monitor through the
    // application's queued signal.
    EXPECT_EQ(model.Rows().at(0).totalBytes, static_cast<int64_t>(kSize));
    EXPECT_TRUE(model.Rows().at(0).error.isEmpty());
}

} // namespace mainwindowlogin_test
