// The buffered file reader of the diff engine and the token table of one file.
#include "lib/diff/sequence.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/diff/diffflags.h"
#include "lib/sys/filesys.h"
#include "platform/error.h"

// --- SequenceFile ----------------------------------------------------------------------

SequenceFile::SequenceFile() = default;

SequenceFile::~SequenceFile()
{
    Close();
}

void SequenceFile::Borrow(char *buf, int size)
{
    if (buffer && !borrowed)
        delete[] buffer;
    buffer = buf;
    bufferSize = size;
    borrowed = 1;
    cur = end = buffer;
}

void SequenceFile::Open(FileSys *f, Error *e)
{
    Close();
    f->Open(FOM_READ, e);
    if (e->Test())
        return;
    file = f;

    // Text and Unicode classes translate while reading: their content is not
    // the bytes on disk, so file offsets and the reported size do not apply.
    const int code = f->GetType() & 0xF;
    translated = code == 0x1 || code == 0xC || code == 0xE || code == 0xF;
    fileSize = f->GetSize();
    if (fileSize < 0)
        fileSize = 0;

    if (!buffer) {
        bufferSize = std::max(FileSys::BufferSize(), 1024);
        buffer = new char[bufferSize];
        borrowed = 0;
    }
    cur = end = buffer;
    readTotal = 0;
    atEnd = false;
}

void SequenceFile::Close()
{
    if (file) {
        Error closing;
        file->Close(&closing);
        file = nullptr;
    }
    if (buffer && !borrowed) {
        delete[] buffer;
        buffer = nullptr;
        bufferSize = 0;
    }
    cur = end = buffer;
}

bool SequenceFile::Fill()
{
    if (atEnd || !file)
        return false;
    int want = bufferSize;
    if (!translated) {
        // The content is what the file held when it was opened: bytes appended
        // meanwhile are not read.
        if (readTotal >= fileSize) {
            atEnd = true;
            return false;
        }
        want = static_cast<int>(std::min<int64_t>(want, fileSize - readTotal));
    }
    const int got = file->Read(buffer, want, &error);
    if (got <= 0 || error.Test()) {
        // A translated file ends where its content ends, whatever size the
        // file reported; any file ends early at a failure.
        atEnd = true;
        fileSize = readTotal;
        cur = end = buffer;
        return false;
    }
    cur = buffer;
    end = buffer + got;
    readTotal += got;
    return true;
}

int SequenceFile::NextCharSlow()
{
    if (!Fill())
        return EndOfFile;
    return static_cast<unsigned char>(*cur++);
}

void SequenceFile::Seek(int64_t offset)
{
    if (!file)
        return;
    const int64_t bufferStart = readTotal - (end - buffer);
    if (offset >= bufferStart && offset <= readTotal) {
        cur = buffer + (offset - bufferStart);
        return;
    }
    if (translated) {
        if (offset < bufferStart) {
            // Translated content can only be read again from its start.
            file->Seek(0, &error);
            readTotal = 0;
            atEnd = false;
            cur = end = buffer;
        }
        while (readTotal < offset && Fill()) {
        }
        if (readTotal < offset)
            return;  // past the end: stays at the end
        cur = end - (readTotal - offset);
        return;
    }
    file->Seek(offset, &error);
    readTotal = offset;
    atEnd = false;
    cur = end = buffer;
}

int SequenceFile::Copy(char *dest, int capacity, int64_t &count, int lineEndMode)
{
    int written = 0;
    while (written < capacity && count > 0) {
        if (cur >= end && !Fill()) {
            count = 0;  // the content ended early
            break;
        }
        if (lineEndMode != 2) {
            const int64_t n = std::min<int64_t>({static_cast<int64_t>(capacity - written), count,
                                                 static_cast<int64_t>(end - cur)});
            std::memcpy(dest + written, cur, static_cast<size_t>(n));
            cur += n;
            written += static_cast<int>(n);
            count -= n;
            continue;
        }
        const char c = *cur++;
        --count;
        if (c == '\r' && Peek() == '\n') {
            // A range that ends at the CR of a CR LF (a word ends there)
            // leaves the pair's LF to the range that copies it.
            if (count > 0) {
                ++cur;
                --count;
                dest[written++] = '\n';
            }
        } else {
            dest[written++] = c;
        }
    }
    return written;
}

int SequenceFile::CompareBytes(SequenceFile &other, int64_t n)
{
    while (n > 0) {
        if (cur >= end && !Fill())
            return other.Peek() == EndOfFile ? 0 : -1;
        if (other.cur >= other.end && !other.Fill())
            return 1;
        const int64_t step = std::min<int64_t>({n, static_cast<int64_t>(end - cur),
                                                static_cast<int64_t>(other.end - other.cur)});
        const int r = std::memcmp(cur, other.cur, static_cast<size_t>(step));
        cur += step;
        other.cur += step;
        if (r)
            return r < 0 ? -1 : 1;
        n -= step;
    }
    return 0;
}

// --- Sequence --------------------------------------------------------------------------

VSequence::~VSequence() = default;

Sequencer::~Sequencer() = default;

Sequence::Sequence(FileSys *file, const DiffFlags *flags, Error *e)
{
    source = new SequenceFile;
    reader = Sequencer::Create(flags ? flags->sequencer : 0, this, source);
    source->Open(file, e);
    if (e->Test())
        return;
    attached = file;
    Grow(e);
    if (e->Test())
        return;
    items[0].offset = 0;
    items[1].offset = 0;
    items[0].hash = 0;
    reader->Load(e);
    if (!e->Test() && source->GetError().Test())
        *e = source->GetError();
}

Sequence::Sequence(SequenceItem *saved, int savedCount, int savedCapacity, int copied, const DiffFlags *flags)
    : count(savedCount), capacity(savedCapacity)
{
    source = new SequenceFile;
    reader = Sequencer::Create(flags ? flags->sequencer : 0, this, source);
    if (copied) {
        capacity = savedCount + 2;
        items = static_cast<SequenceItem *>(std::malloc(sizeof(SequenceItem) * static_cast<size_t>(capacity)));
        if (items)
            std::memcpy(items, saved, sizeof(SequenceItem) * static_cast<size_t>(savedCount + 1));
        else
            count = capacity = 0;
    } else {
        items = saved;
    }
}

Sequence::~Sequence()
{
    Detach();
    delete reader;
    delete source;
    std::free(items);
}

void Sequence::Attach(FileSys *file, Error *e)
{
    Detach();
    source->Open(file, e);
    if (!e->Test())
        attached = file;
}

void Sequence::Detach()
{
    source->Close();
    attached = nullptr;
}

SequenceItem *Sequence::TakeItems(int &countOut, int &capacityOut)
{
    SequenceItem *taken = items;
    countOut = count;
    capacityOut = capacity;
    items = nullptr;
    count = capacity = 0;
    return taken;
}

void Sequence::Grow(Error *e)
{
    // Sized from the file: first a guess of 32 bytes a token, then an estimate
    // of 1.3 times the token count from the bytes a token so far, then doubling.
    const int64_t size = source->Size();
    int64_t want;
    if (growths == 0) {
        want = size / 32 + 200;
    } else if (growths == 1 && count > 0 && source->Offset() / count > 0) {
        want = (size / 10 * 13) / (source->Offset() / count);
    } else {
        want = static_cast<int64_t>(capacity) * 2;
    }
    // The estimate comes from the size the file reported; content translated
    // while read can be longer than that, so growth never stays at or below
    // the current capacity.
    if (want <= capacity)
        want = static_cast<int64_t>(capacity) * 2;
    want = std::max<int64_t>(want, count + 2);
    if (want > INT_MAX / 2) {
        if (count + 2 > INT_MAX / 2)
            want = 0;  // more tokens than a table can count
        else
            want = INT_MAX / 2;
    }
    SequenceItem *grown = want > 0 ? static_cast<SequenceItem *>(
                                         std::realloc(items, sizeof(SequenceItem) * static_cast<size_t>(want)))
                                   : nullptr;
    if (!grown) {
        plat::SetLastError(plat::ERROR_NOT_ENOUGH_MEMORY);
        e->SysError("new", "out of memory");
        return;
    }
    items = grown;
    capacity = static_cast<int>(want);
    ++growths;
}

void Sequence::Push(int32_t hash, Error *e)
{
    if (count + 2 > capacity) {
        Grow(e);
        if (e->Test())
            return;
    }
    items[count].hash = hash;
    items[count + 1].offset = source->Offset();
    items[count + 1].hash = 0;
    ++count;
}

int Sequence::Equal(int i, VSequence *other, int j)
{
    Sequence *that = dynamic_cast<Sequence *>(other);
    if (!that || items[i].hash != that->items[j].hash)
        return 0;
    return reader->Equal(i, that, j);
}

int Sequence::SameLine(int i, VSequence *other, int j)
{
    Sequence *that = dynamic_cast<Sequence *>(other);
    return that && items[i].hash == that->items[j].hash;
}

void Sequence::ReadToken(int i, StrBuf &out)
{
    out.Clear();
    int64_t left = Length(i);
    source->Seek(items[i].offset);
    while (left > 0) {
        const int chunk = static_cast<int>(std::min<int64_t>(left, 65536));
        char *at = out.Alloc(chunk);
        const int got = source->Copy(at, chunk, left, 0);
        out.SetLength(static_cast<int>(at - out.Text()) + got);
        if (got == 0)
            break;
    }
    out.Terminate();
}

int Sequence::CopyLines(FILE *out, int first, int last, int lineEndMode)
{
    int endsWithLf = 1;
    if (first >= last)
        return endsWithLf;
    int64_t left = items[last].offset - items[first].offset;
    char chunk[1024];
    while (left > 0) {
        const int got = source->Copy(chunk, sizeof chunk, left, lineEndMode);
        if (got <= 0)
            break;
        std::fwrite(chunk, 1, static_cast<size_t>(got), out);
        endsWithLf = chunk[got - 1] == '\n';
    }
    return endsWithLf;
}
