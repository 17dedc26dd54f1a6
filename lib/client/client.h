// Client: one connection of the client library to a server, and the engine of
// the commands run over it. It is an Rpc whose service carries the client's
// handler table (clienthandlers.def); while a command runs, the server calls
// those handlers, which read the message through the Client (a StrDict) and
// report to the command's ClientUser.
//
//   Client client;                        // settings from the environment
//   client.Init(&e);                      // connect, handshake, discovery
//   client.SetArgv(argc, argv);
//   client.Run("sync", &ui);              // or RunTag ... WaitTag
//   int failed = client.Final(&e);
//
// Handlers read translated variables after ClearTransDicts: paths through
// GetFileNameDict(), texts shown to the user through GetOutputDict(); both are
// the Client itself when no translation is active. A Client is used by one
// thread at a time and locks nothing.
#pragma once

#include <cstdint>

#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/handle.h"
#include "lib/support/strbuf.h"

class CDCStats;
class ChunkMap;
class CharSetCvt;
class CharSetCvtCache;
class ClientScript;
class ReceivedFileCommits;
class ClientTempFiles;
class ClientUser;
class EnvironmentStore;
class FileSys;
class Ignore;
class MapTable;
class StrArray;
class StrBufTreeIdx;
class TransDict;

// The transfer counters of the file handlers, reported at the end of a
// command by Client::ReportTransferStats.
struct ClientTransferCounts {
    int sentFiles = 0;
    int recvFiles = 0;
    int64_t sentBytes = 0;
    int64_t recvBytes = 0;
};

class Client : public Rpc {
public:
    // Ring of commands in flight: at most this many unfinished at a time.
    static constexpr int RingSize = 4;

    // enviro: the configuration source, borrowed; null makes the Client
    // create (and own) one and load the config files found from the current
    // directory upwards.
    explicit Client(EnvironmentStore *enviro = nullptr);
    ~Client() override;

    // A variable set on the Client goes into the next message; a translated
    // copy of the same name is dropped from the output dictionary first.
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    int GetTracePrefixIndex() override { return 0; }

    // --- Lifecycle ------------------------------------------------------------

    // Connects, runs the TLS handshake and, when the charset is still to be
    // settled or scripts may load, the "discover" command.
    void Init(Error *e);
    // Sends one command without waiting for its end (the ClientUser must
    // outlive it). A null command sends "help".
    void RunTag(const char *command, ClientUser *ui);
    // Dispatches until the given command (null: every command) has finished.
    void WaitTag(ClientUser *ui = nullptr);
    // RunTag, then WaitTag of all.
    void Run(const char *command, ClientUser *ui);
    // Ends the connection; nonzero when anything failed. A connection error
    // is copied into e when e holds nothing else.
    int Final(Error *e);

    // --- For handlers -----------------------------------------------------------

    // Answers the server: copies the received variables (except "func" and
    // "data") and sends them with whatever the handler set under function.
    void Confirm(const StrPtr &function);
    void Confirm(const char *function) { Confirm(StrPtr(function)); }
    // Keeps the received variables Confirm would copy, for ConfirmLater, in
    // one buffer (each name and value behind its length).
    void KeepVarsForLater(StrBuf &kept);
    // A client-Ack's answer sent after the handler that received it: the
    // variables are those KeepVarsForLater kept, a nonzero syncTime goes
    // first as "syncTime", and the send does not wait for the server to catch
    // up (see Rpc::InvokeWithoutWait), as a received message may be in hand.
    void ConfirmLater(const StrPtr &function, int64_t syncTime, const StrPtr &kept);
    // The received files being committed on other threads, with the answers
    // queued behind them: made on first use; PendingCommits is null until
    // then.
    ReceivedFileCommits *Commits();
    ReceivedFileCommits *PendingCommits() const { return commits; }
    // Finishes the commits still queued and the answers behind them.
    void FinishCommits();
    // Reports a non-fatal handler error to the current ClientUser, counts it
    // and clears it; nothing for an empty e.
    void ReportHandlerError(Error *e);
    // After a fatal handler error, already shown to told: the client and the
    // server no longer agree where the command stands, so the connection is
    // closed and counts as dropped. Every later command fails at once.
    void DropConnection(ClientUser *told);
    // The per-command variables ("client", "cwd", "user", "charset", ...).
    void SetUserVars();
    // Sends the transfer counters to the server's statistics function.
    void ReportTransferStats();

    // The ClientUser of the command being dispatched (the oldest in flight,
    // or the one being sent when none is in flight); null between commands.
    ClientUser *GetUi() const;
    HandleTable *GetHandles() { return &handles; }

    // The translating dictionaries (see the top of this file) and the prompt
    // dictionary's base: the output dictionary as a TransDict, or null when
    // texts are not translated.
    StrDict *GetOutputDict() const { return outputDict; }
    StrDict *GetFileNameDict() const { return fileNameDict; }
    // Whether file names are read from the message as it is: their views then
    // stay valid until the next message, as no lookup replaces them.
    bool FileNamesUntranslated() const { return fileNameDict == static_cast<const StrDict *>(this); }
    TransDict *GetOutputTransDict() const;
    // Empties the translating dictionaries so they read the current message.
    void ClearTransDicts();
    bool IsTranslating() const { return translating != 0; }
    // Converters between UTF-8 and the dialog charset (forms, prompts); null
    // when none is needed.
    CharSetCvt *GetDialogCvt() const { return dialogCvt; }
    CharSetCvt *GetDialogCvtReverse() const { return dialogCvtReverse; }
    CharSetCvtCache *GetCvtCache() const { return cvtCache; }
    Error *GetTransError() { return &transError; }

    // Error counts of the current Init and its commands.
    int GetErrors() const { return errorCount; }
    int GetFatals() const { return fatalCount; }
    void CountError() { ++errorCount; }
    void CountFatal() { ++fatalCount; }

    ClientTransferCounts &TransferCounts() { return transfer; }
    // The function the server named ("clientStatsFunc") for the counters.
    StrBuf &StatsFunc() { return statsFunc; }
    // Seconds of the last received file's time, sent back by client-Ack.
    int64_t GetLastRecvTime() const { return lastRecvTime; }
    void SetLastRecvTime(int64_t t) { lastRecvTime = t; }
    // The prompt handlers' memory: the last answer typed and its digest.
    // Every reported handler error empties both.
    StrBuf &LastPromptAnswer() { return settings[S_PROMPT_ANSWER]; }
    StrBuf &LastPromptDigest() { return settings[S_PROMPT_PRESET]; }
    void ClearPromptMemory();

    // The server's levels from its "protocol" message.
    int GetServerLevel() const { return GetProtocolLevel(); }
    int GetXfilesLevel() const { return xfiles; }
    int GetServerCaseFolding() const { return nocase; }
    int GetSecurityLevel() const { return security; }
    int GetServerUnicode() const { return unicode; }
    int GetServerExtensions() const { return extensionsLevel; }
    void SetXfilesLevel(int v) { xfiles = v; }
    void SetServerCaseFolding(int v) { nocase = v; }
    void SetSecurityLevel(int v) { security = v; }
    void SetServerUnicode(int v) { unicode = v; }
    void SetServerExtensions(int v) { extensionsLevel = v; }

    // Accumulated tagged record of client-FstatPartial; null when none.
    void AccumulateStat(StrDict *record);
    void ClearPartialStat();
    StrBufTreeIdx *GetPartialStat() const { return partialStat; }

    // --- Arguments, protocol, identification ------------------------------------

    void SetArgv(int argc, const char *const *argv);
    // These hide the connection's accessors of the arguments it received
    // (reached as Rpc::GetArgc and Rpc::GetArgv), on purpose.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
    int GetArgc() const;
    // The stored argument i; null outside 0 to GetArgc() - 1.
    StrBuf *GetArgv(int i) const;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    void SetProtocol(const char *name, const char *value);
    void SetProtocolNameValue(const char *nameValue);
    // The server's value as decimal text for "server2", "server", "nocase",
    // "security", "unicode" and "extensionsEnabled"; null otherwise (and for
    // "nocase" when the server does not fold case). Valid until the next call.
    StrPtr *GetProtocol(const char *name);

    void SetProg(const char *prog) { settings[S_PROG].Set(prog); }
    void SetProg(const StrPtr &prog) { settings[S_PROG].Set(prog); }
    // Also sets the variable "version" for the next message.
    void SetVersion(const char *version);
    void SetVersion(const StrPtr &version);

    void EnableExtensions(Error *e);
    void DisableExtensions() { extensionsEnabled = 0; }
    unsigned char ExtensionsEnabled() const { return extensionsEnabled; }
    unsigned char TransferHooksEnabled() const { return 0; }
    ClientScript *GetScripts() const { return scripts; }

    // Cleared by ClientApi::SetUser and SetPassword: the next command is
    // waited for even with RunTag.
    void ClearDispatchedOnce() { dispatchedOnce = 0; }

    // --- Settings (clientsettings.cpp) -------------------------------------------

    const StrPtr &GetCharset();
    const StrPtr &GetLocale();
    const StrPtr &GetClient();
    const StrPtr &GetClientPath();
    const StrPtr &GetTempPath();
    const StrPtr &GetCwd();
    const StrPtr &GetHost();
    const StrPtr &GetOs();
    const StrPtr &GetProg();
    const StrPtr &GetVersion();
    const StrPtr &GetPort();
    const StrPtr &GetUser();
    const StrPtr &GetLanguage();
    const StrPtr &GetTicketFile();
    const StrPtr &GetTrustFile();
    const StrPtr &GetLoginSSO();
    const StrPtr &GetZeroSync();
    const StrPtr &GetDevEdoz();
    const StrPtr &GetIgnoreFile();
    const StrPtr &GetInitRoot();
    // The password for user (null: the user setting); mode 0 keeps a password
    // already found for the same ticket key and user.
    const StrPtr &GetPassword(const StrBuf *user = nullptr, int mode = 0);
    const StrPtr &GetPassword2() { return settings[S_PASSWORD2]; }
    // Saves ZQPASSWD (registry) and makes it the password.
    void StorePassword(const char *password, Error *e);

    // Setters used by ClientApi: the text is kept as it is.
    void SetCharset(const StrPtr &v) { settings[S_CHARSET].Set(v); }
    void SetClient(const StrPtr &v) { settings[S_CLIENT].Set(v); }
    void SetCwd(const StrPtr &v) { settings[S_CWD].Set(v); }
    void SetHost(const StrPtr &v) { settings[S_HOST].Set(v); }
    void SetIgnoreFile(const StrPtr &v) { settings[S_IGNOREFILE].Set(v); }
    void SetLanguage(const StrPtr &v) { settings[S_LANGUAGE].Set(v); }
    void SetPort(const StrPtr &v) { settings[S_PORT].Set(v); }
    void SetUser(const StrPtr &v) { settings[S_USER].Set(v); }
    void SetTicketFile(const StrPtr &v) { settings[S_TICKETFILE].Set(v); }
    void SetTrustFile(const StrPtr &v) { settings[S_TRUSTFILE].Set(v); }
    void SetClientPath(const StrPtr &v) { settings[S_CLIENTPATH].Set(v); }
    void SetInitRoot(const StrPtr &v) { settings[S_INITROOT].Set(v); }
    // Both password slots; forgets the cached ticket lookup.
    void SetPassword(const StrPtr &v);
    // A ticket just stored for address and user becomes the password, and the
    // lookup cache remembers where it came from (client-SetPassword).
    void SetCachedTicket(const StrPtr &address, const StrPtr &user, const StrPtr &ticket);
    // The server identity under which tickets are looked up (client-Crypto).
    void SetTicketKey(const StrPtr &v) { settings[S_TICKETKEY].Set(v); }
    const StrPtr &GetTicketKey() const { return settings[S_TICKETKEY]; }
    // The per-port charset variable name, built by GetCharset.
    const StrPtr &GetCharsetVar() const { return settings[S_CHARSETVAR]; }

    // Character-set translation: output, content, file names and dialog ids
    // (-2: the default, see clientsettings.cpp); all 0 removes translation.
    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
    int GetOutputCharset() const { return outputCharset; }
    // The message's "charset" when the server sent one, else the content
    // charset.
    int ContentCharset();
    int ConsoleCharset();

    // 1 when path is one of the client's own configuration files, which no
    // handler may write or delete.
    int SystemIgnored(const StrPtr &path);

    EnvironmentStore *GetEnviro() const { return enviro; }
    Ignore *GetIgnore() const { return ignore; }

    // --- Implemented by the file handlers (clientlocalfile.cpp, clientsupport.cpp) --

    FileSys *OpenLocalFile(Error *e);
    FileSys *OpenLocalFileNamed(const char *pathVar, const char *typeVar, Error *e);
    FileSys *MakeLocalFile(const StrPtr &path, int type, const StrPtr *utf8bom, Error *e);
    bool CheckSystemIgnored(FileSys *file, Error *e, bool skipPathCheck = false);
    // With a client path set: the file's path, with its "." and ".."
    // components applied, must lie strictly inside the client path (or be
    // it, with mayBeDirectory), and no folder below it on the way to the
    // file may be a symbolic link. The temporary directory does not count:
    // it is for the client's own files, not for paths a server names.
    // Without one: the path may have no ".." component, and no folder on the
    // way to it may be a link made from a received file (NoteReceivedLink).
    // A path with "." or ".." components is replaced by its normalised form,
    // so that what is opened is what was checked. dir (when given) receives
    // the directory the path lies in (empty without a client path).
    bool CheckPermittedPath(FileSys *file, Error *e, bool mayBeDirectory = false, StrBuf *dir = nullptr);
    // The file operations' check (delete, move, chmod, convert) after
    // CheckPermittedPath: with no client path set, the workspace root that
    // the devEdoz agent's last check named (ClientDevEdozHandler's
    // GetClientRoot) bounds the path as a client path would, whether or not
    // the operation came through the agent. True when there is no such root.
    bool CheckWorkspaceRoot(FileSys *file, Error *e);
    // A symbolic link is made (or moved) at the file's path on the server's
    // word: without a client path, later paths through it are refused.
    void NoteReceivedLink(FileSys *file);
    // The system-ignore part alone, for a path that needs no file object.
    bool CheckSystemIgnored(const StrPtr &path, Error *e);
    CharSetCvt *ContentTranslator(int direction);
    CDCStats *GetCDCStats(Error *e);
    // The server's chunk map of the message ("chunkMap", or the variable
    // assembled under "chunkMapHandle", which is consumed), validated; the
    // caller owns it. Null with e set when there is none or it is invalid.
    ChunkMap *GetChunkMap(Error *e);
    ClientTempFiles *GetTempFiles(Error *e, bool create);

protected:
    // The dispatch loop's hooks: the commits still queued are finished before
    // a message whose order with them matters, before a receive that could
    // wait for the server, and when dispatching ends.
    void BeforeCall(const StrPtr &function) override;
    void BeforeReceive() override;
    void AfterDispatch() override;

private:
    // The text settings, in their fixed order.
    enum Setting {
        S_CHARSET, S_LOCALE, S_CLIENT, S_CLIENTPATH, S_TEMPPATH, S_CWD, S_HOST,
        S_OS, S_PROG, S_VERSION, S_PORT, S_TICKETKEY, S_USER, S_PASSWORD,
        S_PASSWORD2, S_TICKETCACHE1, S_TICKETCACHE2, S_LANGUAGE, S_TICKETFILE,
        S_TRUSTFILE, S_PROMPT_ANSWER, S_PROMPT_PRESET, S_LOGINSSO, S_ZEROSYNC,
        S_DEVEDOZ, S_IGNOREFILE, S_SPARE, S_CHARSETVAR, S_INITROOT,
        S_COUNT
    };

    // Reports a misuse of the lifecycle to ui and counts it.
    void ProgrammingError(ClientUser *ui, const char *what);
    // The "trust" command, run locally on the variables set for it
    // (clienttrust.cpp).
    void RunTrust(ClientUser *ui, Error *e);
    // Tells the user the server's key is not in the trust file.
    void TrustFingerprintMessage(ClientUser *ui, const StrPtr &display, const StrPtr &fingerprint);
    // The receive error is set, or the send error with nothing awaiting a
    // flush acknowledgement.
    bool ConnectionFailed();
    // Deletes the files being received and the temporary files of transfers
    // that can no longer finish (their temporaries go from disk with them).
    void DropTransfers();
    void RemoveTrans();
    // The trust file as the system-ignore list protects it.
    void TrustFileForIgnore(StrBuf &out);
    void BuildSystemIgnore();
    // Looks a variable up in the environment into the setting when it is
    // still empty; true when it holds a value afterwards.
    bool Lookup(Setting s, const char *variable);

    HandleTable handles;
    ReceivedFileCommits *commits = nullptr;
    CharSetCvt *dialogCvt;
    CharSetCvt *dialogCvtReverse;
    CharSetCvtCache *cvtCache;
    StrDict *outputDict;
    StrDict *fileNameDict;
    StrBufTreeIdx *partialStat;
    int charsetPending;
    int translating;
    int contentCharset;
    int outputCharset;
    int xfiles;
    int nocase;
    int security;
    int unicode;
    int extensionsLevel;
    ClientTransferCounts transfer;
    StrBuf statsFunc;
    int64_t lastRecvTime;
    ClientUser *ring[RingSize];
    int head;
    int tail;
    int dispatchedOnce;
    // The command told of the fatal error that dropped the connection; it is
    // not told again when it finishes.
    ClientUser *dropTold;
    int trustChecked;
    int firstRunDone;
    int chunkingAnnounced;
    RpcService clientService;
    int errorCount;
    int fatalCount;
    Error transError;
    StrArray *args;
    StrBuf settings[S_COUNT];
    StrPtr ident;
    EnvironmentStore *enviro;
    bool ownEnviro;
    Ignore *ignore;
    unsigned char isFinal;
    unsigned char connected;
    unsigned char extensionsEnabled;
    ClientScript *scripts;
    MapTable *systemIgnore;
    uint64_t systemIgnoreGeneration;
    StrBuf protocolText;
};
