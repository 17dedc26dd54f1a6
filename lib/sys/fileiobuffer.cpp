// Buffered text files: line-end translation in both directions and line reads.

#include "lib/sys/fileiobuffer.h"

#include <algorithm>
#include <cstring>

#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/tunables.h"
#include "lib/sys/nativefile.h"
#include "lib/sys/pathsys.h"
#include "platform/error.h"
#include "platform/file.h"

// Keeps one buffer between the caller and the compressed-file layer and translates line ends as
// bytes cross it. On reads, Refill loads content and Read or ReadLine takes it from readPtr while
// available counts down. On writes, WriteTranslated fills the same buffer up to pending, and
// FlushBuffer passes it to WriteContent. In decompress-on-write mode the data first goes down to
// FileIOCompress, which hands its output back to WriteThrough. Because both directions share the
// buffer, Open, Close and Seek reset available, pending and readPtr together. The append class
// skips the buffer for writes and sends them to the file under a lock.
FileIOBuffer::FileIOBuffer(FileLineEnd mode)
    : readPtr(nullptr),
      available(0),
      pending(0),
      lineEnd(mode),
      buffer(nullptr),
      bufferSize(Tunables::Get(TUNE_FILESYS_BUFSIZE)),
      ownDigest(nullptr),
      isOpen(false)
{
    buffer = new char[static_cast<size_t>(bufferSize)];
    readPtr = buffer;
}

FileIOBuffer::~FileIOBuffer()
{
    // Close (flushing through this class) while the buffer still exists; the
    // file is then removed at most once.
    Cleanup();
    deleteOnClose = 0;
    delete[] buffer;
}

void FileIOBuffer::SetBufferSize(int size)
{
    // An open file may have unread or pending bytes in the buffer, which a reallocation would
    // lose, so the request is ignored.
    if (isOpen || size <= 0 || size == bufferSize)
        return;
    delete[] buffer;
    bufferSize = size;
    buffer = new char[static_cast<size_t>(bufferSize)];
    readPtr = buffer;
}

int FileIOBuffer::SetDigest(MD5 *md5)
{
    // The mode is taken from type because compressMode is not set until Open, so a digest may be
    // given before the open.
    if (CompressModeOf(type) == FIC_GUNZIP) {
        ownDigest = md5;
        return 0;
    }
    return FileIOCompress::SetDigest(md5);
}

void FileIOBuffer::Open(FileOpenMode openMode, Error *e)
{
    // Set before the base Open and worked out from type, since compressMode still holds the mode
    // of the previous open here.
    outputSink = CompressModeOf(type) == FIC_GUNZIP ? this : nullptr;
    FileIOCompress::Open(openMode, e);
    available = 0;
    pending = 0;
    readPtr = buffer;
    isOpen = !e->Test();
}

void FileIOBuffer::Close(Error *e)
{
    // Pending bytes must go out before the base Close ends the gzip stream and closes the file. In
    // decompress-on-write mode the base Close still has output to hand over, and its last
    // WriteThrough call does the flush.
    if (compressMode != FIC_GUNZIP)
        FlushAll(e);
    FileIOCompress::Close(e);
    available = 0;
    pending = 0;
    readPtr = buffer;
    isOpen = false;
}

// --- Buffer fills and flushes ------------------------------------------------------

void FileIOBuffer::FillBuffer(Error *e)
{
    readPtr = buffer;
    const int n = FileIOCompress::Read(buffer, bufferSize, e);
    // A failed read returns -1; storing 0 keeps available from going negative, and the failure
    // itself travels in e.
    available = n > 0 ? n : 0;
}

void FileIOBuffer::WriteContent(const char *data, int length, Error *e)
{
    // A gzip text file is compressed as it is written, so that it reads back
    // through the same layer.
    if (compressMode == FIC_GZIP && gzip)
        CompressWrite(data, length, e);
    else
        WriteBlock(data, length, e);
}

void FileIOBuffer::FlushBuffer(Error *e)
{
    if (pending > 0)
        WriteContent(buffer, pending, e);
    // Cleared even when the write failed, so the same bytes are not written a second time.
    pending = 0;
}

void FileIOBuffer::FlushAll(Error *e)
{
    while (pending > 0 && !e->Test()) {
        // FlushBuffer is virtual, and an override may leave bytes behind. Comparing with the
        // earlier count stops the loop when a flush achieves nothing.
        const int before = pending;
        FlushBuffer(e);
        if (pending >= before)
            break;
    }
}

bool FileIOBuffer::Refill(Error *e)
{
    available = 0;
    readPtr = buffer;
    FillBuffer(e);
    // The layer below can return some bytes and set the error in the same call; those bytes are
    // dropped and the fill counts as failed.
    if (e->Test()) {
        available = 0;
        return false;
    }
    return available > 0;
}

// --- Reading ---------------------------------------------------------------------------

int FileIOBuffer::Read(char *out, int length, Error *e)
{
    int delivered = 0;
    // The last byte delivered was a CR whose LF, when it follows, is consumed.
    bool crPending = false;
    // A held CR keeps the loop going even when out is full. In CRLF mode with length 2 and the
    // data "a", CR, LF, the first pass copies "a" and CR, and the second consumes the LF and turns
    // the CR into LF, so 2 is returned.
    while (delivered < length || crPending) {
        if (available <= 0 && !Refill(e)) {
            // A failed fill gives -1 even if bytes were already copied to out. At a plain end the
            // count so far is returned, and a CR held in CRLF mode stays in out as text.
            if (e->Test())
                return -1;
            break;
        }
        if (crPending) {
            crPending = false;
            if (*readPtr == '\n') {
                ++readPtr;
                --available;
                // The CR is the last byte delivered, so the LF takes its place and needs no
                // further room in out.
                out[delivered - 1] = '\n';
            }
            continue;
        }
        const int chunk = std::min(available, length - delivered);
        char *dst = out + delivered;
        int copied = chunk;
        if (lineEnd == FLE_RAW) {
            // memccpy stops just after the first CR and returns the position behind it, or null
            // when the chunk has none. One pass therefore handles at most one CR, and the rest of
            // the buffer waits for the next pass.
            std::memcpy(dst, readPtr, static_cast<size_t>(chunk));
        } else if (char *end = static_cast<char *>(::memccpy(dst, readPtr, '\r', static_cast<size_t>(chunk)))) {
            copied = static_cast<int>(end - dst);
            switch (lineEnd) {
            case FLE_CR:
                end[-1] = '\n';
                break;
            case FLE_CRLF:
                crPending = true;
                break;
            default:  // FLE_CRORCRLF
                end[-1] = '\n';
                crPending = true;
                break;
            }
        }
        readPtr += copied;
        available -= copied;
        delivered += copied;
    }
    return delivered;
}

int FileIOBuffer::ReadLine(StrBuf *line, Error *e)
{
    line->Clear();
    bool ended = false;
    // A CR was the last byte of the data: whether it ends the line depends on
    // the byte after it, which the next fill brings.
    bool crHeld = false;
    // The length is tested between chunks, so a piece can exceed the buffer size: with a
    // bufferSize of 100, 60 bytes left over and then a full fill without a line end give a piece
    // of 160. A held CR must be settled before the line can be returned.
    while (!ended && (line->Length() < bufferSize || crHeld)) {
        if (available <= 0 && !Refill(e)) {
            if (crHeld) {
                crHeld = false;
                if (lineEnd == FLE_CRORCRLF)
                    ended = true;
                else
                    line->Append("\r", 1);
            }
            // An empty line ended by a held CR must still return 1, so ended is tested as well as
            // the length. Text without a line end leaves with -1, and 0 is kept for nothing read.
            if (ended || line->Length() > 0)
                break;
            line->Terminate();
            return 0;
        }
        if (crHeld) {
            crHeld = false;
            if (*readPtr == '\n') {
                ++readPtr;
                --available;
                ended = true;
            } else if (lineEnd == FLE_CRORCRLF) {
                // The byte just examined is not consumed, because it begins the next line.
                ended = true;
            } else {
                line->Append("\r", 1);  // a lone CR is text in CRLF mode
            }
            continue;
        }

        const char *start = readPtr;
        const char *end = readPtr + available;
        const char *stop = end;  // where the text of the line stops in this chunk
        const char *next = end;  // where the following data begins
        if (lineEnd == FLE_RAW || lineEnd == FLE_CR) {
            const char *lf = static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
            // The CR search stops at the first LF, so whichever comes first ends the line. Both
            // count in this mode, because Read turns CR into LF and passes LF through.
            const char *limit = lf ? lf : end;
            const char *cr = lineEnd == FLE_CR
                                 ? static_cast<const char *>(std::memchr(start, '\r', static_cast<size_t>(limit - start)))
                                 : nullptr;
            const char *at = cr ? cr : lf;
            if (at) {
                stop = at;
                next = at + 1;
                ended = true;
            }
        } else {
            // One LF search serves the whole loop: from moves past lone CRs but stays at or before
            // this LF.
            const char *lf = static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
            const char *from = start;
            for (;;) {
                const char *limit = lf ? lf : end;
                const char *cr =
                    static_cast<const char *>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
                if (!cr) {
                    if (lf) {
                        stop = lf;
                        next = lf + 1;
                        ended = true;
                    }
                    break;
                }
                // The byte after this CR is not in the buffer yet, so cr[1] must not be read. The
                // CR is left out of the text and decided after the next fill.
                if (cr + 1 == end) {
                    stop = cr;
                    next = end;
                    crHeld = true;
                    break;
                }
                // In CRLF mode, "a", CR, "b", CR, LF skips the CR at index 1 and stops at the one
                // at index 3. The line is "a", CR, "b", and next is index 5.
                if (cr[1] == '\n') {
                    stop = cr;
                    next = cr + 2;
                    ended = true;
                    break;
                }
                if (lineEnd == FLE_CRORCRLF) {
                    stop = cr;
                    next = cr + 1;
                    ended = true;
                    break;
                }
                from = cr + 1;  // a lone CR stays in the line
            }
        }
        // stop and next differ by the line end, which is consumed but not stored: for "ab", CR,
        // LF, 2 bytes are appended and 4 are taken from available.
        line->Append(start, static_cast<int>(stop - start));
        available -= static_cast<int>(next - start);
        readPtr = const_cast<char *>(next);
    }
    line->Terminate();
    return ended ? 1 : -1;
}

// --- Writing ---------------------------------------------------------------------------

void FileIOBuffer::WriteTranslated(const char *data, int length, Error *e)
{
    // CRLF mode: the CR of a line end is in the buffer, its LF still owed.
    bool lfOwed = false;
    // The owed LF keeps the loop running after the data is used up. With a bufferSize of 4 in CRLF
    // mode, "abc" and LF fill the buffer as "abc" and CR; the next pass flushes it and then stores
    // the LF.
    while (length > 0 || lfOwed) {
        if (pending >= bufferSize) {
            FlushBuffer(e);
            // Going on with a full buffer would store an owed LF past its end, or copy chunks of 0
            // bytes forever.
            if (e->Test() || pending >= bufferSize)
                return;
        }
        if (lfOwed) {
            buffer[pending++] = '\n';
            lfOwed = false;
            continue;
        }
        const int chunk = std::min(bufferSize - pending, length);
        char *dst = buffer + pending;
        int copied = chunk;
        if (lineEnd == FLE_CR || lineEnd == FLE_CRLF) {
            if (char *end = static_cast<char *>(::memccpy(dst, data, '\n', static_cast<size_t>(chunk)))) {
                copied = static_cast<int>(end - dst);
                // The LF is replaced in the buffer copy, so the caller's data stays unchanged.
                end[-1] = '\r';
                lfOwed = lineEnd == FLE_CRLF;
            }
        } else {
            std::memcpy(dst, data, static_cast<size_t>(chunk));
        }
        data += copied;
        length -= copied;
        pending += copied;
    }
}

void FileIOBuffer::Write(const char *data, int length, Error *e)
{
    // The caller's bytes are gzip data here, and translating them would damage the stream. Their
    // decompressed form comes back through WriteThrough and is translated there.
    if (compressMode == FIC_GUNZIP && gzip) {
        FileIOCompress::Write(data, length, e);
        return;
    }
    WriteTranslated(data, length, e);
}

void FileIOBuffer::WriteThrough(const char *data, int length, bool flush, Error *e)
{
    WriteTranslated(data, length, e);
    // Runs for a length of 0 too: the base Close relies on that to push out what is still pending.
    if (flush)
        FlushAll(e);
    if (ownDigest && length > 0)
        ownDigest->Update(data, length);
}

// --- Position --------------------------------------------------------------------------

void FileIOBuffer::Seek(int64_t offset, Error *e)
{
    // Pending bytes belong to the old position, so they are written before the layer below moves.
    if (mode != FOM_READ && pending > 0)
        FlushAll(e);
    if (!e->Test())
        FileIOCompress::Seek(offset, e);
    available = 0;
    pending = 0;
    readPtr = buffer;
}

int64_t FileIOBuffer::Tell()
{
    // The layer below is ahead by the unread bytes: after a fill of 4096 with 96 consumed, 4096 -
    // 4000 gives 96. Positions count bytes before translation, so a CR LF counts as 2.
    if (mode == FOM_READ)
        return FileIOCompress::Tell() - available;
    return FileIOCompress::Tell() + pending;
}

// --- FileIOAppend ----------------------------------------------------------------------

namespace {

// One row for each open mode, indexed by its value: the label names the operation in an error, and
// stream picks the standard stream used for the path "-".
struct AppendModeRow {
    const char *label;
    int flags;
    int stream;
};

// Writing modes append; the translated ones are text-mode records (LF written
// as CR LF), the untranslated write keeps bytes as they are.
const AppendModeRow kAppendModes[] = {
    {"open for read", NOF_BINARY, 0},
    {"open for write", NOF_CREAT | NOF_APPEND | NOF_WRONLY, 1},
    {"open for read/write", NOF_CREAT | NOF_APPEND | NOF_RDWR, 1},
    {"open for untranslated write", NOF_BINARY | NOF_CREAT | NOF_APPEND | NOF_WRONLY, 1},
};

} // namespace

FileIOAppend::FileIOAppend(FileLineEnd mode) : FileIOBuffer(mode)
{
}

FileIOAppend::~FileIOAppend()
{
    // Nothing is buffered for writing: the close must not flush or finish.
    mode = FOM_READ;
    Cleanup();
    // The base destructor runs Cleanup again, and the cleared flag keeps it from removing the file
    // a second time.
    deleteOnClose = 0;
}

void FileIOAppend::Open(FileOpenMode openMode, Error *e)
{
    // A mode outside the table uses the read row, so the index stays in range.
    const int row = openMode >= FOM_READ && openMode <= FOM_UWRITE ? openMode : FOM_READ;
    const AppendModeRow &m = kAppendModes[row];
    mode = openMode;
    isStdStream = 0;
    outputSink = nullptr;
    // The base Open is not called, so the type's compression bits have no effect and buffered
    // reads pass straight through to FileIOBinary.
    compressMode = FIC_NONE;
    available = 0;
    pending = 0;
    readPtr = buffer;
    isOpen = false;

    if (sink) {
        SinkOpen(openMode, e);
        isOpen = !e->Test();
        return;
    }
    if (handle) {
        NativeClose(handle);
        handle = nullptr;
    }
    position = 0;
    if (path.Length() == 1 && path[0] == '-') {
        handle = StdStreamRecord(m.stream, m.flags);
        if (handle)
            isStdStream = 1;
    } else {
        handle = NativeOpenRecord(path, m.flags, 0600, UnicodePath(), longPathFlags);
    }
    if (!handle) {
        e->SysError(m.label, path);
        return;
    }
    isOpen = true;
}

void FileIOAppend::Write(const char *data, int length, Error *e)
{
    if (sink) {
        SinkWrite(data, length, e);
        return;
    }
    if (!handle) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        e->SysError("Write", path);
        return;
    }
    // The lock keeps appends from cooperating processes apart. If it cannot be taken, nothing is
    // written.
    if (NativeLock(handle, NLK_EXCLUSIVE) != 0) {
        e->SysError("lock", path);
        return;
    }
    FileIOBinary::Write(data, length, e);
    // Reached after a failed write as well, so an error does not leave the lock held.
    if (NativeLock(handle, NLK_UNLOCK) != 0)
        e->SysError("unlock", path);
}

void FileIOAppend::Close(Error *e)
{
    // The buffer is not used for writes, so the layers below are told there is no output to
    // finish.
    mode = FOM_READ;
    FileIOBuffer::Close(e);
}

int64_t FileIOAppend::GetSize()
{
    if (!handle) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        return -1;
    }
    // Without the lock the size is still reported, but it may be read while another process is
    // appending.
    if (NativeLock(handle, NLK_SHARED) != 0)
        return FileIOBinary::GetSize();
    plat::FileInformation info;
    const int64_t size =
        plat::GetFileInformationByHandle(handle->handle, info) ? static_cast<int64_t>(info.size) : 0;
    NativeLock(handle, NLK_UNLOCK);
    return size;
}

int64_t FileIOAppend::GetSizeLocked()
{
    return FileIOAppend::GetSize();
}

void FileIOAppend::Rename(FileSys *target, Error *e)
{
    if (DebugOn(DT_SERVER, 4)) {
        DebugLog::Printf("Rename failed, doing copy/truncate instead: %s %s %d\n", path.Text(),
                         target->Path()->Text(), OnSameDrive(path, *target->Path()) ? 1 : 0);
    }
    CopyTo(target, FPM_RO, e);
    // The source is emptied only after a copy without error; otherwise its content would be lost.
    if (!e->Test())
        Truncate(e);
}
