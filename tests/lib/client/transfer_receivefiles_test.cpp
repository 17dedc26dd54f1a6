// Parallel delivery (client-ReceiveFiles): a sync that hands its files to
// child connections running "transmit", the failure of one child, the peer
// count the client accepts from the server, and the arguments a transfer is
// given, through a ClientTransfer the ClientUser holds.
#include "recvtesthelp.h"

#include "lib/client/client.h"
#include "lib/support/strdict.h"
#include "lib/support/vararray.h"

#include <map>
#include <ostream>
#include <set>

namespace {

using clienttest::Text;
using recvtest::SinkUser;

// Nine files spread over three directories, three in each, for example //depot/d1/f4.bin for i =
// 4. SetUp fills the fixture before a test calls StartServer, which builds the server from it.
class ReceiveFiles : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        ws = AddWorkspace();
        for (int i = 0; i < 9; ++i) {
            vxtest::DepotFile f;
            f.path = "//depot/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
            f.type = "binary";
            // Sizes run from 3000 to 59008 bytes and add up to 279036. Each file has its own size
            // and seed, so content delivered under the wrong name would be noticed.
            f.content = recvtest::Pattern(3000 + 7001 * i, i + 1);
            fixture.AddFile(f);
            files.push_back(f);
            totalSize += static_cast<long long>(f.content.size());
        }
    }

    // Directories count as entries too. A workspace directory that does not exist gives an empty
    // set, the same as an empty one.
    std::set<std::string> Tree()
    {
        std::set<std::string> out;
        recvtest::ListTree(ws, "", out);
        return out;
    }

    // Picks the child commands out of all that the server recorded since it started or was last
    // cleared.
    std::vector<vxtest::CommandRecord> Transmits()
    {
        std::vector<vxtest::CommandRecord> out;
        for (const auto &c : server->Commands())
            if (c.command == "transmit")
                out.push_back(c);
        return out;
    }

    std::string ws;
    std::vector<vxtest::DepotFile> files;
    long long totalSize = 0;
};

// Follows one sync from end to end: the server's job, the four "transmit" commands, the protocol
// each child announces, the files on disk, the have list, and the output that comes back to the
// caller's ClientUser.
TEST_F(ReceiveFiles, FourPeersDeliverEveryFileOnFourChildConnections)
{
    StartServer();
    vxtest::TransmitKnobs knobs;
    // These variables go out with client-ReceiveFiles and are looked for again on the children:
    // blockCount as the argument -b8, the other two as protocol variables.
    knobs.receiveVars = { { "blockCount", "8" }, { "app", "vessix-test" }, { "proxyverbose", "1" } };
    server->SetTransmitKnobs(knobs);
    SinkUser ui;
    {
        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetUser("alice");
        api.SetClient("ws1");
        api.SetCharset("none");
        Error e;
        api.EnableExtensions(&e);
        api.Init(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        // The arguments have to be set before Run, which sends the command.
        const char *argv[] = { "--parallel=threads=4" };
        api.SetArgv(1, argv);
        api.Run("sync", &ui);
        EXPECT_EQ(api.GetErrors(), 0) << ui.All();
        // The calling connection's extensions are back as they were.
        EXPECT_EQ(api.ExtensionsEnabled(), 1);
        EXPECT_EQ(api.Final(&e), 0) << Text(e);
    }
    // Five connections are expected: the calling one and its four children. The tests with a
    // single child pass 2.
    ASSERT_TRUE(server->WaitIdle(5000, 5));

    auto jobs = server->Transmits();
    ASSERT_EQ(jobs.size(), 1u);
    const vxtest::TransmitJob &job = jobs[0];
    EXPECT_FALSE(job.failureReported);
    ASSERT_EQ(job.children.size(), 4u);

    auto transmits = Transmits();
    ASSERT_EQ(transmits.size(), 4u);
    // A set folds repeated ids together, so a size of four below proves that no two transmits
    // shared a connection.
    std::set<int> connections;
    for (const auto &t : transmits) {
        connections.insert(t.connection);
        EXPECT_NE(t.connection, job.connection);
        EXPECT_EQ(t.user, "alice");
        EXPECT_EQ(t.client, "ws1");
        // The order of the arguments is part of the check. -n4 is the number of children, -c9 the
        // number of files, and -z279036 their total size.
        EXPECT_EQ(t.args, (std::vector<std::string>{ "-t" + job.token, "-b8", "-n4", "-c9",
                                                      "-z" + std::to_string(totalSize) }));
    }
    EXPECT_EQ(connections.size(), 4u);

    // The child connections announce themselves as transfer connections.
    for (const auto &c : server->Connections()) {
        // Passes over the calling connection, which does not announce itself as a transfer
        // connection.
        if (!connections.count(c.id))
            continue;
        std::map<std::string, std::string> protocol(c.clientProtocol.begin(), c.clientProtocol.end());
        EXPECT_EQ(protocol["api"], "99999");
        EXPECT_EQ(protocol["app"], "vessix-test");
        // The server sent the value "1", but the child passes the variable on with an empty value.
        // Presence is tested first because indexing a missing key would also give an empty string.
        EXPECT_TRUE(protocol.count("proxyverbose") && protocol["proxyverbose"].empty());
        for (const char *flag : { "enableStreams", "enableGraph", "expandAndmaps", "tag" })
            EXPECT_TRUE(protocol.count(flag)) << flag;
        EXPECT_TRUE(c.released2);
    }

    // Every file arrived whole, on one of the children, and is had.
    auto have = server->Have("ws1");
    for (const auto &f : files) {
        // Drops the 7 characters of "//depot" and keeps the slash, so //depot/d1/f4.bin is looked
        // for at ws + "/d1/f4.bin".
        std::string local = ws + f.path.substr(7);
        EXPECT_EQ(ReadFile(local), f.content) << f.path;
        EXPECT_EQ(have[f.path].rev, f.rev) << f.path;
    }
    // Four keys at the end mean that each child delivered at least one file, not merely that it
    // connected.
    std::map<int, int> perChild;
    for (const auto &r : server->SyncFiles()) {
        EXPECT_TRUE(r.confirmed) << r.depotFile;
        EXPECT_TRUE(connections.count(r.connection)) << r.depotFile;
        ++perChild[r.connection];
    }
    EXPECT_EQ(perChild.size(), 4u);
    EXPECT_EQ(server->SyncFiles().size(), files.size());

    // The children's output reached the command's ClientUser.
    size_t infos = 0;
    // Adds one for each report that holds the text, so the total equals the number of files only
    // if no line was lost or doubled.
    for (const auto &r : ui.reports)
        infos += r.text.find(" - transmitted as ") != std::string::npos;
    EXPECT_EQ(infos, files.size()) << ui.All();
    EXPECT_TRUE(server->Messages("dm-TransmitFailed").empty());
    EXPECT_EQ(Tree().size(), files.size() + 3);   // the files and d0, d1, d2
}

TEST_F(ReceiveFiles, OneChildFailingFailsTheCommandAndLeavesNoPartialFile)
{
    StartServer();
    vxtest::TransmitKnobs knobs;
    // Children are counted from 0, so 2 is the third one.
    knobs.failChild = 2;
    server->SetTransmitKnobs(knobs);

    SinkUser ui;
    Error e;
    EXPECT_NE(Run("sync", { "--parallel=threads=4" }, &ui, &e), 0) << ui.All();
    ASSERT_TRUE(server->WaitIdle(5000, 5));

    auto jobs = server->Transmits();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].failureReported);
    EXPECT_EQ(server->Messages("dm-TransmitFailed").size(), 1u);
    // Passes if either kind of output was produced; the test does not fix which of the two the
    // failure arrives as.
    EXPECT_FALSE(ui.All("message").empty() && ui.All("error").empty());

    // The third child's share (files 2 and 6 of the transfer): neither is
    // there, nor anything half-written (the first of them was cut off
    // halfway); the other children's files are whole.
    std::set<std::string> expected = { "d0", "d1", "d2" };
    // The job's own order decides which child gets which file, so the index below runs over this
    // list and not over the fixture's.
    const auto &sent = jobs[0].files;
    ASSERT_EQ(sent.size(), files.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        std::string relative = sent[i].depotFile.substr(8);
        // Files are dealt out in turn to four children: index 0, 4 and 8 go to the first, 2 and 6
        // to the failing one.
        if (i % 4 == 2) {
            EXPECT_FALSE(server->Have("ws1").count(sent[i].depotFile)) << relative;
            continue;
        }
        // Each directory holds three files and only two files are withheld, so all three
        // directories keep a delivered file and stay in the expected set.
        expected.insert(relative);
        const vxtest::DepotFile *f = fixture.FindFile(sent[i].depotFile);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ReadFile(ws + "/" + relative), f->content) << relative;
    }
    // Comparing the whole tree also catches a leftover under some other name, which a check of the
    // missing paths alone would not see.
    EXPECT_EQ(Tree(), expected);
}

// The count of child connections comes from the server: kept between 1 and
// the transfer's limit, and the "-n" the children send says how many there
// are.
TEST_F(ReceiveFiles, PeerCountsBelowOneOpenOneConnection)
{
    StartServer();
    // Zero, a negative number and a word that is no number must all come out as one child, and
    // that child must still deliver all nine files.
    for (const char *peer : { "0", "-3", "many" }) {
        SCOPED_TRACE(peer);
        // The same server runs all three rounds. Without this the second round would find two
        // transmits instead of one.
        server->ClearRecords();
        // With the workspace gone, a file read back below must have been delivered in this round
        // and cannot be left from the one before.
        std::system(("rm -rf '" + ws + "'").c_str());
        SinkUser ui;
        Error e;
        EXPECT_EQ(Run("sync", { "-f", std::string("--parallel=threads=") + peer }, &ui, &e), 0) << ui.All();
        ASSERT_TRUE(server->WaitIdle(5000, 2));
        auto transmits = Transmits();
        ASSERT_EQ(transmits.size(), 1u);
        // Without a blockCount there is no -b argument, so -n comes straight after the token.
        EXPECT_EQ(transmits[0].args[1], "-n1");
        for (const auto &f : files)
            EXPECT_EQ(ReadFile(ws + f.path.substr(7)), f.content) << f.path;
    }
}

// Runs the children's command directly, with no sync before it to issue a token. The server's
// error must reach the user, and nothing may appear in the workspace.
TEST_F(ReceiveFiles, TransmitWithAnUnknownTokenFails)
{
    StartServer();
    SinkUser ui;
    Error e;
    EXPECT_NE(Run("transmit", { "-tNOSUCH", "-n1" }, &ui, &e), 0);
    EXPECT_NE(ui.All().find("Unknown transfer token NOSUCH."), std::string::npos) << ui.All();
    EXPECT_EQ(Tree().size(), 0u);
}

// --- What a transfer is given -------------------------------------------------------

// Records the call instead of opening connections.
class RecordingTransfer : public ClientTransfer {
public:
    explicit RecordingTransfer(int result) : result(result) {}

    // Copies the arguments and variables into its own strings, because the test reads them after
    // Run has returned and the references belong to the caller. The two object pointers are kept
    // only to compare identity.
    int Transfer(ClientApi *client, ClientUser *ui, const char *command, StrArray &args, StrDict &vars,
                 int threads, Error *) override
    {
        ++calls;
        callingClient = client->GetClientObject();
        parent = ui;
        // The parameter hides the member of the same name, so this-> is needed here and for args
        // and threads below.
        this->command = command;
        for (int i = 0; i < args.Count(); ++i)
            this->args.emplace_back(args.Get(i)->Text(), args.Get(i)->Length());
        StrPtr var, val;
        // Walks the variables by index until GetVar returns false, which keeps their order; the
        // tables compare that order as well.
        for (int i = 0; vars.GetVar(i, var, val); ++i)
            protocol.emplace_back(std::string(var.Text(), var.Length()), std::string(val.Text(), val.Length()));
        this->threads = threads;
        return result;
    }

    // What Transfer returns: the number of threads to report as failed, with 0 for success.
    int result;
    int calls = 0;
    Client *callingClient = nullptr;
    ClientUser *parent = nullptr;
    std::string command;
    std::vector<std::string> args;
    vxtest::VarList protocol;
    int threads = 0;
};

// Pairs the variables of one server call with the arguments, protocol variables and thread count
// that the transfer must be given for them.
struct ArgsCase {
    const char *name;
    vxtest::VarList vars;           // of client-ReceiveFiles
    std::vector<std::string> args;  // what the transfer gets
    vxtest::VarList protocol;
    int threads;
};

// Test listings show a case by its name.
void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReceiveFilesArgs : public recvtest::ServerTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ReceiveFilesArgs, TransferGetsArgumentsVariablesAndThreads)
{
    const ArgsCase &c = GetParam();
    StartServer();
    // Captures by reference, which holds because the parameter lives as long as the test and the
    // command runs within it.
    server->SetCommand("psync", [&](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
        conn.Call("client-ReceiveFiles", c.vars);
        conn.Release();
    });
    SinkUser ui;
    // The test keeps the raw pointer to read the record later, while ui is still in scope, and
    // does not delete it.
    auto *transfer = new RecordingTransfer(0);
    ui.SetTransfer(transfer);

    ClientApi api;
    api.SetPort(server->Address().c_str());
    api.SetCharset("none");
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    api.Run("psync", &ui);
    EXPECT_EQ(api.GetErrors(), 0) << ui.All();
    // Stops the test if there was no call, since the checks below would then only compare default
    // values.
    ASSERT_EQ(transfer->calls, 1);
    EXPECT_EQ(transfer->callingClient, api.GetClientObject());
    EXPECT_EQ(transfer->parent, &ui);
    EXPECT_EQ(transfer->command, "transmit");
    EXPECT_EQ(transfer->args, c.args);
    EXPECT_EQ(transfer->protocol, c.protocol);
    EXPECT_EQ(transfer->threads, c.threads);
    EXPECT_EQ(api.Final(&e), 0) << Text(e);
    ASSERT_TRUE(server->WaitIdle(5000));
    // A transfer held by the ClientUser opens no connection of its own, and
    // one without failures sends nothing back, "confirm" or not.
    EXPECT_EQ(server->Connections().size(), 1u);
    EXPECT_TRUE(server->Messages("dm-Failed").empty());
}

// The thread count always follows peer, but -n is added only along with fileCount, and -z only
// when both fileCount and fileSize are there. Variables such as clientSend count by presence, so
// an empty value still gives -r. The proxy variables lose their values, while app keeps its own.
// The huge peer, 4294967301, is 2^32 + 5: cut to 32 bits it would be 5, so the expected 100 shows
// that the limit is applied to the full number.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveFilesArgs,
    ::testing::Values(
        ArgsCase{ "TokenOnly", { { "token", "T1" }, { "peer", "4" } }, { "-tT1" }, {}, 4 },
        ArgsCase{ "FileCountAndSize",
                  { { "token", "T1" },
                    { "peer", "4" },
                    { "fileCount", "10" },
                    { "fileSize", "2048" },
                    { "confirm", "dm-Failed" } },
                  { "-tT1", "-n4", "-c10", "-z2048" }, {}, 4 },
        ArgsCase{ "FileSizeAloneAddsNothing", { { "token", "T1" }, { "peer", "2" }, { "fileSize", "2048" } },
                  { "-tT1" }, {}, 2 },
        ArgsCase{ "FileCountWithoutSize", { { "token", "T1" }, { "peer", "3" }, { "fileCount", "5" } },
                  { "-tT1", "-n3", "-c5" }, {}, 3 },
        ArgsCase{ "BlocksScanSendPublish",
                  { { "token", "T2" },
                    { "peer", "2" },
                    { "blockCount", "8" },
                    { "scanSize", "100" },
                    { "clientSend", "" },
                    { "doPublish", "" } },
                  { "-tT2", "-b8", "-s100", "-r", "-p" }, {}, 2 },
        ArgsCase{ "ProtocolVariables",
                  { { "token", "T3" }, { "peer", "1" }, { "proxyload", "x" }, { "proxyverbose", "y" }, { "app", "tool" } },
                  { "-tT3" },
                  { { "proxyload", "" }, { "proxyverbose", "" }, { "app", "tool" } },
                  1 },
        ArgsCase{ "PeerZeroBecomesOne", { { "token", "T" }, { "peer", "0" }, { "fileCount", "1" } },
                  { "-tT", "-n1", "-c1" }, {}, 1 },
        ArgsCase{ "NegativePeerBecomesOne", { { "token", "T" }, { "peer", "-7" } }, { "-tT" }, {}, 1 },
        ArgsCase{ "NonNumericPeerBecomesOne", { { "token", "T" }, { "peer", "lots" } }, { "-tT" }, {}, 1 },
        ArgsCase{ "HugePeerIsCapped", { { "token", "T" }, { "peer", "4294967301" }, { "fileCount", "9" } },
                  { "-tT", "-n100", "-c9" }, {}, 100 }),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return std::string(info.param.name); });

// For the tests of what the client does after a transfer: how it counts a failure and whether it
// answers the server.
class ReceiveFilesAnswer : public recvtest::ServerTest {
protected:
    // Runs a command answered by client-ReceiveFiles with vars, the
    // ClientUser holding a transfer that reports failed threads.
    void RunWith(const vxtest::VarList &vars, int failed, SinkUser &ui, RecordingTransfer *&transfer, int &errors)
    {
        StartServer();
        // The handler stays with the server after this function returns, so it holds its own copy
        // of the variables.
        server->SetCommand("psync", [vars](vxtest::TestServerConnection &conn, const vxtest::CommandRecord &) {
            conn.Call("client-ReceiveFiles", vars);
            conn.Release();
        });
        transfer = new RecordingTransfer(failed);
        ui.SetTransfer(transfer);
        ClientApi api;
        api.SetPort(server->Address().c_str());
        api.SetCharset("none");
        Error e;
        api.Init(&e);
        // A failed assertion leaves only this function, and the caller carries on. By then
        // transfer is already set, so the caller can still read it, and errors keeps the caller's
        // starting value.
        ASSERT_FALSE(e.Test()) << Text(e);
        api.Run("psync", &ui);
        // Read before Final closes the session, so it reflects the command alone.
        errors = api.GetErrors();
        api.Final(&e);
        ASSERT_TRUE(server->WaitIdle(5000));
    }
};

// Two failed threads make one error, not two, and one message to the function that "confirm"
// names, carrying the token so that the server can tell which transfer failed.
TEST_F(ReceiveFilesAnswer, FailedThreadsCountAnErrorAndConfirm)
{
    SinkUser ui;
    RecordingTransfer *transfer = nullptr;
    int errors = 0;
    RunWith({ { "token", "T9" }, { "peer", "3" }, { "confirm", "dm-Failed" } }, 2, ui, transfer, errors);
    EXPECT_EQ(errors, 1);
    auto answers = server->Messages("dm-Failed");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Get("token"), "T9");
}

// With no confirm function named there is nothing to answer with. The loop goes through all
// recorded messages, because compare gives 0 for any name that starts with "dm-".
TEST_F(ReceiveFilesAnswer, FailureWithoutConfirmOnlyCounts)
{
    SinkUser ui;
    RecordingTransfer *transfer = nullptr;
    int errors = 0;
    RunWith({ { "token", "T9" }, { "peer", "3" } }, 1, ui, transfer, errors);
    EXPECT_EQ(errors, 1);
    for (const auto &m : server->Messages())
        EXPECT_NE(m.function.compare(0, 3, "dm-"), 0) << m.function;
}

// Here peer is absent, unlike the unusable values in the table above, which become 1. The command
// ends with an error before the transfer is called, and although "confirm" is given, no failure
// message is sent.
TEST_F(ReceiveFilesAnswer, MissingPeerEndsTheCommandWithoutTransfer)
{
    SinkUser ui;
    RecordingTransfer *transfer = nullptr;
    int errors = 0;
    RunWith({ { "token", "T9" }, { "confirm", "dm-Failed" } }, 0, ui, transfer, errors);
    EXPECT_EQ(transfer->calls, 0);
    EXPECT_GE(errors, 1);
    EXPECT_NE(ui.All().find("Required parameter 'peer' not set!"), std::string::npos) << ui.All();
    EXPECT_TRUE(server->Messages("dm-Failed").empty());
}

} // namespace
