// Chunk maps: a file described as its content-defined chunks, each by its
// length and BLAKE3 digest, closed by a BLAKE3 digest of the map itself.
// Client and server exchange maps to learn which chunks of a file the other
// side already holds, and send only the rest (delta transfer).
//
// The bytes of a map, in memory and in a map file, all integers
// little-endian:
//
//   offset 0          1 byte   version, 0
//   offset 1 + 36 i   4 bytes  length of chunk i
//   offset 5 + 36 i   32 bytes BLAKE3 digest of chunk i
//   offset 1 + 36 N   32 bytes BLAKE3 digest of the bytes before it
//
// so a map of N chunks is 33 + 36 N bytes. Chunks follow each other without
// gaps; their offsets are the sums of the lengths before them.
//
//   ChunkMap local;
//   local.CreateFromPath(path, e);
//   ChunkMap received(bytes, e);                          // validates
//   std::unique_ptr<ChunkVArray> need(received.MissingChunks(local, e));
#pragma once

#include <cstdint>

#include "lib/support/strbuf.h"
#include "lib/support/vararray.h"
#include "lib/support/vvartree.h"

class Error;
class FileSys;
class MD5;

// One chunk as iteration hands it out.
struct ChunkEntry {
    StrBuf digest;        // 64 upper-case hexadecimal digits
    uint32_t length = 0;
    int64_t offset = 0;   // where the chunk starts in the file the map describes
};

class ChunkVArray;

class ChunkMap {
public:
    static constexpr unsigned char Version = 0;
    static constexpr int DigestSize = 32;
    static constexpr int EntrySize = 4 + DigestSize;
    // The version byte and the trailing digest.
    static constexpr int FrameSize = 1 + DigestSize;

    ChunkMap() = default;
    // A map of received bytes, validated (source "CopyBuf").
    ChunkMap(const StrPtr &bytes, Error *e);
    ChunkMap(const ChunkMap &) = delete;
    ChunkMap &operator=(const ChunkMap &) = delete;

    // The map of the whole content of a file open for reading, read once from
    // its start; the file's read position is put back afterwards. Every byte
    // also goes to md5 when one is given. A read error stays in e; the map
    // then describes the bytes read before it.
    void Create(FileSys *file, Error *e, MD5 *md5 = nullptr);
    // Create on the binary file at path.
    void CreateFromPath(const StrPtr &path, Error *e);

    // Loads and validates a map file (source "disk"). A file shorter than its
    // size says is a system error of "ChunkMap::Read" with "short".
    void Read(const StrPtr &path, Error *e);
    // Writes the map to path through a temporary file beside it, renamed into
    // place and made read-only. Any failure, the rename's too, is left in e
    // and leaves no temporary file.
    void Write(const StrPtr &path, Error *e);

    // Checks size, version and trailing digest; on success takes the entry
    // count and the digest from the bytes. A failure sets "Chunk map format
    // error" with source, file and the reason, and keeps the bytes.
    bool Validate(const char *source, const StrPtr &file, Error *e);

    // The next chunk; false after the last. Rewind starts over.
    bool Next(ChunkEntry &entry);
    void Rewind();

    // Appends the trailing digest as 64 upper-case hexadecimal digits.
    void DigestHex(StrBuf &out) const;
    // The length of the file the map describes.
    int64_t TotalLength();
    // The chunks of this map whose digest the other map lacks, each listed
    // once, in this map's order, with its offset here. The caller owns the
    // result.
    ChunkVArray *MissingChunks(ChunkMap &other, Error *e);
    // Whether sending count of this map's chunks is worth a delta transfer
    // (at most net.delta.transfer.threshold per cent of them); when not, the
    // reason is written to reason when given.
    bool DeltaWorthwhile(uint64_t count, StrBuf *reason) const;

    int64_t EntryCount() const { return entryCount; }
    const StrBuf &Bytes() const { return bytes; }
    unsigned char GetVersion() const { return version; }

private:
    unsigned char version = Version;
    int64_t entryCount = 0;
    StrBuf bytes;
    unsigned char digest[DigestSize] = {};
    int cursor = 0;        // next entry's position; 0 before the first
    int64_t offset = 0;    // running offset of the next entry
};

// The entries of a map keyed by digest text (byte order); a digest put twice
// keeps its last entry.
class ChunkVTree : public VVarTree {
public:
    ~ChunkVTree() override;

    // Every entry of map; the caller owns the result (null when e was set).
    static ChunkVTree *Build(ChunkMap &map, Error *e);

    int Compare(const void *a, const void *b) const override;
    void *Copy(void *value) override;
    void Delete(void *value) override;
    void Dump(const void *value, StrBuf &out) const override;
};

// Owned copies of entries, in the order they were added.
class ChunkVArray : public VVarArray {
public:
    ~ChunkVArray() override;

    // Stores a copy.
    void Add(const ChunkEntry &entry);
    const ChunkEntry *Entry(int i) const { return static_cast<const ChunkEntry *>(Get(i)); }

    // By offset.
    int Compare(const void *a, const void *b) const override;
    void Destroy(void *elem) const override;
};
