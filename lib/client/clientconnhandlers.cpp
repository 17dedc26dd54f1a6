// Connection-level handlers of the client: the server's "protocol" values,
// "release" of a command, the dispatcher's "errorHandler", and server messages
// (client-Message) with the zero-sync hook that follows a saved workspace
// form.
#include "lib/client/clienthandlers.h"

#include "lib/client/client.h"
#include "lib/client/clientscript.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/sys/childprocess.h"

namespace {

// Runs the ZQZEROSYNC command after a workspace form was saved, unless a
// client extension handled it. Each word of the configured command is
// expanded on its own, so a value the server sends stays one argument.
void clientMessageZeroSync(Client *client, Error *e)
{
    StrPtr *zerosync = client->GetVar("zerosync", e);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }

    ClientScriptResult hook;
    if (client->ExtensionsEnabled()) {
        Error he;
        hook = client->GetScripts()->RunHook("zeroSync", zerosync->Text(), client->GetUi(), false, &he);
        if (he.Test())
            client->ReportHandlerError(&he);
    }
    if (hook.status == SCRIPT_FAIL || hook.called > 0)
        return;

    const StrBuf command(client->GetZeroSync());
    if (command == "unset")
        return;

    ArgumentList args;
    ExpandCommandWords(command, client, args);
    if (!args.Count())
        return;

    ChildProcessPipe child;
    child.StartArgs(args, ChildProcess::CPF_HIDE, e);
    if (e->Test())
        return;
    StrBuf output;
    child.FeedAndCollect(StrPtr(), output, e);
}

} // namespace

void clientProtocol(Client *client, Error *e)
{
    (void)e;
    if (StrPtr *xfiles = client->GetVar("xfiles"))
        client->SetXfilesLevel(xfiles->Atoi());

    StrPtr *level = client->GetVar("server2");
    if (!level)
        level = client->GetVar("server");
    if (level)
        client->SetProtocolLevel(level->Atoi());

    if (StrPtr *security = client->GetVar("security"))
        client->SetSecurityLevel(security->Atoi());

    client->SetServerCaseFolding(client->GetVar("nocase") ? 1 : 0);
    client->SetServerUnicode(client->GetVar("unicode") ? 1 : 0);

    StrPtr *extensions = client->GetVar("extensionsEnabled");
    client->SetServerExtensions(extensions ? extensions->Atoi() : 1);

    if (StrPtr *stats = client->GetVar("clientStatsFunc"))
        client->StatsFunc().Set(*stats);
    else
        client->StatsFunc().Reset();
}

void clientRelease(Client *client, Error *e)
{
    (void)e;
    if (client->StatsFunc().Length())
        client->ReportTransferStats();
    client->EndDispatch();
}

void clientErrorHandler(Client *client, Error *e)
{
    e->Set(MsgClient::Fatal);
    client->CountError();
    client->CountFatal();
    ClientUser *ui = client->GetUi();
    if (ui)
        ui->HandleError(e);
    client->ClearPromptMemory();
    client->EndDispatch();
    client->DropConnection(ui);
}

void clientMessage(Client *client, Error *e)
{
    client->ClearPartialStat();
    client->ClearTransDicts();

    Error message;
    ReceivedError(client, message);

    ClientUser *ui = client->GetUi();
    if (message.GetSeverity() >= E_FAILED)
        client->CountError();
    if (ui)
        ui->Message(&message);
    if (message.GetSeverity() >= E_WARN)
        client->ClearPromptMemory();

    if (message.CheckId(MsgCmd::SpecSaved) && client->GetVar("zerosync")) {
        Error zerosync;
        clientMessageZeroSync(client, &zerosync);
        if (zerosync.GetSeverity() >= E_WARN && ui)
            ui->Message(&zerosync);
    }
    (void)e;
}
