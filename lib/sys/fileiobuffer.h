// FileIOBuffer: the text-file class. It reads and writes through one buffer of
// filesys.bufsize bytes and translates line ends: the caller always sees a
// single LF at the end of a line, the file holds what the line-end mode says.
//
//   mode          read (file -> caller)           write (caller -> file)
//   FLE_RAW       unchanged                       unchanged
//   FLE_CR        CR -> LF                        LF -> CR
//   FLE_CRLF      CR LF -> LF, a lone CR stays    LF -> CR LF
//   FLE_CRORCRLF  CR LF -> LF, a lone CR -> LF    unchanged
//
// ReadLine gives exactly the lines that Read's output holds, whatever the
// buffer boundaries. Buffer fills read through the compressed-file layer, so a
// gzip type is decompressed before its line ends are translated.
//
// FileIOAppend is the shared, append-only text file: every write reaches the
// end of the file at once under an inter-process lock.
#pragma once

#include "lib/sys/fileiocompress.h"

class MD5;

class FileIOBuffer : public FileIOCompress {
public:
    explicit FileIOBuffer(FileLineEnd lineEnd);
    ~FileIOBuffer() override;

    // Resizes the buffer while the file is closed.
    void SetBufferSize(int size) override;
    // In decompress-on-write mode the digest receives the decompressed data;
    // otherwise it is the raw write's digest (the bytes as they reach the file).
    int SetDigest(MD5 *md5) override;
    void Open(FileOpenMode openMode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    // Bytes delivered; 0 at the end; -1 when a fill failed.
    int Read(char *buffer, int length, Error *e) override;
    // One line without its line end, NUL-terminated: 1 when it ended with a
    // line end, -1 when it was cut (at the buffer size, or at the end of the
    // file without a line end), 0 at the end of the file or on an error with
    // nothing read. A longer line comes back in pieces of at least the buffer
    // size.
    int ReadLine(StrBuf *line, Error *e) override;
    void Close(Error *e) override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override;

    // Writes the pending bytes to the file and empties the buffer.
    virtual void FlushBuffer(Error *e);
    // Reads up to a buffer of content and makes it available.
    virtual void FillBuffer(Error *e);

    // The buffered write with translation; with flush, everything pending is
    // written out after it. The decompress-on-write layer hands its output
    // here; the own digest (when set) receives the untranslated data.
    void WriteThrough(const char *data, int length, bool flush, Error *e);

    FileLineEnd GetLineEnd() const { return static_cast<FileLineEnd>(lineEnd); }
    int GetBufferSize() const { return bufferSize; }

protected:
    void WriteTranslated(const char *data, int length, Error *e);
    // Writes buffer bytes to the file: compressed for a gzip file, else as
    // they are.
    void WriteContent(const char *data, int length, Error *e);
    // Flushes until nothing is pending, an error is set, or a flush makes no
    // progress.
    void FlushAll(Error *e);
    // Empties the buffer and reads the next fill; false at the end or on an
    // error.
    bool Refill(Error *e);

    char *readPtr;
    int available;
    int pending;
    int lineEnd;
    char *buffer;
    int bufferSize;
    MD5 *ownDigest;
    bool isOpen;
};

class FileIOAppend : public FileIOBuffer {
public:
    explicit FileIOAppend(FileLineEnd lineEnd);
    // Marks the object as opened for reading first, so nothing is flushed.
    ~FileIOAppend() override;

    void Open(FileOpenMode openMode, Error *e) override;
    // Every call reaches the end of the file at once, under the exclusive
    // append lock.
    void Write(const char *data, int length, Error *e) override;
    void Close(Error *e) override;
    // The size under the shared append lock.
    int64_t GetSize() override;
    int64_t GetSizeLocked() override;
    // The file is not moved: its content is copied to the target and the file
    // emptied, so that writers holding it open keep a valid file.
    void Rename(FileSys *target, Error *e) override;
};
