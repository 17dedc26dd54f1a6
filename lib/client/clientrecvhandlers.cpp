// Receiving files: client-OpenFile (and its diff and match variants),
// client-WriteFile, client-CloseFile and the acknowledgement client-Ack.
//
// A file arrives under a handle the server chooses: the open message makes a
// ClientFile, any number of write messages append to it, and the close message
// commits it. A workspace file, new or replaced, is written to a temporary file
// beside it and renamed to its real name only after the content has passed its
// checks (digest and size), so a failed or interrupted transfer leaves the old
// file as it was, or nothing, and never a partial file under the real name. A
// failure anywhere marks the ClientFile failed; the handle's error count then
// makes the client-Ack of the handle decline.
#include <cstring>
#include <memory>
#include <typeinfo>

#include "lib/client/client.h"
#include "lib/client/clientcommits.h"
#include "lib/client/clientfile.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientprogressreport.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/client/reconcilehandle.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"
#include "lib/sys/digestwriter.h"
#include "lib/sys/filesys.h"
#include "lib/sys/fileio.h"
#include "lib/sys/fileiobuffer.h"
#include "lib/sys/pathsys.h"

namespace {

// While set, the file handlers of this thread write nothing: the command runs
// without touching the disk (filesys.client.nullsync, read at every open).
thread_local bool nullSync = false;

// The folder (the path up to its last separator) of the last new file whose
// folders were made or found: the next file in it skips the look. Only a
// hint: when the open fails after a skipped look, the folders are made and
// the open tried again, so a folder removed meanwhile is made anew.
thread_local StrBuf lastMadeFolder;

int FolderLength(const StrPtr &path)
{
    for (int i = path.Length(); i > 0; --i)
        if (path[i - 1] == '/' || path[i - 1] == '\\')
            return i - 1;
    return 0;
}

bool FolderKnown(const StrPtr &path)
{
    const int n = FolderLength(path);
    return n > 0 && lastMadeFolder.Length() == n && std::memcmp(lastMadeFolder.Text(), path.Text(), n) == 0;
}

void RememberFolder(const StrPtr &path)
{
    lastMadeFolder.Set(path.Text(), FolderLength(path));
}

// Makes the folders of a new file's path unless the last new file was in the
// same folder; true when the look was skipped.
bool MakeFoldersOf(FileSys *file, const StrPtr &path, Error *e)
{
    if (FolderKnown(path))
        return true;
    lastMadeFolder.Clear();
    file->MkDir(path, e);
    if (!e->Test())
        RememberFolder(path);
    return false;
}

// A flag variable: present and not "false".
bool Flag(const StrPtr *value)
{
    return value && *value != "false";
}

int Kind(int type)
{
    return type & 0xF;
}

// Types whose content the file object changes on the way to disk (line ends,
// character sets, Apple and resource forks): the handler digests the data as
// it arrives, since the server's digest is of that form. The file object
// digests what it writes for every other type.
bool HandlerDigests(int type)
{
    if (type & 0x200)
        return true;
    if (type == FST_RESOURCE)
        return true;
    if (type & FST_C_MASK)
        return false;
    int kind = Kind(type);
    return kind == FST_TEXT || kind == FST_UNICODE || kind == FST_UTF16 || kind == FST_UTF8;
}

// Types whose received bytes reach the disk unchanged, so that the bytes
// received must match the size the server declared.
bool BytesLandUnchanged(int type, CharSetCvt *cvt)
{
    int kind = Kind(type);
    return (kind == FST_BINARY || kind == FST_TEXT) && !(type & FST_C_MASK) && StoredSizeIsContentSize(type, cvt);
}

// Declared sizes from this one up are impossible: no file system here holds
// a file of an exbibyte, and room for it could not be reserved.
constexpr int64_t kImpossibleFileSize = int64_t{1} << 60;

// A size the server declares: decimal digits only, below the impossible (an
// empty text declares none).
bool ParseDeclaredSize(const StrPtr &text, int64_t *size)
{
    int64_t value = 0;
    for (int i = 0; i < text.Length(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (value > (kImpossibleFileSize - 1 - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *size = value;
    return true;
}

// A fatal error stays in e and ends the command; any other is reported and
// cleared so that the command goes on.
void ReportUnlessFatal(Client *client, Error *e)
{
    if (!e->IsFatal())
        client->ReportHandlerError(e);
}

// Types whose file objects create a temporary name of NameTempBeside's
// exclusively: their temporary names need no look before the open, which
// fails on a name that is taken and is then tried with another.
bool CreatesExclusively(int type)
{
    switch (type & FST_MASK) {
    case FST_TEXT:
    case FST_BINARY:
    case FST_UNICODE:
    case FST_UTF16:
    case FST_UTF8:
        return true;
    default:
        return false;
    }
}

// Moves the writing to a temporary file beside the ClientFile's file, which
// becomes the target the temporary is renamed onto at commit. False (e set)
// when no file object can be had.
bool WriteBesideTarget(Client *client, ClientFile *cf, Error *e)
{
    FileSys *target = cf->file;
    const int type = target->GetType();
    const bool exclusive = CreatesExclusively(type);
    ClientUser *ui = client->GetUi();
    FileSys *temp = ui ? ui->File(type) : FileSys::Create(type);
    if (!temp) {
        e->Set(MsgClient::ErrorOpeningFile);
        return false;
    }
    temp->contentCharSet = target->contentCharSet;
    if (exclusive)
        temp->NameTempBeside(target->Path()->Text());
    else
        temp->MakeTempBeside(target->Path()->Text());
    temp->SetDeleteOnClose();
    cf->targetFile = target;
    cf->file = temp;
    cf->exclusiveTemp = exclusive;
    return true;
}

// Opens a file for writing. A temporary name created exclusively that turns
// out to be taken is replaced by another beside targetPath, as many times as
// tries allows.
void OpenBesideTarget(FileSys *file, const char *targetPath, bool exclusive, int tries, Error *e)
{
    file->Open(FOM_WRITE, e);
    if (!exclusive)
        return;
    for (int i = 1; i < tries && e->Test() && !e->IsFatal() && file->OpenFailedExistsOrDenied(); ++i) {
        e->Clear();
        file->NameTempBeside(targetPath);
        file->SetDeleteOnClose();
        file->Open(FOM_WRITE, e);
    }
}

enum FolderRemake { FOLDERS_NOT_REMADE, FOLDERS_REMADE, FOLDERS_REMAKE_FAILED };

// Opens a file beside its target (OpenBesideTarget). When the target's
// folders were taken to exist (the last new file was in the same folder) and
// the open fails, the folder has gone since: it is made again from path and
// the open tried once more. Tells whether that happened.
FolderRemake OpenRemakingFolders(FileSys *file, const char *targetPath, bool exclusive, int tries,
                                 const StrPtr &path, bool foldersAssumed, Error *e)
{
    OpenBesideTarget(file, targetPath, exclusive, tries, e);
    if (!foldersAssumed || !e->Test() || e->IsFatal())
        return FOLDERS_NOT_REMADE;
    e->Clear();
    file->MkDir(path, e);
    if (e->Test()) {
        // The system's reason stays beside the message.
        e->Set(MsgClient::MkDir) << path;
        return FOLDERS_REMAKE_FAILED;
    }
    OpenBesideTarget(file, targetPath, exclusive, tries, e);
    return FOLDERS_REMADE;
}

// Opens a received file for writing on the receiving thread, which keeps
// the last folder made.
void OpenReceivedFile(ClientFile *cf, const StrPtr &path, bool foldersAssumed, Error *e)
{
    const char *targetPath = cf->targetFile ? cf->targetFile->Path()->Text() : nullptr;
    const int tries = cf->exclusiveTemp ? Tunables::Get(TUNE_FILESYS_MAKETMP) : 1;
    switch (OpenRemakingFolders(cf->file, targetPath, cf->exclusiveTemp, tries, path, foldersAssumed, e)) {
    case FOLDERS_REMADE:
        RememberFolder(path);
        break;
    case FOLDERS_REMAKE_FAILED:
        lastMadeFolder.Clear();
        break;
    case FOLDERS_NOT_REMADE:
        break;
    }
}

// The digest of a received file against the server's: a mismatch (or a
// digest that cannot be finished) sets e, naming the file. The digest of the
// content goes to got when given.
void CheckDigest(MD5 &digest, const StrPtr &name, const StrPtr &expected, Error *e, StrBuf *got = nullptr)
{
    StrBuf own;
    StrBuf &out = got ? *got : own;
    if (!digest.Final(out, e))
        e->Set(MsgClient::DigestMismatch) << name << "" << expected;
    else if (StrPtr::CompareNoCase(out.Text(), expected.Text()) != 0)
        e->Set(MsgClient::DigestMismatch) << name << out << expected;
}

// Whether files of this type and file object may be committed on another
// thread: plain binary and text (the library's own classes, nothing a
// ClientUser hooked in), without compression, hooks or a character set to
// convert through.
bool MayCommitApart(Client *client, FileSys *file, int type)
{
    if (type & (FST_C_MASK | FST_M_PRECLOSE | FST_M_EXCL | 0x0210))
        return false;
    const int kind = Kind(type);
    if (kind == FST_BINARY) {
        if (typeid(*file) != typeid(FileIOBinary))
            return false;
    } else if (kind == FST_TEXT) {
        if (typeid(*file) != typeid(FileIOBuffer))
            return false;
    } else {
        return false;
    }
    return client->ContentTranslator(0) == nullptr;
}

// Whether an opened file is committed on another thread: one of those types,
// small, written under a temporary name beside its target (new or replacing
// a file), with its time known and no progress shown.
bool CommitsApart(ClientFile *cf)
{
    return cf->targetFile && cf->exclusiveTemp && !cf->progress && cf->openTime && cf->declaredSize >= 0 &&
           cf->declaredSize <= FileSys::BufferSize() && typeid(*cf->file) == typeid(*cf->targetFile);
}

// The name a received file is known by: its real name, not the temporary one
// it is written under.
const StrPtr &WorkspaceName(ClientFile *cf)
{
    return cf->targetFile ? *cf->targetFile->Path() : *cf->file->Path();
}

// Closes a received file. One written beside its target stays writable as it
// was made: the rename that commits it applies the permissions to the
// target, so that setting them here as well would only be undone and redone.
// A temporary created exclusively without room reserved first was made with
// its permissions already (read-only where they say so), and keeps them.
void CloseReceivedFile(ClientFile *cf, bool commit, Error *e)
{
    FileSys *file = cf->file;
    const int wanted = file->perms;
    const bool madeWithPerms = cf->exclusiveTemp && file->sizeHint <= FileSys::BufferSize();
    if (cf->targetFile && commit && !madeWithPerms)
        file->perms = FPM_RW;
    file->Close(e);
    file->perms = wanted;
}

// Files at least this large are written through a DigestingWriter.
constexpr int64_t kGatheredWriteMinSize = 1 << 20;

// A large plain binary file: its pieces are gathered into full buffers, each
// written with one call, and the digest is taken on the writer's own thread
// while the next pieces arrive. The file object then digests nothing itself.
void StartGatheredWrites(ClientFile *cf, int type)
{
    FileSys *file = cf->file;
    if (!file || cf->writer || cf->declaredSize < kGatheredWriteMinSize || Kind(type) != FST_BINARY ||
        (type & FST_C_MASK) || HandlerDigests(type))
        return;
    if (cf->digest && file->GetDigest() != cf->digest)
        return;
    if (cf->digest)
        file->SetDigest(nullptr);
    cf->writer = new DigestingWriter(file, cf->digest);
}

// Writes what the writer still holds and waits for its digest.
void FinishGatheredWrites(ClientFile *cf, Error *e)
{
    if (!cf->writer)
        return;
    cf->writer->Finish(e);
    delete cf->writer;
    cf->writer = nullptr;
}

ClientFile *FindClientFile(Client *client, const StrPtr &handle, Error *e)
{
    LastChance *object = client->GetHandles()->Get(handle, e);
    if (e->Test() || !object)
        return nullptr;
    return dynamic_cast<ClientFile *>(object);
}

} // namespace

bool ClientNullSyncActive()
{
    return nullSync;
}

void WriteHeldFileNow(ClientFile *cf, Error *e)
{
    if (!cf->apart)
        return;
    cf->apart = false;
    // The digest runs over what is held and goes on over what follows, on
    // this thread (the file object digests nothing of it).
    if (cf->expectedDigest.Length()) {
        const StrBuf expected(cf->expectedDigest);
        cf->StartDigest(expected);
        cf->digest->Update(cf->held);
        cf->handlerDigests = true;
    }
    OpenReceivedFile(cf, cf->path, cf->foldersAssumed, e);
    if (!e->Test() && cf->held.Length())
        cf->file->Write(cf->held.Text(), cf->held.Length(), e);
    cf->held.Clear();
}

void clientOpenFile(Client *client, Error *e)
{
    ++client->TransferCounts().recvFiles;
    nullSync = Tunables::Get(TUNE_FILESYS_CLIENT_NULLSYNC) != 0;
    if (nullSync)
        return;

    client->ClearTransDicts();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrPtr *handleVar = client->GetVar("handle", e);
    StrPtr *funcVar = client->GetVar("func", e);
    StrPtr *timeVar = client->GetVar("time");
    StrPtr *permsVar = client->GetVar("perms");
    StrPtr *noclobberVar = client->GetVar("noclobber");
    StrPtr *fileSizeVar = client->GetVar("fileSize");
    StrPtr *serverSizeVar = client->GetVar("serverSize");
    StrPtr *digestVar = client->GetVar("digest");
    StrPtr *digestTypeVar = client->GetVar("digestType");
    StrPtr *diffFlagsVar = client->GetVar("diffFlags");
    client->SetLastRecvTime(0);

    if (e->Test()) {
        if (e->IsFatal() || !handleVar)
            return;
        ClientFile *failed = new ClientFile;
        StrBuf handle(*handleVar);
        Error installError;
        client->GetHandles()->Install(handle, failed, &installError);
        if (installError.Test())
            delete failed;
        else if (e->Test())
            failed->SetError();
        client->ReportHandlerError(e);
        return;
    }

    // The received message's views stay valid throughout: nothing below
    // receives another message. A translated path is kept, as the file name
    // dictionary translates it anew when the file is made.
    StrBuf keptPath;
    if (!client->FileNamesUntranslated()) {
        keptPath.Set(*pathVar);
        pathVar = &keptPath;
    }
    const StrPtr &handle = *handleVar;
    const bool diffVariant = *funcVar == "client-OpenDiff" || *funcVar == "client-OpenMatch";
    const bool matchVariant = *funcVar == "client-OpenMatch";

    FileSys *file = client->OpenLocalFile(e);
    // A path with "." or ".." components comes back normalised from its
    // check: folders are made along that path, never the one given.
    if (file && *file->Path() != *pathVar) {
        keptPath.Set(*file->Path());
        pathVar = &keptPath;
    }
    const StrPtr &path = *pathVar;
    ClientFile *cf = new ClientFile(file);
    if (!file)
        e->Set(MsgClient::ErrorOpeningFile);
    if (e->Test()) {
        // The reason, if any, was reported when the file was made.
        cf->SetError();
        e->Clear();
    }
    client->GetHandles()->Install(handle, cf, e);
    if (e->Test()) {
        delete cf;
        return;
    }
    if (cf->IsError())
        return;

    // Each file of a sync starts clean: an earlier file's failure was
    // answered by the acknowledgement that followed it.
    if (handle == "sync")
        client->GetHandles()->AnyErrors(handle);

    // A file with an output sink is never on disk: nothing is looked up,
    // created, replaced or removed at its path.
    const bool onDisk = file->HasNoSink();
    const int type = file->GetType();
    bool foldersAssumed = false;
    bool mayCommitApart = false;

    if (diffVariant) {
        cf->isDiff = 1;
        file->SetDeleteOnClose();
        cf->path.Set(path);
        if (diffFlagsVar)
            cf->diffFlags.Set(*diffFlagsVar);
        file->MakeTempNameInTempDir();
        if (matchVariant)
            cf->SetMatch(client, e);
    } else {
        // A file committed apart must not meet another commit of its path,
        // nor a file written here get ahead of the commits before it.
        mayCommitApart = onDisk && ReceivedFileCommits::Threads() > 0 &&
                         ReceivedFileCommits::KeyOf(*file->Path(), cf->commitKey) && MayCommitApart(client, file, type);
        if (ReceivedFileCommits *commits = client->PendingCommits();
            !mayCommitApart || (commits && commits->InCommit(cf->commitKey)))
            client->FinishCommits();

        // A size no file can have is refused before anything is made.
        int64_t declaredSize = 0;
        if (fileSizeVar && !ParseDeclaredSize(*fileSizeVar, &declaredSize)) {
            e->Set(MsgClient::BadFileSize) << path << *fileSizeVar;
            goto done;
        }

        // A link's target is the server's data: nothing later is written
        // through it.
        if (onDisk && Kind(type) == FST_SYMLINK)
            client->NoteReceivedLink(file);

        const int status = onDisk ? file->Stat() : 0;

        // The digest names the workspace file the server expects to replace;
        // a file changed since may not be overwritten.
        if (digestTypeVar && (status & (FSF_EXISTS | FSF_SYMLINK))) {
            StrBuf local;
            Error digestError;
            file->Digest(DigestKindFromName(*digestTypeVar), local, &digestError);
            if (digestError.Test() || !digestVar || StrPtr::CompareNoCase(local.Text(), digestVar->Text()) != 0) {
                e->Set(MsgClient::CantModified) << "update" << path;
                goto done;
            }
        }

        // Something that is no regular file, link or folder (a device, a
        // FIFO, a socket): print writes into it as a redirection would, and
        // leaves it in place with its mode and times; a workspace file is
        // never written into one, nor one replaced by a file. Print's output
        // named through a link to one (/dev/stdout to a terminal or a pipe)
        // is written into the same way, the link left as it is.
        const bool special = (status & FSF_EXISTS) && (status & FSF_SPECIAL) && !(status & FSF_DIRECTORY) &&
                             (!(status & FSF_SYMLINK) || handle == "print");
        if (special && handle != "print") {
            e->Set(MsgClient::NotRegularFile) << path;
            goto done;
        }
        if (special) {
            mayCommitApart = false;
            client->FinishCommits();
        }

        if (Flag(noclobberVar) && (status & FSF_WRITEABLE) && !(status & FSF_SYMLINK)) {
            e->Set(MsgClient::ClobberFile) << path;
            goto done;
        }

        if ((status & (FSF_EXISTS | FSF_SYMLINK)) && !(status & FSF_SPECIAL)) {
            // Write beside the workspace file; the rename at commit replaces it.
            if (!WriteBesideTarget(client, cf, e))
                goto done;
            cf->replacesFile = true;
            file = cf->file;
        } else if ((status & FSF_SYMLINK) && !special) {
            client->FinishCommits();
            file->Unlink(e);
            if (e->Test())
                goto done;
            file->SetDeleteOnClose();
        } else if ((status & FSF_EXISTS) && !special) {
            client->FinishCommits();
            Error chmodError;
            file->ChmodOrCopy(FPM_RW, &chmodError);
        } else if (onDisk && !special) {
            foldersAssumed = MakeFoldersOf(file, path, e);
            if (e->Test()) {
                // The system's reason stays beside the message.
                e->Set(MsgClient::MkDir) << path;
                goto done;
            }
            // A new file too comes under a temporary name, so that a transfer
            // cut short leaves nothing that looks complete.
            if (!WriteBesideTarget(client, cf, e))
                goto done;
            file = cf->file;
        }

        file->perms = permsVar && *permsVar == "rw" ? FPM_RW : FPM_RO;
        cf->openTime = timeVar ? timeVar->Atoi() : 0;
        file->modTime = cf->openTime;
        cf->declaredSize = declaredSize;
        file->sizeHint = declaredSize;

        if (serverSizeVar) {
            int64_t serverSize = serverSizeVar->Atoi64();
            ClientUser *ui = client->GetUi();
            if (ClientProgress *indicator = ui ? ui->CreateProgress(ClientProgress::CPT_RECVFILE, serverSize) : nullptr) {
                ClientProgressReport *report = new ClientProgressReport(indicator);
                report->Description(path);
                report->Units(ClientProgress::CPU_KBYTES);
                report->Total(static_cast<int>(serverSize / 1024));
                cf->progress = report;
            }
        }
    }

    cf->apart = mayCommitApart && CommitsApart(cf);
    if (cf->apart) {
        // Nothing is on disk until the close hands the file to a commit.
        cf->path.Set(path);
        cf->foldersAssumed = foldersAssumed;
        if (cf->declaredSize > 0) {
            cf->held.AllocExact(static_cast<int>(cf->declaredSize));
            cf->held.Clear();
        }
    } else {
        if (mayCommitApart)
            client->FinishCommits();
        OpenReceivedFile(cf, path, foldersAssumed, e);
    }
    cf->linkText.Clear();

    // The file object digests what it writes, unless the handler must (the
    // object changes the data on the way). The content of a file committed
    // apart is digested by its commit, before anything is written.
    cf->handlerDigests = HandlerDigests(type);
    if (!digestTypeVar && digestVar && Tunables::Get(TUNE_LBR_VERIFY_OUT) && Kind(type) != FST_SYMLINK) {
        if (cf->apart) {
            cf->expectedDigest.Set(*digestVar);
        } else {
            cf->StartDigest(*digestVar);
            if (!cf->handlerDigests)
                file->SetDigest(cf->digest);
        }
    }
    // UTF-16 and UTF-8 files bring their own converter (and byte-order mark)
    // from their open; the connection's content converter must not replace it.
    if (Kind(type) != FST_UTF16 && Kind(type) != FST_UTF8)
        file->SetTranslator(client->ContentTranslator(0));
    if (!e->Test())
        StartGatheredWrites(cf, type);

done:
    if (e->Test())
        cf->SetError();
    ReportUnlessFatal(client, e);
}

void clientWriteFile(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = client->GetVar("data", e);
    if (data)
        client->TransferCounts().recvBytes += data->Length();

    if (nullSync || e->Test())
        return;
    ClientFile *cf = FindClientFile(client, *handle, e);
    if (e->Test() || !cf || cf->IsError() || !cf->file)
        return;

    FileSys *file = cf->file;
    const int type = file->GetType();

    if (cf->apart && cf->held.Length() + static_cast<int64_t>(data->Length()) <= FileSys::BufferSize()) {
        cf->held.Append(data);
        cf->received += data->Length();
        return;
    }
    // More than the file was announced to hold: it is written here after all.
    WriteHeldFileNow(cf, e);
    if (cf->digest && cf->handlerDigests)
        cf->digest->Update(*data);

    if (!e->Test()) {
        if (cf->writer)
            cf->writer->Write(data->Text(), data->Length(), e);
        else
            file->Write(data->Text(), data->Length(), e);
    }
    cf->received += data->Length();
    if (!e->Test() && Kind(type) == FST_SYMLINK && data->Length())
        cf->linkText.Append(data);

    if (cf->progress)
        cf->progress->Position(static_cast<int>(cf->received / 1024),
                               e->Test() ? ProgressReport::PRK_FAILDONE : ProgressReport::PRK_NORMAL);

    if (e->Test())
        cf->SetError();
    ReportUnlessFatal(client, e);
}

namespace {

// A received symbolic link may not point at a protected file, nor (with the
// restriction on) outside the client path. For other kinds the link text is
// empty and the file's own directory is checked.
void CheckLinkTarget(Client *client, ClientFile *cf, Error *e)
{
    FileSys *file = cf->file;
    StrBuf target(cf->linkText);
    if (const char *newline = static_cast<const char *>(std::memchr(target.Text(), '\n', target.Length())))
        target.SetLength(static_cast<int>(newline - target.Text()));

    PathNT dir;
    dir.SetCharSet(file->pathCharSet);
    dir.Join(client->GetCwd(), *file->Path());
    dir.ToParent();
    if (target.Length()) {
        PathNT joined;
        joined.SetCharSet(file->pathCharSet);
        joined.Join(dir, target);
        dir.Set(joined);
    }

    // The file's own folder passed the path check when the file was opened.
    bool restrict = Tunables::Get(TUNE_FILESYS_RESTRICTSYMLINKS) && client->GetClientPath().Length();
    if (!client->CheckSystemIgnored(dir, e) || !restrict || !target.Length())
        return;
    // A link may point at the client path itself.
    std::unique_ptr<FileSys> check = FileSys::CreateUnique(FST_BINARY);
    check->SetPath(dir);
    client->CheckPermittedPath(check.get(), e, true);
}

} // namespace

namespace {

// Hands a received file whose content passed its checks to a committing
// thread; the ClientFile keeps neither file object.
void CommitApart(Client *client, ClientFile *cf, const StrPtr &handle)
{
    auto commit = std::make_unique<ReceivedFileCommit>();
    commit->file.reset(cf->file);
    cf->file = nullptr;
    commit->target.reset(cf->targetFile);
    cf->targetFile = nullptr;
    commit->data = std::move(cf->held);
    commit->expectedDigest = std::move(cf->expectedDigest);
    commit->handle.Set(handle);
    commit->path = std::move(cf->path);
    commit->key = std::move(cf->commitKey);
    commit->declaredSize = cf->declaredSize;
    commit->nameTries = Tunables::Get(TUNE_FILESYS_MAKETMP);
    commit->foldersAssumed = cf->foldersAssumed;
    commit->targetNew = !cf->replacesFile;
    client->Commits()->Commit(client, std::move(commit));
}

} // namespace

void CommitReceivedFile(ReceivedFileCommit &commit)
{
    Error *e = &commit.error;
    FileSys *file = commit.file.get();
    const char *targetPath = commit.target->Path()->Text();
    if (commit.expectedDigest.Length()) {
        MD5 digest;
        digest.Update(commit.data);
        CheckDigest(digest, *commit.target->Path(), commit.expectedDigest, e);
        if (e->Test())
            return;
    }
    // A new file is made without a name and given its name once whole: it
    // appears complete, as through a rename, with one change to its folder.
    if (commit.targetNew)
        file->CreateUnnamed();
    // A folder that has gone since the file was received is made again (the
    // receiving thread finds out at its own next failure).
    OpenRemakingFolders(file, targetPath, true, commit.nameTries, commit.path, commit.foldersAssumed, e);
    if (!e->Test())
        file->Write(commit.data.Text(), commit.data.Length(), e);
    if (!e->Test() && commit.declaredSize) {
        const int64_t written = file->Tell();
        if (written && commit.declaredSize > written)
            file->Truncate1(written, e);
    }
    // Made with its permissions (a small file created exclusively), it keeps
    // them through the close.
    if (!e->Test()) {
        file->CloseAs(commit.target.get(), e);
        if (!e->Test())
            file->ClearDeleteOnClose();
    }
}

void clientCloseFile(Client *client, Error *e)
{
    if (nullSync)
        return;
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *func = client->GetVar("func", e);
    const bool commit = client->GetVar("commit") != nullptr;
    if (e->Test())
        return;
    ClientFile *cf = FindClientFile(client, *handle, e);
    if (e->Test() || !cf)
        return;

    FileSys *file = cf->file;
    const bool usable = file && !cf->IsError();
    const bool onDisk = file && file->HasNoSink();
    const int type = file ? file->GetType() : 0;

    if (usable)
        FinishGatheredWrites(cf, e);

    if (usable && !e->Test() && onDisk && (type & 0x06))
        CheckLinkTarget(client, cf, e);

    if (usable && !e->Test() && !cf->apart) {
        // A size given in advance may have reserved room the content did not
        // fill. A file rebuilt from chunks was written out of order: what it
        // holds is what was placed.
        int64_t written = cf->chunkIndex ? cf->received : file->Tell();
        if (onDisk && cf->declaredSize && written && cf->declaredSize > written)
            file->Truncate1(written, e);
    }

    if (usable && !e->Test()) {
        if (!cf->apart)
            CloseReceivedFile(cf, commit, e);
        if (cf->openTime)
            client->SetLastRecvTime(cf->openTime);
        else if (onDisk)
            client->SetLastRecvTime(file->StatModeTime());
    }

    // The checks that decide whether the content is kept. The digest of
    // content that passed them is told to the user.
    StrBuf receivedDigest;
    if (usable && !e->Test() && commit) {
        if (cf->chunkIndex && !cf->chunkIndex->empty()) {
            // Chunks that never came would leave holes.
            StrBuf received, declared;
            received << static_cast<long long>(cf->received);
            declared << static_cast<long long>(cf->declaredSize);
            e->Set(MsgClient::SizeMismatch) << WorkspaceName(cf) << received << declared;
        } else if (cf->digest && cf->chunkIndex) {
            // Written out of order: the digest is of the finished file.
            StrBuf got;
            std::unique_ptr<FileSys> raw(FileSys::Create(FST_BINARY));
            raw->SetPath(*file->Path());
            raw->Digest(CDK_MD5, got, e);
            if (!e->Test() && StrPtr::CompareNoCase(got.Text(), cf->expectedDigest.Text()) != 0)
                e->Set(MsgClient::DigestMismatch) << WorkspaceName(cf) << got << cf->expectedDigest;
            else
                receivedDigest.Set(got);
        } else if (cf->digest) {
            CheckDigest(*cf->digest, WorkspaceName(cf), cf->expectedDigest, e, &receivedDigest);
        }
        if (!e->Test() && !cf->isDiff && cf->declaredSize > 0 &&
            BytesLandUnchanged(type, client->ContentTranslator(0)) && cf->received != cf->declaredSize) {
            StrBuf received, declared;
            received << static_cast<long long>(cf->received);
            declared << static_cast<long long>(cf->declaredSize);
            e->Set(MsgClient::SizeMismatch) << WorkspaceName(cf) << received << declared;
        }
        ClientUser *ui = client->GetUi();
        if (!e->Test() && receivedDigest.Length() && ui)
            ui->ReceivedFileDigest(file, receivedDigest);
    }

    if (cf->isDiff && *func == "client-CloseMatch") {
        // The received copy is compared with the candidates; the ClientFile
        // stays under its handle until client-AckMatch answers and deletes
        // it (without a match when the copy failed).
        const bool received = usable && !e->Test();
        if (cf->progress)
            cf->progress->Position(0, received ? ProgressReport::PRK_DONE : ProgressReport::PRK_FAILDONE);
        if (received)
            clientCloseMatch(client, cf, e);
        if (e->Test())
            cf->SetError();
        ReportUnlessFatal(client, e);
        return;
    }

    if (usable && !e->Test()) {
        if (cf->isDiff) {
            // The diff is shown through the command's ClientUser; without
            // one there is nobody to show it to.
            ClientUser *ui = client->GetUi();
            FileSys *workspace = ui ? ui->File(type) : nullptr;
            if (workspace) {
                workspace->contentCharSet = file->contentCharSet;
                workspace->SetPath(cf->path);
                ui->Diff(file, workspace, 0, cf->diffFlags.Text(), e);
                delete workspace;
            }
        } else if (commit) {
            if (cf->apart) {
                CommitApart(client, cf, *handle);
            } else if (cf->targetFile) {
                file->Rename(cf->targetFile, e);
                if (!e->Test())
                    file->ClearDeleteOnClose();
            } else {
                file->ClearDeleteOnClose();
            }
        }
    }

    if (cf->progress)
        cf->progress->Position(0, usable && !e->Test() ? ProgressReport::PRK_DONE : ProgressReport::PRK_FAILDONE);

    if (e->Test())
        cf->SetError();
    ReportUnlessFatal(client, e);
    delete cf;
}

void clientAck(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar("confirm", e);
    StrPtr *decline = client->GetVar("decline");
    StrPtr *handle = client->GetVar("handle");
    if (e->Test())
        return;

    // Behind files still being committed, the answer waits its turn.
    if (ReceivedFileCommits *commits = client->PendingCommits(); commits && !commits->Empty()) {
        const bool failed = handle && client->GetHandles()->AnyErrors(*handle);
        StrBuf vars;
        client->KeepVarsForLater(vars);
        commits->Answer(handle, failed, confirm, decline, client->GetLastRecvTime(), std::move(vars));
        client->SetLastRecvTime(0);
        commits->FinishDone(client);
        return;
    }

    // Confirm keeps its own copy of the name it is given.
    const StrPtr *answer = nullptr;
    if (handle && client->GetHandles()->AnyErrors(*handle)) {
        answer = decline;
    } else {
        if (client->GetLastRecvTime())
            client->SetVar("syncTime", static_cast<long long>(client->GetLastRecvTime()));
        answer = confirm;
    }
    client->SetLastRecvTime(0);
    if (answer && answer->Length())
        client->Confirm(*answer);
}
