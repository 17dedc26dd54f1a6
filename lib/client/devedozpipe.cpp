// A devEdoz agent on a named pipe.

#include "lib/client/devedozpipe.h"

#include <cstring>
#include <string_view>

#include "lib/support/error.h"
#include "platform/error.h"
#include "platform/pipe.h"

// Carries lines to and from an agent over a single named pipe. Until Open succeeds, Write,
// ReadLine and BytesAvailable return at once without setting an error. ReadLine may pull in bytes
// of later lines and leaves them in the caller's readAhead, so the same buffer must be passed on
// every call. A peer found gone is noted in broken, which stays set until the next Open.
DevEdozPipe::DevEdozPipe(const StrPtr &path) : path(path), pipe(nullptr), open(0), broken(false) {}

DevEdozPipe::~DevEdozPipe()
{
    Error ignored;
    Close(&ignored);
}

int DevEdozPipe::Open(Error *e)
{
    broken = false;
    pipe = plat::OpenNamedPipe(std::string_view(path.Text(), static_cast<size_t>(path.Length())));
    if (!pipe)
        e->SysError("open", path);
    open = e->Test() ? 0 : 1;
    return e->Test() ? 1 : 0;
}

void DevEdozPipe::Close(Error *e)
{
    (void)e;  // closing a pipe end cannot fail here
    if (open && pipe)
        plat::CloseNamedPipe(pipe);
    pipe = nullptr;
    open = 0;
}

void DevEdozPipe::Write(const StrPtr &line, Error *e)
{
    if (!open)
        return;
    if (!plat::WriteNamedPipe(pipe, line.Text(), static_cast<size_t>(line.Length()))) {
        // The code is fetched first, before another call can replace it. A vanished peer sets
        // broken and also e here, while ReadLine reports it through broken alone.
        uint32_t code = plat::GetLastError();
        if (code == plat::ERROR_NO_DATA || code == plat::ERROR_BROKEN_PIPE)
            broken = true;
        e->SysError("write", path);
    }
}

int DevEdozPipe::ReadLine(StrBuf &line, StrBuf &readAhead, Error *e)
{
    line.Clear();
    line.Terminate();
    if (!open)
        return 0;
    constexpr int kChunk = 4096;
    while (!std::memchr(readAhead.Text(), '\n', static_cast<size_t>(readAhead.Length()))) {
        const int held = readAhead.Length();
        char *room = readAhead.Alloc(kChunk);
        size_t done = 0;
        bool ok = plat::ReadNamedPipe(pipe, room, kChunk, &done);
        // Alloc made room for a whole chunk, so the length is cut back to what arrived: 10 held
        // and 100 read give 110.
        readAhead.SetLength(held + static_cast<int>(done));
        readAhead.Terminate();
        if (!ok) {
            uint32_t code = plat::GetLastError();
            // The message exceeded the room. Its first part is already kept, so the loop goes on
            // to the remainder.
            if (code == plat::ERROR_MORE_DATA)
                continue;
            if (code == plat::ERROR_BROKEN_PIPE || code == plat::ERROR_PIPE_NOT_CONNECTED)
                broken = true;
            else
                e->SysError("read", path);
            // The added line feed ends a partial line and ensures that the search after the loop
            // finds one.
            readAhead << '\n';
            break;
        }
        if (done == 0) {
            readAhead << '\n';
            break;
        }
    }
    const char *nl = static_cast<const char *>(std::memchr(readAhead.Text(), '\n', static_cast<size_t>(readAhead.Length())));
    int take = static_cast<int>(nl - readAhead.Text());
    line.Set(readAhead.Text(), take);
    StrBuf rest;
    // With "ab\ncd" held, take is 2: line gets "ab" and "cd" waits for the next call.
    rest.Set(readAhead.Text() + take + 1, readAhead.Length() - take - 1);
    readAhead.Set(rest);
    return line.Length();
}

int DevEdozPipe::BytesAvailable(Error *e)
{
    if (!open)
        return 0;
    size_t available = 0;
    if (!plat::PeekNamedPipe(pipe, &available, nullptr)) {
        uint32_t code = plat::GetLastError();
        if (code == plat::ERROR_BROKEN_PIPE || code == plat::ERROR_PIPE_NOT_CONNECTED ||
            code == plat::ERROR_INVALID_HANDLE) {
            broken = true;
            return 0;
        }
        e->SysError("PeekNamedPipe", "stdio");
        return 0;
    }
    return available > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(available);
}
