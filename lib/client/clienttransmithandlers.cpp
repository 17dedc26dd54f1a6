// client-ReceiveFiles: the server hands the delivery of many files to several
// extra connections. The command's ClientUser may take the work over with a
// ClientTransfer of its own; otherwise a ThreadedTransfer opens the child
// connections, each running "transmit" with the token the server gave.
#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientuser.h"
#include "lib/client/threadedtransfer.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"

#include <memory>

namespace {

// One argument made of an option and its value ("-t" and the token: "-tTOKEN").
void TransmitArg(StrArray &args, const char *option, const StrPtr *value = nullptr)
{
    StrBuf *arg = args.Put();
    arg->Set(option);
    if (value)
        arg->Append(value);
}

} // namespace

void clientReceiveFiles(Client *client, Error *e)
{
    StrPtr *token = client->GetVar("token", e);
    StrPtr *peer = client->GetVar("peer", e);
    StrPtr *blockCount = client->GetVar("blockCount");
    StrPtr *scanSize = client->GetVar("scanSize");
    StrPtr *fileCount = client->GetVar("fileCount");
    StrPtr *fileSize = client->GetVar("fileSize");
    StrPtr *proxyLoad = client->GetVar("proxyload");
    StrPtr *proxyVerbose = client->GetVar("proxyverbose");
    StrPtr *doPublish = client->GetVar("doPublish");
    StrPtr *app = client->GetVar("app");
    StrPtr *clientSend = client->GetVar("clientSend");
    StrPtr *confirm = client->GetVar("confirm");
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }

    // The server names the number of connections; it is kept within what
    // one transfer may open, so a bad value can neither start no thread at
    // all nor an unbounded number of them.
    long long requested = peer->Atoi64();
    int threads = requested < 1 ? 1
                  : requested > ThreadedTransfer::MaxThreads ? ThreadedTransfer::MaxThreads
                                                             : static_cast<int>(requested);
    StrBuf threadText;
    threadText.AppendInt(threads);

    ClientUser *ui = client->GetUi();
    ClientTransfer *transfer = ui->GetTransfer();
    std::unique_ptr<ThreadedTransfer> own;
    if (!transfer) {
        own = std::make_unique<ThreadedTransfer>();
        transfer = own.get();
    }

    StrArray args;
    TransmitArg(args, "-t", token);
    if (blockCount)
        TransmitArg(args, "-b", blockCount);
    if (scanSize)
        TransmitArg(args, "-s", scanSize);
    if (clientSend)
        TransmitArg(args, "-r");
    if (doPublish)
        TransmitArg(args, "-p");
    if (fileCount) {
        TransmitArg(args, "-n", &threadText);
        TransmitArg(args, "-c", fileCount);
        if (fileSize)
            TransmitArg(args, "-z", fileSize);
    }

    StrBufDict protocolVars;
    if (proxyLoad)
        protocolVars.SetVar("proxyload", "");
    if (proxyVerbose)
        protocolVars.SetVar("proxyverbose", "");
    if (app)
        protocolVars.SetVar(StrPtr("app"), *app);

    // The confirm name is read from this message, which the transfer does
    // not change; keep a copy all the same, as the answer rebuilds it.
    const StrBuf confirmName(confirm ? *confirm : StrPtr());

    Error te;
    int failed;
    {
        ClientApi calling(client);
        failed = transfer->Transfer(&calling, ui, "transmit", args, protocolVars, threads, &te);
    }
    own.reset();

    if (failed > 0 || te.Test()) {
        client->CountError();
        if (confirm)
            client->Confirm(confirmName);
    }
}
