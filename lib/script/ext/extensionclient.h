// ExtensionClient: one loaded client-side extension script. Its Lua API is the
// table Quend.Core.Client (the read-only enumeration Action and the functions
// ClientMsg, ClientError, ClientPrompt and GetVar) and the runner that hands a
// single sign-on request to the script's loginSSO function. The host side is
// an ExtensionCallerDataC: the script's path, the Client, the ClientUser of
// the hook call in progress and the command's name.
#pragma once

#include "lib/script/ext/extension.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class Client;
class ClientUser;
class Error;
class StrBuf;

class ExtensionCallerDataC : public ExtensionCallerData {
public:
    using LoginSSORunner = std::function<int(StrBuf &data, StrBuf &result, int wordCount,
                                             std::vector<std::string> words,
                                             std::unordered_map<std::string, std::string> variables, Error *e)>;

    ExtensionCallerDataC(std::string scriptPath, Client *client)
        : scriptPath(std::move(scriptPath)), client(client)
    {
    }

    std::string command;                // of the last hook call given one
    std::string scriptPath;
    Client *client;                     // not owned
    ClientUser *currentUser = nullptr;  // set only while a hook runs
    LoginSSORunner loginSSO;            // installed by the API registration
};

class ExtensionClient : public Extension {
public:
    class extImpl53client : public Extension::extImpl53 {
    public:
        explicit extImpl53client(Extension &owner) : extImpl53(owner) {}
        void RegisterApi(Error *e) override;
        // Removes EnableExtensions and DisableExtensions from the ClientApi
        // table, so a script's own connections cannot switch extensions.
        void DisableExtensionSwitches();
        int RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                        std::unordered_map<std::string, std::string> variables, Error *e);

    private:
        ExtensionCallerDataC *Data() const;
        ClientUser *CurrentUser(const char *function) const;
        void RegisterFunctions(lua_State *L, int table);
    };

    // Builds the engine and registers the client API; the caller checks e.
    ExtensionClient(int language, int apiVersion, CallerDataSlot callerData, Error *e);

    void RegisterApi(Error *e) override;
    void DisableExtensionSwitches();
    ExtensionCallerDataC *CallerData() const { return static_cast<ExtensionCallerDataC *>(GetCallerData()); }
};
