// A bare client for the test server's own tests: an Rpc with handlers that
// answer the server's requests the way a client does (confirm/decline under
// the names the server gave, the server's variables echoed) and keep what
// arrived, so the tests see exactly what the server sent.
#pragma once

#include "lib/rpc/rpc.h"
#include "server/testfixture.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class RpcService;

namespace vxtest {

class RawClient : public Rpc {
public:
    // Connects to the server with the client table.
    static std::unique_ptr<RawClient> Connect(const std::string &address, std::string *error);
    ~RawClient() override;

    // Runs one command (user, client and program identity set) until the
    // server releases it.
    void Run(const std::string &command, const std::vector<std::string> &args = {});
    // Sends a command without waiting; Wait dispatches until it is released.
    void Send(const std::string &command, const std::vector<std::string> &args = {});
    void Wait() { Dispatch(); }
    void Final();

    std::string user = "alice";
    std::string client = "ws1";

    // Messages shown, as text and as (subsystem, number).
    struct Shown {
        std::string text;
        int severity = 0;
        int subsystem = 0;
        int number = 0;
        int argCount = 0;   // as the message's code says
    };
    std::vector<Shown> messages;
    std::vector<std::string> handlerErrors;

    // The password typed at prompts; "daddr" is sent when not empty.
    std::string password = "secret";
    // What client-Crypto answers from (the password when empty).
    std::string ticket;
    std::vector<VarList> cryptos;
    std::string daddr;
    std::vector<VarList> prompts;
    std::vector<VarList> setPasswords;

    // Files received through client-OpenFile ... client-CloseFile.
    struct File {
        VarList open;              // the open message's variables
        std::string bytes;
        std::vector<size_t> pieces;
        bool closed = false;
        bool committed = false;
        bool digestOk = true;      // the MD5 of the bytes matched "digest"
    };
    std::vector<File> files;
    std::vector<VarList> acks;          // client-Ack messages
    std::vector<VarList> deletes;       // client-DeleteFile messages
    std::vector<VarList> checks;        // client-CheckFile messages
    std::vector<VarList> devEdoz;       // client-DevEdoz messages
    std::vector<VarList> fstats;
    std::string output;                 // client-OutputText / OutputBinary

    // The agent: null means none (ZQDEVEDOZ unset). Given the request's
    // variables it returns the reply members; "result" "pass" passes the
    // operation back, "fail" fails it, anything else succeeds.
    std::function<VarList(const VarList &request)> agent;
    // Local check answers by path for client-CheckFile without an agent
    // ("missing" when absent).
    std::map<std::string, std::string> localStatus;

private:
    explicit RawClient(std::unique_ptr<RpcService> service);

    friend struct RawHandlers;
    std::unique_ptr<RpcService> service;
    std::map<std::string, size_t> openHandles;
    std::map<std::string, int> handleErrors;
};

} // namespace vxtest
