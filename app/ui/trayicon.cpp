// The tray pieces of the settings window.
#include "app/ui/trayicon.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>

#include "app/host/log/applogger.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/logindialog.h"
#include "app/ui/theme.h"
#include "app/ui/vessixmainwindow.h"

namespace {

// Looks texts up under the same translation context as the settings form, so tray and form share
// one set of translations. A text without a translation comes back as written.
QString TrayText(const char *text) { return QCoreApplication::translate("VessixMainWindowClass", text); }

// Shows a window that may be hidden or minimised and gives it the focus.
void BringWindowForward(QWidget &window)
{
    window.show();
    // show() leaves a minimised window minimised, so that state needs its own step.
    if (window.isMinimized())
        window.showNormal();
    // Raising changes the stacking order and activating asks for the keyboard focus; neither does
    // the other's work.
    window.raise();
    window.activateWindow();
}

} // namespace

QSystemTrayIcon::MessageIcon TrayMessageIcon(const QString &severity)
{
    if (severity == QLatin1String("warning"))
        return QSystemTrayIcon::Warning;
    if (severity == QLatin1String("error") || severity == QLatin1String("fatal"))
        return QSystemTrayIcon::Critical;
    return QSystemTrayIcon::NoIcon;
}

QString TrayMessageTitle(const QString &severity) { return QStringLiteral("Vessix - ") + severity; }

// Called once by the constructor, after the theme is applied. The actions, the menu and the icon
// become children of the window; the quit box is a member and is only prepared here, to be opened
// by onQuitRequested.
void VessixMainWindow::BuildTray()
{
    const auto makeAction = [this](const char *name, const char *text) {
        auto *action = new QAction(this);
        action->setObjectName(QLatin1String(name));
        action->setText(TrayText(text));
        return action;
    };
    activityMonitorAction = makeAction("activityMonitorAction", "&Download Monitor");
    connect(activityMonitorAction, &QAction::triggered, this, [this] { BringWindowForward(activityViewer); });
    logAction = makeAction("logAction", "Show &Log");
    connect(logAction, &QAction::triggered, this, &VessixMainWindow::onOpenLogLocation);
    configAction = makeAction("configAction", "&Settings");
    connect(configAction, &QAction::triggered, this, [this] { BringWindowForward(*this); });
    aboutAction = makeAction("aboutAction", "&About");
    connect(aboutAction, &QAction::triggered, this, [this] { BringWindowForward(aboutWindow); });
    quitAction = makeAction("quitAction", "&Quit");
    connect(quitAction, &QAction::triggered, this, &VessixMainWindow::onQuitRequested);

    quitBox.setObjectName(QStringLiteral("quitBox"));
    // Cancel is the default, so that pressing Enter does not end the program.
    quitBox.setDefaultButton(QMessageBox::Cancel);
    InstallTitleBar(&quitBox, CAPTION_CLOSE);

    trayMenu = new QMenu(this);
    trayMenu->setObjectName(QStringLiteral("trayMenu"));
    trayMenu->addAction(activityMonitorAction);
    trayMenu->addAction(logAction);
    trayMenu->addAction(configAction);
    trayMenu->addAction(aboutAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);

    // The glyph is chosen once, for the shell's theme at start.
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setObjectName(QStringLiteral("trayIcon"));
    // The icon does not take ownership of the menu; the window's destructor deletes it.
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setToolTip(QStringLiteral("Vessix"));
    trayIcon->setIcon(QIcon(QLatin1String(IsSystemThemeDark() ? kTrayIconDarkPath : kTrayIconPath)));
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &VessixMainWindow::messageClicked);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &VessixMainWindow::onTrayActivated);
    trayIcon->show();

    // Takes the answer of the box that onQuitRequested opens without waiting. Cancel or closing
    // the box matches neither test, and the program goes on.
    connect(&quitBox, &QDialog::finished, this, [this](int result) {
        if (result == QMessageBox::Yes || quitBox.clickedButton() == quitBox.button(QMessageBox::Yes))
            QCoreApplication::quit();
    });
}

void VessixMainWindow::onQuitRequested()
{
    // A second request while the question is still open brings that box to the front instead of
    // opening it again.
    if (quitBox.isVisible()) {
        quitBox.raise();
        quitBox.activateWindow();
        return;
    }
    // Not blocking: downloads and the GUI go on while the box is open.
    quitBox.open();
}

// A double click opens the download monitor. A single click does nothing here, and the context
// menu is shown by Qt itself.
void VessixMainWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::DoubleClick: BringWindowForward(activityViewer); break;
    // The only way to the log viewer.
    case QSystemTrayIcon::MiddleClick: BringWindowForward(logViewer); break;
    default: break;
    }
}

// Reached through the queued connection made in ConnectApplication, so it runs in the GUI thread
// even when a worker raised the error. The severity "error" gives the title "Vessix - error" and
// the critical icon.
void VessixMainWindow::showMessage(QString severity, QString message)
{
    trayIcon->showMessage(TrayMessageTitle(severity), message, TrayMessageIcon(severity), kTrayMessageTimeoutMs);
}

void VessixMainWindow::messageClicked() { VXLOG_THIS(LOG_INFO) << "Sysytay message clicked"; }

QString VessixMainWindow::loginPrompt(QString port, QString user, QString err)
{
    return RunLoginPrompt(port, user, err);
}
