// The pool of client connections against the test server: lending up to the
// limit, waiting, limit changes, replacement of connections that cannot be
// made, idle exits, reuse, login on a pooled connection, and the pooled
// client user interface.

#include "app/provider/providercollection.h"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/client/clientapi.h"
#include "lib/client/client_testenv.h"
#include "net/keepalive.h"
#include "providerfixture.h"
#include "server/testserver.h"

namespace clientpooltest {

using namespace std::chrono_literals;
using clienttest::RecordingUser;

// Polls a condition for up to five seconds.
template <typename Condition>
bool Eventually(Condition condition)
{
    // 500 rounds with a 10 ms sleep after each failed check make up the five seconds. The time the
    // condition itself takes comes on top.
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more check after the last sleep, so a condition that came true during those final 10 ms
    // still counts.
    return condition();
}

// A loopback port nobody listens on.
int UnusedPort()
{
    // The address is zeroed, so the bind asks for port 0 and the kernel picks a free port.
    // getsockname reads the chosen number back, and closing the socket without a listen leaves
    // nobody answering there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Gives each test a server, its address and a pool, built on demand by StartServer and MakePool. A
// test that needs no server leaves it null, and TearDown copes with either one missing. Tests read
// results from three places: the pool's counters, the captured log lines and the server's own
// records.
class ClientPoolTest : public clienttest::ClientTest {
protected:
    void SetUp() override
    {
        clienttest::ClientTest::SetUp();
        {
            // The captured lines are shared by all tests, so they are emptied here. Without that,
            // the exact counts made through LogLinesWith would include lines of an earlier test.
            // The clearing comes before the sink is set, so the list starts with this test's
            // lines.
            std::lock_guard<std::mutex> lock(providertest::LogMutex());
            providertest::Captured().clear();
        }
        provider_log::SetSink(&providertest::CaptureLog);
    }
    void TearDown() override
    {
        // The counters belong to the pool, so they are checked before it is destroyed. Each test
        // that made a pool therefore also proves that nothing is left working at its end.
        if (pool)
            ExpectAtRest();
        // The pool goes while the server still runs, so its workers close against a live peer. The
        // sink stays set until after that, which keeps lines logged during the destruction in the
        // capture.
        pool.reset();
        if (server)
            server->Stop();
        provider_log::SetSink(nullptr);
        clienttest::ClientTest::TearDown();
    }

    // The ASSERT leaves only this helper when the start fails, and the calling test goes on with
    // an empty address. The address is read after Start, and tests use it as the key of the pool.
    void StartServer(vxtest::TestFixture fixture = vxtest::TestFixture())
    {
        server = std::make_unique<vxtest::TestServer>(std::move(fixture));
        ASSERT_TRUE(server->Start());
        address = server->Address();
    }
    // A collection with one workspace (never started: the pool only needs
    // one to exist).
    void MakePool(std::chrono::milliseconds idle = ClientApiWorker::kDefaultIdleTimeout)
    {
        ProviderCollection::Options options;
        options.idleTimeout = idle;
        // Stands in for the real start of a provider and reports success, so GetOrCreateProvider
        // can succeed without a running provider.
        options.startProvider = [](VessixProvider &) { return true; };
        pool = std::make_unique<ProviderCollection>(options);
        // NoWorkspaceNoConnection destroys this workspace by the same path and name, so the two
        // calls must stay in step.
        ASSERT_TRUE(pool->GetOrCreateProvider(u"c:\\pool", u"pool", 59));
    }

    // Runs help on the worker; the error of the connection, if any.
    Error Help(ClientApiWorker *w, RecordingUser &ui)
    {
        // A new Error for each call, because Run does nothing when the Error it is given already
        // holds a failure. A command the server refuses is not an error here: its text arrives in
        // the user interface instead.
        Error e;
        w->Run("help", &ui, &e);
        return e;
    }
    // Counts what reached the server, not what the test asked for, so a command lost on a dead
    // connection or sent twice would show up.
    int HelpCommands()
    {
        int n = 0;
        for (auto &c : server->Commands())
            n += c.command == "help";
        return n;
    }
    // Counts lines that contain the text, not occurrences within a line. The lock is needed
    // because other threads may be logging while a test polls this.
    size_t LogLinesWith(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(providertest::LogMutex());
        size_t n = 0;
        for (auto &l : providertest::Captured())
            n += l.text.find(part) != std::string::npos;
        return n;
    }
    // Working + Idle + Inactive = Total once every thread has settled.
    void ExpectAtRest()
    {
        // This is a reference to the live counters, not a snapshot. They are read one after
        // another while workers change them, so the sum can be off for a moment, which is why it
        // is polled. Working has to be zero as well, since the sum alone also holds while a
        // command runs.
        const ClientApiCounters &c = pool->Counters();
        EXPECT_TRUE(Eventually([&] { return c.Working + c.Idle + c.Inactive == c.Total && c.Working == 0; }))
            << "Working " << c.Working << " Idle " << c.Idle << " Inactive " << c.Inactive << " Total " << c.Total;
    }

    // Declared before the pool, so the pool is destroyed first even if TearDown did not get to it.
    std::unique_ptr<vxtest::TestServer> server;
    std::string address;
    std::unique_ptr<ProviderCollection> pool;
};

// With a limit of two and both workers lent, a third borrower has to block until one comes back,
// and then gets that very worker with its connection still open.
TEST_F(ClientPoolTest, ThirdBorrowerAtLimitTwoWaitsAndGetsTheFirstReturned)
{
    StartServer();
    MakePool();
    ASSERT_TRUE(pool->SetMaxConnections(2));
    ClientApiWorker *first = pool->GetClientApi(address, "one");
    ClientApiWorker *second = pool->GetClientApi(address, "two");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    RecordingUser ui1, ui2;
    EXPECT_FALSE(Help(first, ui1).Test());
    EXPECT_FALSE(Help(second, ui2).Test());
    EXPECT_NE(ui1.All().find("Vessix test server."), std::string::npos) << ui1.All();

    // The call blocks, so it needs a thread of its own while the test returns a worker.
    auto third = std::async(std::launch::async, [&] { return pool->GetClientApi(address, "three"); });
    // The log line proves that the borrower has reached the wait. Without it, the timeout checked
    // next could just mean that the thread had not started yet.
    EXPECT_TRUE(Eventually([&] { return LogLinesWith("waiting for clientApi object for port: " + address + " (three)"); }));
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    // ReturnClientApi sets the caller's pointer to null, so the address is kept aside for the
    // comparison with what the waiter gets.
    ClientApiWorker *returned = first;
    pool->ReturnClientApi(&first);
    EXPECT_EQ(first, nullptr);
    ClientApiWorker *got = third.get();
    EXPECT_EQ(got, returned);
    RecordingUser ui3;
    EXPECT_FALSE(Help(got, ui3).Test());
    // Still two: the waiter was served by a returned worker, not by a third one.
    EXPECT_EQ(pool->PoolCount(address), 2);
    pool->ReturnClientApi(&got);
    pool->ReturnClientApi(&second);
    EXPECT_EQ(pool->PoolIdleCount(address), 2);
    EXPECT_EQ(pool->LentCount(), 0);
    // Two connections served three commands.
    EXPECT_EQ(server->Connections().size(), 2u);
    EXPECT_EQ(HelpCommands(), 3);
}

// The limit goes 1, 3, 1. Raising it must wake a borrower already waiting, and lowering it must
// not touch lent workers, which are only dropped when they come back.
TEST_F(ClientPoolTest, RaisingTheLimitWakesAWaiterAndLoweringItShrinksThePool)
{
    StartServer();
    MakePool();
    ASSERT_TRUE(pool->SetMaxConnections(1));
    ClientApiWorker *first = pool->GetClientApi(address, "one");
    ASSERT_TRUE(first);
    auto waiter = std::async(std::launch::async, [&] { return pool->GetClientApi(address, "two"); });
    EXPECT_TRUE(Eventually([&] { return LogLinesWith("waiting for clientApi object for port: " + address + " (two)"); }));
    ASSERT_TRUE(pool->SetMaxConnections(3));
    ClientApiWorker *second = waiter.get();
    ASSERT_TRUE(second);
    // The first worker is still lent, so the woken borrower can only get a new one.
    EXPECT_NE(second, first);
    ClientApiWorker *third = pool->GetClientApi(address, "three");
    ASSERT_TRUE(third);
    EXPECT_EQ(pool->PoolCount(address), 3);

    // Lowered below the count: workers coming back are destroyed until the
    // count is the limit.
    ASSERT_TRUE(pool->SetMaxConnections(1));
    // Three workers against a limit of one: the first return leaves 2, the second leaves 1, and
    // the third finds the count at the limit and is kept idle.
    pool->ReturnClientApi(&first);
    EXPECT_EQ(pool->PoolCount(address), 2);
    pool->ReturnClientApi(&second);
    EXPECT_EQ(pool->PoolCount(address), 1);
    pool->ReturnClientApi(&third);
    EXPECT_EQ(pool->PoolCount(address), 1);
    EXPECT_EQ(pool->PoolIdleCount(address), 1);
    EXPECT_EQ(pool->Counters().Total.load(), 1);
}

// Follows a worker that cannot connect through its return: the pool tries a replacement, that one
// fails too, and the address ends up with no worker at all. No server is started here.
TEST_F(ClientPoolTest, UnreachableAddressIsReplacedAndThenDropped)
{
    MakePool();
    const std::string nowhere = "tcp:127.0.0.1:" + std::to_string(UnusedPort());
    ClientApiWorker *w = pool->GetClientApi(nowhere, "nowhere");
    // Borrowing succeeds even though nobody listens at the address. The failure shows only when a
    // command is run.
    ASSERT_TRUE(w);
    RecordingUser ui;
    Error e = Help(w, ui);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(ui.reports.empty());  // nothing ran
    // A second Run with the failure still in the Error returns at once.
    w->Run("help", &ui, &e);
    EXPECT_TRUE(ui.reports.empty());

    pool->ReturnClientApi(&w);
    EXPECT_EQ(w, nullptr);
    // The address occurs in two of the lines, matching the two failures: that of the returned
    // worker, which leads to the replacement attempt, and that of the replacement itself.
    EXPECT_EQ(LogLinesWith("return clientApi error (try replace): \""), 1u);
    EXPECT_EQ(LogLinesWith("\"; for port: " + nowhere), 2u);
    EXPECT_EQ(LogLinesWith("return clientApi replace error: \""), 1u);
    EXPECT_EQ(pool->PoolCount(nowhere), 0);
    EXPECT_EQ(pool->Counters().Total.load(), 0);
    EXPECT_EQ(pool->Counters().Inactive.load(), 0);
}

TEST_F(ClientPoolTest, ReplacementThatConnectsTakesThePlaceOfTheFailedWorker)
{
    StartServer();
    MakePool();
    ClientApiWorker *w = pool->GetClientApi(address, "dropped");
    ASSERT_TRUE(w);
    vxtest::FaultKnobs knobs;
    // The server cuts the connection when help arrives, so the worker goes back with a connection
    // that worked once and is now broken.
    knobs.dropOnFunction = "user-help";
    server->SetKnobs(knobs);
    RecordingUser ui;
    Help(w, ui);
    // The fault is taken away before the next borrower runs help, which would otherwise be cut off
    // the same way.
    server->SetKnobs(vxtest::FaultKnobs());
    pool->ReturnClientApi(&w);
    EXPECT_EQ(LogLinesWith("return clientApi replace for port: " + address), 1u);
    // The replacement takes over the slot of the failed worker, so the count stays at one.
    EXPECT_EQ(pool->PoolCount(address), 1);
    ClientApiWorker *fresh = pool->GetClientApi(address, "fresh");
    RecordingUser ok;
    EXPECT_FALSE(Help(fresh, ok).Test());
    EXPECT_NE(ok.All().find("Vessix test server."), std::string::npos);
    pool->ReturnClientApi(&fresh);
}

TEST_F(ClientPoolTest, IdleWorkersCloseTheirConnectionAndReconnectOnTheNextCommand)
{
    StartServer();
    // A short idle time lets the test see the idle exit without a long wait.
    MakePool(100ms);
    ClientApiWorker *w = pool->GetClientApi(address, "idle");
    RecordingUser ui;
    EXPECT_FALSE(Help(w, ui).Test());
    ClientApiWorker *kept = w;
    pool->ReturnClientApi(&w);
    const ClientApiCounters &c = pool->Counters();
    // An idle worker that times out moves from Idle to Inactive. It closes its connection but
    // stays in the pool, so Total remains 1.
    EXPECT_TRUE(Eventually([&] { return c.Inactive == 1 && c.Idle == 0; }));
    EXPECT_EQ(c.Total.load(), 1);
    // The server notices the close on its own side, so the test waits for it before reading the
    // connection record.
    ASSERT_TRUE(server->WaitIdle(5000, 1));
    ASSERT_EQ(server->Connections().size(), 1u);
    EXPECT_TRUE(server->Connections()[0].released2);  // closed cleanly

    w = pool->GetClientApi(address, "again");
    // The same worker object comes back and connects again for the next command: its own count of
    // connects goes to 2, and the server has seen two connections.
    EXPECT_EQ(w, kept);
    RecordingUser again;
    EXPECT_FALSE(Help(w, again).Test());
    EXPECT_NE(again.All().find("Vessix test server."), std::string::npos);
    EXPECT_EQ(w->Connects(), 2);
    EXPECT_EQ(server->Connections().size(), 2u);
    EXPECT_EQ(c.Inactive.load(), 0);
    pool->ReturnClientApi(&w);
}

// One borrower at a time, twenty times over: each round must get the same worker, so twenty
// commands travel over a single connection.
TEST_F(ClientPoolTest, ConnectionsAreReused)
{
    StartServer();
    MakePool();
    ClientApiWorker *firstSeen = nullptr;
    for (int i = 0; i < 20; ++i) {
        ClientApiWorker *w = pool->GetClientApi(address, "reuse");
        ASSERT_TRUE(w);
        if (!firstSeen)
            firstSeen = w;
        EXPECT_EQ(w, firstSeen);
        RecordingUser ui;
        ASSERT_FALSE(Help(w, ui).Test());
        pool->ReturnClientApi(&w);
    }
    EXPECT_EQ(HelpCommands(), 20);
    EXPECT_EQ(server->Connections().size(), 1u);
    EXPECT_EQ(firstSeen->Connects(), 1);
    EXPECT_EQ(pool->Counters().Total.load(), 1);
}

// Answers the password prompt.
class PasswordUser : public RecordingUser {
public:
    using ClientUser::Prompt;
    // Answers with the stored password and counts the calls, so a test can tell one prompt from
    // repeated ones. The using declaration keeps the base's other Prompt overloads visible, which
    // this override would otherwise hide.
    void Prompt(const StrPtr &, StrBuf &answer, int, Error *) override
    {
        ++prompts;
        answer.Set(password.c_str());
    }
    std::string password;
    int prompts = 0;
};

TEST_F(ClientPoolTest, AWorkerWhoseUserMustLogInConnectsAndRunsLogin)
{
    vxtest::TestFixture fixture;
    vxtest::FixtureUser alice;
    alice.name = "alice";
    // A user with a password is refused until logged in, which gives the first help below
    // something to fail on.
    alice.password = "s3cret";
    fixture.users["alice"] = alice;
    StartServer(fixture);
    MakePool();
    ClientApiWorker *w = pool->GetClientApi(address, "login");
    ASSERT_TRUE(w);
    // The identity is set after borrowing and before the first command, and applies to the
    // commands run while the worker is lent.
    w->SetUser("alice");
    w->SetVersion("vessix-test/1");
    RecordingUser refused;
    EXPECT_FALSE(Help(w, refused).Test());  // the connection is fine; the command is refused
    EXPECT_NE(refused.All().find("invalid or unset"), std::string::npos) << refused.All();

    PasswordUser login;
    login.password = "s3cret";
    Error e;
    // Login runs on the same worker as the refused command, so the help after it shows that the
    // login holds for later commands on that connection.
    w->Run("login", &login, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(login.prompts, 1);
    auto logins = server->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].succeeded) << logins[0].reason;

    RecordingUser served;
    EXPECT_FALSE(Help(w, served).Test());
    EXPECT_NE(served.All().find("Vessix test server."), std::string::npos) << served.All();
    pool->ReturnClientApi(&w);
    // The refused help, the login and the served help all used one connection.
    EXPECT_EQ(server->Connections().size(), 1u);
    for (auto &c : server->Commands())
        if (c.command == "help" || c.command == "login") {
            EXPECT_EQ(c.user, "alice");
        }
}

TEST_F(ClientPoolTest, IdentityIsEmptiedWhenTheWorkerComesBack)
{
    StartServer();
    MakePool();
    ClientApiWorker *w = pool->GetClientApi(address, "identity");
    w->SetUser("bob");
    w->SetClient("bob-ws");
    w->SetVersion("vessix-test/2");
    w->SetArgv({"-a", "b"});
    RecordingUser ui;
    Help(w, ui);
    // Coming back strips the worker of its user, client and arguments. The second borrower sets
    // only a user, so anything else of bob's in its command record would be a leftover.
    pool->ReturnClientApi(&w);
    w = pool->GetClientApi(address, "identity");
    w->SetUser("carol");
    RecordingUser again;
    Help(w, again);
    pool->ReturnClientApi(&w);
    ASSERT_TRUE(pool->SetMaxConnections(1));
    std::vector<vxtest::CommandRecord> helps;
    for (auto &c : server->Commands())
        if (c.command == "help")
            helps.push_back(c);
    ASSERT_EQ(helps.size(), 2u);
    EXPECT_EQ(helps[0].user, "bob");
    EXPECT_EQ(helps[0].client, "bob-ws");
    EXPECT_EQ(helps[0].args, (std::vector<std::string>{"-a", "b"}));
    EXPECT_EQ(helps[1].user, "carol");
    // Only the absence of the old name is checked. Which client name is sent when none was set is
    // left open.
    EXPECT_NE(helps[1].client, "bob-ws");
    EXPECT_TRUE(helps[1].args.empty());
}

// The pooled user interface: the connection during the command, its
// keep-alive on the connection, and both taken back afterwards.
class KeepAliveFlag : public KeepAlive {
public:
    // Zero tells the client library to give up the running command; any other value lets it go on.
    int IsAlive() override { return alive.load(); }
    int PollInterval() override { return 20; }
    // Atomic because the test clears it while another thread is running the command that polls it.
    std::atomic<int> alive{1};
};

// Records what a pooled user interface is handed. The connection is set before the command and set
// to null after it, so what can be learned from it must be read in between, which Message does.
class ConnectionAwareUser : public RecordingUser, public PooledClientUser {
public:
    void SetClientApi(ClientApi *api) override
    {
        // Guards the pointer shared with Message. The mutex is not recursive, so nothing called
        // while it is held may enter either method again.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(api);
        current = api;
    }
    KeepAlive *GetCommandKeepAlive() override { return &keepAlive; }
    void Message(Error *err) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        RecordingUser::Message(err);
        // Null outside a command, so port and keep-alive are taken only while the connection is on
        // loan.
        if (current) {
            portDuringCommand = current->GetPort().Text();
            keepAliveDuringCommand = current->GetKeepAlive();
        }
    }

    std::mutex mutex;
    ClientApi *current = nullptr;
    std::vector<ClientApi *> seen;
    std::string portDuringCommand;
    KeepAlive *keepAliveDuringCommand = nullptr;
    // The connection holds a pointer to this member during a command, so the user interface must
    // outlive the Run it is passed to.
    KeepAliveFlag keepAlive;
};

TEST_F(ClientPoolTest, PooledUserGetsTheConnectionForTheCommandOnly)
{
    StartServer();
    MakePool();
    ClientApiWorker *w = pool->GetClientApi(address, "pooled");
    ConnectionAwareUser ui;
    Error e;
    w->Run("help", &ui, &e);
    EXPECT_FALSE(e.Test());
    // Exactly two calls for one command: the connection going in, then null when it is taken back.
    // Run has returned by now, so the list is read without the lock.
    ASSERT_EQ(ui.seen.size(), 2u);
    EXPECT_NE(ui.seen[0], nullptr);
    EXPECT_EQ(ui.seen[1], nullptr);
    EXPECT_EQ(ui.portDuringCommand, address);
    EXPECT_EQ(ui.keepAliveDuringCommand, &ui.keepAlive);
    // A plain user afterwards runs with no keep-alive left on the connection.
    RecordingUser plain;
    EXPECT_FALSE(Help(w, plain).Test());
    pool->ReturnClientApi(&w);
}

TEST_F(ClientPoolTest, PooledUserThatStopsWantingTheResultAbandonsTheCommand)
{
    StartServer();
    MakePool();
    vxtest::FaultKnobs knobs;
    // The server never answers help while this is set, so only the keep-alive can end the command.
    knobs.stallOnFunction = "user-help";
    server->SetKnobs(knobs);
    ClientApiWorker *w = pool->GetClientApi(address, "cancel");
    ConnectionAwareUser ui;
    auto run = std::async(std::launch::async, [&] {
        Error e;
        w->Run("help", &ui, &e);
    });
    // Waits until the command has reached the server, so the flag is cleared in the middle of a
    // running command and not before its start.
    ASSERT_TRUE(Eventually([&] { return !server->Messages("user-help").empty(); }));
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
    // The next poll of the keep-alive sees zero and Run returns. Five seconds are far more than
    // that should take.
    ui.keepAlive.alive = 0;
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
    server->SetKnobs(vxtest::FaultKnobs());
    pool->ReturnClientApi(&w);
}

TEST_F(ClientPoolTest, NoWorkspaceNoConnection)
{
    StartServer();
    MakePool();
    ClientApiWorker *w = pool->GetClientApi(address, "before");
    ASSERT_TRUE(w);
    // Removes the only workspace while a worker is still lent. New borrowers then get null at once
    // instead of waiting, and the lent worker is destroyed on its return.
    pool->Destroy(u"c:\\pool", u"pool");
    EXPECT_EQ(pool->GetClientApi(address, "after"), nullptr);
    pool->ReturnClientApi(&w);  // destroyed, not kept
    EXPECT_EQ(pool->PoolCount(address), 0);
    EXPECT_EQ(pool->Counters().Total.load(), 0);

    // Two kinds of null, a null argument and a pointer that holds null. Each is only logged, which
    // makes the two lines counted below.
    pool->ReturnClientApi(nullptr);
    ClientApiWorker *none = nullptr;
    pool->ReturnClientApi(&none);
    EXPECT_EQ(LogLinesWith("ReturnClientApi called with a null client"), 2u);
}

TEST_F(ClientPoolTest, OneAddressWrittenTwoWaysIsTwoPools)
{
    StartServer();
    MakePool();
    const std::string bare = address.substr(address.find(':') + 1);
    ClientApiWorker *a = pool->GetClientApi(address, "prefixed");
    ClientApiWorker *b = pool->GetClientApi(bare, "bare");
    ASSERT_TRUE(a && b);
    RecordingUser ua, ub;
    EXPECT_FALSE(Help(a, ua).Test());
    EXPECT_FALSE(Help(b, ub).Test());
    pool->ReturnClientApi(&a);
    pool->ReturnClientApi(&b);
    EXPECT_EQ(pool->PoolCount(address), 1);
    EXPECT_EQ(pool->PoolCount(bare), 1);
}

// A connection that takes long to be made must not hold up borrowers of
// other addresses while it is checked on its way back.
TEST_F(ClientPoolTest, ASlowConnectDoesNotStallOtherBorrowers)
{
    StartServer();
    MakePool();
    // A second server that stalls while a connection is being set up, beside the normal one, so
    // that one address is slow and the other is not.
    vxtest::TestServer slow;
    ASSERT_TRUE(slow.Start());
    vxtest::FaultKnobs knobs;
    knobs.stallOnFunction = "user-discover";
    slow.SetKnobs(knobs);
    const std::string slowAddress = slow.Address();

    ClientApiWorker *stuck = pool->GetClientApi(slowAddress, "slow");
    ASSERT_TRUE(stuck);
    // No command was run on this worker. Returning it is enough to make the pool wait for the
    // outcome of its connection.
    auto giveBack = std::async(std::launch::async, [&] { pool->ReturnClientApi(&stuck); });
    // The give-back has taken the worker and waits for its connection,
    // which waits for the server's answer to its first command.
    EXPECT_TRUE(Eventually([&] { return !slow.Messages("user-discover").empty(); }));
    EXPECT_EQ(giveBack.wait_for(50ms), std::future_status::timeout);

    auto other = std::async(std::launch::async, [&] {
        ClientApiWorker *w = pool->GetClientApi(address, "other");
        RecordingUser ui;
        Error e = Help(w, ui);
        pool->ReturnClientApi(&w);
        return !e.Test();
    });
    // Taken before the slow server is stopped. Otherwise the other borrower might have finished
    // only because the stall had ended, which would prove nothing.
    const bool finished = other.wait_for(5s) == std::future_status::ready;
    slow.Stop();  // ends the stalled connection: the give-back goes on
    EXPECT_TRUE(finished);
    EXPECT_TRUE(other.get());
    // The count may only be read once the give-back is through. The server is stopped by then, so
    // no replacement can connect either and the address ends with no worker.
    giveBack.get();
    EXPECT_EQ(pool->PoolCount(slowAddress), 0);
}

}  // namespace clientpooltest
