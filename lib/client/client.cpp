// The Client's construction and its command lifecycle: Init, RunTag, WaitTag,
// Run, Final, and what handlers use to answer the server.
#include "lib/client/client.h"
#include "lib/client/clientcommits.h"

#include "lib/client/clientfile.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clienthandles.h"
#include "lib/client/clientscript.h"
#include "lib/client/clientuser.h"
#include "lib/client/clientusernull.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/i18n/transdict.h"
#include "lib/map/maptable.h"
#include "lib/support/interrupt.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuftree.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/ignore.h"

#include <cstring>

namespace {

// The library's identification, also the default program name.
const char libraryIdent[] = "ZQAPI/RID64/2026.1/3062361";

} // namespace

// Both dictionaries start out as the client itself, which stands for "no translation".
// GetOutputTransDict and DoSetVar test for exactly that. The charset starts as pending, so the
// first Init has to settle it.
Client::Client(EnvironmentStore *env)
    : Rpc(&clientService),
      dialogCvt(nullptr),
      dialogCvtReverse(nullptr),
      cvtCache(new CharSetCvtCache),
      outputDict(this),
      fileNameDict(this),
      partialStat(nullptr),
      charsetPending(1),
      translating(0),
      contentCharset(0),
      outputCharset(0),
      xfiles(-1),
      nocase(0),
      security(0),
      unicode(0),
      extensionsLevel(0),
      lastRecvTime(0),
      ring{ nullptr, nullptr, nullptr, nullptr },
      head(0),
      tail(0),
      dispatchedOnce(0),
      dropTold(nullptr),
      trustChecked(0),
      firstRunDone(0),
      chunkingAnnounced(0),
      errorCount(0),
      fatalCount(0),
      args(new StrArray),
      ident(libraryIdent),
      enviro(env),
      ownEnviro(false),
      ignore(new Ignore),
      isFinal(0),
      connected(0),
      extensionsEnabled(0),
      scripts(nullptr),
      systemIgnore(nullptr),
      systemIgnoreGeneration(0)
{
    // Without a store from the caller the client makes its own and loads the configuration for the
    // current directory. ownEnviro records who has to delete it.
    if (!enviro) {
        enviro = new EnvironmentStore;
        ownEnviro = true;
        enviro->LoadConfig(GetCwd(), false);
    }

    clientService.AddTable(ClientHandlerTable());

    clientService.SetProtocol("cmpfile", "");
    clientService.SetProtocol("devEdoz", "");
    clientService.SetProtocol("calculateDigest", "");
    clientService.SetProtocol("client", "100");

    // Created last, because it is handed this client and should find the environment and the
    // service set up.
    scripts = ClientScript::Create(this);
}

Client::~Client()
{
    // The connection goes first: it may still flush through the service.
    Disconnect();
    delete commits;
    RemoveTrans();
    delete cvtCache;
    delete partialStat;
    delete ignore;
    delete args;
    delete scripts;
    delete systemIgnore;
    // A store passed to the constructor stays the caller's.
    if (ownEnviro)
        delete enviro;
}

// A value set directly replaces one that went through the translating dictionary. The name is
// removed there first, so that the two do not stand side by side.
void Client::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    if (outputDict != this)
        outputDict->RemoveVar(var);
    Rpc::DoSetVar(var, val);
}

// --- Lifecycle ------------------------------------------------------------------

void Client::Init(Error *e)
{
    // Resetting these lets a client be used again after Final. charsetPending and trustChecked are
    // not reset, so what an earlier connection settled still holds.
    isFinal = 0;
    errorCount = 0;
    firstRunDone = 0;
    dropTold = nullptr;

    if (charsetPending) {
        const StrPtr &charset = GetCharset();
        // With no charset configured the flag stays set, which leads to the discovery command
        // further down.
        if (charset.Length()) {
            charsetPending = 0;
            int id = CharSetApi::Lookup(charset.Text());
            if (id >= 0)
                SetTrans(id, -2, -2, -2);
            else
                e->Set(MsgClient::UnknownCharset) << charset;
        }
    }

    // The flag keeps a second Init from announcing this again. It has to happen before the
    // connection is made and the handshake runs.
    if (Tunables::Get(TUNE_NET_DELTA_TRANSFER_MINSIZE) != 0 && !chunkingAnnounced) {
        chunkingAnnounced = 1;
        clientService.SetProtocol("chunking", "");
    }

    if (!e->Test()) {
        clientService.SetEndpoint(GetPort(), e);
        if (!e->Test())
            Connect(e);
    }
    if (e->Test()) {
        e->Set(MsgClient::Connect);
        return;
    }

    connected = 1;
    // Connecting discards variables set before it; the program's version
    // still goes with the first command.
    if (settings[S_VERSION].Length())
        SetVar("version", settings[S_VERSION]);
    DoHandshake(e);
    if (e->Test())
        return;

    if (!charsetPending && !(extensionsEnabled && scripts->HasDirs()))
        return;

    // Discovery: a silent command whose answers settle the charset and
    // whether scripts may load. No hooks run for it.
    {
        ClientUserNULL discoverUi(e);
        // RunTag waits for the first command on a connection. Putting this flag back afterwards
        // means the first real command is still waited for, as if discovery had never run.
        int savedDispatched = dispatchedOnce;
        unsigned char savedExtensions = extensionsEnabled;
        dispatchedOnce = 0;
        extensionsEnabled = 0;
        RunTag("discover", &discoverUi);
        WaitTag(nullptr);
        dispatchedOnce = savedDispatched;
        extensionsEnabled = savedExtensions;
    }

    // Servers without "discover" say so; that is no failure. A trust problem
    // is reported again by the first real command.
    bool trustProblem = false;
    // The error count goes back to 0 as well, or Final would return 1 for a session in which
    // nothing went wrong.
    if (e->CheckIds(MsgCmd::UnknownCommand)) {
        e->Clear();
        errorCount = 0;
    }
    if (e->CheckIds(MsgRpc::HostKeyMismatch) || e->CheckIds(MsgRpc::HostKeyUnknown) ||
        e->CheckIds(MsgRpc::SslCertBad) || e->CheckIds(MsgRpc::SslCertBadChain)) {
        e->Clear();
        errorCount = 0;
        trustProblem = true;
    }

    // After a trust problem neither scripts nor charset are settled. charsetPending stays set in
    // that case, so a later Init can try again.
    if (!e->Test() && !trustProblem) {
        if (extensionsEnabled && extensionsLevel)
            scripts->LoadScripts(true, e);
        if (charsetPending) {
            const char *name = unicode ? "auto" : "none";
            settings[S_CHARSET].Set(name);
            if (settings[S_CHARSETVAR].Length())
                enviro->Set(settings[S_CHARSETVAR].Text(), name, e);
            // The detected charset holds even when it cannot be saved.
            e->Clear();
            errorCount = 0;
            charsetPending = 0;
            int id = CharSetApi::Lookup(name);
            if (id >= 0)
                SetTrans(id, -2, -2, -2);
            else
                e->Set(MsgClient::UnknownCharset) << name;
        }
    }

    // Ends the session much as Final does. RunTag then refuses further commands until another Init
    // succeeds.
    if (e->Test()) {
        isFinal = 1;
        connected = 0;
        InvokeRelease2();
        Disconnect();
    }
}

// Misuse is counted even when there is no ClientUser to tell, so it still shows in the result of
// Final.
void Client::ProgrammingError(ClientUser *ui, const char *what)
{
    Error e;
    e.Set(MsgClient::ProgrammingError) << what;
    if (ui)
        ui->HandleError(&e);
    ++errorCount;
}

// Sends one command and puts its ClientUser in the ring without waiting for the answer, except for
// the first command or when the ring is full. Refusals and failures are told to the ClientUser and
// counted, since nothing is returned.
void Client::RunTag(const char *command, ClientUser *ui)
{
    if (isFinal || !connected) {
        ProgrammingError(ui, isFinal ? "RunTag() after Final()" : "RunTag() before Init()");
        return;
    }
    // Every handler reports to the command's ClientUser: a command without
    // one cannot run.
    if (!ui) {
        ProgrammingError(nullptr, "RunTag() without a ClientUser");
        return;
    }

    // These go out once per Init, ahead of the first command. The host is left out when an init
    // root is set.
    if (!firstRunDone) {
        firstRunDone = 1;
        if (!GetInitRoot().Length())
            SetProtocolVar(StrPtr("host"), GetHost());
        SetProtocolVar(StrPtr("port"), GetPort());
    }

    // The slot is filled before tail moves. With nothing else in flight, head equals tail, so
    // GetUi already finds this ClientUser while the command is being prepared.
    ring[tail] = ui;
    ui->SetClient(this);
    ui->SetEnviro(enviro);
    if (outputCharset)
        ui->SetOutputCharset(outputCharset);

    // Handled here on the client and never queued: tail stays where it is, so WaitTag does not
    // wait for it. It comes before the trust check because it must work while that check still
    // fails.
    if (command && !std::strcmp(command, "trust")) {
        Error te;
        TakeRecvBuffer(&te);
        if (!te.Test())
            RunTrust(ui, &te);
        if (te.Test())
            ui->Message(&te);
        // A trust command that failed must not end as a success.
        if (te.GetSeverity() >= E_FAILED)
            ++errorCount;
        return;
    }

    // Set only after the check has passed, so each command repeats it until then. Anything from a
    // warning upwards stops the command and discards its variables.
    if (!trustChecked) {
        Error te;
        CheckServerTrust(&te, GetTrustFile());
        if (te.GetSeverity() >= E_WARN) {
            if (te.CheckIds(MsgRpc::HostKeyUnknown) || te.CheckIds(MsgRpc::HostKeyMismatch))
                te << "zq trust";
            ui->Message(&te);
            ++errorCount;
            Rpc::DoClear();
            return;
        }
        trustChecked = 1;
    }

    SetVar("prog", GetProg());
    StrBuf function("user-");
    // The command name becomes the remote function: "info" calls "user-info", and a null command
    // calls "user-help".
    function.Append(command ? command : "help");

    SetUserVars();

    Error he;
    ClientScriptResult result;
    if (extensionsEnabled)
        result = scripts->RunHook("preCommand", command, ui, false, &he);

    if (!he.Test() && result.status != SCRIPT_FAIL) {
        if (result.status == SCRIPT_REPLACE) {
            // The hook did the command's work: nothing is sent.
            Rpc::DoClear();
            return;
        }

        Invoke(function.Text());

        // head equal to tail means an empty ring, so one slot must stay free. With a RingSize of
        // 4, head 0 and tail 3, next is 0: the oldest command is finished first, head becomes 1,
        // and only then does tail move to 0.
        int next = (tail + 1) % RingSize;
        if (next == head)
            WaitTag(ring[head]);
        tail = next;
        // Until something has been dispatched, commands are not overlapped: the first one is run
        // to its end here.
        if (!dispatchedOnce)
            WaitTag(nullptr);

        // Starts from a fresh result, so that the outcome of the first hook is not read as that of
        // the second.
        result = ClientScriptResult();
        if (extensionsEnabled)
            result = scripts->RunHook("postCommand", command, ui, true, &he);
        if (!he.Test() && result.status != SCRIPT_FAIL)
            return;
    } else {
        // A rejected command's variables must not travel with the next one.
        Rpc::DoClear();
    }

    // Reached when either hook fails. After a failed "postCommand" hook the command itself has
    // already been sent, yet it still counts as an error.
    ++errorCount;
    ++fatalCount;
    if (he.GetSeverity() != E_EMPTY)
        ui->Message(&he);
}

// A receive error is final at once. A send error counts only when nothing is outstanding, so that
// answers already on their way can still be read.
bool Client::ConnectionFailed()
{
    if (GetRecvError()->Test())
        return true;
    return GetSendError()->Test() && GetOutstanding() == 0;
}

// Finishes commands from the oldest on, up to and including the one that belongs to ui. With null
// no entry matches, so the whole ring is drained. After a lost connection the loop goes on, and
// the remaining commands get their error and their Finished() call too.
void Client::WaitTag(ClientUser *ui)
{
    if (isFinal) {
        ProgrammingError(ui, "WaitTag() after Final()");
        return;
    }

    while (head != tail) {
        Dispatch();
        dispatchedOnce = 1;
        ClientUser *finished = ring[head];
        if (ConnectionFailed()) {
            // What was being received can no longer arrive.
            DropTransfers();
            // A command cut off by the connection has failed, whether or not
            // it is told (an interrupt was the user's own doing).
            if (finished != dropTold) {
                ++errorCount;
                Error *failure = GetSendError()->Test() ? GetSendError() : GetRecvError();
                if (!failure->CheckId(MsgRpc::Break))
                    finished->Message(failure);
            }
        }
        if (finished == dropTold)
            dropTold = nullptr;
        finished->Finished();
        // The caller may delete a finished ClientUser at once.
        ring[head] = nullptr;
        // The slot is released before the comparison with ui, so the ring is consistent whether
        // the loop ends here or goes on.
        head = (head + 1) % RingSize;
        if (finished == ui)
            break;
    }
}

void Client::Run(const char *command, ClientUser *ui)
{
    // Checked here although RunTag and WaitTag check it too: otherwise one wrong call would be
    // reported and counted twice.
    if (isFinal) {
        ProgrammingError(ui, "Run() after Final()");
        return;
    }
    if (command && !std::strcmp(command, "sync")) {
        // A sync being sent is not interrupted halfway: an interrupt is only
        // recorded meanwhile.
        InterruptRegistry::Instance().Hold();
        RunTag(command, ui);
        InterruptRegistry::Instance().Release();
    } else {
        RunTag(command, ui);
    }
    // Waits for everything in the ring, including commands started earlier with RunTag.
    WaitTag(nullptr);
}

// Returns 1 or 0, not a number of errors: an errorCount of 3 still gives 1. A connection error is
// copied into e only when e is empty, and a send error goes before a receive error.
int Client::Final(Error *e)
{
    isFinal = 1;
    connected = 0;
    InvokeRelease2();
    Disconnect();
    DropTransfers();

    if (!e->Test()) {
        if (GetSendError()->Test())
            *e = *GetSendError();
        else if (GetRecvError()->Test())
            *e = *GetRecvError();
    }
    return e->Test() || errorCount ? 1 : 0;
}

// --- For handlers -------------------------------------------------------------------

ClientUser *Client::GetUi() const
{
    // The oldest unfinished command, which is the one whose answers are being dispatched.
    return ring[head];
}

TransDict *Client::GetOutputTransDict() const
{
    return outputDict == this ? nullptr : static_cast<TransDict *>(outputDict);
}

// Answers the server by calling the function it named, with the variables of the received message
// copied back. Below protocol level 6 the user variables are sent again as well.
void Client::Confirm(const StrPtr &function)
{
    // The name may point into the received message, which CopyVars reads.
    const StrBuf name(function);
    if (GetProtocolLevel() < 6)
        SetUserVars();
    CopyVars();
    Invoke(name.Text());
}

// Packs the message's variables into one buffer for ConfirmLater, as pairs of length and bytes for
// name and value. "path" with the value "a/b" takes 4 + 4 + 4 + 3 = 15 bytes. "func" and "data"
// are left out.
void Client::KeepVarsForLater(StrBuf &kept)
{
    kept.Clear();
    StrPtr var, val;
    for (int i = 0; GetVar(i, var, val); ++i) {
        if (var == "func" || var == "data")
            continue;
        for (const StrPtr *part : { &var, &val }) {
            const uint32_t n = part->ULength();
            // The lengths are copied bytewise because they follow text of any size and may not be
            // aligned. Host byte order is enough, since ConfirmLater reads them with the same
            // code.
            std::memcpy(kept.Alloc(static_cast<int>(sizeof n)), &n, sizeof n);
            std::memcpy(kept.Alloc(static_cast<int>(n)), part->Text(), n);
        }
    }
}

// The delayed form of Confirm, used when the message itself is gone. kept must be exactly what
// KeepVarsForLater wrote, because the loop finds each part by the stored lengths. A syncTime of 0
// sends no such variable.
void Client::ConfirmLater(const StrPtr &function, int64_t syncTime, const StrPtr &kept)
{
    const StrBuf name(function);
    if (syncTime)
        SetVar("syncTime", static_cast<long long>(syncTime));
    if (GetProtocolLevel() < 6)
        SetUserVars();
    // As CopyVars: straight into the message, the output dictionary untouched.
    const char *p = kept.Text();
    const char *end = p + kept.Length();
    while (p < end) {
        StrPtr parts[2];
        for (StrPtr &part : parts) {
            uint32_t n;
            std::memcpy(&n, p, sizeof n);
            p += sizeof n;
            // The parts point into kept and are not copies, so kept has to stay unchanged until
            // the loop is done.
            part.Set(const_cast<char *>(p), static_cast<int>(n));
            p += n;
        }
        Rpc::DoSetVar(parts[0], parts[1]);
    }
    InvokeWithoutWait(name.Text());
}

ReceivedFileCommits *Client::Commits()
{
    if (!commits)
        commits = new ReceivedFileCommits;
    return commits;
}

void Client::FinishCommits()
{
    if (commits && !commits->Empty())
        commits->FinishAll(this);
}

// Pending commits are finished before the named function goes out, so that it cannot overtake what
// they still have to send.
void Client::BeforeCall(const StrPtr &function)
{
    if (!commits || commits->Empty())
        return;
    // The file messages decide for themselves; the flow acknowledgements
    // carry nothing the commits' order matters to.
    if (function == "client-OpenFile" || function == "client-WriteFile" || function == "client-CloseFile" ||
        function == "client-Ack" || function == "flush1" || function == "flush2")
        return;
    commits->FinishAll(this);
}

void Client::BeforeReceive()
{
    // While a whole message is at hand, commits may go on gathering. They are finished before the
    // client would have to wait for more input.
    if (commits && !commits->Empty() && !HasWholeMessage())
        commits->FinishAll(this);
}

// Nothing stays pending past a dispatch, so WaitTag does not call a command finished with commits
// still open.
void Client::AfterDispatch()
{
    FinishCommits();
}

// Reports, counts and then clears the error, so the handler can go on with an empty one. An empty
// error changes nothing.
void Client::ReportHandlerError(Error *e)
{
    if (e->GetSeverity() == E_EMPTY)
        return;
    ++errorCount;
    if (ClientUser *ui = GetUi())
        ui->HandleError(e);
    e->Clear();
    ClearPromptMemory();
}

void Client::DropConnection(ClientUser *told)
{
    Error *failure = GetRecvError();
    // WaitTag recognises the drop by this error, so one must be set. A cause already recorded is
    // kept.
    if (!failure->Test())
        failure->Set(MsgClient::DroppedAfterFatal);
    dropTold = told;
    Disconnect();
}

void Client::DropTransfers()
{
    // Only open files and temporary files are dropped. Handles of other types stay.
    handles.DeleteIf([](LastChance *object) {
        return dynamic_cast<ClientFile *>(object) || dynamic_cast<ClientTempFiles *>(object);
    });
}

void Client::ClearPromptMemory()
{
    settings[S_PROMPT_ANSWER].Reset();
    settings[S_PROMPT_PRESET].Reset();
}

void Client::SetUserVars()
{
    outputDict->SetVar("client", GetClient());

    // A directory that does not translate as a file name still reaches the
    // server through the text dictionary.
    const StrBuf cwd(GetCwd());
    fileNameDict->SetVar("cwd", cwd);
    // The extra copy is needed only when the two dictionaries differ. With one dictionary it would
    // repeat the call that just failed.
    if (transError.Test() && fileNameDict != outputDict)
        outputDict->SetVar("cwd", cwd);

    const StrBuf initRoot(GetInitRoot());
    if (initRoot.Length()) {
        fileNameDict->SetVar("initroot", initRoot);
        if (transError.Test() && fileNameDict != outputDict)
            outputDict->SetVar("initroot", initRoot);
    } else {
        SetVar("host", GetHost());
    }

    if (GetLanguage().Length())
        outputDict->SetVar("language", GetLanguage());
    SetVar("os", GetOs());
    SetVar("locale", GetLocale());
    outputDict->SetVar("user", GetUser());

    // With translation on, the server is told the content charset. Otherwise the console's charset
    // is sent, and only when it is known, that is above 0.
    if (translating) {
        SetVar("unicode", "");
        SetVar("charset", contentCharset);
    } else {
        int console = ConsoleCharset();
        if (console > 0)
            SetVar("charset", console);
    }
    SetVar("utf8bom", Tunables::Get(TUNE_FILESYS_UTF8BOM));
    SetVar("clientCase", static_cast<int>(StrPtr::caseMode));
    if (ClientUser *ui = GetUi()) {
        int progress = ui->ProgressIndicator();
        if (progress)
            SetVar("progress", progress);
    }
}

void Client::ReportTransferStats()
{
    // Only counts above zero are sent: 3 received files with 1200 bytes give recvFileCount and
    // recvFileBytes and nothing else. With all counts at zero no call is made.
    if (statsFunc.Length()) {
        if (transfer.sentFiles > 0)
            SetVar("sendFileCount", transfer.sentFiles);
        if (transfer.recvFiles > 0)
            SetVar("recvFileCount", transfer.recvFiles);
        if (transfer.sentBytes > 0)
            SetVar("sendFileBytes", static_cast<long long>(transfer.sentBytes));
        if (transfer.recvBytes > 0)
            SetVar("recvFileBytes", static_cast<long long>(transfer.recvBytes));
        if (transfer.sentFiles || transfer.recvFiles || transfer.sentBytes || transfer.recvBytes) {
            const StrBuf function(statsFunc);
            Invoke(function.Text());
        }
    }
    // Reset even when no function was named, so one command's counts never run into the next.
    transfer = ClientTransferCounts();
}

// Merges a record into those gathered so far, where a later value replaces an earlier one of the
// same name. ClearPartialStat starts a new collection.
void Client::AccumulateStat(StrDict *record)
{
    if (!partialStat)
        partialStat = new StrBufTreeIdx;
    StrPtr var, val;
    for (int i = 0; record->GetVar(i, var, val); ++i)
        partialStat->SetVar(var, val);
}

void Client::ClearPartialStat()
{
    delete partialStat;
    partialStat = nullptr;
}

// --- Arguments, protocol, identification -------------------------------------------

void Client::SetArgv(int argc, const char *const *argv)
{
    args->Clear();
    TransDict *trans = GetOutputTransDict();
    if (!trans) {
        for (int i = 0; i < argc; ++i)
            args->Put()->Set(argv[i]);
        StrDict::SetArgv(argc, argv);
        return;
    }

    // The stored arguments are what the server receives; the positional
    // variables are converted by the output dictionary itself.
    CharSetCvt *cvt = trans->FromCvt();
    for (int i = 0; i < argc; ++i) {
        const char *converted = nullptr;
        int length = 0;
        if (cvt) {
            // Cleared for each argument, so that one that cannot be converted does not spoil the
            // next.
            cvt->ResetError();
            converted = cvt->ConvertToOwnBuffer(argv[i], static_cast<int>(std::strlen(argv[i])), &length);
        }
        if (converted)
            args->Put()->Set(StrPtr(converted, length));
        else if (cvt)
            args->Put()->Set("?");
        else
            args->Put()->Set(argv[i]);
    }
    outputDict->SetArgv(argc, argv);
}

int Client::GetArgc() const
{
    return args->Count();
}

StrBuf *Client::GetArgv(int i) const
{
    return args->Get(i);
}

void Client::SetProtocol(const char *name, const char *value)
{
    clientService.SetProtocol(name, StrPtr(value ? value : ""));
}

void Client::SetProtocolNameValue(const char *nameValue)
{
    clientService.SetProtocolNameValue(nameValue);
}

// Every known name gives a number as text, "0" included, except "nocase", which gives null when
// off. An unknown name gives null too. The result points to one shared buffer that the next
// successful call overwrites.
StrPtr *Client::GetProtocol(const char *name)
{
    int value;
    if (!std::strcmp(name, "server2") || !std::strcmp(name, "server"))
        value = GetProtocolLevel();
    else if (!std::strcmp(name, "nocase")) {
        if (!nocase)
            return nullptr;
        value = nocase;
    } else if (!std::strcmp(name, "security"))
        value = security;
    else if (!std::strcmp(name, "unicode"))
        value = unicode;
    else if (!std::strcmp(name, "extensionsEnabled"))
        value = extensionsLevel;
    else
        return nullptr;
    protocolText.Clear();
    protocolText.AppendInt(value);
    return &protocolText;
}

void Client::SetVersion(const char *version)
{
    SetVersion(StrPtr(version ? version : ""));
}

// The value is stored as well as set, because Init has to set it again once the connection is
// made.
void Client::SetVersion(const StrPtr &version)
{
    settings[S_VERSION].Set(version);
    SetVar("version", settings[S_VERSION]);
}

void Client::EnableExtensions(Error *e)
{
    // Script support is always built in.
    (void)e;
    // Only sets the flag. Init loads the scripts and RunTag runs the hooks when they find it set.
    extensionsEnabled = 1;
}
