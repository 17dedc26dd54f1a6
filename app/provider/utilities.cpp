// Transfer-state reporting and the placeholder error log line.

#include "app/provider/utilities.h"

#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/childprocess.h"
#include "platform/error.h"
#include "platform/syncroot.h"
#include "platform/text.h"

namespace {

// Shows the progress of a transfer in the shell, and also offers a check for characters not
// allowed in names, an error log line and the registration of a pipe with the zq client. A
// progress update first goes to the system through the transfer registry, which may raise the
// value, and the result is then written to the file's shell properties. The property stores are
// cached per path while a transfer is under way and dropped once it is complete or a shell call
// fails; propertyStoreMutex guards that cache, but is not held while a store is written.
const char kApplyLabel[] = "Utilities::ApplyTransferStateToFile";
const char kPlaceholderErrorLabel[] = "Utilities::LogPlaceholderError";
const char kRegisterPipeLabel[] = "Utilities::RegisterDevEdozPipe";

std::mutex propertyStoreMutex;
std::map<std::u16string, std::shared_ptr<plat::ShellPropertyStore>> propertyStores;

// A failing shell call, carried to the handler of the whole step.
struct ShellFailure {
    // Thrown by CheckShell and caught at the end of ApplyTransferStateToFile, so one handler
    // serves the open, both writes and the commit.
    plat::HRESULT hr;
};

void CheckShell(plat::HRESULT hr)
{
    if (plat::Failed(hr))
        throw ShellFailure{hr};
}

}  // namespace

void Utilities::ApplyTransferStateToFile(const char16_t *pathText, const plat::CfCallbackInfo &info,
                                         uint64_t total, uint64_t completed, bool report)
{
    std::u16string path = pathText ? pathText : u"";
    if (report) {
        // Passing &completed takes back the value really reported: if 40 was reported before and
        // 30 comes in, the shell shows 40 too. A failure is only logged, and the shell step still
        // runs.
        plat::HRESULT hr = ReportPathProgress(path, info, total, completed, nullptr, &completed);
        if (plat::Failed(hr))
            provider_log::Write(provider_log::kError, kApplyLabel,
                                "Failed to CFS Set Transfer Progress for " + plat::Narrow(path) + " with " +
                                    plat::HResultMessage(hr) + " (0x" + plat::CodeBytes(hr) + ")");
    }
    try {
        std::shared_ptr<plat::ShellPropertyStore> store;
        {
            // Held across the lookup and the open, so two threads cannot each open a store for the
            // same path. If the open throws, unwinding frees the mutex before the handler locks it
            // again to drop the entry.
            std::lock_guard<std::mutex> lock(propertyStoreMutex);
            auto it = propertyStores.find(path);
            if (it == propertyStores.end()) {
                // A file of length 0 lands here as well, since 0 >= 0 counts as complete.
                if (completed >= total)
                    return;  // nothing to show, nothing to clear
                auto fresh = std::make_shared<plat::ShellPropertyStore>();
                CheckShell(plat::ShellPropertyStore::Open(path, *fresh));
                it = propertyStores.emplace(path, fresh).first;
            }
            // The shared pointer keeps the store alive after the lock is gone, even if another
            // thread drops the cache entry meanwhile.
            store = it->second;
        }
        plat::PropertyValue progress;
        progress.isVector = true;
        progress.ui8Vector = {completed, total};
        // At 40 of 100 the progress {40, 100} and status 4 are written; at 100 of 100 the progress
        // is left alone and only status 0 is written.
        if (completed < total)
            CheckShell(store->SetValue(plat::PKEY_StorageProviderTransferProgress, progress));
        plat::PropertyValue status;
        status.ui4 = completed < total ? 4 : 0;
        CheckShell(store->SetValue(plat::PKEY_SyncTransferStatus, status));
        CheckShell(store->Commit());
        // Comes after the commit, so that a shell view refreshing on this notice finds the new
        // values.
        plat::SHChangeNotify(plat::SHCNE_UPDATEITEM, plat::SHCNF_PATHW, path);
        if (completed >= total)
            DropTransferStateCache(path);
    } catch (const ShellFailure &failure) {
        // A store that failed is not reused: the next unfinished report opens a fresh one. This
        // must stay outside the locked block above, as the mutex is not recursive.
        DropTransferStateCache(path);
        provider_log::Write(provider_log::kError, kApplyLabel,
                            "Failed to Set Shell Transfer Progress for " + plat::Narrow(path) + " with " +
                                plat::HResultMessage(failure.hr) + " (0x" + plat::CodeBytes(failure.hr) + ")");
        plat::SHChangeNotify(plat::SHCNE_UPDATEITEM, plat::SHCNF_PATHW, path);
    }
}

void Utilities::DropTransferStateCache(const std::u16string &path)
{
    std::lock_guard<std::mutex> lock(propertyStoreMutex);
    propertyStores.erase(path);
}

bool Utilities::HasTransferState(const std::u16string &path)
{
    std::lock_guard<std::mutex> lock(propertyStoreMutex);
    return propertyStores.count(path) != 0;
}

void Utilities::LogPlaceholderError(const std::u16string &path)
{
    // Read before anything else, as later calls may overwrite it; for the same reason the caller
    // must come here directly after the failed call.
    uint32_t code = plat::GetLastError();
    std::string message;
    plat::FormatSystemMessage(code, false, message);
    provider_log::Write(provider_log::kError, kPlaceholderErrorLabel,
                        "Failed to get handle on file placeholder for " + plat::Narrow(path) + " with " + message +
                            " (0x" + plat::CodeBytes(code) + ")");
}

bool Utilities::FindInvalidNameCharacter(const std::u16string &path, std::u16string &component, char16_t &character)
{
    size_t pos = 0;
    if (path.size() > 3 && (path.compare(0, 4, u"\\\\?\\") == 0 || path.compare(0, 4, u"\\\\.\\") == 0))
        pos = 4;
    // The drive colon is accepted only with a separator after it, so C:a is reported with the
    // colon as its bad character. The size test comes first and keeps path[pos + 2] in range.
    if (path.size() - pos > 2 && std::iswalpha(path[pos]) && path[pos + 1] == u':' &&
        (path[pos + 2] == u'\\' || path[pos + 2] == u'/'))
        pos += 3;
    size_t componentStart = pos;
    for (; pos < path.size(); ++pos) {
        const char16_t c = path[pos];
        if (c == u'\\' || c == u'/') {
            // The next component starts after the separator; a run of separators just moves the
            // start along.
            componentStart = pos + 1;
            continue;
        }
        if ((c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
            c == u'|') {
            // Searches on from the bad character, so the reported component is complete rather
            // than cut off there; npos means it is the last one.
            size_t end = path.find_first_of(u"\\/", pos);
            component = path.substr(componentStart, end == std::u16string::npos ? std::u16string::npos
                                                                                 : end - componentStart);
            character = c;
            return true;
        }
    }
    return false;
}

void Utilities::RegisterDevEdozPipe(const std::u16string &pipeName)
{
    // For a pipe named x the command becomes zq set ZQDEVEDOZ=pipe:x. The caller is held up until
    // that client has ended.
    const std::string setting = "ZQDEVEDOZ=pipe:" + plat::Narrow(pipeName);
    CommandLine command;
    command.AddArg("zq");
    command.AddArg("set");
    command.AddArg(setting.c_str());
    // Its output is collected and dropped, so a talkative client cannot
    // block on a full pipe while we wait for it.
    ChildProcessPipe child;
    StrBuf output;
    Error e;
    // The exit code is looked at only when e holds no error, so a failure to run the client and a
    // client that reports failure are logged differently.
    const int code = child.Run(command.Text(), StrPtr(), output, &e);
    // Nothing depends on the outcome (a machine without the command-line
    // client is normal), so it is only traced.
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text, 0);
        provider_log::Write(provider_log::kDebug, kRegisterPipeLabel,
                            "Could not register the devEdoz pipe with zq: " +
                                std::string(text.Text(), static_cast<size_t>(text.Length())));
    } else if (code != 0) {
        provider_log::Write(provider_log::kDebug, kRegisterPipeLabel,
                            "zq set " + setting + " ended with exit code " + std::to_string(code));
    } else {
        provider_log::Write(provider_log::kInfo, kRegisterPipeLabel, "Registered " + setting);
    }
}
