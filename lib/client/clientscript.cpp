/*
 * Holds the extension entries of one client and the process-wide pointer through which another
 * kind of script set can be installed. Construction splits the client's environment value into a
 * string array that the object owns until its destructor. Create reads the factory pointer on each
 * call, so a factory affects only script sets made after it was stored. The base versions of
 * loading, hooks and sign-on do no work and return defaults.
 */
#include "lib/client/clientscript.h"

#include "lib/client/client.h"
#include "lib/support/vararray.h"
#include "lib/sys/environmentstore.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<ClientScript::Factory> clientScriptFactory{nullptr};

}  // namespace

ClientScript::ClientScript(Client *client) : client(client), dirs(new StrArray)
{
    EnvironmentStore *enviro = client ? client->GetEnviro() : nullptr;
    SetDirs(enviro ? enviro->Get("ZQEXTENSIONS") : nullptr);
}

ClientScript::~ClientScript()
{
    delete dirs;
}

ClientScript *ClientScript::Create(Client *client)
{
    // Loaded once into a local, so a concurrent SetFactory cannot change the pointer between the
    // test and the call.
    Factory factory = clientScriptFactory.load();
    return factory ? factory(client) : new ClientScript(client);
}

void ClientScript::SetFactory(Factory factory)
{
    clientScriptFactory.store(factory);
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

void ClientScript::ClearDirs()
{
    dirs->Clear();
}

void ClientScript::SetDirs(const char *list)
{
    if (!list)
        return;
    const char *p = list;
    for (;;) {
        const char *end = std::strchr(p, ',');
        const char *stop = end ? end : p + std::strlen(p);
        const char *first = p;
        while (first < stop && *first == ' ')
            ++first;
        const char *last = stop;
        while (last > first && last[-1] == ' ')
            --last;
        // A piece of blanks only ends with first == last and is dropped: "a, b c ,,d" gives "a",
        // "b c" and "d".
        if (last > first)
            dirs->Put()->Set(StrPtr(first, static_cast<int>(last - first)));
        if (!end)
            break;
        p = end + 1;
    }
}

void ClientScript::LoadScripts(bool walkUp, Error *e)
{
    // No extension library installed: there is nothing to load.
    (void)walkUp;
    (void)e;
}

ClientScriptResult ClientScript::RunHook(const char *hook, const char *command, ClientUser *ui, bool post,
                                         Error *e)
{
    (void)hook;
    (void)command;
    (void)ui;
    (void)post;
    (void)e;
    return ClientScriptResult();
}

int ClientScript::RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                              std::unordered_map<std::string, std::string> variables, Error *e)
{
    return 0;
}
