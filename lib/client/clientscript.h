// ClientScript: the client-side extension scripts of one Client. The entries
// come from ZQEXTENSIONS (a comma-separated list of file-name prefixes);
// LoadScripts finds and loads the scripts they name and RunHook runs a named
// hook in each loaded script that defines it.
//
// The Client makes its ClientScript with Create, which gives the kind that
// the extension library installed (SetFactory) and otherwise this base, which
// loads nothing: every hook then calls nothing and passes. The extension
// library sits above the client library (its scripts bind the client), so the
// client reaches it only through this interface.
#pragma once

#include "lib/support/strbuf.h"

#include <string>
#include <unordered_map>
#include <vector>

class Client;
class ClientUser;
class Error;
class StrArray;

// What a hook decided (the values of the scripts' Action table).
enum ClientScriptStatus {
    SCRIPT_FAIL = 1,     // reject the command; the error is set
    SCRIPT_PASS = 2,     // go on (the default)
    SCRIPT_REPLACE = 3   // the hook did the work: skip the command
};

struct ClientScriptResult {
    int called = 0;                 // scripts that define the hook and were called
    int status = SCRIPT_PASS;
};

class ClientScript {
public:
    using Factory = ClientScript *(*)(Client *client);

    // Reads the entries from the client's ZQEXTENSIONS.
    explicit ClientScript(Client *client);
    virtual ~ClientScript();
    ClientScript(const ClientScript &) = delete;
    ClientScript &operator=(const ClientScript &) = delete;

    // A new script set of the installed kind for the client; the caller owns it.
    static ClientScript *Create(Client *client);
    // Installs the kind Create makes (null: this base). Called once at start,
    // before clients exist.
    static void SetFactory(Factory factory);

    // Whether any entry is configured.
    bool HasDirs() const;
    // Appends the entries of a comma-separated list: each is trimmed of blanks
    // (spaces only) at both ends, and empty ones are skipped. Null adds nothing.
    void SetDirs(const char *list);
    void ClearDirs();
    int DirCount() const;
    const StrBuf *Dir(int i) const;

    // Finds and loads the scripts; walkUp also searches a relative entry in
    // every parent of the current directory.
    virtual void LoadScripts(bool walkUp, Error *e);
    // Runs hook ("preCommand", "postCommand") in every loaded script that
    // defines it, in load order, until one answers other than PASS. command is
    // the command's name (may be null).
    virtual ClientScriptResult RunHook(const char *hook, const char *command, ClientUser *ui, bool post,
                                       Error *e);
    // The number of loaded scripts.
    virtual int LoadedCount() const { return 0; }
    // Hands a single sign-on request to the first loaded script's loginSSO:
    // 1 with result set to its answer, 0 otherwise (e set when it failed).
    virtual int RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                            std::unordered_map<std::string, std::string> variables, Error *e);

protected:
    Client *client;
    StrArray *dirs;
};
