// The callback object of a client command.
//
// Client::RunTag binds a ClientUser to each command it sends; while the server
// drives the command, the client handlers hand every output record, message,
// prompt, file to create, editor, diff or merge request and progress report to
// it. The base class is a complete command-line front end: it prints to standard
// output and standard error, reads answers from standard input and runs the
// user's editor, diff, merge and pager programs. Subclass it to capture output.
//
// The output operations come in pairs: the first form (ForwardError,
// ForwardInfo, ForwardBinary, ForwardText, ForwardHelp) only passes its
// arguments on to the second (OutputError, OutputInfo, OutputBinary,
// OutputText, Help). Subclasses override the second form; library code may call
// either.
//
// External programs are never started through a shell: every program is run
// from an argument list (see RunCommand and the notes on command templates in
// clientuser.cpp), so a value the server sends is always exactly one argument.
#pragma once

#include <mutex>

#include "lib/support/strbuf.h"

class ActionResolvePrompt;
class Client;
class ClientApi;
class ClientMerge;
class ClientProgress;
class ClientUser;
class EnvironmentStore;
class Error;
class FileSys;
class StrArray;
class StrDict;

// Takes over the parallel delivery of files for the commands of a ClientUser
// (the "client-ReceiveFiles" request).
class ClientTransfer {
public:
    virtual ~ClientTransfer() = default;
    // Runs the transfer over threads extra connections; returns the number of
    // threads that failed.
    virtual int Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args,
                         StrDict &protocolVars, int threads, Error *e) = 0;
};

// Answers the server's single-sign-on request in place of the ZQLOGINSSO
// program.
class ClientSSO {
public:
    enum Result {
        CSS_PASS = 0,  // result holds the credentials
        CSS_FAIL = 1,  // result holds the reason
        CSS_UNSET = 2, // no single sign-on here
        CSS_EXIT = 3,  // the user gave up
        CSS_SKIP = 4   // not handled here: go on as without a handler
    };
    virtual ~ClientSSO() = default;
    // vars: the server's variables; the result text is cut to maxLength bytes.
    virtual int Authorize(StrDict &vars, int maxLength, StrBuf &result) = 0;
};

class ClientUser {
public:
    // autoLoginPrompt: whether the user may be asked for a login automatically.
    // apiLevel -1 stands for the current level, 100.
    explicit ClientUser(int autoLoginPrompt = 0, int apiLevel = -1);
    virtual ~ClientUser();

    ClientUser(const ClientUser &) = delete;
    ClientUser &operator=(const ClientUser &) = delete;

    // All of standard input, replacing data.
    virtual void InputData(StrBuf *data, Error *e);

    // An error for the user: formatted (a line feed after every message) and
    // passed to ForwardError.
    virtual void HandleError(Error *err);
    // A server message: information goes to ForwardInfo, anything worse to
    // HandleError; then a file left by Edit is kept or removed.
    virtual void Message(Error *err);

    virtual void ForwardError(const char *text);
    // Flushes standard output and writes the text to standard error (no line
    // feed added).
    virtual void OutputError(const char *text);

    virtual void ForwardInfo(char level, const char *text);
    // One line on standard output: level '1' indents by "... ", '2' by
    // "... ... ". Nothing while quiet.
    virtual void OutputInfo(char level, const char *text);

    virtual void ForwardBinary(const char *data, int length);
    // Bytes to standard output in binary mode; a zero length puts standard output
    // back to text mode.
    virtual void OutputBinary(const char *data, int length);

    virtual void ForwardText(const char *data, int length);
    // Bytes to standard output as they are.
    virtual void OutputText(const char *data, int length);

    // A tagged record: one "name value" line per variable (except "func" and
    // "specFormatted"), then an empty line.
    virtual void OutputStat(StrDict *record);
    // A part of a tagged record; nonzero when taken.
    virtual int OutputStatPartial(StrDict *record);

    // Prints the message (unless noOutput) and reads one line of standard input
    // into answer, without its line end. At the end of input: "EOF reading
    // terminal." and an empty answer.
    virtual void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, int noOutput, Error *e);
    virtual void Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e);
    virtual void Prompt(const Error &message, StrBuf &answer, int noEcho, int noOutput, Error *e);
    virtual void Prompt(const Error &message, StrBuf &answer, int noEcho, Error *e);

    // Shows the text, waits for a line of input, then removes a file left by
    // Edit.
    virtual void ErrorPause(const char *text, Error *e);

    // Shows the address and opens it in the browser unless ZQUSEBROWSER is
    // "false" or "no".
    virtual void HandleUrl(const StrPtr *url);

    // Runs the editor on a text file and remembers the file for Message or
    // ErrorPause to settle.
    virtual void Edit(FileSys *file, Error *e);

    // Shows the differences between two files: through the diff program the
    // settings name, else the built-in diff. With an output file the result goes
    // there; page asks for the pager; flags are the diff flags (such as "u").
    virtual void Diff(FileSys *left, FileSys *right, FileSys *output, int page, const char *flags, Error *e);
    virtual void Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e);

    // Runs the merge program on the three inputs, writing result.
    virtual void Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e);

    virtual int Resolve(ActionResolvePrompt *prompt, int preview, Error *e);
    virtual int Resolve(ClientMerge *merge, Error *e);

    virtual void ForwardHelp(const char *const *help);
    // Each text of the null-terminated list as a line on standard output.
    virtual void Help(const char *const *help);

    // A new file object of the type (FileSysType value), owned by the caller.
    virtual FileSys *File(int type);

    // A file received from the server has been closed and its content passed
    // the checks of its close, the server's digest among them: digest is the
    // MD5 (upper-case hex) of that content as received. Called on the
    // receiving thread, only for content that was digested (not when the
    // server sent no digest or verification is off) and checked there (not
    // for a small file committed on a thread of its own). Nothing by default.
    virtual void ReceivedFileDigest(FileSys *file, const StrPtr &digest);

    // A progress indicator for a kind of operation (ClientProgress::Kind), owned
    // by the caller; null for none (the default).
    virtual ClientProgress *CreateProgress(int type);
    // Null below 1024 bytes, else CreateProgress(type).
    virtual ClientProgress *CreateProgress(int type, long long size);
    // Sent to the server as "progress" when nonzero.
    virtual int ProgressIndicator();
    // Whether progress requests from transfer threads may be passed on.
    virtual int AllowThreadedProgress(int type, long long size);

    // The command's last message has been dispatched.
    virtual void Finished();

    virtual void SetOutputCharset(int charset);
    // An interrupt then ends the process without running the clean-ups.
    virtual void DisableInterruptCleanup();
    virtual void SetQuiet();
    // 1 when automatic login prompts are allowed, not quiet, and standard input,
    // output and error are terminals.
    virtual int CanAutoLoginPrompt();
    virtual int GetSpareFlag();

    // Takes ownership.
    virtual void SetTransfer(ClientTransfer *transfer);
    virtual ClientTransfer *GetTransfer();
    // Takes ownership.
    virtual void SetSSOHandler(ClientSSO *handler);
    virtual ClientSSO *GetSSOHandler();

    // Runs a program and waits: args holds the program first, then its
    // arguments, each passed on unchanged as one argument (no shell). With a
    // pager (a command text such as "less -R", split as a command), the
    // program's standard output is piped into the pager. Standard handles are
    // shared; interrupts are ignored while the program runs. A failure to start
    // is left in e; the exit code is not examined.
    virtual void RunCommand(const StrArray &args, const char *pager, Error *e);

    // Set by Client::RunTag before each command (under the object's lock).
    void SetClient(Client *c);
    void SetEnviro(EnvironmentStore *env);

    // Whether a diff or merge program setting is a command template: it holds a
    // '%' and every '%' is closed by another with no blank between them.
    static bool IsCommandTemplate(const char *text);
    // The argument list of a command template: split into words first, then
    // each %name% replaced by its value from values, so that a value always lies
    // within one argument ("quote" alone is put in before the split and groups
    // words like a double quote of the template).
    static void ExpandTemplate(const char *text, StrDict &values, StrArray &args);

    Client *GetClient();
    EnvironmentStore *GetEnviro();
    int GetOutputCharset() const { return outputCharset; }
    int GetApiLevel() const { return apiLevel; }
    int IsQuiet() const { return quiet; }
    int GetAutoLoginPrompt() const { return autoLoginPrompt; }
    // The file last opened by Edit and not yet settled (empty when none).
    const StrBuf &GetEditedFile() const { return editFile; }

private:
    void RunBuiltInDiff(FileSys *left, FileSys *right, FileSys *output, const char *pager, const char *flags,
                        int charset, int effectiveOutput, bool unicodeLeft, Error *e);

protected:
    // The built-in diff of two textual inputs: parses the flags (such as "u",
    // "c", "n", "dw"), opens left and right (binary file objects over the files,
    // or over UTF-8 copies when the files needed converting), and writes the
    // differences in the format the flags select into out, which it opens for
    // writing and closes (out's path "-" is standard output). When an input
    // cannot be opened the error stays in e and nothing is written, except that
    // unified output then shows a readable left file as one whole deletion.
    // Diff does any conversion of the output and runs the pager afterwards.
    virtual void BuiltInDiff(FileSys *left, FileSys *right, FileSys *out, const char *flags, Error *e);

    // The current server message's variables (the Client as a dictionary), or
    // null without a client.
    virtual StrDict *MessageVars();
    // A setting through the environment store (an empty value counts as unset);
    // null without a value.
    const char *Setting(const char *name);

    Client *client;
    EnvironmentStore *enviro;
    int binaryOutput;
    int quiet;
    int autoLoginPrompt;
    std::mutex lock;
    int outputCharset;
    StrBuf editFile;
    int spareFlag;
    int apiLevel;
    ClientTransfer *transfer;
    ClientSSO *ssoHandler;
};
