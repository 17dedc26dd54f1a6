// Hydration by print: a fetch of placeholder data prints the needed window of
// the pinned revision into the placeholder through a buffered client user.

#include "app/provider/printtofile.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/hotfiles.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "app/provider/updategate.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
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

std::string PrintFormat(const Error &e, int options)
{
    StrBuf text;
    e.Fmt(&text, options);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

const std::string *FindAttribute(const PlaceholderAttributes &attributes, const std::string &name)
{
    auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : &it->second;
}

std::atomic<int64_t> reporterIntervalMs{KeepAliveReporter::kDefaultInterval.count()};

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

KeepAliveReporter::KeepAliveReporter(BufferedClientUser *user_)
    : user(user_), interval(reporterIntervalMs.load())
{
    thread = std::thread([this] { Run(); });
}

KeepAliveReporter::~KeepAliveReporter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void KeepAliveReporter::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait_for(lock, interval, [this] { return stopRequested; });
        if (stopRequested)
            return;
        lock.unlock();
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
        lock.lock();
    }
}

void KeepAliveReporter::Tick()
{
    const uint64_t h = user->StreamHighWater();
    const bool changed = h != lastHighWater;
    if (changed) {
        lastHighWater = h;
        stallTicks = 0;
    } else {
        ++stallTicks;
    }
    const int32_t threshold = h > 0 ? 8 : 40;
    const plat::CfCallbackInfo *info = user->CallbackInfo();
    if (changed || stallTicks < threshold) {
        // Nothing is reported once the print has ended (looked at under the
        // registry's lock, with the report).
        if (info)
            ThrowIfFailed(ReportPathProgress(user->Path(), *info, static_cast<uint64_t>(info->fileSize), h, user,
                                             nullptr));
    }
    if (stallTicks == threshold && user->Alive() && !user->Cancelled())
        provider_log::Write(provider_log::kWarning, kReporterTickLabel,
                            std::string("Hydration ") + (h > 0 ? "stalled mid-stream" : "never delivered a byte") +
                                " for " + plat::Narrow(user->Path()) +
                                "; keep-alive stopped, cfapi deadline will decide");
}

// --- Provider operations -------------------------------------------------------------------

std::u16string VessixProvider::RequestLoginPassword(const std::string &port, const std::string &user,
                                                    const Error &message)
{
    std::string text = PrintFormat(message, Error::EF_NEWLINE);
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

PrintJob::~PrintJob() = default;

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
        provider_log::Write(provider_log::kError, kPrintLabel, "error: " + PrintFormat(job.error, Error::EF_NEWLINE));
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

// Runs the print on a pooled connection: once more on a fresh connection when
// the pooled one was lost before anything arrived, and once more after a
// login when the server asked for one.
void RunPrint(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    job.connection = std::make_unique<PooledConnection>(job.port, job.utf8Path);
    if (!job.connection->Valid()) {
        provider_log::Write(provider_log::kError, kPrintLabel,
                            "No client connection for port " + job.port + "; failing hydration of " + job.pathText);
        throw FetchFailure{kInvalidData};
    }
    job.version = GetAgentProgram();
    // A print that ended without closing its file (abandoned, cut off)
    // may still have buffers on their way: delivery is known once they
    // are sent.
    auto runPrint = [&job] {
        job.connection->Run("print", job.version, job.userName, "", job.args, &job.user, &job.error);
        job.user.WaitTransfers();
    };
    const uint64_t deliveredBefore = user.deliveredOffset;
    if (!user.Cancelled())
        runPrint();
    // A pooled connection that sat idle may have been closed by the server
    // meanwhile (a restarted server): the print then fails before anything
    // arrived. Given back, the connection is replaced; the print is tried
    // once more on a fresh one instead of failing the reader's read.
    if (job.connection->Ended() && user.deliveredOffset == deliveredBefore && !user.loginError.Test() &&
        !user.Cancelled()) {
        provider_log::Write(provider_log::kInfo, kPrintLabel,
                            "The connection to " + job.port + " was lost before " + job.pathText +
                                " arrived; printing it again on a new connection");
        job.connection.reset();
        job.connection = std::make_unique<PooledConnection>(job.port, job.utf8Path);
        if (!job.connection->Valid()) {
            provider_log::Write(provider_log::kError, kPrintLabel,
                                "No client connection for port " + job.port + "; failing hydration of " +
                                    job.pathText);
            throw FetchFailure{kInvalidData};
        }
        job.error.Clear();
        user.lastMessage.Clear();
        runPrint();
    }
    if (job.error.GetSeverity() <= E_INFO && user.loginError.Test() && !user.Cancelled()) {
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

// The whole printed file has passed the client's digest and size checks:
// what was delivered becomes resident now.
void CommitDelivered(PrintJob &job)
{
    BufferedClientUser &user = job.user;
    if (!user.Cancelled() && user.Alive() && user.deliveredOffset > job.requiredOffset) {
        VessixProvider::CommitTransferData(job.info->connectionKey, job.info->transferKey, job.info->requestKey,
                                           job.requiredOffset, user.deliveredOffset - job.requiredOffset);
        job.committedOffset = user.deliveredOffset;
    }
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
    user.streamEnd = 0;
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
    if (job.error.Test()) {
        provider_log::Write(provider_log::kWarning, kPrintLabel,
                            "Post-hydration sync failed: " + PrintFormat(job.error, Error::EF_NEWLINE));
        job.error.Clear();
    }
    if (user.lastMessage.Test()) {
        provider_log::Write(provider_log::kWarning, kPrintLabel,
                            "Post-hydration sync failed: " + PrintFormat(user.lastMessage, Error::EF_NEWLINE));
        user.lastMessage.Clear();
    }
}

// Everything from reading the identity to recording the hydration; throws on
// any failure of the fetch. The registration and the keep-alive reporter end
// with it, before a failure is answered.
void FetchAndDeliver(PrintJob &job)
{
    std::unique_ptr<TransferRegistration> registration;
    std::unique_ptr<KeepAliveReporter> reporter;

    BeginFetch(job);
    ReadIdentity(job);
    registration = RegisterTransfer(job);
    PlanPrint(job);
    reporter = std::make_unique<KeepAliveReporter>(&job.user);
    RunPrint(job);
    reporter.reset();
    CheckOutcome(job);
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
