// Native file handles: open flags to CreateFile, text-mode reads and writes,
// the append lock.

#include "lib/sys/nativefile.h"

#include <string>

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"
#include "lib/sys/winpath.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kCtrlZ = 0x1A;
constexpr int kMaxShortPath = 260;  // characters of a path without the long form
// Each lock taken here covers the single byte at this offset, the largest a 64-bit value can hold.
// Byte-range locks on Windows block other handles' reads and writes of the locked bytes, so the
// range is kept clear of any file contents.
constexpr uint64_t kLockOffset = 0xFFFFFFFFFFFFFFFFull;

// Only the three bits in 0x700 count. 0x100 allows creation, 0x200 empties the file, and 0x400
// demands a new file but only together with 0x100, which is why 0x600 maps like 0x200 and 0x400
// like no bits. For example 0x300 creates or empties, while 0x200 alone fails when the file
// doesn't exist.
uint32_t DispositionOf(int flags)
{
    switch (flags & 0x700) {
    case 0x100: return plat::OPEN_ALWAYS;
    case 0x200:
    case 0x600: return plat::TRUNCATE_EXISTING;
    case 0x300: return plat::CREATE_ALWAYS;
    case 0x500:
    case 0x700: return plat::CREATE_NEW;
    default: return plat::OPEN_EXISTING;  // 0x000 and 0x400
    }
}

// A text-mode file opened for reading and writing loses the Ctrl-Z that ends
// it; the pointer goes back to the start.
bool DropTrailingCtrlZ(plat::FileHandle h)
{
    if (!plat::SetFilePointerEx(h, -1, nullptr, plat::FILE_END))
        return plat::GetLastError() == plat::ERROR_NEGATIVE_SEEK;  // empty: fine
    char last = 0;
    uint32_t got = 0;
    if (!plat::ReadFile(h, &last, 1, &got))
        return false;
    // The read moved the pointer back to the end, so it must step back again before SetEndOfFile
    // cuts there. A four-byte file "abc" plus Ctrl-Z becomes three bytes. Only one Ctrl-Z goes,
    // and a Ctrl-Z elsewhere in the file stays.
    if (got == 1 && last == kCtrlZ) {
        if (!plat::SetFilePointerEx(h, -1, nullptr, plat::FILE_END) || !plat::SetEndOfFile(h))
            return false;
    }
    return plat::SetFilePointerEx(h, 0, nullptr, plat::FILE_BEGIN);
}

NativeHandleRecord *NewRecord(plat::FileHandle h, int flags, int createMode, int unicodePath,
                              int longPathFlags, int recordFlags)
{
    auto *r = new NativeHandleRecord;
    r->handle = h;
    r->openFlags = flags;
    r->createMode = createMode;
    r->unicodePath = unicodePath;
    r->longPathFlags = longPathFlags;
    r->recordFlags = recordFlags;
    // Only text records get a buffer, and NativeRead and NativeWrite test for it to choose between
    // translating and passing bytes straight through. A binary record must therefore never be
    // given one.
    if (!(flags & NOF_BINARY)) {
        r->bufferSize = 2 * Tunables::Get(TUNE_FILESYS_BUFSIZE);
        r->buffer = new char[static_cast<size_t>(r->bufferSize)];
        r->readPtr = r->buffer;
    }
    return r;
}

// Refills a text record's buffer with up to n bytes; false on failure (a
// broken pipe is the end, not a failure).
bool Refill(NativeHandleRecord *r, int n)
{
    // Asks for no more than the caller wants, even if the buffer could hold more. Whatever was in
    // the buffer is dropped, so call this only when readAvailable is 0.
    uint32_t want = static_cast<uint32_t>(n < r->bufferSize ? n : r->bufferSize);
    uint32_t got = 0;
    r->readPtr = r->buffer;
    r->readAvailable = 0;
    if (!plat::ReadFile(r->handle, r->buffer, want, &got)) {
        if (plat::GetLastError() != plat::ERROR_BROKEN_PIPE)
            return false;
        got = 0;
    }
    r->readAvailable = static_cast<int>(got);
    return true;
}

// Copies bytes out of the record's buffer, turning CR LF into LF; a CR not followed by LF is kept.
// The CR is delivered at once and overwritten if an LF follows, so "a", CR, LF, "b" yields "a",
// LF, "b". Ctrl-Z is an ordinary byte here. The loop keeps refilling until n bytes are delivered
// or a read finds nothing more, so a short count means the end was reached.
int TextRead(NativeHandleRecord *r, char *out, int n)
{
    int delivered = 0;
    bool lastWasCR = false;
    while (delivered < n) {
        if (r->readAvailable == 0) {
            if (!Refill(r, n))
                return -1;
            if (r->readAvailable == 0)
                return delivered;  // the end
        }
        char c = *r->readPtr++;
        --r->readAvailable;
        if (c == kLF && lastWasCR) {
            out[delivered - 1] = kLF;  // CR LF delivered as LF
            lastWasCR = false;
            continue;
        }
        out[delivered++] = c;
        lastWasCR = c == kCR;
    }
    // A CR that fills the caller's buffer: its LF may be next, perhaps only in
    // the next fill of the buffer.
    if (lastWasCR) {
        // With n = 2 and the input "a", CR, LF, the loop stops after the CR. Looking one byte
        // ahead turns it into LF and consumes the real LF, so the next call doesn't deliver a
        // second line end. Refilling loses nothing because the buffer is empty at this point. At
        // the end of the input the CR stays as it is.
        if (r->readAvailable == 0 && !Refill(r, n))
            return -1;
        if (r->readAvailable > 0 && *r->readPtr == kLF) {
            out[delivered - 1] = kLF;
            ++r->readPtr;
            --r->readAvailable;
        }
    }
    return delivered;
}

// Input bytes whose translation lies wholly within the first `written` bytes
// of the chunk made from input[0, consumed).
int InputBytesWritten(const char *input, int consumed, uint32_t written)
{
    uint32_t out = 0;
    int i = 0;
    for (; i < consumed; ++i) {
        // An LF took two bytes in the chunk, its CR and itself, and counts only when both were
        // written. For the input "a", LF, "b", 2 written bytes give 1 input byte and 3 give 2.
        uint32_t size = input[i] == kLF ? 2 : 1;
        if (out + size > written)
            break;
        out += size;
    }
    return i;
}

// Translates the input into the record's buffer chunk by chunk, writing LF as CR LF, and returns
// how many input bytes went out, not how many bytes reached the file. Each chunk is written before
// the next is built, so nothing stays pending between calls. The caller guarantees n > 0.
int TextWrite(NativeHandleRecord *r, const char *bytes, int n)
{
    const int room = r->bufferSize - 1;
    int done = 0;        // input bytes written
    bool failed = false;
    bool anyWritten = false;
    while (done < n) {
        int used = 0;
        int consumed = 0;
        while (done + consumed < n && used < room) {
            char c = bytes[done + consumed];
            if (c == kLF) {
                // A CR LF pair is never split between two chunks. An LF that doesn't fit whole
                // waits for the next chunk, which keeps the count of input bytes exact after a
                // short write.
                if (used + 2 > room)
                    break;
                r->buffer[used++] = kCR;
            }
            r->buffer[used++] = c;
            ++consumed;
        }
        if (consumed == 0) {  // a buffer too small for even one CR LF
            r->buffer[used++] = bytes[done];
            consumed = 1;
        }
        uint32_t written = 0;
        bool ok = plat::WriteFile(r->handle, r->buffer, static_cast<uint32_t>(used), &written);
        anyWritten = anyWritten || written > 0;
        // A failed or short write ends the loop. The bytes that did get out are still counted, so
        // the caller can tell where to resume.
        if (!ok || written < static_cast<uint32_t>(used)) {
            done += InputBytesWritten(bytes + done, consumed, written);
            failed = !ok;
            break;
        }
        done += consumed;
    }
    // Reached with nothing written when the first write failed or wrote zero bytes. Zero bytes
    // without a failure is reported as 0 if the data begins with Ctrl-Z and as an error otherwise.
    // If just the CR of a leading LF got out, anyWritten is true and the result is 0.
    if (done == 0 && !anyWritten)
        return failed ? -1 : (bytes[0] == kCtrlZ ? 0 : -1);
    return done;
}

}  // namespace

bool NarrowWinPath(const StrPtr &path, plat::WinPath &out)
{
    // The limit is checked on the bytes of the path, before conversion, whereas WideWinPath checks
    // the converted UTF-16 length.
    if (path.Length() > kMaxShortPath) {
        plat::SetLastError(plat::ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::u16string wide;
    if (!PathBytesToWide(std::string_view(path.Text(), path.Length()), false, wide))
        return false;
    out = plat::WinPath(std::move(wide));
    return true;
}

bool WideWinPath(const StrPtr &path, int longPathFlags, plat::WinPath &out)
{
    std::u16string wide;
    if (!WidePath(path, longPathFlags, wide)) {
        // Gives a failure that left no error code one of its own, since callers such as
        // NativeOpenRetry decide by the code.
        if (plat::GetLastError() == 0)
            plat::SetLastError(plat::ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // The length limit applies only when long paths are not enabled.
    if (!(longPathFlags & LFN_ENABLED) && wide.size() > kMaxShortPath) {
        plat::SetLastError(plat::ERROR_BUFFER_OVERFLOW);
        return false;
    }
    out = plat::WinPath(std::move(wide));
    return true;
}

plat::FileHandle NativeOpen(const StrPtr &path, int flags, int createMode, int unicodePath,
                            int longPathFlags)
{
    (void)unicodePath;  // the long-path flags carry the charset (flag 4)
    plat::WinPath wide;
    if (!WideWinPath(path, longPathFlags, wide))
        return nullptr;

    uint32_t access;
    switch (flags & 3) {
    case NOF_RDONLY: access = plat::GENERIC_READ; break;
    case NOF_WRONLY:
        // Appending asks for read access too, even on a write-only open. In text mode that also
        // makes the file pass through DropTrailingCtrlZ below, so new text doesn't land behind an
        // old Ctrl-Z.
        access = plat::GENERIC_WRITE | ((flags & NOF_APPEND) ? plat::GENERIC_READ : 0);
        break;
    case NOF_RDWR: access = plat::GENERIC_READ | plat::GENERIC_WRITE; break;
    default: plat::SetLastError(plat::ERROR_BAD_ARGUMENTS); return nullptr;
    }
    uint32_t share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE;
    const uint32_t disposition = DispositionOf(flags);

    uint32_t attributes = plat::FILE_ATTRIBUTE_NORMAL;
    // A new file is read-only when the owner's write bit is missing after the mask is applied.
    // With mask 022, mode 0444 gives read-only and 0644 does not.
    if ((flags & NOF_CREAT) && !((createMode & ~plat::FileCreationMask()) & 0200))
        attributes = plat::FILE_ATTRIBUTE_READONLY;
    // Deleting on close needs delete access on this handle, and other handles can coexist with it
    // only if deletion is shared.
    if (flags & NOF_TEMPORARY) {
        attributes |= plat::FILE_FLAG_DELETE_ON_CLOSE;
        access |= plat::DELETE;
        share |= plat::FILE_SHARE_DELETE;
    }
    if (flags & NOF_SHORT_LIVED)
        attributes |= plat::FILE_ATTRIBUTE_TEMPORARY;
    // Windows opens a directory through CreateFile only with this flag.
    if (flags & NOF_OBTAIN_DIR)
        attributes |= plat::FILE_FLAG_BACKUP_SEMANTICS;
    if (flags & NOF_EXACT_NAME)
        attributes |= plat::FILE_FLAG_POSIX_SEMANTICS;
    if (flags & NOF_SEQUENTIAL)
        attributes |= plat::FILE_FLAG_SEQUENTIAL_SCAN;
    else if (flags & NOF_RANDOM)
        attributes |= plat::FILE_FLAG_RANDOM_ACCESS;

    // The creation mode decides the new file's mode (the file-creation mask
    // applies as well), so files are private unless asked otherwise.
    const uint32_t posixMode = createMode ? static_cast<uint32_t>(createMode) : 0600;
    // An unnamed file takes neither the access, sharing and disposition worked out above nor the
    // retry and Ctrl-Z step below.
    if (flags & NOF_UNNAMED)
        return plat::CreateUnnamedFile(wide, attributes & (plat::FILE_ATTRIBUTE_READONLY | plat::FILE_FLAG_POSIX_SEMANTICS),
                                       posixMode);
    plat::FileHandle h = plat::CreateFile(wide, access, share, disposition, attributes, posixMode);
    // A file already held with delete access, such as one opened with NOF_TEMPORARY, refuses opens
    // that don't share deletion. One more try shares it, and asks for delete access as well when
    // writing.
    if (!h && plat::GetLastError() == plat::ERROR_SHARING_VIOLATION) {
        plat::SetLastError(0);
        share |= plat::FILE_SHARE_DELETE;
        if (access & plat::GENERIC_WRITE)
            access |= plat::DELETE;
        h = plat::CreateFile(wide, access, share, disposition, attributes, posixMode);
    }
    if (!h)
        return nullptr;

    if (!(flags & NOF_BINARY) && (access & plat::GENERIC_READ) && (access & plat::GENERIC_WRITE) &&
        !DropTrailingCtrlZ(h)) {
        // Closing the handle may change the last error, so the code that explains the failure is
        // saved and put back.
        uint32_t code = plat::GetLastError();
        plat::CloseHandle(h);
        plat::SetLastError(code);
        return nullptr;
    }
    return h;
}

plat::FileHandle NativeOpenRetry(const StrPtr &path, int flags, int createMode, int unicodePath,
                                 int longPathFlags)
{
    plat::FileHandle h = NativeOpen(path, flags, createMode, unicodePath, longPathFlags);
    // A path that fails as UTF-8 is tried once more without that flag, whatever the error was,
    // except for bad open flags, which would fail again. With creating flags the second try can
    // therefore create the file. Its error code stands unless it only says that the name couldn't
    // be converted.
    if (!h && plat::GetLastError() != plat::ERROR_BAD_ARGUMENTS && (longPathFlags & LFN_UTF8)) {
        uint32_t code = plat::GetLastError();
        h = NativeOpen(path, flags, createMode, unicodePath, longPathFlags & ~LFN_UTF8);
        if (!h && plat::GetLastError() == plat::ERROR_NO_UNICODE_TRANSLATION)
            plat::SetLastError(code);  // the first answer tells more
    }
    return h;
}

NativeHandleRecord *NativeOpenRecord(const StrPtr &path, int flags, int createMode, int unicodePath,
                                     int longPathFlags)
{
    plat::FileHandle h = NativeOpenRetry(path, flags, createMode, unicodePath, longPathFlags);
    if (!h)
        return nullptr;
    // The caller owns the record and releases it, with its handle and buffer, through NativeClose.
    return NewRecord(h, flags, createMode, unicodePath, longPathFlags, 0);
}

bool NativeLink(NativeHandleRecord *record, const StrPtr &path, bool unicodePath, int longPathFlags,
                bool exactName)
{
    const uint32_t flags = exactName ? plat::FILE_FLAG_POSIX_SEMANTICS : 0;
    plat::WinPath wide;
    if (unicodePath || longPathFlags) {
        if (WideWinPath(path, longPathFlags, wide) && plat::LinkFile(record->handle, wide, flags))
            return true;
        // Falls through to the narrow form of the path only when long paths are off. A name that
        // already exists is a final answer and isn't tried again.
        if ((longPathFlags & LFN_ENABLED) || plat::GetLastError() == plat::ERROR_ALREADY_EXISTS)
            return false;
    }
    return NarrowWinPath(path, wide) && plat::LinkFile(record->handle, wide, flags);
}

NativeHandleRecord *StdStreamRecord(int stream, int flags)
{
    if (stream < 0 || stream > 2) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    plat::FileHandle h = plat::StdFileHandle(stream);
    if (!h)
        return nullptr;
    // The mark keeps NativeClose from closing the process's own stream. A text record still has a
    // private read buffer, so input read ahead into it is lost to other records of the same
    // stream.
    return NewRecord(h, flags, 0, 0, 0, NRF_STDSTREAM);
}

int NativeClose(NativeHandleRecord *record)
{
    if (!record)
        return 0;
    // No flush is needed first, because TextWrite leaves nothing in the buffer. Null is accepted
    // and counts as closed.
    if (!(record->recordFlags & NRF_STDSTREAM) && record->handle)
        plat::CloseHandle(record->handle);
    delete[] record->buffer;
    delete record;
    return 0;
}

int NativeRead(NativeHandleRecord *record, char *buffer, int n)
{
    if (!record) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        return -1;
    }
    if (n <= 0)
        return 0;
    if (record->buffer)
        return TextRead(record, buffer, n);
    uint32_t got = 0;
    // A broken pipe means the writer has gone, so it is reported as the end, with a result of 0,
    // just as in Refill.
    if (!plat::ReadFile(record->handle, buffer, static_cast<uint32_t>(n), &got) &&
        plat::GetLastError() != plat::ERROR_BROKEN_PIPE)
        return -1;
    return static_cast<int>(got);
}

int NativeWrite(const StrPtr &path, NativeHandleRecord *record, const char *bytes, int n)
{
    (void)path;
    if (!record) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        return -1;
    }
    if (n <= 0)
        return 0;
    // Moves to the end before every write, since the file may have grown through another handle.
    // The move and the write are separate steps, so writers sharing a file need NativeLock around
    // them to keep their data apart.
    if ((record->openFlags & NOF_APPEND) &&
        !plat::SetFilePointerEx(record->handle, 0, nullptr, plat::FILE_END))
        return -1;
    if (record->buffer)
        return TextWrite(record, bytes, n);
    uint32_t written = 0;
    if (!plat::WriteFile(record->handle, bytes, static_cast<uint32_t>(n), &written))
        return -1;
    return static_cast<int>(written);
}

// Locks work only between callers that use this function, as they all meet on the same byte.
// Without the fail-immediately flag the call waits until the lock is free; the two TRY kinds
// return -1 instead. Unlocking must name exactly the range that was locked, so the offset and
// length have to stay the same in every case.
int NativeLock(NativeHandleRecord *record, int kind)
{
    if (!record) {
        plat::SetLastError(plat::ERROR_INVALID_HANDLE);
        return -1;
    }
    bool ok;
    switch (kind) {
    case NLK_UNLOCK: ok = plat::UnlockFileEx(record->handle, kLockOffset, 1); break;
    case NLK_SHARED: ok = plat::LockFileEx(record->handle, 0, kLockOffset, 1); break;
    case NLK_EXCLUSIVE:
        ok = plat::LockFileEx(record->handle, plat::LOCKFILE_EXCLUSIVE_LOCK, kLockOffset, 1);
        break;
    case NLK_SHARED_TRY:
        ok = plat::LockFileEx(record->handle, plat::LOCKFILE_FAIL_IMMEDIATELY, kLockOffset, 1);
        break;
    case NLK_EXCLUSIVE_TRY:
        ok = plat::LockFileEx(record->handle,
                              plat::LOCKFILE_EXCLUSIVE_LOCK | plat::LOCKFILE_FAIL_IMMEDIATELY,
                              kLockOffset, 1);
        break;
    default: plat::SetLastError(plat::ERROR_INVALID_PARAMETER); return -1;
    }
    return ok ? 0 : -1;
}
