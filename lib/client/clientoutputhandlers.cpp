// The server's output to the user during a command: error, info, text and
// binary output, tagged records, legacy errors, pauses, forms to edit, input
// data, server-driven progress, keep-alive pings and web addresses.
//
// Texts meant for people are read through the output dictionary, so that a
// Unicode server's UTF-8 reaches the ClientUser in the client's charset; bytes
// the server marks untranslated are passed on as they came.
#include "lib/client/clienthandlers.h"

#include "lib/client/client.h"
#include "lib/client/clienthandles.h"
#include "lib/client/clientprogress.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuftree.h"
#include "lib/sys/filesys.h"

#include <cstring>
#include <memory>

namespace {

// The longest keep-alive payload a ping asks for.
constexpr int64_t MaxPingPayload = 1000000;

// Output and prompt handlers start from a clean slate: a tagged record still
// being assembled is dropped, and the translating dictionaries forget the
// previous message.
void StartOutput(Client *client)
{
    client->ClearPartialStat();
    client->ClearTransDicts();
}

// A non-fatal error of a handler is shown and the command goes on; a fatal one
// stays in e and ends the command. True when the handler is to stop.
bool StopOnError(Client *client, Error *e)
{
    if (!e->Test())
        return false;
    if (!e->IsFatal())
        client->ReportHandlerError(e);
    return true;
}

// The ProgressHandle stored under name, without counting a failure for a slot
// whose object has gone.
ProgressHandle *FindProgressHandle(Client *client, const StrPtr &name)
{
    Handle *slot = client->GetHandles()->Find(name, nullptr);
    return slot ? dynamic_cast<ProgressHandle *>(slot->object) : nullptr;
}

} // namespace

void clientOutputError(Client *client, Error *e)
{
    StartOutput(client);
    StrPtr *data = client->GetOutputDict()->GetVar("data", e);
    const bool warning = client->GetVar("warning") != nullptr;
    if (StopOnError(client, e))
        return;
    if (!warning)
        client->CountError();
    if (ClientUser *ui = client->GetUi())
        ui->ForwardError(data->Text());
}

void clientOutputInfo(Client *client, Error *e)
{
    StartOutput(client);
    StrPtr *data = client->GetOutputDict()->GetVar("data", e);
    StrPtr *level = client->GetVar("level");
    if (StopOnError(client, e))
        return;
    const char levelChar = level && level->Length() ? level->Text()[0] : '0';
    if (ClientUser *ui = client->GetUi())
        ui->ForwardInfo(levelChar, data->Text());
}

void clientOutputText(Client *client, Error *e)
{
    StartOutput(client);
    StrPtr *trans = client->GetVar("trans");
    StrDict *source = trans && *trans == "no" ? static_cast<StrDict *>(client) : client->GetOutputDict();
    StrPtr *data = source->GetVar("data", e);
    if (StopOnError(client, e))
        return;
    if (ClientUser *ui = client->GetUi())
        ui->ForwardText(data->Text(), data->Length());
}

void clientOutputBinary(Client *client, Error *e)
{
    client->ClearPartialStat();
    StrPtr *data = client->GetVar("data", e);
    if (e->Test())
        return;
    if (ClientUser *ui = client->GetUi())
        ui->ForwardBinary(data->Text(), data->Length());
}

void clientErrorPause(Client *client, Error *e)
{
    StartOutput(client);
    StrPtr *data = client->GetOutputDict()->GetVar("data", e);
    if (e->Test())
        return;
    // The text is copied: the pause may run other lookups on the dictionary.
    const StrBuf text(*data);
    if (ClientUser *ui = client->GetUi())
        ui->ErrorPause(text.Text(), e);
}

void clientFstatInfo(Client *client, Error *e)
{
    (void)e;
    client->ClearTransDicts();
    client->AccumulateStat(client->GetOutputDict());
    if (ClientUser *ui = client->GetUi())
        ui->OutputStat(client->GetPartialStat());
    client->ClearPartialStat();
}

void clientFstatPartial(Client *client, Error *e)
{
    (void)e;
    client->ClearTransDicts();
    client->AccumulateStat(client->GetOutputDict());
    ClientUser *ui = client->GetUi();
    if (ui && ui->OutputStatPartial(client->GetPartialStat()))
        client->ClearPartialStat();
}

void clientHandleError(Client *client, Error *e)
{
    StartOutput(client);
    StrPtr *data = client->GetOutputDict()->GetVar("data", e);
    if (StopOnError(client, e))
        return;

    // The server's error is shown, not left in e: it is the command's
    // outcome, not a failure of this client.
    Error reported;
    reported.UnmarshalText(*data);
    if (reported.GetSeverity() >= E_FAILED)
        client->CountError();
    if (ClientUser *ui = client->GetUi())
        ui->HandleError(&reported);
    client->ClearPromptMemory();
}

void clientInputData(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *confirm = client->GetVar("confirm", e);
    if (e->Test())
        return;
    const StrBuf function(*confirm);

    StrBuf data;
    if (ClientUser *ui = client->GetUi())
        ui->InputData(&data, e);
    // The input may be a form with a password in it: traces do not show it.
    client->HideValues();
    client->GetOutputDict()->SetVar("data", data);
    client->Confirm(function);
}

void clientEditData(Client *client, Error *e)
{
    StrPtr *dataVar = client->GetVar("data", e);
    StrPtr *confirmVar = client->GetVar("confirm");
    StrPtr *declineVar = client->GetVar("decline");
    const bool compare = client->GetVar("compare") != nullptr;
    if (e->Test())
        return;
    const StrBuf data(*dataVar);
    const StrBuf confirm(confirmVar ? *confirmVar : StrPtr());
    const StrBuf decline(declineVar ? *declineVar : StrPtr());

    StrBuf edited;
    ClientUser *ui = client->GetUi();
    std::unique_ptr<FileSys> form(ui ? ui->File(FST_UNICODE) : FileSys::Create(FST_UNICODE));
    if (!form) {
        e->Set(MsgClient::ErrorOpeningFile);
    } else {
        form->contentCharSet = client->ContentCharset();
        form->SetDeleteOnClose();
        form->MakeTempNameInTempDir();
        if (confirmVar)
            form->perms = FPM_RWO;

        // The form travels in UTF-8 or the server's charset; the user edits
        // it in the dialog charset.
        form->SetTranslator(client->GetDialogCvt());
        form->WriteAll(data, e);
        if (!e->Test() && ui)
            ui->Edit(form.get(), e);
        if (!e->Test()) {
            form->SetTranslator(client->GetDialogCvtReverse());
            form->ReadAll(&edited, e);
        }
        form.reset();
    }

    const StrBuf &function = e->Test() ? decline : confirm;
    if (function.Length()) {
        if (compare)
            client->SetVar("compare", edited == data ? "same" : "diff");
        client->SetVar("data", edited);
        client->Confirm(function);
    }

    client->ReportHandlerError(e);
}

void clientProgress(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *handleVar = client->GetVar("handle", e);
    if (e->Test())
        return;
    const StrBuf name(*handleVar);

    ProgressHandle *handle = FindProgressHandle(client, name);
    ClientProgress *progress = handle ? handle->GetProgress() : nullptr;
    if (!handle) {
        StrPtr *type = client->GetVar("type", e);
        if (e->Test())
            return;
        ClientUser *ui = client->GetUi();
        progress = ui ? ui->CreateProgress(type->Atoi()) : nullptr;
        if (!progress)
            return;
    }

    if (StrPtr *desc = client->GetOutputDict()->GetVar("desc")) {
        const StrBuf text(*desc);
        StrPtr *units = client->GetVar("units");
        progress->Description(text, units ? units->Atoi() : 0);
    }
    if (StrPtr *total = client->GetVar("total"))
        progress->Total(total->Atoi());
    if (StrPtr *update = client->GetVar("update"))
        progress->Update(update->Atoi());

    if (StrPtr *done = client->GetVar("done")) {
        progress->Done(done->Atoi() ? ClientProgress::CPD_FAILDONE : ClientProgress::CPD_DONE);
        if (handle)
            delete handle;  // deletes the indicator and clears the slot
        else
            delete progress;
        return;
    }

    if (!handle) {
        handle = new ProgressHandle(progress);
        client->GetHandles()->Install(name, handle, e);
        if (e->Test())
            delete handle;
    }
}

void clientPing(Client *client, Error *e)
{
    (void)e;
    // The reply carries only what the server asked to have back, not the
    // whole message.
    static const char *const echoed[] = { "fileSize", "value", "blockCount", "token", "tag", "time" };
    StrBuf values[sizeof echoed / sizeof *echoed];
    bool present[sizeof echoed / sizeof *echoed] = {};
    for (size_t i = 0; i < sizeof echoed / sizeof *echoed; ++i) {
        if (StrPtr *v = client->GetVar(echoed[i])) {
            values[i].Set(*v);
            present[i] = true;
        }
    }

    if (present[0]) {
        // The payload the server asks for, within 0 and the largest a ping may
        // carry: a negative or oversized request cannot make the client
        // allocate or send more.
        int64_t size = values[0].Atoi64();
        if (size < 0)
            size = 0;
        if (size > MaxPingPayload)
            size = MaxPingPayload;
        StrBuf desc;
        std::memset(desc.Alloc(static_cast<int>(size)), 'b', static_cast<size_t>(size));
        desc.Terminate();
        client->SetVar("desc", desc);
    }
    for (size_t i = 0; i < sizeof echoed / sizeof *echoed; ++i)
        if (present[i])
            client->SetVar(echoed[i], values[i]);
    client->Invoke("dm-Ping");
}

void clientOpenUrl(Client *client, Error *e)
{
    StrPtr *urlVar = client->GetVar("url", e);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }
    const StrBuf url(*urlVar);

    // Only web addresses are opened: anything else could name a program or
    // a file for the shell to run.
    if (StrPtr("http://").CaseCompareN(url) && StrPtr("https://").CaseCompareN(url))
        e->Set(MsgClient::BadUrlProtocol);
    else if (ClientUser *ui = client->GetUi())
        ui->HandleUrl(&url);

    if (e->Test() && !e->IsFatal())
        client->ReportHandlerError(e);
}
