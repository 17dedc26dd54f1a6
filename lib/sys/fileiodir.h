// FileIODir: a directory as a file object. It has no content: open, write and
// close do nothing, reads give 0 bytes and the size is 0. Marked
// delete-on-close, it removes the whole tree below its path when it goes away
// (or when the process is interrupted).
#pragma once

#include "lib/sys/fileio.h"

class FileIODir : public FileIOBinary {
public:
    ~FileIODir() override;

    void Open(FileOpenMode openMode, Error *e) override { mode = openMode; }
    void Write(const char *data, int length, Error *e) override {}
    int Read(char *buffer, int length, Error *e) override { return 0; }
    void Close(Error *e) override {}
    void Seek(int64_t offset, Error *e) override {}
    int64_t Tell() override { return 0; }
    int64_t GetSize() override { return 0; }
    // PurgeDir of the path when delete-on-close is set.
    void Cleanup() override;
};
