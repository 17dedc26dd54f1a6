// Native file handles: the record every open file of the binary classes uses,
// how C-runtime style open flags become a CreateFile call, and the read, write,
// lock and close routines on such a record.
//
//   NativeHandleRecord *r = NativeOpenRecord(path, NOF_BINARY, 0600, 1, flags);
//   int n = NativeRead(r, buffer, sizeof buffer);
//   NativeClose(r);
#pragma once

#include <cstdint>

#include "platform/file.h"

class StrPtr;

// The C runtime's _O_ open flags, by value.
enum NativeOpenFlags {
    NOF_RDONLY = 0x0000,
    NOF_WRONLY = 0x0001,
    NOF_RDWR = 0x0002,
    NOF_APPEND = 0x0008,
    NOF_RANDOM = 0x0010,
    NOF_SEQUENTIAL = 0x0020,
    NOF_TEMPORARY = 0x0040,    // delete on close
    NOF_CREAT = 0x0100,
    NOF_TRUNC = 0x0200,
    NOF_EXCL = 0x0400,
    NOF_SHORT_LIVED = 0x1000,
    NOF_OBTAIN_DIR = 0x2000,   // a directory may be opened
    NOF_EXACT_NAME = 0x4000,   // the name with its letters as given, no other case
    NOF_BINARY = 0x8000,       // without it: text mode (CR LF, Ctrl-Z)
    // A new file without a name, in the folder of the path, which NativeLink
    // names (with NOF_CREAT and NOF_EXCL, for writing).
    NOF_UNNAMED = 0x10000,
};

// Record flags.
enum NativeRecordFlags {
    NRF_STDSTREAM = 0x1,  // the handle is a standard stream's and is never closed
};

struct NativeHandleRecord {
    plat::FileHandle handle = plat::INVALID_FILE_HANDLE;
    int openFlags = 0;
    int createMode = 0;
    int unicodePath = 0;
    int longPathFlags = 0;
    int recordFlags = 0;
    // Text mode only: the buffer (2 x filesys.bufsize at open time) and what of
    // it is still to be delivered.
    char *readPtr = nullptr;
    int readAvailable = 0;
    int bufferSize = 0;
    char *buffer = nullptr;
};

// Opens path by the open flags: access from flags & 3 (3 fails with
// ERROR_BAD_ARGUMENTS), the disposition from flags & 0x700, read-only creation
// when the creation mode lacks 0200 after the file-creation mask, and the
// delete-on-close, short-lived, directory and access-pattern flags. A sharing
// violation is retried once with delete sharing. A text-mode open for reading
// and writing drops a Ctrl-Z that ends the file. Null with the last error set.
plat::FileHandle NativeOpen(const StrPtr &path, int flags, int createMode, int unicodePath,
                            int longPathFlags);
// NativeOpen, and once more without long-path flag 4 (the path then read in the
// ANSI code page) when that failed for any reason but ERROR_BAD_ARGUMENTS.
plat::FileHandle NativeOpenRetry(const StrPtr &path, int flags, int createMode, int unicodePath,
                                 int longPathFlags);
// NativeOpenRetry in a new record (with a text-mode buffer when flags lack
// NOF_BINARY), or null.
NativeHandleRecord *NativeOpenRecord(const StrPtr &path, int flags, int createMode, int unicodePath,
                                     int longPathFlags);
// Names a file opened with NOF_UNNAMED (plat::LinkFile), the path read as a
// rename reads it: wide by the long-path rules when unicodePath or any flag
// is set, else (or when that fails without LFN_ENABLED) in the ANSI code
// page. False with the last error set (ERROR_ALREADY_EXISTS when the name is
// taken). exactName: the path with its letters as given (LinkFile's
// FILE_FLAG_POSIX_SEMANTICS).
bool NativeLink(NativeHandleRecord *record, const StrPtr &path, bool unicodePath, int longPathFlags,
                bool exactName = false);
// A record for standard stream 0, 1 or 2, or null when that stream is not
// attached.
NativeHandleRecord *StdStreamRecord(int stream, int flags);
// Closes the handle unless it is a standard stream's, frees the buffer and the
// record (null is fine). Returns 0.
int NativeClose(NativeHandleRecord *record);

// Up to n bytes: binary, one read (a broken pipe is the end); text, LF for every
// CR LF, also when the LF arrives with the next fill of the buffer. Bytes
// delivered, 0 at the end, or -1 with the last error set.
int NativeRead(NativeHandleRecord *record, char *buffer, int n);
// Writes n bytes (at the end first with NOF_APPEND); text mode writes CR LF for
// each LF and counts input bytes. Bytes written, or -1 with the last error set.
int NativeWrite(const StrPtr &path, NativeHandleRecord *record, const char *bytes, int n);

// Lock kinds of NativeLock.
enum NativeLockKind {
    NLK_UNLOCK = 0,
    NLK_SHARED = 1,           // waits
    NLK_EXCLUSIVE = 2,        // waits
    NLK_SHARED_TRY = 3,       // fails at once when taken
    NLK_EXCLUSIVE_TRY = 4,    // fails at once when taken
};
// Locks or unlocks the byte at offset 0xFFFFFFFFFFFFFFFF, which no content
// reaches, so only other lockers wait. 0, or -1 (also for an unknown kind).
int NativeLock(NativeHandleRecord *record, int kind);

// A byte path as the "narrow" calls take it: the bytes in the ANSI code page.
// Fails (ERROR_FILENAME_EXCED_RANGE) beyond 260 bytes, as those calls do.
bool NarrowWinPath(const StrPtr &path, plat::WinPath &out);
// The wide path of the long-path rules (WidePath) as a plat::WinPath; without
// long-path flag 1 a result over 260 UTF-16 units fails with
// ERROR_BUFFER_OVERFLOW.
bool WideWinPath(const StrPtr &path, int longPathFlags, plat::WinPath &out);
