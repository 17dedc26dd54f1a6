// The client user of a command run for one placeholder (the print of a
// hydration, the sync after a dehydration), and the byte sink that streams a
// printed file into the placeholder as cloud-files transfer data.
//
// The user binds the command to one transfer, sends the server's messages to
// the log and the user interface, keeps the messages that ask for a new login
// apart, answers the password prompt of login through the provider's login
// callback and tells the client library through its keep-alive part when the
// command is no longer wanted.
//
// The sink drops the bytes before the part of the file the transfer still
// needs, collects the rest in the user's transfer buffer and hands every full
// buffer to the cloud-files layer: for a large stream through a thread of the
// user's own, which writes the placeholder while the command goes on
// receiving (in order, the receiver at most a few buffers ahead). Delivered bytes are written but not yet
// resident: they become resident only when the hydration commits them after
// the client library has checked the whole file's digest and size, so a file
// that fails its checks or stops short is never served to a reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/provider/clientapiworker.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/filesys.h"
#include "net/keepalive.h"
#include "platform/cloudfiles.h"

class ClientApi;
class VessixProvider;

class BufferedClientUser : public ClientUser, public KeepAlive, public PooledClientUser {
public:
    BufferedClientUser();
    ~BufferedClientUser() override;

    // Binds the user to a transfer (info may be null for a command without
    // one) and allocates the transfer buffer (filesys.bufsize rounded down to
    // a multiple of 4096, at least 4096).
    void BindTransfer(VessixProvider *provider, const std::u16string &path, const plat::CfCallbackInfo *info,
                      uint64_t requiredOffset, uint64_t requiredLength);

    void Message(Error *e) override;
    // Errors the client library raises itself (a failed digest or size check,
    // a file that cannot be written) are server messages to this user: they
    // fail the hydration like one.
    void HandleError(Error *e) override;
    // Every form of the password prompt is answered by the provider's login
    // callback.
    void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, int noOutput, Error *e) override;
    void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e) override;
    void Prompt(const Error &message, StrBuf &answer, int noEcho, int noOutput, Error *e) override;
    void Prompt(const Error &message, StrBuf &answer, int noEcho, Error *e) override;
    FileSys *File(int type) override;
    // The client library's digest of a stream into the placeholder that
    // passed its checks at the close: kept as the digest of the delivered
    // content when that stream delivered every byte from the print's start.
    void ReceivedFileDigest(FileSys *file, const StrPtr &digest) override;

    int IsAlive() override;

    // The connection the command runs on, set by the pooled connection
    // before each command; its keep-alive is this user.
    void SetClientApi(ClientApi *api) override { clientApi = api; }
    KeepAlive *GetCommandKeepAlive() override { return this; }
    ClientApi *GetClientApi() const { return clientApi; }

    // A placeholder whose attributes name no line-end convention holds the
    // file as the server stores it: its size is the stored size, and ranged
    // prints cut the stored bytes. Text received for it is then written with
    // the line ends it has, never translated to the local convention, which
    // would change its length and move every offset after the first line.
    void KeepStoredLineEnds(bool keep) { keepStoredLineEnds = keep; }

    // Whether the bytes handed over are staged (written, made resident only
    // by the commit once the fetch's checks passed: the default) or resident
    // as they are written, for content already checked against the file's
    // digest.
    void StageTransfers(bool stage) { stageTransfers = stage; }
    bool Staged() const { return stageTransfers; }

    const std::u16string &Path() const { return path; }
    const StrBuf &Utf8Path() const { return utf8Path; }
    VessixProvider *Provider() const { return provider; }
    const plat::CfCallbackInfo *CallbackInfo() const { return callbackInfo; }
    uint32_t BufferSize() const { return bufferSize; }

    // The flags other threads read and write.
    bool Alive() const { return alive.load(); }
    bool Cancelled() const { return cancelled.load(); }
    bool IsFinished() const { return finished.load(); }
    void MarkCancelled() { cancelled.exchange(true); }
    void MarkDead() { alive.exchange(false); }
    void MarkFinished() { finished.exchange(true); }
    // Waits until every buffer handed over has gone to the cloud-files layer
    // (or was dropped by a cancel or a failed transfer); deliveredOffset is
    // final then.
    void WaitTransfers();

    // The MD5 (upper-case hex) of the bytes delivered from printStart to
    // deliveredOffset, as the client library computed it while receiving
    // them; empty when it computed none (the server sent no digest, or
    // verification is off) or the last stream did not bring all of them.
    const std::string &ReceivedDigest() const { return receivedDigest; }

    uint64_t StreamHighWater() const { return streamHighWater.load(); }
    void RaiseStreamHighWater(uint64_t offset);
    void SetStreamHighWater(uint64_t offset) { streamHighWater.exchange(offset); }

    // File offsets of the transfer (worker thread only).
    uint64_t deliveredOffset = 0;
    uint64_t requiredOffset = 0;
    uint64_t requiredLength = 0;
    uint64_t printStart = 0;
    uint64_t streamEnd = 0;

    Error loginError;
    Error lastMessage;

private:
    friend class StreamBuf;
    std::string RequestPassword();

    // A full buffer of the stream, to be sent at its file offset.
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        uint64_t length = 0;
    };
    // Hands the filled transferBuffer (length bytes) over and takes an empty
    // one. A large stream is sent by a thread of the user's own while the
    // command goes on receiving; a small one is sent at once.
    void HandOver(uint64_t length);
    void SenderLoop();
    // Sends one buffer as transfer data at deliveredOffset and reports the
    // progress; a failure marks the transfer cancelled or dead.
    void Send(const char *bytes, uint64_t length);

    // File offset up to which the stream's bytes have been handed over
    // (the worker thread's; equals deliveredOffset while nothing waits).
    uint64_t handedOffset = 0;
    std::mutex sendMutex;
    std::condition_variable sendChanged;
    std::deque<Chunk> sendQueue;            // in file order
    std::vector<std::unique_ptr<char[]>> spareBuffers;
    bool sending = false;                   // the sender works on a chunk
    bool stopSender = false;
    std::thread sender;
    uint64_t chunksSent = 0;  // transfer-data operations done (the sender's)

    VessixProvider *provider = nullptr;
    std::unique_ptr<char[]> transferBuffer;
    std::u16string path;
    StrBuf utf8Path;
    uint32_t bufferSize = 0;
    const plat::CfCallbackInfo *callbackInfo = nullptr;
    std::atomic<bool> alive{true};
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> streamHighWater{0};
    std::atomic<bool> finished{false};
    ClientApi *clientApi = nullptr;
    bool keepStoredLineEnds = false;
    std::string receivedDigest;
    bool streamFromPrintStart = false;  // the open stream's bytes are all that is delivered
    bool stageTransfers = true;
};

// The sink behind each file object the user gives the client library; all
// sinks of one user share its buffer and offsets. The file object that owns
// it deletes it.
class StreamBuf : public FileSysBuffer {
public:
    explicit StreamBuf(BufferedClientUser *user) : user(user) {}
    ~StreamBuf() override = default;

    void Detach() override { delete this; }
    void Open(const StrPtr *path, int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int length, Error *e) override;
    void Close(Error *e) override;

    // Hands the buffered bytes over to be sent to the cloud-files layer.
    void Flush();
    // Content that does not fit the placeholder: nothing of it is delivered,
    // and the hydration fails with a message that says why.
    void RefuseOverrun(uint64_t end);

private:
    int64_t position = 0;  // bytes of the stream consumed so far
    StrBuf text;           // served by Read
    BufferedClientUser *user;
    uint64_t fill = 0;  // bytes in the transfer buffer not yet handed over
};

// The line added to a server message that names the placeholder it is about.
extern const ErrorId kHydratingFileLine;
// The message of a printed file longer than its placeholder.
extern const ErrorId kContentPastPlaceholder;

// The severity texts handed to the error callback.
const char *UserSeverityText(int severity);

// The messages of an error as one text (Error::Fmt with options).
std::string FormatError(const Error &e, int options);

// A file type whose class translates line ends made to write them as they
// come (LF); other types unchanged.
int StoredLineEnds(int type);
