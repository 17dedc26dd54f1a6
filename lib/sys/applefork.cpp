// Splitting and combining AppleSingle and AppleDouble streams.

#include "lib/sys/applefork.h"

#include <algorithm>
#include <cstring>

#include "lib/support/error.h"
#include "lib/support/errorid.h"
#include "lib/sys/filesys.h"

namespace AppleMsg {
const ErrorId BadHeader = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "Bad AppleSingle/Double header."};
const ErrorId Corrupted = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "AppleSingle/Double corrupted."};
const ErrorId MissingHandler = {ErrorId::MakeCode(E_FATAL, 0, 0, 0, 0),
                                "Missing AppleSingle/Double handler."};
const ErrorId Premature = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0),
                           "Premature end of AppleSingle/Double data."};
const ErrorId ReadHeader = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "Unable to read AppleDouble Header."};
const ErrorId ReadData = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0), "Unable to read AppleDouble Data."};
const ErrorId WriteHeader = {ErrorId::MakeCode(E_FAILED, 0, 0, 0, 0),
                             "Unable to write AppleDouble Header."};
}  // namespace AppleMsg

namespace {

constexpr uint32_t kAppleSingle = 0x00051600;
constexpr uint32_t kAppleDouble = 0x00051607;
constexpr uint32_t kVersion2 = 0x00020000;
constexpr int kEntrySize = 12;

// Reads a big-endian number byte by byte, so alignment and host byte order do not matter; the
// unsigned view keeps bytes from 0x80 up from being sign-extended.
uint32_t Get32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

void Put32(char *p, uint32_t value)
{
    p[0] = static_cast<char>(value >> 24);
    p[1] = static_cast<char>(value >> 16);
    p[2] = static_cast<char>(value >> 8);
    p[3] = static_cast<char>(value);
}

void Append32(StrBuf &out, uint32_t value)
{
    char bytes[4];
    Put32(bytes, value);
    out.Append(bytes, 4);
}

}  // namespace

// --- DataFork ---------------------------------------------------------------------

void DataFork::OpenFork(int, Error *e)
{
    file->Open(FOM_WRITE, e);
}

void DataFork::WriteFork(const char *data, int length, Error *e)
{
    file->Write(data, length, e);
}

void DataFork::CloseFork(Error *e)
{
    file->Close(e);
}

// --- AppleForkCombine --------------------------------------------------------------

AppleForkCombine::AppleForkCombine()
    : entries(0), counter(0), hasDataFork(0), spill(nullptr), readState(0)
{
    Append32(header, kAppleDouble);
    Append32(header, kVersion2);
    // These 18 bytes follow two 4-byte words, making 26 in all; the count is the last two, at
    // offsets 24 and 25, and Read fills it in.
    const char zeros[18] = {};
    header.Append(zeros, sizeof zeros);  // filler and an entry count of 0
}

AppleForkCombine::~AppleForkCombine()
{
    delete spill;  // delete-on-close removes the file
}

// Adds a table entry of id, offset and length with the last two still 0. CloseFork fills in the
// length, and Read the offset, which depends on the final size of the table.
void AppleForkCombine::OpenFork(int id, Error *)
{
    Append32(header, static_cast<uint32_t>(id));
    Append32(header, 0);
    Append32(header, 0);
    // Entry id 1 is the data fork; its presence makes Read mark the stream as AppleSingle.
    if (id == 1)
        hasDataFork = 1;
    counter = 0;
}

void AppleForkCombine::WriteFork(const char *bytes, int length, Error *e)
{
    // The test looks at what is already buffered, so one write can carry the buffer past
    // SpillThreshold before the next one moves it to the file. From then on the bytes of later
    // forks go to the file too, back to back in the order written.
    if (!spill && data.Length() > SpillThreshold) {
        spill = FileSys::Create(FST_BINARY);
        spill->MakeTempNameInTempDir();
        spill->SetDeleteOnClose();
        spill->Open(FOM_WRITE, e);
        if (e->Test())
            return;
        spill->Write(data.Text(), data.Length(), e);
        data.Clear();
        data.Terminate();
    }
    if (spill)
        spill->Write(bytes, length, e);
    else
        data.Append(bytes, length);
    counter += length;
}

void AppleForkCombine::CloseFork(Error *)
{
    // entries is not yet raised, so this is the entry being closed: the second one starts at
    // HeaderSize + 12 and its length lies 8 bytes further on.
    const int at = AppleForkSplit::HeaderSize + entries * kEntrySize;
    if (at + kEntrySize > header.Length())
        return;  // no entry was opened
    Put32(header.Text() + at + 8, static_cast<uint32_t>(counter));
    ++entries;
}

int AppleForkCombine::Read(char *buffer, int length, Error *e)
{
    // The first Read completes the header, so all forks must be written and closed before it.
    // readState then goes from 1, the header, to 2, the fork data, to 3, the end, after which Read
    // returns 0.
    if (readState == 0) {
        // Data follows the table in entry order. With two forks of 100 and 50 bytes the table
        // takes 24, so the offsets are HeaderSize + 24 and HeaderSize + 124.
        uint32_t offset = static_cast<uint32_t>(AppleForkSplit::HeaderSize + entries * kEntrySize);
        char *table = header.Text() + AppleForkSplit::HeaderSize;
        for (int i = 0; i < entries; ++i) {
            Put32(table + i * kEntrySize + 4, offset);
            offset += Get32(table + i * kEntrySize + 8);
        }
        header.SetLength(AppleForkSplit::HeaderSize + entries * kEntrySize);
        header.Terminate();
        header.Text()[24] = static_cast<char>(entries >> 8);
        header.Text()[25] = static_cast<char>(entries);
        if (hasDataFork)
            Put32(header.Text(), kAppleSingle);
        if (spill) {
            spill->Close(e);
            if (!e->Test())
                spill->Open(FOM_READ, e);
            if (e->Test())
                return 0;
        }
        readState = 1;
        counter = 0;
    }

    int delivered = 0;
    if (readState == 1) {
        const int count = static_cast<int>(std::min<int64_t>(length, header.Length() - counter));
        std::memcpy(buffer, header.Text() + counter, static_cast<size_t>(count));
        counter += count;
        delivered = count;
        if (delivered == length)
            return delivered;
        readState = 2;
        counter = 0;
    }
    if (readState == 2) {
        int count;
        if (spill) {
            count = spill->Read(buffer + delivered, length - delivered, e);
            if (count < 0)
                count = 0;
        } else {
            count = static_cast<int>(std::min<int64_t>(length - delivered, data.Length() - counter));
            std::memcpy(buffer + delivered, data.Text() + counter, static_cast<size_t>(count));
            counter += count;
        }
        // The header step returns when it fills the buffer, so there is room left here and a count
        // of 0 means the data has ended; length must therefore be above 0.
        if (count == 0)
            readState = 3;
        delivered += count;
    }
    return delivered;
}

// --- AppleForkSplit ---------------------------------------------------------------

AppleForkSplit::AppleForkSplit()
    : handlers{}, handlerCount(0), needed(HeaderSize), entryCount(0), index(0), current(nullptr),
      state(0)
{
}

// Handlers are asked in the order added and the first that wants a fork gets it; one past
// MaxHandlers is ignored.
void AppleForkSplit::AddHandler(AppleFork *handler)
{
    if (handlerCount < MaxHandlers)
        handlers[handlerCount++] = handler;
}

// Takes the stream in pieces of any size. state says what comes next: 0 the fixed header, 1 the
// entry table, 2 the choice of a handler for the next entry, 3 that entry's data. needed counts
// the bytes still missing from the header, table or fork being read, so the next call can carry on
// where a piece ended.
void AppleForkSplit::Write(const char *bytes, int length, Error *e)
{
    if (e->Test())
        return;
    if (length < 0)
        length = 0;
    for (;;) {
        switch (state) {
        case 0:
        case 1: {
            const int take = static_cast<int>(std::min<int64_t>(needed, length));
            header.Append(bytes, take);
            bytes += take;
            length -= take;
            needed -= take;
            if (needed > 0)
                return;
            if (state == 0) {
                const char *h = header.Text();
                entryCount = (static_cast<unsigned char>(h[24]) << 8) | static_cast<unsigned char>(h[25]);
                const uint32_t magic = Get32(h);
                if (Get32(h + 4) != kVersion2 || (magic != kAppleSingle && magic != kAppleDouble) ||
                    entryCount > MaxEntries) {
                    e->Set(AppleMsg::BadHeader);
                    return;
                }
                // With no entries this is 0, and state 1 passes straight on to state 2 without
                // taking a byte.
                needed = int64_t(entryCount) * kEntrySize;
                state = 1;
            } else {
                state = 2;
                index = 0;
            }
            break;
        }
        case 2: {
            if (index >= entryCount) {
                if (length > 0)
                    e->Set(AppleMsg::Corrupted);
                return;
            }
            const char *entry = header.Text() + HeaderSize + index * kEntrySize;
            const int id = static_cast<int>(Get32(entry));
            // The entry's offset is not looked at: data is taken to follow the table without gaps,
            // in table order, as AppleForkCombine writes it.
            needed = Get32(entry + 8);
            current = nullptr;
            for (int i = 0; i < handlerCount && !current; ++i)
                if (handlers[i]->WantFork(id))
                    current = handlers[i];
            if (!current) {
                e->Set(AppleMsg::MissingHandler);
                return;
            }
            current->OpenFork(id, e);
            if (e->Test())
                return;
            state = 3;
            break;
        }
        case 3: {
            const int take = static_cast<int>(std::min<int64_t>(needed, length));
            // An empty fork skips WriteFork and is closed at once, even when the input has run
            // out, so its handler still sees OpenFork and CloseFork.
            if (take > 0)
                current->WriteFork(bytes, take, e);
            bytes += take;
            length -= take;
            needed -= take;
            if (e->Test())
                return;
            if (needed > 0)
                return;
            current->CloseFork(e);
            if (e->Test())
                return;
            ++index;
            state = 2;
            break;
        }
        default:
            return;
        }
    }
}

void AppleForkSplit::Done(Error *e)
{
    if (e->Test())
        return;
    if (state == 3) {
        // The handler gets its CloseFork even for a fork cut short, so that it can finish what
        // OpenFork began.
        current->CloseFork(e);
        e->Set(AppleMsg::Premature);
        return;
    }
    // A stream that stops inside its header or table, or before its last
    // entry, is cut short too; only an empty stream ends cleanly there.
    if ((state == 0 && header.Length() > 0) || state == 1 || (state == 2 && index < entryCount)) {
        e->Set(AppleMsg::Premature);
        return;
    }
    // Ready for another stream, but the handlers are forgotten and must be added again. The error
    // returns above skip this and leave the old state.
    state = 0;
    needed = HeaderSize;
    handlerCount = 0;
    entryCount = 0;
    index = 0;
    current = nullptr;
    header.Clear();
    header.Terminate();
}
