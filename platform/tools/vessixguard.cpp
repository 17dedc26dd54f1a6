// vessix-guard: keeps the fanotify group that holds reads of placeholders for
// the user's session, so that a read of content that was never fetched fails
// instead of seeing zeros while Vessix is not running (killed, crashed,
// quitting or being restarted). It is the only piece that needs
// CAP_SYS_ADMIN; Vessix starts it beside itself when none runs and takes the
// group from it.
//
//   vessix-guard [--dir FOLDER] [--ready-fd N]
//
// FOLDER is the private folder of its socket ($XDG_RUNTIME_DIR/vessix-guard,
// else /tmp/vessix-<uid>/guard); "ok" or the reason it cannot serve is
// written to descriptor N. It ends when its folder or socket goes (the
// session ended).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/keeper.h"
#include "platform/linux/keeperprotocol.h"

int main(int argc, char **argv)
{
    std::string folder;
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else {
            std::fputs("usage: vessix-guard [--dir FOLDER] [--ready-fd N]\n", stderr);
            return 2;
        }
    }
    if (folder.empty())
        folder = plat::keeper::DefaultFolder();
    return plat::keeper::RunKeeper(folder, readyFd);
}
