// Hydration by print: a fetch of placeholder data prints the needed window of
// the pinned revision into the placeholder through a buffered client user.

#include "app/provider/printtofile.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/hotfiles.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/prefetch.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/readahead.h"
#include "app/provider/transferregistry.h"
#include "app/provider/updategate.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

const char kPrintLabel[] = "VessixProvider::PrintToFile";
const char kReporterRunLabel[] = "VessixProvider::PrintToFile::KeepAliveReporter::Run";
const char kReporterTickLabel[] = "VessixProvider::PrintToFile::KeepAliveReporter::Tick";

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kWindowPastRequired = 0x1000000;  // 16 MiB
constexpr uint64_t kWindowBlock = 4096;
constexpr int32_t kRangedPrintLevel = 54;
constexpr int32_t kRecordHydrationLevel = 60;

const char kAttrPrefix[] = "USER.ZQ.";
const char *const kTransformingAttributes[] = {"USER.ZQ.CHARSET", "USER.ZQ.LINEEND", "USER.ZQ.UTF8BOM",
                                               "USER.ZQ.KEYWORDS"};

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

const std::string *FindAttribute(const PlaceholderAttributes &attributes, const std::string &name)
{
    auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : &it->second;
}

// The volume and file index of the file at a long path; false when it
// cannot be opened.
bool FileIdentity(const std::u16string &longPath, uint32_t &volume, uint64_t &fileIndex)
{
    const uint32_t share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE;
    plat::FileHandle h =
        plat::CreateFile(plat::WinPath(longPath), plat::FILE_READ_ATTRIBUTES, share, plat::OPEN_EXISTING, 0);
    if (!h && plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
        h = plat::CreateFile(plat::WinPath(longPath), 0, share, plat::OPEN_EXISTING, 0);
    if (!h)
        return false;
    plat::FileInformation information;
    const bool known = plat::GetFileInformationByHandle(h, information);
    plat::CloseHandle(h);
    volume = information.volumeSerialNumber;
    fileIndex = information.fileIndex;
    return known;
}

// File types whose content lands on disk as the server sends it, so that
// the digest of the depot revision is the digest of the local file (given
// no attribute that transforms it). The others are translated on the way
// (UTF-16, Unicode, symbolic links, ...).
bool StoredAsSent(const std::string *type)
{
    if (!type || type->empty())
        return true;
    const std::string base = type->substr(0, type->find('+'));
    static const char *const kSent[] = {"text",  "binary", "xtext",    "ktext",   "kxtext", "ctext",
                                        "cxtext", "ltext", "xbinary", "ubinary", "uxbinary"};
    for (const char *sent : kSent)
        if (base == sent)
            return true;
    return false;
}

}  // namespace

bool LandsAsStored(const PlaceholderAttributes &attributes)
{
    for (const char *name : kTransformingAttributes)
        if (attributes.count(name))
            return false;
    return StoredAsSent(FindAttribute(attributes, "USER.ZQ.TYPE"));
}

namespace {

std::atomic<int64_t> reporterIntervalMs{KeepAliveReporter::kDefaultInterval.count()};
std::atomic<int64_t> reporterStallTimeoutMs{KeepAliveReporter::kDefaultStallTimeout.count()};

}  // namespace

void ReadPlaceholderAttributes(const std::string &utf8Path, PlaceholderAttributes &out, Error *error,
                               const char *logLabel)
{
    StrBufDict dict;
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->pathCharSet = 1;
    file->SetPath(StrPtr(utf8Path.c_str()));
    file->GetExtendedAttributes(&dict, error);
    file.reset();
    out.clear();
    StrPtr name, value;
    for (int i = 0; dict.GetVar(i, name, value); ++i) {
        std::string n(name.Text(), static_cast<size_t>(name.Length()));
        std::string v(value.Text(), static_cast<size_t>(value.Length()));
        if (logLabel)
            provider_log::Write(provider_log::kDebug, logLabel, "found attr: " + n + " => " + v);
        out[n] = v;
    }
}

// --- Window and arguments ------------------------------------------------------------------

PrintWindow ComputePrintWindow(uint64_t fileSize, uint64_t requiredOffset, uint64_t requiredLength,
                               uint64_t optionalOffset, uint64_t optionalLength,
                               const PlaceholderAttributes &attributes, int32_t serverVersion)
{
    PrintWindow w;
    const uint64_t size = fileSize;
    w.start = std::min(requiredOffset, size);
    const uint64_t requiredEnd = SatAdd(w.start, requiredLength);
    const uint64_t optionalEnd = SatAdd(optionalOffset, optionalLength);
    uint64_t end = std::max(requiredEnd, optionalEnd);
    end = std::min(end, SatAdd(requiredEnd, kWindowPastRequired));
    end = std::min(end, size);
    end = std::max(end, w.start);
    if (end < size) {
        uint64_t n = end - w.start;
        n = n > kMaxU64 - (kWindowBlock - 1) ? kMaxU64 : (n + kWindowBlock - 1) / kWindowBlock * kWindowBlock;
        end = n > size - w.start ? size : w.start + n;
    }
    w.end = end;
    for (const char *name : kTransformingAttributes)
        w.transforming = w.transforming || attributes.count(name) != 0;
    w.ranged = !w.transforming && serverVersion >= kRangedPrintLevel;
    w.printStart = w.ranged && w.start > 0 ? w.start : 0;
    w.sized = w.ranged && w.start < end && end < size;
    w.streamEnd = w.sized ? end : size;
    w.wholeFile = w.start == 0 && w.streamEnd >= size;
    return w;
}

std::vector<std::string> PrintArguments(const PrintWindow &w, const PlaceholderAttributes &attributes,
                                        const std::string &fileSpec)
{
    std::vector<std::string> args{"-o-"};
    if (const std::string *v = FindAttribute(attributes, "USER.ZQ.CHARSET"))
        args.insert(args.end(), {"-Q", *v});
    if (const std::string *v = FindAttribute(attributes, "USER.ZQ.LINEEND"))
        args.insert(args.end(), {"-L", *v});
    const std::string *keywords = FindAttribute(attributes, "USER.ZQ.KEYWORDS");
    if (!keywords || std::atoi(keywords->c_str()) == 0)
        args.push_back("-K");
    if (const std::string *v = FindAttribute(attributes, "USER.ZQ.UTF8BOM"))
        args.insert(args.end(), {"-B", *v});
    if (w.ranged && w.start > 0)
        args.insert(args.end(), {"--offset", std::to_string(w.printStart)});
    if (w.sized)
        args.insert(args.end(), {"--size", std::to_string(w.end - w.printStart)});
    args.push_back(fileSpec);
    return args;
}

// --- Keep-alive reporter -------------------------------------------------------------------

void KeepAliveReporter::SetInterval(std::chrono::milliseconds value)
{
    reporterIntervalMs = value.count() > 0 ? value.count() : kDefaultInterval.count();
}

void KeepAliveReporter::SetStallTimeout(std::chrono::milliseconds value)
{
    reporterStallTimeoutMs = value.count() > 0 ? value.count() : kDefaultStallTimeout.count();
}

// The thread that ticks every registered reporter when it is due. It is
// started by the first reporter and then waits, without a timeout, while
// none is registered; it is never ended (the timer is never destroyed, so
// no exit waits for it).
class KeepAliveTimer {
public:
    static KeepAliveTimer &Shared()
    {
        static KeepAliveTimer *timer = new KeepAliveTimer;
        return *timer;
    }

    void Add(KeepAliveReporter *reporter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable())
            thread = std::thread([this] { Run(); });  // may throw std::system_error
        const auto at = std::chrono::steady_clock::now() + reporter->interval;
        due[reporter] = at;
        // The thread is woken only when it waits past the new one's tick: a
        // fetch's start costs it no wake-up otherwise.
        if (at < waitingUntil)
            wake.notify_all();
    }

    void Remove(KeepAliveReporter *reporter)
    {
        std::unique_lock<std::mutex> lock(mutex);
        due.erase(reporter);
        ticked.wait(lock, [&] { return ticking != reporter; });
    }

private:
    void Run()
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (due.empty()) {
                waitingUntil = Clock::time_point::max();
                wake.wait(lock);
                waitingUntil = Clock::time_point::min();
                continue;
            }
            auto now = Clock::now();
            auto next = Clock::time_point::max();
            KeepAliveReporter *ready = nullptr;
            for (const auto &[reporter, at] : due) {
                if (at <= now) {
                    ready = reporter;
                    break;
                }
                next = std::min(next, at);
            }
            if (!ready) {
                waitingUntil = next;
                wake.wait_until(lock, next);
                waitingUntil = Clock::time_point::min();
                continue;
            }
            // Ticked without the lock: a report may take a while, and
            // reporters come and go meanwhile. The one ticked stays until its
            // tick has ended (Remove waits for it).
            ticking = ready;
            lock.unlock();
            ready->TickAndLog();
            const auto after = ready->NextTick(Clock::now());
            lock.lock();
            ticking = nullptr;
            if (auto it = due.find(ready); it != due.end())
                it->second = after;
            ticked.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;    // a reporter was added
    std::condition_variable ticked;  // a tick ended
    std::map<KeepAliveReporter *, std::chrono::steady_clock::time_point> due;
    KeepAliveReporter *ticking = nullptr;
    // Until when the thread waits; the clock's least while it does not wait
    // (it looks at every reporter before it waits again).
    std::chrono::steady_clock::time_point waitingUntil = std::chrono::steady_clock::time_point::min();
    std::thread thread;
};

KeepAliveReporter::KeepAliveReporter(BufferedClientUser *user_)
    : user(user_),
      lastProgress(std::chrono::steady_clock::now()),
      interval(reporterIntervalMs.load()),
      stallTimeout(reporterStallTimeoutMs.load())
{
    KeepAliveTimer::Shared().Add(this);
}

KeepAliveReporter::~KeepAliveReporter() { KeepAliveTimer::Shared().Remove(this); }

void KeepAliveReporter::SetPrinting(bool printing)
{
    // A clock that has just started could read 0, which means "none".
    printingSince = printing ? std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()) : 0;
}

std::chrono::steady_clock::time_point KeepAliveReporter::NextTick(std::chrono::steady_clock::time_point now) const
{
    auto next = now + interval;
    if (seenPrintingSince != 0 && !gaveUp.load())
        next = std::min(next, lastProgress + stallTimeout);
    return next;
}

void KeepAliveReporter::TickAndLog()
{
    const std::string pathText = plat::Narrow(user->Path());
    try {
        Tick();
    } catch (const HResultError &failure) {
        const plat::HRESULT hr = failure.Code();
        const bool raced = !user->Alive() || user->Cancelled() || hr == plat::CF_E_REQUEST_ABORTED ||
                           hr == plat::CF_E_REQUEST_CANCELED || hr == plat::CF_E_REQUEST_TIMEOUT;
        if (raced)
            provider_log::Write(provider_log::kDebug, kReporterRunLabel,
                                "Keep-alive report raced a cancelled, completed or already-failed transfer for " +
                                    pathText + " (0x" + plat::CodeBytes(hr) + ")");
        else
            provider_log::Write(provider_log::kError, kReporterRunLabel,
                                "Keep-alive report failed for " + pathText + " (0x" + plat::CodeBytes(hr) + ")");
    } catch (...) {
        provider_log::Write(provider_log::kError, kReporterRunLabel, "Keep-alive report failed for " + pathText);
    }
}

void KeepAliveReporter::Tick(std::chrono::steady_clock::time_point now)
{
    using Clock = std::chrono::steady_clock;
    const int64_t since = printingSince.load();
    if (since != 0 && since != seenPrintingSince)
        lastProgress = Clock::time_point(Clock::duration(since));  // a print sent anew
    seenPrintingSince = since;
    const uint64_t h = user->StreamHighWater();
    const bool changed = h != lastHighWater;
    if (changed) {
        lastHighWater = h;
        lastProgress = now;
    }
    const bool printing = since != 0;

    // A print that has received nothing for the stall timeout is given up
    // once: the client library sees its user dead at its next look and
    // abandons the command, which closes the connection.
    if (printing && !changed && !gaveUp.load() && now - lastProgress >= stallTimeout && user->Alive()) {
        gaveUp = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastProgress).count();
        provider_log::Write(provider_log::kWarning, kReporterTickLabel,
                            std::string("Hydration ") + (h > 0 ? "stalled mid-stream" : "never delivered a byte") +
                                " for " + plat::Narrow(user->Path()) + ": nothing received for " +
                                std::to_string(seconds) + " s; the print is given up");
        user->MarkDead();
        return;
    }

    // Progress is reported while the fetch waits for a connection or a
    // login, and when bytes arrived since the last tick; a stalled print
    // reports nothing, so the fetch's own deadline runs meanwhile. Nothing
    // is reported once the print has ended (looked at under the registry's
    // lock, with the report).
    const plat::CfCallbackInfo *info = user->CallbackInfo();
    if ((changed || !printing) && info)
        ThrowIfFailed(
            ReportPathProgress(user->Path(), *info, static_cast<uint64_t>(info->fileSize), h, user, nullptr));
}

// --- Provider operations -------------------------------------------------------------------

std::u16string VessixProvider::RequestLoginPassword(const std::string &port, const std::string &user,
                                                    const Error &message)
{
    std::string text = FormatError(message, Error::EF_NEWLINE);
    if (!loginPromptCallback)
        return {};
    return loginPromptCallback(Utf8ToWide(port), Utf8ToWide(user), Utf8ToWide(text));
}

void VessixProvider::InstallHydration()
{
    SetCallbackHandlers(&VessixProvider::PrintToFile, &VessixProvider::CancelPrint);
}

namespace print_to_file {

PrintJob::PrintJob(VessixProvider *provider, const plat::CfCallbackInfo *info,
                   const plat::CfCallbackParameters *params)
    : provider(provider), info(info), params(params),
      path(std::u16string(info->volumeDosName ? info->volumeDosName : u"") +
           (info->normalizedPath ? info->normalizedPath : u"")),
      longPath(NormalizeLongPath(path)), pathText(plat::Narrow(path)), size(static_cast<uint64_t>(info->fileSize)),
      requiredOffset(static_cast<uint64_t>(params->fetchData.requiredFileOffset)),
      requiredLength(static_cast<uint64_t>(params->fetchData.requiredLength)), committedOffset(requiredOffset)
{
}

PrintJob::~PrintJob()
{
    if (file)
        plat::CloseHandle(file);
}

// The fetch is logged, its path made UTF-8, and a dehydrating update of the
// same file is waited for.
void BeginFetch(PrintJob &job)
{
    std::string commandLine = job.info->processInfo && !job.info->processInfo->commandLine.empty()
                                  ? plat::Narrow(job.info->processInfo->commandLine)
                                  : "(null)";
    provider_log::Write(provider_log::kInfo, kPrintLabel,
                        "Hydrating placeholder file " + job.pathText + " for " + commandLine + " (Offset " +
                            std::to_string(job.requiredOffset) + ", Length " + std::to_string(job.requiredLength) +
                            ")");
    if (!plat::Utf16ToUtf8(job.path, job.utf8Path)) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "PrintToFile: path is not convertible to UTF-8; failing hydration of " + job.pathText);
        throw FetchFailure{kNoUtf8Path};
    }
    provider_log::Write(provider_log::kDebug, kPrintLabel, "utf8 path: " + job.utf8Path);

    job.gateDeadline = SteadyNowNs() + 5'000'000'000;
    LogUpdateGateWait(UpdateGateWait(job.longPath, job.gateDeadline, SteadyNowNs()), job.path);
}

// The placeholder's identity: the depot file, the revision to pin to, the
// user and the server address.
void ReadIdentity(PrintJob &job)
{
    auto readAttributes = [&job](PlaceholderAttributes &out, bool log) {
        job.error.Clear();
        ReadPlaceholderAttributes(job.utf8Path, out, &job.error, log ? kPrintLabel : nullptr);
    };
    PlaceholderAttributes &attributes = job.attributes;
    readAttributes(attributes, true);
    if (job.error.Test()) {
        provider_log::Write(provider_log::kError, kPrintLabel, "error: " + FormatError(job.error, Error::EF_NEWLINE));
        throw FetchFailure{kInvalidData};
    }
    const std::string depotName = std::string(kAttrPrefix) + "DEPOTFILE";
    const std::string revName = std::string(kAttrPrefix) + "REV";
    if (!attributes.count(revName) && UpdateGateWait(job.longPath, job.gateDeadline, SteadyNowNs()) != 0) {
        readAttributes(attributes, false);
        job.error.Clear();
    }
    if (!attributes.count(depotName)) {
        provider_log::Write(provider_log::kError, kPrintLabel, "error: No " + depotName + " in extra attributes!");
        throw FetchFailure{kInvalidData};
    }
    if (!attributes.count(revName)) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "error: No " + revName +
                                " in extra attributes for refusing to hydrate without a revision to pin to!");
        throw FetchFailure{kInvalidData};
    }
    if (!attributes.count("USER.ZQ.USER")) {
        provider_log::Write(provider_log::kError, kPrintLabel, "error: No USER in extra attributes!");
        throw FetchFailure{kInvalidData};
    }
    if (!attributes.count("USER.ZQ.PORT")) {
        provider_log::Write(provider_log::kError, kPrintLabel, "error: No PORT in extra attributes!\n");
        throw FetchFailure{kInvalidData};
    }
    job.fileSpec = attributes[depotName] + "#" + attributes[revName];
    job.userName = attributes["USER.ZQ.USER"];
    job.port = attributes["USER.ZQ.PORT"];
    // Looked at without opening the file for reading: an open for reading
    // of a placeholder is an event the cloud-files layer answers, and the
    // content is read back only in the rare fetch whose digest was not
    // taken while receiving.
    job.identityKnown = FileIdentity(job.longPath, job.volume, job.fileIndex);
}

// Binds the user to the transfer and registers it. A read-only placeholder
// keeps its mode: the transfers fill it without write permission.
std::unique_ptr<TransferRegistration> RegisterTransfer(PrintJob &job)
{
    job.user.BindTransfer(job.provider, job.path, job.info, job.requiredOffset, job.requiredLength);
    job.user.KeepStoredLineEnds(!job.attributes.count("USER.ZQ.LINEEND"));
    return std::make_unique<TransferRegistration>(job.info->transferKey, &job.user);
}

// The print window and the print's arguments.
void PlanPrint(PrintJob &job)
{
    const auto &fetch = job.params->fetchData;
    job.window = ComputePrintWindow(job.size, job.requiredOffset, job.requiredLength,
                                    static_cast<uint64_t>(fetch.optionalFileOffset),
                                    static_cast<uint64_t>(fetch.optionalLength), job.attributes,
                                    job.provider->GetServerVersion());
    job.user.printStart = job.window.printStart;
    job.user.streamEnd = job.window.streamEnd;
    job.args = PrintArguments(job.window, job.attributes, job.fileSpec);
}

// A whole file whose content a print ahead of its folder brought (with the
// digest the placeholder's sync recorded) is delivered from there, through
// the same stream as a print's: true when it was.
bool DeliverPrintedAhead(PrintJob &job)
{
    if (!job.window.wholeFile || job.window.printStart != 0 || !LandsAsStored(job.attributes))
        return false;
    const std::string *digest = FindAttribute(job.attributes, "USER.ZQ.DIGEST");
    if (!digest || digest->empty())
        return false;
    const std::shared_ptr<const std::string> bytes = prefetch::Find(job.port, *digest, job.size);
    if (!bytes)
        return false;
    provider_log::Write(provider_log::kDebug, kPrintLabel, "Delivering " + job.pathText + " as printed ahead");
    job.version = GetAgentProgram();
    BufferedClientUser &user = job.user;
    std::unique_ptr<FileSys> file(user.File(FST_BINARY));
    if (!file)
        return false;  // printed as any other, staged
    // The bytes have the file's digest already: resident as they are written.
    user.StageTransfers(false);
    file->SetPath(StrPtr("-"));
    Error e;
    file->Open(FOM_WRITE, &e);
    if (!e.Test())
        file->Write(bytes->data(), static_cast<int>(bytes->size()), &e);
    if (!e.Test())
        file->Close(&e);
    if (!e.Test())
        user.ReceivedFileDigest(file.get(), StrPtr(digest->c_str()));
    file.reset();
    user.WaitTransfers();
    if (e.Test())
        job.error = e;
    return true;
}

// Runs the print on a pooled connection: once more on a newly made
// connection when the pooled one was lost before anything arrived, and once
// more after a login when the server asked for one.
void RunPrint(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    if (DeliverPrintedAhead(job))
        return;
    job.connection = std::make_unique<PooledConnection>(job.port, job.utf8Path);
    if (!job.connection->Valid()) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "No client connection for port " + job.port + "; failing hydration of " + job.pathText);
        throw FetchFailure{kInvalidData};
    }
    job.version = GetAgentProgram();
    // A print that ended without closing its file (abandoned, cut off)
    // may still have buffers on their way: delivery is known once they
    // are sent. Only the print itself counts towards a stall: the wait
    // for a login prompt's answer does not.
    auto runPrint = [&job] {
        if (job.reporter)
            job.reporter->SetPrinting(true);
        job.connection->Run("print", job.version, job.userName, "", job.args, &job.user, &job.error);
        job.user.WaitTransfers();
        if (job.reporter)
            job.reporter->SetPrinting(false);
    };
    const uint64_t deliveredBefore = user.deliveredOffset;
    if (!user.Cancelled())
        runPrint();
    // A pooled connection that sat idle may have been closed by the server
    // meanwhile (a restarted server): the print then fails before anything
    // arrived. The other idle connections of the pool are as likely closed,
    // so the print is tried once more on this worker, which makes a new
    // connection for it, instead of failing the reader's read. A print given
    // up (stalled, or its transfer failed) is not tried again.
    if (job.connection->Ended() && user.deliveredOffset == deliveredBefore && !user.loginError.Test() &&
        !user.Cancelled() && user.Alive()) {
        provider_log::Write(provider_log::kInfo, kPrintLabel,
                            "The connection to " + job.port + " was lost before " + job.pathText +
                                " arrived; printing it again on a new connection");
        job.error.Clear();
        user.lastMessage.Clear();
        runPrint();
    }
    if (job.error.GetSeverity() <= E_INFO && user.loginError.Test() && !user.Cancelled() && user.Alive()) {
        user.lastMessage.Clear();
        job.connection->Run("login", job.version, job.userName, "", {}, &user, &job.error);
        if (job.error.GetSeverity() <= E_INFO && user.lastMessage.GetSeverity() <= E_INFO && !user.Cancelled())
            runPrint();
    }
}

// The outcome of the print: a short delivery, a failed print or a transfer
// that could not take the data fails the fetch.
void CheckOutcome(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    const uint64_t reached = std::max(user.deliveredOffset, job.requiredOffset);
    const uint64_t requiredEndAbs = job.requiredOffset + job.requiredLength;
    const bool failed = job.error.Test() || user.lastMessage.Test();
    if (!user.Cancelled() && !failed && reached < requiredEndAbs) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "Short hydration for " + job.pathText + ": transfer stopped at offset " +
                                std::to_string(user.deliveredOffset) + ", " +
                                std::to_string(requiredEndAbs - reached) +
                                " byte(s) short of the required range end " + std::to_string(requiredEndAbs));
        if (ClaimFinalTransferState(job.path, &user))
            Utilities::ApplyTransferStateToFile(job.path.c_str(), *job.info, job.size, job.size, true);
        if (user.Alive() && job.provider->GetHydrationProgressCallback())
            job.provider->GetHydrationProgressCallback()(job.path, static_cast<int64_t>(job.size),
                                                         static_cast<int64_t>(job.requiredLength),
                                                         static_cast<int64_t>(user.deliveredOffset), true,
                                                         u"Hydration ended before the required range was delivered");
        throw FetchFailure{kShortHydration};
    }
    if (job.error.Test() && !user.Cancelled()) {
        user.Message(&job.error);
        throw FetchFailure{kInvalidData};
    }
    if (user.lastMessage.Test() && !user.Cancelled())
        throw FetchFailure{kInvalidData};

    // A transfer that could not take the data (a full disk, a write
    // error) answered only the chunk that failed; nothing of it is
    // resident, so the required range fails now rather than at the
    // fetch's deadline.
    if (!user.Cancelled() && !user.Alive())
        throw FetchFailure{kInvalidData};
}

// The file the fetch is for, opened for reading: null when it cannot be
// opened, or when its path now names another file (a sync replaced it
// meanwhile), whose bytes are not those written.
namespace {
plat::FileHandle OpenFetchedFile(const PrintJob &job)
{
    if (!job.identityKnown)
        return nullptr;
    const uint32_t share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE;
    plat::FileHandle h =
        plat::CreateFile(plat::WinPath(job.longPath), plat::GENERIC_READ, share, plat::OPEN_EXISTING, 0);
    plat::FileInformation information;
    if (h && (!plat::GetFileInformationByHandle(h, information) ||
              information.volumeSerialNumber != job.volume || information.fileIndex != job.fileIndex)) {
        plat::CloseHandle(h);
        h = nullptr;
    }
    return h;
}

// The MD5 (upper-case hex) and size of the bytes of the file opened for the
// fetch. False when they cannot be read.
bool ReadBackDigest(PrintJob &job, std::string &digest, uint64_t &count)
{
    MD5 md5;
    std::vector<char> buffer(1 << 20);
    count = 0;
    uint32_t got = 0;
    bool read = plat::SetFilePointerEx(job.file, 0, nullptr, plat::FILE_BEGIN);
    while (read && (read = plat::ReadFile(job.file, buffer.data(), static_cast<uint32_t>(buffer.size()), &got)) &&
           got > 0) {
        md5.Update(buffer.data(), got);
        count += got;
    }
    StrBuf actual;
    if (!read || !md5.Final(actual))
        return false;
    digest.assign(actual.Text(), static_cast<size_t>(actual.Length()));
    return true;
}
}  // namespace

// A print of the whole file has been written: when the placeholder carries
// the digest its sync recorded and its content lands on disk as sent, the
// file's bytes must have that digest. A server that sends other bytes (with
// a digest of its own that matches them) fails the fetch, and nothing of
// them becomes resident.
void VerifyDigest(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    if (user.Cancelled() || !user.Alive() || !job.window.wholeFile || user.deliveredOffset != job.window.streamEnd ||
        !LandsAsStored(job.attributes))
        return;
    const std::string *expected = FindAttribute(job.attributes, "USER.ZQ.DIGEST");
    if (!expected || expected->empty())
        return;
    std::string actual;
    uint64_t count = 0;
    const char *how;
    if (!user.ReceivedDigest().empty()) {
        // The client library digested the content while receiving it (and
        // found the server's digest to match): those are the bytes delivered,
        // from the start of the file to its end, so the file is not read and
        // digested a second time.
        actual = user.ReceivedDigest();
        count = user.deliveredOffset - user.printStart;
        how = " bytes received";
    } else {
        // No digest was taken while receiving (the server sent none, or
        // verification is off): the file is read back and digested.
        job.file = OpenFetchedFile(job);
        if (!job.file && job.identityKnown) {
            // The bytes written cannot be read back: the fetch fails rather
            // than make unchecked bytes resident.
            provider_log::Write(provider_log::kError, kPrintLabel,
                                "Hydration of " + job.pathText +
                                    " could not be checked against its digest: its path no longer names the file "
                                    "fetched");
            throw FetchFailure{kInvalidData};
        }
        if (!job.file) {
            provider_log::Write(provider_log::kWarning, kPrintLabel,
                                "Hydration of " + job.pathText +
                                    " is not checked against its digest: the file could not be opened for reading");
            return;
        }
        if (!ReadBackDigest(job, actual, count)) {
            provider_log::Write(provider_log::kError, kPrintLabel,
                                "Hydration of " + job.pathText + " could not be checked against its digest (error " +
                                    std::to_string(plat::GetLastError()) + ")");
            throw FetchFailure{kInvalidData};
        }
        how = " bytes read back";
    }
    if (count != job.size || StrBuf::CompareNoCase(actual.c_str(), expected->c_str()) != 0) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "Hydration of " + job.pathText + " received content that does not match the digest " +
                                *expected + " its sync recorded (" + std::to_string(count) + how + ", of digest " +
                                actual + "); nothing of it is kept");
        if (job.provider->GetHydrationProgressCallback())
            job.provider->GetHydrationProgressCallback()(job.path, static_cast<int64_t>(job.size),
                                                         static_cast<int64_t>(job.requiredLength),
                                                         static_cast<int64_t>(user.deliveredOffset), true,
                                                         u"The content received does not match the file's digest");
        throw FetchFailure{kInvalidData};
    }
}

// The whole printed file has passed the client's digest and size checks:
// what was delivered becomes resident now.
void CommitDelivered(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    if (!user.Staged()) {
        // Resident as written.
        job.committedOffset = std::max(job.committedOffset, user.deliveredOffset);
        return;
    }
    if (!user.Cancelled() && user.Alive() && user.deliveredOffset > job.requiredOffset) {
        VessixProvider::CommitTransferData(job.info->connectionKey, job.info->transferKey, job.info->requestKey,
                                           job.requiredOffset, user.deliveredOffset - job.requiredOffset);
        job.committedOffset = user.deliveredOffset;
    }
}

bool StillFetchedPlaceholder(PrintJob &job)
{
    uint32_t volume = 0;
    uint64_t fileIndex = 0;
    if (!job.identityKnown || !FileIdentity(job.longPath, volume, fileIndex) || volume != job.volume ||
        fileIndex != job.fileIndex)
        return false;
    PlaceholderAttributes now;
    Error e;
    ReadPlaceholderAttributes(job.utf8Path, now, &e, nullptr);
    for (const char *name : {"USER.ZQ.DEPOTFILE", "USER.ZQ.REV"}) {
        const std::string *was = FindAttribute(job.attributes, name);
        const std::string *is = FindAttribute(now, name);
        if (e.Test() || !was || !is || *was != *is)
            return false;
    }
    return true;
}

// A file now wholly on disk is recorded on the server with a sync that keeps
// the local file; a failure of that sync is only logged.
void RecordHydration(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    if (!user.Alive() || user.Cancelled() || job.provider->GetServerVersion() < kRecordHydrationLevel)
        return;
    const bool complete = (job.window.wholeFile && user.deliveredOffset == job.window.streamEnd) ||
                          (user.deliveredOffset > job.requiredOffset && PlaceholderFullyResident(job.longPath));
    if (!complete) {
        provider_log::Write(provider_log::kDebug, kPrintLabel,
                            "Hot recording skipped for " + job.pathText +
                                ": placeholder not fully resident after this fetch");
        return;
    }
    // A sync that deleted or replaced the file while it was fetched has
    // recorded that on the server already; recording the fetched revision
    // now would bring back a file that is no longer there.
    if (!StillFetchedPlaceholder(job)) {
        provider_log::Write(provider_log::kInfo, kPrintLabel,
                            "Hot recording skipped for " + job.pathText +
                                ": the file was deleted or replaced while it was fetched");
        return;
    }
    user.streamEnd = 0;
    if (!job.connection)  // delivered as printed ahead
        job.connection = std::make_unique<PooledConnection>(job.port, job.utf8Path);
    if (!job.connection->Valid()) {
        provider_log::Write(provider_log::kWarning, kPrintLabel,
                            "Post-hydration sync failed: no client connection for port " + job.port);
        return;
    }
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->pathCharSet = 1;
    file->SetPath(StrPtr(job.utf8Path.c_str()));
    const std::string modTime = std::to_string(file->StatModeTime());
    auto client = job.attributes.find("USER.ZQ.CLIENT");
    if (client == job.attributes.end()) {
        provider_log::Write(provider_log::kError, kPrintLabel, "error: No CLIENT in extra attributes!");
        throw FetchFailure{kInvalidData};
    }
    job.connection->Run("sync", job.version, job.userName, client->second,
                        {"-f", "-k", "--sync-time", modTime, job.fileSpec}, &user, &job.error);
    const bool failed = job.error.Test() || user.lastMessage.Test();
    if (job.error.Test()) {
        provider_log::Write(provider_log::kWarning, kPrintLabel,
                            "Post-hydration sync failed: " + FormatError(job.error, Error::EF_NEWLINE));
        job.error.Clear();
    }
    if (user.lastMessage.Test()) {
        provider_log::Write(provider_log::kWarning, kPrintLabel,
                            "Post-hydration sync failed: " + FormatError(user.lastMessage, Error::EF_NEWLINE));
        user.lastMessage.Clear();
    }
    if (!failed)
        provider_log::Write(provider_log::kInfo, kPrintLabel, "Hydration of " + job.pathText + " recorded on the server");
}

// Everything from reading the identity to recording the hydration; throws on
// any failure of the fetch. The registration and the keep-alive reporter end
// with it, before a failure is answered.
void FetchAndDeliver(PrintJob &job)
{
    std::unique_ptr<TransferRegistration> registration;
    std::unique_ptr<KeepAliveReporter> reporter;

    BeginFetch(job);
    if (job.info->processInfo)
        ReadAhead::Shared().NoteFetch(job.path, job.size, job.info->processInfo->processId);
    ReadIdentity(job);
    registration = RegisterTransfer(job);
    PlanPrint(job);
    reporter = std::make_unique<KeepAliveReporter>(&job.user);
    job.reporter = reporter.get();
    // The job's pointer goes before the reporter does, also when the print throws.
    struct ReporterSlot {
        PrintJob &job;
        ~ReporterSlot() { job.reporter = nullptr; }
    } slot{job};
    RunPrint(job);
    job.reporter = nullptr;
    reporter.reset();
    CheckOutcome(job);
    VerifyDigest(job);
    CommitDelivered(job);
    RecordHydration(job);
}

// Failure of the fetch: the required range from the last committed offset
// on is answered unsuccessful.
void FailRemainder(PrintJob &job)
{
    // Bytes delivered but not committed are not resident: the failure
    // covers the required range from the last committed offset on.
    const BufferedClientUser &user = job.user;
    const ResidualRange residual = ComputeResidualRange(job.committedOffset, job.requiredOffset, job.requiredLength);
    if (!residual.nonEmpty || user.Cancelled())
        return;
    provider_log::Write(provider_log::kError, kPrintLabel,
                        "Hydration of " + job.pathText + " failed: offset " + std::to_string(residual.offset) +
                            ", length " + std::to_string(residual.length) + " reported unsuccessful");
    try {
        VessixProvider::ExecuteTransferData(job.info->connectionKey, job.info->transferKey, job.info->requestKey,
                                            nullptr, residual.offset, residual.length, plat::CF_STATUS_UNSUCCESSFUL);
    } catch (const HResultError &ack) {
        if (!user.Alive() && !user.Cancelled())
            provider_log::Write(provider_log::kWarning, kPrintLabel,
                                "PrintToFile: residual failure ack rejected (flush already failed the "
                                "transfer) for " +
                                    job.pathText + " (0x" + plat::CodeBytes(ack.Code()) + ")");
        else
            provider_log::Write(provider_log::kError, kPrintLabel,
                                "PrintToFile: CfExecute failure ack failed for " + job.pathText + " (0x" +
                                    plat::CodeBytes(ack.Code()) + ")");
    }
}

// The common end of every fetch: the last transfer on the path reports a
// deferred final state.
void FinishTransfer(PrintJob &job)
{
    const std::u16string &path = job.path;
    BufferedClientUser &user = job.user;
    bool other;
    bool reportFinal = false;
    {
        TransferRegistry &registry = Transfers();
        std::lock_guard<std::mutex> lock(registry.mutex);
        other = OtherTransferOnPath(path, &user);
        if (!other) {
            registry.progressHighWater.erase(path);
            reportFinal = registry.deferredFinalStatePaths.erase(path) != 0;
        }
    }
    if (reportFinal)
        Utilities::ApplyTransferStateToFile(path.c_str(), *job.info, job.size, job.size, false);
    provider_log::Write(provider_log::kInfo, kPrintLabel,
                        "Hydration transfer finished for " + job.pathText + ": delivered to offset " +
                            std::to_string(user.deliveredOffset) + " of streamEnd " + std::to_string(user.streamEnd) +
                            " (requiredOffset " + std::to_string(user.requiredOffset) + ", cancelled " +
                            (user.Cancelled() ? "1" : "0") + ", alive " + (user.Alive() ? "1" : "0") + ", err " +
                            (user.lastMessage.Test() ? "1" : "0") + ")");
    job.connection.reset();
}

}  // namespace print_to_file

void VessixProvider::PrintToFile(VessixProvider *provider, const plat::CfCallbackInfo *info,
                                 const plat::CfCallbackParameters *params)
{
    using namespace print_to_file;
    PrintJob job(provider, info, params);
    try {
        FetchAndDeliver(job);
    } catch (...) {
        FailRemainder(job);
    }
    FinishTransfer(job);
}
