// The stdin bridge and the pipe-client functions of the devEdoz pipe.

#include "app/provider/devedozclient.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/provider/namedpipeserver.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"

namespace {

using BridgeJson = nlohmann::json;

// Talks to the devEdoz pipe server in two ways. The bridge loop reads JSON lines from a stream,
// answers unusable ones and "quit" itself, and forwards the others over one pipe that it opens at
// the first need and keeps until it ends. The start-up functions build on each other:
// RequestServiceShutdown connects with a deadline, then sends its request and reads the answer
// through PipeTransferWithTimeout. In both ways a NUL closes each message sent and marks the end
// of a reply.
constexpr uint32_t kTransferTimeoutMs = 5000;
constexpr uint32_t kBusyRetryMs = 250;

// The bridge's own answer: {"error":...,"result":n} or {"result":n}.
void BridgeAnswer(std::ostream &out, int32_t result, const char *error)
{
    BridgeJson answer = BridgeJson::object();
    if (error)
        answer["error"] = error;
    answer["result"] = result;
    // A parse error's text can quote bytes of the input that are not valid UTF-8, on which dump
    // would throw by default; the replace handler substitutes them. The indent of -1 keeps the
    // answer on one line.
    out << answer.dump(-1, ' ', false, BridgeJson::error_handler_t::replace) << '\n';
    out.flush();
}

// Copies one reply (the messages up to the one that ends with a NUL) to out,
// without the NUL. A failed read ends the copy.
void BridgeCopyReply(plat::NamedPipe *pipe, std::ostream &out)
{
    char buffer[NamedPipeServer::kBufferSize];
    for (;;) {
        size_t got = 0;
        const bool ok = plat::ReadNamedPipe(pipe, buffer, sizeof buffer, &got);
        // ERROR_MORE_DATA means that the message was longer than the buffer: the bytes read are
        // valid and the rest comes with the next read.
        if (!ok && plat::GetLastError() != plat::ERROR_MORE_DATA)
            break;
        if (got == 0)
            continue;
        if (buffer[got - 1] != '\0') {
            out.write(buffer, static_cast<std::streamsize>(got));
            continue;
        }
        out.write(buffer, static_cast<std::streamsize>(got - 1));
        // A NUL that happens to end a partial chunk does not end the reply; the read must also
        // have reached the end of its message.
        if (ok)
            break;
    }
    out.flush();
}

}  // namespace

int32_t DevEdozClientMain() { return DevEdozClientMain(std::cin, std::cout, NamedPipeServer::kPipeName); }

int32_t DevEdozClientMain(std::istream &in, std::ostream &out, const std::string &pipeName)
{
    plat::NamedPipe *pipe = nullptr;
    // Every return of the loop goes through here, so an opened pipe is closed exactly once; the
    // write failure closes it beforehand and sets it to null.
    auto finish = [&pipe](int32_t code) {
        if (pipe)
            plat::CloseNamedPipe(pipe);
        pipe = nullptr;
        return code;
    };
    std::string line;
    // An empty line is not skipped: it fails to parse and ends the bridge with 2.
    while (std::getline(in, line)) {
        BridgeJson request;
        std::string error;
        try {
            request = BridgeJson::parse(line);
            if (!request.is_object() || request.find("devEdoz") == request.end())
                error = "Missing devEdoz field!";
        } catch (const BridgeJson::parse_error &e) {
            error = e.what();
        }
        if (!error.empty()) {
            BridgeAnswer(out, 2, error.c_str());
            return finish(2);
        }
        const BridgeJson &command = request.at("devEdoz");
        // The type is tested first because get<std::string> throws on a command that is an object
        // or a number. "quit" ends just the bridge and works without a server, since the pipe is
        // not opened for it.
        if (command.is_string() && command.get<std::string>() == "quit") {
            BridgeAnswer(out, 0, nullptr);
            return finish(0);
        }
        if (!pipe) {
            pipe = plat::OpenNamedPipe(pipeName);
            if (!pipe) {
                BridgeAnswer(out, 1, "Failed to connect to Vessix named pipe!");
                return finish(1);
            }
        }
        // The line is forwarded as it was typed, not serialised again from the parsed request.
        std::string message = line;
        message += '\0';
        if (!plat::WriteNamedPipe(pipe, message.data(), message.size())) {
            plat::CloseNamedPipe(pipe);
            pipe = nullptr;
            BridgeAnswer(out, 1, "Failed to write to Vessix named pipe!");
            return finish(1);
        }
        BridgeCopyReply(pipe, out);
    }
    return finish(0);
}

plat::NamedPipe *ConnectToServicePipe(uint32_t timeoutMs, const std::string &pipeName)
{
    const uint64_t start = plat::TickCount64();
    for (;;) {
        if (plat::NamedPipe *pipe = plat::OpenNamedPipe(pipeName))
            return pipe;
        if (plat::GetLastError() != plat::ERROR_PIPE_BUSY)
            return nullptr;
        const uint64_t now = plat::TickCount64();
        // With a timeout of 600 ms and a busy server the tries come at about 0, 250, 500 and 600
        // ms: the last sleep is cut to the 100 ms left, and the try after it is the final one.
        if (now >= start + timeoutMs)
            return nullptr;
        const uint64_t left = start + timeoutMs - now;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(kBusyRetryMs, left)));
    }
}

bool PipeTransferWithTimeout(plat::NamedPipe *pipe, bool write, void *buffer, size_t length, size_t *transferred)
{
    *transferred = 0;
    if (write) {
        // A message is handed to the socket whole, or the server has gone.
        if (!plat::WriteNamedPipe(pipe, buffer, length))
            return false;
        *transferred = length;
        return true;
    }
    if (!plat::WaitNamedPipeReadable(pipe, static_cast<int>(kTransferTimeoutMs)))
        return false;
    // A message longer than length makes this false, although *transferred may then be above zero.
    return plat::ReadNamedPipe(pipe, buffer, length, transferred);
}

bool RequestServiceShutdown(std::string &reply, const std::string &pipeName)
{
    reply.clear();
    plat::NamedPipe *pipe = ConnectToServicePipe(kTransferTimeoutMs, pipeName);
    if (!pipe)
        return false;
    char request[] = "{\"devEdoz\":\"shutdown\"}";  // 22 characters and the NUL
    size_t done = 0;
    if (!PipeTransferWithTimeout(pipe, true, request, sizeof request, &done) || done != sizeof request) {
        plat::CloseNamedPipe(pipe);
        return false;
    }
    char answer[NamedPipeServer::kBufferSize];
    // There is one read, so the answer has to fit the buffer. Connecting and waiting for the
    // answer have a limit of 5000 ms each.
    const bool ok = PipeTransferWithTimeout(pipe, false, answer, sizeof answer, &done);
    if (ok) {
        if (done > 0 && answer[done - 1] == '\0')
            --done;
        reply.assign(answer, done);
    }
    plat::CloseNamedPipe(pipe);
    return ok;
}
