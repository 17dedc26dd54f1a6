// ClientScript: the client-side extension scripts of one Client. The script
// directories come from ZQEXTENSIONS (a list separated by ';'); LoadScripts
// finds and loads the scripts there and RunHook runs a named hook in each
// loaded script that defines it.
//
// This build has no script engine: directories are read and kept, but no
// script is ever loaded, so every hook calls nothing and passes.
#pragma once

#include "lib/support/strbuf.h"

class Client;
class ClientUser;
class Error;
class StrArray;

// What a hook decided.
enum ClientScriptStatus {
    SCRIPT_FAIL = 1,     // reject the command; the error is set
    SCRIPT_PASS = 2,     // go on (the default)
    SCRIPT_REPLACE = 3   // the hook did the work: skip the command
};

struct ClientScriptResult {
    int called = 0;                 // scripts that define the hook
    int status = SCRIPT_PASS;
};

class ClientScript {
public:
    // Reads the script directories from the client's environment.
    explicit ClientScript(Client *client);
    ~ClientScript();
    ClientScript(const ClientScript &) = delete;
    ClientScript &operator=(const ClientScript &) = delete;

    // Whether any script directory is configured.
    bool HasDirs() const;
    // Replaces the directory list (';'-separated; null or empty: none).
    void SetDirs(const char *dirs);
    int DirCount() const;
    const StrBuf *Dir(int i) const;

    // Finds and loads the scripts of the directories.
    void LoadScripts(bool initial, Error *e);
    // Runs hook ("preCommand", "postCommand", a handler's hook) in every
    // loaded script that defines it; arg is the command or a second name.
    ClientScriptResult RunHook(const char *hook, const char *arg, ClientUser *ui, bool post, Error *e);

private:
    Client *client;
    StrArray *dirs;
};
