// Global set-up and clean-up of libcurl and SQLite, called by the library's
// start-up and shut-down code so that nothing else includes their headers.
#pragma once

#include <cstddef>

// The allocator hooks libcurl takes (the same shapes as malloc, free, realloc,
// strdup and calloc).
using CurlMallocFn = void *(*)(size_t size);
using CurlFreeFn = void (*)(void *p);
using CurlReallocFn = void *(*)(void *p, size_t size);
using CurlStrdupFn = char *(*)(const char *text);
using CurlCallocFn = void *(*)(size_t count, size_t size);

// curl_global_init_mem with CURL_GLOBAL_ALL and the given hooks; libcurl's
// result code (0 on success).
int CurlGlobalInit(CurlMallocFn mallocFn, CurlFreeFn freeFn, CurlReallocFn reallocFn,
                   CurlStrdupFn strdupFn, CurlCallocFn callocFn);
void CurlGlobalCleanup();

// sqlite3_initialize and sqlite3_shutdown; SQLite's result code (0 on success).
int SqliteInitialize();
int SqliteShutdown();
