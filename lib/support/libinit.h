// Process-level start-up and shut-down of the client library and the libraries
// under it. Called once on one thread before the first connection (and once at
// the end, with the same flags) while no other thread uses the library.
#pragma once

#include <cstddef>

class Error;

// Flag bits, the same for all three entry points.
enum LibraryInitFlags {
    LIBINIT_CORE = 1,    // the library itself: time zone, interrupts, sockets
    LIBINIT_SQLITE = 2,  // SQLite
    LIBINIT_CURL = 4,    // libcurl
    LIBINIT_CRYPTO = 8,  // OpenSSL (libcrypto and libssl)
    LIBINIT_ALL = 15
};

// Sets up what the flags name. Only the registration of the OpenSSL allocator
// can fail (OpenSSL refuses once it has allocated, e.g. on a second start-up):
// that failure is left in e, and OpenSSL is set up all the same.
void InitializeLibrary(int flags, Error *e);

// Tears down what the flags name. With LIBINIT_CORE an interrupt from now on
// ends the process at once (exit code -1) without running registered callbacks.
void ShutdownLibrary(int flags, Error *e);

// At the end of a worker thread: with LIBINIT_CRYPTO frees that thread's OpenSSL
// state. Other bits do nothing.
void ThreadShutdownLibrary(int flags);

// The allocator handed to OpenSSL and libcurl: the C runtime heap.
void *LibraryMalloc(size_t size);
void *LibraryRealloc(void *block, size_t size);
void LibraryFree(void *block);
char *LibraryStrdup(const char *text);
void *LibraryCalloc(size_t count, size_t size);
