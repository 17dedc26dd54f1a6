// Entry point of the Vessix service. The application proper arrives with the host
// subsystem; until then the program runs its "client" mode (the devEdoz bridge)
// and otherwise only explains how it is called.
#include <cstdio>
#include <cstring>

#include "app/provider/devedozclient.h"

namespace {

void PrintUsage(FILE *out)
{
    std::fputs(
        "Usage: vessix [client | watchdog PID CREATION-TIME EVENT | -Embedding | watchdog-restart]\n"
        "\n"
        "  (no arguments)     start the Vessix service with its tray icon\n"
        "  client             read devEdoz requests from standard input, one JSON object\n"
        "                     per line, and print the replies\n"
        "  watchdog ...       watch the service process and restart it when it dies\n"
        "  -Embedding         started by the shell to serve its objects\n"
        "  watchdog-restart   started again by the watchdog\n",
        out);
}

} // namespace

int main(int argc, char **argv)
{
    // The bridge needs no window, log or settings; further arguments are ignored.
    if (argc > 1 && !std::strcmp(argv[1], "client"))
        return DevEdozClientMain();
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        PrintUsage(stdout);
        return 0;
    }
    PrintUsage(stderr);
    std::fputs("\nvessix: the service is not available in this build yet.\n", stderr);
    return 2;
}
