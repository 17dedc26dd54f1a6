/*
 * Starts and stops the support library with different flag sets and checks what that does to
 * OpenSSL, SQLite, curl, sockets and signals. The test bodies run in child processes, so results
 * come back as an exit status and as text on stderr. Status 0 follows "done", 1 is a failed check,
 * 3 comes from the interrupt callback, 5 means the child outlived its interrupt, and 255 is the
 * end by interrupt without that callback. The expected output is anchored at both ends, so an
 * extra line fails the test too.
 */
#include "lib/support/libinit.h"

#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/strbuf.h"
#include "platform/signal.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace libinit_test {

// Every test runs its body in a fresh child process: start-up state (OpenSSL's
// first allocation above all) is per process and cannot be undone.
class LibInitTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child. A plain fork would inherit
    // whatever the parent's libraries had already set up.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a child: reports a failed check on stderr and ends with status 1.
void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        // Leaving through _Exit skips exit handlers and static destructors, so libraries left half
        // started cannot change the status or add output.
        std::_Exit(1);
    }
}

// Printing first proves that the body got to its end. The normal exit then runs the exit handlers,
// so a crash in them also fails the test.
void Done()
{
    std::fprintf(stderr, "done\n");
    std::exit(0);
}

bool LibraryOwnsOpenSslHeap()
{
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    // OpenSSL reports its own CRYPTO_malloc until another allocator has been registered.
    return m != CRYPTO_malloc;
}

// SQLite accepts global configuration only while it is not initialised.
bool SqliteInitialised()
{
    // The probe has a side effect: when SQLite is not initialised the call succeeds and selects
    // the multithread mode.
    return sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_MISUSE;
}

bool TlsContextWorks()
{
    // Creating a context makes OpenSSL allocate, after which its allocator can no longer be
    // replaced. SSL_CTX_free accepts null, so the result can be tested afterwards.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_free(ctx);
    return ctx != nullptr;
}

// Ending here with 3 keeps the registry from going on to its own exit with 255, so the status
// tells whether the callback ran.
void ExitThree(void *)
{
    std::fprintf(stderr, "callback ran\n");
    std::_Exit(3);
}

[[noreturn]] void AwaitTheEnd()
{
    // Waits 50 times 10 ms, half a second in all, for the interrupt to end the process.
    for (int i = 0; i < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fprintf(stderr, "still running\n");
    std::_Exit(5);
}

// WSACleanup fails when no start-up is outstanding, which is how the test sees that sockets were
// left alone. The shut-down calls must cope with parts that were not started.
TEST_F(LibInitTest, NoFlagsDoNothing)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(0, &e);
        Check(!e.Test(), "error set");
        Check(!LibraryOwnsOpenSslHeap(), "OpenSSL allocator replaced");
        Check(!SqliteInitialised(), "SQLite initialised");
        Check(plat::WSACleanup() != 0, "sockets started");
        ShutdownLibrary(0, &e);
        ThreadShutdownLibrary(0);
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// By the second call OpenSSL has allocated through the registered functions, so it refuses another
// registration. That comes back as a fatal Error while the first allocator stays in place, which
// the last TLS check confirms.
TEST_F(LibInitTest, CryptoTakesOverTheAllocatorOnceThenReportsAProgrammingError)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_CRYPTO, &e);
        Check(!e.Test(), "first start-up failed");
        Check(LibraryOwnsOpenSslHeap(), "allocator not registered");
        Check(TlsContextWorks(), "no TLS context");

        InitializeLibrary(LIBINIT_CRYPTO, &e);
        Check(e.IsFatal(), "second start-up not refused");
        Check(e.GetId(0)->code == 0x41222059, "wrong message code");
        StrBuf text;
        e.Fmt(&text);
        std::fprintf(stderr, "%s\n", text.Text());
        Check(TlsContextWorks(), "no TLS context after the refusal");

        ShutdownLibrary(LIBINIT_CRYPTO, &e);
        Done();
    }, ::testing::ExitedWithCode(0),
       "^Programming error:  CRYPTO_set_mem_functions\\(\\): Could not set OpenSSL "
       "allocation functions\\.\ndone\n$");
}

// The order matters: the context made first causes allocations with OpenSSL's own functions.
// Blocks from one allocator must not be released by another, so start-up has to report the refusal
// and leave OpenSSL usable.
TEST_F(LibInitTest, CryptoRefusedAfterOpenSslHasAllocated)
{
    EXPECT_EXIT({
        Check(TlsContextWorks(), "no TLS context");
        Error e;
        InitializeLibrary(LIBINIT_CRYPTO, &e);
        Check(e.IsFatal(), "not refused");
        Check(!LibraryOwnsOpenSslHeap(), "allocator swapped under live blocks");
        Check(TlsContextWorks(), "no TLS context after the refusal");
        ShutdownLibrary(LIBINIT_CRYPTO, &e);
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// The database is opened and closed between the two library calls, since SQLite wants its
// connections closed before it is shut down.
TEST_F(LibInitTest, SqliteStartsAndStops)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_SQLITE, &e);
        Check(SqliteInitialised(), "not initialised");
        sqlite3 *db = nullptr;
        Check(sqlite3_open(":memory:", &db) == SQLITE_OK, "open");
        Check(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr) == SQLITE_OK, "exec");
        sqlite3_close(db);
        ShutdownLibrary(LIBINIT_SQLITE, &e);
        Check(!SqliteInitialised(), "still initialised");
        Check(!e.Test(), "error set");
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// The escaped text is curl's memory and goes back through curl_free, and the handle is cleaned up
// before the global shut-down.
TEST_F(LibInitTest, CurlStartsAndStops)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_CURL, &e);
        CURL *curl = curl_easy_init();
        Check(curl != nullptr, "no easy handle");
        char *escaped = curl_easy_escape(curl, "a b", 3);
        Check(escaped && std::string(escaped) == "a%20b", "escape");
        curl_free(escaped);
        curl_easy_cleanup(curl);
        ShutdownLibrary(LIBINIT_CURL, &e);
        // Started again after a clean shut-down, as a second service start would.
        InitializeLibrary(LIBINIT_CURL, &e);
        ShutdownLibrary(LIBINIT_CURL, &e);
        Check(!e.Test(), "error set");
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// The direct WSACleanup calls measure what is left. Of 2 start-ups less 1 shut-down, 1 remains, so
// the first call succeeds and brings it to 0, and the second fails.
TEST_F(LibInitTest, CoreStartsAndStopsSockets)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_CORE, &e);
        InitializeLibrary(LIBINIT_CORE, &e);
        // Counted: two start-ups, one shut-down leaves one.
        ShutdownLibrary(LIBINIT_CORE, &e);
        Check(plat::WSACleanup() == 0, "sockets stopped too early");
        Check(plat::WSACleanup() != 0, "sockets still started");
        Check(!e.Test(), "error set");
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. With the
// signal ignored, write returns -1 and sets EPIPE, so the child lives to report it.
TEST_F(LibInitTest, BrokenPipeIsAnErrorAfterStartUp)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_ALL, &e);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        Check(action.sa_handler == SIG_IGN, "SIGPIPE not ignored");
        int fds[2];
        Check(pipe(fds) == 0, "pipe");
        close(fds[0]);
        Check(write(fds[1], "x", 1) == -1 && errno == EPIPE, "no EPIPE");
        close(fds[1]);
        ShutdownLibrary(LIBINIT_ALL, &e);
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

// A real SIGINT is sent to the process, so this covers the whole way from signal to callback.
TEST_F(LibInitTest, InterruptBeforeShutDownRunsCallbacks)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_ALL, &e);
        InterruptRegistry::Instance().OnInterrupt(ExitThree, nullptr);
        kill(getpid(), SIGINT);
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(3), "^callback ran\n$");
}

// The callback is still registered when the signal arrives. Status 255 and empty output show that
// the shut-down turned the callbacks off but left the interrupt able to end the process.
TEST_F(LibInitTest, InterruptAfterShutDownEndsAtOnceWithoutCallbacks)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_ALL, &e);
        InterruptRegistry::Instance().OnInterrupt(ExitThree, nullptr);
        ShutdownLibrary(LIBINIT_ALL, &e);
        kill(getpid(), SIGINT);
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(255), "^$");
}

// Masking out LIBINIT_CORE shows that this flag is the one that turns callbacks off. Stopping the
// other parts leaves the registry working.
TEST_F(LibInitTest, ShutDownWithoutCoreKeepsInterruptCallbacks)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_ALL, &e);
        InterruptRegistry::Instance().OnInterrupt(ExitThree, nullptr);
        ShutdownLibrary(LIBINIT_ALL & ~LIBINIT_CORE, &e);
        plat::RaiseInterrupt();
        AwaitTheEnd();
    }, ::testing::ExitedWithCode(3), "^callback ran\n$");
}

// OpenSSL keeps state for each thread, so a worker that used it releases its share before ending.
// The main thread's later TLS check shows that this release leaves other threads alone.
TEST_F(LibInitTest, WorkerThreadReleasesItsOpenSslState)
{
    EXPECT_EXIT({
        Error e;
        InitializeLibrary(LIBINIT_ALL, &e);
        bool worked = false;
        std::thread worker([&] {
            worked = TlsContextWorks();
            ThreadShutdownLibrary(LIBINIT_CORE); // does nothing
            // OpenSSL must still work here because the core flag does not touch its thread state.
            // The && keeps an earlier failure from being overwritten.
            worked = worked && TlsContextWorks();
            // This comes after the worker's last use of OpenSSL, since a later call could set up
            // new thread state. The result is read after join, so the shared flag needs no lock.
            ThreadShutdownLibrary(LIBINIT_CRYPTO);
        });
        worker.join();
        Check(worked, "no TLS context on the worker");
        Check(TlsContextWorks(), "no TLS context afterwards");
        ShutdownLibrary(LIBINIT_ALL, &e);
        Check(!e.Test(), "error set");
        Done();
    }, ::testing::ExitedWithCode(0), "^done\n$");
}

} // namespace libinit_test
