// Text files whose content is in another charset than the caller's UTF-8. The
// conversion runs between a raw buffer (file bytes) and the line-end buffer
// (UTF-8) whenever FileIOBuffer fills or flushes, so callers see UTF-8 with LF
// line ends.
//
//   FileIOUnicode  converts through a CharSetCvt the caller installs (none:
//                  exactly FileIOBuffer)
//   FileIOUTF16    UTF-16 files; reading honours a byte-order mark, writing
//                  puts one first (little-endian)
//   FileIOUTF8     UTF-8 files; reading drops a byte-order mark and checks
//                  the bytes, writing puts EF BB BF first unless the tunable
//                  filesys.utf8bom is 0
#pragma once

#include "lib/sys/fileiobuffer.h"

class CharSetCvt;

class FileIOUnicode : public FileIOBuffer {
public:
    explicit FileIOUnicode(FileLineEnd lineEnd);
    ~FileIOUnicode() override;

    // Installs a converter (null removes it) at its start-of-text state. The
    // converter stays the caller's.
    void SetTranslator(CharSetCvt *cvt) override;
    // At least 8 bytes, so that any character fits the converted buffer.
    void SetBufferSize(int size) override;
    // Flushes through the converter, then removes it.
    void Close(Error *e) override;
    // Drops the file bytes not yet converted; a seek to the start begins the
    // text again (a byte-order mark is expected, lines count from 1).
    void Seek(int64_t offset, Error *e) override;
    void FillBuffer(Error *e) override;
    void FlushBuffer(Error *e) override;

protected:
    CharSetCvt *translator;
    char *rawBuffer;
    int rawSize;
    int rawPending;
};

class FileIOUTF16 : public FileIOUnicode {
public:
    explicit FileIOUTF16(FileLineEnd lineEnd);
    ~FileIOUTF16() override;

    // Makes its own converter: UTF-16 to UTF-8 for FOM_READ, else UTF-8 to
    // UTF-16 with a byte-order mark.
    void Open(FileOpenMode openMode, Error *e) override;
    // Closes as FileIOUnicode and deletes the converter its open made.
    void Close(Error *e) override;
    void SetPathChecked(const StrPtr &newPath, Error *e) override;
    void SetPath(const StrPtr &newPath) override;

protected:
    // The converter for an open in this mode.
    virtual CharSetCvt *MakeContentConverter(FileOpenMode openMode);
    virtual void SetContentCharSet();

    CharSetCvt *ownConverter;
};

class FileIOUTF8 : public FileIOUTF16 {
public:
    explicit FileIOUTF8(FileLineEnd lineEnd);

protected:
    CharSetCvt *MakeContentConverter(FileOpenMode openMode) override;
    void SetContentCharSet() override;
};
