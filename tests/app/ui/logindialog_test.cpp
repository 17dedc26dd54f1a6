/*
 * Exercises the login dialog in two ways. Some tests construct a LoginDialog directly and inspect
 * its widgets, layout and result code. The others go through the blocking RunLoginPrompt by way of
 * PromptWith, which hands the open dialog to a callback that must end it. Since the dialog is gone
 * once the prompt returns, callbacks copy what they observe into locals of the test, and the
 * checks follow afterwards. The parameterised suite runs one test body over several ways of
 * leaving without a password.
 */
#include "app/ui/logindialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

#include "app/ui/framelesshelper.h"
#include "qtapp.h"

namespace {

// Runs the modal prompt; `act` gets the dialog once it is the active modal
// window and ends it.
QString PromptWith(const QString &error, const std::function<void(LoginDialog &)> &act)
{
    // The timer has to be running before RunLoginPrompt is called, because that call blocks and
    // only its own event loop delivers the timeouts.
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        // The cast gives null both when no modal window is up and when the active one is of
        // another type; either way the next timeout tries again.
        auto *dialog = qobject_cast<LoginDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before `act` runs, since `act` may process events and a further timeout would
        // then call it twice. The timer is still emitting its signal here, hence deleteLater()
        // instead of delete.
        poll->stop();
        poll->deleteLater();
        act(*dialog);
    });
    poll->start(10);
    return RunLoginPrompt(QStringLiteral("ssl:vcs.example:1666"), QStringLiteral("ada"), error);
}

void DragOffButton(QPushButton *button)
{
    // Relative to the button's top-left corner, so the point lies outside the button whatever its
    // size.
    const QPoint off(-50, -50);
    // A move changes no button, so the fourth argument is NoButton, while the held left button
    // goes into the mask after it. QAbstractButton ignores moves without that mask; with it,
    // leaving the button area emits released() but not clicked().
    QMouseEvent move(QEvent::MouseMove, off, button->mapToGlobal(off), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &move);
}

class LoginDialogTest : public ::testing::Test {
protected:
    void SetUp() override { uitest::App(); }
};

TEST_F(LoginDialogTest, FormShowsAddressAndUserReadOnlyWithPasswordFocused)
{
    // The dialog is not shown by the test: the visibility check below relies on the constructor
    // doing it.
    LoginDialog dialog(QStringLiteral("vcs:1666"), QStringLiteral("ada"), QString());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Login"));
    EXPECT_TRUE(dialog.isVisible());
    auto *port = dialog.findChild<QLineEdit *>(QStringLiteral("zqport"));
    auto *user = dialog.findChild<QLineEdit *>(QStringLiteral("zquser"));
    ASSERT_TRUE(port && user);
    EXPECT_EQ(port->text(), QStringLiteral("vcs:1666"));
    EXPECT_EQ(user->text(), QStringLiteral("ada"));
    EXPECT_FALSE(port->isEnabled());
    EXPECT_FALSE(user->isEnabled());
    EXPECT_EQ(dialog.Password()->echoMode(), QLineEdit::Password);
    // focusWidget() names the child that has or would get the focus, so the check does not depend
    // on the window being active.
    EXPECT_EQ(dialog.focusWidget(), dialog.Password());
    EXPECT_FALSE(dialog.ErrorText()->isVisible());
    TitleBar *bar = FramelessHelper::Instance()->TitleBarOf(&dialog);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->MaxButton(), nullptr);
    EXPECT_NE(bar->CloseButton(), nullptr);
}

TEST_F(LoginDialogTest, ErrorFromTheServerIsShownAsPlainTextAboveTheFields)
{
    // With automatic format detection this text would become a link and an image; the format check
    // below pins it to plain text.
    const QString error = QStringLiteral("Password invalid. <a href=\"x\">retry</a> <img src=x>");
    LoginDialog dialog(QStringLiteral("vcs:1666"), QStringLiteral("ada"), error);
    EXPECT_TRUE(dialog.ErrorText()->isVisible());
    EXPECT_EQ(dialog.ErrorText()->text(), error);
    EXPECT_EQ(dialog.ErrorText()->textFormat(), Qt::PlainText);
    EXPECT_LT(dialog.ErrorText()->geometry().bottom(), dialog.Password()->geometry().top());
}

TEST_F(LoginDialogTest, EmptyErrorRowTakesNoSpace)
{
    LoginDialog with(QStringLiteral("p"), QStringLiteral("u"), QStringLiteral("Session expired"));
    LoginDialog without(QStringLiteral("p"), QStringLiteral("u"), QString());
    // Equal sizes, so that a difference in row position can come only from the error row. The
    // events processed afterwards let the layouts settle.
    with.resize(400, 300);
    without.resize(400, 300);
    QCoreApplication::processEvents();
    auto *withPort = with.findChild<QLineEdit *>(QStringLiteral("zqport"));
    auto *withoutPort = without.findChild<QLineEdit *>(QStringLiteral("zqport"));
    EXPECT_GT(withPort->y(), withoutPort->y());
    // Title bar (32) plus the top margin (12): the first row starts at once.
    EXPECT_EQ(withoutPort->y(), 32 + 12);
}

TEST_F(LoginDialogTest, OkReturnsTheTypedPasswordUnchanged)
{
    const QString password = PromptWith(QString(), [](LoginDialog &d) {
        // Spaces at the start, inside and at the end show that nothing is trimmed.
        QTest::keyClicks(d.Password(), QStringLiteral(" s3cr et "));
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    EXPECT_EQ(password, QStringLiteral(" s3cr et "));
}

TEST_F(LoginDialogTest, PromptStaysOnTopWithoutParent)
{
    // Filled in while the dialog is open and checked after the prompt has returned.
    bool onTop = false;
    bool parentless = false;
    PromptWith(QString(), [&](LoginDialog &d) {
        onTop = d.windowFlags() & Qt::WindowStaysOnTopHint;
        parentless = d.parentWidget() == nullptr;
        d.reject();
    });
    EXPECT_TRUE(onTop);
    EXPECT_TRUE(parentless);
}

// One way to end the prompt. `name` becomes part of the test name, so it must be unique and
// alphanumeric.
struct LoginEndCase {
    const char *name;
    std::function<void(LoginDialog &)> end;
};

// Combines the fixture with WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base.
class LoginDialogEndTest : public LoginDialogTest, public ::testing::WithParamInterface<LoginEndCase> {};

TEST_P(LoginDialogEndTest, EndsWithAnEmptyPassword)
{
    // Becomes null by itself when the dialog is destroyed, so it can be examined after the prompt
    // returns.
    QPointer<LoginDialog> seen;
    const QString password = PromptWith(QString(), [&](LoginDialog &d) {
        seen = &d;
        // Text is entered first, so that an empty result means the password was dropped and not
        // merely never typed.
        QTest::keyClicks(d.Password(), QStringLiteral("typed"));
        GetParam().end(d);
    });
    EXPECT_TRUE(password.isEmpty());
    // The dialog is gone once the prompt returns.
    EXPECT_TRUE(seen.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LoginDialogEndTest,
    ::testing::Values(
        LoginEndCase{"Cancel", [](LoginDialog &d) { QTest::mouseClick(d.CancelButton(), Qt::LeftButton); }},
        LoginEndCase{"Escape", [](LoginDialog &d) { QTest::keyClick(d.Password(), Qt::Key_Escape); }},
        LoginEndCase{"Close", [](LoginDialog &d) { d.close(); }},
        LoginEndCase{"CloseButton",
                     [](LoginDialog &d) { FramelessHelper::Instance()->TitleBarOf(&d)->CloseButton()->click(); }}),
    [](const ::testing::TestParamInfo<LoginEndCase> &info) { return std::string(info.param.name); });

TEST_F(LoginDialogTest, ButtonsActOnReleaseAlready)
{
    LoginDialog ok(QStringLiteral("p"), QStringLiteral("u"), QString());
    // Pressed on the button, pointer moved off with the button still down: no
    // click, but a release.
    QTest::mousePress(ok.OkButton(), Qt::LeftButton);
    DragOffButton(ok.OkButton());
    EXPECT_EQ(ok.result(), QDialog::Accepted);

    LoginDialog cancel(QStringLiteral("p"), QStringLiteral("u"), QString());
    // A new QDialog already has the result Rejected, so without this line the last check would
    // pass even if the button did nothing.
    cancel.setResult(QDialog::Accepted);
    QTest::mousePress(cancel.CancelButton(), Qt::LeftButton);
    DragOffButton(cancel.CancelButton());
    EXPECT_EQ(cancel.result(), QDialog::Rejected);
}

} // namespace
