// A writer for a large file received in many pieces: it gathers the pieces
// into full buffers, writes each full buffer to the file object with one call,
// and runs the running digest of the bytes on a thread of its own, so that
// receiving, writing and digesting overlap.
//
// A file on disk (one whose output goes to no sink) is written on a thread of
// its own, and the digest reads back what was written, from the page cache,
// trailing the writes: a buffer is free again as soon as it was written, so
// that receiving and writing go at their own pace, not at the digest's. A
// writer that trails the digest finds the system's free memory colder, and
// each new page-cache page then costs more. When the file cannot be opened a
// second time for reading (it has no name), each buffer is digested from
// memory instead, while it is written.
//
// A sink is written on the receiver's thread, and its buffers are digested
// from memory after they were written.
//
// The digest covers the bytes in order, and never a byte that was not
// written; once a write failed, nothing more is written or digested. Finish
// writes what is left and waits for the writes and the digest; until then
// the digest must not be read. Used from one thread (the receiver's).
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
    static constexpr int DefaultBuffers = 4;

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
    void Failed(const Error &e);
    void WriteLoop();
    void DigestLoop();
    void ReadBackLoop();
    Buffer &WaitFree(size_t index);
    bool TakeWriteFailure(Error *e);
    bool AllDone() const;

    FileSys *file;
    MD5 *digest;
    int bufferSize;
    std::vector<Buffer> ring;
    size_t current = 0;
    bool failed = false;
    // The file opened again for reading, when the digest reads back.
    std::unique_ptr<FileSys> reader;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> writeQueue;  // buffers to write, in order (writer thread)
    std::vector<size_t> queue;       // buffers to digest, in order
    int64_t written = 0;             // bytes the file has taken
    int64_t digested = 0;            // of those, bytes read back and digested
    Error writeError;                // the writer's or reader's failure, not yet reported
    bool writeFailed = false;
    bool stopping = false;
    std::thread writer;
    std::thread thread;
};
