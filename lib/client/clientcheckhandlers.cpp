// client-CheckFile: what the workspace holds at a path. In check mode (the
// server names the file's type) the answer is whether the file exists and, on
// request, whether its content matches a digest, its size and digest; in add
// mode (no type) the type is detected from the content and explained to the
// user. The same request can test ignore rules, refuse a path that runs
// through a symbolic link, and check that a directory is empty before a moved
// file is reverted. client-ActionResolve asks the user how to resolve a pending
// action (one that does not merge content) and answers with the choice.
#include <cstdint>
#include <memory>

#include "lib/client/actionresolve.h"
#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/client/devedozhandler.h"
#include "lib/client/filetype.h"
#include "lib/client/filetypecode.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strbuf.h"
#include "lib/support/strbuftree.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/support/tunables.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/ignore.h"
#include "lib/sys/pathsys.h"

namespace {

// A message for the user that refuses the request: shown, counted, and the
// request stays unanswered.
void Refuse(Client *client, Error *message)
{
    if (ClientUser *ui = client->GetUi())
        ui->Message(message);
    client->CountError();
    message->Clear();
}

// A binary file object for a local path, in the connection's content
// character set. Reads and status only: the disk, never an output sink.
std::unique_ptr<FileSys> LocalBinary(Client *client, const StrPtr &path)
{
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    file->SetPath(path);
    file->contentCharSet = client->ContentCharset();
    return file;
}

// The number of entries of path when it is a directory (not a link to one),
// else 0.
int CountEntries(Client *client, const StrPtr &path, Error *e)
{
    std::unique_ptr<FileSys> dir = LocalBinary(client, path);
    const int status = dir->Stat();
    if (!(status & FSF_DIRECTORY) || (status & FSF_SYMLINK))
        return 0;
    std::unique_ptr<StrArray> names(dir->ScanDir(e));
    return names ? names->Count() : 0;
}

// The link test of "checkLinks": false (and the refusal shown) when the path
// is a link to a directory or runs through a linked directory below top.
bool LinksAllowed(Client *client, const StrPtr &path, const StrPtr &top, int linkCount)
{
    std::unique_ptr<FileSys> file = LocalBinary(client, path);
    const int status = file->Stat();
    // Stat of a link reports its target's kind beside the link bit.
    if ((status & FSF_SYMLINK) && linkCount < 3 && (status & FSF_DIRECTORY)) {
        Error message;
        message.Set(MsgClient::CantAddSymlinkDir) << path << path;
        Refuse(client, &message);
        return false;
    }

    PathNT dir;
    dir.Set(path);
    for (;;) {
        const int before = dir.Length();
        if (!dir.ToParent() || !dir.Length() || dir.Length() >= before)
            return true;
        if (dir.SEqual(top))
            return true;
        file->SetPath(dir);
        if (file->Stat() & FSF_SYMLINK) {
            Error message;
            message.Set(MsgClient::CantAddSymlinkDir) << path << dir;
            Refuse(client, &message);
            return false;
        }
    }
}

// Whether the agent settles a check: true when it answered the request
// (the answer has been sent) or left an error; false to check locally.
bool CheckThroughAgent(Client *client, const StrPtr &confirm, const StrPtr &typeName, Error *e)
{
    ClientDevEdozHandler *agent = ClientDevEdozHandler::Get(client, e);
    if (e->Test())
        return true;
    if (!agent)
        return false;

    StrBufTree results;
    bool pass = false;
    const int outcome = agent->Request(e, &results, &pass);
    if (e->Test())
        return true;
    return AnswerAgentFileCheck(client, outcome == 0 ? results.GetVar("checkFile") : nullptr, confirm, typeName);
}

// The size of a file being added as the server will count it: the content as
// read through a file object of the given type where the file layer
// translates it, else the size on disk.
int64_t ServerFormSize(Client *client, const StrPtr &path, int detected, int sizeType, int64_t diskSize,
                       Error *e)
{
    switch (detected & 0xF) {
    case FTD_DIRECTORY:
    case FTD_SPECIAL:
    case FTD_MISSING:
    case FTD_UNREADABLE:
    case FTD_EMPTY:
        return diskSize;
    default:
        break;
    }
    CharSetCvt *cvt = client->ContentTranslator(1);
    if ((sizeType & 0xF) != FST_SYMLINK && StoredSizeIsContentSize(sizeType, cvt))
        return diskSize;

    std::unique_ptr<FileSys> file(FileSys::Create(sizeType));
    if (!file)
        return diskSize;
    file->SetPath(path);
    file->contentCharSet = client->ContentCharset();
    file->SetTranslator(cvt);
    Error readError;
    const int64_t size = file->ReadAllDigest(nullptr, &readError);
    if (!readError.Test())
        return size;
    // Content that does not translate is counted as it lies on disk; the
    // server is told so when the file is sent.
    if (readError.CheckIds(MsgSupp::TranslateFailed) || readError.CheckIds(MsgSupp::PartialChar))
        return diskSize;
    e->Merge(readError);
    return diskSize;
}

}  // namespace

void clientCheckDigest(Client *client, Error *e)
{
    StrPtr *type = client->GetVar("type", e);
    StrPtr *digest = client->GetVar("digest", e);
    StrPtr *digestType = client->GetVar("digestType", e);
    StrPtr *confirm = client->GetVar("confirm", e);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }
    const StrBuf typeText(*type), expected(*digest), confirmName(*confirm);
    const int kind = DigestKindFromName(*digestType);

    std::unique_ptr<FileSys> file(client->OpenLocalFile(e));
    if (!file)
        return;

    const char *status = "missing";
    if (file->Stat() & (FSF_EXISTS | FSF_SYMLINK)) {
        // A digest that cannot be computed only means the file is not known
        // to be the same.
        Error digestError;
        StrBuf local;
        file->Digest(kind, local, &digestError);
        status = !digestError.Test() && local.Length() && local == expected ? "same" : "exists";
    }
    client->SetVar("type", typeText);
    client->SetVar("status", status);
    client->Confirm(confirmName);
    client->ReportHandlerError(e);
}

void clientCheckFile(Client *client, Error *e)
{
    client->ClearTransDicts();

    // A size the server knows comes back in the answer only when the answer
    // carries the local size; the variable goes before the others are read,
    // since removing it moves them.
    StrPtr *fileSize = client->GetVar("fileSize");
    const bool sendFileSize = client->GetVar("sendFileSize") != nullptr;
    const bool haveFileSize = fileSize != nullptr;
    const int64_t declaredSize = fileSize ? fileSize->Atoi64() : 0;
    if (!sendFileSize && fileSize)
        client->RemoveVar("fileSize");

    StrPtr *pathVar = client->GetFileNameDict()->GetVar("path", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    StrPtr *type = client->GetVar("type");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *digestType = client->GetVar("digestType");
    StrPtr *sendDigest = client->GetVar("sendDigest");
    StrPtr *scanSizeVar = client->GetVar("scanSize");
    StrPtr *forceType = client->GetVar("forceType");
    StrPtr *forceTypeBits = client->GetVar("forceTypeBits");
    StrPtr *type2 = client->GetVar("type2");
    StrPtr *type3 = client->GetVar("type3");
    StrPtr *ignore = client->GetVar("ignore");
    StrPtr *checkLinks = client->GetVar("checkLinks");
    StrPtr *checkLinksN = client->GetVar("checkLinksN");
    StrPtr *revertMoveCheck = client->GetVar("revertmovecheck");
    StrPtr *revertMoveDirNotEmpty = client->GetVar("revertmovedirnotempty");
    StrPtr *devEdoz = client->GetVar("devEdoz");

    // Values that outlive the translating dictionaries.
    const StrBuf path(pathVar ? *pathVar : StrPtr());
    const StrBuf confirm(confirmVar ? *confirmVar : StrPtr());

    if (revertMoveCheck && pathVar) {
        const StrBuf revertFrom(*revertMoveCheck);
        Error countError;
        const int entries = CountEntries(client, path, &countError);
        if (countError.Test()) {
            client->ReportHandlerError(&countError);
            return;
        }
        if (entries > 0) {
            if (revertMoveDirNotEmpty) {
                Error message;
                message.Set(MsgClient::DirNotEmpty) << *revertMoveDirNotEmpty;
                Refuse(client, &message);
            }
            Error message;
            message.Set(MsgClient::CantRevertMoved) << revertFrom << path;
            Refuse(client, &message);
            return;
        }
    }

    if (e->Test() && !e->IsFatal()) {
        client->ReportHandlerError(e);
        return;
    }
    // Without a path (a fatal error then ends the command) there is nothing
    // to check.
    if (!pathVar || e->Test())
        return;

    if (digest && digestType) {
        clientCheckDigest(client, e);
        return;
    }

    const char *status = "exists";
    StrBuf typeName(type ? *type : StrPtr("text"));

    if (devEdoz && CheckThroughAgent(client, confirm, typeName, e))
        return;

    if (checkLinks) {
        const StrBuf top(*checkLinks);
        if (!LinksAllowed(client, path, top, checkLinksN ? checkLinksN->Atoi() : 0))
            return;
    }

    if (ignore) {
        const StrBuf ignoreValue(*ignore);
        Ignore *rules = client->GetIgnore();
        const char *config = client->GetEnviro() ? client->GetEnviro()->Get("ZQCONFIG") : nullptr;
        const StrBuf configName(config ? config : "");
        if (rules && rules->IsIgnored(path, client->GetIgnoreFile(), &configName)) {
            Error message;
            message.Set(MsgClient::FileTypeCantAdd) << path << "ignored";
            Refuse(client, &message);
            return;
        }
        if (ignoreValue == "client-Ack") {
            if (confirm.Length())
                client->Confirm(confirm);
            return;
        }
    }

    if (type) {
        // Check mode.
        const bool wantDigest = digest || sendDigest;
        const StrBuf expected(digest ? *digest : StrPtr());
        std::unique_ptr<FileSys> file(client->OpenLocalFileNamed("path", wantDigest ? "type" : nullptr, e));
        if (!file)
            return;
        bool computed = false;
        int64_t serverSize = 0;
        if (!(file->Stat() & (FSF_EXISTS | FSF_SYMLINK))) {
            status = "missing";
        } else if (wantDigest && !(declaredSize && declaredSize != file->GetSize())) {
            Error digestError;
            StrBuf local;
            file->SetTranslator(client->ContentTranslator(1));
            serverSize = file->ReadAllDigest(&local, &digestError);
            if (!digestError.Test()) {
                computed = true;
                if (digest && local == expected)
                    status = "same";
                if (sendDigest)
                    client->SetVar("digest", local);
            }
        }
        if (sendFileSize) {
            int64_t size = computed ? serverSize : file->GetSize();
            client->SetVar("fileSize", static_cast<long long>(size < 0 ? 0 : size));
        }
    } else {
        // Add mode.
        const int scanSize = scanSizeVar ? scanSizeVar->Atoi() : -1;
        std::unique_ptr<FileSys> file = LocalBinary(client, path);
        const int xfiles = client->GetXfilesLevel();
        int detected;
        if (forceType && forceTypeBits && !type2 && xfiles >= 7)
            detected = FileType::DetectTypeNoScan(file.get(), true);
        else
            detected = FileType::DetectType(file.get(), scanSize);
        const int64_t diskSize = file->GetSize() < 0 ? 0 : file->GetSize();

        if (sendFileSize) {
            int sizeType = detected;
            const bool keepLink =
                detected == FTD_SYMLINK && Tunables::Get(TUNE_FILESYS_SYMLINK_TYPEMAP) == 0;
            if (forceTypeBits && !keepLink) {
                Error bitsError;
                const int forced = ParseFileTypeCode(forceTypeBits, &bitsError);
                if (!bitsError.Test())
                    sizeType = forced;
            }
            const int64_t size = ServerFormSize(client, path, detected, sizeType, diskSize, e);
            client->SetVar("fileSize", static_cast<long long>(size));
        }

        const bool large = haveFileSize && diskSize > declaredSize;
        Error message;
        StrBuf name;
        const bool addable =
            FileTypeAdvice(file.get(), detected, xfiles, large, scanSize, type2, forceType, type3, name, &message);
        if (message.GetSeverity() != E_EMPTY) {
            if (ClientUser *ui = client->GetUi())
                ui->Message(&message);
        }
        if (!addable) {
            client->CountError();
            return;
        }
        typeName.Set(name);
    }

    client->SetVar("type", typeName);
    client->SetVar("status", status);
    client->Confirm(confirm);
    client->ReportHandlerError(e);
}

// --- client-ActionResolve ------------------------------------------------------------

void clientActionResolve(Client *client, Error *e)
{
    StrPtr *actionType = client->GetVar("rActionType", e);
    StrPtr *autoResult = client->GetVar("rAutoResult", e);
    const bool preview = client->GetVar("preview") != nullptr;
    StrPtr *confirm = client->GetVar("confirm");
    StrPtr *decline = client->GetVar("decline");
    if (!e->Test() && !preview && (!confirm || !decline))
        e->Set(MsgSupp::NoParm) << "confirm/decline";
    if (e->Test()) {
        client->ReportHandlerError(e);
        return;
    }
    if (!actionType->Length())
        return;
    const StrBuf confirmName(confirm ? *confirm : StrPtr());
    const StrBuf declineName(decline ? *decline : StrPtr());

    ClientUser *ui = client->GetUi();
    ActionResolvePrompt prompt(ui);
    prompt.suggested = ActionResolvePrompt::SuggestedFrom(*autoResult);
    const struct {
        const char *name;
        Error ActionResolvePrompt::*member;
    } texts[] = {
        {"rActionType", &ActionResolvePrompt::actionType},
        {"rActionMerge", &ActionResolvePrompt::actionMerge},
        {"rActionTheirs", &ActionResolvePrompt::actionTheirs},
        {"rActionYours", &ActionResolvePrompt::actionYours},
        {"rOptAuto", &ActionResolvePrompt::optAuto},
        {"rOptHelp", &ActionResolvePrompt::optHelp},
        {"rOptMerge", &ActionResolvePrompt::optMerge},
        {"rOptSkip", &ActionResolvePrompt::optSkip},
        {"rOptTheirs", &ActionResolvePrompt::optTheirs},
        {"rOptYours", &ActionResolvePrompt::optYours},
        {"rPromptMerge", &ActionResolvePrompt::promptMerge},
        {"rPromptTheirs", &ActionResolvePrompt::promptTheirs},
        {"rPromptYours", &ActionResolvePrompt::promptYours},
        {"rPromptType", &ActionResolvePrompt::promptType},
        {"rUserError", &ActionResolvePrompt::userError},
        {"rUserHelp", &ActionResolvePrompt::userHelp},
        {"rUserPrompt", &ActionResolvePrompt::userPrompt},
        {"rMoveReaddIntegConflictIgnored", &ActionResolvePrompt::moveReaddIgnored},
        {"rMoveReaddIntegConflictSkip", &ActionResolvePrompt::moveReaddSkip},
    };
    for (const auto &text : texts) {
        if (StrPtr *blob = client->GetVar(text.name)) {
            // A copy owns its formats and arguments (the received variables
            // go with the next message) and, unlike Snap, keeps the place
            // where binding arguments goes on.
            Error received;
            received.UnmarshalBinary(*blob);
            prompt.*text.member = received;
        }
    }

    int result = ActionResolvePrompt::Quit;
    Error resolving;
    if (ui)
        result = ui->Resolve(&prompt, preview, &resolving);
    if (resolving.Test()) {
        if (ui)
            ui->Message(&resolving);
        resolving.Clear();
        result = ActionResolvePrompt::Skip;
    }
    if (preview)
        return;

    const char *choice = "rOptSkip";
    if (result == ActionResolvePrompt::Merge)
        choice = "rOptMerge";
    else if (result == ActionResolvePrompt::Theirs)
        choice = "rOptTheirs";
    else if (result == ActionResolvePrompt::Yours)
        choice = "rOptYours";
    client->SetVar("rUserResult", choice);
    const bool accepted = result == ActionResolvePrompt::Merge || result == ActionResolvePrompt::Theirs ||
                          result == ActionResolvePrompt::Yours;
    client->Confirm(accepted ? confirmName : declineName);
}
