// FileIOSymlink: a symbolic link seen as a small file whose content is the
// link's target followed by a newline. Opening for reading reads the link;
// what is written is collected and, at the close after an open for writing,
// becomes the target of a new link (cut before its first newline). An object
// destroyed while open for writing still makes its link.
#pragma once

#include "lib/sys/fileio.h"

class FileIOSymlink : public FileIO {
public:
    FileIOSymlink();
    ~FileIOSymlink() override;

    void Open(FileOpenMode openMode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int length, Error *e) override;
    void Close(Error *e) override;

    int64_t StatModeTime() override;
    int64_t StatAccessTime() override;

    // A link has no permissions, size or times of its own to set here.
    void Chmod(int newPerms, Error *e) override {}
    void Truncate(Error *e) override {}
    void Truncate1(int64_t size, Error *e) override {}
    void Seek(int64_t offset, Error *e) override {}
    void SetModTime(int64_t seconds, Error *e) override {}
    void QuerySize(int64_t &size) override {}
    int64_t GetSize() override { return 0; }
    int64_t Tell() override { return 0; }

private:
    StrBuf content;
    int position;
};
