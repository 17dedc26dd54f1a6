// Test helper for the child-process tests. Runs its actions in order:
//   echo          copy standard input to standard output until its end
//   drain         read standard input to its end and print "read <count>\n"
//   write N       write N bytes ('a' to 'z' repeated) to standard output
//   out TEXT      write TEXT to standard output ("\n" and "\r" in TEXT are LF and CR)
//   err TEXT      write TEXT to standard error
//   fd N          print "open\n" or "closed\n" for descriptor N
//   sleep MS      sleep
//   signal S      send signal S to itself
//   exit C        exit with code C
//   args ...      print every further argument as "<length>:<bytes>\n" and stop
// and exits with 0 at the end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0)
            std::exit(90);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void WriteText(int fd, const char *text)
{
    std::string s;
    for (const char *p = text; *p; ++p) {
        if (p[0] == '\\' && (p[1] == 'n' || p[1] == 'r')) {
            s.push_back(p[1] == 'n' ? '\n' : '\r');
            ++p;
        } else {
            s.push_back(*p);
        }
    }
    WriteAll(fd, s.data(), s.size());
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_DFL);
    char buf[65536];
    for (int i = 1; i < argc; ++i) {
        std::string action = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (action == "echo") {
            ssize_t n;
            while ((n = read(0, buf, sizeof buf)) > 0)
                WriteAll(1, buf, static_cast<size_t>(n));
        } else if (action == "drain") {
            long long total = 0;
            ssize_t n;
            while ((n = read(0, buf, sizeof buf)) > 0)
                total += n;
            std::string line = "read " + std::to_string(total) + "\n";
            WriteAll(1, line.data(), line.size());
        } else if (action == "write") {
            long long n = std::atoll(arg);
            for (size_t k = 0; k < sizeof buf; ++k)
                buf[k] = static_cast<char>('a' + k % 26);
            while (n > 0) {
                size_t chunk = n > 26 * 2048 ? 26 * 2048 : static_cast<size_t>(n);
                WriteAll(1, buf, chunk);
                n -= static_cast<long long>(chunk);
            }
            ++i;
        } else if (action == "out" || action == "err") {
            WriteText(action == "out" ? 1 : 2, arg);
            ++i;
        } else if (action == "fd") {
            const char *state = fcntl(std::atoi(arg), F_GETFD) == -1 ? "closed\n" : "open\n";
            WriteAll(1, state, std::strlen(state));
            ++i;
        } else if (action == "sleep") {
            usleep(static_cast<useconds_t>(std::atoi(arg)) * 1000);
            ++i;
        } else if (action == "signal") {
            kill(getpid(), std::atoi(arg));
            pause();
        } else if (action == "exit") {
            return std::atoi(arg);
        } else if (action == "args") {
            for (int k = i + 1; k < argc; ++k) {
                std::string line = std::to_string(std::strlen(argv[k])) + ":" + argv[k] + "\n";
                WriteAll(1, line.data(), line.size());
            }
            return 0;
        } else {
            return 99;
        }
    }
    return 0;
}
