// A program that holds a lock file for the lock tests: it takes the lock of
// the path given as its argument, writes "locked" on standard output, waits
// until its standard input ends, releases the lock and writes "released".

#include <cstdio>
#include <unistd.h>

#include "lib/support/error.h"
#include "lib/sys/filesys.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    FileSys *file = FileSys::Create(FST_BINARY);
    file->SetPath(StrPtr(argv[1]));
    Error e;
    FileSys *lock = file->CreateLock(&e);
    if (!lock) {
        StrBuf text;
        e.Fmt(&text);
        std::printf("failed: %s\n", text.Text());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    delete lock;
    delete file;
    std::printf("released\n");
    return 0;
}
