// The tray pieces of the settings window: the notification-area icon, its
// menu of five actions, the quit confirmation, the notifications that show
// provider errors and the login prompt that worker threads ask for. The window
// (VessixMainWindow) builds and owns them; their code is in trayicon.cpp.
#pragma once

#include <QString>
#include <QSystemTrayIcon>

// How long a tray notification stays, in milliseconds.
inline constexpr int kTrayMessageTimeoutMs = 10000;

// The resource paths of the tray icon: the light glyph for a dark shell.
inline constexpr char kTrayIconPath[] = ":/images/tray.png";
inline constexpr char kTrayIconDarkPath[] = ":/images/tray-dark.png";

// The icon of a notification by its severity text, compared exactly:
// "warning" the warning icon, "error" and "fatal" the critical icon, any other
// text (also "Error") none.
QSystemTrayIcon::MessageIcon TrayMessageIcon(const QString &severity);

// The notification's title: "Vessix - " and the severity text.
QString TrayMessageTitle(const QString &severity);
