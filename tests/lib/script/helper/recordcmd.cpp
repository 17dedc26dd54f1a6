// Stands in for the command interpreter in the script tests: appends its
// arguments, one per line, to the file named by VX_RECORD_FILE and ends the
// way its last argument says: "exit N" exits with N, "sleep MS" sleeps that
// many milliseconds first, anything else exits with 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    if (const char *record = std::getenv("VX_RECORD_FILE")) {
        if (std::FILE *file = std::fopen(record, "a")) {
            for (int i = 1; i < argc; ++i)
                std::fprintf(file, "%s\n", argv[i]);
            std::fclose(file);
        }
    }
    const char *last = argc > 1 ? argv[argc - 1] : "";
    if (std::strncmp(last, "exit ", 5) == 0)
        return std::atoi(last + 5);
    if (std::strncmp(last, "sleep ", 6) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(last + 6)));
    return 0;
}
