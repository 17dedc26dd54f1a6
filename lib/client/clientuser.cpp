#include "lib/client/clientuser.h"

#include "lib/client/clientprogress.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"

ClientUser::ClientUser(int autoLogin, int level)
    : client(nullptr), enviro(nullptr), binaryOutput(0), quiet(0), autoLoginPrompt(autoLogin),
      outputCharset(0), spareFlag(0), apiLevel(level == -1 ? 100 : level), transfer(nullptr),
      ssoHandler(nullptr)
{
}

ClientUser::~ClientUser()
{
    delete transfer;
    delete ssoHandler;
}

void ClientUser::InputData(StrBuf *data, Error *) { data->Clear(); }
void ClientUser::HandleError(Error *) {}
void ClientUser::Message(Error *) {}
void ClientUser::ForwardError(const char *text) { OutputError(text); }
void ClientUser::OutputError(const char *) {}
void ClientUser::ForwardInfo(char level, const char *text) { OutputInfo(level, text); }
void ClientUser::OutputInfo(char, const char *) {}
void ClientUser::ForwardBinary(const char *data, int length) { OutputBinary(data, length); }
void ClientUser::OutputBinary(const char *, int) {}
void ClientUser::ForwardText(const char *data, int length) { OutputText(data, length); }
void ClientUser::OutputText(const char *, int) {}
void ClientUser::OutputStat(StrDict *) {}
int ClientUser::OutputStatPartial(StrDict *) { return 0; }
void ClientUser::Prompt(const StrPtr &, StrBuf &answer, int, int, Error *) { answer.Clear(); }
void ClientUser::Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e)
{
    Prompt(message, answer, noEcho, 0, e);
}
void ClientUser::Prompt(const Error &message, StrBuf &answer, int noEcho, int noOutput, Error *e)
{
    StrBuf text;
    message.Fmt(&text, 0);
    Prompt(text, answer, noEcho, noOutput, e);
}
void ClientUser::Prompt(const Error &message, StrBuf &answer, int noEcho, Error *e)
{
    StrBuf text;
    message.Fmt(&text, 0);
    Prompt(text, answer, noEcho, e);
}
void ClientUser::ErrorPause(const char *, Error *) {}
void ClientUser::HandleUrl(const StrPtr *) {}
void ClientUser::Edit(FileSys *, Error *) {}
void ClientUser::Diff(FileSys *, FileSys *, FileSys *, int, const char *, Error *) {}
void ClientUser::Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e)
{
    Diff(left, right, nullptr, page, flags, e);
}
void ClientUser::Merge(FileSys *, FileSys *, FileSys *, FileSys *, Error *) {}
int ClientUser::Resolve(ActionResolvePrompt *, int, Error *) { return 0; }
int ClientUser::Resolve(ClientMerge *, Error *) { return 0; }
void ClientUser::ForwardHelp(const char *const *help) { Help(help); }
void ClientUser::Help(const char *const *) {}
FileSys *ClientUser::File(int type) { return FileSys::Create(type); }
ClientProgress *ClientUser::CreateProgress(int) { return nullptr; }
ClientProgress *ClientUser::CreateProgress(int type, long long size)
{
    return size < 1024 ? nullptr : CreateProgress(type);
}
int ClientUser::ProgressIndicator() { return 0; }
int ClientUser::AllowThreadedProgress(int, long long) { return 0; }
void ClientUser::Finished() {}
void ClientUser::SetOutputCharset(int charset) { outputCharset = charset; }
void ClientUser::DisableInterruptCleanup() {}
void ClientUser::SetQuiet() { quiet = 1; }
int ClientUser::CanAutoLoginPrompt() { return 0; }
int ClientUser::GetSpareFlag() { return spareFlag; }
void ClientUser::SetTransfer(ClientTransfer *t)
{
    if (t != transfer)
        delete transfer;
    transfer = t;
}
ClientTransfer *ClientUser::GetTransfer() { return transfer; }
void ClientUser::SetSSOHandler(ClientSSO *h)
{
    if (h != ssoHandler)
        delete ssoHandler;
    ssoHandler = h;
}
ClientSSO *ClientUser::GetSSOHandler() { return ssoHandler; }
void ClientUser::RunCommand(const StrArray &, const char *, Error *) {}

void ClientUser::SetClient(Client *c)
{
    std::lock_guard<std::mutex> hold(lock);
    client = c;
}

void ClientUser::SetEnviro(EnvironmentStore *env)
{
    std::lock_guard<std::mutex> hold(lock);
    enviro = env;
}

Client *ClientUser::GetClient()
{
    std::lock_guard<std::mutex> hold(lock);
    return client;
}

EnvironmentStore *ClientUser::GetEnviro()
{
    std::lock_guard<std::mutex> hold(lock);
    return enviro;
}

void ClientUser::BuiltInDiff(FileSys *, FileSys *, FileSys *, const char *, Error *) {}
StrDict *ClientUser::MessageVars() { return nullptr; }
const char *ClientUser::Setting(const char *) { return nullptr; }
