// client-DevEdoz: one file operation of a sync handed to the devEdoz agent.
//
// The agent does the operation, fails it, or passes it back ("pass"): the client
// then runs the client function the server named in "passFunc" on the same
// message, as if the server had called it.

#include <string>

#include "lib/client/client.h"
#include "lib/client/clientuser.h"
#include "lib/client/devedozhandler.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuftree.h"
#include "lib/support/strutil.h"

namespace {

// At most this many names in "devEdozResults".
constexpr int MaxResults = 128;

// The client function the server may call under that name, as the client's
// service dispatches it; null for a name it does not serve and for the RPC
// layer's own functions (flush, compress, echo), which are no client functions.
const RpcDispatch *FindClientFunction(Client *client, const StrPtr &function)
{
    const RpcDispatcher *dispatcher = client->GetService() ? client->GetService()->GetDispatcher() : nullptr;
    const RpcDispatch *found = dispatcher ? dispatcher->Find(function) : nullptr;
    for (const RpcDispatch *row = RpcService::Builtins(); found && row && row->name; ++row)
        if (found->function == row->function)
            return nullptr;
    return found;
}

// The acknowledgement of the handled operation: the client's client-Ack.
void Acknowledge(Client *client, Error *e)
{
    if (const RpcDispatch *ack = FindClientFunction(client, StrPtr("client-Ack")))
        ack->function(client, e);
    else
        e->Set(MsgRpc::Unreg) << "client-Ack";
}

// Copies the reply members named in the list back into the answer; a name
// ending in '*' copies the series name0, name1, ... while it lasts.
void CopyNamedResults(Client *client, const StrPtr &list, StrDict &results)
{
    StrBuf names;
    char *words[MaxResults];
    int count = StrUtil::SplitWords(names, list, words, MaxResults, ',');
    for (int i = 0; i < count; ++i) {
        StrPtr name(words[i]);
        if (StrPtr *value = results.GetVar(name)) {
            client->SetVar(name, *value);
            continue;
        }
        if (name.Length() < 2 || name[name.Length() - 1] != '*')
            continue;
        StrPtr base(name.Text(), name.Length() - 1);
        StrVarName scratch;
        for (int x = 0;; ++x) {
            const StrPtr &indexed = scratch.Make(base, x);
            StrPtr *value = results.GetVar(indexed);
            if (!value)
                break;
            client->SetVar(indexed, *value);
        }
    }
}

}  // namespace

void clientDevEdoz(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *operation = client->GetVar("devEdoz", e);
    StrPtr *confirm = client->GetVar("confirm");
    StrPtr *decline = client->GetVar("decline");
    StrPtr *resultNames = client->GetVar("devEdozResults");
    StrPtr *passFunc = client->GetVar("passFunc");

    const RpcDispatch *passRow = nullptr;
    if (passFunc && !e->Test()) {
        passRow = FindClientFunction(client, *passFunc);
        if (!passRow)
            e->Set(MsgRpc::Unreg) << *passFunc;
    }
    if (e->Test())
        return;

    ClientDevEdozHandler *handler = ClientDevEdozHandler::Get(client, e);
    if (e->Test())
        return;

    if (!handler) {
        client->SetVar("status", "unset");
        if (decline)
            client->Confirm(*decline);
        else if (confirm)
            client->Confirm(*confirm);
        return;
    }

    // The variables read above point into the received message, which stays
    // until the next one arrives; the operation is kept for the message below.
    StrBuf op(*operation);
    StrPtr *pathVar = client->GetVar("path");
    if (!pathVar)
        pathVar = client->GetVar("depotFile");
    if (!pathVar)
        pathVar = client->GetVar("clientRoot");
    const StrBuf file(pathVar ? *pathVar : op);
    StrBufTree results;
    bool pass = false;
    const int shownBefore = handler->MessagesShown();
    int outcome = handler->Request(e, resultNames ? &results : nullptr, &pass);

    if (outcome == -1 || (outcome != 0 && op == "check")) {
        // No agent to hand the files to: it could not be started or
        // opened, or it refused the sync's opening check. The error stays
        // in e, so that the connection ends here, before the server sends a
        // file the client would write itself: a workspace kept as
        // placeholders must not get ordinary files recorded as had. Nothing
        // of this sync is done, and the same sync once the agent answers
        // hands every file over.
        if (!e->Test())
            e->Set(MsgClient::DevEdozFailed) << op << file << outcome;
        return;
    }

    if (outcome != 0 || e->Test()) {
        // The operation was not done: the command has failed, and says so
        // even when the agent gave no reason. No answer goes back for a failed
        // request. No "status" is left pending either: it would ride along
        // with the next message the client sends and mark a later file as
        // failed.
        if (!e->Test()) {
            if (handler->MessagesShown() == shownBefore)
                e->Set(MsgClient::DevEdozFailed) << op << file << outcome;
            else
                client->CountError();
        }
        client->ReportHandlerError(e);
        return;
    }

    if (pass) {
        if (passRow) {
            passRow->function(client, e);
            return;
        }
        e->Set(MsgClient::DevEdozPassthrough) << op;
        client->ReportHandlerError(e);
        client->SetVar("status", "fail");
        if (confirm)
            Acknowledge(client, e);
        return;
    }

    if (resultNames)
        CopyNamedResults(client, *resultNames, results);
    client->SetVar("status", "pass");
    if (confirm)
        Acknowledge(client, e);
}
