// The provider's own settings (its workspace group: server version, hot-file
// rules, the hydrated-are-hot switch) and the client library's start and
// stop.
//
// A workspace group belongs to a provider only while its clientPath is the
// provider's client path exactly: a group that another root took over under
// the same client name is neither read nor written.

#include "app/provider/vessixprovider.h"

#include <QSettings>
#include <QString>

#include <memory>

#include "app/provider/providerlog.h"
#include "app/service/registrysettings.h"
#include "lib/support/error.h"
#include "lib/support/libinit.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace {

QString ProviderSettingsQString(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The settings opened on the workspace group of name when that group holds
// path; null otherwise.
std::unique_ptr<QSettings> OpenOwnGroup(const std::u16string &name, const std::u16string &path)
{
    auto settings = AppSettings();
    settings->beginGroup(QStringLiteral("providers"));
    settings->beginGroup(ProviderSettingsQString(name));
    if (settings->value(QStringLiteral("clientPath")).toString() != ProviderSettingsQString(path))
        return nullptr;
    return settings;
}

std::string ProviderSettingsFormat(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, Error::EF_NEWLINE);
    return std::string(text.Text(), text.Length());
}

}  // namespace

void VessixProvider::SetServerVersion(int32_t version)
{
    serverVersion = version;
    if (auto settings = OpenOwnGroup(clientName, clientPath)) {
        settings->setValue(QStringLiteral("serverVersion"), version);
        settings->sync();
    }
}

std::vector<std::u16string> VessixProvider::GetHotfiles() const
{
    std::vector<std::u16string> rules;
    if (serverVersion.load() < 59)
        return rules;
    auto settings = OpenOwnGroup(clientName, clientPath);
    if (!settings)
        return rules;
    int n = settings->beginReadArray(QStringLiteral("hotfiles"));
    for (int i = 0; i < n; ++i) {
        settings->setArrayIndex(i);
        QString rule = settings->value(QStringLiteral("value")).toString();
        rules.emplace_back(reinterpret_cast<const char16_t *>(rule.utf16()), static_cast<size_t>(rule.size()));
    }
    settings->endArray();
    return rules;
}

bool VessixProvider::GetHydratedAreHotfiles() const
{
    auto settings = OpenOwnGroup(clientName, clientPath);
    if (!settings)
        return false;
    return settings->value(QStringLiteral("hydratedAreHotfiles"), true).toBool();
}

bool VessixProvider::InitZQ()
{
    Error e;
    InitializeLibrary(LIBINIT_ALL, &e);
    if (e.GetSeverity() < E_WARN) {
        Tunables::Set("filesys.windows.lfn=1");
        // The pooled connections acknowledge every segment at once: a server
        // with Nagle's algorithm on holds the tail of a small reply until the
        // head is acknowledged, and a delayed ACK would stall each read of a
        // small placeholder by some 40 ms.
        Tunables::Set("net.quickack=1");
        return true;
    }
    provider_log::Write(provider_log::kError, "VessixProvider::InitZQ", ProviderSettingsFormat(e));
    return false;
}

void VessixProvider::ShutdownZQ()
{
    Error e;
    ShutdownLibrary(LIBINIT_ALL, &e);
    if (e.GetSeverity() >= E_WARN)
        provider_log::Write(provider_log::kError, "VessixProvider::ShutdownZQ", ProviderSettingsFormat(e));
}
