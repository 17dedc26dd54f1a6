/*
 * Keeps the list of script directories for one client. The constructor fills it from the client's
 * environment, SetDirs replaces it as a whole, and the accessors read it back by index.
 * LoadScripts and RunHook do not consult the list.
 */
#include "lib/script/clientscript.h"

#include "lib/client/client.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"

#include <cstring>

ClientScript::ClientScript(Client *client) : client(client), dirs(new StrArray)
{
    EnvironmentStore *enviro = client ? client->GetEnviro() : nullptr;
    // A null client or an unset variable leaves the list empty.
    SetDirs(enviro ? enviro->Get("ZQEXTENSIONS") : nullptr);
}

ClientScript::~ClientScript()
{
    delete dirs;
}

bool ClientScript::HasDirs() const
{
    return dirs->Count() > 0;
}

int ClientScript::DirCount() const
{
    return dirs->Count();
}

const StrBuf *ClientScript::Dir(int i) const
{
    return dirs->Get(i);
}

void ClientScript::SetDirs(const char *list)
{
    dirs->Clear();
    if (!list)
        return;
    const char *p = list;
    while (*p) {
        // Empty pieces are dropped, so "a;;b;" gives just a and b. A piece of length 0 still moves
        // p past its ';', which keeps the loop advancing.
        const char *end = std::strchr(p, ';');
        int length = end ? static_cast<int>(end - p) : static_cast<int>(std::strlen(p));
        if (length > 0)
            dirs->Put()->Set(StrPtr(p, length));
        p += length;
        if (*p == ';')
            ++p;
    }
}

void ClientScript::LoadScripts(bool initial, Error *e)
{
    // No script engine in this build: there is nothing to load.
    (void)initial;
    (void)e;
}

ClientScriptResult ClientScript::RunHook(const char *hook, const char *arg, ClientUser *ui, bool post, Error *e)
{
    (void)hook;
    (void)arg;
    (void)ui;
    (void)post;
    (void)e;
    return ClientScriptResult();
}
