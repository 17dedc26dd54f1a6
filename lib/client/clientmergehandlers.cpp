// client-OpenMerge2 / client-OpenMerge3, client-WriteMerge and client-CloseMerge:
// a merge the server streams into a ClientMerge kept under a named handle, and
// the resolve that answers how the file was resolved.
#include <memory>

#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientmerge.h"
#include "lib/client/clientuser.h"
#include "lib/client/filetypecode.h"
#include "lib/support/error.h"
#include "lib/support/handle.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"

namespace {

// The merge under the request's "handle": null (e set) when there is none,
// null without an error when its work already failed.
ClientMerge *HeldMerge(Client *client, const StrPtr &handle, Error *e)
{
    LastChance *held = client->GetHandles()->Get(handle, e);
    if (e->Test())
        return nullptr;
    ClientMerge *merge = dynamic_cast<ClientMerge *>(held);
    // A handle that holds some other kind of object also ends here with e clear, so callers must
    // test the returned pointer and not just e.
    if (!merge || merge->IsError())
        return nullptr;
    return merge;
}

} // namespace

// Copies what it needs from the request, checks the workspace path, settles the four file types,
// then creates the merge, installs it under the handle and opens it. Only an installed merge can
// be found by the later write and close requests.
void clientOpenMerge(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *handleVar = client->GetVar("handle", e);
    StrPtr *funcVar = client->GetVar("func", e);
    if (e->Test()) {
        client->ReportHandlerError(e);
        return;
    }
    const StrBuf handle(*handleVar);
    const StrBuf func(*funcVar);

    // The workspace path must be one the client may write.
    {
        // The file object serves only as a check and is gone at the end of this block, before the
        // merge opens the same path itself.
        std::unique_ptr<FileSys> local(client->OpenLocalFile(e));
        if (!local || e->Test()) {
            client->ReportHandlerError(e);
            return;
        }
    }
    const StrBuf path(*client->GetFileNameDict()->GetVar("path"));

    StrPtr *type = client->GetVar("type");
    StrPtr *type2 = client->GetVar("type2");
    StrPtr *type3 = client->GetVar("type3");
    StrPtr *type4 = client->GetVar("type4");
    Error decoding;
    // Missing types fall back differently: the result uses type, theirs uses type2 and then type,
    // the base goes straight to type. With only type and type2 sent, result and theirs take type2
    // while yours and base take type.
    const int yourType = ParseFileTypeCode(type, &decoding);
    const int resultType = ParseFileTypeCode(type2 ? type2 : type, &decoding);
    const int theirType = ParseFileTypeCode(type3 ? type3 : (type2 ? type2 : type), &decoding);
    const int baseType = ParseFileTypeCode(type4 ? type4 : type, &decoding);
    // One Error collects the failures of all four calls. Above protocol level 53 it ends the
    // request; at 53 or below it is dropped and the merge goes on with the values the parser
    // returned.
    if (decoding.Test()) {
        if (client->GetProtocolLevel() > 53) {
            *e = decoding;
            client->ReportHandlerError(e);
            return;
        }
        decoding.Clear();
    }

    // noBase counts only for requests other than client-OpenMerge2, which gets kind 0 even when
    // the variable is present.
    int kind = 1;
    if (func == "client-OpenMerge2")
        kind = 0;
    else if (client->GetVar("noBase"))
        kind = 2;
    ClientMerge *merge = ClientMerge::Create(client->GetUi(), yourType, resultType, theirType, baseType, kind);

    if (client->GetVar("showAll"))
        merge->SetShowAll();
    if (StrPtr *flags = client->GetVar("diffFlags"))
        merge->SetDiffFlags(*flags);
    if (StrPtr *digest = client->GetVar("digest"); digest && client->GetProtocolLevel() >= 16)
        merge->SetBaseDigest(*digest);
    if (StrPtr *time = client->GetVar("theirTime"))
        merge->SetTheirModTime(*time);

    // Until Install succeeds the merge belongs to this function, hence the delete on failure.
    // Afterwards it stays under its handle even if Open fails, marked with SetError, so that the
    // close request can still find it and decline.
    client->GetHandles()->Install(handle, merge, e);
    if (e->Test()) {
        delete merge;
        client->ReportHandlerError(e);
        return;
    }

    // Unicode files keep the names as sent; others have them translated like
    // file names.
    StrDict *names = (yourType & 0xF) == FST_UNICODE ? static_cast<StrDict *>(client) : client->GetFileNameDict();
    StrPtr *baseName = names->GetVar("baseName");
    StrPtr *theirName = names->GetVar("theirName");
    StrPtr *yourName = names->GetVar("yourName");
    merge->SetNames(baseName, theirName, yourName);
    merge->Open(path, e, client->ContentTranslator(0), client->ContentCharset());

    // The mark must come before the report, which clears a non-fatal error from e.
    if (e->Test())
        merge->SetError();
    client->ReportHandlerError(e);
}

void clientWriteMerge(Client *client, Error *e)
{
    StrPtr *handle = client->GetVar("handle", e);
    StrPtr *data = client->GetVar("data", e);
    StrPtr *bits = client->GetVar("bits");
    if (e->Test()) {
        client->ReportHandlerError(e);
        return;
    }
    ClientMerge *merge = HeldMerge(client, *handle, e);
    // Data that still arrives for a merge that already failed is dropped here without raising a
    // new error.
    if (!merge) {
        client->ReportHandlerError(e);
        return;
    }
    merge->Write(*data, bits, e);
    if (e->Test())
        merge->SetError();
    client->ReportHandlerError(e);
}

// Finishes the streamed merge, resolves it automatically or through the user, and answers with the
// confirm or the decline function. A merge that failed earlier skips the resolve and can only be
// declined.
void clientCloseMerge(Client *client, Error *e)
{
    StrPtr *handleVar = client->GetVar("handle", e);
    if (e->Test()) {
        client->ReportHandlerError(e);
        return;
    }
    const StrBuf handle(*handleVar);
    StrPtr *confirmVar = client->GetVar("mergeConfirm");
    StrPtr *declineVar = client->GetVar("mergeDecline");
    StrPtr *permsVar = client->GetVar("mergePerms");
    StrPtr *autoVar = client->GetVar("mergeAuto");
    // The texts are copied, with an absent variable becoming empty; from here on the pointers are
    // tested only for presence.
    const StrBuf confirm(confirmVar ? *confirmVar : StrPtr());
    const StrBuf decline(declineVar ? *declineVar : StrPtr());
    const StrBuf perms(permsVar ? *permsVar : StrPtr());
    const StrBuf mergeAuto(autoVar ? *autoVar : StrPtr());

    // HeldMerge would hide a failed merge, but this request must still get hold of it to decline
    // and delete it.
    LastChance *held = client->GetHandles()->Get(handle, e);
    ClientMerge *merge = dynamic_cast<ClientMerge *>(held);
    if (e->Test() || !merge) {
        client->ReportHandlerError(e);
        return;
    }
    std::unique_ptr<ClientMerge> owned(merge);  // deleting it frees the handle

    if (!merge->IsError()) {
        merge->Close(e);
        if (e->Test())
            merge->SetError();
    }

    const StrBuf *answer = nullptr;
    if (merge->IsError()) {
        if (declineVar)
            answer = &decline;
    } else if (confirmVar) {
        // One pass is the rule; another follows only when an interactive choice fails and the user
        // has to choose again.
        for (;;) {
            if (permsVar)
                merge->ChmodYours("rw", e);

            int result;
            bool interactive = false;
            if (mergeAuto == "safe")
                result = merge->AutoResolve(CMF_SAFE);
            else if (mergeAuto == "force")
                result = merge->AutoResolve(CMF_FORCE);
            else if (mergeAuto == "auto")
                result = merge->AutoResolve(CMF_AUTO);
            else {
                // Without a ClientUser the result is CMS_QUIT, which falls to the default case
                // below and declines.
                result = client->GetUi() ? client->GetUi()->Resolve(merge, e) : CMS_QUIT;
                interactive = true;
            }

            // Servers below protocol level 11 are told "merged" for an edited result, with the
            // merge digest if there is one.
            if (result == CMS_EDIT && client->GetProtocolLevel() < 11)
                result = CMS_MERGED;
            answer = &confirm;
            switch (result) {
            case CMS_MERGED:
                if (const StrPtr *digest = merge->GetMergeDigest())
                    client->SetVar("digest", *digest);
                client->SetVar("mergeHow", "merged");
                break;
            case CMS_EDIT:
                client->SetVar("mergeHow", "edit");
                break;
            case CMS_THEIRS:
                if (const StrPtr *digest = merge->GetTheirDigest())
                    client->SetVar("digest", *digest);
                client->SetVar("mergeHow", "theirs");
                // Any chunk of yours or in conflict gives "yes", whatever the count of theirs: 0
                // yours, 1 conflict and 3 theirs is "yes", while 0, 0 and 3 is "theirs".
                client->SetVar("force", merge->GetYourChunks() > 0 || merge->GetConflictChunks() > 0 ? "yes"
                                        : merge->GetTheirChunks() > 0                                 ? "theirs"
                                                                                                      : "no");
                break;
            case CMS_YOURS:
                if (const StrPtr *digest = merge->GetYourDigest())
                    client->SetVar("digest", *digest);
                client->SetVar("mergeHow", "yours");
                break;
            default:
                answer = &decline;
                break;
            }

            if (!e->Test())
                merge->Select(result, e);
            // Automatic resolves do not retry, since the same choice would be made again; their
            // errors turn into a decline below.
            if (e->Test() && interactive && answer != &decline) {
                // Shown, and the user chooses again.
                client->RemoveVar("mergeHow");
                client->ReportHandlerError(e);
                continue;
            }
            if (!e->Test() && permsVar)
                merge->Chmod(perms.Text(), e);
            if (e->Test())
                answer = &decline;
            break;
        }
    }

    // An empty function name means the server gets no answer, even when a decline was chosen.
    if (answer && answer->Length())
        client->Confirm(*answer);
    if (e->Test())
        merge->SetError();
    client->ReportHandlerError(e);
}
