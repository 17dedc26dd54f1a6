// client-SendFile: the server wants the content of a workspace file.
//
// The handler first tells the server when it already has the content (by a
// digest it was given); otherwise it answers "open", streams the file and
// ends with its size and MD5: whole, in blocks to the "write" function, or,
// for a large file whose older form the server holds, as the file's chunk
// map followed by only the chunks the server lacks.
#include <algorithm>
#include <memory>
#include <vector>

#include "lib/client/chunkmap.h"
#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clienthandles.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientprogressreport.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

// The variables of one request, copied out of the received message.
struct SendFileRequest {
    StrBuf path;
    StrBuf handle;
    StrBuf open;
    StrBuf write;
    StrBuf confirm;
    StrBuf decline;
    // Null when the request has no "perms"; otherwise it points at permsText in this same object,
    // so a copied request would still point into the original.
    const StrPtr *perms = nullptr;
    bool reopen = false;
    StrBuf chunkWrite;
    StrBuf chunkMapWrite;
    bool hasChunkMapHandle = false;
    StrBuf chunkMapHandle;
    bool hasChunkMap = false;
    StrBuf permsText;
    StrBuf index;
};

bool SendFileConnectionFailed(Client *client)
{
    // Either direction counts: the send loops test this before each block, so a broken connection
    // stops the reading of a large file early.
    return client->GetRecvError()->Test() || client->GetSendError()->Test();
}

// Returns null when there is no user interface or it offers no indicator, so callers test the
// result before each use. The caller owns the report.
ClientProgressReport *SendProgress(Client *client, int64_t size, const StrPtr &path, int units, int total)
{
    ClientUser *ui = client->GetUi();
    ClientProgress *indicator = ui ? ui->CreateProgress(ClientProgress::CPT_SENDFILE, size) : nullptr;
    if (!indicator)
        return nullptr;
    auto *report = new ClientProgressReport(indicator);
    report->Description(path);
    report->Units(units);
    report->Total(total);
    return report;
}

// Makes the local file's chunk map (and its whole MD5) in one pass, and
// sends the map in pieces of at most a buffer to mapWrite.
void SendFileChunkMap(Client *client, const StrPtr &path, MD5 *md5, int64_t size, ChunkMap &local,
                      const StrPtr &mapWrite, Error *e)
{
    // These six values are sent back with every piece of the map, so they are copied before the
    // loop begins to set variables of the same names.
    StrBuf identity[6];
    static const char *const names[] = { "depotFile", "depotRev", "depotChange", "lbrChange", "chunkToken", "index" };
    for (int i = 0; i < 6; ++i)
        if (StrPtr *value = client->GetVar(names[i], e))
            identity[i].Set(*value);
    if (e->Test())
        return;

    // Opened as binary whatever the file's own type, because chunk offsets and lengths must refer
    // to the bytes on disk.
    std::unique_ptr<FileSys> raw(client->MakeLocalFile(path, FST_BINARY, nullptr, e));
    if (!raw || e->Test())
        return;
    raw->Open(FOM_READ, e);
    if (e->Test())
        return;
    // Fills md5 along with the map; the caller then passes no MD5 to a following plain send, which
    // would otherwise add the content a second time.
    local.Create(raw.get(), e, md5);
    // A close error goes into its own object and is dropped: the file was only read, and the map
    // is already complete or e already holds the failure.
    Error closeError;
    raw->Close(&closeError);
    if (e->Test())
        return;

    const StrBuf &map = local.Bytes();
    // This digest covers the bytes of the map itself and is separate from md5, which covers the
    // file.
    MD5 mapDigest;
    mapDigest.Update(map);
    StrBuf mapDigestText;
    mapDigest.Final(mapDigestText);
    const int block = FileSys::BufferSize();
    // With a block of 4096 and a map of 10000 bytes the pieces are 4096, 4096 and 1808. An empty
    // map sends no piece at all.
    for (int at = 0; at < map.Length() && !SendFileConnectionFailed(client); at += block) {
        const int n = std::min(block, map.Length() - at);
        client->SetVar("data", StrPtr(map.Text() + at, n));
        for (int i = 0; i < 6; ++i)
            client->SetVar(names[i], identity[i]);
        // True for the last piece only, so the file size and the map's digest arrive once, when
        // the receiver has the whole map.
        if (at + n >= map.Length()) {
            client->SetVar("fileSize", static_cast<long long>(size));
            client->SetVar("digest", mapDigestText);
        }
        client->Invoke(mapWrite.Text());
    }
}

// Sends the listed chunks of the file, each read from its raw bytes.
void SendFileChunked(Client *client, const StrPtr &path, const ChunkVArray *chunks, const StrPtr &handle,
                     const StrPtr &chunkWrite, int64_t &sent, Error *e)
{
    StrBuf identity[6];
    static const char *const names[] = { "depotFile", "depotRev", "depotChange", "lbrChange", "chunkToken", "index" };
    for (int i = 0; i < 6; ++i)
        if (StrPtr *value = client->GetVar(names[i], e))
            identity[i].Set(*value);
    if (e->Test() || !chunks)
        return;

    // The map describes the file's bytes as they lie on disk.
    std::unique_ptr<FileSys> raw(client->MakeLocalFile(path, FST_BINARY, nullptr, e));
    if (!raw || e->Test())
        return;
    raw->Open(FOM_READ, e);
    if (e->Test())
        return;
    std::unique_ptr<ClientProgressReport> progress(
        SendProgress(client, chunks->Count(), path, ClientProgress::CPU_CHUNKS, chunks->Count()));
    std::vector<char> data;
    // Chunks go out in list order, each with its own offset, so they need not be adjacent in the
    // file.
    for (int i = 0; i < chunks->Count() && !SendFileConnectionFailed(client); ++i) {
        const ChunkEntry *chunk = chunks->Entry(i);
        raw->Seek(chunk->offset, e);
        if (e->Test())
            break;
        data.resize(chunk->length);
        uint32_t got = 0;
        // One Read may return less than was asked for, so reading goes on behind the bytes already
        // received until the chunk is full, the file ends or an error occurs.
        while (got < chunk->length && !e->Test()) {
            const int n = raw->Read(data.data() + got, static_cast<int>(chunk->length - got), e);
            if (n <= 0)
                break;
            got += static_cast<uint32_t>(n);
        }
        if (e->Test())
            break;
        client->SetVar("data", StrPtr(data.data(), static_cast<int>(got)));
        // The first four entries of names are set here; identity[4] and identity[5], the chunk
        // token and the index, follow below in the order of the same table.
        for (int k = 0; k < 4; ++k)
            client->SetVar(names[k], identity[k]);
        client->SetVar("offset", static_cast<long long>(chunk->offset));
        client->SetVar("size", static_cast<long long>(chunk->length));
        client->SetVar("hash", chunk->digest);
        client->SetVar("hashType", 0);
        client->SetVar("compression", 0);
        client->SetVar("chunkToken", identity[4]);
        client->SetVar("handle", handle);
        client->SetVar("index", identity[5]);
        client->Invoke(chunkWrite.Text());
        // Both counters take the bytes read for this chunk, so the transfer statistics show what a
        // delta send moved and not the size of the file.
        sent += got;
        client->TransferCounts().sentBytes += got;
        if (progress)
            progress->Position(i + 1, e->Test() ? ProgressReport::PRK_FAILDONE : ProgressReport::PRK_NORMAL);
    }
    if (progress && !e->Test())
        progress->Position(chunks->Count(), ProgressReport::PRK_DONE);
    Error closeError;
    raw->Close(&closeError);
}

// Sends the whole file in blocks to write.
void SendFilePlain(Client *client, FileSys *file, MD5 *md5, int64_t &sent, int64_t size, const StrPtr &handle,
                   const StrPtr &write, const StrPtr &path, Error *e)
{
    // Progress counts whole kilobytes, rounded down: 10000 bytes give a total of 9, and a file
    // under 1024 bytes gives 0.
    std::unique_ptr<ClientProgressReport> progress(
        SendProgress(client, size, path, ClientProgress::CPU_KBYTES, static_cast<int>(size / 1024)));
    std::vector<char> block(static_cast<size_t>(FileSys::BufferSize()));
    while (!SendFileConnectionFailed(client)) {
        // The error is tested before the count, so a failed read is not taken for the end of the
        // file. An empty file ends here on the first pass without a call of write.
        const int n = file->Read(block.data(), static_cast<int>(block.size()), e);
        if (e->Test()) {
            if (progress)
                progress->Position(static_cast<int>(sent / 1024), ProgressReport::PRK_FAILDONE);
            break;
        }
        if (n <= 0) {
            if (progress)
                progress->Position(static_cast<int>(size / 1024), ProgressReport::PRK_DONE);
            break;
        }
        sent += n;
        if (progress)
            progress->Position(static_cast<int>(sent / 1024));
        // Hashes the block exactly as it is sent, after any translation done by Read. Null means
        // that the caller has the digest already or will not send one.
        if (md5)
            md5->Update(block.data(), n);
        client->TransferCounts().sentBytes += n;
        client->SetVar("data", StrPtr(block.data(), n));
        client->SetVar("handle", handle);
        client->Invoke(write.Text());
    }
}

// The permission the request asks for afterwards: writable with "reopen"
// (newer servers) or "perms" "rw".
void SetSentFilePermission(Client *client, FileSys *file, const SendFileRequest &r, Error *e)
{
    // Above level 41 "reopen" outranks "perms": with "reopen" and a "perms" other than "rw", level
    // 42 makes the file writable and level 41 makes it read-only. With neither variable the
    // permission is left alone.
    if (client->GetProtocolLevel() > 41) {
        if (r.perms)
            file->ChmodOrCopy(r.reopen || r.permsText == "rw" ? FPM_RW : FPM_RO, e);
        else if (r.reopen)
            file->ChmodOrCopy(FPM_RW, e);
    } else if (r.perms) {
        file->ChmodOrCopy(r.permsText == "rw" ? FPM_RW : FPM_RO, e);
    }
}

// After an answer that the content is equal: restore the depot time and the
// permission of an unchanged file being reverted.
void RevertUnchanged(Client *client, FileSys *file, const SendFileRequest &r, Error *e)
{
    StrPtr *revert = client->GetVar("revertUnchanged");
    // Needs both "perms" and "revertUnchanged"; without either one, the file keeps its time and
    // permission.
    if (e->Test() || !r.perms || !revert)
        return;
    if (StrPtr *depotTime = client->GetVar("depotTime")) {
        // The time is restored only on a file that is writable now, and before the permission step
        // below, which may make it read-only.
        if (file->Stat() & FSF_WRITEABLE) {
            file->modTime = depotTime->Atoi64();
            file->ChmodTime(e);
        }
    }
    if (!e->Test())
        file->ChmodOrCopy(r.permsText == "rw" ? FPM_RW : FPM_RO, e);
}

} // namespace

// The order of steps carries the protocol. The request is copied first, equal content is answered
// before "open" is confirmed, the data follows "open", and the final size and digest go with the
// closing confirm or decline. The answers that report equal content return early and never confirm
// "open".
void clientSendFile(Client *client, Error *e)
{
    client->ClearTransDicts();
    SendFileRequest r;
    {
        StrPtr *path = client->GetFileNameDict()->GetVar("path", e);
        StrPtr *handle = client->GetVar("handle", e);
        StrPtr *open = client->GetVar("open", e);
        StrPtr *write = client->GetVar("write", e);
        StrPtr *confirm = client->GetVar("confirm", e);
        StrPtr *decline = client->GetVar("decline", e);
        // The copies below dereference all six pointers, so this test must come before them. A
        // fatal error is left in e without being reported here.
        if (e->Test()) {
            if (!e->IsFatal())
                client->ReportHandlerError(e);
            return;
        }
        r.path.Set(*path);
        r.handle.Set(*handle);
        r.open.Set(*open);
        r.write.Set(*write);
        r.confirm.Set(*confirm);
        r.decline.Set(*decline);
    }
    if (StrPtr *perms = client->GetVar("perms")) {
        r.permsText.Set(*perms);
        r.perms = &r.permsText;
    }
    r.reopen = client->GetVar("reopen") != nullptr;
    if (StrPtr *v = client->GetVar("chunkWrite"))
        r.chunkWrite.Set(*v);
    if (StrPtr *v = client->GetVar("chunkMapWrite"))
        r.chunkMapWrite.Set(*v);
    if (StrPtr *v = client->GetVar("chunkMapHandle")) {
        r.hasChunkMapHandle = true;
        r.chunkMapHandle.Set(*v);
    }
    // Only the presence is noted here; the map itself is fetched later, once a delta send has been
    // chosen.
    r.hasChunkMap = client->GetVar("chunkMap") != nullptr;
    if (StrPtr *v = client->GetVar("index"))
        r.index.Set(*v);

    std::unique_ptr<FileSys> file(client->OpenLocalFile(e));
    if (!file) {
        // The reason was reported when the file object was refused.
        client->Confirm(r.open);
        client->Confirm(r.decline);
        return;
    }
    if (e->Test())
        return;

    // The server's own digest is sent back without reading the file. It is copied first, since
    // "digest" and "status" are set on the same client before the answer goes out. A failure to
    // change the permission is reported only for "reopen".
    if (StrPtr *known = client->GetVar("skipDigestCheck")) {
        const StrBuf digest(*known);
        client->SetVar("status", "same");
        client->SetVar("digest", digest);
        client->Confirm(r.confirm);
        Error permsError;
        SetSentFilePermission(client, file.get(), r, &permsError);
        if (r.reopen && permsError.Test())
            client->ReportHandlerError(&permsError);
        return;
    }

    // Taken before any content is read, so the time sent to the server is the one the file had
    // when the request began.
    const int64_t modTime = file->StatModeTime();
    MD5 md5;

    StrPtr *serverDigest = client->GetVar("serverDigest");
    StrPtr *pendingDigest = client->GetVar("pendingDigest");
    // When a digest type is given, only serverDigest is compared and the local value is returned
    // as "sha"; pendingDigest plays no part. A digest that cannot be computed is no failure of the
    // request: the content is then sent in the usual way.
    if (StrPtr *digestType = client->GetVar("digestType")) {
        StrBuf local;
        Error digestError;
        file->Digest(DigestKindFromName(*digestType), local, &digestError);
        if (!digestError.Test() && serverDigest && !StrPtr::CompareNoCase(local.Text(), serverDigest->Text())) {
            client->SetVar("status", "same");
            client->SetVar("sha", local);
            client->Confirm(r.confirm);
            RevertUnchanged(client, file.get(), r, e);
            client->ReportHandlerError(e);
            return;
        }
    } else if (serverDigest || pendingDigest) {
        // The translator must be set before the digest is computed, so that the digest covers the
        // translated content. CompareNoCase gives 0 for equal text, hence the negations; a match
        // with either digest is enough.
        file->SetTranslator(client->ContentTranslator(1));
        StrBuf local;
        Error digestError;
        file->ReadAllDigest(&local, &digestError);
        if (!digestError.Test() && ((serverDigest && !StrPtr::CompareNoCase(local.Text(), serverDigest->Text())) ||
                                    (pendingDigest && !StrPtr::CompareNoCase(local.Text(), pendingDigest->Text())))) {
            client->SetVar("status", "same");
            client->SetVar("digest", local);
            client->Confirm(r.confirm);
            RevertUnchanged(client, file.get(), r, e);
            client->ReportHandlerError(e);
            return;
        }
    }

    // Servers below level 17 get the time with "open"; from level 17 on it goes with the closing
    // answer instead.
    if (client->GetProtocolLevel() < 17 && modTime > 0)
        client->SetVar("time", static_cast<long long>(modTime));

    file->Open(FOM_READ, e);
    int64_t size = 0;
    if (!e->Test()) {
        size = file->GetSize();
        client->SetVar("fileSize", static_cast<long long>(size));
    }
    ++client->TransferCounts().sentFiles;
    // Confirmed even when the open failed, though without a fileSize set here. The error stays in
    // e, skips all sending and turns the closing answer into a decline.
    client->Confirm(r.open);

    // A delta send needs both functions, a file large enough and a map of
    // the server's.
    const int64_t minSize = Tunables::Get(TUNE_NET_DELTA_TRANSFER_MINSIZE);
    // A zero in either tunable turns delta sending off. With a minimum of 1000, a file of 999
    // bytes goes whole and one of 1000 bytes qualifies.
    const int64_t threshold = Tunables::Get(TUNE_NET_DELTA_TRANSFER_THRESHOLD);
    bool delta = r.chunkWrite.Length() && r.chunkMapWrite.Length() && minSize && size >= minSize && threshold;
    if (delta) {
        // A map handle takes precedence over an inline map. If the handle is marked as failed, or
        // if the request offers neither kind of map, there is nothing to compare with and the file
        // goes whole.
        if (r.hasChunkMapHandle) {
            LastChance *held = client->GetHandles()->Get(r.chunkMapHandle, e);
            if (held && held->IsError())
                delta = false;
        } else if (!r.hasChunkMap) {
            delta = false;
        }
    }
    // Clearing the function name also stops the sending of the local map. For a file that is large
    // enough the map is still sent when delta is false, ahead of the whole content.
    if (r.chunkMapWrite.Length() && (size < minSize || !minSize || !threshold)) {
        r.chunkMapWrite.Clear();
        delta = false;
    }

    int64_t sent = 0;
    bool mapSent = false;
    if (!e->Test()) {
        // Set here as well because the digest branch above, which also sets it, does not run for
        // every request.
        file->SetTranslator(client->ContentTranslator(1));
        ChunkMap local;
        if (r.chunkMapWrite.Length()) {
            SendFileChunkMap(client, r.path, &md5, size, local, r.chunkMapWrite, e);
            // From here on md5 already holds the whole file's digest.
            mapSent = !e->Test();
        }
        if (delta && !e->Test()) {
            std::unique_ptr<ChunkMap> serverMap(client->GetChunkMap(e));
            std::unique_ptr<ChunkVArray> missing;
            if (serverMap)
                missing.reset(local.MissingChunks(*serverMap, e));
            const uint64_t count = missing ? static_cast<uint64_t>(missing->Count()) : static_cast<uint64_t>(local.EntryCount());
            // If the delta is not worthwhile, clearing the flag hands the file to the plain send
            // below, even though its map has gone out already. After an error the plain send is
            // skipped too.
            if (!e->Test() && local.DeltaWorthwhile(count, nullptr)) {
                int64_t chunkBytes = 0;
                SendFileChunked(client, r.path, missing.get(), r.handle, r.chunkWrite, chunkBytes, e);
                // The closing answer reports the size of the whole file, not the chunk bytes: for
                // a file of 5000000 bytes with 200000 sent in chunks, sent becomes 5000000.
                sent = size;
            } else {
                delta = false;
            }
        }
        // The MD5 is passed only if the map pass has not filled it and the server is above level
        // 16, since older ones get no digest at the end.
        if (!delta && !e->Test())
            SendFilePlain(client, file.get(), mapSent ? nullptr : (client->GetProtocolLevel() > 16 ? &md5 : nullptr),
                          sent, size, r.handle, r.write, r.path, e);
    }

    Error closeError;
    file->Close(&closeError);
    // The permission changes only after a successful send and once the file is closed. When both
    // variables are present, "perms" is passed over and "reopen" decides.
    if (!e->Test()) {
        if (r.perms && !r.reopen)
            file->ChmodOrCopy(r.permsText == "rw" ? FPM_RW : FPM_RO, e);
        else if (r.reopen && client->GetProtocolLevel() > 41)
            file->ChmodOrCopy(FPM_RW, e);
    }

    if (client->GetProtocolLevel() > 16) {
        // Replaces the size announced at "open" by the count in sent, which for a plain send is
        // the number of bytes read and passed on.
        if (client->GetProtocolLevel() > 18)
            client->SetVar("fileSize", static_cast<long long>(sent));
        StrBuf digest;
        md5.Final(digest);
        client->SetVar("digest", digest);
        if (modTime > 0)
            client->SetVar("time", static_cast<long long>(modTime));
    }
    // Still true only if the content went as chunks or the attempt ended in an error; every
    // fallback to the plain send has cleared it.
    if (delta) {
        client->SetVar("chunking", "");
        client->SetVar("index", r.index);
    }
    // The one place where the outcome of the transfer is chosen: an error from opening, mapping,
    // reading or the permission change declines, and the report follows after the answer.
    client->Confirm(e->Test() ? r.decline : r.confirm);
    client->ReportHandlerError(e);
}
