// AppleSingle and AppleDouble streams (version 2): a 26-byte header (magic,
// version, 16 filler bytes, entry count), a table of 12-byte entries (id,
// offset, length; numbers big-endian) and the entries' data in table order.
// Entry id 1 is the data fork. AppleSingle (magic 0x00051600) carries it;
// AppleDouble (0x00051607) holds the other entries beside a plain data file.
//
// AppleForkSplit parses a stream and hands each entry to the first AppleFork
// handler that wants it; AppleForkCombine collects entries and reads them out
// as one stream again; DataFork writes the data-fork entry into a file.
#pragma once

#include <cstdint>

#include "lib/support/strbuf.h"

class Error;
class FileSys;
struct ErrorId;

class AppleFork {
public:
    virtual ~AppleFork() = default;
    virtual bool WantFork(int id) = 0;
    virtual void OpenFork(int id, Error *e) = 0;
    virtual void WriteFork(const char *data, int length, Error *e) = 0;
    virtual void CloseFork(Error *e) = 0;
};

// The data-fork entry (id 1) written into a file; the file stays the caller's.
class DataFork : public AppleFork {
public:
    explicit DataFork(FileSys *file) : file(file) {}
    bool WantFork(int id) override { return id == 1; }
    void OpenFork(int id, Error *e) override;
    void WriteFork(const char *data, int length, Error *e) override;
    void CloseFork(Error *e) override;

private:
    FileSys *file;
};

// Takes every entry and gives back one stream: AppleSingle when a data fork
// was among the entries, else AppleDouble, with offsets recomputed. Entry
// data beyond 100 KiB goes to a temporary file, removed with the combiner.
class AppleForkCombine : public AppleFork {
public:
    AppleForkCombine();
    ~AppleForkCombine() override;

    bool WantFork(int id) override { return true; }
    void OpenFork(int id, Error *e) override;
    void WriteFork(const char *data, int length, Error *e) override;
    void CloseFork(Error *e) override;

    // Bytes of the combined stream; 0 at the end (or when the spilled data
    // cannot be read back, with e set).
    int Read(char *buffer, int length, Error *e);

    bool HasDataFork() const { return hasDataFork != 0; }

    // The amount of entry data kept in memory before it is spilled.
    static constexpr int SpillThreshold = 102400;

private:
    StrBuf header;
    StrBuf data;
    int entries;
    int64_t counter;  // the open entry's length, then the read position
    int hasDataFork;
    FileSys *spill;
    int readState;  // 0 not started, 1 header, 2 data, 3 done
};

// Parses a stream written to it in pieces of any size.
class AppleForkSplit {
public:
    AppleForkSplit();

    // Up to MaxHandlers, asked in the order they were added; more are ignored.
    void AddHandler(AppleFork *handler);
    // Feeds stream bytes; nothing happens while e is already set.
    void Write(const char *data, int length, Error *e);
    // The stream ends: a stream cut short (inside the header, the table or an
    // entry, or before its last entry) is reported, an open entry closed
    // first; otherwise the splitter is ready for another stream, with no
    // handlers. An empty stream is no error.
    void Done(Error *e);

    static constexpr int MaxHandlers = 5;
    static constexpr int HeaderSize = 26;
    static constexpr int MaxEntries = 1000;

private:
    AppleFork *handlers[MaxHandlers];
    int handlerCount;
    StrBuf header;
    int64_t needed;  // bytes still wanted for the current piece
    int entryCount;
    int index;
    AppleFork *current;
    int state;  // 0 header, 1 entry table, 2 next entry, 3 entry data
};

// The messages of the Apple stream code.
namespace AppleMsg {
extern const ErrorId BadHeader;
extern const ErrorId Corrupted;
extern const ErrorId MissingHandler;
extern const ErrorId Premature;
extern const ErrorId ReadHeader;
extern const ErrorId ReadData;
extern const ErrorId WriteHeader;
}  // namespace AppleMsg
