// The application's settings, kept in the per-user registry store.
//
// QSettings reaches the store through a custom format: a settings object for
// organisation O and application A reads and writes the current user's key
// "Software\O\A" (groups are sub-keys), with the value types the system uses
// for them:
//
//   int, uint          REG_DWORD          qlonglong, qulonglong   REG_QWORD
//   QString            REG_SZ             QStringList             REG_MULTI_SZ
//   QByteArray         REG_BINARY         bool                    REG_SZ "true"/"false"
//
// so a value written through QSettings is read through the raw registry calls
// with its type, and the other way round. Other types are written as REG_SZ
// text when they have one (double, dates) and otherwise as REG_BINARY holding
// the serialised variant.
//
// QSettings keeps its values per file and reads them again only when that file
// changes, so the format keeps a small marker file per key beside the registry
// store (it holds no values) and AppSettings() touches it before every use:
// every settings object made there starts from what the store holds now.
#pragma once

#include <QSettings>

#include <memory>

// The registered format (registered on first use; any thread).
QSettings::Format RegistrySettingsFormat();

// The application's settings: "Vantorix Software", "Vessix" in the registry
// store. Use this instead of constructing QSettings directly, so that every
// object reads the store as it is now.
std::unique_ptr<QSettings> AppSettings();

// The same for any organisation and application (tests, the watchdog).
std::unique_ptr<QSettings> RegistrySettings(const QString &organization, const QString &application);
