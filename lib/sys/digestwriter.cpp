// DigestingWriter: gathered writes with the digest on its own thread.

#include "lib/sys/digestwriter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"
#include "platform/error.h"

namespace {

// Buffers of the default size that finished writers gave back. A file
// received in many parts (a large file hydrated window by window) takes a
// new writer for each part; reusing the buffers spares the memory system
// fresh pages, and their faults, for every part.
std::mutex spareMutex;
std::vector<std::unique_ptr<char[]>> spareBuffers;
constexpr size_t kSpareLimit = 8;

std::unique_ptr<char[]> TakeBuffer(int size)
{
    if (size == DigestingWriter::DefaultBufferSize) {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (!spareBuffers.empty()) {
            std::unique_ptr<char[]> b = std::move(spareBuffers.back());
            spareBuffers.pop_back();
            return b;
        }
    }
    return std::unique_ptr<char[]>(new char[static_cast<size_t>(size)]);
}

void GiveBackBuffer(std::unique_ptr<char[]> b, int size)
{
    if (!b || size != DigestingWriter::DefaultBufferSize)
        return;
    std::lock_guard<std::mutex> lock(spareMutex);
    if (spareBuffers.size() < kSpareLimit)
        spareBuffers.push_back(std::move(b));
}

// The file opened a second time, for reading from its start; null when it
// cannot be.
std::unique_ptr<FileSys> OpenForReadBack(FileSys *file)
{
    if (!file->Path() || !file->Path()->Length())
        return nullptr;
    std::unique_ptr<FileSys> reader(FileSys::Create(FST_BINARY));
    reader->pathCharSet = file->pathCharSet;  // the path's bytes name the same file
    reader->SetPath(*file->Path());
    Error e;
    reader->Open(FOM_READ, &e);
    if (e.Test())
        return nullptr;
    return reader;
}

}  // namespace

DigestingWriter::DigestingWriter(FileSys *file_, MD5 *digest_, int bufferSize_, int buffers)
    : file(file_), digest(digest_), bufferSize(std::max(bufferSize_, 4096)), ring(static_cast<size_t>(std::max(buffers, 2)))
{
    for (Buffer &b : ring)
        b.bytes = TakeBuffer(bufferSize);
    const bool onDisk = file->HasNoSink();
    if (digest && onDisk)
        reader = OpenForReadBack(file);
    if (reader)
        thread = std::thread([this] { ReadBackLoop(); });
    else if (digest)
        thread = std::thread([this] { DigestLoop(); });
    if (onDisk)
        writer = std::thread([this] { WriteLoop(); });
}

DigestingWriter::~DigestingWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (writer.joinable())
        writer.join();
    if (thread.joinable())
        thread.join();
    if (reader) {
        Error ignored;
        reader->Close(&ignored);
    }
    for (Buffer &b : ring)
        GiveBackBuffer(std::move(b.bytes), bufferSize);
}

// One user of a buffer is done with it; the last one frees it. Called with
// the mutex held.
void DigestingWriter::Release(Buffer &b)
{
    if (--b.users == 0)
        b.length = 0;
    changed.notify_all();
}

// A failure of the writer or reader thread: reported by the receiver's next
// call; nothing more is written or digested. Called with the mutex held.
void DigestingWriter::Failed(const Error &e)
{
    if (writeFailed)
        return;
    writeError = e;
    writeError.Snap();
    writeFailed = true;
    changed.notify_all();
}

void DigestingWriter::WriteLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !writeQueue.empty(); });
        if (writeQueue.empty())
            return;  // stopping with nothing left
        const size_t index = writeQueue.front();
        writeQueue.erase(writeQueue.begin());
        Buffer &b = ring[index];
        if (!writeFailed && !stopping) {
            lock.unlock();
            Error e;
            file->Write(b.bytes.get(), b.length, &e);
            lock.lock();
            if (e.Test())
                Failed(e);
            else
                written += b.length;
        }
        Release(b);
    }
}

void DigestingWriter::DigestLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return;  // stopping with nothing left
        const size_t index = queue.front();
        queue.erase(queue.begin());
        Buffer &b = ring[index];
        if (!writeFailed) {
            lock.unlock();
            digest->Update(b.bytes.get(), b.length);
            lock.lock();
        }
        Release(b);
    }
}

// Digests what the writer has written, read back from the file in order,
// never past the bytes written so far (the file may already have its final
// size, the rest a hole).
void DigestingWriter::ReadBackLoop()
{
    std::unique_ptr<char[]> bytes = TakeBuffer(bufferSize);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || writeFailed || written > digested; });
        if (stopping || writeFailed)
            break;
        const int want = static_cast<int>(std::min<int64_t>(written - digested, bufferSize));
        lock.unlock();
        Error e;
        int got = 0;
        while (got < want && !e.Test()) {
            const int n = reader->Read(bytes.get() + got, want - got, &e);
            if (n <= 0 && !e.Test()) {
                // Shorter than what was written: cut by someone else.
                plat::SetLastError(plat::ERROR_HANDLE_EOF);
                e.SysError("read", *reader->Path());
            }
            got += n > 0 ? n : 0;
        }
        if (!e.Test())
            digest->Update(bytes.get(), got);
        lock.lock();
        if (e.Test()) {
            Failed(e);
            break;
        }
        digested += got;
        changed.notify_all();
    }
    lock.unlock();
    GiveBackBuffer(std::move(bytes), bufferSize);
}

DigestingWriter::Buffer &DigestingWriter::WaitFree(size_t index)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ring[index].users == 0; });
    return ring[index];
}

// A failure of the writer thread, given to e once; the writing then ends.
bool DigestingWriter::TakeWriteFailure(Error *e)
{
    Error failure;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!writeFailed)
            return false;
        failure = writeError;
        writeError.Clear();
    }
    failed = true;
    e->Merge(failure);
    return true;
}

void DigestingWriter::WriteOut(Buffer &b, Error *e)
{
    if (b.length == 0)
        return;
    const size_t index = static_cast<size_t>(&b - ring.data());
    if (writer.joinable()) {
        // The writer takes the buffer, and the digest at the same time unless
        // it reads the written bytes back.
        const bool digestHere = digest && !reader;
        {
            std::lock_guard<std::mutex> lock(mutex);
            b.users = digestHere ? 2 : 1;
            writeQueue.push_back(index);
            if (digestHere)
                queue.push_back(index);
        }
        changed.notify_all();
        return;
    }
    file->Write(b.bytes.get(), b.length, e);
    if (e->Test()) {
        failed = true;
        b.length = 0;
        return;
    }
    if (!digest) {
        b.length = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        b.users = 1;
        queue.push_back(index);
    }
    changed.notify_all();
}

void DigestingWriter::Write(const char *data, int length, Error *e)
{
    if (failed || length <= 0 || TakeWriteFailure(e))
        return;
    while (length > 0) {
        Buffer &b = ring[current];
        // Even a piece as long as a buffer is copied: the writer and digest
        // threads read it after the receiver has moved on to the next message.
        const int n = std::min(length, bufferSize - b.length);
        std::memcpy(b.bytes.get() + b.length, data, static_cast<size_t>(n));
        b.length += n;
        data += n;
        length -= n;
        if (b.length == bufferSize) {
            WriteOut(b, e);
            if (failed)
                return;
            current = (current + 1) % ring.size();
            WaitFree(current);
            if (TakeWriteFailure(e))
                return;
        }
    }
}

// Everything handed over is written and digested (or the writing failed).
// Called with the mutex held.
bool DigestingWriter::AllDone() const
{
    if (!writeQueue.empty() || !queue.empty())
        return false;
    if (std::any_of(ring.begin(), ring.end(), [](const Buffer &b) { return b.users > 0; }))
        return false;
    return !reader || writeFailed || digested == written;
}

void DigestingWriter::Finish(Error *e)
{
    if (!failed)
        WriteOut(ring[current], e);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return AllDone(); });
    }
    if (!failed)
        TakeWriteFailure(e);
}
