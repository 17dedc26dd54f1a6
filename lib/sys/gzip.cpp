// The gzip stream: a 10-byte header, raw deflate data, and a trailer of the
// CRC-32 and the content size, both little-endian.

#include "lib/sys/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"

namespace {

// The header this stream writes: no flags, no time, no extra flags, OS 3.
const unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

// zlib gets its memory here. A failed allocation comes back as Z_NULL instead of an exception,
// which must not unwind through zlib's C code; zlib then reports it through its return code.
voidpf ZAlloc(voidpf, uInt items, uInt size)
{
    // Dividing the limit keeps the test itself from overflowing, and a zero size skips the
    // division.
    if (size && items > std::numeric_limits<size_t>::max() / size)
        return Z_NULL;
    return new (std::nothrow) char[static_cast<size_t>(items) * size];
}

// Uses delete[] because ZAlloc takes its blocks with new char[]; the two must change together.
void ZFree(voidpf, voidpf address)
{
    delete[] static_cast<char *>(address);
}

// Stores the lowest byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02
// 01.
void PutLe32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetLe32(const unsigned char *p)
{
    // Each byte is widened to 32 unsigned bits before its shift. A bare unsigned char would
    // promote to int, and a byte of 0x80 or more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Selects the message in Fail, whose switch has no default: a value added here needs a case there.
enum Failure { F_DEFLATEINIT, F_DEFLATE, F_DEFLATEEND, F_INFLATEINIT, F_INFLATE, F_MAGIC };

} // namespace

// Equal stage cursors mean that nothing is staged, so the first DrainStaged of a new object
// succeeds at once. zlib is set up by the first call of Compress or Uncompress, and that call
// fixes the direction of the object.
Gzip::Gzip()
    : inPtr(nullptr),
      inEnd(nullptr),
      outPtr(nullptr),
      outEnd(nullptr),
      zs(new z_stream_s()),
      inflateStarted(0),
      deflateStarted(0),
      state(S_START),
      stagePtr(stage),
      stageEnd(stage),
      crc(0),
      stage(),
      headerFlags(0),
      extraLeft(0),
      memberSize(0)
{
    // zlib reads these fields during deflateInit2 and inflateInit2, so they must be in place
    // before either call.
    zs->zalloc = ZAlloc;
    zs->zfree = ZFree;
    zs->opaque = Z_NULL;
}

Gzip::~Gzip()
{
    // The two flags tell which zlib state still exists. They are cleared when an init call fails
    // and before Compress calls deflateEnd, so no state is ended twice.
    if (inflateStarted)
        inflateEnd(zs);
    if (deflateStarted)
        deflateEnd(zs);
    delete zs;
}

void Gzip::Fail(Error *e, int which)
{
    // Set before the null test, so that the stream stops even when the caller passes no Error.
    state = S_FAILED;
    if (!e)
        return;
    switch (which) {
    case F_DEFLATEINIT: e->Set(MsgSupp::DeflateInit); break;
    case F_DEFLATE: e->Set(MsgSupp::Deflate); break;
    case F_DEFLATEEND: e->Set(MsgSupp::DeflateEnd); break;
    case F_INFLATEINIT: e->Set(MsgSupp::InflateInit); break;
    case F_INFLATE: e->Set(MsgSupp::Inflate); break;
    case F_MAGIC: e->Set(MsgSupp::GzipMagic); break;
    }
}

bool Gzip::DrainStaged()
{
    // The output may have less room than the staged bytes need. With 4 bytes free, a 10-byte
    // header gives up 4 and the result is false; the next call continues with the other 6.
    const long n = std::min<long>(stageEnd - stagePtr, outEnd - outPtr);
    if (n > 0) {
        std::memcpy(outPtr, stagePtr, static_cast<size_t>(n));
        outPtr += n;
        stagePtr += n;
    }
    return stagePtr == stageEnd;
}

bool Gzip::FillStaged()
{
    // A null input cursor counts as no input. stagePtr keeps its place between calls, so a header
    // or trailer split over several input buffers is put together here.
    const long n = inPtr ? std::min<long>(stageEnd - stagePtr, inEnd - inPtr) : 0;
    if (n > 0) {
        std::memcpy(stagePtr, inPtr, static_cast<size_t>(n));
        inPtr += n;
        stagePtr += n;
    }
    return stagePtr == stageEnd;
}

// Empties the staging area and makes FillStaged wait for count bytes. count must not exceed the 10
// bytes of stage.
void Gzip::Expect(int count)
{
    stagePtr = stage;
    stageEnd = stage + count;
}

// --- Compress ------------------------------------------------------------------

int Gzip::Compress(Error *e)
{
    for (;;) {
        if (state == S_FAILED)
            return 0;
        // Staged bytes go out before any state runs. This keeps the header ahead of the deflate
        // data, which is written straight to the caller's buffer, and lets S_DONE be reached only
        // once the trailer is out.
        if (!DrainStaged())
            return 1;

        switch (state) {
        case S_START: {
            deflateStarted = 1;
            crc = crc32(0L, Z_NULL, 0);
            const int level = Tunables::Get(TUNE_ZLIB_COMPRESSION_LEVEL);
            // Negative window bits ask zlib for raw deflate data without a wrapper of its own,
            // since this class writes the header and trailer itself.
            if (deflateInit2(zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                deflateStarted = 0;
                Fail(e, F_DEFLATEINIT);
                return 0;
            }
            std::memcpy(stage, kHeader, sizeof kHeader);
            stagePtr = stage;
            stageEnd = stage + sizeof kHeader;
            state = S_DATA;
            break;
        }
        case S_DATA: {
            if (!inPtr) {
                state = S_FINISH;
                break;
            }
            // An input that is empty but not null does not end the stream; it only asks the caller
            // for more.
            if (inPtr == inEnd || outPtr == outEnd)
                return 1;
            zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(inPtr));
            zs->avail_in = static_cast<uInt>(inEnd - inPtr);
            zs->next_out = reinterpret_cast<Bytef *>(outPtr);
            zs->avail_out = static_cast<uInt>(outEnd - outPtr);
            const int rc = deflate(zs, Z_NO_FLUSH);
            // Z_BUF_ERROR means that no progress was possible with the present buffers. It is not
            // fatal, and the caller simply calls again.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                Fail(e, F_DEFLATE);
                return 0;
            }
            const char *consumedFrom = inPtr;
            inPtr = reinterpret_cast<const char *>(zs->next_in);
            outPtr = reinterpret_cast<char *>(zs->next_out);
            // The CRC covers the uncompressed content, and only the bytes deflate took in this
            // call. Input it left behind is counted when a later call consumes it.
            crc = crc32(crc, reinterpret_cast<const Bytef *>(consumedFrom),
                        static_cast<uInt>(inPtr - consumedFrom));
            return 1;
        }
        case S_FINISH: {
            if (outPtr == outEnd)
                return 1;
            zs->next_in = Z_NULL;
            zs->avail_in = 0;
            zs->next_out = reinterpret_cast<Bytef *>(outPtr);
            zs->avail_out = static_cast<uInt>(outEnd - outPtr);
            const int rc = deflate(zs, Z_FINISH);
            outPtr = reinterpret_cast<char *>(zs->next_out);
            // deflate still has output to deliver. The state stays S_FINISH, so the next call
            // repeats Z_FINISH with fresh room until Z_STREAM_END arrives.
            if (rc == Z_OK || (rc == Z_BUF_ERROR && outPtr == outEnd))
                return 1;
            if (rc != Z_STREAM_END) {
                Fail(e, F_DEFLATE);
                return 0;
            }
            // The trailer holds the content size modulo 2^32, hence the cast.
            const uint32_t total = static_cast<uint32_t>(zs->total_in);
            // Cleared first, so that the destructor does not call deflateEnd again, whatever this
            // call returns.
            deflateStarted = 0;
            if (deflateEnd(zs) != Z_OK) {
                Fail(e, F_DEFLATEEND);
                return 0;
            }
            PutLe32(stage, crc);
            PutLe32(stage + 4, total);
            stagePtr = stage;
            stageEnd = stage + 8;
            state = S_DONE;
            break;
        }
        case S_DONE:
            // The trailer has gone out (DrainStaged above).
            return 0;
        default:
            // An object that was uncompressing.
            Fail(e, F_DEFLATE);
            return 0;
        }
    }
}

// --- Uncompress ----------------------------------------------------------------

void Gzip::StartMember()
{
    // These values belong to one member. They start afresh for each further member, because each
    // trailer covers only its own content.
    crc = crc32(0L, Z_NULL, 0);
    memberSize = 0;
    headerFlags = 0;
}

bool Gzip::MemberComplete() const
{
    // S_IGNORE counts as well, since it is entered only after a member whose trailer matched. Once
    // the header of a further member has been recognised, the answer is false again until that
    // member's trailer has been checked.
    return state == S_BETWEEN || state == S_IGNORE;
}

int Gzip::Uncompress(Error *e)
{
    for (;;) {
        if (state == S_FAILED)
            return 0;

        switch (state) {
        case S_START:
            inflateStarted = 1;
            if (inflateInit2(zs, -MAX_WBITS) != Z_OK) {
                inflateStarted = 0;
                Fail(e, F_INFLATEINIT);
                return 0;
            }
            StartMember();
            Expect(10);
            state = S_HEADER;
            break;

        case S_HEADER:
            if (!FillStaged())
                return 1;
            // The two magic bytes and method 8, deflate. Of the other header bytes only the flags
            // in stage[3] are used.
            if (stage[0] != 0x1F || stage[1] != 0x8B || stage[2] != 0x08) {
                Fail(e, F_MAGIC);
                return 0;
            }
            headerFlags = stage[3];
            state = S_FIELDS;
            break;

        case S_FIELDS:
            // The optional fields come in a fixed order: extra, name, comment, header CRC. Each
            // visit clears the flag it handles and the field's state returns here. Flags of 0x0C
            // thus skip the extra field, then the name, and then go on to S_INFLATE.
            if (headerFlags & FEXTRA) {
                headerFlags &= ~FEXTRA;
                Expect(2);
                state = S_EXTRALEN;
            } else if (headerFlags & FNAME) {
                headerFlags &= ~FNAME;
                state = S_TEXT;
            } else if (headerFlags & FCOMMENT) {
                headerFlags &= ~FCOMMENT;
                state = S_TEXT;
            } else if (headerFlags & FHCRC) {
                // The header CRC is read and not checked.
                headerFlags &= ~FHCRC;
                Expect(2);
                state = S_HCRC;
            } else {
                state = S_INFLATE;
            }
            break;

        case S_EXTRALEN:
            if (!FillStaged())
                return 1;
            // Low byte first: the bytes 05 01 give a length of 261.
            extraLeft = static_cast<uint32_t>(stage[0]) | static_cast<uint32_t>(stage[1]) << 8;
            state = S_EXTRA;
            break;

        case S_HCRC:
            if (!FillStaged())
                return 1;
            state = S_FIELDS;
            break;

        case S_EXTRA: {
            // Skips as much of the field as this input holds; extraLeft carries the rest over to
            // the next call. A length of zero passes straight through.
            const long n = std::min<long>(extraLeft, inEnd - inPtr);
            inPtr += n;
            extraLeft -= static_cast<uint32_t>(n);
            if (extraLeft)
                return 1;
            state = S_FIELDS;
            break;
        }

        case S_TEXT: {
            if (inPtr == inEnd)
                return 1;
            const void *zero = std::memchr(inPtr, 0, static_cast<size_t>(inEnd - inPtr));
            // The terminator is not in this buffer. The state stays S_TEXT, so the search goes on
            // in the next one.
            if (!zero) {
                inPtr = inEnd;
                return 1;
            }
            inPtr = static_cast<const char *>(zero) + 1;
            state = S_FIELDS;
            break;
        }

        case S_INFLATE: {
            if (inPtr == inEnd || outPtr == outEnd)
                return 1;
            zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(inPtr));
            zs->avail_in = static_cast<uInt>(inEnd - inPtr);
            zs->next_out = reinterpret_cast<Bytef *>(outPtr);
            zs->avail_out = static_cast<uInt>(outEnd - outPtr);
            const int rc = inflate(zs, Z_NO_FLUSH);
            char *producedFrom = outPtr;
            inPtr = reinterpret_cast<const char *>(zs->next_in);
            outPtr = reinterpret_cast<char *>(zs->next_out);
            const uInt produced = static_cast<uInt>(outPtr - producedFrom);
            // The CRC and the size cover the bytes this call put into the output, to be compared
            // with the trailer in S_CHECK.
            crc = crc32(crc, reinterpret_cast<const Bytef *>(producedFrom), produced);
            memberSize += produced;
            if (rc == Z_OK || rc == Z_BUF_ERROR)
                return 1;
            if (rc != Z_STREAM_END) {
                Fail(e, F_INFLATE);
                return 0;
            }
            // inflate stops right behind the deflate data, so inPtr now stands at the 8-byte
            // trailer.
            Expect(8);
            state = S_CHECK;
            break;
        }

        case S_CHECK:
            if (!FillStaged())
                return 1;
            // A trailer that disagrees with the content means the data is
            // damaged: it is reported, not passed on as good.
            if (GetLe32(stage) != crc || GetLe32(stage + 4) != memberSize) {
                Fail(e, F_INFLATE);
                return 0;
            }
            // Two bytes are enough to tell a further member from trailing bytes.
            Expect(2);
            state = S_BETWEEN;
            break;

        case S_BETWEEN:
            if (!FillStaged())
                return 1;
            if (stage[0] != 0x1F || stage[1] != 0x8B) {
                state = S_IGNORE;
                break;
            }
            // Another member follows: its header continues in the staging area.
            if (inflateReset(zs) != Z_OK) {
                Fail(e, F_INFLATE);
                return 0;
            }
            StartMember();
            // The two magic bytes stay in stage and stagePtr stands behind them, so S_HEADER waits
            // for only the other 8 bytes.
            stageEnd = stage + 10;
            state = S_HEADER;
            break;

        case S_IGNORE:
            inPtr = inEnd;
            return 0;

        default:
            // An object that was compressing.
            Fail(e, F_INFLATE);
            return 0;
        }
    }
}
