// A writer for a large file received in many pieces: it gathers the pieces
// into full buffers, writes each full buffer to the file object with one call,
// and runs the running digest of the bytes on a thread of its own, so that
// receiving, writing and digesting overlap. A file on disk (one whose output
// goes to no sink) is also written on a thread of its own, and each buffer is
// handed to the writer and the digest at once: a write held up by the kernel
// (new page-cache pages, dirty-page throttling) does not hold up the digest.
// A sink is written on the receiver's thread, and its buffers are digested
// after they were written.
//
// The digest covers the bytes in order; once a write failed, nothing more is
// written or digested, and the digest (of a failed transfer) means nothing.
// Finish writes what is left and waits for the writes and the digest; until
// then the digest must not be read. Used from one thread (the receiver's).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/support/error.h"

class FileSys;
class MD5;

class DigestingWriter {
public:
    // Neither file nor digest is owned; both outlive the writer.
    DigestingWriter(FileSys *file, MD5 *digest, int bufferSize = DefaultBufferSize, int buffers = DefaultBuffers);
    // Waits for the digest thread (what was gathered but not written is
    // dropped: a writer not finished is a failed transfer).
    ~DigestingWriter();
    DigestingWriter(const DigestingWriter &) = delete;
    DigestingWriter &operator=(const DigestingWriter &) = delete;

    static constexpr int DefaultBufferSize = 1 << 20;
    // Enough buffers that a write or digest held up for a few milliseconds
    // does not stop the receiver.
    static constexpr int DefaultBuffers = 8;

    // Adds a piece; a failed write of an earlier buffer is reported here (or
    // by Finish) and ends the writing.
    void Write(const char *data, int length, Error *e);
    // Writes the rest and waits until the file and the digest have taken
    // every byte.
    void Finish(Error *e);

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        int length = 0;
        int users = 0;  // the writer and digest threads that have yet to finish with it
    };

    void WriteOut(Buffer &buffer, Error *e);
    void Release(Buffer &buffer);
    void WriteLoop();
    void DigestLoop();
    Buffer &WaitFree(size_t index);
    bool TakeWriteFailure(Error *e);

    FileSys *file;
    MD5 *digest;
    int bufferSize;
    std::vector<Buffer> ring;
    size_t current = 0;
    bool failed = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> writeQueue;  // buffers to write, in order (writer thread)
    std::vector<size_t> queue;       // buffers to digest, in order
    Error writeError;                // the writer thread's failure, not yet reported
    bool writeFailed = false;
    bool stopping = false;
    std::thread writer;
    std::thread thread;
};
