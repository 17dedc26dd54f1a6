// The source file of the file benchmarks: a private directory holding one file
// of pseudo-random data (real data, no holes, so nothing can skip any of it),
// written once on first use and removed with its directory at exit.
//
//   const BenchDataFile &Source()
//   {
//       static BenchDataFile source("vx-bench-copy", int64_t(1) << 30);
//       return source;
//   }
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

class BenchDataFile {
public:
    // The directory is "/tmp/<prefix>-XXXXXX", the file "source" in it; any
    // failure ends the benchmark program.
    BenchDataFile(const char *prefix, int64_t size)
    {
        std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(templ.data()))
            std::abort();
        dir = templ;
        path = dir + "/source";
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            std::abort();
        std::vector<char> block(1 << 20);
        uint64_t x = 88172645463325252ull;
        for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
            for (size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                __builtin_memcpy(&block[i], &x, 8);
            }
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        close(fd);
    }
    ~BenchDataFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    BenchDataFile(const BenchDataFile &) = delete;
    BenchDataFile &operator=(const BenchDataFile &) = delete;

    std::string dir;
    std::string path;
};
