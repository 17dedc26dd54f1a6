// Pictures of every window in the light and the dark theme, saved when
// VX_SCREENSHOT_DIR names a folder (tools/window-screenshots.sh runs this under
// Xvfb); skipped otherwise.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTextEdit>
#include <QDir>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTreeView>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/host/log/applogger.h"
#include "app/service/registrysettings.h"
#include "app/ui/aboutwindow.h"
#include "app/ui/activityviewer.h"
#include "app/ui/logindialog.h"
#include "app/ui/logviewer.h"
#include "app/ui/theme.h"
#include "app/ui/vessixmainwindow.h"
#include "envguard.h"
#include "qtapp.h"

namespace {

// Renders each window with sample contents and saves one PNG per window state and theme; beyond
// that it checks only that the folder can be made and each picture written. The helper shows a
// window, lets Qt paint it and grabs it. The test applies a theme first, then builds each window
// in a scope of its own, so one is gone before the next appears. Log level, environment and theme
// are shared by the whole process, so each is put back after use.
void SaveWindowPicture(QWidget &window, const QString &path)
{
    window.show();
    window.raise();
    // The predicate is never true, so the wait runs to its limit of 300, leaving time for layout
    // and painting before the grab.
    uitest::ProcessUntil([] { return false; }, 300);
    // A failed assertion returns from this helper only; the test carries on with the next picture.
    ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
}

TEST(WindowScreenshots, EveryWindowInBothThemes)
{
    const char *dir = std::getenv("VX_SCREENSHOT_DIR");
    // An empty value counts as unset, since QDir would take an empty path as the current
    // directory.
    if (!dir || !*dir)
        GTEST_SKIP() << "VX_SCREENSHOT_DIR not set";
    uitest::App();
    QDir out(QString::fromLocal8Bit(dir));
    // Making "." creates the folder itself with any missing parents, and succeeds if it is already
    // there.
    ASSERT_TRUE(out.mkpath(QStringLiteral(".")));

    for (const bool dark : {false, true}) {
        Utilities::ApplyAppTheme(dark ? THEME_DARK : THEME_LIGHT);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // The theme is part of the name, as in login-dark.png, so the second pass does not
        // overwrite the first.
        const auto file = [&](const char *name) { return out.filePath(QLatin1String(name) + u'-' + theme + ".png"); };

        {
            LogViewer viewer;
            // The level is opened up just for these three messages, so they get through whatever
            // level was set before.
            const int saved = AppLog().MaxSeverity();
            AppLog().SetMaxSeverity(LOG_DEBUG);
            VXLOG(LOG_ERROR) << "Failed to open theme: resource not found";
            VXLOG(LOG_WARNING) << "Connection to ssl:vcs.example:1666 lost; retrying";
            VXLOG(LOG_INFO) << "Hydrated //depot/main/assets/intro.mov (512 MB)";
            AppLog().SetMaxSeverity(saved);
            viewer.resize(800, 400);
            SaveWindowPicture(viewer, file("logviewer"));
        }
        {
            LoginDialog login(QStringLiteral("ssl:vcs.example:1666"), QStringLiteral("ada"),
                              QStringLiteral("Your session has expired, please login again."));
            SaveWindowPicture(login, file("login"));
        }
        {
            AboutWindow about(QStringLiteral("VESSIX/1.0/NTX64/4711"));
            SaveWindowPicture(about, file("about"));
            about.ShowLicenses()->setChecked(true);
            SaveWindowPicture(about, file("about-licenses"));
        }
        {
            // A list in every state, the last row selected with its details
            // and speed graph; the window's saved state goes to a scratch store.
            QTemporaryDir store;
            vxtest::EnvGuard env;  // outlives the window, which saves its state when it goes
            // Locals go in reverse order: the window first, then the variable is restored, and the
            // scratch folder is removed last.
            env.Set("VESSIX_REGISTRY_DIR", store.path().toStdString());
            // A clock moved by hand gives the same times and speeds on each run. The window's
            // callback holds a reference to it, so it must be declared before the window.
            int64_t now = 1773480413589;
            ActivityViewer monitor(nullptr, [&now] { return now; });
            monitor.SetPoolCounterSource([] { return PoolCounters{3, 5, 0, 8}; });
            const auto report = [&](const char *file, int64_t size, int64_t bytes, bool done, const char *error) {
                monitor.Hydration(QString::fromUtf8(file), size, size - bytes, bytes, done, QString::fromUtf8(error));
            };
            report("C:\\ws\\main\\assets\\intro.mov", 536870912, 536870912, true, "");
            // The tags would turn into bold type in the picture wherever the name is taken as rich
            // text.
            report("C:\\ws\\main\\docs\\<b>notes</b>.txt", 4096, 1024, true, "Connection reset by peer");
            report("C:\\ws\\main\\bin\\tool.exe", 8000000, 200000, false, "");
            report("C:\\ws\\main\\textures\\atlas.png", 0, 0, false, "");
            const int64_t curve[] = {0, 3, 9, 18, 26, 31, 40, 52, 61, 66, 74, 83, 95, 104, 118, 126};
            // Each pass reports, samples, then moves the clock. From step 3 to step 9, for
            // example, 6,000,000 bytes arrive in 500 clock units; the last step leaves 126,000,000
            // of 2,500,000,000 bytes done.
            for (const int64_t step : curve) {
                report("C:\\ws\\main\\data\\levels.pak", 2500000000, step * 1000000, false, "");
                monitor.updateStats();
                now += 500;
            }
            monitor.updatePoolStats();
            // Found by object name: findChild returns null if the checkbox is renamed.
            monitor.findChild<QCheckBox *>("statsCheckbox")->setChecked(true);
            monitor.List()->selectionModel()->setCurrentIndex(
                monitor.Model().index(monitor.Model().rowCount() - 1, 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            monitor.updateStats();
            SaveWindowPicture(monitor, file("downloadmonitor"));
        }
        {
            // Two workspaces, the selected one with saved hot-file rules; then
            // a rule that fails its check.
            QTemporaryDir store;
            vxtest::EnvGuard env;
            env.Set("VESSIX_REGISTRY_DIR", store.path().toStdString());
            {
                // The settings are written, and their handle released, before the window below is
                // built.
                auto s = AppSettings();
                s->setValue(QStringLiteral("selectedTheme"), dark ? THEME_DARK : THEME_LIGHT);
                s->setValue(QStringLiteral("providers/ada-main/clientPath"), QStringLiteral("c:\\ws\\ada-main"));
                s->setValue(QStringLiteral("providers/ada-main/serverVersion"), 60);
                s->setValue(QStringLiteral("providers/build-farm/clientPath"), QStringLiteral("c:\\ws\\farm"));
                s->setValue(QStringLiteral("providers/build-farm/serverVersion"), 58);
                s->setValue(QStringLiteral("providerToSelect"), QStringLiteral("ada-main"));
            }
            // Read before the window exists and set again after it is destroyed, which undoes any
            // change of level in between.
            const int savedLevel = AppLog().MaxSeverity();
            {
                VessixMainWindow settings(nullptr);
                settings.show();
                auto *rules = settings.findChild<QTextEdit *>(QStringLiteral("hotfileTextEdit"));
                auto *save = settings.findChild<QPushButton *>(QStringLiteral("hotfileAddRuleLabel"));
                rules->setPlainText(QStringLiteral("//depot/art/...  binary+l  <10M\n-//depot/art/tmp/...\n"
                                                   "//depot/video/... >512M\n"));
                save->click();
                SaveWindowPicture(settings, file("settings"));
                // The first rule differs from the earlier text only in its spacing, so the second
                // line is the one meant to fail.
                rules->setPlainText(QStringLiteral("//depot/art/... binary+l <10M\n//ada-main/notes/... text\n"));
                save->click();
                SaveWindowPicture(settings, file("settings-rules-error"));
            }
            AppLog().SetMaxSeverity(savedLevel);
        }
    }
    // The loop ends on the dark theme, which would otherwise stay on for later tests in this
    // process.
    Utilities::ApplyAppTheme(THEME_LIGHT);
}

} // namespace
