// Workspace file operations the server asks for besides writing received
// files: delete (client-DeleteFile), rename (client-MoveFile), permissions and
// time (client-ChmodFile) and re-encoding between character sets
// (client-ConvertFile).
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientprogressreport.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/client/devedozhandler.h"
#include "lib/client/filetypecode.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/support/error.h"
#include "lib/support/handle.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"

namespace {

// A flag variable: absent, or the text "false", counts as not given.
StrPtr *Flag(Client *client, const char *name)
{
    StrPtr *value = client->GetVar(name);
    return value && *value != "false" ? value : nullptr;
}

// Records a failure on a handle that holds no object of this handler: a
// plain LastChance installed, marked failed and destroyed at once adds one to
// the handle's error count, so that a later client-Ack declines.
void MarkHandle(Client *client, const StrPtr *handle)
{
    if (!handle || !handle->Length())
        return;
    const StrBuf name(*handle);
    auto *mark = new LastChance;
    Error installError;
    client->GetHandles()->Install(name, mark, &installError);
    if (!installError.Test())
        mark->SetError();
    delete mark;
}

// The number of entries of a directory (not a link to one), else 0.
int CountEntries(const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> dir(FileSys::Create(FST_BINARY));
    dir->SetPath(path);
    const int status = dir->Stat();
    if (!(status & FSF_DIRECTORY) || (status & FSF_SYMLINK))
        return 0;
    std::unique_ptr<StrArray> names(dir->ScanDir(e));
    return names ? names->Count() : 0;
}

// The file of the message's "path" (OpenLocalFile), held to the workspace
// root of the devEdoz agent's check as well (Client::CheckWorkspaceRoot);
// null when it is refused, the reason reported.
std::unique_ptr<FileSys> OpenWorkspaceFile(Client *client, Error *e)
{
    std::unique_ptr<FileSys> file(client->OpenLocalFile(e));
    if (file && !client->CheckWorkspaceRoot(file.get(), e)) {
        client->ReportHandlerError(e);
        file.reset();
    }
    return file;
}

int PermsOf(const StrPtr &perms)
{
    return perms == "rw" ? FPM_RW : FPM_RO;
}

}  // namespace

// --- client-DeleteFile -------------------------------------------------------------

namespace {

// The delete itself; false when it failed (the failure has been reported).
bool DeleteLocalFile(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle");
    StrPtr *noclobber = Flag(client, "noclobber");
    StrPtr *rmdir = Flag(client, "rmdir");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *digestType = client->GetVar("digestType");
    StrPtr *devEdoz = client->GetVar("devEdoz");
    StrPtr *revertMoveVar = client->GetFileNameDict()->GetVar("revertmovermdir");
    const StrBuf revertMoveRmdir(revertMoveVar ? *revertMoveVar : StrPtr());
    const StrBuf handleName(handle ? *handle : StrPtr());
    const StrPtr *handleGiven = handle ? &handleName : nullptr;

    client->SetLastRecvTime(0);
    if (e->Test()) {
        client->ReportHandlerError(e);
        return false;
    }

    // Without a file object the reason has been reported already, unless it
    // is still in e.
    std::unique_ptr<FileSys> file = OpenWorkspaceFile(client, e);
    if (!file || e->Test()) {
        client->ReportHandlerError(e);
        return false;
    }
    const StrBuf path(*file->Path());
    const int status = file->Stat();
    // A directory is left alone: the server deletes the files in it.
    if ((status & FSF_EXISTS) && (status & FSF_DIRECTORY) && !(status & FSF_SYMLINK))
        return true;
    const bool present = (status & (FSF_EXISTS | FSF_SYMLINK)) != 0;

    // Only an unmodified file may go; a file that is already gone has nothing
    // left to protect.
    if (digestType && present) {
        Error digestError;
        StrBuf local;
        file->Digest(DigestKindFromName(*digestType), local, &digestError);
        if (digestError.Test() || !digest || !local.Length() || local != *digest) {
            MarkHandle(client, handleGiven);
            e->Set(MsgClient::CantModified) << "delete" << path;
            client->ReportHandlerError(e);
            return false;
        }
    }

    if (noclobber && handle && (status & FSF_WRITEABLE) && !(status & FSF_SYMLINK)) {
        MarkHandle(client, handleGiven);
        e->Set(MsgClient::ClobberFile) << path;
        client->ReportHandlerError(e);
        return false;
    }

    if (revertMoveRmdir.Length()) {
        Error countError;
        const int entries = CountEntries(revertMoveRmdir, &countError);
        if (countError.Test()) {
            client->ReportHandlerError(&countError);
            return false;
        }
        if (entries >= 2) {
            MarkHandle(client, handleGiven);
            e->Set(MsgClient::DirNotEmpty) << revertMoveRmdir;
            client->ReportHandlerError(e);
            return false;
        }
    }

    Error unlinkError;
    file->Unlink(&unlinkError);
    if (unlinkError.Test()) {
        // A file that is gone (it was never there, or someone else removed
        // it) is what was wanted; one that is still there was not deleted,
        // and the server must not count it as deleted.
        if (file->Stat() & (FSF_EXISTS | FSF_SYMLINK)) {
            MarkHandle(client, handleGiven);
            // The removal attempt made the file writable first.
            if (!(status & FSF_WRITEABLE) && !(status & FSF_SYMLINK))
                file->Chmod(FPM_RO, nullptr);
            e->Merge(unlinkError);
            client->ReportHandlerError(e);
            return false;
        }
    }

    if (rmdir || revertMoveRmdir.Length()) {
        file->keepCwd = rmdir && *rmdir == "preserveCWD";
        if (devEdoz) {
            Error agentError;
            if (ClientDevEdozHandler *agent = ClientDevEdozHandler::Get(client, &agentError))
                file->stopDir.Set(agent->GetClientRoot());
        }
        // Emptied folders go up to the client path the file lies in, never
        // beyond it.
        StrBuf within;
        Error withinError;
        if (!file->stopDir.Length() && client->CheckPermittedPath(file.get(), &withinError, false, &within))
            file->stopDir.Set(within);
        Error rmdirError;
        file->RmDir(path, &rmdirError);
    }
    return true;
}

}  // namespace

void clientDeleteFile(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *pathVar = client->GetVar("path", e);
    const StrBuf path(pathVar ? *pathVar : StrPtr());

    std::unique_ptr<ClientProgressReport> report;
    if (ClientUser *ui = client->GetUi()) {
        if (ClientProgress *progress = ui->CreateProgress(ClientProgress::CPT_DELETEFILE, 0)) {
            report = std::make_unique<ClientProgressReport>(progress);
            report->Description(path);
            report->Units(ClientProgress::CPU_FILES);
            report->Total(1);
        }
    }

    const bool deleted = DeleteLocalFile(client, e);

    if (report)
        report->Position(deleted ? 1 : 0, deleted ? ProgressReport::PRK_DONE : ProgressReport::PRK_FAILDONE);
    if (client->GetVar("confirm"))
        clientAck(client, e);
}

// --- client-MoveFile ---------------------------------------------------------------

void clientMoveFile(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    const StrBuf path(pathVar ? *pathVar : StrPtr());
    StrPtr *path2Var = client->GetFileNameDict()->GetVar("path2", e);
    const StrBuf path2(path2Var ? *path2Var : StrPtr());
    StrPtr *confirmVar = client->GetVar("confirm", e);
    const StrBuf confirm(confirmVar ? *confirmVar : StrPtr());
    StrPtr *type = client->GetVar("type");
    StrPtr *utf8bom = client->GetVar("utf8bom");
    StrPtr *rmdir = Flag(client, "rmdir");
    StrPtr *force = client->GetVar("force");
    StrPtr *perm = client->GetVar("perm");
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }

    std::unique_ptr<FileSys> source = OpenWorkspaceFile(client, e);
    if (!source)
        return;
    const int sourceStatus = source->Stat();
    if (!(sourceStatus & (FSF_EXISTS | FSF_SYMLINK))) {
        e->Set(MsgClient::NoSuchFile) << path;
        client->ReportHandlerError(e);
        return;
    }
    const bool targetWritable = !perm || (sourceStatus & FSF_WRITEABLE);

    Error typeError;
    const int targetType = ParseFileTypeCode(type, &typeError);
    if (typeError.Test() && client->GetServerLevel() > 53) {
        e->Merge(typeError);
        return;
    }
    std::unique_ptr<FileSys> target(client->MakeLocalFile(path2, targetType, utf8bom, e));
    if (!target)
        return;
    if (!client->CheckWorkspaceRoot(target.get(), e)) {
        client->ReportHandlerError(e);
        return;
    }

    // Moving a file onto the directory that holds it (or into a directory
    // where it was): the directory may go when the file is all it holds.
    bool replaceDirectory = false;
    const int targetStatus = target->Stat();
    if ((targetStatus & FSF_DIRECTORY) && !(targetStatus & FSF_SYMLINK)) {
        PathNT a, b;
        a.Set(path);
        b.Set(path2);
        if (a.IsUnder(path2) || b.IsUnder(path)) {
            const int entries = CountEntries(path2, e);
            if (entries == 1)
                replaceDirectory = true;
            else if (entries >= 2)
                e->Set(MsgClient::DirNotEmpty) << path2;
        }
    }

    if (!e->Test() && (targetStatus & (FSF_EXISTS | FSF_SYMLINK)) && !force && !replaceDirectory &&
        (client->GetServerCaseFolding() || path.SCompare(path2) != 0))
        e->Set(MsgClient::CantOverwrite) << path2;

    if (!e->Test()) {
        target->MkDir(path2, e);
        if (!e->Test()) {
            source->perms = targetWritable ? FPM_RW : FPM_RO;
            source->Rename(target.get(), e);
            // A link moved on the server's word is one it made.
            if (!e->Test() && (sourceStatus & FSF_SYMLINK))
                client->NoteReceivedLink(target.get());
        }
    }

    if (!e->Test() && rmdir) {
        Error rmdirError;
        source->RmDir(path, &rmdirError);
    }

    if (e->Test()) {
        client->ReportHandlerError(e);
        return;
    }
    client->Confirm(confirm);
}

// --- client-ChmodFile --------------------------------------------------------------

void clientChmodFile(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *permsVar = client->GetVar("perms", e);
    const StrBuf perms(permsVar ? *permsVar : StrPtr());
    StrPtr *timeVar = client->GetVar("time");
    const StrBuf time(timeVar ? *timeVar : StrPtr());

    if (e->Test() && !e->IsFatal()) {
        client->ReportHandlerError(e);
    } else {
        std::unique_ptr<FileSys> file = OpenWorkspaceFile(client, e);
        if (!file) {
            client->ReportHandlerError(e);
        } else {
            // A symbolic link is left as it is: changing its mode or time
            // would change what it points at.
            const int status = file->Stat();
            const bool link = (status & FSF_SYMLINK) != 0;
            if (!link && timeVar && (status & FSF_WRITEABLE)) {
                file->modTime = time.Atoi();
                file->ChmodTime(e);
            }
            if (!link && !e->Test())
                file->ChmodOrCopy(PermsOf(perms), e);
            file.reset();
            client->ReportHandlerError(e);
        }
    }

    if (client->GetVar("confirm"))
        clientAck(client, e);
}

// --- client-ConvertFile ------------------------------------------------------------

namespace {

// Re-encodes source (opened through its character set) into a new file beside
// it and puts that in its place. Failures are left in e; the source is only
// replaced when everything succeeded.
void ConvertInPlace(Client *client, FileSys *source, int from, int to, const StrPtr &perms,
                    const StrPtr &name1, const StrPtr &name2, Error *e)
{
    const StrBuf path(*source->Path());
    ClientUser *ui = client->GetUi();
    std::unique_ptr<FileSys> temp(ui ? ui->File(source->GetType()) : FileSys::Create(source->GetType()));
    if (!temp) {
        e->Set(MsgClient::ErrorOpeningFile);
        return;
    }
    temp->MakeTempBeside(path.Text());
    temp->contentCharSet = to;
    temp->perms = PermsOf(perms);
    // Removed with the object unless it takes the source's place.
    temp->SetDeleteOnClose();

    CharSetCvtCache *cache = client->GetCvtCache();
    source->SetTranslator(cache ? cache->Get(from, CharSetApi::CS_UTF8) : nullptr);
    temp->SetTranslator(cache ? cache->Get(CharSetApi::CS_UTF8, to) : nullptr);
    source->Open(FOM_READ, e);
    if (e->Test())
        return;
    temp->Open(FOM_WRITE, e);
    if (e->Test()) {
        Error closing;
        source->Close(&closing);
        return;
    }

    // Any message stops the copy: a conversion warning means content would
    // be lost.
    std::vector<char> buffer(static_cast<size_t>(FileSys::BufferSize()));
    for (;;) {
        const int n = source->Read(buffer.data(), static_cast<int>(buffer.size()), e);
        if (n <= 0 || e->GetSeverity() != E_EMPTY)
            break;
        temp->Write(buffer.data(), n, e);
        if (e->GetSeverity() != E_EMPTY)
            break;
    }

    if (e->GetSeverity() != E_EMPTY) {
        e->Set(MsgSupp::TranslateFile) << path << name1 << name2;
        client->ReportHandlerError(e);
        Error closing;
        source->Close(&closing);
        temp->Close(&closing);
        return;
    }

    source->Close(e);
    temp->Close(e);
    if (e->Test())
        return;
    temp->Rename(source, e);
}

}  // namespace

void clientConvertFile(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    const StrBuf path(pathVar ? *pathVar : StrPtr());
    StrPtr *permsVar = client->GetVar("perms", e);
    const StrBuf perms(permsVar ? *permsVar : StrPtr());
    StrPtr *charset1 = client->GetVar(StrPtr("charset"), 1);
    StrPtr *charset2 = client->GetVar(StrPtr("charset"), 2);
    if (!e->Test() && (!charset1 || !charset2))
        e->Set(MsgSupp::NoParm) << "charset";
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }
    const StrBuf name1(*charset1), name2(*charset2);

    // A character set this client does not know leaves the file as it is.
    const int from = CharSetApi::Lookup(name1.Text());
    const int to = CharSetApi::Lookup(name2.Text());
    if (from < 0 || to < 0)
        return;

    std::unique_ptr<FileSys> source = OpenWorkspaceFile(client, e);
    if (!source) {
        // OpenWorkspaceFile reported what it could; a fatal error ends the command.
        return;
    }
    source->contentCharSet = from;
    const int status = source->Stat();

    if (!(status & FSF_EXISTS) || (status & FSF_SYMLINK)) {
        e->Set(MsgClient::ErrorOpeningFile);
    } else {
        ConvertInPlace(client, source.get(), from, to, perms, name1, name2, e);
        if (e->GetSeverity() == E_EMPTY)
            return;
    }
    e->Set(MsgSupp::TranslateFile) << path << name1 << name2;
    client->ReportHandlerError(e);
}
