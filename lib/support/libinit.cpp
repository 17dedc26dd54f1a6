#include "lib/support/libinit.h"

#include "lib/support/blake3digest.h"
#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/libsetup.h"
#include "lib/support/msgs/msgclient.h"
#include "platform/socket.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// OpenSSL passes the caller's source position along; the heap has no use for it.
void *CryptoMalloc(size_t size, const char *, int)
{
    return LibraryMalloc(size);
}

void *CryptoRealloc(void *block, size_t size, const char *, int)
{
    return LibraryRealloc(block, size);
}

void CryptoFree(void *block, const char *, int)
{
    LibraryFree(block);
}

// OpenSSL 3 keeps taking new allocators once its own have been replaced (only
// its built-in allocator marks the first allocation), so a second start-up is
// recognised here: by then OpenSSL has allocated through the hooks.
std::atomic<bool> cryptoHooksRegistered{false};

} // namespace

void *LibraryMalloc(size_t size)
{
    return std::malloc(size);
}

void *LibraryRealloc(void *block, size_t size)
{
    return std::realloc(block, size);
}

void LibraryFree(void *block)
{
    std::free(block);
}

char *LibraryStrdup(const char *text)
{
    return strdup(text);
}

void *LibraryCalloc(size_t count, size_t size)
{
    return std::calloc(count, size);
}

void InitializeLibrary(int flags, Error *e)
{
    if (flags & LIBINIT_CORE) {
        DateTime::ComputeZoneOffset();
        plat::WSAStartup(0x0202);
        // The first digest picks the fastest BLAKE3 code for this processor;
        // done here so that no transfer pays for it.
        unsigned char digest[Blake3Digest::Size];
        Blake3Digest::Hash("abc", 3, digest);
    }

    if (flags & LIBINIT_CRYPTO) {
        // OpenSSL takes other allocators only before its first allocation. A
        // refusal is reported but harmless: both sides use the same C heap.
        if (cryptoHooksRegistered.exchange(true) ||
            !CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree))
            e->Set(MsgClient::ProgrammingError)
                << "CRYPTO_set_mem_functions(): Could not set OpenSSL allocation functions.";
        // No exit handler: the process decides when OpenSSL state goes away.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }

    if (flags & LIBINIT_SQLITE)
        SqliteInitialize();

    if (flags & LIBINIT_CURL)
        CurlGlobalInit(LibraryMalloc, LibraryFree, LibraryRealloc, LibraryStrdup, LibraryCalloc);
}

void ShutdownLibrary(int flags, Error *)
{
    if (flags & LIBINIT_SQLITE)
        SqliteShutdown();

    if (flags & LIBINIT_CURL)
        CurlGlobalCleanup();

    if (flags & LIBINIT_CORE) {
        // The objects interrupt callbacks would clean up may be gone by now.
        InterruptRegistry::Instance().Disable();
        plat::WSACleanup();
    }

    if (flags & LIBINIT_CRYPTO) {
        CONF_modules_unload(1);
        OPENSSL_thread_stop();
    }
}

void ThreadShutdownLibrary(int flags)
{
    if (flags & LIBINIT_CRYPTO)
        OPENSSL_thread_stop();
}
