/*
 * Checks that the curl and SQLite start-up wrappers report 0, both on a first start and on a
 * repeated one.
 */
#include "lib/support/libsetup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace libsetup_test {

int mallocCalls;

void *CountingMalloc(size_t size)
{
    ++mallocCalls;
    return std::malloc(size);
}

char *CountingStrdup(const char *text)
{
    ++mallocCalls;
    return strdup(text);
}

TEST(LibSetupTest, CurlStartsWithTheGivenHooksAndStops)
{
    mallocCalls = 0;
    EXPECT_EQ(CurlGlobalInit(CountingMalloc, std::free, std::realloc, CountingStrdup, std::calloc), 0);
    CurlGlobalCleanup();
    // Started again, as a second start-up of the library would.
    EXPECT_EQ(CurlGlobalInit(CountingMalloc, std::free, std::realloc, CountingStrdup, std::calloc), 0);
    CurlGlobalCleanup();
}

TEST(LibSetupTest, SqliteStartsAndStops)
{
    EXPECT_EQ(SqliteInitialize(), 0);
    // No shutdown comes between the two calls, so initialising an already started library must
    // also give 0. One shutdown then ends both starts.
    EXPECT_EQ(SqliteInitialize(), 0);
    EXPECT_EQ(SqliteShutdown(), 0);
}

} // namespace libsetup_test
