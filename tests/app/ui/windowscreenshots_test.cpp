// Pictures of every window in the light and the dark theme, saved when
// VX_SCREENSHOT_DIR names a folder (tools/window-screenshots.sh runs this under
// Xvfb); skipped otherwise.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/host/log/applogger.h"
#include "app/ui/aboutwindow.h"
#include "app/ui/logindialog.h"
#include "app/ui/logviewer.h"
#include "app/ui/theme.h"
#include "qtapp.h"

namespace {

void SaveWindowPicture(QWidget &window, const QString &path)
{
    window.show();
    window.raise();
    uitest::ProcessUntil([] { return false; }, 300);
    ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
}

TEST(WindowScreenshots, EveryWindowInBothThemes)
{
    const char *dir = std::getenv("VX_SCREENSHOT_DIR");
    if (!dir || !*dir)
        GTEST_SKIP() << "VX_SCREENSHOT_DIR not set";
    uitest::App();
    QDir out(QString::fromLocal8Bit(dir));
    ASSERT_TRUE(out.mkpath(QStringLiteral(".")));

    for (const bool dark : {false, true}) {
        Utilities::ApplyAppTheme(dark ? THEME_DARK : THEME_LIGHT);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        const auto file = [&](const char *name) { return out.filePath(QLatin1String(name) + u'-' + theme + ".png"); };

        {
            LogViewer viewer;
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
    }
    Utilities::ApplyAppTheme(THEME_LIGHT);
}

} // namespace
