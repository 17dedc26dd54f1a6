// The client's end of the devEdoz hand-off. A connection whose devEdoz setting
// is not "unset" hands the file operations the server names to an agent: the
// handler turns the current message into one JSON line, sends it, reads one line
// back and classifies it.
//
//   ClientDevEdozHandler *h = ClientDevEdozHandler::Get(client, e);
//   if (h) {
//       StrBufTree results;
//       bool pass = false;
//       int outcome = h->Request(e, &results, &pass);   // 0 = the agent did it
//   }
//
// The handler lives in the client's handle table under "devEdozHandle" from its
// first use until the Client goes; the agent starts on the first request and
// again on a later one when it is no longer alive.
#pragma once

#include "lib/client/devedozagent.h"
#include "lib/support/handle.h"
#include "lib/support/strbuf.h"

class Client;
class Error;
class StrDict;

class ClientDevEdozHandler : public LastChance {
public:
    explicit ClientDevEdozHandler(Client *client);
    // Closes a live agent (errors discarded).
    ~ClientDevEdozHandler() override;

    // The handler of the client, made and installed on first use; null when
    // the devEdoz setting is "unset" (or installing failed: e is set).
    static ClientDevEdozHandler *Get(Client *client, Error *e);

    // Hands the current message's operation ("devEdoz") to the agent. Returns
    // the outcome: 0 when the agent did it (or passed it back: *pass set), -1
    // when the agent could not be started or the message names no operation
    // (the error stays in e), else the agent's failure code. Every other error
    // is shown through the current ClientUser's Message and cleared. results,
    // when given, receive the reply's members.
    int Request(Error *e, StrDict *results, bool *pass);

    void Start(Error *e);
    int Close(Error *e);
    int IsAlive();

    // The variables sent to the agent: the message's (those named by
    // "devEdozVars" when it is given), less the RPC bookkeeping ones, plus
    // port, client, user and server.
    void CollectVars(StrDict &out);

    // The "clientRoot" of the last successful check request.
    const StrPtr &GetClientRoot() const { return clientRoot; }

    // How many errors Request has shown through the ClientUser so far, so
    // that a caller can tell whether a failure was explained.
    int MessagesShown() const { return messagesShown; }

private:
    // Reads and classifies the agent's answer to the request just sent.
    int Exchange(const StrPtr &op, StrDict *results, bool *pass, Error *e);

    Client *client;
    DevEdozAgent agent;
    StrBuf clientRoot;
    int messagesShown = 0;
};

// The devEdoz step of a reconcile's edit check: asks the agent "checkFile" for
// the current message. Returns 1 when the agent answered (the answer, "type" and
// "status", has been sent to confirm) or the agent could not be had (e set); 0
// when the caller must check the file itself.
int clientReconcileEditDevEdoz(Client *client, const StrPtr &confirm, const StrPtr &typeName, Error *e);

// Answers a file check with the agent's "checkFile" result: false when there is
// none or it is "exists" (the caller checks the file itself); otherwise sends
// "type" and "status" ("same", "missing", "virtual", any other value as
// "exists") to confirm and returns true.
bool AnswerAgentFileCheck(Client *client, const StrPtr *answer, const StrPtr &confirm, const StrPtr &typeName);
