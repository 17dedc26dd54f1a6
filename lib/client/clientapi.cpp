/*
 * Wraps a Client behind an interface that applications can hold, passing nearly every call
 * straight to it. Variables set or read on the wrapper go to the Client's output dictionary, so
 * they are translated when a character set translation is active. The usual order is settings
 * first, then Init, SetArgv and Run, or RunTag followed by WaitTag, and Final at the end. The
 * wrapper's own state is just the Client pointer and a flag telling whether to delete it;
 * connection, settings and error counts live in the Client.
 */
#include "lib/client/clientapi.h"

#include "lib/client/client.h"
#include "lib/support/error.h"
#include "lib/sys/environmentstore.h"

// With no store given, the Client creates and owns its own configuration source.
ClientApi::ClientApi() : client(new Client), owned(1) {}

// The Client made here is owned, but the store stays borrowed, so a non-null enviro has to outlive
// this object.
ClientApi::ClientApi(EnvironmentStore *enviro) : client(new Client(enviro)), owned(1) {}

// Wraps a Client that belongs to the caller: owned is 0, so the destructor leaves it alone. In the
// initializer the inner name is the parameter, which hides the member.
ClientApi::ClientApi(Client *client) : client(client), owned(0) {}

ClientApi::~ClientApi()
{
    if (owned)
        delete client;
}

// The dictionary is fetched on each call instead of being kept, because SetTrans can switch
// between a translating dictionary and the Client itself.
StrPtr *ClientApi::DoGetVar(const StrPtr &var)
{
    return client->GetOutputDict()->GetVar(var);
}

void ClientApi::DoSetVar(const StrPtr &var, const StrPtr &val)
{
    client->GetOutputDict()->SetVar(var, val);
}

int ClientApi::DoGetCount()
{
    return client->GetOutputDict()->GetCount();
}

void ClientApi::Init(Error *e) { client->Init(e); }
void ClientApi::Run(const char *command, ClientUser *ui) { client->Run(command, ui); }
void ClientApi::RunTag(const char *command, ClientUser *ui) { client->RunTag(command, ui); }
void ClientApi::WaitTag(ClientUser *ui) { client->WaitTag(ui); }
int ClientApi::Final(Error *e) { return client->Final(e); }

void ClientApi::SetArgv(int argc, const char *const *argv) { client->SetArgv(argc, argv); }
void ClientApi::SetProtocol(const char *name, const char *value) { client->SetProtocol(name, value); }
// Goes directly to the service with an empty value, bypassing Client::SetProtocol.
void ClientApi::SetProtocol(const char *name) { client->GetService()->SetProtocol(name, StrPtr()); }
void ClientApi::SetProtocolNameValue(const char *nameValue) { client->SetProtocolNameValue(nameValue); }
StrPtr *ClientApi::GetProtocol(const char *name) { return client->GetProtocol(name); }

void ClientApi::SetTrans(int output, int content, int fnames, int dialog)
{
    client->SetTrans(output, content, fnames, dialog);
}
// Of the four character sets SetTrans takes, this reports the output one.
int ClientApi::GetTrans() { return client->GetOutputCharset(); }
int ClientApi::IsUnicode() { return client->IsTranslating() ? 1 : 0; }

void ClientApi::EnableExtensions(Error *e) { client->EnableExtensions(e); }
void ClientApi::DisableExtensions() { client->DisableExtensions(); }
unsigned char ClientApi::ExtensionsEnabled() { return client->ExtensionsEnabled(); }

void ClientApi::SetKeepAlive(KeepAlive *keepAlive) { client->SetKeepAlive(keepAlive); }
KeepAlive *ClientApi::GetKeepAlive() { return client->GetKeepAlive(); }

// A receive error is enough by itself. A send error counts once nothing is outstanding: with
// GetOutstanding() at 2 the result is still 0, and it becomes 1 when that reaches 0.
int ClientApi::ConnectionDropped()
{
    if (client->GetRecvError()->Test())
        return 1;
    return client->GetSendError()->Test() && client->GetOutstanding() == 0 ? 1 : 0;
}

int ClientApi::GetErrors() { return client->GetErrors(); }
int ClientApi::GetFatals() { return client->GetFatals(); }
EnvironmentStore *ClientApi::GetEnviro() { return client->GetEnviro(); }
Ignore *ClientApi::GetIgnore() { return client->GetIgnore(); }
const StrPtr &ClientApi::GetConfig() { return client->GetEnviro()->GetConfigFile(); }

// A null text becomes an empty one before it reaches the Client, as in the other setters below
// that take a C string.
void ClientApi::SetCharset(const char *v) { client->SetCharset(StrPtr(v ? v : "")); }
void ClientApi::SetCharset(const StrPtr &v) { client->SetCharset(v); }
const StrPtr &ClientApi::GetCharset() { return client->GetCharset(); }
void ClientApi::SetClient(const char *v) { client->SetClient(StrPtr(v ? v : "")); }
void ClientApi::SetClient(const StrPtr &v) { client->SetClient(v); }
const StrPtr &ClientApi::GetClient() { return client->GetClient(); }
const StrPtr &ClientApi::GetCwd() { return client->GetCwd(); }
void ClientApi::SetHost(const char *v) { client->SetHost(StrPtr(v ? v : "")); }
void ClientApi::SetHost(const StrPtr &v) { client->SetHost(v); }
const StrPtr &ClientApi::GetHost() { return client->GetHost(); }
void ClientApi::SetIgnoreFile(const char *v) { client->SetIgnoreFile(StrPtr(v ? v : "")); }
void ClientApi::SetIgnoreFile(const StrPtr &v) { client->SetIgnoreFile(v); }
const StrPtr &ClientApi::GetIgnoreFile() { return client->GetIgnoreFile(); }
void ClientApi::SetLanguage(const char *v) { client->SetLanguage(StrPtr(v ? v : "")); }
void ClientApi::SetLanguage(const StrPtr &v) { client->SetLanguage(v); }
const StrPtr &ClientApi::GetLanguage() { return client->GetLanguage(); }
void ClientApi::SetPassword(const char *v) { client->SetPassword(StrPtr(v ? v : "")); }
void ClientApi::SetPassword(const StrPtr &v) { client->SetPassword(v); }
// Uses the defaults of Client::GetPassword: the password is looked up for the user setting, and
// one already found for the same ticket key and user is kept.
const StrPtr &ClientApi::GetPassword() { return client->GetPassword(); }
const StrPtr &ClientApi::GetPassword2() { return client->GetPassword2(); }
void ClientApi::SetPort(const char *v) { client->SetPort(StrPtr(v ? v : "")); }
void ClientApi::SetPort(const StrPtr &v) { client->SetPort(v); }
const StrPtr &ClientApi::GetPort() { return client->GetPort(); }
void ClientApi::SetProg(const char *v) { client->SetProg(v ? v : ""); }
void ClientApi::SetProg(const StrPtr &v) { client->SetProg(v); }
const StrPtr &ClientApi::GetProg() { return client->GetProg(); }
void ClientApi::SetTicketFile(const char *v) { client->SetTicketFile(StrPtr(v ? v : "")); }
void ClientApi::SetTicketFile(const StrPtr &v) { client->SetTicketFile(v); }
void ClientApi::SetTrustFile(const char *v) { client->SetTrustFile(StrPtr(v ? v : "")); }
void ClientApi::SetTrustFile(const StrPtr &v) { client->SetTrustFile(v); }

// Calls the overload below instead of the Client, so that the dispatch flag is cleared on this
// path too.
void ClientApi::SetUser(const char *v) { SetUser(StrPtr(v ? v : "")); }
void ClientApi::SetUser(const StrPtr &v)
{
    client->SetUser(v);
    // Makes the next command waited for even when it is sent with RunTag.
    client->ClearDispatchedOnce();
}
const StrPtr &ClientApi::GetUser() { return client->GetUser(); }
void ClientApi::SetVersion(const char *v) { client->SetVersion(v ? v : ""); }
void ClientApi::SetVersion(const StrPtr &v) { client->SetVersion(v); }
const StrPtr &ClientApi::GetVersion() { return client->GetVersion(); }
