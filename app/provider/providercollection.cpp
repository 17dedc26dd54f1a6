// The collection of workspaces: creation and start, lookups, removal, and
// the workspaces' settings.

#include "app/provider/providercollection.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <cctype>
#include <exception>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/readahead.h"
#include "app/service/registrysettings.h"
#include "platform/text.h"

namespace {

const char kGetOrCreateLabel[] = "ProviderCollection::GetOrCreateProvider";
const char kByFilepathLabel[] = "ProviderCollection::GetProviderByFilepath";
const char kDestroyLabel[] = "ProviderCollection::Destroy";
const char kLoadLabel[] = "ProviderCollection::LoadProviders";

std::mutex collectionInstanceMutex;
ProviderCollection *collectionInstance = nullptr;

QString CollectionQString(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string CollectionWide(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace

ProviderCollection *ProviderCollection::Instance()
{
    std::lock_guard<std::mutex> lock(collectionInstanceMutex);
    if (!collectionInstance)
        collectionInstance = new ProviderCollection();
    return collectionInstance;
}

ProviderCollection *ProviderCollection::ResetInstanceForTests(Options options)
{
    // The old collection goes while it is still the instance: work that ends
    // while its providers stop gives its connections back to it (it lent
    // them), not to its successor.
    ProviderCollection *old;
    {
        std::lock_guard<std::mutex> lock(collectionInstanceMutex);
        old = collectionInstance;
    }
    delete old;
    std::lock_guard<std::mutex> lock(collectionInstanceMutex);
    collectionInstance = new ProviderCollection(std::move(options));
    return collectionInstance;
}

ProviderCollection::ProviderCollection() = default;

ProviderCollection::ProviderCollection(Options options_) : options(std::move(options_)) {}

ProviderCollection::~ProviderCollection()
{
    // Nothing is read ahead into workspaces that stop: the windows under way
    // end before the providers do.
    ReadAhead::Shared().Drain();
    // The providers stop first: a stop waits for the provider's callbacks and
    // joins its watcher, whose work borrows connections from the pool below.
    // A connection deleted while still lent would be restarted and joined
    // from two threads at once.
    std::vector<std::shared_ptr<VessixProvider>> running;
    {
        std::lock_guard<std::mutex> lock(providersMutex);
        for (const auto &entry : providers)
            running.push_back(entry.second);
    }
    for (const auto &provider : running)
        provider->Stop();

    std::vector<ClientApiWorker *> workers;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        for (auto &[key, entry] : pools) {
            workers.insert(workers.end(), entry.idle.begin(), entry.idle.end());
            entry.idle.clear();
        }
        workers.insert(workers.end(), working.begin(), working.end());
        working.clear();
    }
    for (ClientApiWorker *w : workers)
        delete w;
}

void ProviderCollection::SetHydrationProgressCallback(VessixProvider::HydrationProgressCallback callback)
{
    std::lock_guard<std::mutex> lock(providersMutex);
    hydrationProgressCallback = callback;
}

void ProviderCollection::SetErrorCallback(VessixProvider::ErrorCallback callback)
{
    std::lock_guard<std::mutex> lock(providersMutex);
    errorCallback = callback;
}

void ProviderCollection::SetLoginPromptCallback(VessixProvider::LoginPromptCallback callback)
{
    std::lock_guard<std::mutex> lock(providersMutex);
    loginPromptCallback = callback;
}

void ProviderCollection::SetWorkspacesChangedHandler(WorkspacesChangedHandler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex);
    workspacesChanged = std::move(handler);
}

void ProviderCollection::NotifyWorkspacesChanged(const std::u16string &clientName)
{
    WorkspacesChangedHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = workspacesChanged;
    }
    if (handler)
        handler(clientName);
}

std::u16string ProviderCollection::NormalizeClientPath(const std::u16string &path)
{
    std::u16string out = path;
    for (char16_t &c : out)
        if (c == u'/')
            c = u'\\';
    if (out.compare(0, 4, u"\\\\?\\") == 0)
        out.erase(0, 4);
    while (out.size() > 3 && out.back() == u'\\')
        out.pop_back();
    // Single-byte lowering: code units above 255 stay as they are.
    for (char16_t &c : out)
        if (c < 256)
            c = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void ProviderCollection::LoadProviders()
{
    QStringList groups;
    std::vector<std::pair<QString, QString>> saved;
    {
        auto settings = AppSettings();
        settings->beginGroup(QStringLiteral("providers"));
        groups = settings->childGroups();
        for (const QString &name : groups)
            saved.emplace_back(name, settings->value(name + QStringLiteral("/clientPath")).toString());
        settings->endGroup();
    }
    for (auto &[name, path] : saved) {
        if (path.isEmpty())
            continue;  // a group without a path is left as it is
        std::string error;
        if (!GetOrCreateProvider(CollectionWide(path), CollectionWide(name), 0, &error) && !error.empty())
            provider_log::Write(provider_log::kError, kLoadLabel,
                                "Failed to load the workspace " + name.toStdString() + ": " + error);
    }

    auto settings = AppSettings();
    settings->beginGroup(QStringLiteral("global"));
    QVariant stored = settings->value(QStringLiteral("clientApiMaxConnections"));
    settings->endGroup();
    bool converts = false;
    int limit = stored.toInt(&converts);
    if (!stored.isValid() || !converts)
        return;
    // A limit of 0 or below would make every connection request fail: the
    // default stays.
    if (limit < 1) {
        provider_log::Write(provider_log::kWarning, kLoadLabel,
                            "Ignoring the stored connection limit " + std::to_string(limit) + "; using " +
                                std::to_string(kDefaultMaxConnections));
        return;
    }
    std::lock_guard<std::mutex> lock(poolMutex);
    maxConnections = limit;
    for (auto &[key, entry] : pools)
        entry.limit = limit;
    poolChanged.notify_all();
}

std::shared_ptr<VessixProvider> ProviderCollection::GetOrCreateProvider(const std::u16string &clientRoot,
                                                                        const std::u16string &clientName,
                                                                        int32_t serverVersion, std::string *error)
{
    if (clientRoot.empty()) {
        provider_log::Write(provider_log::kError, kGetOrCreateLabel,
                            u"Failed to get or create a provider, as the Client Path was empty for Client: " +
                                clientName);
        if (error)
            *error = "The client path is empty";
        return nullptr;
    }
    // A root that is not absolute, not valid text or one of the program's
    // own folders is never made or registered, so nothing retries it.
    std::string refusal;
    if (!WorkspaceRootAcceptable(clientRoot, refusal)) {
        provider_log::Write(provider_log::kError, kGetOrCreateLabel,
                            "Refused to create a provider for the client " + plat::Utf16ToUtf8Lenient(clientName) +
                                ": " + refusal);
        if (error)
            *error = refusal;
        return nullptr;
    }
    const std::u16string key = NormalizeClientPath(clientRoot);
    std::shared_ptr<VessixProvider> provider;
    {
        std::unique_lock<std::mutex> lock(providersMutex);
        creatingDone.wait(lock, [&] { return creating.count(key) == 0; });
        auto found = providers.find(key);
        if (found != providers.end()) {
            provider = found->second;
            lock.unlock();
            NotifyWorkspacesChanged(provider->GetClientName());
            return provider;
        }
        try {
            provider = std::make_shared<VessixProvider>(key, clientName, hydrationProgressCallback, errorCallback,
                                                        loginPromptCallback);
            providers.emplace(key, provider);
            creating.insert(key);
        } catch (const std::exception &ex) {
            provider_log::Write(provider_log::kError, kGetOrCreateLabel,
                                "Failed to create a provider for " + plat::Utf16ToUtf8Lenient(key) + ": " + ex.what());
            if (error)
                *error = ex.what();
            providers.erase(key);
            creating.erase(key);
            return nullptr;
        }
    }

    // From here on the key is ours until it leaves creating; whatever happens,
    // the waiters are released and no exception leaves this call.
    std::string failure;
    try {
        {
            auto settings = AppSettings();
            settings->beginGroup(QStringLiteral("providers"));
            settings->beginGroup(CollectionQString(clientName));
            // A workspace loaded from the settings finds its path there
            // already: nothing is written (each write is a file saved).
            const QString path = CollectionQString(key);
            if (settings->value(QStringLiteral("clientPath")).toString() != path)
                settings->setValue(QStringLiteral("clientPath"), path);
            // A saved level wins over the one the request reported.
            int32_t version = settings->value(QStringLiteral("serverVersion"), serverVersion).toInt();
            settings->endGroup();
            settings->endGroup();
            settings->sync();
            settings.reset();
            provider->SetServerVersion(version);
        }
        NotifyWorkspacesChanged(clientName);
        // A provider whose start failed stays registered: the health monitor
        // retries its connection.
        if (options.startProvider)
            options.startProvider(*provider);
        else
            provider->Start();
    } catch (const std::exception &ex) {
        failure = ex.what();
        if (failure.empty())
            failure = "unknown failure";
    } catch (...) {
        failure = "unknown failure";
    }

    {
        std::lock_guard<std::mutex> lock(providersMutex);
        creating.erase(key);
        if (!failure.empty()) {
            // Nothing half-made stays behind: the next request tries again.
            auto found = providers.find(key);
            if (found != providers.end() && found->second == provider)
                providers.erase(found);
        }
    }
    creatingDone.notify_all();
    if (!failure.empty()) {
        provider_log::Write(provider_log::kError, kGetOrCreateLabel,
                            "Failed to create or start the provider for " + plat::Utf16ToUtf8Lenient(key) + ": " +
                                failure);
        if (error)
            *error = failure;
        return nullptr;
    }
    return provider;
}

std::shared_ptr<VessixProvider> ProviderCollection::GetProviderByFilepath(const std::u16string &path)
{
    if (path.empty()) {
        provider_log::Write(provider_log::kError, kByFilepathLabel,
                            std::string("Failed to get a provider as the File Path was empty"));
        return nullptr;
    }
    const std::u16string target = NormalizeClientPath(path);
    std::lock_guard<std::mutex> lock(providersMutex);
    for (auto &[key, provider] : providers) {
        if (target.compare(0, key.size(), key) != 0)
            continue;
        // c:\ws holds c:\ws and c:\ws\f, not c:\ws2\f; a drive root (c:\)
        // ends in its own separator.
        if (target.size() == key.size() || key.back() == u'\\' || target[key.size()] == u'\\')
            return provider;
    }
    return nullptr;
}

std::shared_ptr<VessixProvider> ProviderCollection::GetProviderBySyncRootId(const std::u16string &syncRootId)
{
    std::lock_guard<std::mutex> lock(providersMutex);
    for (auto &[key, provider] : providers) {
        try {
            if (provider->GetSyncRootId() == syncRootId)
                return provider;
        } catch (const std::exception &) {
            return nullptr;  // the user's identity cannot be read: no id matches
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<VessixProvider>> ProviderCollection::GetProviders()
{
    std::vector<std::shared_ptr<VessixProvider>> out;
    std::lock_guard<std::mutex> lock(providersMutex);
    for (auto &[key, provider] : providers)
        if (!creating.count(key))
            out.push_back(provider);
    return out;
}

void ProviderCollection::Destroy(const std::u16string &clientPath, const std::u16string &clientName)
{
    if (clientPath.empty()) {
        provider_log::Write(provider_log::kError, kDestroyLabel,
                            u"Failed to destroy a provider, the Client Path was empty for Client: " + clientName);
        return;
    }
    {
        auto settings = AppSettings();
        settings->beginGroup(QStringLiteral("providers"));
        settings->beginGroup(CollectionQString(clientName));
        settings->remove(QString());
        settings->endGroup();
        settings->endGroup();
        settings->sync();
    }
    const std::u16string key = NormalizeClientPath(clientPath);
    std::shared_ptr<VessixProvider> provider;
    {
        std::lock_guard<std::mutex> lock(providersMutex);
        auto found = providers.find(key);
        if (found == providers.end())
            return;
        provider = found->second;
        providers.erase(found);
    }
    provider->Stop();
    provider->Unregister();
}

bool ProviderCollection::HasProviders()
{
    std::lock_guard<std::mutex> lock(providersMutex);
    return !providers.empty();
}
