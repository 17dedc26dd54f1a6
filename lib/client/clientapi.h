// ClientApi: the client library's entry object, a thin handle on a Client.
//
//   ClientApi api;                 // its own Client and environment
//   api.SetPort("tcp:server:1666");
//   api.SetProg("MyTool");
//   api.Init(&e);
//   api.SetArgv(argc, argv);
//   api.Run("fstat", &ui);
//   int failed = api.Final(&e);
//
// As a StrDict it is the Client's output dictionary: SetVar adds a variable to
// the next command (converted to the server's charset while translating) and
// GetVar reads one of the message being handled. Owned by one thread at a time.
#pragma once

#include "lib/support/strdict.h"

class Client;
class ClientUser;
class EnvironmentStore;
class Error;
class Ignore;
class KeepAlive;

class ClientApi : public StrDict {
public:
    // A new Client with its own environment store.
    ClientApi();
    // A new Client that reads the given store (borrowed).
    explicit ClientApi(EnvironmentStore *enviro);
    // Wraps an existing Client, which the handle does not delete.
    explicit ClientApi(Client *client);
    ~ClientApi() override;
    ClientApi(const ClientApi &) = delete;
    ClientApi &operator=(const ClientApi &) = delete;

    StrPtr *DoGetVar(const StrPtr &var) override;
    void DoSetVar(const StrPtr &var, const StrPtr &val) override;
    int DoGetCount() override;

    void Init(Error *e);
    void Run(const char *command, ClientUser *ui);
    void RunTag(const char *command, ClientUser *ui);
    void WaitTag(ClientUser *ui = nullptr);
    int Final(Error *e);

    void SetArgv(int argc, const char *const *argv);
    void SetProtocol(const char *name, const char *value);
    // The variable with an empty value.
    void SetProtocol(const char *name);
    void SetProtocolNameValue(const char *nameValue);
    StrPtr *GetProtocol(const char *name);

    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
    int GetTrans();
    int IsUnicode();

    void EnableExtensions(Error *e);
    void DisableExtensions();
    unsigned char ExtensionsEnabled();

    void SetKeepAlive(KeepAlive *keepAlive);
    KeepAlive *GetKeepAlive();
    // 1 when the connection failed (receive error, or a send error with
    // nothing awaiting acknowledgement).
    int ConnectionDropped();
    int GetErrors();
    int GetFatals();

    EnvironmentStore *GetEnviro();
    Ignore *GetIgnore();
    // The config file in use, "noconfig" when none.
    const StrPtr &GetConfig();

    void SetCharset(const char *v);
    void SetCharset(const StrPtr &v);
    const StrPtr &GetCharset();
    void SetClient(const char *v);
    void SetClient(const StrPtr &v);
    const StrPtr &GetClient();
    const StrPtr &GetCwd();
    void SetHost(const char *v);
    void SetHost(const StrPtr &v);
    const StrPtr &GetHost();
    void SetIgnoreFile(const char *v);
    void SetIgnoreFile(const StrPtr &v);
    const StrPtr &GetIgnoreFile();
    void SetLanguage(const char *v);
    void SetLanguage(const StrPtr &v);
    const StrPtr &GetLanguage();
    void SetPassword(const char *v);
    void SetPassword(const StrPtr &v);
    const StrPtr &GetPassword();
    const StrPtr &GetPassword2();
    void SetPort(const char *v);
    void SetPort(const StrPtr &v);
    const StrPtr &GetPort();
    void SetProg(const char *v);
    void SetProg(const StrPtr &v);
    const StrPtr &GetProg();
    void SetTicketFile(const char *v);
    void SetTicketFile(const StrPtr &v);
    void SetTrustFile(const char *v);
    void SetTrustFile(const StrPtr &v);
    void SetUser(const char *v);
    void SetUser(const StrPtr &v);
    const StrPtr &GetUser();
    void SetVersion(const char *v);
    void SetVersion(const StrPtr &v);
    const StrPtr &GetVersion();

    Client *GetClientObject() const { return client; }

private:
    Client *client;
    int owned;
};
