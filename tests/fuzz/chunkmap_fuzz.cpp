// Feeds arbitrary bytes to the chunk-map parser as a map received from a
// server, then uses the map as the client does: walks it, sums it, compares
// it with itself and with an empty map, and asks whether a delta pays.
// A map that validates must walk to exactly its entry count without reading
// past its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/client/chunkmap.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x7FFFFFF0)
        return 0;
    Error e;
    ChunkMap map(StrPtr(reinterpret_cast<const char *>(data), static_cast<int>(size)), &e);
    if (e.Test()) {
        if (map.EntryCount() != 0)
            std::abort();
        return 0;
    }
    int64_t count = 0;
    int64_t total = 0;
    ChunkEntry entry;
    map.Rewind();
    while (map.Next(entry)) {
        if (entry.offset != total || entry.digest.Length() != 64)
            std::abort();
        total += entry.length;
        ++count;
    }
    if (count != map.EntryCount() || map.TotalLength() != total)
        std::abort();

    std::unique_ptr<ChunkVArray> none(map.MissingChunks(map, &e));
    if (!none || none->Count() != 0)
        std::abort();
    ChunkMap empty;
    std::unique_ptr<ChunkVArray> all(map.MissingChunks(empty, &e));
    if (!all || all->Count() > map.EntryCount())
        std::abort();
    StrBuf reason;
    map.DeltaWorthwhile(static_cast<uint64_t>(all->Count()), &reason);
    StrBuf hex;
    map.DigestHex(hex);
    return 0;
}
