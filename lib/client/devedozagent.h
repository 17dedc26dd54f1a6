// A devEdoz agent: a program the client starts and talks to over its standard
// input and output, or a server listening on a named pipe. The agent is named by
// the devEdoz setting: "pipe:" followed by the pipe's path, or a command line
// whose %name% references are filled from the request's variables.
//
// Substituted values never change the shape of the command: the command line is
// split into words first and the references are expanded inside each word, so a
// value holding blanks, quotes or shell characters stays part of its word.
#pragma once

#include "lib/support/strbuf.h"

class ArgumentList;
class ChildProcessPipe;
class DevEdozPipe;
class Error;
class StrDict;

class DevEdozAgent {
public:
    DevEdozAgent();
    // Closes a live agent (sending the close message); errors are discarded.
    ~DevEdozAgent();
    DevEdozAgent(const DevEdozAgent &) = delete;
    DevEdozAgent &operator=(const DevEdozAgent &) = delete;

    // Starts (or opens) the agent the setting names, closing a previous one
    // first. A failure leaves the start error plus "DevEdoz Error: Failed to
    // start DevEdoz agent." in e; the agent counts as started either way.
    void Start(const StrPtr &setting, StrDict *vars, Error *e);
    // Sends the close message to a live agent and ends it. Result: for a pipe 1
    // when e is set afterwards, else 0; for a command its exit code (-1 when
    // unknown); 0 when not started.
    int Close(Error *e);
    int IsAlive();
    int IsStarted() const { return started; }
    bool IsPipe() const { return pipe != nullptr; }

    // Sends one line (a line feed is added).
    void Send(const StrPtr &line, Error *e);
    // The next line without its line end (one "\n", then one "\r" removed).
    // Returns false when nothing could be read: the end of the agent's output, a
    // failed read (in e), or an empty line from a pipe.
    bool ReceiveLine(StrBuf &line, Error *e);
    // Drops bytes read beyond the last line (a pipe server's NUL, for one).
    void ClearReadAhead();

    // The program's argument list for a command setting: the line split as a
    // command line, then %name% expanded in each word ("%%" gives '%', an
    // unknown name stays as written).
    static void BuildArguments(const StrPtr &command, StrDict *vars, ArgumentList &args);

private:
    int started;
    ChildProcessPipe *child;  // the command agent, or null
    DevEdozPipe *pipe;        // the pipe agent, or null
    StrBuf readAhead;
};
