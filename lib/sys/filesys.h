// FileSys: the client library's abstract file. One object stands for one path and
// carries what is needed to open, read, write, close, stat, rename, unlink and
// re-permission it. FileSys::Create makes the object of the class that a file
// type selects; FileSysBuffer is the sink that can take the place of the file.
//
//   FileSys *f = FileSys::Create(FST_BINARY);
//   f->SetPath(StrPtr("C:/ws/file"));
//   f->Open(FOM_READ, e);
//   ...
//   delete f;
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/support/strbuf.h"

class CharSetCvt;
class DateTime;
class Error;
class FileSysBuffer;
class MD5;
class StrArray;
class StrDict;
struct NativeHandleRecord;

// File types. The class is chosen by the bits under FST_MASK; the other bits are
// modifiers the classes read.
enum FileSysType {
    FST_TEXT = 0x0001,        // FileIOBuffer, line ends by the line-end bits
    FST_BINARY = 0x0002,      // FileIOBinary, or FileIOCompress with a compression bit
    FST_DIRECTORY = 0x0005,   // FileIODir
    FST_SYMLINK = 0x0006,     // FileIOSymlink where links work, else FileIOBinary
    FST_RESOURCE = 0x0007,    // FileIOResource
    FST_EMPTY = 0x000B,       // FileIOEmpty
    FST_UNICODE = 0x000C,     // FileIOUnicode: text in a character set
    FST_UTF16 = 0x000E,       // FileIOUTF16
    FST_UTF8 = 0x000F,        // FileIOUTF8
    FST_ATEXT = 0x0011,       // FileIOAppend: append-only text
    FST_APPLETEXT = 0x0201,   // FileIOApple: text stored as AppleSingle/AppleDouble
    FST_APPLEFILE = 0x0202,   // FileIOApple: binary stored the same way

    FST_MASK = 0x021F,

    // Modifiers.
    FST_M_EXCL = 0x0020,      // exclusive create: opening for write fails when the file exists
    FST_M_PRECLOSE = 0x0040,  // the binary close calls PreCloseHook first
    FST_M_EXEC = 0x0100,      // executable: permissions start from owner mode 0700

    // Compression (read by FileIOCompress and FileIOBuffer).
    FST_C_MASK = 0x0C00,
    FST_C_PLAIN = 0x0400,     // alone: content stays uncompressed
    FST_C_GZIP = 0x0800,      // alone: the file on disk is gzip
    FST_C_GUNZIP = 0x0C00,    // both: the caller's data is gzip, the file plain

    // Line ends (turned into a FileLineEnd by LineEndOf).
    FST_L_MASK = 0xF000,
    FST_L_LOCAL = 0x0000,
    FST_L_LF = 0x1000,
    FST_L_CR = 0x2000,
    FST_L_CRLF = 0x3000,
    FST_L_LFCRLF = 0x4000,
};

// Line-end modes of the buffered classes.
enum FileLineEnd {
    FLE_RAW = 0,       // bytes unchanged
    FLE_CR = 1,        // CR in the file, LF for the caller
    FLE_CRLF = 2,      // CR LF in the file, LF for the caller
    FLE_CRORCRLF = 3,  // CR LF or a lone CR read as LF; LF written unchanged
};

// Open modes.
enum FileOpenMode {
    FOM_READ = 0,
    FOM_WRITE = 1,
    FOM_RW = 2,
    FOM_UWRITE = 3,  // write without content translation
};

// Permission codes (the perms member and the argument of Chmod).
enum FilePerm {
    FPM_RO = 0,    // base without owner write: read-only
    FPM_RW = 1,    // base: writable
    FPM_ROO = 2,   // base without owner write: read-only
    FPM_RXO = 3,   // 0500: read-only
    FPM_RWO = 4,   // 0600: writable
    FPM_RWXO = 5,  // 0700: writable
};

// What a directory listing says of an entry without a look at it
// (FileSys::ScanDirKinds).
enum class ListedKind : unsigned char { Unknown, File, Directory, Link };

// Bits of FileSys::Stat; 0 means nothing exists at the path.
enum FileStatFlags {
    FSF_EXISTS = 0x01,
    FSF_WRITEABLE = 0x02,
    FSF_DIRECTORY = 0x04,
    FSF_SYMLINK = 0x08,
    FSF_SPECIAL = 0x10,     // not a regular file
    FSF_EXECUTABLE = 0x20,
    FSF_EMPTY = 0x40,       // size 0
};

// Long-path flags of a FileSys.
enum FileLongPathFlags {
    LFN_ENABLED = 0x01,  // "\\?\" form and wide calls
    LFN_UNC = 0x02,      // the path is a UNC path
    LFN_UTF8 = 0x04,     // the path charset is a Unicode charset
};

// The classes FileSys::Create makes.
enum FileSysClass {
    FSC_NONE,
    FSC_BUFFER,     // FileIOBuffer
    FSC_BINARY,     // FileIOBinary
    FSC_COMPRESS,   // FileIOCompress
    FSC_DIR,        // FileIODir
    FSC_SYMLINK,    // FileIOSymlink
    FSC_RESOURCE,   // FileIOResource
    FSC_EMPTY,      // FileIOEmpty
    FSC_UNICODE,    // FileIOUnicode
    FSC_UTF16,      // FileIOUTF16
    FSC_UTF8,       // FileIOUTF8
    FSC_APPEND,     // FileIOAppend
    FSC_APPLE,      // FileIOApple
};

class FileSys {
public:
    // The object of the class that type selects, with that type and sink, or null
    // for a type without a class. It is registered for clean-up on interrupt:
    // when the user interrupts the process, an object with delete-on-close set
    // removes its file. The caller owns the object; the sink stays the caller's.
    static FileSys *Create(int type, FileSysBuffer *sink = nullptr);
    static std::unique_ptr<FileSys> CreateUnique(int type);

    // The class Create makes for a type; symlinksWork is the answer of
    // SymlinksWork, which decides type 6.
    static FileSysClass ClassOf(int type, bool symlinksWork);
    static const char *ClassName(FileSysClass cls);
    // The line-end mode of a type's line-end bits.
    static FileLineEnd LineEndOf(int type);
    // The POSIX-style mode of a permission code before the file-creation mask:
    // the base is 0700 for an executable type (FST_M_EXEC), else 0600. On Windows
    // only owner write (0200) counts: without it the file is read-only.
    static int PermsMode(int perms, int type);
    static bool PermsWritable(int perms, int type) { return (PermsMode(perms, type) & 0200) != 0; }
    // True when symbolic links can be made on this system: a test link in the
    // temporary directory, made once per process (winpath.cpp).
    static bool SymlinksWork();

    // The longest path accepted without the long-path form.
    static constexpr int MaxShortPath = 260;

    FileSys();
    FileSys(const FileSys &) = delete;
    FileSys &operator=(const FileSys &) = delete;

    // --- Virtual operations (every subclass keeps this order) -------------------

    virtual void SetBufferSize(int size);
    virtual void SetMark();
    virtual int SetDigest(MD5 *md5);
    virtual MD5 *GetDigest();
    // Removes the interrupt registration and tells the sink (Detach).
    virtual ~FileSys();

    // Sets the long-path flags for a path: they only ever gain bits.
    virtual void ChooseLongPathMode(const StrPtr &newPath);
    virtual int GetPathFlags();
    virtual void CheckAtomicRename();
    // As SetPath; without long-path mode a path over MaxShortPath bytes also adds
    // "Filename '%filename%' is length %actual% which exceeds the internal length
    // limit of %maxlen%." (the path is stored all the same).
    virtual void SetPathChecked(const StrPtr &newPath, Error *e);
    // Unless the path begins with '-' (standard input or output), chooses the
    // long-path mode first; marks the stat cache invalid.
    virtual void SetPath(const StrPtr &newPath);
    virtual StrPtr *Path();
    // The path lies under one of the ';'-separated directories of list (an
    // empty list allows everything); see IsWithinPathList in pathsys.h.
    bool IsWithinPathList(const StrPtr &list);
    virtual bool HasNoSink();
    virtual void SetTranslator(CharSetCvt *cvt);

    virtual void Open(FileOpenMode mode, Error *e) = 0;
    virtual void Write(const char *data, int length, Error *e) = 0;
    // Bytes read; 0 at the end, -1 on failure.
    virtual int Read(char *buffer, int length, Error *e) = 0;
    virtual void Close(Error *e) = 0;

    // FileStatFlags bits.
    virtual int Stat() = 0;
    virtual int StatReserved();
    // Seconds; -1 when not available.
    virtual int64_t StatModeTime() = 0;
    virtual int64_t StatAccessTime() = 0;
    virtual DateTime StatModeTimeHP();

    virtual void Truncate1(int64_t size, Error *e) = 0;
    virtual void Truncate(Error *e) = 0;
    // e may be null.
    virtual void Unlink(Error *e) = 0;
    virtual void UnlinkOnce(Error *e);
    virtual void Rename(FileSys *target, Error *e) = 0;
    // e may be null.
    virtual void Chmod(int perms, Error *e) = 0;
    virtual void ChmodTime(Error *e) = 0;
    virtual void SetModTimeHP(const DateTime &modTime, Error *e);
    virtual void SetFileAttribute(int attributes, Error *e);

    // value null: empty (removes the attribute).
    virtual void SetExtendedAttribute(const StrPtr &name, const StrPtr *value, Error *e);
    virtual void SetExtendedAttributes(StrDict *attributes, Error *e);
    virtual void GetExtendedAttribute(const StrPtr &name, StrBuf &value, Error *e);
    virtual void GetExtendedAttributes(StrDict *attributes, Error *e);

    virtual void PreCloseHook(Error *e, int closing);
    virtual bool HasOwnerAccess(int access);
    virtual NativeHandleRecord *NativeHandle();
    virtual int StatOwnerId();
    virtual int64_t GetSize();
    virtual int64_t GetSizeLocked();
    virtual void Seek(int64_t offset, Error *e);
    virtual int64_t Tell();
    virtual void QuerySize(int64_t &size);
    virtual void MakeTempBeside(const char *nearPath);
    virtual void SetDeleteOnClose();
    virtual void ClearDeleteOnClose();
    virtual bool OpenFailedExistsOrDenied();
    // Asks the next exclusive create for writing to make the file without a
    // name, which only CloseAs gives it, so that it appears whole at its
    // target; false where this class cannot (the file is then made as usual).
    virtual bool CreateUnnamed();
    // Closes the file and moves it onto target: Close, then Rename (a file
    // made without a name gets the target's name at its close instead).
    virtual void CloseAs(FileSys *target, Error *e);

    virtual StrArray *ScanDir(Error *e);
    // ScanDir, and kinds[i] what the listing itself says of the entry
    // names->Get(i): Unknown where it says nothing, and where the name as
    // given would not lead back to that very entry.
    StrArray *ScanDirKinds(std::vector<ListedKind> &kinds, Error *e);
    // For an object set to a listed directory joined with a listed name:
    // the FSF_EXISTS, FSF_DIRECTORY and FSF_SYMLINK bits of Stat, taken from
    // the kind the listing gave where that settles them (a plain file or a
    // directory on a path the calls take as it is) without a look at the
    // entry; else Stat's answer, every bit of it.
    int StatListed(ListedKind kind);
    virtual void MkDir(const StrPtr &dirPath, Error *e);
    virtual void PurgeDir(const char *dirPath, Error *e);
    virtual void RmDir(const StrPtr &dirPath, Error *e);
    // 1 a line ending in LF, 0 at the end, -1 a line cut short or a failure.
    virtual int ReadLine(StrBuf *line, Error *e);
    virtual int64_t ReadAllDigest(StrBuf *digest, Error *e);
    // Closes with a private Error, then unlinks the file when delete-on-close is
    // set.
    virtual void Cleanup();
    virtual void Digest(int kind, StrBuf &out, Error *e);

    // --- File routines on the virtual operations (filesysroutines.cpp) ----------

    // The current filesys.bufsize.
    static int BufferSize();
    // False for a null path; else whether something exists there.
    static bool PathExists(const char *path);
    // The path becomes an unused temporary name in the temporary directory
    // (TEMP, else TMP, else the platform's temporary directory).
    void MakeTempNameInTempDir();
    // The path becomes a temporary name in the folder of nearPath, without a
    // look whether it is taken: the binary classes' write open creates it
    // exclusively (as FST_M_EXCL would), and the caller names the object
    // again when the open finds the name taken.
    void NameTempBeside(const char *nearPath);
    // Takes the lock file of this path (the path plus ".lck"): waits while
    // another process holds a fresh one, removes one older than
    // filesys.lockdelay seconds. The returned object is the lock; deleting it
    // removes the lock file. Null, with e set, when the lock cannot be had.
    FileSys *CreateLock(Error *e);
    // Copies this file's content into target, which gets the permission code.
    void CopyTo(FileSys *target, int perms, Error *e);
    // 1 when the contents differ, 0 when they are equal (or a read failed).
    int CompareContent(FileSys *other, Error *e);
    // Chmod; when that fails, a copy with the new permissions replaces the file.
    void ChmodOrCopy(int perms, Error *e);
    // The whole content, NUL-terminated (the NUL not counted).
    void ReadAll(StrBuf *out, Error *e);
    // The file's whole content becomes text.
    void WriteAll(const StrPtr &text, Error *e);

    // --- Plain accessors ---------------------------------------------------------

    int GetType() const { return type; }
    FileOpenMode GetMode() const { return static_cast<FileOpenMode>(mode); }
    FileSysBuffer *GetSink() const { return sink; }
    bool IsDeleteOnClose() const { return deleteOnClose != 0; }
    int GetMark() const { return mark; }

protected:
    // Forwarding to the sink, for the binary classes when a sink is attached.
    // SinkOpen records the mode, opens the sink and, when that set no error,
    // tells it the size hint (also when it is 0). The caller adds written bytes
    // to its digest when the Error is clear.
    void SinkOpen(FileOpenMode openMode, Error *e);
    void SinkWrite(const char *data, int length, Error *e);
    int SinkRead(char *buffer, int length, Error *e);
    void SinkSeek(int64_t offset, Error *e);
    void SinkClose(Error *e);

    // The callback the interrupt registry runs for objects made by Create.
    static void InterruptCleanup(void *context);

    int mode;  // FileOpenMode of the last Open

public:
    int perms;         // FilePerm applied by the binary close after a FOM_WRITE open
    int64_t modTime;   // pending modification time in seconds, 0 = none
    int64_t sizeHint;  // expected content size, 0 = not known
    // The path is a temporary name NameTempBeside chose: an exclusive create
    // makes it with its letters as they are (a name differing only in case
    // is not this one's). Any other SetPath clears it.
    bool ownTempName = false;

protected:
    StrBuf path;
    int type;
    MD5 *digest;
    int mark;
    FileSysBuffer *sink;  // not owned

public:
    int statCache;  // 0 = off

protected:
    bool statCacheValid;
    int64_t statCacheModTime;
    int64_t statCacheSize;
    int longPathFlags;
    int deleteOnClose;

public:
    int keepCwd;      // RmDir never removes the current directory when set
    StrBuf stopDir;   // RmDir stops here
    int pathCharSet;  // CharSetApi ids, GlobalCharSet::Get at construction
    int contentCharSet;
};

// The output sink: when a file object has one, its open, read, write, seek and
// close go here instead of to a file; stat, rename and permissions still use
// the path. The file object does not own the sink: Detach is the last call it
// makes, from its destructor (a sink that belongs to its file may delete itself
// there).
class FileSysBuffer {
public:
    virtual ~FileSysBuffer() = default;
    virtual void Detach() = 0;
    virtual void Open(const StrPtr *path, int mode, Error *e) = 0;
    virtual void Write(const char *data, int length, Error *e) = 0;
    // Bytes delivered; 0 at the end.
    virtual int Read(char *buffer, int length, Error *e) = 0;
    virtual void Close(Error *e) = 0;
    virtual void Seek(int64_t offset, Error *e) {}
    // Called after a successful open with the object's size hint (also 0).
    virtual void SetSizeHint(int64_t size) {}
};

// A file that is always empty and never touches the disk: open, write, close,
// truncate, unlink, rename and permission changes do nothing, reads return 0,
// times are 0 and Stat answers FSF_EMPTY.
class FileIOEmpty : public FileSys {
public:
    void Open(FileOpenMode openMode, Error *e) override { mode = openMode; }
    void Write(const char *data, int length, Error *e) override {}
    int Read(char *buffer, int length, Error *e) override { return 0; }
    void Close(Error *e) override {}
    int Stat() override { return FSF_EMPTY; }
    int64_t StatModeTime() override { return 0; }
    int64_t StatAccessTime() override { return 0; }
    void Truncate1(int64_t size, Error *e) override {}
    void Truncate(Error *e) override {}
    void Unlink(Error *e) override {}
    void Rename(FileSys *target, Error *e) override {}
    void Chmod(int newPerms, Error *e) override {}
    void ChmodTime(Error *e) override {}
};
