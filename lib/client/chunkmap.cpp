// Chunk maps: making one of a file, checking, reading, writing, walking and
// comparing maps, and the test of whether a delta transfer pays.
#include "lib/client/chunkmap.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/client/chunker.h"
#include "lib/support/blake3digest.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgcmd2.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

// Bytes read from a file per call while a map is made.
constexpr int ChunkMapReadBlock = 65536;
// Entries gathered before they go to the map and its digest in one piece.
constexpr int ChunkMapBatch = 9999;

// Shifting instead of copying memory keeps the stored order the same on any host: 0x00012345 is
// written as 45 23 01 00.
void PutLittleEndian32(unsigned char *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLittleEndian32(const unsigned char *in)
{
    // Each byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

// Appends two digits per byte, high half first, so 0x3F becomes "3F". Text already in out stays in
// front. The digits must stay upper case, because ChunkVTree compares digests as text.
void AppendHex(StrBuf &out, const unsigned char *bytes, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    char *p = out.Alloc(2 * count);
    for (int i = 0; i < count; ++i) {
        p[2 * i] = digits[bytes[i] >> 4];
        p[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out.Terminate();
}

// The chunker's receiver while a map is made: each chunk becomes an entry
// (length, digest), entries go to the map in batches, and the map's own
// digest and the file's MD5 run along.
class ChunkHandler : public ChunkerTmpl<uint64_t, gear64> {
public:
    ChunkHandler(StrBuf &map, Blake3Digest &mapDigest, MD5 *md5) : map(map), mapDigest(mapDigest), md5(md5)
    {
        batch.resize(static_cast<size_t>(ChunkMapBatch + 1) * ChunkMap::EntrySize);
    }

    // Moves the batch to the map; returns the entries moved in all.
    int64_t Flush()
    {
        // An empty batch is skipped, so calling this again adds nothing and returns the same
        // total. A full batch is 9999 * 36 = 359964 bytes.
        if (inBatch) {
            const int size = static_cast<int>(inBatch * ChunkMap::EntrySize);
            map.Append(reinterpret_cast<const char *>(batch.data()), size);
            // The digest has to see the same bytes in the same order as the map. Validate later
            // recomputes it over the finished map in one go.
            mapDigest.Update(batch.data(), static_cast<uint32_t>(size));
            moved += inBatch;
            inBatch = 0;
        }
        return moved;
    }

protected:
    void ChunkFound(const unsigned char *bytes, size_t length) override
    {
        // The full batch is moved before the new entry is written, so the index used below is at
        // most 9998. Entries still in the batch at the end reach the map only through a last
        // Flush.
        if (inBatch == ChunkMapBatch)
            Flush();
        unsigned char *entry = batch.data() + inBatch * ChunkMap::EntrySize;
        PutLittleEndian32(entry, static_cast<uint32_t>(length));
        Blake3Digest::Hash(bytes, static_cast<uint32_t>(length), entry + 4);
        if (md5)
            md5->Update(bytes, static_cast<int64_t>(length));
        ++inBatch;
    }

private:
    // Borrowed from Create, like mapDigest and md5, so the handler must not outlive them. md5 may
    // be null.
    StrBuf &map;
    Blake3Digest &mapDigest;
    MD5 *md5;
    std::vector<unsigned char> batch;
    // Entries waiting in batch. Those already in the map are counted in moved.
    int64_t inBatch = 0;
    int64_t moved = 0;
};

} // namespace

// The bytes are kept even when they fail validation, with an entry count of 0, so the caller has
// to test e before using the map.
ChunkMap::ChunkMap(const StrPtr &received, Error *e)
{
    bytes.Set(received);
    Validate("CopyBuf", StrPtr(), e);
}

void ChunkMap::Create(FileSys *file, Error *e, MD5 *md5)
{
    const int64_t position = file->Tell();
    // A failed seek returns before anything is cleared, so the object still holds its earlier map.
    file->Seek(0, e);
    if (e->Test())
        return;

    bytes.Clear();
    Blake3Digest mapDigest;
    const char versionByte = static_cast<char>(version);
    bytes.Append(&versionByte, 1);
    // The version byte is part of the digested bytes, so it goes in ahead of the first entry.
    mapDigest.Update(&versionByte, 1);

    {
        ChunkHandler chunker(bytes, mapDigest, md5);
        std::vector<char> block(ChunkMapReadBlock);
        for (;;) {
            const int n = file->Read(block.data(), ChunkMapReadBlock, e);
            if (n <= 0 || e->Test())
                break;
            chunker.Add(block.data(), static_cast<size_t>(n));
        }
        // Finish comes before Flush, because a chunk it still hands to ChunkFound lands in the
        // batch and would otherwise miss both the map and its digest.
        chunker.Finish();
        entryCount = chunker.Flush();
    }

    // The trailer is appended to the map but not fed to mapDigest, since it covers only the bytes
    // before it. An empty file without chunks gives 1 + 32 = 33 bytes.
    unsigned char trailer[DigestSize];
    mapDigest.FinalBytes(trailer);
    bytes.Append(reinterpret_cast<const char *>(trailer), DigestSize);

    // A read error is the caller's to see; the position goes back either way.
    Error seekError;
    file->Seek(position, &seekError);
    // The first error wins: a failed seek back is reported only when reading went well.
    if (!e->Test())
        e->Merge(seekError);
    Rewind();
    Error formatError;
    // Besides checking the result, Validate fills the digest member that DigestHex reads, so this
    // call cannot be dropped.
    if (!Validate("Create", StrPtr(), &formatError) && !e->Test())
        e->Merge(formatError);
}

void ChunkMap::CreateFromPath(const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(path);
    file->Open(FOM_READ, e);
    if (e->Test())
        return;
    Create(file.get(), e);
    Error closeError;
    file->Close(&closeError);
}

void ChunkMap::Read(const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(path);
    file->Open(FOM_READ, e);
    if (e->Test())
        return;

    const int64_t size = file->GetSize();
    // A map is smaller than 4 GiB; what claims more is no map of ours.
    if (size < 0 || size > 0x7FFFFFF0) {
        e->Set(MsgCmd2::ChunkMapFormat) << "disk" << path << "minimum size";
    } else {
        bytes.Clear();
        char *p = bytes.Alloc(static_cast<int>(size));
        int64_t got = 0;
        // One read may return fewer bytes than asked for, so the loop goes on until the size is
        // reached, the file ends or an error is set.
        while (got < size && !e->Test()) {
            const int n = file->Read(p + got, static_cast<int>(size - got), e);
            if (n <= 0)
                break;
            got += n;
        }
        // The buffer was allocated for the whole size. It is cut back to the bytes that really
        // arrived.
        bytes.SetLength(static_cast<int>(got));
        bytes.Terminate();
        if (!e->Test()) {
            if (got < size)
                e->SysError("ChunkMap::Read", "short");
            else
                Validate("disk", path, e);
        }
    }
    Error closeError;
    file->Close(&closeError);
}

void ChunkMap::Write(const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
    target->SetPath(path);
    std::unique_ptr<FileSys> temp(FileSys::Create(FST_BINARY));
    temp->MakeTempBeside(path.Text());
    temp->SetDeleteOnClose();
    temp->perms = FPM_RW;

    temp->Open(FOM_WRITE, e);
    if (e->Test())
        return;
    temp->Write(bytes.Text(), bytes.Length(), e);
    Error closeError;
    // The file is closed even after a failed write, but then the close error goes to a separate
    // object so that the write error stays in e.
    temp->Close(e->Test() ? &closeError : e);
    if (e->Test())
        return;

    // A map that did not arrive at its name is not there for the request that
    // needs it: the caller must know.
    temp->Rename(target.get(), e);
    if (e->Test())
        return;
    // The flag is lifted only once the rename has succeeded. Every earlier return leaves it set,
    // and that is what gets the temporary file removed.
    temp->ClearDeleteOnClose();
    target->Chmod(FPM_RO, e);
}

// The checks run from cheap to costly, and each relies on the ones before it. A length of 105
// gives (105 - 33) / 36 = 2 entries. A length of 33 is a valid map with none, and 104 fails as
// "bad chunk space". The entry count changes only on success.
bool ChunkMap::Validate(const char *source, const StrPtr &file, Error *e)
{
    const int length = bytes.Length();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.Text());
    const char *reason = nullptr;
    if (length <= DigestSize)
        reason = "minimum size";
    else if ((length - FrameSize) % EntrySize != 0)
        reason = "bad chunk space";
    else if (p[0] != version)
        reason = "unsupported version!";
    else {
        std::memcpy(digest, p + length - DigestSize, DigestSize);
        unsigned char computed[DigestSize];
        Blake3Digest::Hash(p, static_cast<uint32_t>(length - DigestSize), computed);
        if (std::memcmp(computed, digest, DigestSize) != 0)
            reason = "digest mismatch!";
    }
    if (reason) {
        e->Set(MsgCmd2::ChunkMapFormat) << source << file << reason;
        return false;
    }
    entryCount = (length - FrameSize) / EntrySize;
    return true;
}

void ChunkMap::Rewind()
{
    cursor = 0;
    offset = 0;
}

// Walks the entries by byte position and sums their lengths into offsets. In a map of 105 bytes
// the entries start at 1 and 37, and the walk ends at 73, where the trailer begins. There is one
// cursor per map, so two walks over the same object cannot overlap.
bool ChunkMap::Next(ChunkEntry &entry)
{
    const int length = bytes.Length();
    if (length < FrameSize)
        return false;
    if (!cursor)
        cursor = 1;
    if (cursor >= length - DigestSize)
        return false;
    if (cursor + EntrySize > length - DigestSize) {
        // Only a map that was never validated can end inside an entry.
        std::fputs("past buffer!\n", stderr);
        return false;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.Text()) + cursor;
    entry.length = GetLittleEndian32(p);
    entry.offset = offset;
    offset += entry.length;
    // The caller may pass the same entry again and AppendHex only appends, so the old digits have
    // to go first.
    entry.digest.Clear();
    AppendHex(entry.digest, p + 4, DigestSize);
    cursor += EntrySize;
    return true;
}

void ChunkMap::DigestHex(StrBuf &out) const
{
    AppendHex(out, digest, DigestSize);
}

// Rewinds before and after, so calling it in the middle of a Next loop restarts that loop.
int64_t ChunkMap::TotalLength()
{
    Rewind();
    int64_t total = 0;
    ChunkEntry entry;
    while (Next(entry))
        total += entry.length;
    Rewind();
    return total;
}

// Collects the other map's digests in a tree, then walks this map against it. Both maps end up
// rewound. If this map holds A, B, A, C and the other holds B, the result is the first A and C.
ChunkVArray *ChunkMap::MissingChunks(ChunkMap &other, Error *e)
{
    std::unique_ptr<ChunkVTree> seen(ChunkVTree::Build(other, e));
    if (!seen)
        return nullptr;
    auto *missing = new ChunkVArray;
    Rewind();
    ChunkEntry entry;
    while (Next(entry)) {
        if (seen->Get(&entry))
            continue;
        // Recording the chunk just listed is what keeps a later repeat of it out of the result.
        seen->Put(&entry, e);
        missing->Add(entry);
    }
    Rewind();
    return missing;
}

bool ChunkMap::DeltaWorthwhile(uint64_t count, StrBuf *reason) const
{
    const int64_t threshold = Tunables::Get(TUNE_NET_DELTA_TRANSFER_THRESHOLD);
    if (threshold == 0) {
        if (reason)
            reason->Set("net.delta.transfer.threshold=0");
        return false;
    }
    const uint64_t chunks = static_cast<uint64_t>(entryCount);
    // Multiplying avoids a rounded percentage. With 200 chunks and a threshold of 50, a count of
    // 100 passes (10000 <= 10000) and 101 does not.
    if (count * 100 <= chunks * static_cast<uint64_t>(threshold))
        return true;
    if (reason) {
        reason->Set("net.delta.transfer.threshold set/actual ");
        reason->AppendInt(threshold);
        reason->Append("/");
        // This percentage is rounded down, so 101 of 200 is refused yet reads "50/50". The test
        // for zero chunks avoids a division by zero.
        reason->AppendInt(chunks ? static_cast<int64_t>(count * 100 / chunks) : 0);
    }
    return false;
}

// ChunkVTree

ChunkVTree::~ChunkVTree()
{
    // Clear has to run here, while the object is still a ChunkVTree. From the base destructor a
    // virtual call would no longer reach this class's Delete.
    Clear();
}

// Expects e to be clear on entry: an error set beforehand also ends in a null result.
ChunkVTree *ChunkVTree::Build(ChunkMap &map, Error *e)
{
    auto *tree = new ChunkVTree;
    map.Rewind();
    ChunkEntry entry;
    while (map.Next(entry)) {
        tree->Put(&entry, e);
        if (e->Test())
            break;
    }
    map.Rewind();
    if (e->Test()) {
        delete tree;
        return nullptr;
    }
    return tree;
}

int ChunkVTree::Compare(const void *a, const void *b) const
{
    const StrBuf &x = static_cast<const ChunkEntry *>(a)->digest;
    const StrBuf &y = static_cast<const ChunkEntry *>(b)->digest;
    const int common = x.Length() < y.Length() ? x.Length() : y.Length();
    const int c = std::memcmp(x.Text(), y.Text(), static_cast<size_t>(common));
    if (c)
        return c;
    // Equal beginnings are ordered by length, the shorter digest first.
    return x.Length() - y.Length();
}

void *ChunkVTree::Copy(void *value)
{
    return new ChunkEntry(*static_cast<ChunkEntry *>(value));
}

void ChunkVTree::Delete(void *value)
{
    delete static_cast<ChunkEntry *>(value);
}

void ChunkVTree::Dump(const void *value, StrBuf &out) const
{
    const ChunkEntry *entry = static_cast<const ChunkEntry *>(value);
    out << entry->digest << " " << static_cast<long long>(entry->length) << " "
        << static_cast<long long>(entry->offset);
}

// ChunkVArray

ChunkVArray::~ChunkVArray()
{
    // The entries are freed here because the base destructor could no longer reach this class's
    // Destroy.
    for (int i = 0; i < Count(); ++i)
        Destroy(Get(i));
}

void ChunkVArray::Add(const ChunkEntry &entry)
{
    Put(new ChunkEntry(entry));
}

int ChunkVArray::Compare(const void *a, const void *b) const
{
    const int64_t x = static_cast<const ChunkEntry *>(a)->offset;
    const int64_t y = static_cast<const ChunkEntry *>(b)->offset;
    // Compared rather than subtracted, because a 64-bit difference may not fit an int: offsets 0
    // and 4294967296 would come out as equal.
    return x < y ? -1 : x > y ? 1 : 0;
}

void ChunkVArray::Destroy(void *elem) const
{
    delete static_cast<ChunkEntry *>(elem);
}
