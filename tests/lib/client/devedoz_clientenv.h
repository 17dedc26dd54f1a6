// A client for the devEdoz tests: settings, tickets, trust, registry and pipes
// in a temporary directory, standard input from /dev/null, and a ClientUser
// that keeps what it is shown.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "devedoz_peers.h"
#include "lib/client/client.h"
#include "lib/client/clientuser.h"
#include "lib/client/devedozhandler.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"

namespace devedoztest {

inline std::string Formatted(const Error *e)
{
    if (!e->Test() && !e->IsInfo())
        return "";
    StrBuf out;
    e->Fmt(&out);
    std::string text(out.Text(), static_cast<size_t>(out.Length()));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

class RecordingUser : public ClientUser {
public:
    void HandleError(Error *err) override { errors.push_back(Formatted(err)); }
    void Message(Error *err) override
    {
        if (err->IsInfo())
            infos.push_back(Formatted(err));
        else
            messages.push_back(Formatted(err));
    }
    void OutputError(const char *text) override { errors.push_back(text); }
    void OutputInfo(char, const char *text) override { infos.push_back(text); }
    void OutputText(const char *data, int length) override { infos.push_back(std::string(data, length)); }

    std::vector<std::string> errors;    // HandleError
    std::vector<std::string> messages;  // Message, worse than information
    std::vector<std::string> infos;
};

// Sets an environment variable for the object's lifetime.
class EnvVar {
public:
    EnvVar(const char *name, const std::string &value) : name(name)
    {
        const char *old = getenv(name);
        had = old != nullptr;
        if (had)
            saved = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvVar()
    {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    const char *name;
    bool had = false;
    std::string saved;
};

class ClientEnv {
public:
    ClientEnv()
    {
        root = tmp.path + "/ws";
        mkdir(root.c_str(), 0700);
        env.emplace_back(new EnvVar("ZQTICKETS", tmp.path + "/tickets.txt"));
        env.emplace_back(new EnvVar("ZQTRUST", tmp.path + "/trust.txt"));
        env.emplace_back(new EnvVar("ZQENVIRO", tmp.path + "/enviro.txt"));
        env.emplace_back(new EnvVar("ZQCONFIG", "noconfig"));
        env.emplace_back(new EnvVar("VESSIX_REGISTRY_DIR", tmp.path + "/registry"));
        env.emplace_back(new EnvVar("VESSIX_PIPE_DIR", tmp.path + "/pipes"));
        // Present from the start, empty (as good as unset): each command's
        // setting then replaces its value in place. Adding or removing a
        // variable while the threads of a provider under test read the
        // environment would move the array they read.
        env.emplace_back(new EnvVar("ZQDEVEDOZ", ""));
        stdinSaved = dup(0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
    }
    ~ClientEnv()
    {
        dup2(stdinSaved, 0);
        close(stdinSaved);
    }
    ClientEnv(const ClientEnv &) = delete;
    ClientEnv &operator=(const ClientEnv &) = delete;

    struct Result {
        bool ok = false;       // connected, and the command ended without errors
        int errors = 0;        // the client's error count
        std::string clientRoot;  // the agent handler's, after the command
    };

    // Runs one command as client ws1 (user alice) with the devEdoz setting
    // (empty: ZQDEVEDOZ unset). configure may change the Client before the
    // command runs (after it connected).
    Result Run(const std::string &address, const char *command, const std::vector<const char *> &args,
               const std::string &devEdoz, ClientUser &ui, const std::function<void(Client &)> &configure = {})
    {
        Result r;
        setenv("ZQDEVEDOZ", devEdoz.c_str(), 1);
        struct Unset {
            ~Unset() { setenv("ZQDEVEDOZ", "", 1); }
        } unset;
        Client client;
        client.SetPort(StrPtr(address.c_str()));
        client.SetClient(StrPtr("ws1"));
        client.SetUser(StrPtr("alice"));
        client.SetClientPath(StrPtr(root.c_str()));
        Error e;
        client.Init(&e);
        if (e.Test()) {
            initError = Formatted(&e);
            return r;
        }
        if (configure)
            configure(client);
        client.SetArgv(static_cast<int>(args.size()), args.data());
        client.Run(command, &ui);
        r.errors = client.GetErrors();
        Error ignored;
        if (ClientDevEdozHandler *handler = ClientDevEdozHandler::Get(&client, &ignored))
            r.clientRoot = std::string(handler->GetClientRoot().Text());
        int failed = client.Final(&e);
        r.ok = failed == 0 && !e.Test();
        return r;
    }

    TempDir tmp;
    std::string root;
    std::string initError;

private:
    std::vector<std::unique_ptr<EnvVar>> env;
    int stdinSaved = -1;
};

}  // namespace devedoztest
