// FileIO: the Windows base of every real file class, with the operations that
// work on the path alone (stat, times, permissions, attributes, truncate,
// unlink, rename, extended attributes). FileIOBinary adds raw content through
// a native handle record; FileIOResource is the same class under its own name.
//
//   FileSys *f = FileSys::Create(FST_BINARY);
//   f->SetPath(StrPtr("C:/ws/file"));
//   f->Open(FOM_WRITE, e);
//   f->Write(data, n, e);
//   f->Close(e);   // applies perms and a pending modification time
#pragma once

#include <cstdint>

#include "lib/sys/filesys.h"

class StrBuf;
struct NativeHandleRecord;

class FileIO : public FileSys {
public:
    FileIO();

    int Stat() override;
    int64_t StatModeTime() override;
    int64_t StatAccessTime() override;
    DateTime StatModeTimeHP() override;

    void Truncate1(int64_t size, Error *e) override;
    void Truncate(Error *e) override;
    // Makes the file writable, removes it, and while access is denied tries
    // again up to sys.rename.max times, sys.rename.wait ms apart; "unlink" on
    // failure (e may be null).
    void Unlink(Error *e) override;
    void UnlinkOnce(Error *e) override;
    // Moves this file to the target's path. The target is replaced atomically
    // (never removed first), so a rename that fails leaves it as it was;
    // retried up to sys.rename.max times, sys.rename.wait ms apart.
    void Rename(FileSys *target, Error *e) override;
    void Chmod(int perms, Error *e) override;
    void ChmodTime(Error *e) override;
    void SetModTimeHP(const DateTime &modTime, Error *e) override;
    void SetFileAttribute(int attributes, Error *e) override;

    // Names are 1 to 255 bytes without control characters, values up to
    // 65,535 bytes: anything else is refused before the file is touched.
    void SetExtendedAttribute(const StrPtr &name, const StrPtr *value, Error *e) override;
    void SetExtendedAttributes(StrDict *attributes, Error *e) override;
    void GetExtendedAttribute(const StrPtr &name, StrBuf &value, Error *e) override;
    void GetExtendedAttributes(StrDict *attributes, Error *e) override;

    int StatOwnerId() override;
    void QuerySize(int64_t &size) override;

    // Seconds since 1970 as the last-write time; "utime" on failure.
    virtual void SetModTime(int64_t seconds, Error *e);
    // The rename fall-backs for a target inside this path or a directory above
    // it; work holds this path on entry and the name to move from on return.
    virtual void RenameViaTempName(StrBuf &work, FileSys *target, Error *e);
    virtual void RenameViaTempDir(StrBuf &work, FileSys *target, Error *e);
    // One move from one path to another, replacing what is there; 0 on success
    // with the last error set otherwise.
    virtual int RenameRaw(const StrPtr &from, const StrPtr &to, FileSys *target);

    // The process file-creation mask (umask).
    static int CreationMask();

protected:
    bool UnicodePath() const;
    // The remove primitive under Unlink: true when the path is gone.
    bool RemovePath();
    // Clears or sets the read-only attribute for mode's owner-write bit.
    bool ApplyWritable(int mode);
    // Times of the path as FILETIME values through a handle for attributes.
    bool QueryFileTime(bool lastWrite, uint64_t &out);
    void SetModTimeMs(int64_t seconds, int milliseconds, Error *e);
    // As SetModTime, through a handle already open for writing (no second
    // open of the path).
    void SetModTimeThrough(NativeHandleRecord *record, int64_t seconds, Error *e);
    // Writes the variables of a dictionary as extended attributes after
    // checking every name and value (a refusal goes to e with its own message
    // and returns 0 without touching the file). 0, or the Win32 code of the
    // failure for the caller to report under its label.
    uint32_t WriteAttributes(StrDict *attributes, Error *e);

    // True when the file is one this object's last write open created and
    // left as it was, with the writability perms ask for: writable as made,
    // or made read-only by an exclusive create. Applying perms would change
    // nothing.
    bool PermsAlreadyApplied(int wanted) const;

    // After a rename onto target: gives target this object's perms.
    void ApplyPermsAfterRename(FileSys *target, Error *e);

    // The last write open created the file, writable; cleared when Chmod
    // makes it read-only.
    bool createdWritable = false;
    // The last write open created the file exclusively and read-only, as its
    // perms asked (its handle still writes); cleared by any later change of
    // mode or attributes.
    bool createdReadOnly = false;
};

class FileIOBinary : public FileIO {
public:
    FileIOBinary();
    // Closes, removes the file when delete-on-close is set.
    ~FileIOBinary() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int length, Error *e) override;
    void Close(Error *e) override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override;
    int64_t GetSize() override;
    void QuerySize(int64_t &size) override;
    NativeHandleRecord *NativeHandle() override;
    // A file this object created read-only and still has open is cut through
    // its handle (its path opens it for reading only); any other through its
    // path.
    void Truncate1(int64_t size, Error *e) override;
    // The last open failed because the file exists (80) or access was denied (5).
    bool OpenFailedExistsOrDenied() override;
    // Where the file system can, the file is made in the folder of its path
    // with no name; a close other than CloseAs's leaves nothing behind.
    bool CreateUnnamed() override;
    // A file made without a name is linked at the target when it is
    // complete (time set); when a file has taken the target's name since it
    // was looked at, it is linked at its own (temporary) path and renamed
    // onto the target as any other.
    void CloseAs(FileSys *target, Error *e) override;

protected:
    // Links the open unnamed file at nameAtClose (namedAtClose), or, when that
    // name is taken, at this object's path; a failure goes to e.
    void NameUnnamed(Error *e);
    // The open flags of a mode, with the exclusive bit of the type (or of a
    // temporary name of NameTempBeside's).
    int OpenFlags(FileOpenMode mode) const;
    // After an open that made the file failed later on (reserving room):
    // closes the handle and removes the file made.
    void ForgetFailedCreate();

    NativeHandleRecord *handle;
    int isStdStream;
    int64_t position;
    uint32_t lastOpenError;
    bool sinkOpen;  // the sink was opened and not yet closed
    bool createUnnamed = false;       // CreateUnnamed asked, for the next open
    bool unnamed = false;             // the open file has no name yet
    FileSys *nameAtClose = nullptr;   // CloseAs's target, while it closes
    bool namedAtClose = false;        // the close linked the file at nameAtClose
    // Opened for writing into something that is no file on disk (a device,
    // a FIFO, a socket), or into the file the process's output goes to: it
    // is written into as a redirection writes, and its mode and times are
    // left as they are.
    bool intoDevice = false;
};

// A resource fork: on this platform plain binary content.
class FileIOResource : public FileIOBinary {
};
