// The buffered client user and its transfer stream sink.

#include "app/provider/bufferedclientuser.h"

#include <algorithm>
#include <cstring>

#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "lib/client/clientapi.h"
#include "lib/support/errorid.h"
#include "lib/support/tunables.h"
#include "platform/text.h"

namespace {

const char kMessageLabel[] = "BufferedClientUser::Message";
const char kFlushLabel[] = "StreamBuf::Flush";
const char kCloseLabel[] = "StreamBuf::Close";
const char kWriteLabel[] = "StreamBuf::Write";

// The line added to every message of a hydration: which file it is about.

// The catalogue messages that ask for a new login: password invalid or
// unset, session expired, session logged out.
constexpr int kLoginSubsystem = 7;
constexpr int kLoginNumbers[] = {21, 312, 318};

// A cancelled print with more than this left after the highest offset seen
// is abandoned; a shorter one runs to its end, its data dropped.
constexpr uint64_t kCancelledRunOnLimit = 0x4000000;

// A stream with at least this much left is sent by a thread of the user's
// own, so that writing the placeholder overlaps receiving the print; the
// receiver runs at most this many buffers ahead of what was sent.
constexpr uint64_t kSendAheadMinimum = 1 << 20;
constexpr size_t kSendAheadBuffers = 32;

// Looks through all ids of the error, since one error can carry several messages and the login one
// need not be first.
bool AsksForLogin(const Error &e)
{
    for (int i = 0; i < e.GetErrorCount(); ++i) {
        const ErrorId *id = e.GetId(i);
        if (!id || id->SubSystem() != kLoginSubsystem)
            continue;
        for (int number : kLoginNumbers)
            if (id->SubCode() == number)
                return true;
    }
    return false;
}

// In these cases the system has given up the request itself, so Send stops delivering without
// reporting a failure back to it.
bool IsSystemCancel(plat::HRESULT hr)
{
    return hr == plat::CF_E_REQUEST_ABORTED || hr == plat::CF_E_REQUEST_CANCELED || hr == plat::CF_E_REQUEST_TIMEOUT;
}

}  // namespace

// Builds the string from the length and not up to the first zero byte, so text with embedded zeros
// stays whole.
std::string FormatError(const Error &e, int options)
{
    StrBuf text;
    e.Fmt(&text, options);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

int StoredLineEnds(int type)
{
    // The classes that translate line ends: text, text in a character set,
    // UTF-16 and UTF-8 (with or without the executable bit).
    const int kind = type & 0xF;
    // Only the line-end bits are replaced; the other modifiers of the type stay. A type outside
    // the four text classes is returned unchanged.
    const bool lineEndText = kind == FST_TEXT || kind == FST_UNICODE || kind == FST_UTF16 || kind == FST_UTF8;
    return lineEndText ? (type & ~FST_L_MASK) | FST_L_LF : type;
}

const ErrorId kHydratingFileLine = {0x11000000, "Hydrating file %filePath%"};
const ErrorId kContentPastPlaceholder = {
    ErrorId::MakeCode(E_FAILED, EV_CLIENT, 0, 1, 1),
    "The printed content runs past the placeholder's size of %size% bytes; it was not kept."};

// Severities 3 and 4 share "error", and a number outside 0 to 4 also gives "error", so the table
// is not read out of bounds.
const char *UserSeverityText(int severity)
{
    static const char *const texts[] = {"empty", "info", "warning", "error", "error"};
    return severity >= 0 && severity <= 4 ? texts[severity] : "error";
}

// --- BufferedClientUser ------------------------------------------------------------------

BufferedClientUser::BufferedClientUser() : ClientUser(0, -1) {}

BufferedClientUser::~BufferedClientUser()
{
    // The sender stops before the buffers and fields it uses go away. A send in progress is
    // finished, while chunks still queued are dropped, as SenderLoop tests the stop flag first.
    if (sender.joinable()) {
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            stopSender = true;
        }
        sendChanged.notify_all();
        sender.join();
    }
    transferBuffer.reset();
    // An empty path means that no transfer was bound, so there is no cached state to drop.
    if (path.empty())
        return;
    bool other;
    {
        TransferRegistry &registry = Transfers();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // The registry's mutex is held for this question only and is released before the cache is
        // dropped.
        other = OtherTransferOnPath(path, nullptr);
    }
    if (!other)
        Utilities::DropTransferStateCache(path);
}

// Must come before the first stream, as Write drops content without a buffer and callback info.
// The info is kept as a pointer, so the caller has to keep it alive while the transfer runs.
void BufferedClientUser::BindTransfer(VessixProvider *provider_, const std::u16string &path_,
                                      const plat::CfCallbackInfo *info, uint64_t requiredOffset_,
                                      uint64_t requiredLength_)
{
    provider = provider_;
    path = path_;
    utf8Path.Set(WideToUtf8(path).c_str());
    callbackInfo = info;
    // Both offsets start at the first byte the request needs: handedOffset is where the receiver
    // stands, deliveredOffset what the system has accepted. Between them lie the chunks on their
    // way.
    handedOffset = deliveredOffset = requiredOffset = requiredOffset_;
    requiredLength = requiredLength_;
    streamEnd = info ? static_cast<uint64_t>(info->fileSize) : 0;
    uint32_t configured = static_cast<uint32_t>(Tunables::Get(TUNE_FILESYS_BUFSIZE));
    // Rounded down to a multiple of 4096, with 4096 as the least: 10000 becomes 8192. The
    // cloud-files API takes data in 4 KB-aligned pieces except at the end of the file.
    bufferSize = configured < 4096 ? 4096 : configured / 4096 * 4096;
    transferBuffer.reset(new char[bufferSize]);
}

// Raises a maximum without a lock, as the receiver and the sender thread both report progress. A
// failed exchange reloads seen, and the loop ends as soon as another thread has stored a value at
// least as high.
void BufferedClientUser::RaiseStreamHighWater(uint64_t offset)
{
    uint64_t seen = streamHighWater.load();
    while (offset > seen && !streamHighWater.compare_exchange_weak(seen, offset)) {
    }
}

void BufferedClientUser::Message(Error *e)
{
    // After a cancel, errors are a consequence of it; they go to the log but not to the user or
    // into lastMessage.
    if (cancelled.load()) {
        provider_log::Write(provider_log::kInfo, kMessageLabel,
                            "post-cancel message suppressed: " + FormatError(*e, 0));
        return;
    }
    lastMessage.Clear();
    lastMessage = *e;
    if (utf8Path.Length())
        lastMessage.Set(kHydratingFileLine) << utf8Path;
    const int severity = e->GetSeverity();
    if (severity != E_EMPTY) {
        std::string text = FormatError(lastMessage, 0);
        int level = severity == E_INFO ? provider_log::kInfo
                    : severity == E_WARN ? provider_log::kWarning
                                         : provider_log::kError;
        provider_log::Write(level, kMessageLabel, text);
    }
    // A request to log in is not shown as an error. It is kept for RequestPassword, which hands it
    // to the provider together with the login question.
    if (AsksForLogin(*e)) {
        loginError = lastMessage;
        return;
    }
    if (e->Test()) {
        std::string text = FormatError(lastMessage, Error::EF_NEWLINE);
        if (provider && provider->GetErrorCallback())
            provider->GetErrorCallback()(Utf8ToWide(UserSeverityText(lastMessage.GetSeverity())),
                                         Utf8ToWide(text));
        // Another error has replaced the login problem, so the next password request must not show
        // the old reason.
        loginError.Clear();
    }
}

void BufferedClientUser::HandleError(Error *e)
{
    Message(e);
}

// Gives an empty password without a provider. Without a client API, port and user are passed on
// empty.
std::string BufferedClientUser::RequestPassword()
{
    std::string port, user;
    if (clientApi) {
        port.assign(clientApi->GetPort().Text(), static_cast<size_t>(clientApi->GetPort().Length()));
        user.assign(clientApi->GetUser().Text(), static_cast<size_t>(clientApi->GetUser().Length()));
    }
    if (!provider)
        return {};
    return WideToUtf8(provider->RequestLoginPassword(port, user, loginError));
}

// The server's prompt text is not used: all four overloads end in RequestPassword, whose question
// the provider words itself.
void BufferedClientUser::Prompt(const Error &, StrBuf &answer, int, int, Error *)
{
    answer.Set(RequestPassword().c_str());
}

void BufferedClientUser::Prompt(const Error &message, StrBuf &answer, int noEcho, Error *e)
{
    Prompt(message, answer, noEcho, 0, e);
}

void BufferedClientUser::Prompt(const StrPtr &, StrBuf &answer, int, int, Error *)
{
    answer.Set(RequestPassword().c_str());
}

void BufferedClientUser::Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e)
{
    Prompt(message, answer, noEcho, 0, e);
}

FileSys *BufferedClientUser::File(int type)
{
    // Applies to hydrations alone. Translated line ends would change the number of bytes, while
    // Write places them by offset and checks them against the placeholder's size.
    if (callbackInfo && keepStoredLineEnds)
        type = StoredLineEnds(type);
    auto *sink = new StreamBuf(this);
    FileSys *file = FileSys::Create(type, sink);
    if (!file)
        delete sink;  // a type without a file class: nobody owns the sink
    return file;
}

void BufferedClientUser::ReceivedFileDigest(FileSys *file, const StrPtr &digest)
{
    // Bytes dropped (a cancel, a failed transfer) or delivered by an earlier
    // stream are not those the digest covers.
    if (file->HasNoSink() || !callbackInfo || !streamFromPrintStart || !Alive() || Cancelled())
        return;
    // Open clears this for each new stream, so a digest that is present belongs to the latest one.
    receivedDigest.assign(digest.Text(), static_cast<size_t>(digest.Length()));
}

// Returns 0 when the print should be given up. After a cancel this depends on what is left: of 200
// MiB with 100 MiB seen, the remaining 100 exceed the limit of 64 MiB and it stops; with 150 MiB
// seen it runs on.
int BufferedClientUser::IsAlive()
{
    if (!alive.load())
        return 0;
    if (!cancelled.load())
        return 1;
    uint64_t p = std::max(streamHighWater.load(), printStart);
    // Comparing first keeps the subtraction from wrapping when the stream has reached or passed
    // its end.
    return streamEnd > p && streamEnd - p > kCancelledRunOnLimit ? 0 : 1;
}

// --- StreamBuf ---------------------------------------------------------------------------

void StreamBuf::Open(const StrPtr *, int mode, Error *)
{
    // Counts from the start of this stream; the offset in the file is printStart plus position.
    position = 0;
    fill = 0;
    // A new stream continues where delivery stands: what an earlier one
    // handed over and could not deliver is needed again.
    user->WaitTransfers();
    // Valid only after the wait above, since the sender thread moves deliveredOffset until the
    // queue is empty.
    user->handedOffset = user->deliveredOffset;
    user->chunksSent = 0;
    user->receivedDigest.clear();
    // The digest covers the whole print, so it is usable only if no part of the stream is skipped
    // as already delivered.
    user->streamFromPrintStart = user->deliveredOffset == user->printStart;
    if (mode != FOM_READ)
        text.Clear();
}

int StreamBuf::Read(char *buffer, int length, Error *)
{
    int64_t left = text.Length() - position;
    if (left <= 0 || length <= 0)
        return 0;
    int n = static_cast<int>(std::min<int64_t>(left, length));
    std::memcpy(buffer, text.Text() + position, static_cast<size_t>(n));
    position += n;
    return n;
}

void StreamBuf::Write(const char *data, int length, Error *)
{
    // Without a bound transfer there is nowhere to deliver: the content is
    // dropped (a command run only for its effect on the server).
    // Every byte received counts as progress of the stream, also one that is
    // dropped: a cancelled print running on to its end is not stalled.
    if (!user->Alive() || !user->transferBuffer || !user->callbackInfo || user->Cancelled()) {
        position += length;
        user->RaiseStreamHighWater(user->printStart + static_cast<uint64_t>(position));
        return;
    }
    // The first file offset not yet taken over: what was handed on plus what waits in the buffer.
    // It uses handedOffset because deliveredOffset lags behind while the sender works.
    const uint64_t frontier = user->handedOffset + fill;
    const uint64_t at = user->printStart + static_cast<uint64_t>(position);
    // Checked before a byte is copied, so no part of an overrunning piece enters the buffer.
    if (length > 0 && at + static_cast<uint64_t>(length) > static_cast<uint64_t>(user->callbackInfo->fileSize)) {
        RefuseOverrun(at + static_cast<uint64_t>(length));
        position += length;
        return;
    }
    int64_t skip = 0, rest = 0;
    if (length <= 0) {
    } else if (at + static_cast<uint64_t>(length) <= frontier) {
        skip = length;
    } else if (at >= frontier) {
        rest = length;
    } else {
        // A piece that straddles the frontier loses its known part: with the frontier at 8192,
        // 6000 bytes at offset 4096 skip 4096 and keep 1904.
        skip = static_cast<int64_t>(frontier - at);
        rest = length - skip;
    }
    data += skip;
    position += skip;
    while (rest > 0 && user->Alive()) {
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(rest), user->bufferSize - fill);
        std::memcpy(user->transferBuffer.get() + fill, data, n);
        data += n;
        fill += n;
        position += static_cast<int64_t>(n);
        rest -= static_cast<int64_t>(n);
        // Full buffers go out at once, so a partly filled one is left only for Close. That keeps
        // chunk lengths at multiples of 4096 until the end.
        if (fill == user->bufferSize)
            Flush();
    }
    // If a failed send ended the loop early, the unsent remainder still counts, so position
    // advances by the full length in either case.
    position += rest;
    user->RaiseStreamHighWater(user->printStart + static_cast<uint64_t>(position));
}

void StreamBuf::Flush()
{
    const uint64_t n = fill;
    // Emptied before the hand-over, and also when the bytes are dropped after a cancel, so the
    // same bytes cannot go out twice.
    fill = 0;
    if (n == 0 || user->Cancelled())
        return;
    user->HandOver(n);
}

// Takes the filled transferBuffer and returns with an empty one ready for Write. Called on the
// receiving thread, which is also the one that starts the sender.
void BufferedClientUser::HandOver(uint64_t length)
{
    // Once the sender exists, all later chunks go through it, even with less than 1 MiB left. A
    // direct send could otherwise overtake chunks still queued.
    if (!sender.joinable() && (streamEnd <= handedOffset || streamEnd - handedOffset < kSendAheadMinimum)) {
        // A short stream: sent at once, as no thread is worth starting.
        Send(transferBuffer.get(), length);
        // After a failed send deliveredOffset has not moved, so handedOffset stays where delivery
        // stands.
        handedOffset = deliveredOffset;
        return;
    }
    if (!sender.joinable())
        sender = std::thread([this] { SenderLoop(); });
    std::unique_lock<std::mutex> lock(sendMutex);
    sendQueue.push_back({std::move(transferBuffer), length});
    handedOffset += length;
    // One condition variable serves the sender, this wait and WaitTransfers, so all are woken and
    // each tests its own condition.
    sendChanged.notify_all();
    // Holds the receiver back: with 32 chunks queued or being sent and no spare buffer, it waits
    // for the sender to finish one. This also ends after a cancel or failure, because Send then
    // returns at once and the queue keeps draining.
    sendChanged.wait(lock, [this] {
        return sendQueue.size() + (sending ? 1 : 0) < kSendAheadBuffers || !spareBuffers.empty();
    });
    if (!spareBuffers.empty()) {
        transferBuffer = std::move(spareBuffers.back());
        spareBuffers.pop_back();
    } else {
        transferBuffer.reset(new char[bufferSize]);
    }
}

void BufferedClientUser::SenderLoop()
{
    std::unique_lock<std::mutex> lock(sendMutex);
    for (;;) {
        sendChanged.wait(lock, [this] { return stopSender || !sendQueue.empty(); });
        // Tested before the queue, so a stop drops the waiting chunks.
        if (stopSender)
            return;
        // Chunks carry no offset of their own. Send places each at deliveredOffset, so they must
        // be taken in order and by a single thread.
        Chunk chunk = std::move(sendQueue.front());
        sendQueue.pop_front();
        // During the send the chunk is no longer in the queue; without this flag WaitTransfers
        // would return too early.
        sending = true;
        // Released while sending, so that the receiver can go on filling and queueing buffers.
        lock.unlock();
        Send(chunk.bytes.get(), chunk.length);
        lock.lock();
        sending = false;
        spareBuffers.push_back(std::move(chunk.bytes));
        sendChanged.notify_all();
    }
}

// Returns at once if nothing was queued. It must not be called from within Send on the sender
// thread, which would wait for its own chunk to finish.
void BufferedClientUser::WaitTransfers()
{
    std::unique_lock<std::mutex> lock(sendMutex);
    sendChanged.wait(lock, [this] { return sendQueue.empty() && !sending; });
}

// Runs on the receiving thread for short streams and on the sender thread for long ones, and so do
// the callbacks it makes. Failures end up in the cancelled or dead state and are not thrown to the
// caller.
void BufferedClientUser::Send(const char *bytes, uint64_t n)
{
    // A buffer handed over before the transfer was cancelled or failed is
    // dropped, as it would not have been sent after that.
    if (n == 0 || Cancelled() || !Alive())
        return;
    const plat::CfCallbackInfo *info = callbackInfo;
    const uint64_t fileSize = static_cast<uint64_t>(info->fileSize);
    try {
        VessixProvider::ExecuteTransferData(info->connectionKey, info->transferKey, info->requestKey, bytes,
                                            deliveredOffset, n, plat::CF_STATUS_SUCCESS,
                                            stageTransfers ? VessixProvider::kStageTransferData : 0);
        // Moved only after the transfer call returned without throwing, so it counts accepted
        // bytes only and a failure report names the right offset.
        deliveredOffset += n;
        RaiseStreamHighWater(deliveredOffset);
        ++chunksSent;
        const bool done = deliveredOffset >= streamEnd;
        bool final = false;
        if (done) {
            MarkFinished();
            TransferRegistry &registry = Transfers();
            std::lock_guard<std::mutex> lock(registry.mutex);
            // While another transfer works on the same path, the final state is not applied here
            // but noted in the registry; otherwise an old note is removed. The lock is released
            // before the file is touched.
            if (OtherTransferOnPath(path, this)) {
                registry.deferredFinalStatePaths.insert(path);
            } else {
                registry.deferredFinalStatePaths.erase(path);
                final = true;
            }
        }
        if (Alive()) {
            if (final) {
                // The final state is written once at the end, an intermediate one after each 1000
                // chunks: with 4096-byte buffers, that is every 4096000 bytes.
                Utilities::ApplyTransferStateToFile(path.c_str(), *info, fileSize, fileSize, true);
            } else if (chunksSent % 1000 == 0 && deliveredOffset < fileSize) {
                Utilities::ApplyTransferStateToFile(path.c_str(), *info, fileSize, deliveredOffset, true);
            }
        }
        if (provider && provider->GetHydrationProgressCallback())
            provider->GetHydrationProgressCallback()(path, static_cast<int64_t>(fileSize),
                                                     static_cast<int64_t>(requiredLength),
                                                     static_cast<int64_t>(deliveredOffset), done, u"");
    } catch (const HResultError &failure) {
        const plat::HRESULT hr = failure.Code();
        const std::string pathText = plat::Narrow(path);
        if (IsSystemCancel(hr)) {
            if (hr == plat::CF_E_REQUEST_TIMEOUT)
                provider_log::Write(provider_log::kWarning, kFlushLabel,
                                    "Hydration fetch timed out at the cfapi deadline for " + pathText +
                                        " after delivering to offset " + std::to_string(deliveredOffset) +
                                        " of " + std::to_string(streamEnd));
            else
                provider_log::Write(provider_log::kInfo, kFlushLabel,
                                    "Hydration fetch cancelled by the system for " + pathText + " at offset " +
                                        std::to_string(deliveredOffset) + " (0x" + plat::CodeBytes(hr) + ")");
            // From here on, queued and newly received bytes are dropped, while IsAlive decides
            // whether the print may run to its end.
            MarkCancelled();
            if (!path.empty() && ClaimFinalTransferState(path, this))
                Utilities::ApplyTransferStateToFile(path.c_str(), *info, fileSize, fileSize, false);
        } else {
            provider_log::Write(provider_log::kError, kFlushLabel,
                                "Failed to hydrate placeholder for " + pathText + " with " + failure.what() +
                                    " (0x" + plat::CodeBytes(hr) + ")");
            if (provider && provider->GetHydrationProgressCallback())
                provider->GetHydrationProgressCallback()(path, static_cast<int64_t>(fileSize),
                                                         static_cast<int64_t>(requiredLength),
                                                         static_cast<int64_t>(deliveredOffset), true,
                                                         Utf8ToWide(failure.what()));
            // Reports the range that failed, without data, so the system need not wait for it. A
            // refusal of this report is only logged, as an exception must not leave the sender
            // thread.
            try {
                VessixProvider::ExecuteTransferData(info->connectionKey, info->transferKey, info->requestKey,
                                                    nullptr, deliveredOffset, n, plat::CF_STATUS_UNSUCCESSFUL);
            } catch (const HResultError &ack) {
                provider_log::Write(provider_log::kError, kFlushLabel,
                                    "Failed to notify progress for failed placeholder hydration for " + pathText +
                                        " with " + ack.what() + " (0x" + plat::CodeBytes(ack.Code()) + ")");
            }
            MarkDead();
        }
    }
}

void StreamBuf::RefuseOverrun(uint64_t end)
{
    const plat::CfCallbackInfo *info = user->callbackInfo;
    const std::string size = std::to_string(info->fileSize);
    provider_log::Write(provider_log::kError, kWriteLabel,
                        "Printed content of " + plat::Narrow(user->path) + " reaches offset " + std::to_string(end) +
                            ", past the placeholder's size of " + size + " bytes; the hydration fails");
    // Discards what is buffered and marks the user dead, so Close does not flush it.
    fill = 0;
    user->MarkDead();
    Error e;
    e.Set(kContentPastPlaceholder) << size.c_str();
    user->Message(&e);
    VessixProvider *provider = user->provider;
    if (provider && provider->GetHydrationProgressCallback()) {
        StrBuf text;
        e.Fmt(&text, 0);
        provider->GetHydrationProgressCallback()(user->path, info->fileSize, static_cast<int64_t>(user->requiredLength),
                                                 static_cast<int64_t>(user->deliveredOffset), true,
                                                 Utf8ToWide(std::string(text.Text(), text.ULength())));
    }
}

void StreamBuf::Close(Error *)
{
    // Sends the last, partly filled buffer, which no Write has flushed.
    if (user->Alive() && user->callbackInfo)
        Flush();
    // The end can be judged only when the sender is done; before that deliveredOffset would look
    // short.
    user->WaitTransfers();
    // A cancelled or failed transfer is expected to fall short and is not reported again.
    if (user->Alive() && !user->Cancelled() && user->callbackInfo && user->deliveredOffset != user->streamEnd)
        provider_log::Write(provider_log::kError, kCloseLabel,
                            "Placeholder transfer expected to end at " + std::to_string(user->streamEnd) +
                                " but delivered up to " + std::to_string(user->deliveredOffset) + " (file size " +
                                std::to_string(user->callbackInfo->fileSize) + ")");
}

// --- Transfer data ------------------------------------------------------------------------

namespace {

// One operation of a fetch's transfer (data, or the acknowledgement that
// makes written data resident); throws HResultError when the cloud-files
// layer refuses it.
void RunTransferOperation(uint32_t type, plat::CfConnectionKey connectionKey, plat::CfTransferKey transferKey,
                          plat::CfRequestKey requestKey, const void *buffer, uint64_t offset, uint64_t length,
                          int32_t completionStatus, uint32_t flags)
{
    plat::CfOperationInfo op;
    op.structSize = 48;
    op.type = type;
    op.connectionKey = connectionKey;
    op.transferKey = transferKey;
    op.requestKey = requestKey;
    plat::CfOperationParameters params;
    params.paramSize = 40;
    params.flags = flags;
    params.completionStatus = completionStatus;
    params.buffer = buffer;
    params.offset = static_cast<int64_t>(offset);
    params.length = static_cast<int64_t>(length);
    ThrowIfFailed(plat::CfExecute(&op, &params));
}

}  // namespace

// Send uses it both ways: with bytes and a success status to deliver, and with a null buffer and a
// failure status to reject a range.
void VessixProvider::ExecuteTransferData(plat::CfConnectionKey connectionKey, plat::CfTransferKey transferKey,
                                         plat::CfRequestKey requestKey, const void *buffer, uint64_t offset,
                                         uint64_t length, int32_t completionStatus, uint32_t flags)
{
    RunTransferOperation(plat::CF_OPERATION_TYPE_TRANSFER_DATA, connectionKey, transferKey, requestKey, buffer,
                         offset, length, completionStatus, flags);
}

// Names only a range, with no buffer, because the bytes were passed earlier by
// ExecuteTransferData.
void VessixProvider::CommitTransferData(plat::CfConnectionKey connectionKey, plat::CfTransferKey transferKey,
                                        plat::CfRequestKey requestKey, uint64_t offset, uint64_t length)
{
    RunTransferOperation(plat::CF_OPERATION_TYPE_ACK_DATA, connectionKey, transferKey, requestKey, nullptr, offset,
                         length, plat::CF_STATUS_SUCCESS, 0);
}
