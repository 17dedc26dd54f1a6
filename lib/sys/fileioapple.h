// FileIOApple: a file the server holds as one AppleSingle stream, kept here
// as two files in one directory: the data fork under the file's own name, and
// an AppleDouble companion named '%' followed by the file's name holding every
// other entry. Reading joins them into one AppleSingle stream (the data fork
// last); writing splits the stream the caller writes. Stat, times, permissions,
// truncation, removal and rename act on both files.
#pragma once

#include "lib/sys/fileio.h"

class AppleForkCombine;
class AppleForkSplit;
class DataFork;

class FileIOApple : public FileIO {
public:
    FileIOApple();
    // Closes (an open for writing writes the companion) and, with
    // delete-on-close, removes both files.
    ~FileIOApple() override;

    // Also sets the paths of the data-fork file and of the companion.
    void SetPath(const StrPtr &newPath) override;

    // FOM_READ reads both files into the combined stream; FOM_WRITE prepares
    // the split. Other modes only store the mode.
    void Open(FileOpenMode openMode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int length, Error *e) override;
    // After FOM_WRITE: writes the companion (once).
    void Close(Error *e) override;

    int Stat() override;
    int64_t StatModeTime() override;
    int64_t StatAccessTime() override;
    DateTime StatModeTimeHP() override;
    bool HasOwnerAccess(int access) override;

    void Chmod(int newPerms, Error *e) override;
    void Truncate(Error *e) override;
    void Unlink(Error *e) override;
    void SetModTime(int64_t seconds, Error *e) override;
    void SetModTimeHP(const DateTime &time, Error *e) override;
    void Rename(FileSys *target, Error *e) override;

    void Truncate1(int64_t size, Error *e) override {}
    void Seek(int64_t offset, Error *e) override {}
    void QuerySize(int64_t &size) override {}
    int64_t GetSize() override { return 0; }
    int64_t Tell() override { return 0; }

    FileSys *DataFile() const { return dataFile; }
    FileSys *Companion() const { return companion; }

private:
    // A fresh splitter and combiner for each open, so an object opened again
    // never mixes the entries of two opens.
    void Restart();

    AppleForkSplit *split;
    AppleForkCombine *combine;
    DataFork *dataFork;
    FileSys *dataFile;
    FileSys *companion;
};
