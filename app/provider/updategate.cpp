// The placeholder update gate, the revision attribute around a dehydrating
// update, and the residency test of hydration.

#include "app/provider/updategate.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <limits>
#include <memory>
#include <vector>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "platform/cloudfiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// Keeps a hydration from reading a placeholder's attributes while an update is rewriting them. The
// updater registers the path in the gate, takes the revision attribute off before dehydrating,
// puts it back if the update fails, and releases the path; a hydration waits on the gate and logs
// how the wait ended. Entries are counted per normalised path under one mutex and carry a
// deadline, so an update that never releases cannot block hydrations for good. The residency test
// is independent of the gate and only queries the file.
const char kRetractLabel[] = "RetractRevisionAttrForDehydrate";
const char kRestoreLabel[] = "RestoreRevisionAttr";
const char kResidentLabel[] = "PlaceholderFullyResident";
const char kGateWaitLabel[] = "LogUpdateGateWait";
const char kRevisionAttr[] = "USER.ZQ.REV";

std::string GateNarrow(const std::u16string &text) { return WideToUtf8(text); }

// A binary file object naming the path (without "\\?\", UTF-8), for its
// extended attributes only.
std::unique_ptr<FileSys> GateAttributeFile(const std::u16string &path)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    // Set to match the UTF-8 bytes handed to SetPath below.
    file->pathCharSet = CharSetApi::CS_UTF8;
    std::string utf8 = WideToUtf8(StripLongPathPrefix(path));
    file->SetPath(StrPtr(utf8.data(), static_cast<int>(utf8.size())));
    return file;
}

std::string GateErrorText(Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

}  // namespace

// --- The gate -----------------------------------------------------------------------

PlaceholderUpdateGate::PlaceholderUpdateGate(Clock clock_)
    : waitSliceNs(clock_ ? 1'000'000 : std::numeric_limits<int64_t>::max())
{
    // The initialiser list has already tested clock_ when it is moved from here; waitSliceNs must
    // not be derived from it after this point.
    clock = clock_ ? std::move(clock_) : Clock(&SteadyNowNs);
}

std::u16string PlaceholderUpdateGate::Key(const std::u16string &path)
{
    // Turns \\?\c:/ws/a.txt into C:\WS\A.TXT. Both the writing and the waiting side go through
    // this function, as a key built in another way would miss the entry.
    std::u16string key = path.compare(0, 4, u"\\\\?\\") == 0 ? path.substr(4) : path;
    for (char16_t &c : key)
        c = c == u'/' ? u'\\' : static_cast<char16_t>(std::towupper(c));
    return key;
}

void PlaceholderUpdateGate::Register(const std::u16string &path, int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex);
    Entry &entry = entries[Key(path)];
    // Overlapping updates of one path share an entry: two registrations need two releases before
    // waiters go on, and the later one renews the deadline for both.
    entry.count += 1;
    entry.deadline = now + kEntryLifetimeNs;
}

bool PlaceholderUpdateGate::Release(const std::u16string &path)
{
    std::unique_lock<std::mutex> lock(mutex);
    auto it = entries.find(Key(path));
    if (it == entries.end())
        return false;
    // A release that leaves other registrations on the path returns true but wakes nobody.
    if (--it->second.count <= 0) {
        entries.erase(it);
        // Unlocked first, so that woken waiters do not run straight into a mutex still held here.
        lock.unlock();
        // Waiters for different paths share this condition variable, so all are woken and each
        // looks up its own key again.
        released.notify_all();
    }
    return true;
}

// `waitLimit` is a point in time on the gate's clock, not a duration. `now` serves only the first
// staleness test; the loop reads the clock itself.
int PlaceholderUpdateGate::Wait(const std::u16string &path, int64_t waitLimit, int64_t now)
{
    const std::u16string key = Key(path);
    std::unique_lock<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end())
        return 0;
    if (now >= it->second.deadline)
        return 2;
    for (;;) {
        // Looked up anew in each round, because the mutex is free during the wait and a release
        // may have erased the entry, leaving the old iterator invalid.
        it = entries.find(key);
        // Tested before the times, so an entry released just as the limit passes still counts as
        // released. If both times have passed, the stale entry (2) wins over the limit (3).
        if (it == entries.end())
            return 1;
        const int64_t t = clock();
        if (t >= it->second.deadline)
            return 2;
        if (t >= waitLimit)
            return 3;
        // With t at 4 s, a limit of 10 s and a deadline of 60 s, the steady clock sleeps up to 6
        // s; an injected clock is read again after at most 1 ms. The deadline is read afresh each
        // round, so a renewal during the wait is honoured.
        const int64_t until = std::min(it->second.deadline, waitLimit);
        released.wait_for(lock, std::chrono::nanoseconds(std::min(until - t, waitSliceNs)));
    }
}

size_t PlaceholderUpdateGate::Count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

PlaceholderUpdateGate &UpdateGate()
{
    static PlaceholderUpdateGate gate;
    return gate;
}

int64_t SteadyNowNs()
{
    // A steady clock never runs backwards, so changing the system time neither expires entries nor
    // prolongs them.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::u16string UpdateGateKey(const std::u16string &path) { return PlaceholderUpdateGate::Key(path); }

void UpdateGateRegister(const std::u16string &path, int64_t now) { UpdateGate().Register(path, now); }

// Takes the gate as an argument, unlike its neighbours, because UpdateGateGuard may hold a gate
// other than the process-wide one.
bool UpdateGateRelease(PlaceholderUpdateGate &gate, const std::u16string &path) { return gate.Release(path); }

int UpdateGateWait(const std::u16string &path, int64_t waitLimit, int64_t now)
{
    // Goes to the process-wide gate, so both times must come from SteadyNowNs.
    return UpdateGate().Wait(path, waitLimit, now);
}

void LogUpdateGateWait(int result, const std::u16string &path)
{
    const std::string p = GateNarrow(path);
    switch (result) {
    case 1:
        provider_log::Write(provider_log::kInfo, kGateWaitLabel,
                            "Waited for an in-flight placeholder update on " + p + " before hydrating it");
        break;
    case 2:
        provider_log::Write(provider_log::kWarning, kGateWaitLabel,
                            "An in-flight placeholder update on " + p +
                                " was left unfinished; hydrating from whatever the file carries now");
        break;
    case 3:
        provider_log::Write(provider_log::kWarning, kGateWaitLabel,
                            "An in-flight placeholder update on " + p +
                                " did not republish within the wait; this hydration falls back on the attributes "
                                "it finds");
        break;
    // Result 0 means that no update was in flight, so there is nothing to log.
    default:
        break;
    }
}

// --- The revision attribute --------------------------------------------------------------

bool RetractRevisionAttrForDehydrate(const std::u16string &path, std::string &savedRevision)
{
    // Cleared first, so an empty value on return means there is nothing to restore; the return
    // value tells a file without a revision from a failure.
    savedRevision.clear();
    std::unique_ptr<FileSys> file = GateAttributeFile(path);
    StrBufDict attributes;
    Error e;
    file->GetExtendedAttributes(&attributes, &e);
    if (e.Test()) {
        provider_log::Write(provider_log::kError, kRetractLabel,
                            "RetractRevisionAttrForDehydrate: error reading extended attributes on " +
                                GateNarrow(path) + ": " + GateErrorText(e));
        return false;
    }
    StrPtr *revision = attributes.GetVar(StrPtr(kRevisionAttr));
    if (!revision)
        return true;
    // Copied before the attribute is overwritten, as this is what RestoreRevisionAttr later writes
    // back.
    savedRevision.assign(revision->Text(), static_cast<size_t>(revision->Length()));
    StrBufDict retract;
    retract.SetVar(StrPtr(kRevisionAttr), StrPtr(""));
    file->SetExtendedAttributes(&retract, &e);
    if (e.Test()) {
        provider_log::Write(provider_log::kError, kRetractLabel,
                            std::string("RetractRevisionAttrForDehydrate: failed to retract ") + kRevisionAttr +
                                " on " + GateNarrow(path) + ": " + GateErrorText(e));
        // The retraction did not go through, so the saved value is dropped and a later
        // RestoreRevisionAttr does nothing.
        savedRevision.clear();
        return false;
    }
    return true;
}

void RestoreRevisionAttr(const std::u16string &path, const std::string &savedRevision)
{
    // Lets a caller run the restore without checking whether a revision had been retracted.
    if (savedRevision.empty())
        return;
    std::unique_ptr<FileSys> file = GateAttributeFile(path);
    StrBufDict restore;
    restore.SetVar(StrPtr(kRevisionAttr),
                   StrPtr(savedRevision.data(), static_cast<int>(savedRevision.size())));
    Error e;
    file->SetExtendedAttributes(&restore, &e);
    if (e.Test())
        provider_log::Write(provider_log::kError, kRestoreLabel,
                            std::string("RestoreRevisionAttr: failed to restore ") + kRevisionAttr + " on " +
                                GateNarrow(path) +
                                " after a failed dehydrating update; the placeholder may be left without a "
                                "revision to hydrate from: " +
                                GateErrorText(e));
}

// --- Residency ----------------------------------------------------------------------------

bool PlaceholderFullyResident(const std::u16string &path)
{
    const plat::WinPath wide(path);
    plat::FileHandle h = plat::CreateFile(wide, plat::FILE_READ_ATTRIBUTES,
                                          plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, plat::OPEN_EXISTING, 0);
    // The error code has to be read right after the failed open, before another call replaces it.
    // Windows lets a handle opened with no access rights still query metadata, hence the second
    // try with 0.
    if (!h && plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
        h = plat::CreateFile(wide, 0, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, plat::OPEN_EXISTING, 0);
    if (!h)
        return false;
    int64_t length = 0;
    // Stays false unless both queries succeed, so a file whose state cannot be read counts as not
    // resident.
    bool result = false;
    if (plat::GetFileSizeEx(h, &length)) {
        // Made of 64-bit elements so that the info structure is aligned for its 64-bit fields.
        // 64064 / 8 + 1 = 8009 elements hold 64072 bytes, enough for the 64064 passed as the size.
        std::vector<uint64_t> buffer(64064 / sizeof(uint64_t) + 1, 0);
        plat::HRESULT hr = plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 64064,
                                                      nullptr);
        // A longer identity than the buffer holds still fills the fixed part.
        if (plat::Failed(hr) && hr != plat::CF_E_MORE_DATA) {
            provider_log::Write(provider_log::kDebug, kResidentLabel,
                                "PlaceholderFullyResident: CfGetPlaceholderInfo failed for " + GateNarrow(path) +
                                    " (0x" + plat::CodeBytes(hr) + "); treating as not fully resident");
        } else {
            const auto *info = reinterpret_cast<const plat::CfPlaceholderStandardInfo *>(buffer.data());
            // A 1000-byte file with 600 bytes on disk is not resident, with 1000 it is; an empty
            // file is, since 0 >= 0.
            result = length >= 0 && info->onDiskDataSize >= length;
        }
    }
    plat::CloseHandle(h);
    return result;
}
