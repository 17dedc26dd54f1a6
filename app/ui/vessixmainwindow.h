// The "Settings" window and the owner of every other window.
//
// It lists the registered workspaces (settings group "providers"), edits the
// selected workspace's hot-file rules and its "hydratedAreHotfiles" flag,
// removes a workspace through the provider collection, and edits the global
// settings: the log level, the log retention, the connection limit per server
// and the theme. It also carries the tray icon with its menu, the quit
// confirmation, the tray notifications and the login prompt (trayicon.cpp),
// and holds the download monitor, the log viewer and the about window.
//
// The window exists from start-up to shut-down and starts hidden; closing it
// hides it again. Every slot runs on the GUI thread; other threads reach
// loadProviders by queued and loginPrompt by blocking queued invocation.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <thread>

#include "app/ui/aboutwindow.h"
#include "app/ui/activityviewer.h"
#include "app/ui/logviewer.h"

class ProviderCollection;
class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

class VessixMainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The collection whose workspaces and connection limit the window edits
    // (the process's collection in the application). The window asks it to
    // reload the list whenever a workspace is registered.
    explicit VessixMainWindow(ProviderCollection *collection, QWidget *parent = nullptr);
    // Joins a running removal first.
    ~VessixMainWindow() override;

    ActivityViewer &DownloadMonitor() { return activityViewer; }
    LogViewer &Logs() { return logViewer; }
    AboutWindow &About() { return aboutWindow; }
    QMessageBox &QuitBox() { return quitBox; }
    QSystemTrayIcon *TrayIcon() const { return trayIcon; }
    QMenu *TrayMenu() const { return trayMenu; }

    // The level in force (-1 before the constructor read the saved one).
    int CurrentLogLevel() const { return currentLogLevel; }
    // Whether a removal thread is still to be joined or running.
    bool RemovalPending() const { return deleteThread.joinable(); }

    // Runs the login dialog modally and returns the typed password, or an
    // empty text when it was cancelled.
    Q_INVOKABLE QString loginPrompt(QString port, QString user, QString err);

public slots:
    // A tray notification: "Vessix - <severity>", the message, an icon by
    // severity (TrayMessageIcon).
    void showMessage(QString severity, QString message);
    // The Save button: checks every rule and saves them all, or none.
    void ValidateHotFileTextAndSave();
    // Saves the check box's state for the selected workspace.
    void HydratedAreHotfilesToggle();

    // Reloads the workspace list and selects `selection` (empty: the saved
    // "providerToSelect"), else the first workspace.
    void loadProviders(QString selection);
    void loadProviders();

    void onProviderSelected(QString name);
    // Asks, then removes the selected workspace on a thread of its own.
    void onDeleteProvider();
    void onLogLevelChanged(QString text);
    void onLogRetentionChanged();
    void onThemeChanged(QString text);
    // Shows the current log file in the file manager.
    void onOpenLogLocation();
    // Applies and saves a new connection limit per server (2 or more).
    void onMaxConnectionsChanged(int value);

    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();
    // The tray's quit action: opens the one confirmation, or brings it forward.
    void onQuitRequested();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildForm();
    void BuildTray();
    void ConnectApplication();
    void updateHotfileSection();
    void setHotfileSaveStatus(const QString &text, bool isError);
    void FitToContents();

    // Tray actions, icon and menu (children of the window).
    QAction *activityMonitorAction = nullptr;
    QAction *logAction = nullptr;
    QAction *configAction = nullptr;
    QAction *aboutAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;

    ProviderCollection *collection;
    std::thread deleteThread;
    ActivityViewer activityViewer;
    LogViewer logViewer;
    AboutWindow aboutWindow;
    QMessageBox quitBox;
    int currentLogLevel = -1;
    bool hotfileSectionAvailable = false;
    QLabel *retentionNotice = nullptr;
    int startMaxLogFiles = 20;
    int startMaxLogFileSizeMB = 10;

    // Lets the collection's reload requests reach the window only while it
    // exists (shared with the handler installed in the collection).
    struct ReloadTarget;
    std::shared_ptr<ReloadTarget> reloadTarget;

    // The form.
    QVBoxLayout *verticalLayout = nullptr;
    QGroupBox *workspaceCard = nullptr;
    QVBoxLayout *workspaceCardLayout = nullptr;
    QComboBox *providersList = nullptr;
    QPushButton *deleteProvider = nullptr;
    QCheckBox *hydratedAreHotfiles = nullptr;
    QToolButton *hotfileLabel = nullptr;
    QLabel *hotfileCaption = nullptr;
    QTextEdit *hotfileTextEdit = nullptr;
    QLabel *hotfileSaveStatus = nullptr;
    QPushButton *hotfileAddRuleLabel = nullptr;
    QComboBox *logLevelList = nullptr;
    QLabel *labelLogRetention = nullptr;
    QHBoxLayout *horizontalLayoutLogRetentionControls = nullptr;
    QSpinBox *maxLogFilesSpinBox = nullptr;
    QSpinBox *maxLogFileSizeSpinBox = nullptr;
    QPushButton *openLogLocation = nullptr;
    QSpinBox *maxConnectionsLineEdit = nullptr;
    QComboBox *themeList = nullptr;
};
