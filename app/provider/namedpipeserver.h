// The devEdoz agent's pipe server: the command-line client, when its
// ZQDEVEDOZ setting is "pipe:" and this pipe's name, hands each file
// operation of a sync over as one JSON object and reads one JSON object back.
// The protocol's names and the reading of a reply are in
// lib/client/devedozprotocol.h, which the pipe's other clients share.
//
// One thread (WatchAndWait) serves up to 32 clients with overlapped I/O on 32
// instances of one message-mode pipe and a single wait on their 32 events and
// the stop event. Requests of at most 4096 bytes; a reply is the JSON text, a
// line feed and a NUL, sent in messages of at most 4096 bytes, so a reader
// collects messages until one ends with the NUL.
//
//   check                        the workspace (provider) of clientRoot, made
//                                when new (an absolute root, valid text, none
//                                of the program's own folders); answers the
//                                agent's identity and the workspace's
//                                hot-file rules
//   add, revert, added           a placeholder at path of fileSize bytes
//   checkFile                    how the file at path stands
//   free                         frees the unpinned placeholder at path now
//                                (the attribute command's unpin), or every
//                                one below the folder at path, and answers
//                                what came of it (once for a folder)
//   chmod, move, delete          handed back: the client does them itself
//   unregister                   removes the workspace holding clientRoot
//
// Every path a request names is looked at only once it lies strictly inside
// a registered workspace, without "." or ".." segments, and is reached from
// the workspace's root without following a link (a move's target too);
// anything else is refused before any work.
//   shutdown                     ends the application
//   quit                         the client closes the conversation
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/client/devedozprotocol.h"
#include "platform/pipe.h"
#include "platform/signal.h"

class ProviderCollection;

namespace plat {
class Event;
}

class NamedPipeServer {
public:
    // The pipe every part of the program uses.
    static constexpr const char *kPipeName = DevEdozProtocol::kPipeName;
    static constexpr int kInstances = 32;
    static constexpr size_t kBufferSize = 4096;

    // What the shutdown request does; by default it queues a quit of the Qt
    // application when one exists.
    using ShutdownHandler = std::function<void()>;
    static void SetShutdownHandler(ShutdownHandler handler);

    explicit NamedPipeServer(ProviderCollection *collection, std::string pipeName = kPipeName);
    // Closes the instances and events; the serving thread must have returned.
    ~NamedPipeServer();
    NamedPipeServer(const NamedPipeServer &) = delete;
    NamedPipeServer &operator=(const NamedPipeServer &) = delete;

    // The thread body: registers the pipe with the command-line client,
    // creates the instances and serves until Stop, a console control event or
    // a failure that ends it. Returns nothing; failures are logged.
    void WatchAndWait();
    // Ends the serving loop; any thread, also before the loop started.
    void Stop();
    // Stops the running server for every console control event and reports
    // the event handled.
    static bool ConsoleCtrlHandler(plat::ConsoleEvent event);
    // Whether a console control event stopped this server (rather than Stop
    // or a failure).
    bool StoppedByConsoleEvent() const { return consoleStopped.load(); }

    // The reply to one request text (its bytes up to the first NUL), as the
    // compact JSON text without the line feed.
    std::string HandleRequest(const char *request);

    // The request text as a wide string: the bytes up to the first NUL less
    // one trailing line feed, from UTF-8 with each bad byte as U+FFFD; empty
    // (and logged) when nothing is left.
    static std::u16string GetWC(const char *request);
    // One request member to a wide string; false (logged) when it is not
    // valid UTF-8.
    static bool PipeFieldToWide(const std::string &utf8, std::u16string &out);
    // The members of a request (well-formed UTF-8) that is one JSON object
    // whose values are strings (without control characters or \u escapes),
    // whole numbers of at most 15 digits, true, false or null: each member's text as the JSON reader's
    // path gives it (a later member of a name given twice wins). False for
    // any other text, which only the JSON reader takes or refuses.
    static bool FlatRequestFields(std::string_view text, std::map<std::string, std::string> &out);

private:
    enum InstanceState : int32_t { kConnecting = 0, kReading = 1, kWriting = 2 };

    struct PipeInstance {
        plat::Overlapped overlapped;
        plat::NamedPipe *pipe = nullptr;
        char request[kBufferSize + 1] = {};
        uint32_t bytesRead = 0;
        char reply[kBufferSize] = {};
        uint32_t bytesToWrite = 0;
        int32_t state = kConnecting;
        bool pending = false;
        // The reply bytes after the piece in reply, and whether a reply is
        // being written (rather than a request waiting to be handled).
        std::string replyRest;
        bool replying = false;
    };

    bool CreateInstances();
    void Serve();
    bool ConnectToNewClient(int index);
    void DisconnectAndReconnect(int index);
    // Writes the next pieces of the reply until one is pending, the reply is
    // done (state reading) or a write fails (reconnected).
    void WriteReply(int index);

    ProviderCollection *collection;
    std::string pipeName;
    std::array<PipeInstance, kInstances> instances;
    std::array<plat::Event *, kInstances + 1> waitHandles{};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> consoleStopped{false};
};
