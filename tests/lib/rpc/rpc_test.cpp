/*
 * Exercises an Rpc from outside, with a socket pair in place of a network: the Rpc under test
 * holds one end and a raw peer the other, so frames can be compared variable by variable and
 * broken bytes can be sent. Tests queue the peer's messages first and then run Dispatch on the
 * same thread; the socket holds them until they are read, and a queued release normally brings
 * Dispatch back. Plain handler functions, reached by name through tables, note what they see
 * through a global pointer to the fixture's record. The last test instead joins two Rpcs, with the
 * server end on its own thread.
 */
#include "lib/rpc/rpc.h"
#include "lib/rpc/rpcservice.h"

#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "rpcpeer.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rpc_test {

using Vars = std::vector<std::pair<std::string, std::string>>;

// What the handlers of a test saw.
struct Seen {
    // Handlers append in the order they run, so comparing the whole vector checks order as well as
    // content.
    std::vector<std::string> calls;
    std::vector<std::string> errors;   // formatted errors given to errorHandler
    std::vector<std::string> values;
};
// Handlers get just an Rpc and an Error, with no context argument, so they reach the record
// through this pointer. It is set from SetUp to TearDown, and a handler that records must not run
// outside that span.
Seen *seen = nullptr;

std::string Text(const StrPtr *p)
{
    // Copies by length, so bytes after an embedded NUL survive. An absent variable shows as
    // "<null>", which keeps it distinct from an empty one.
    return p ? std::string(p->Text(), p->ULength()) : "<null>";
}

std::string Format(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.ULength());
}

// Adds one entry to each vector per message; a message without x still adds "<null>" to values.
void Record(Rpc *rpc, Error *)
{
    seen->calls.push_back(Text(rpc->GetVar("func")));
    seen->values.push_back(Text(rpc->GetVar("x")));
}

// Dispatch finds this through the table name errorHandler. The error is stored as text, not by
// pointer, so the record does not depend on the Error object staying unchanged.
void ErrorHandler(Rpc *rpc, Error *e)
{
    seen->errors.push_back(Format(*e));
}

// The dispatch loop puts "Operation 'fails' failed." before this text when it reports the error,
// then goes on with the next message.
void Fails(Rpc *rpc, Error *e)
{
    static const ErrorId bad = { ErrorId::MakeCode(E_FATAL, EV_FAULT, 8, 2, 0), "handler went wrong" };
    e->Set(bad);
}

// A warning reaches the errorHandler too, but without the "Operation" line that a fatal error
// gets.
void Warns(Rpc *rpc, Error *e)
{
    static const ErrorId warn = { ErrorId::MakeCode(E_WARN, EV_NONE, 8, 3, 0), "just a warning" };
    e->Set(warn);
}

// Dispatches one more level from inside a handler, then reads its own
// message again.
void Nests(Rpc *rpc, Error *)
{
    seen->values.push_back("before " + Text(rpc->GetVar("x")));
    rpc->Dispatch();
    // The inner message may carry an x of its own, so reading the outer value here shows that a
    // nested dispatch leaves this level's message alone. The depth is 1 again because the inner
    // level has been left.
    seen->values.push_back("after " + Text(rpc->GetVar("x")) + " depth " + std::to_string(rpc->GetDispatchDepth()));
}

// At the second level: tries a third, which must return at once.
void NestsAgain(Rpc *rpc, Error *)
{
    seen->calls.push_back("second");
    rpc->Dispatch();
    seen->calls.push_back("third returned");
}

// Registered as "echo"; its entry in calls tells it apart from the built-in echo, which writes to
// standard output.
void MyEcho(Rpc *rpc, Error *)
{
    seen->calls.push_back("my echo " + Text(rpc->GetVar("arg")));
}

void CatchAll(Rpc *rpc, Error *)
{
    seen->calls.push_back("caught " + Text(rpc->GetVar("func")));
}

// The null row ends the table, since AddTable is given no row count. New handlers go above it.
const RpcDispatch testTable[] = {
    { "record", Record },
    { "fails", Fails },
    { "warns", Warns },
    { "nests", Nests },
    { "nests-again", NestsAgain },
    { "errorHandler", ErrorHandler },
    { nullptr, nullptr },
};

const RpcDispatch echoTable[] = {
    { "echo", MyEcho },
    { nullptr, nullptr },
};

// The name funcHandler is special: its row takes calls that no table lists. The func variable
// still holds the name the peer sent, which is what CatchAll records.
const RpcDispatch catchAllTable[] = {
    { "funcHandler", CatchAll },
    { nullptr, nullptr },
};

// Gives each test a fresh service, socket pair and record, as gtest builds a new fixture object
// per test. The Rpc is a local of the test body, so it is gone before TearDown and before the
// service it was given.
class RpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tunables are process-wide: a value left by another test, such as net.autotune=0, would
        // change the protocol message compared here.
        Tunables::ResetAll();
        seen = &record;
        int fds[2];
        ASSERT_TRUE(SocketPairTransport::MakePair(fds));
        endpoint = new SocketPairEndPoint(fds[0]);
        service.SetEndpoint(endpoint, StrPtr("pair"));
        peer = std::make_unique<RawPeer>(fds[1]);
    }
    void TearDown() override
    {
        seen = nullptr;
        Tunables::ResetAll();
    }

    void Connect(Rpc &rpc)
    {
        Error e;
        rpc.Connect(&e);
        // ASSERT returns from this helper alone, so after a failed connect the test body goes on
        // and current keeps its earlier value.
        ASSERT_FALSE(e.Test()) << Format(e);
        current = &rpc;
    }

    // Writes what the Rpc still buffers (it writes by itself only when it
    // waits for input or its buffer fills).
    static void Flush(Rpc *rpc)
    {
        Error re, se;
        // The checks let Read be used while current is null or has no transport. Write errors are
        // dropped here; a failed flush shows up as a message the peer cannot read.
        if (rpc && rpc->GetTransport())
            rpc->GetTransport()->Flush(&re, &se);
    }

    RawMessage Read()
    {
        // Both ends share one thread, so if the bytes stayed in the Rpc's buffer the peer would
        // wait for input that nothing else would send.
        Flush(current);
        RawMessage m;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(peer->Read(m));
        return m;
    }

    Seen record;
    // Points at a local of the running test, set by the latest successful Connect. Read uses it,
    // so call Read only while that Rpc still exists.
    Rpc *current = nullptr;
    RpcService service;
    // Kept beside the service so that a test can hand the endpoint a new descriptor or look at its
    // transport.
    SocketPairEndPoint *endpoint = nullptr;
    std::unique_ptr<RawPeer> peer;
};

TEST_F(RpcTest, FirstInvokeSendsTheProtocolMessageThenTheCall)
{
    service.SetProtocol("api", "99");
    // SetProtocol appends, so a repeated name is sent twice. SetProtocolVar below replaces
    // instead: host keeps its place before port and takes the later value.
    service.SetProtocol("tag", "");
    service.SetProtocol("tag", "");
    Rpc rpc(&service);
    rpc.SetProtocolVar(StrPtr("host"), StrPtr("h1"));
    rpc.SetProtocolVar(StrPtr("host"), StrPtr("h2"));   // replaces
    rpc.SetProtocolVar(StrPtr("port"), StrPtr("1666"));
    Connect(rpc);

    rpc.SetVar("x", "1");
    rpc.Invoke("user-info");

    RawMessage protocol = Read();
    // The x set before Invoke is absent, because the protocol message is built apart from the
    // pending call. The order is service variables, this Rpc's own variables, buffer sizes,
    // autoTune, and func last.
    EXPECT_EQ(protocol.vars, (Vars{ { "api", "99" }, { "tag", "" }, { "tag", "" }, { "host", "h2" }, { "port", "1666" },
                                   { "sndbuf", "4096" }, { "rcvbuf", "4096" }, { "autoTune", "1" },
                                   { "func", "protocol" } }));
    RawMessage call = Read();
    EXPECT_EQ(call.vars, (Vars{ { "x", "1" }, { "func", "user-info" } }));

    // Later calls go alone.
    rpc.Invoke("user-more");
    EXPECT_EQ(Read().vars, (Vars{ { "func", "user-more" } }));
}

TEST_F(RpcTest, ProtocolMessageWithoutAutotuneAndWithNameValueForms)
{
    Tunables::Set("net.autotune=0");
    // The first equals sign splits name from value, so the rest of "b=c" stays in the value.
    // Without a sign the value is empty; with a leading one the name is empty.
    service.SetProtocolNameValue("a=b=c");
    service.SetProtocolNameValue("flag");
    service.SetProtocolNameValue("=positional");
    Rpc rpc(&service);
    Connect(rpc);
    rpc.Invoke("user-x");

    RawMessage protocol = Read();
    EXPECT_EQ(protocol.vars, (Vars{ { "a", "b=c" }, { "flag", "" }, { "", "positional" }, { "sndbuf", "4096" },
                                   { "rcvbuf", "4096" }, { "func", "protocol" } }));
}

TEST_F(RpcTest, InvokingProtocolFirstSendsOneFrame)
{
    service.SetProtocol("api", "1");
    Rpc rpc(&service);
    Connect(rpc);
    rpc.SetVar("mine", "yes");
    // An explicit protocol call counts as the protocol message: nothing is sent ahead of it and
    // the service's api is not added. Other tests begin this way to get a known first frame out of
    // the way.
    rpc.Invoke("protocol");
    rpc.Invoke("next");
    EXPECT_EQ(Read().vars, (Vars{ { "mine", "yes" }, { "func", "protocol" } }));
    EXPECT_EQ(Read().vars, (Vars{ { "func", "next" } }));
}

TEST_F(RpcTest, ReconnectSendsTheProtocolAgainAndConnectErrorsAreReported)
{
    Rpc rpc(&service);
    Connect(rpc);

    Error again;
    rpc.Connect(&again);
    // A second Connect is refused with a fatal error, yet the open connection keeps working, as
    // the calls below show.
    EXPECT_TRUE(again.CheckId(MsgRpc::Reconn));
    EXPECT_EQ(again.GetSeverity(), E_FATAL);

    rpc.Invoke("one");
    EXPECT_EQ(Read().Func(), "protocol");
    EXPECT_EQ(Read().Func(), "one");
    rpc.Disconnect();
    EXPECT_FALSE(rpc.IsConnected());

    int fds[2];
    ASSERT_TRUE(SocketPairTransport::MakePair(fds));
    // The endpoint's first descriptor went with the connection just ended, so it needs a new one
    // before the next Connect.
    endpoint->Reload(fds[0]);
    RawPeer second(fds[1]);
    Connect(rpc);
    rpc.Invoke("two");
    // Read() would not do here: it reads from the fixture's peer, which holds the other end of the
    // first pair.
    Flush(&rpc);
    RawMessage m;
    ASSERT_TRUE(second.Read(m));
    EXPECT_EQ(m.Func(), "protocol");
    ASSERT_TRUE(second.Read(m));
    EXPECT_EQ(m.Func(), "two");
}

TEST_F(RpcTest, ConnectWithoutEndpointFailsIntoAllErrors)
{
    RpcService bare;
    Rpc rpc(&bare);
    Error e;
    rpc.Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::Unconn));
    EXPECT_TRUE(rpc.GetRecvError()->CheckId(MsgRpc::Unconn));
    EXPECT_TRUE(rpc.GetSendError()->CheckId(MsgRpc::Unconn));
    rpc.SetVar("x", "1");
    // The connect failure is kept for both directions, so a later call sends nothing and reports 0
    // bytes.
    EXPECT_EQ(rpc.InvokeOne("anything"), 0);
    rpc.Dispatch();   // returns at once: the receive side has failed
    EXPECT_EQ(rpc.GetAddress(0), nullptr);
    EXPECT_EQ(rpc.GetPeerAddress(0), nullptr);
    StrBuf info;
    EXPECT_EQ(rpc.GetTcpInfo(info), 0);
}

TEST_F(RpcTest, InvokeOneCountsTheHeader)
{
    Rpc rpc(&service);
    Connect(rpc);
    rpc.Invoke("protocol");
    rpc.SetVar("x", "12345");
    // x\0 len 12345\0  func\0 len f\0
    int expected = (2 + 4 + 5 + 1) + (5 + 4 + 1 + 1) + 5;
    // Each variable costs its name, a NUL, four length bytes, the value and a closing NUL, and the
    // frame adds 5 bytes. That is 12 for x, 11 for func and 5 more, 28 in all.
    EXPECT_EQ(rpc.InvokeOne("f"), expected);
}

TEST_F(RpcTest, OversizedMessageIsReplacedByAClientMessage)
{
    Rpc rpc(&service);
    Connect(rpc);
    rpc.Invoke("protocol");
    EXPECT_EQ(Read().Func(), "protocol");

    // A value as long as the sender's limit; the pages are never touched.
    rpc.MakeVar(StrPtr("data"))->GetBuffer()->Alloc(RpcTransport::SendLimit);
    testing::internal::CaptureStderr();
    int sent = rpc.InvokeOne("user-big");
    std::string logged = testing::internal::GetCapturedStderr();
    // The count is positive because the replacement message went out. The call is lost but the
    // connection is not marked as failed.
    EXPECT_GT(sent, 0);
    EXPECT_FALSE(rpc.GetSendError()->Test());
    EXPECT_NE(logged.find("Rpc buffer too big to send!"), std::string::npos) << logged;

    RawMessage m = Read();
    EXPECT_EQ(m.Func(), "client-Message");
    EXPECT_EQ(m.Get("code0"), std::to_string(MsgRpc::TooBig.code));
    EXPECT_EQ(m.Get("fmt0"), "Rpc buffer too big to send!");
    EXPECT_FALSE(m.Has("data"));
}

TEST_F(RpcTest, DispatchRunsTablesUntilRelease)
{
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "x", "1" }, { "func", "record" } });
    peer->Send({ { "func", "release" } });
    peer->Send({ { "x", "2" }, { "func", "record" } });
    peer->Send({ { "func", "release2" } });

    rpc.Dispatch();
    EXPECT_EQ(record.values, (std::vector<std::string>{ "1" }));
    EXPECT_FALSE(rpc.IsDispatchEnded());
    EXPECT_EQ(rpc.GetDispatchDepth(), 0);
    // The first Dispatch stopped at release and left two messages unread, so this one starts with
    // x = 2 and ends at release2.
    rpc.Dispatch();
    EXPECT_EQ(record.values, (std::vector<std::string>{ "1", "2" }));
    EXPECT_FALSE(rpc.GetRecvError()->Test());
    // Outside a dispatch nothing received is visible.
    EXPECT_EQ(rpc.GetVar("x"), nullptr);
}

TEST_F(RpcTest, HandlerErrorsGoToTheErrorHandlerAndDispatchGoesOn)
{
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "func", "no-such-function" } });
    peer->Send({ { "func", "fails" } });
    peer->Send({ { "func", "warns" } });
    peer->Send({ { "x", "3" }, { "func", "record" } });
    peer->Send({ { "func", "release" } });

    rpc.Dispatch();
    ASSERT_EQ(record.errors.size(), 3u);
    EXPECT_EQ(record.errors[0], "Internal function 'no-such-function' unregistered!");
    EXPECT_EQ(record.errors[1], "Operation 'fails' failed.\nhandler went wrong");
    EXPECT_EQ(record.errors[2], "just a warning");
    EXPECT_EQ(record.values, (std::vector<std::string>{ "3" }));
    // The dispatch error holds the last handler's error as it returned.
    EXPECT_FALSE(rpc.GetDispatchError()->Test());
}

TEST_F(RpcTest, WithoutErrorHandlerTheErrorLogReports)
{
    struct Logged {
        static void Hook(void *context, const Error *e)
        {
            static_cast<std::vector<std::string> *>(context)->push_back(Format(*e));
        }
    };
    std::vector<std::string> logged;
    ErrorLog::Instance().SetHook(&logged, Logged::Hook);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "func", "nothing-here" } });
    peer->Send({ { "func", "release" } });
    testing::internal::CaptureStderr();
    rpc.Dispatch();
    std::string err = testing::internal::GetCapturedStderr();
    // Unhook before the first ASSERT: it can return early, and the process-wide log would keep a
    // pointer to a vector that is gone.
    ErrorLog::Instance().SetHook(nullptr, nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Internal function 'nothing-here' unregistered!");
    EXPECT_NE(err.find("nothing-here"), std::string::npos);
}

// These three are compared by address and never called.
void DispatcherFirst(Rpc *, Error *) {}
void DispatcherSecond(Rpc *, Error *) {}
void DispatcherNewer(Rpc *, Error *) {}

// The newest table that names a function wins, and within a table its first
// row; a name is matched byte for byte over its whole length.
TEST(RpcDispatcher, NewestTableAndFirstRowWin)
{
    static const RpcDispatch older[] = {
        { "client-Ack", DispatcherFirst },
        { "client-Ack", DispatcherSecond },
        { "client-OpenFile", DispatcherFirst },
        { nullptr, nullptr },
    };
    static const RpcDispatch newer[] = {
        { "client-OpenFile", DispatcherNewer },
        { "client-OpenFile", DispatcherSecond },
        { nullptr, nullptr },
    };
    RpcDispatcher dispatcher;
    dispatcher.Add(older);
    ASSERT_NE(dispatcher.Find("client-Ack"), nullptr);
    EXPECT_EQ(dispatcher.Find("client-Ack")->function, DispatcherFirst);
    EXPECT_EQ(dispatcher.Find("client-OpenFile")->function, DispatcherFirst);
    dispatcher.Add(newer);
    EXPECT_EQ(dispatcher.Find("client-OpenFile")->function, DispatcherNewer);
    EXPECT_EQ(dispatcher.Find("client-Ack")->function, DispatcherFirst);
    EXPECT_EQ(dispatcher.Find("client-ack"), nullptr);
    EXPECT_EQ(dispatcher.Find("client-Ac"), nullptr);
    EXPECT_EQ(dispatcher.Find(""), nullptr);
    // Twelve bytes count here: the ten of client-Ack, a NUL and the x. A comparison that stopped
    // at the NUL would match the first lookup; cut to ten bytes, the same text must match.
    static const char withNul[] = "client-Ack\0x";
    EXPECT_EQ(dispatcher.Find(StrPtr(withNul, sizeof withNul - 1)), nullptr);
    EXPECT_EQ(dispatcher.Find(StrPtr(withNul, 10))->function, DispatcherFirst);
}

TEST_F(RpcTest, LaterTablesOverrideAndTheCatchAllTakesUnknownNames)
{
    service.AddTable(echoTable);
    service.AddTable(catchAllTable);
    // This table brings an errorHandler, so the empty error list below shows that the unknown name
    // went to the catch-all and was not also reported.
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "arg", "hi" }, { "func", "echo" } });
    peer->Send({ { "func", "whatever" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(record.calls, (std::vector<std::string>{ "my echo hi", "caught whatever" }));
    EXPECT_TRUE(record.errors.empty());
}

TEST_F(RpcTest, BuiltinEchoPrintsItsArgument)
{
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "arg", "hello there" }, { "func", "echo" } });
    // Without arg the echo prints an empty line, hence the second newline in the expected output.
    peer->Send({ { "func", "echo" } });
    peer->Send({ { "func", "release" } });
    testing::internal::CaptureStdout();
    rpc.Dispatch();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello there\n\n");
}

TEST_F(RpcTest, ReleaseAtAnInnerLevelEndsBothAndAHandlerKeepsItsMessage)
{
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "x", "outer" }, { "func", "nests" } });
    peer->Send({ { "x", "inner" }, { "func", "record" } });
    peer->Send({ { "func", "release" } });
    // If the release ended the inner level alone, the outer loop would take this message during
    // the first Dispatch and "later" would appear in the first comparison.
    peer->Send({ { "x", "later" }, { "func", "record" } });
    peer->Send({ { "func", "release" } });

    rpc.Dispatch();
    EXPECT_EQ(record.values, (std::vector<std::string>{ "before outer", "inner", "after outer depth 1" }));
    EXPECT_FALSE(rpc.IsDispatchEnded());
    // The message after the first release waits for the next dispatch.
    rpc.Dispatch();
    EXPECT_EQ(record.values.back(), "later");
}

TEST_F(RpcTest, AThirdNestedDispatchReturnsAtOnce)
{
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "x", "outer" }, { "func", "nests" } });
    peer->Send({ { "func", "nests-again" } });
    peer->Send({ { "x", "2nd" }, { "func", "record" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    // The third level received nothing: "record" ran at the second level.
    EXPECT_EQ(record.calls, (std::vector<std::string>{ "second", "third returned", "record" }));
    EXPECT_EQ(record.values.back(), "after outer depth 1");
}

TEST_F(RpcTest, PeerThatClosesGivesPartnerExitedOnce)
{
    service.AddTable(testTable);
    Rpc rpc(&service);
    Connect(rpc);
    peer->Send({ { "x", "1" }, { "func", "record" } });
    // The message already sent is still delivered. The stream then ends between two frames, which
    // is reported as Closed; an end inside a frame gives PartialRead.
    peer->Close();
    rpc.Dispatch();
    EXPECT_EQ(record.values, (std::vector<std::string>{ "1" }));
    const Error *re = rpc.GetRecvError();
    EXPECT_TRUE(re->CheckId(MsgRpc::Closed));
    EXPECT_EQ(re->GetErrorCount(), 1);
    EXPECT_EQ(re->GetSeverity(), E_FAILED);
    // Nothing more is sent once the receive side has failed.
    EXPECT_EQ(rpc.InvokeOne("x"), 0);
    // The stored failure makes this return without reading again, so the close is not added to the
    // error a second time.
    rpc.Dispatch();
    EXPECT_EQ(rpc.GetRecvError()->GetErrorCount(), 1);
}

TEST_F(RpcTest, MalformedInputEndsTheLoopWithTheFault)
{
    struct Case {
        const char *name;
        std::string bytes;
        const ErrorId *expected;
    };
    std::string header = EncodeFrame(EncodeVar("func", "release"));
    std::string badCheck = header;
    // Flipping four bits guarantees a check byte that differs from the right one.
    badCheck[0] ^= 0x55;
    // The payload is 2 + 4 + 7 + 1 = 14 bytes, enough to pass the minimum of 11, so the missing
    // func is what fails.
    std::string noFunc = EncodeFrame(EncodeVar("x", "1234567"));
    // The 13 bytes are the name with its NUL, four length bytes, six letters and the literal's own
    // NUL; the length claims far more than that. The literal is split after \x7f because the hex
    // escape would otherwise swallow "abcdef".
    std::string badVar = EncodeFrame(std::string("x\0\xff\xff\xff\x7f" "abcdef", 13));
    // In the cut case the whole frame is 5 + 17 = 22 bytes; dropping 3 leaves 14 of the 17 payload
    // bytes.
    std::vector<Case> cases = {
        { "bad check byte", badCheck, &MsgRpc::NotPartner },
        { "length under 11", EncodeFrame("short") , &MsgRpc::NotPartner },
        { "payload cut short", header.substr(0, header.size() - 3), &MsgRpc::PartialRead },
        { "no func", noFunc, &MsgSupp::NoParm },
        { "variable past the end", badVar, &MsgRpc::NotPartner },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_TRUE(SocketPairTransport::MakePair(fds));
        // A receive fault stays with its Rpc, so each case needs its own pair, service and Rpc.
        RpcService s;
        s.SetEndpoint(new SocketPairEndPoint(fds[0]), StrPtr("pair"));
        RawPeer p(fds[1]);
        Rpc rpc(&s);
        Connect(rpc);
        p.SendRaw(c.bytes);
        // Ends the stream, so that Dispatch does not wait for the bytes missing from the cut
        // payload.
        p.socket->Shutdown();
        rpc.Dispatch();
        EXPECT_TRUE(rpc.GetRecvError()->CheckIds(*c.expected)) << Format(*rpc.GetRecvError());
    }
}

TEST_F(RpcTest, GarbageAfterCompressionStartsDoesNotHangTheLoop)
{
    Rpc rpc(&service);
    Connect(rpc);
    // The peer starts compression, then sends bytes that are no deflate
    // stream; they stay buffered after the fault.
    peer->Send({ { "func", "compress1" } });
    // In deflate the low three bits of 0xff announce a final block of type 3, which is reserved,
    // so inflating fails at the start.
    peer->SendRaw(std::string(64, '\xff'));
    rpc.Dispatch();
    EXPECT_TRUE(rpc.GetRecvError()->CheckIds(MsgSupp::Inflate)) << Format(*rpc.GetRecvError());
    // The answer is still written plain.
    EXPECT_EQ(Read().Func(), "protocol");
    EXPECT_EQ(Read().Func(), "compress2");
}

TEST_F(RpcTest, Flush1IsAnsweredWithItsOwnMarks)
{
    Rpc rpc(&service);
    Connect(rpc);
    // The peer's himark and fseq must come back unchanged in the flush2; data is mere padding and
    // is not returned.
    peer->Send({ { "himark", "2000" }, { "fseq", "860" }, { "data", "dropped" }, { "func", "flush1" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(Read().Func(), "protocol");
    EXPECT_EQ(Read().vars, (Vars{ { "himark", "2000" }, { "fseq", "860" }, { "func", "flush2" } }));
}

TEST_F(RpcTest, DuplexModeFlushesAfterTheLowMarkAndWaitsAboveTheHighMark)
{
    Rpc rpc(&service);
    Connect(rpc);
    rpc.Invoke("protocol");
    EXPECT_EQ(Read().Func(), "protocol");

    // Only a flush2 carrying rseq puts the connection into duplex mode.
    peer->Send({ { "rseq", "-1" }, { "func", "flush2" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(rpc.GetDuplexBalance(), 1);

    // 771 bytes of value make an 800-byte frame.
    rpc.SetVar("data", std::string(771, 'd').c_str());
    rpc.Invoke("bulk");
    RawMessage bulk = Read();
    EXPECT_EQ(bulk.Func(), "bulk");
    RawMessage flush = Read();
    // fseq is the 800-byte frame plus 60 counted for the flush1. The 60 is a fixed charge, not the
    // real size: this flush1 takes 16 + 13 + 16 + 5 = 50 bytes.
    EXPECT_EQ(flush.vars, (Vars{ { "himark", "2000" }, { "fseq", "860" }, { "func", "flush1" } }));
    EXPECT_EQ(rpc.GetOutstanding(), 860);
    EXPECT_EQ(rpc.GetSinceFlush(), 0);

    // The acknowledgement brings the count back to 0.
    peer->Send({ { "himark", "2000" }, { "fseq", "860" }, { "func", "flush2" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(rpc.GetOutstanding(), 0);

    // Past the high mark Invoke receives until the peer has caught up: here
    // the peer's acknowledgement is already waiting.
    // (2500 bytes of value make a 2529-byte frame, 2589 with the flush.)
    peer->Send({ { "fseq", "2589" }, { "func", "flush2" } });
    rpc.SetVar("data", std::string(2500, 'e').c_str());
    rpc.Invoke("bulk");
    EXPECT_EQ(rpc.GetOutstanding(), 0);
    EXPECT_EQ(Read().Func(), "bulk");
    EXPECT_EQ(Read().Get("fseq"), "2589");

    // A flush2 with rseq 1 ends duplex mode: a small call then sends alone.
    peer->Send({ { "rseq", "1" }, { "func", "flush2" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(rpc.GetDuplexBalance(), 0);
}

TEST_F(RpcTest, ReleaseModeFlushCarriesHimarkZero)
{
    Rpc rpc(&service);
    Connect(rpc);
    rpc.Invoke("protocol");
    EXPECT_EQ(Read().Func(), "protocol");
    peer->Send({ { "rseq", "-1" }, { "func", "flush2" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    ASSERT_EQ(rpc.GetDuplexBalance(), 1);

    // 71 bytes of value make a 100-byte frame: below the low mark, so duplex
    // mode sends no flush for it.
    rpc.SetVar("data", std::string(71, 'd').c_str());
    rpc.Invoke("bulk");
    EXPECT_EQ(rpc.GetSinceFlush(), 100);

    // Waiting for the peer's release flushes what was sent since, without a
    // high mark: the peer is not asked to hold anything back.
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(Read().Func(), "bulk");
    // The 160 is the 100-byte frame plus the same fixed 60 for the flush1.
    EXPECT_EQ(Read().vars, (Vars{ { "himark", "0" }, { "fseq", "160" }, { "func", "flush1" } }));
    EXPECT_EQ(rpc.GetSinceFlush(), 0);
}

TEST_F(RpcTest, PeerNumbersCannotOverflowTheCounters)
{
    Rpc rpc(&service);
    Connect(rpc);
    // These sit at or past the ends of a signed 64-bit integer: 9999999999999999999 is above its
    // maximum of 9223372036854775807, and its minimum cannot be negated within the type. The
    // second message presses on the same counters again.
    peer->Send({ { "fseq", "-9223372036854775808" }, { "rseq", "9999999999999999999" }, { "func", "flush2" } });
    peer->Send({ { "fseq", "-9223372036854775807" }, { "rseq", "-9223372036854775808" }, { "func", "flush2" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_FALSE(rpc.GetRecvError()->Test());
}

TEST_F(RpcTest, ProtocolHandlerPrefersServer2)
{
    struct Case {
        Vars vars;
        int level;
    };
    std::vector<Case> cases = {
        { { { "server", "33" }, { "server2", "59" } }, 59 },
        { { { "server", "33" } }, 33 },
        { { { "other", "1" } }, 7 },   // unchanged
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_TRUE(SocketPairTransport::MakePair(fds));
        RpcService s;
        s.SetEndpoint(new SocketPairEndPoint(fds[0]), StrPtr("pair"));
        RawPeer p(fds[1]);
        Rpc rpc(&s);
        Connect(rpc);
        // Preset to a value that no case sends, so a message without server or server2 can be seen
        // to leave the level alone.
        rpc.SetProtocolLevel(7);
        Vars v = c.vars;
        v.emplace_back("func", "protocol");
        p.Send(v);
        p.Send({ { "func", "release" } });
        rpc.Dispatch();
        EXPECT_EQ(rpc.GetProtocolLevel(), c.level);
    }
}

TEST_F(RpcTest, TakeRecvBufferMakesThePendingMessageTheReceivedOne)
{
    Rpc rpc(&service);
    rpc.SetVar("a", "1");
    rpc.SetVar("", "arg0");
    Error e;
    // Works without a connection: the variables set above become the received message and can be
    // read outside a dispatch. The one with an empty name counts as positional argument 0.
    rpc.TakeRecvBuffer(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Text(rpc.GetVar("a")), "1");
    EXPECT_EQ(rpc.GetArgc(), 1);
    EXPECT_EQ(Text(rpc.GetArgi(0)), "arg0");
    EXPECT_EQ(rpc.GetArgi(1), nullptr);

    Connect(rpc);
    rpc.Invoke("protocol");
    // Neither a nor the positional argument is sent, so taking the buffer also emptied the pending
    // message.
    EXPECT_EQ(Read().vars, (Vars{ { "func", "protocol" } }));
}

TEST_F(RpcTest, CopyVarsLeavesFuncAndData)
{
    Rpc rpc(&service);
    Connect(rpc);
    struct H {
        static void Copy(Rpc *rpc, Error *)
        {
            // Copies the received variables into the pending message, so it needs a current
            // message and must come before the Invoke that sends them.
            rpc->CopyVars();
            rpc->Invoke("copied");
        }
    };
    static const RpcDispatch table[] = { { "copy", H::Copy }, { nullptr, nullptr } };
    service.AddTable(table);
    peer->Send({ { "a", "1" }, { "data", "x" }, { "b", "2" }, { "func", "copy" } });
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    EXPECT_EQ(Read().Func(), "protocol");
    EXPECT_EQ(Read().vars, (Vars{ { "a", "1" }, { "b", "2" }, { "func", "copied" } }));
}

TEST_F(RpcTest, TracesCarryThePrefixOfTheConnectionKind)
{
    Rpc rpc(&service);
    Connect(rpc);
    TraceCapture trace(DT_RPC, 5);
    rpc.Invoke("call");
    peer->Send({ { "func", "release" } });
    rpc.Dispatch();
    std::string all = trace.All();
    EXPECT_NE(all.find("ukn: Rpc invoking protocol\n"), std::string::npos) << all;
    EXPECT_NE(all.find("ukn: Rpc invoking call\n"), std::string::npos) << all;
    EXPECT_NE(all.find("ukn: Rpc dispatch release\n"), std::string::npos) << all;
    EXPECT_NE(all.find("ukn: >>> Dispatch(1) 0/0 0/0 0\n"), std::string::npos) << all;
    EXPECT_EQ(std::string(Rpc::TracePrefix(0)), "");
    // 13 is the highest number here with a prefix; 14 lies past it and gives an empty string, as 0
    // does.
    EXPECT_EQ(std::string(Rpc::TracePrefix(13)), "dmrpc: ");
    EXPECT_EQ(std::string(Rpc::TracePrefix(14)), "");
}

// Two Rpcs over one pair: the peer starts compression, and both directions
// then carry compressed frames.
TEST_F(RpcTest, CompressionStartedByThePeerCarriesBothDirections)
{
    int fds[2];
    ASSERT_TRUE(SocketPairTransport::MakePair(fds));
    RpcService clientService;
    auto *clientEnd = new SocketPairEndPoint(fds[0]);
    clientService.SetEndpoint(clientEnd, StrPtr("pair"));
    clientService.AddTable(testTable);
    RpcService serverService;
    auto *serverEnd = new SocketPairEndPoint(fds[1]);
    serverService.SetEndpoint(serverEnd, StrPtr("pair"));
    serverService.SetMode(RpcService::RPC_LISTEN);

    // Static because a member function of a local class cannot use the enclosing function's
    // automatic variables. It is reset by hand since it would keep its count if the test ran again
    // in this process.
    static int compress2Seen;
    compress2Seen = 0;
    struct H {
        static void Compress2(Rpc *rpc, Error *e)
        {
            ++compress2Seen;
            // The client sends compress2 plain and compresses what follows, so the receive side
            // has to switch here, before the next frame is read.
            rpc->StartRecvCompression(e);
        }
        static void Bulk(Rpc *rpc, Error *)
        {
            // The received x is set anew for sending, so the large value crosses the wire once in
            // each direction.
            rpc->SetVar("x", rpc->GetVar("x"));
            rpc->Invoke("record");
            rpc->Invoke("release");
        }
    };
    static const RpcDispatch serverTable[] = {
        { "compress2", H::Compress2 }, { "bulk", H::Bulk }, { nullptr, nullptr }
    };
    serverService.AddTable(serverTable);

    Rpc client(&clientService);
    Rpc server(&serverService);
    Error e;
    client.Connect(&e);
    server.Connect(&e);
    ASSERT_FALSE(e.Test());

    std::string big(200000, 'z');
    // The server needs its own thread because each side waits in Dispatch for the other. Its
    // handlers do not touch the shared record; the client's handlers, on the main thread, fill it.
    std::thread serverThread([&] {
        server.InvokeOne("compress1");
        Error se;
        // Must follow compress1 directly: the client starts inflating once it has handled that
        // message, so the release below already has to be compressed.
        server.StartSendCompression(&se);
        server.Invoke("release");
        server.Dispatch();
    });
    client.Dispatch();   // protocol, compress1 (answered), release
    client.SetVar("x", big.c_str());
    client.Invoke("bulk");
    client.Dispatch();   // record, release
    client.Invoke("release2");
    // Without this, release2 could stay in the client's buffer; the server would remain in
    // Dispatch and the join would not return.
    Flush(&client);
    serverThread.join();
    // (Read while the transports still exist: Disconnect deletes them.)
    long long clientSent = clientEnd->last->bytesSent;
    long long serverSent = serverEnd->last->bytesSent;
    client.Disconnect();

    // Read after the join, so the server thread's increment is complete and visible.
    EXPECT_EQ(compress2Seen, 1);
    ASSERT_EQ(record.values.size(), 1u);
    EXPECT_EQ(record.values[0], big);
    EXPECT_FALSE(client.GetRecvError()->Test());
    // 200 kB each way went over the wire as a few hundred bytes.
    EXPECT_LT(clientSent, 20000);
    EXPECT_LT(serverSent, 20000);
}

} // namespace rpc_test
