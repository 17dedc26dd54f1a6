/*
 * Plays the client's side of the conversation with the test server and records what arrives.
 * Connect builds a service with the handler table and opens the connection; Send invokes a
 * command, and dispatching then runs the handlers for the server's requests until the command is
 * released. The handlers keep their results on the RawClient, where the tests read them, and they
 * answer under the function names the server sent along. File transfers share state through the
 * handle: open, write and close find the same file by it, and a digest mismatch at close turns the
 * next acknowledgement for that handle into a decline. Results pile up over commands until a test
 * clears them.
 */
#include "server/test/rawclient.h"

#include "lib/rpc/mangler.h"
#include "lib/rpc/rpcservice.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"

#include <algorithm>
#include <cctype>

namespace vxtest {

namespace {

// Uses the stored length instead of looking for a terminator, so file data with NUL bytes arrives
// whole.
std::string ToString(const StrPtr &s)
{
    return std::string(s.Text(), s.ULength());
}

StrPtr Ptr(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// The first match wins. The optional flag tells an absent name from one with an empty value, which
// the plain return value cannot.
std::string Lookup(const VarList &vars, const std::string &name, bool *found = nullptr)
{
    for (const auto &v : vars)
        if (v.first == name) {
            if (found)
                *found = true;
            return v.second;
        }
    if (found)
        *found = false;
    return "";
}

} // namespace

// Static functions, as the dispatch table needs plain function pointers. The struct is a friend of
// RawClient so that it can reach the private handle maps.
struct RawHandlers {
    // The cast holds because this table is added in RawClient::Connect, to a service made for a
    // RawClient.
    static RawClient *C(Rpc *rpc) { return static_cast<RawClient *>(rpc); }

    static VarList Capture(Rpc *rpc)
    {
        VarList vars;
        StrPtr var, val;
        for (int i = 0; rpc->GetVar(i, var, val); ++i)
            vars.emplace_back(ToString(var), ToString(val));
        return vars;
    }

    // An absent variable reads as empty; use Has where the mere presence of a name carries the
    // meaning, as with "noecho" or "commit".
    static std::string Get(Rpc *rpc, const char *name)
    {
        StrPtr *v = rpc->GetVar(name);
        return v ? ToString(*v) : "";
    }

    static bool Has(Rpc *rpc, const char *name) { return rpc->GetVar(name) != nullptr; }

    // Answers under a function the server named, its variables echoed.
    static void Confirm(Rpc *rpc, const std::string &function)
    {
        // The echoed variables must be in place before Invoke sends the message. Callers set their
        // own answers, such as "data" or "status", before they come here.
        rpc->CopyVars();
        rpc->Invoke(function.c_str());
    }

    // client-Ack: declines when the handle collected errors.
    static void Ack(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        // DeleteFile and DevEdoz also answer through this function, so the message is recorded
        // only when it really was a client-Ack.
        if (Get(rpc, "func") == "client-Ack")
            c->acks.push_back(Capture(rpc));
        std::string handle = Get(rpc, "handle");
        std::string answer = Get(rpc, "confirm");
        // The count is reset once reported: after one digest mismatch the first acknowledgement
        // answers "decline", and the next for the same handle answers "confirm" again. If the
        // chosen name is empty, nothing is sent.
        if (!handle.empty() && c->handleErrors[handle] > 0) {
            c->handleErrors[handle] = 0;
            answer = Get(rpc, "decline");
        }
        if (!answer.empty())
            Confirm(rpc, answer);
    }

    static void Message(Rpc *rpc, Error *)
    {
        Error e;
        e.UnmarshalFromDict(rpc);
        e.Snap();
        StrBuf text;
        e.Fmt(&text);
        RawClient::Shown shown;
        shown.text = ToString(text);
        shown.severity = e.GetSeverity();
        // Just the first id is kept. A message without one leaves subsystem, number and argCount
        // at 0.
        if (ErrorId *id = e.GetId(0)) {
            shown.subsystem = id->SubSystem();
            shown.number = id->SubCode();
            shown.argCount = id->ArgCount();
        }
        C(rpc)->messages.push_back(shown);
    }

    // Picks the form of the answer from the variables sent with the prompt: digest first, then
    // mangle, then a plain MD5, and otherwise the password as it is.
    static void Prompt(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        c->prompts.push_back(Capture(rpc));
        std::string answer = c->password;
        std::string text = Get(rpc, "data");
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (Has(rpc, "digest")) {
            answer = TestFixture::Md5Hex(answer);
            // The challenge is hashed over the hex MD5 of the password, not the password itself.
            // With a challenge and an address above level 28 the answer is MD5(MD5(MD5(password) +
            // challenge) + daddr).
            if (!Get(rpc, "digest").empty())
                answer = TestFixture::Md5Hex(answer + Get(rpc, "digest"));
            // The address is sent at any level but enters the hash only above 28, so at 28 the
            // server sees a daddr that the answer does not cover.
            if (!c->daddr.empty()) {
                rpc->SetVar("daddr", c->daddr.c_str());
                if (rpc->GetProtocolLevel() > 28)
                    answer = TestFixture::Md5Hex(answer + c->daddr);
            }
        } else if (Has(rpc, "mangle")) {
            // The key depends on the user as well as on the server's value, so the same password
            // is mangled differently for another user.
            std::string key = TestFixture::Md5Hex(Get(rpc, "mangle") + Get(rpc, "user"));
            Mangler m;
            StrBuf out;
            Error e;
            m.MangleText(Ptr(answer), Ptr(key), out, &e);
            answer = ToString(out);
        } else if (Has(rpc, "noecho") || text.find("pass") != std::string::npos) {
            answer = TestFixture::Md5Hex(answer);
        }
        // Replaces the prompt text under "data" with the answer, passing its length along, since a
        // mangled answer need not be plain text.
        rpc->SetVar(StrPtr("data"), Ptr(answer));
        Confirm(rpc, Get(rpc, "confirm"));
    }

    // Answers the token from the ticket or password, without echoing.
    static void Crypto(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        c->cryptos.push_back(Capture(rpc));
        std::string secret = c->ticket.empty() ? c->password : c->ticket;
        // A secret of 32 hex digits is taken as a digest or ticket and used as it stands; any
        // other is hashed first. So "secret" goes in as its MD5, while a 32-digit ticket goes in
        // unchanged.
        bool digest = secret.size() == 32 && secret.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
        std::string q = TestFixture::Md5Hex(Get(rpc, "token") + (digest ? secret : TestFixture::Md5Hex(secret)));
        if (!c->daddr.empty()) {
            rpc->SetVar("daddr", c->daddr.c_str());
            if (rpc->GetProtocolLevel() > 28)
                q = TestFixture::Md5Hex(q + c->daddr);
        }
        rpc->SetVar(StrPtr("token"), Ptr(q));
        rpc->Invoke(Get(rpc, "confirm").c_str());
    }

    // Records the ticket but does not start using it; a test that wants it for client-Crypto
    // copies it into "ticket" itself.
    static void SetPassword(Rpc *rpc, Error *) { C(rpc)->setPasswords.push_back(Capture(rpc)); }

    static void OpenFile(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        RawClient::File f;
        f.open = Capture(rpc);
        c->files.push_back(f);
        // Keeps an index rather than a pointer, because files may move its elements when it grows.
        // A handle used again points to the newest file.
        c->openHandles[Get(rpc, "handle")] = c->files.size() - 1;
    }

    static void WriteFile(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        // at() throws for a handle that was never opened, instead of quietly writing into the
        // first file.
        RawClient::File &f = c->files[c->openHandles.at(Get(rpc, "handle"))];
        std::string data = Get(rpc, "data");
        f.bytes += data;
        f.pieces.push_back(data.size());
    }

    static void CloseFile(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        std::string handle = Get(rpc, "handle");
        RawClient::File &f = c->files[c->openHandles.at(handle)];
        f.closed = true;
        f.committed = Has(rpc, "commit");
        // The expected digest comes from the variables of the open message, not from the close. A
        // mismatch is not answered here; it is counted for the handle, and Ack declines later.
        f.digestOk = TestFixture::Md5Hex(f.bytes) == Lookup(f.open, "digest");
        if (!f.digestOk)
            ++c->handleErrors[handle];
    }

    static void DeleteFile(Rpc *rpc, Error *e)
    {
        C(rpc)->deletes.push_back(Capture(rpc));
        // Ack supplies the reply, so errors counted for the handle make a delete decline as well.
        if (Has(rpc, "confirm"))
            Ack(rpc, e);
    }

    static void CheckFile(Rpc *rpc, Error *)
    {
        RawClient *c = C(rpc);
        VarList request = Capture(rpc);
        c->checks.push_back(request);
        std::string status;
        if (Has(rpc, "devEdoz") && c->agent) {
            std::string answer = Lookup(c->agent(request), "checkFile");
            // These three answers are passed on as they are. An empty answer or "exists" leaves
            // the status open for localStatus to decide below, and any other word becomes
            // "exists".
            if (answer == "same" || answer == "missing" || answer == "virtual")
                status = answer;
            else if (!answer.empty() && answer != "exists")
                status = "exists";
        }
        if (status.empty()) {
            auto it = c->localStatus.find(Get(rpc, "path"));
            status = it == c->localStatus.end() ? "missing" : it->second;
        }
        // A type sent by the server is left alone and echoed back; "text" fills in only when there
        // was none.
        if (!Has(rpc, "type"))
            rpc->SetVar("type", "text");
        rpc->SetVar("status", status.c_str());
        Confirm(rpc, Get(rpc, "confirm"));
    }

    static void DevEdoz(Rpc *rpc, Error *e)
    {
        RawClient *c = C(rpc);
        VarList request = Capture(rpc);
        c->devEdoz.push_back(request);
        if (!c->agent) {
            rpc->SetVar("status", "unset");
            // Without an agent the request is declined if the server named a decline function, and
            // confirmed otherwise, with "unset" telling the server why.
            std::string answer = Has(rpc, "decline") ? Get(rpc, "decline") : Get(rpc, "confirm");
            if (!answer.empty())
                Confirm(rpc, answer);
            return;
        }
        VarList reply = c->agent(request);
        std::string result = Lookup(reply, "result");
        if (result == "fail") {
            // Shown to the user; nothing answered, but the status stays set
            // for the next message, as a client leaves it.
            rpc->SetVar("status", "fail");
            return;
        }
        if (result == "pass") {
            // Deleting is the one operation this client can carry out itself when the agent passes
            // it back. Any other is reported as failed, though still through the confirm function.
            if (Get(rpc, "passFunc") == "client-DeleteFile") {
                DeleteFile(rpc, e);
            } else {
                rpc->SetVar("status", "fail");
                if (Has(rpc, "confirm"))
                    Ack(rpc, e);
            }
            return;
        }
        std::string names = Get(rpc, "devEdozResults");
        size_t at = 0;
        // Walks the comma-separated names. For "a,b*" the first round takes "a" and moves to 2;
        // the second finds no comma, takes "b*" and sets the position to 5, past the length of 4,
        // which ends the loop.
        while (!names.empty() && at <= names.size()) {
            size_t comma = names.find(',', at);
            std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            at = comma == std::string::npos ? names.size() + 1 : comma + 1;
            bool found;
            std::string value = Lookup(reply, name, &found);
            if (found) {
                rpc->SetVar(Ptr(name), Ptr(value));
            } else if (!name.empty() && name.back() == '*') {
                // A trailing star stands for a numbered series: "b*" sends b0, b1 and so on up to
                // the first gap, so a reply with b0 and b2 sends only b0.
                std::string base = name.substr(0, name.size() - 1);
                for (int i = 0;; ++i) {
                    std::string indexed = base + std::to_string(i);
                    value = Lookup(reply, indexed, &found);
                    if (!found)
                        break;
                    rpc->SetVar(Ptr(indexed), Ptr(value));
                }
            }
        }
        rpc->SetVar("status", "pass");
        if (Has(rpc, "confirm"))
            Ack(rpc, e);
    }

    static void FstatInfo(Rpc *rpc, Error *) { C(rpc)->fstats.push_back(Capture(rpc)); }
    static void Output(Rpc *rpc, Error *) { C(rpc)->output += Get(rpc, "data"); }

    // Ends the dispatch after recording the error, so Run returns to the test instead of waiting
    // for a release.
    static void OnError(Rpc *rpc, Error *e)
    {
        StrBuf text;
        e->Fmt(&text);
        C(rpc)->handlerErrors.push_back(ToString(text));
        rpc->EndDispatch();
    }

    static const RpcDispatch table[];
};

// The names are those the server invokes. The pair of nulls marks the end and must stay last.
const RpcDispatch RawHandlers::table[] = {
    { "client-Message", Message },
    { "client-Prompt", Prompt },
    { "client-SetPassword", SetPassword },
    { "client-Crypto", Crypto },
    { "client-OpenFile", OpenFile },
    { "client-WriteFile", WriteFile },
    { "client-CloseFile", CloseFile },
    { "client-Ack", Ack },
    { "client-DeleteFile", DeleteFile },
    { "client-CheckFile", CheckFile },
    { "client-DevEdoz", DevEdoz },
    { "client-FstatInfo", FstatInfo },
    { "client-OutputText", Output },
    { "client-OutputBinary", Output },
    { "errorHandler", OnError },
    { nullptr, nullptr },
};

// The base class is initialised first, so service.get() is read before the pointer is moved into
// the member.
RawClient::RawClient(std::unique_ptr<RpcService> service) : Rpc(service.get()), service(std::move(service)) {}

// Defined here because the header only declares RpcService, and destroying the unique_ptr needs
// the complete type.
RawClient::~RawClient() = default;

// Returns null on failure, with the reason in error if the caller passed one. The table and
// protocol are set before the connection opens.
std::unique_ptr<RawClient> RawClient::Connect(const std::string &address, std::string *error)
{
    auto service = std::make_unique<RpcService>();
    service->AddTable(RawHandlers::table);
    service->SetProtocol("client", "100");
    Error e;
    service->SetEndpoint(address.c_str(), &e);
    std::unique_ptr<RawClient> c(new RawClient(std::move(service)));
    // A bad endpoint skips the connection attempt and keeps its own error. The base is named
    // explicitly because this static Connect hides the inherited one.
    if (!e.Test())
        c->Rpc::Connect(&e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        if (error)
            *error = ToString(text);
        return nullptr;
    }
    return c;
}

void RawClient::Send(const std::string &command, const std::vector<std::string> &args)
{
    SetVar("user", user.c_str());
    SetVar("client", client.c_str());
    SetVar("prog", "vessix-test");
    SetVar("version", "1.0");
    // Arguments go under an empty name, so their order is what identifies them.
    for (const std::string &a : args)
        SetVar(StrPtr(""), Ptr(a));
    Invoke(("user-" + command).c_str());
}

void RawClient::Run(const std::string &command, const std::vector<std::string> &args)
{
    Send(command, args);
    Dispatch();
}

// Tells the server that no more commands follow before closing the connection; call it last.
void RawClient::Final()
{
    InvokeRelease2();
    Disconnect();
}

} // namespace vxtest
