// The client's end of the devEdoz hand-off.

#include "lib/client/devedozhandler.h"

#include <cstring>

#include "lib/client/client.h"
#include "lib/client/clientuser.h"
#include "lib/client/devedozjson.h"
#include "lib/client/devedozpipe.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuftree.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"

namespace {

const char HandleName[] = "devEdozHandle";

// At most this many names in "devEdozVars".
constexpr int MaxSelected = 128;

// RPC bookkeeping that never goes to the agent.
bool Skipped(const StrPtr &name)
{
    // Besides these fixed names, anything ending in "Rec" or "Rec2" is dropped, so "checkRec"
    // stays behind while "Record" passes.
    static const char *const fixed[] = {"func", "func2", "state", "handle", "decline", "confirm", "message",
                                        "message2"};
    for (const char *f : fixed)
        if (name == f)
            return true;
    return name.EndsWith("Rec", 3) || name.EndsWith("Rec2", 4);
}

}  // namespace

ClientDevEdozHandler::ClientDevEdozHandler(Client *client) : client(client) {}

ClientDevEdozHandler::~ClientDevEdozHandler() = default;  // the agent closes itself

// Reuses the handler already installed under the handle name, so one agent can serve successive
// requests. A null result with e clear means the setting is "unset"; callers must test e as well
// as the pointer.
ClientDevEdozHandler *ClientDevEdozHandler::Get(Client *client, Error *e)
{
    HandleTable *handles = client->GetHandles();
    StrPtr name(HandleName);
    if (handles->Find(name, nullptr)) {
        if (LastChance *held = handles->Get(name, nullptr))
            if (auto *handler = dynamic_cast<ClientDevEdozHandler *>(held))
                return handler;
    }
    if (client->GetDevEdoz() == "unset")
        return nullptr;
    auto *handler = new ClientDevEdozHandler(client);
    handles->Install(name, handler, e);
    // The table did not take the handler, so it is still ours to delete.
    if (e->Test()) {
        delete handler;
        return nullptr;
    }
    return handler;
}

void ClientDevEdozHandler::CollectVars(StrDict &out)
{
    StrBuf names;
    char *selected[MaxSelected];
    int count = -1;  // no selection: every variable
    if (StrPtr *list = client->GetVar("devEdozVars"))
        count = StrUtil::SplitWords(names, *list, selected, MaxSelected, ',');

    StrPtr var, val;
    for (int i = 0; client->GetVar(i, var, val); ++i) {
        if (Skipped(var))
            continue;
        // At -1 this test is skipped and the variable passes; with a list such as "a,b" it must
        // equal one of the words exactly.
        if (count >= 0) {
            bool named = false;
            for (int k = 0; k < count && !named; ++k)
                named = var == selected[k];
            if (!named)
                continue;
        }
        out.SetVar(var, val);
    }

    // Set after the filter, so a selection in devEdozVars cannot leave these four out.
    out.SetVar("port", client->GetPort());
    out.SetVar("client", client->GetClient());
    out.SetVar("user", client->GetUser());
    out.SetVar("server", client->GetServerLevel());
}

void ClientDevEdozHandler::Start(Error *e)
{
    StrBufDict vars;
    CollectVars(vars);
    // These two serve %name% references in the agent's command line; Request collects its own
    // variables, so they are not added to the JSON line.
    vars.SetVar("ZQPORT", client->GetPort());
    vars.SetVar("ZQCLIENT", client->GetClient());
    agent.Start(client->GetDevEdoz(), &vars, e);
}

int ClientDevEdozHandler::Close(Error *e)
{
    return agent.Close(e);
}

int ClientDevEdozHandler::IsAlive()
{
    return agent.IsAlive();
}

// Reads one reply line for the request just sent. An error already in e, such as a failed send,
// does not stop the read, but it withholds the results and turns a zero outcome into 1.
int ClientDevEdozHandler::Exchange(const StrPtr &op, StrDict *results, bool *pass, Error *e)
{
    StrBuf reply;
    if (!agent.ReceiveLine(reply, e)) {
        // An agent that ends without answering has not done the operation,
        // whatever its exit code says.
        int outcome = Close(e);
        // Exit code 0 becomes 1 here, while 3 stays 3.
        return outcome == 0 ? 1 : outcome;
    }
    bool failedBefore = e->Test();
    int outcome = DevEdozReply::Classify(reply, op, failedBefore ? nullptr : results, pass, e);
    if (failedBefore && outcome == 0)
        outcome = 1;
    agent.ClearReadAhead();
    if (!e->Test() && outcome == 0 && op == "check") {
        if (StrPtr *root = client->GetVar("clientRoot"))
            clientRoot.Set(*root);
    }
    return outcome;
}

// Returns -1 with e still set when the operation variable is missing or the agent cannot be
// started. Later errors are shown through the ClientUser, if there is one, and cleared, so from
// then on only the outcome tells the caller of a failure.
int ClientDevEdozHandler::Request(Error *e, StrDict *results, bool *pass)
{
    if (results)
        results->Clear();
    if (pass)
        *pass = false;

    StrPtr *operation = client->GetVar("devEdoz", e);
    StrBuf op;
    if (operation)
        op.Set(*operation);
    if (!e->Test() && !IsAlive())
        Start(e);
    if (e->Test())
        return -1;

    StrBufDict vars;
    CollectVars(vars);
    StrBuf line;
    DevEdozJson::WriteRequest(&vars, line);

    int outcome = 1;
    // Send adds a line feed, hence the extra 1: a line of MaxMessage - 1 bytes still fits, while
    // one of MaxMessage bytes is refused and outcome stays 1.
    if (agent.IsPipe() && line.Length() + 1 > DevEdozPipe::MaxMessage) {
        // The pipe's reader takes one message of a bounded size and drops the
        // connection on a longer one without an answer: say why instead.
        StrPtr *file = vars.GetVar("path");
        if (!file)
            file = vars.GetVar("depotFile");
        e->Set(MsgClient::DevEdozTooLarge) << (file ? *file : op) << (line.Length() + 1)
                                           << DevEdozPipe::MaxMessage;
    } else {
        agent.Send(line, e);
        outcome = Exchange(op, results, pass, e);
    }

    if (e->Test()) {
        if (ClientUser *ui = client->GetUi()) {
            ui->Message(e);
            ++messagesShown;
        }
        e->Clear();
    }
    return outcome;
}

// Returns 1 when the server has been answered or the handler could not be installed (e is then
// set), and 0 when the caller must check the file itself.
int clientReconcileEditDevEdoz(Client *client, const StrPtr &confirm, const StrPtr &typeName, Error *e)
{
    if (!client->GetVar("devEdoz"))
        return 0;
    ClientDevEdozHandler *handler = ClientDevEdozHandler::Get(client, e);
    if (e->Test())
        return 1;
    if (!handler)
        return 0;

    StrBufTree results;
    int outcome = handler->Request(e, &results, nullptr);
    if (e->Test()) {
        // The agent could not be asked: the caller checks the file itself.
        client->ReportHandlerError(e);
        return 0;
    }
    return AnswerAgentFileCheck(client, outcome == 0 ? results.GetVar("checkFile") : nullptr, confirm, typeName)
               ? 1
               : 0;
}

bool AnswerAgentFileCheck(Client *client, const StrPtr *answer, const StrPtr &confirm, const StrPtr &typeName)
{
    // A plain "exists" is handled like no answer: nothing is confirmed and the check is left to
    // the caller.
    if (!answer || *answer == "exists")
        return false;
    // The default for words not listed below: "same" goes out as "same", but "edited" would go out
    // as "exists".
    const char *status = "exists";
    if (*answer == "same" || *answer == "missing" || *answer == "virtual")
        status = answer->Text();
    client->SetVar("type", typeName);
    client->SetVar("status", status);
    client->Confirm(confirm);
    return true;
}
