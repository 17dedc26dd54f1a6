// FileIOCompress: the binary file class with gzip content. Two modes, fixed at
// each open by the type's compression bits:
//
//   FST_C_GZIP (0x800 alone)  the file on disk is gzip: reads decompress it,
//                             writes compress into it;
//   FST_C_GUNZIP (0xC00)      the caller's data is gzip: writes decompress it
//                             into a plain file, reads compress the plain file.
//
// Without either, every operation is FileIOBinary's. The buffered text class
// (FileIOBuffer) derives from this one, so text files get the same modes under
// their line-end translation.
#pragma once

#include <cstdint>

#include "lib/sys/fileio.h"

class FileIOBuffer;
class Gzip;

class FileIOCompress : public FileIOBinary {
public:
    enum CompressMode {
        FIC_NONE = 0,
        FIC_GZIP = 1,    // compressed file
        FIC_GUNZIP = 2,  // decompress on write
    };

    FileIOCompress();
    ~FileIOCompress() override;

    void Open(FileOpenMode openMode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    // Content bytes delivered; 0 at the end. When the data is damaged or ends
    // early, the bytes produced so far are returned with the Error set (-1
    // when there are none).
    int Read(char *buffer, int length, Error *e) override;
    void Close(Error *e) override;
    // With gzip content, offsets count content bytes: a seek forward skips
    // content, a seek backwards starts the stream again from the beginning.
    // A file open for writing can only stay where it is.
    void Seek(int64_t offset, Error *e) override;
    // Content bytes read or written since the open (with gzip content).
    int64_t Tell() override;

    // The size of what Read delivers: the content size of a gzip file, the
    // compressed size of a plain file read in decompress-on-write mode,
    // otherwise the file size. Computed once per open; -1 when it cannot be.
    virtual int64_t ContentSize();
    // Writes bytes to the file as they are, never compressed.
    virtual void WriteBlock(const char *data, int length, Error *e);

    int GetCompressMode() const { return compressMode; }

protected:
    // The compression mode a type asks for.
    static int CompressModeOf(int type);
    // Compresses data into the file (mode FIC_GZIP); null data finishes the
    // stream. Full transfer buffers are written as they fill.
    void CompressWrite(const char *data, int length, Error *e);
    // Frees the stream and the transfer buffer.
    void DropStream();

    int compressMode;
    Gzip *gzip;
    char *transfer;
    int transferSize;
    int64_t contentCount;
    int64_t contentSize;
    // Receives the decompressed output in mode FIC_GUNZIP (FileIOBuffer points
    // it at itself); null writes it to the file.
    FileIOBuffer *outputSink;
    // Mode FIC_GUNZIP, reading: the plain file has ended and the stream is
    // being finished.
    bool inputEnded;
    // Mode FIC_GUNZIP, writing: gzip bytes were handed in.
    bool gunzipStarted;
};
