// The test server's counterpart on the command line: runs one client command
// through the client library and prints what the server answers.
//
//   vx-client [-p PORT] [-u USER] [-c CLIENT] COMMAND [ARGUMENT...]
//
// Whatever is not given comes from the client library's settings (ZQPORT,
// ZQUSER, ZQCLIENT, ZQDEVEDOZ, ... in the environment or the registry). With
// ZQDEVEDOZ set to the service's pipe, a "sync" hands its files to Vessix,
// which makes them placeholders. Exit code 0 when the command ran without
// errors, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/client/clientapi.h"
#include "lib/client/clientuser.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"

namespace {

int VxClientUsage()
{
    std::fputs("usage: vx-client [-p PORT] [-u USER] [-c CLIENT] COMMAND [ARGUMENT...]\n", stderr);
    return 2;
}

void VxClientPrintError(const char *what, Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    std::fprintf(stderr, "vx-client: %s: %s\n", what, text.Text());
}

}  // namespace

int main(int argc, char **argv)
{
    const char *port = nullptr;
    const char *user = nullptr;
    const char *clientName = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (i + 1 >= argc)
            return VxClientUsage();
        if (!std::strcmp(argv[i], "-p"))
            port = argv[++i];
        else if (!std::strcmp(argv[i], "-u"))
            user = argv[++i];
        else if (!std::strcmp(argv[i], "-c"))
            clientName = argv[++i];
        else
            return VxClientUsage();
    }
    if (i >= argc)
        return VxClientUsage();
    const char *command = argv[i++];

    ClientApi client;
    if (port)
        client.SetPort(port);
    if (user)
        client.SetUser(user);
    if (clientName)
        client.SetClient(clientName);
    Error e;
    client.Init(&e);
    if (e.Test()) {
        VxClientPrintError("cannot connect", e);
        return 1;
    }
    client.SetArgv(argc - i, argv + i);
    ClientUser ui;
    client.Run(command, &ui);
    const int errors = client.GetErrors();
    const int failed = client.Final(&e);
    if (e.Test())
        VxClientPrintError("connection", e);
    return errors || failed || e.Test() ? 1 : 0;
}
