// The one Qt application object of the process, and its bridges from the
// worker threads of the virtual file service to the GUI thread.
//
// Workers report hydration progress and errors through queued signals, which
// never wait for the GUI; a worker that needs a password asks the main window's
// invokable "loginPrompt" by a blocking queued call and waits for the modal
// login dialog to end.
#pragma once

#include <QApplication>
#include <QProxyStyle>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

class VessixApplication : public QApplication {
    Q_OBJECT

public:
    VessixApplication(int &argc, char **argv);
    ~VessixApplication() override;

    // The window whose "loginPrompt" answers login requests. main sets it once
    // the window is built and clears it (null) before destroying the window;
    // it is also cleared when the window object is destroyed, so a late request
    // never reaches a window that is going away.
    void SetMainWindow(QObject *window);
    QObject *MainWindow() const { return mainWindow_.load(std::memory_order_acquire); }

    // The application object when it is a VessixApplication (null before it is
    // built and once it is gone).
    static VessixApplication *Instance();

signals:
    void Hydration(QString file, int64_t fullFileSize, int64_t totalRemaining, int64_t bytes, bool done,
                   QString error);
    void RaiseError(QString severity, QString error);

private:
    std::atomic<QObject *> mainWindow_{nullptr};
    QMetaObject::Connection mainWindowDestroyed_;
};

// The three callbacks the provider collection gives its providers; called on
// worker threads.
void OnHydrationProgress(std::u16string file, int64_t fullFileSize, int64_t totalRemaining, int64_t bytes,
                         bool done, std::u16string error);
void OnProviderError(std::u16string severity, std::u16string message);
// The password typed into the login dialog, or empty: when the user cancelled,
// when no main window is recorded, when called on the GUI thread itself (a
// blocking call onto one's own thread is refused) or without an application.
std::u16string OnLoginPrompt(std::u16string port, std::u16string user, std::u16string error);

// Emits RaiseError on `app`; nothing when app is null or no longer the
// application object.
void EmitRaiseError(VessixApplication *app, std::u16string severity, std::u16string message);

// The application style: "Fusion" with spin-box buttons 10 pixels wider (and
// the edit field 10 pixels narrower).
class WideSpinButtonStyle : public QProxyStyle {
    Q_OBJECT

public:
    WideSpinButtonStyle();
    ~WideSpinButtonStyle() override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                         const QWidget *widget) const override;
};
