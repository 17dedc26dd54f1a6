// ClientExtensions: the ClientScript that finds, loads and runs client-side
// extension scripts. A script is a file whose name ends in ".lua.53"; each
// ZQEXTENSIONS entry is a file-name prefix, relative (looked up in the
// client's current directory and, when loading for Init, in every parent up
// to the root) or absolute (a directory and a prefix). Every loaded script is
// an ExtensionClient whose hooks preCommand and postCommand run around each
// command.
//
// Only scripts the user owns in directories the user owns, that no other user
// can write, are loaded: the directory a script is found in and the one that
// really holds it (when it is found through a link). A script is read once,
// when it is checked, and run from what was read.
#pragma once

#include "lib/client/clientscript.h"

#include <memory>
#include <string>
#include <vector>

class ExtensionClient;
class zqscript;

class ClientExtensions : public ClientScript {
public:
    struct ScriptEntry {
        int type;          // 1: Lua 5.3
        std::string path;
        std::string content;  // as read when the script was checked
    };

    explicit ClientExtensions(Client *client);
    ~ClientExtensions() override;

    void LoadScripts(bool walkUp, Error *e) override;
    ClientScriptResult RunHook(const char *hook, const char *command, ClientUser *ui, bool post,
                               Error *e) override;
    int LoadedCount() const override { return static_cast<int>(loaded.size()); }
    int RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                    std::unordered_map<std::string, std::string> variables, Error *e) override;

    // The search: every script of the entries, in entry order, each entry's
    // directory before its parents, names in sorted order.
    void FindScripts(bool walkUp, std::vector<ScriptEntry> &list, Error *e);
    // One directory; false when the search of this entry is to stop.
    bool ScanDir(const StrPtr &directory, const std::string &prefix, std::vector<ScriptEntry> &list, Error *e);
    // Loads the scripts found, from the content read when each was checked.
    void LoadFound(const std::vector<ScriptEntry> &list, Error *e);

    const ExtensionClient *Loaded(int i) const { return loaded[i].get(); }

private:
    std::vector<std::unique_ptr<ExtensionClient>> loaded;
};

// 1 when the path names a client script (it ends in ".lua.53"), else 0.
int IsClientScriptName(const char *path);

// The ClientScript hook for every ClientApi a loaded script creates: it takes
// the connection's settings from the client.
void CopyConnectionToClientApi(Client *client, zqscript &engine, Error *e);

// Makes every Client created from now on load extension scripts, and every
// script engine get the client library's classes.
void InstallClientExtensions();
