// Delta reception: a file the workspace holds in an older form arrives as the
// chunks it lacks.
//
//   client-WriteVarPartial  a large variable (the server's chunk map) in pieces
//   client-ChunkMap         the server's map of the new content: the client
//                           answers with the digests of the chunks it lacks
//   client-WriteFileChunks  one needed chunk of a file opened by
//                           client-OpenFile; the first one also copies every
//                           chunk the old file has into place
//
// The server's map waits in a temporary file from client-ChunkMap to the
// first chunk of its path. Every chunk is checked against its digest and
// length before it is written, and a rebuilt file whose chunks did not all
// arrive is not committed.
#include <cstring>
#include <memory>

#include "lib/client/chunkmap.h"
#include "lib/client/client.h"
#include "lib/client/clientfile.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clienthandles.h"
#include "lib/client/clientsupport.h"
#include "lib/client/filetype.h"
#include "lib/support/blake3digest.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/timer.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

// The largest variable the server may send in pieces: a chunk map of a file
// far beyond any workspace file fits.
constexpr int64_t MaxAssembledVariable = int64_t(256) << 20;

// The statistics when the dltxfer trace keeps them; false (e set) when they
// are wanted and cannot be had.
bool DeltaStats(Client *client, CDCStats **stats, Error *e)
{
    *stats = nullptr;
    if (!DebugOn(DT_DLTXFER, 1))
        return true;
    *stats = client->GetCDCStats(e);
    return *stats != nullptr;
}

// The work of client-ChunkMap. True when it answered the server; false with
// the reason in status (or in e) when the handler must answer.
bool ChunkMapCompare(Client *client, const StrPtr &path, const StrPtr &index, const StrPtr &confirm,
                     ChunkMap &serverMap, StrBuf &status, Error *e)
{
    if (!Tunables::Get(TUNE_NET_DELTA_TRANSFER_MINSIZE) || !Tunables::Get(TUNE_NET_DELTA_TRANSFER_THRESHOLD)) {
        status.Set("Delta Transfer disabled");
        return false;
    }
    std::unique_ptr<FileSys> local(FileSys::Create(FST_BINARY));
    local->SetPath(path);
    // Chunks are only ever taken from a file the client may write: never
    // from one outside the client path, to be sent back inside another.
    Error pathError;
    if (!client->CheckSystemIgnored(local.get(), &pathError, false)) {
        pathError.Fmt(&status, 0);
        return false;
    }
    if (!(local->Stat() & FSF_EXISTS)) {
        status.Set("missing");
        return false;
    }
    ClientTempFiles *temps = client->GetTempFiles(e, true);
    if (!temps)
        return false;
    StrBuf digest;
    serverMap.DigestHex(digest);
    if (!digest.Length()) {
        status.Set("Empty chunk map veryfy hash");
        return false;
    }

    // The map waits for the chunks of this path in a file of its own.
    FileSys *kept = FileSys::Create(FST_BINARY);
    kept->MakeTempNameInTempDir();
    kept->SetDeleteOnClose();
    temps->Add(path, kept);
    serverMap.Write(*kept->Path(), e);
    if (e->Test())
        return false;

    ChunkMap localMap;
    localMap.CreateFromPath(path, e);
    if (e->Test())
        return false;
    std::unique_ptr<ChunkVArray> missing(serverMap.MissingChunks(localMap, e));
    if (!missing || e->Test())
        return false;

    if (!missing->Count()) {
        client->SetVar("status", "same");
        client->SetVar("index", index);
        client->Confirm(confirm);
        return true;
    }
    if (!serverMap.DeltaWorthwhile(static_cast<uint64_t>(missing->Count()), &status))
        return false;

    // The digests go back in batches of what fits a buffer.
    const int per = FileSys::BufferSize() / missing->Entry(0)->digest.Length();
    const int batch = per > 0 ? per : 1;
    MD5 all;
    for (int first = 0; first < missing->Count(); first += batch) {
        const int count = std::min(batch, missing->Count() - first);
        StrBuf data;
        for (int i = first; i < first + count; ++i) {
            const StrBuf &d = missing->Entry(i)->digest;
            data.Append(&d);
            all.Update(d);
        }
        client->SetVar("data", data);
        if (first + count == missing->Count()) {
            StrBuf sum;
            all.Final(sum);
            client->SetVar("digest", sum);
        }
        client->SetVar("total", missing->Count());
        client->SetVar("count", count);
        client->SetVar("status", "exists");
        client->SetVar("index", index);
        client->Confirm(confirm);
    }
    return true;
}

// The first chunk of a rebuilt file: the server's map is taken out of its
// temporary file, every chunk the old file has is copied into place, and the
// rest are indexed to wait for their data.
void StartRebuild(Client *client, ClientFile *cf, const StrPtr &path, CDCStats *stats, Error *e)
{
    ClientTempFiles *temps = client->GetTempFiles(e, false);
    FileSys *kept = temps ? temps->Take(path) : nullptr;
    if (!kept) {
        // Without the map nothing says where the chunks go: the file would
        // keep holes.
        e->Set(MsgClient::ChunkWithoutMap) << path;
        return;
    }
    ChunkMap serverMap;
    serverMap.Read(*kept->Path(), e);
    delete kept;
    if (e->Test())
        return;
    if (stats) {
        ++stats->filesRebuilt;
        stats->fileBytes += serverMap.TotalLength();
    }
    cf->chunkIndex = new ClientChunkIndex;

    // The new file is written out of order: its digest is taken from the
    // finished file instead (see the close).
    FileSys *file = cf->file;
    if (cf->digest && file->GetDigest() == cf->digest)
        file->SetDigest(nullptr);

    ChunkMap localMap;
    localMap.CreateFromPath(*cf->targetFile->Path(), e);
    if (e->Test())
        return;
    std::unique_ptr<FileSys> old(FileSys::Create(FST_BINARY));
    old->SetPath(*cf->targetFile->Path());
    old->Open(FOM_READ, e);
    if (e->Test())
        return;
    std::unique_ptr<ChunkVTree> have(ChunkVTree::Build(localMap, e));
    serverMap.Rewind();
    ChunkEntry entry;
    while (have && !e->Test() && serverMap.Next(entry)) {
        if (const auto *held = static_cast<const ChunkEntry *>(have->Get(&entry))) {
            FileType::CopyRange(old.get(), held->offset, held->length, file, entry.offset, e);
            cf->received += entry.length;
            continue;
        }
        ClientChunkPlaces &places = (*cf->chunkIndex)[std::string(entry.digest.Text(), entry.digest.ULength())];
        places.length = entry.length;
        places.offsets.push_back(entry.offset);
    }
    Error closeError;
    old->Close(&closeError);
}

// One received chunk, written wherever the new file needs it once it proved
// to be what its digest says.
void PlaceChunk(ClientFile *cf, const StrPtr &path, const StrPtr &hash, const StrPtr &data, Error *e)
{
    auto it = cf->chunkIndex->find(std::string(hash.Text(), hash.ULength()));
    if (it == cf->chunkIndex->end())
        return;
    StrBuf computed;
    Blake3Digest digest;
    digest.Update(data);
    digest.Final(computed);
    if (static_cast<uint32_t>(data.Length()) != it->second.length || StrPtr::CompareNoCase(computed.Text(), hash.Text())) {
        e->Set(MsgClient::ChunkDamaged) << path << hash;
        return;
    }
    FileSys *file = cf->file;
    for (int64_t offset : it->second.offsets) {
        file->Seek(offset, e);
        if (e->Test())
            return;
        file->Write(data.Text(), data.Length(), e);
        if (e->Test())
            return;
        cf->received += data.Length();
    }
    cf->chunkIndex->erase(it);
}

// A rebuilt file told to take the old content as it is.
void CopyWholeFile(ClientFile *cf, CDCStats *stats, Error *e)
{
    std::unique_ptr<FileSys> old(FileSys::Create(FST_BINARY));
    old->SetPath(*cf->targetFile->Path());
    old->Open(FOM_READ, e);
    if (e->Test())
        return;
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(FileSys::BufferSize())]);
    int64_t copied = 0;
    for (;;) {
        const int n = old->Read(block.get(), FileSys::BufferSize(), e);
        if (n <= 0 || e->Test())
            break;
        cf->file->Write(block.get(), n, e);
        if (e->Test())
            break;
        copied += n;
    }
    cf->received += copied;
    if (stats) {
        ++stats->filesRebuilt;
        stats->fileBytes += copied;
    }
    Error closeError;
    old->Close(&closeError);
}

} // namespace

ChunkMap *Client::GetChunkMap(Error *e)
{
    StrPtr *handleName = GetVar("chunkMapHandle");
    StrPtr *bytes = GetVar("chunkMap");
    if (!handleName && !bytes) {
        GetVar("chunkMap", e);
        return nullptr;
    }
    ClientVarHandle *assembled = nullptr;
    if (handleName) {
        LastChance *held = handles.Get(*handleName, e);
        assembled = dynamic_cast<ClientVarHandle *>(held);
        if (!assembled && !e->Test())
            e->Set(MsgOs::NoSuchHandle) << *handleName;
    }
    ChunkMap *map = nullptr;
    if (!e->Test()) {
        if (bytes)
            map = new ChunkMap(*bytes, e);
        else if (assembled->IsError() || assembled->receivedBytes != assembled->declaredSize)
            e->Set(MsgClient::OutOfBounds);
        else
            map = new ChunkMap(assembled->buffer, e);
    }
    delete assembled;
    if (e->Test()) {
        delete map;
        return nullptr;
    }
    return map;
}

void clientWriteVarPartial(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = client->GetVar("data", e);
    StrPtr *offsetVar = client->GetVar("offset", e);
    StrPtr *sizeVar = client->GetVar("size", e);
    StrPtr *sequenceVar = client->GetVar("sequence", e);
    StrPtr *countVar = client->GetVar("count", e);
    if (e->Test())
        return;

    HandleTable *handles = client->GetHandles();
    ClientVarHandle *var = nullptr;
    if (Handle *slot = handles->Find(*handle, nullptr))
        var = dynamic_cast<ClientVarHandle *>(slot->object);
    if (!var) {
        var = new ClientVarHandle;
        var->expectedPieces = countVar->Atoi();
        var->declaredSize = sizeVar->Atoi64();
        // The buffer is made at the size the server declares: a size no map
        // can have is refused before anything is allocated.
        if (var->declaredSize < 0 || var->declaredSize > MaxAssembledVariable) {
            var->SetError();
        } else {
            char *buffer = var->buffer.Alloc(static_cast<int>(var->declaredSize));
            std::memset(buffer, 0, static_cast<size_t>(var->declaredSize));
        }
        handles->Install(*handle, var, e);
        if (e->Test()) {
            delete var;
            return;
        }
        if (var->IsError()) {
            e->Set(MsgClient::OutOfBounds);
            return;
        }
    }
    if (var->IsError())
        return;

    const int64_t offset = offsetVar->Atoi64();
    const int64_t sequence = sequenceVar->Atoi64();
    const int64_t length = data->Length();
    // Compared so that nothing can overflow: the piece lies wholly inside the
    // declared size, and no more pieces come than announced.
    if (var->receivedPieces < var->expectedPieces && sequence >= 0 && sequence <= var->expectedPieces &&
        offset >= 0 && offset <= var->declaredSize && length <= var->declaredSize - offset) {
        std::memcpy(var->buffer.Text() + offset, data->Text(), static_cast<size_t>(length));
        var->receivedBytes += length;
        ++var->receivedPieces;
        return;
    }
    e->Set(MsgClient::OutOfBounds);
    var->SetError();
}

void clientChunkMap(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrPtr *indexVar = client->GetVar("index", e);
    // Every answer goes to it: a request without one cannot be answered.
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test())
        return;
    const StrBuf path(*pathVar);
    const StrBuf index(*indexVar);
    const StrBuf confirm(*confirmVar);

    if (Tunables::Get(DT_DLTXFER) == 5)
        DebugLog::Printf("clientChunkMap: %s\n", path.Text());
    CDCStats *stats;
    if (!DeltaStats(client, &stats, e))
        return;
    Timer timer;
    timer.Start();

    std::unique_ptr<ChunkMap> serverMap(client->GetChunkMap(e));
    if (serverMap && !e->Test()) {
        if (stats) {
            ++stats->chunkMaps;
            stats->chunkMapBytes += serverMap->Bytes().Length();
        }
        StrBuf status;
        if (!ChunkMapCompare(client, path, index, confirm, *serverMap, status, e)) {
            // The server sends the whole file instead.
            if (!status.Length()) {
                if (e->Test())
                    e->Fmt(&status, Error::EF_NEWLINE);
                else
                    status.Set("Client error");
            }
            client->SetVar("index", index);
            client->SetVar("status", status);
            client->Confirm(confirm);
        }
    }
    if (stats)
        stats->processingMs += timer.Time();
}

void clientWriteFileChunks(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    ClientFile *cf = nullptr;
    if (!e->Test()) {
        LastChance *held = client->GetHandles()->Get(*handle, e);
        cf = dynamic_cast<ClientFile *>(held);
    }
    if (e->Test() || !cf || cf->IsError()) {
        if (e->Test()) {
            if (cf)
                cf->SetError();
            client->ReportHandlerError(e);
        }
        return;
    }
    const StrBuf path(*pathVar);
    // Chunks are placed in the file itself: one whose content was being held
    // is written now.
    WriteHeldFileNow(cf, e);
    if (e->Test()) {
        cf->SetError();
        client->ReportHandlerError(e);
        return;
    }
    CDCStats *stats;
    if (!DeltaStats(client, &stats, e)) {
        cf->SetError();
        client->ReportHandlerError(e);
        return;
    }
    Timer timer;
    timer.Start();

    StrPtr *hash = client->GetVar("hash");
    StrPtr *data = client->GetVar("data");
    const bool rebuilding = !ClientNullSyncActive() && cf->targetFile && cf->replacesFile && cf->file;
    if (hash && data) {
        if (stats) {
            ++stats->chunkMessages;
            stats->chunkBytes += data->Length();
        }
        client->TransferCounts().recvBytes += data->Length();
        if (rebuilding) {
            if (!cf->chunkIndex)
                StartRebuild(client, cf, path, stats, e);
            if (!e->Test())
                PlaceChunk(cf, path, *hash, *data, e);
        }
    } else if (rebuilding) {
        CopyWholeFile(cf, stats, e);
    }

    if (e->Test())
        cf->SetError();
    client->ReportHandlerError(e);
    if (stats)
        stats->processingMs += timer.Time();
}
