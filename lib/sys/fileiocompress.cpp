// The gzip modes of the binary file class.

#include "lib/sys/fileiocompress.h"

#include <algorithm>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/sys/fileiobuffer.h"
#include "lib/sys/gzip.h"
#include "platform/error.h"

namespace {

// Not a catalogue message: made here with severity E_FAILED and no other code.
const ErrorId UnexpectedEof = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "Unexpected end of file"};

} // namespace

// Runs file data through a Gzip stream in either direction, with transfer as the block between the
// stream and FileIOBinary. Open sets the mode and creates the stream; while gzip is null, reads,
// writes, seeks and closes go straight to FileIOBinary. Reads load transfer with file bytes and
// produce into the caller's buffer, while writes take the caller's bytes and collect output in
// transfer. A written file is complete only after Close, which finishes the stream and writes what
// transfer still holds. contentCount follows the content position, which Seek and Tell use in
// place of the file position.
FileIOCompress::FileIOCompress()
    : compressMode(FIC_NONE),
      gzip(nullptr),
      transfer(nullptr),
      transferSize(0),
      contentCount(0),
      contentSize(-1),
      outputSink(nullptr),
      inputEnded(false),
      gunzipStarted(false)
{
}

FileIOCompress::~FileIOCompress()
{
    // Cleanup comes before DropStream because closing a written file still needs the stream and
    // its transfer buffer.
    Cleanup();
    deleteOnClose = 0;
    DropStream();
}

int FileIOCompress::CompressModeOf(int fileType)
{
    // The whole masked value is compared, not one bit: 0xC00 contains 0x800, so a test for 0x800
    // alone would take a decompress-on-write type for a gzip file.
    switch (fileType & FST_C_MASK) {
    case FST_C_GZIP: return FIC_GZIP;
    case FST_C_GUNZIP: return FIC_GUNZIP;
    default: return FIC_NONE;
    }
}

void FileIOCompress::DropStream()
{
    delete gzip;
    // The null pointers make a repeated call harmless and send later operations to the plain file
    // class.
    gzip = nullptr;
    delete[] transfer;
    transfer = nullptr;
    transferSize = 0;
}

void FileIOCompress::Open(FileOpenMode openMode, Error *e)
{
    compressMode = CompressModeOf(type);
    contentCount = 0;
    // -1 means not computed yet, so ContentSize works it out again after each open.
    contentSize = -1;
    inputEnded = false;
    gunzipStarted = false;
    DropStream();
    if (compressMode != FIC_NONE) {
        gzip = new Gzip;
        transferSize = BufferSize();
        transfer = new char[static_cast<size_t>(transferSize)];
        // Equal input pointers mean no input, which makes the first Read load a block. The output
        // range covers all of transfer, ready for a write.
        gzip->inPtr = transfer;
        gzip->inEnd = transfer;
        gzip->outPtr = transfer;
        gzip->outEnd = transfer + transferSize;
    }
    FileIOBinary::Open(openMode, e);
    // After a failed open no stream may remain, or later calls would try to use it.
    if (e->Test())
        DropStream();
}

// --- Reading ---------------------------------------------------------------------

int FileIOCompress::Read(char *buffer, int length, Error *e)
{
    if (compressMode == FIC_NONE || !gzip)
        return FileIOBinary::Read(buffer, length, e);

    gzip->outPtr = buffer;
    gzip->outEnd = buffer + length;
    bool failed = false;
    while (gzip->outPtr < gzip->outEnd) {
        // The file is read only when the stream has used up its input. Once inputEnded is set, the
        // remaining passes just collect what Compress still has to give.
        if (gzip->inPtr == gzip->inEnd && !inputEnded) {
            const int n = FileIOBinary::Read(transfer, transferSize, e);
            if (n < 0 || e->Test()) {
                failed = true;
                break;
            }
            if (n == 0) {
                if (compressMode == FIC_GZIP) {
                    // The file may end only where a gzip member is complete; anywhere else the
                    // data was cut short.
                    if (!gzip->MemberComplete()) {
                        e->Set(UnexpectedEof);
                        failed = true;
                    }
                    break;
                }
                // The plain file has ended: finish the stream.
                inputEnded = true;
                // Null input is the sign for Compress to finish the stream.
                gzip->inPtr = nullptr;
            } else {
                gzip->inPtr = transfer;
                gzip->inEnd = transfer + n;
            }
        }
        const int more = compressMode == FIC_GZIP ? gzip->Uncompress(e) : gzip->Compress(e);
        if (gzip->Failed()) {
            failed = true;
            break;
        }
        if (!more)
            break;
    }
    const int produced = static_cast<int>(gzip->outPtr - buffer);
    contentCount += produced;
    // Bytes produced before a failure are still returned: if 300 came out before the damage, the
    // result is 300 with e set. The caller must therefore check e as well as the count.
    return failed && produced == 0 ? -1 : produced;
}

// --- Writing ---------------------------------------------------------------------

void FileIOCompress::WriteBlock(const char *data, int length, Error *e)
{
    FileIOBinary::Write(data, length, e);
}

void FileIOCompress::CompressWrite(const char *data, int length, Error *e)
{
    // An empty write must not reach the stream, where only null data has the meaning of finishing
    // it.
    if (data && length == 0)
        return;
    gzip->inPtr = data;
    gzip->inEnd = data ? data + length : nullptr;
    for (;;) {
        // Output space is made before each Compress call. A partly filled transfer stays for the
        // next call or for Close.
        if (gzip->outPtr == gzip->outEnd) {
            FileIOBinary::Write(transfer, transferSize, e);
            gzip->outPtr = transfer;
            if (e->Test())
                break;
        }
        const int more = gzip->Compress(e);
        if (!more || gzip->Failed())
            break;
        // With data, the loop stops when the input is used up. When finishing, inPtr is null, so
        // it runs until Compress reports no more output or an error occurs.
        if (gzip->inPtr && gzip->inPtr == gzip->inEnd)
            break;
    }
    // Counts the input actually taken: if 200 of 1000 bytes are left after a failure, 800 are
    // added.
    if (data)
        contentCount += length - (gzip->inEnd - gzip->inPtr);
}

void FileIOCompress::Write(const char *data, int length, Error *e)
{
    if (compressMode == FIC_NONE || !gzip) {
        FileIOBinary::Write(data, length, e);
        return;
    }
    if (compressMode == FIC_GZIP) {
        CompressWrite(data, length, e);
        return;
    }

    // Decompress on write: the output goes through the sink or to the file.
    gunzipStarted = true;
    gzip->inPtr = data;
    gzip->inEnd = data + length;
    for (;;) {
        // A full transfer is handed on before more is decompressed. The last partial block remains
        // in it until a later Write or Close.
        if (gzip->outPtr == gzip->outEnd) {
            if (outputSink)
                outputSink->WriteThrough(transfer, transferSize, false, e);
            else
                FileIOBinary::Write(transfer, transferSize, e);
            contentCount += transferSize;
            gzip->outPtr = transfer;
            if (e->Test())
                break;
        }
        const int more = gzip->Uncompress(e);
        if (!more || gzip->Failed())
            break;
        if (gzip->inPtr == gzip->inEnd)
            break;
    }
}

void FileIOCompress::Close(Error *e)
{
    if (compressMode == FIC_NONE || !gzip) {
        FileIOBinary::Close(e);
        return;
    }
    // Every writing mode finishes what it wrote: a stream left without its
    // end or its last bytes would be a damaged file.
    if (mode != FOM_READ) {
        if (compressMode == FIC_GZIP) {
            // Finishing can fill transfer several times; CompressWrite writes the full blocks, and
            // the rest is written below.
            CompressWrite(nullptr, 0, e);
            const int rest = static_cast<int>(gzip->outPtr - transfer);
            if (rest > 0)
                FileIOBinary::Write(transfer, rest, e);
        } else {
            const int64_t count = gzip->outPtr - transfer;
            if (count < 0 || count > transferSize) {
                if (!e->Test())
                    e->Set(MsgSupp::InflateFlush) << static_cast<int>(count) << transferSize;
            } else if (outputSink) {
                // Also with nothing left here: the sink flushes what it holds.
                outputSink->WriteThrough(transfer, static_cast<int>(count), true, e);
                contentCount += count;
            } else if (count > 0) {
                FileIOBinary::Write(transfer, static_cast<int>(count), e);
                contentCount += count;
            }
            // gzip data that stopped before its end leaves a short file.
            if (gunzipStarted && !gzip->MemberComplete() && !e->Test())
                e->Set(UnexpectedEof);
        }
    }
    // With the stream gone, a second Close goes straight to FileIOBinary and cannot finish the
    // file twice.
    DropStream();
    FileIOBinary::Close(e);
}

// --- Position and size ----------------------------------------------------------

void FileIOCompress::Seek(int64_t offset, Error *e)
{
    if (compressMode == FIC_NONE || !gzip) {
        FileIOBinary::Seek(offset, e);
        return;
    }
    // Being there already needs no work, and it is the one offset accepted while writing.
    if (offset == contentCount)
        return;
    if (mode != FOM_READ) {
        plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
        e->SysError("Seek", path);
        return;
    }
    if (offset < contentCount) {
        // Back to the start of the file and of the stream.
        FileIOBinary::Seek(0, e);
        if (e->Test())
            return;
        delete gzip;
        // Decompression state cannot run backwards, so a new stream starts at offset 0. Its output
        // range is left to Read, which sets it on each call.
        gzip = new Gzip;
        gzip->inPtr = transfer;
        gzip->inEnd = transfer;
        contentCount = 0;
        inputEnded = false;
    }
    std::vector<char> scratch(static_cast<size_t>(BufferSize()));
    // The gap is skipped by reading it away. Going from 5000 back to 3000 restarts at 0 and, with
    // a block size of 1024, asks for at most 1024, 1024 and then 952 bytes.
    while (contentCount < offset) {
        const int want = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), offset - contentCount));
        // The qualified call bypasses a derived Read, which would translate line ends and change
        // the count.
        const int n = FileIOCompress::Read(scratch.data(), want, e);
        if (n <= 0 || e->Test())
            break;
    }
}

int64_t FileIOCompress::Tell()
{
    if (compressMode == FIC_NONE || !gzip)
        return FileIOBinary::Tell();
    return contentCount;
}

int64_t FileIOCompress::ContentSize()
{
    if (contentSize >= 0)
        return contentSize;
    const int64_t size = GetSize();
    const int contentMode = CompressModeOf(type);
    if (contentMode == FIC_NONE) {
        contentSize = size;
        return contentSize;
    }
    if (size < 0)
        return -1;

    Error local;
    // A separate object reads the file, so the position and stream of this one stay untouched, and
    // its errors stay local.
    FileIOBinary plain;
    plain.pathCharSet = pathCharSet;
    plain.SetPath(path);
    plain.Open(FOM_READ, &local);
    // The -1 is not stored, so a later call tries again.
    if (local.Test())
        return -1;

    const int blockSize = BufferSize();
    std::vector<char> in(static_cast<size_t>(blockSize));
    std::vector<char> out(static_cast<size_t>(blockSize));
    Gzip stream;
    stream.inPtr = in.data();
    stream.inEnd = in.data();
    bool ended = false;
    int64_t count = 0;
    for (;;) {
        if (!ended && stream.inPtr == stream.inEnd) {
            const int n = plain.Read(in.data(), blockSize, &local);
            if (n < 0 || local.Test())
                break;
            if (n == 0) {
                if (contentMode == FIC_GZIP)
                    break;
                ended = true;
                stream.inPtr = nullptr;
            } else {
                stream.inPtr = in.data();
                stream.inEnd = in.data() + n;
            }
        }
        // The output is only counted, so each pass overwrites the last: passes of 4096, 4096 and
        // 100 bytes add up to 8292.
        stream.outPtr = out.data();
        stream.outEnd = out.data() + blockSize;
        const int more = contentMode == FIC_GZIP ? stream.Uncompress(&local) : stream.Compress(&local);
        count += stream.outPtr - out.data();
        if (!more || stream.Failed())
            break;
    }
    plain.Close(&local);
    contentSize = count;
    return contentSize;
}
