// A file sink of the benchmarks that print into memory: it counts the bytes
// written and keeps nothing.
//
//   BenchCountingSink sink;
//   FileSys *file = FileSys::Create(type, &sink);   // in ClientUser::File
#pragma once

#include "lib/sys/filesys.h"

#include <benchmark/benchmark.h>

#include <cstdint>

class BenchCountingSink : public FileSysBuffer {
public:
    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override {}
    void Write(const char *data, int length, Error *) override
    {
        bytes += length;
        benchmark::DoNotOptimize(data);
    }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}

    int64_t bytes = 0;
};
