/*
 * Forwards start-up and shut-down to libcurl and SQLite; libcurl counts its initialisations, so
 * each CurlGlobalInit needs its own CurlGlobalCleanup.
 */
#include "lib/support/libsetup.h"

#include <curl/curl.h>
#include <sqlite3.h>

int CurlGlobalInit(CurlMallocFn mallocFn, CurlFreeFn freeFn, CurlReallocFn reallocFn,
                   CurlStrdupFn strdupFn, CurlCallocFn callocFn)
{
    return curl_global_init_mem(CURL_GLOBAL_ALL, mallocFn, freeFn, reallocFn, strdupFn, callocFn);
}

void CurlGlobalCleanup()
{
    curl_global_cleanup();
}

int SqliteInitialize()
{
    return sqlite3_initialize();
}

int SqliteShutdown()
{
    return sqlite3_shutdown();
}
