// One side of a comparison: a file split into tokens (lines, words or runs of
// one character class). Tokens are not kept, only a 32-bit hash and the offset
// of each; their bytes are read back from the file when they are compared
// exactly or written out.
//
//   SequenceFile  buffered reader over one open file, with seeking that also
//                 works on files whose content is translated while read
//   Sequence      the token table of one file, filled by a Sequencer
//   Sequencer     the tokenizer a DiffFlags sequencer code selects
//
//   DiffFlags flags("u");
//   Sequence a(fileA, &flags, e), b(fileB, &flags, e);
//   DiffAnalysis diff(&a, &b, 0);
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"

class DiffFlags;
class FileSys;
class Sequence;
class SequenceFile;

// A buffered reader over one file. The file's content is read forward through
// one buffer of filesys.bufsize bytes; offsets are positions in the content as
// delivered (after any translation of the file class).
class SequenceFile {
public:
    // Returned by NextChar and Peek at the end of the content.
    static constexpr int EndOfFile = -1;

    SequenceFile();
    ~SequenceFile();
    SequenceFile(const SequenceFile &) = delete;
    SequenceFile &operator=(const SequenceFile &) = delete;

    // Reads through a caller's buffer instead of an own one; the buffer is not
    // freed here. Call before Open.
    void Borrow(char *buf, int size);

    // Opens file for reading (the file stays the caller's) and starts at
    // offset 0. Failures go to e.
    void Open(FileSys *file, Error *e);
    // Closes the file and frees an own buffer; read failures met meanwhile
    // stay in GetError.
    void Close();
    bool IsOpen() const { return file != nullptr; }

    // The next byte (0 to 255), or EndOfFile. A NUL byte is content like any
    // other.
    int NextChar()
    {
        if (cur < end)
            return static_cast<unsigned char>(*cur++);
        return NextCharSlow();
    }
    // The next byte without consuming it, or EndOfFile.
    int Peek()
    {
        if (cur < end)
            return static_cast<unsigned char>(*cur);
        return Fill() ? static_cast<unsigned char>(*cur) : EndOfFile;
    }

    // The current offset in the content.
    int64_t Offset() const { return readTotal - (end - cur); }
    // Moves to an offset. Within the buffer only the position moves. Files
    // whose content is translated are read again from their start (backwards)
    // or onwards (forwards) until the offset is in the buffer; others seek.
    void Seek(int64_t offset);

    // Copies up to capacity bytes of the next count bytes into dest and takes
    // what it consumed off count; returns the bytes put into dest. Line-end
    // mode 0 copies bytes as they are, 2 turns each CR LF within count into LF.
    int Copy(char *dest, int capacity, int64_t &count, int lineEndMode);

    // 0 when the next n bytes here and in other are equal, else the sign of
    // the first difference (a side that ends early compares lower). Both
    // positions move past what was compared.
    int CompareBytes(SequenceFile &other, int64_t n);

    // The size the file reported when it was opened; after the end of a read
    // it is the size actually read.
    int64_t Size() const { return fileSize; }
    Error &GetError() { return error; }

private:
    int NextCharSlow();
    // Reads the next buffer; false at the end of the content (or a failure).
    bool Fill();

    char *cur = nullptr;
    char *end = nullptr;
    char *buffer = nullptr;
    int bufferSize = 0;
    int64_t fileSize = 0;
    int64_t readTotal = 0;
    int borrowed = 0;
    FileSys *file = nullptr;
    Error error;
    bool translated = false;  // content offsets are not file offsets
    bool atEnd = false;
};

// The common interface of the things the diff engine compares.
class VSequence {
public:
    virtual ~VSequence();
    // The number of tokens.
    virtual int Count() = 0;
    // Token i of this and token j of other are equal, exactly (hash and bytes,
    // under the tokenizer's rules).
    virtual int Equal(int i, VSequence *other, int j) = 0;
    // Token i of this and token j of other have the same hash.
    virtual int SameLine(int i, VSequence *other, int j) = 0;
};

// One token: its hash and its start offset. Token i spans from the offset of
// record i to the offset of record i + 1.
struct SequenceItem {
    int32_t hash;
    int64_t offset;
};

// The tokenizer of a sequence: splits the file into tokens (Load) and compares
// two tokens exactly under its own rules (Equal).
class Sequencer {
public:
    Sequencer(Sequence *sequence, SequenceFile *source) : sequence(sequence), source(source) {}
    virtual ~Sequencer();
    virtual int Equal(int i, Sequence *other, int j) = 0;
    virtual void Load(Error *e) = 0;

    // The tokenizer of a DiffFlags sequencer code (an unknown code reads lines).
    static Sequencer *Create(int code, Sequence *sequence, SequenceFile *source);

protected:
    Sequence *sequence;
    SequenceFile *source;
};

class Sequence : public VSequence {
public:
    // Opens file (which stays the caller's; it is closed when this sequence
    // ends or is detached) and splits it with the tokenizer of flags (null:
    // lines). Failures to open or read go to e.
    Sequence(FileSys *file, const DiffFlags *flags, Error *e);
    // A saved token table of count tokens (count + 1 records of capacity):
    // copied when copied is set, else adopted (it must come from
    // Sequence::TakeItems or std::malloc). No file is open until Attach.
    Sequence(SequenceItem *items, int count, int capacity, int copied, const DiffFlags *flags);
    ~Sequence() override;
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;

    int Count() override { return count; }
    int Equal(int i, VSequence *other, int j) override;
    int SameLine(int i, VSequence *other, int j) override;

    // Opens a file under a saved token table, to compare or write tokens.
    void Attach(FileSys *file, Error *e);
    // Closes the file and frees the read buffer; the table stays.
    void Detach();

    // Appends a token that ends at the current offset of the source.
    void Push(int32_t hash, Error *e);

    // Writes tokens [first, last) to out from the current position (callers
    // Seek first), in line-end mode 0 or 2 (see SequenceFile::Copy). 1 when
    // nothing was written or the last byte written was LF, else 0.
    int CopyLines(FILE *out, int first, int last, int lineEndMode);
    // Moves the source to the start of token i.
    void Seek(int i) { source->Seek(items[i].offset); }
    // The bytes of token i, read from the file.
    void ReadToken(int i, StrBuf &out);

    int32_t Hash(int i) const { return items[i].hash; }
    int64_t Start(int i) const { return items[i].offset; }
    int64_t Length(int i) const { return items[i + 1].offset - items[i].offset; }
    SequenceFile *Source() { return source; }
    int Capacity() const { return capacity; }
    int Growths() const { return growths; }
    // Hands the token table to the caller (for a later Sequence of the saved
    // form); this sequence is empty afterwards.
    SequenceItem *TakeItems(int &countOut, int &capacityOut);

private:
    void Grow(Error *e);

    SequenceItem *items = nullptr;
    int count = 0;
    int capacity = 0;
    int growths = 0;
    Sequencer *reader = nullptr;
    SequenceFile *source = nullptr;
    FileSys *attached = nullptr;  // the open file, closed by Detach
};
