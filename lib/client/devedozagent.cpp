// Starting, talking to and closing a devEdoz agent.

#include "lib/client/devedozagent.h"

#include "lib/client/clientsupport.h"
#include "lib/client/devedozjson.h"
#include "lib/client/devedozpipe.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/sys/childprocess.h"

DevEdozAgent::DevEdozAgent() : started(0), child(nullptr), pipe(nullptr) {}

DevEdozAgent::~DevEdozAgent()
{
    Error ignored;
    Close(&ignored);
    delete pipe;
    delete child;
}

void DevEdozAgent::BuildArguments(const StrPtr &command, StrDict *vars, ArgumentList &args)
{
    ExpandCommandWords(command, vars, args);
}

void DevEdozAgent::Start(const StrPtr &setting, StrDict *vars, Error *e)
{
    if (started)
        Close(e);

    if (!e->Test()) {
        if (setting.StartsWith("pipe:", 5)) {
            pipe = new DevEdozPipe(StrPtr(setting.Text() + 5, setting.Length() - 5));
            pipe->Open(e);
        } else {
            if (!child)
                child = new ChildProcessPipe;
            ArgumentList args;
            BuildArguments(setting, vars, args);
            child->StartArgs(args, ChildProcess::CPF_HIDE, e);
        }
    }

    if (e->Test()) {
        e->Set(MsgClient::DevEdozStartFailed);
        if (pipe) {
            Error ignored;
            pipe->Close(&ignored);
            delete pipe;
            pipe = nullptr;
        } else if (child) {
            child->Terminate();
        }
    }
    started = 1;
}

int DevEdozAgent::IsAlive()
{
    if (!started)
        return 0;
    if (pipe) {
        Error peek;
        int waiting = pipe->BytesAvailable(&peek);
        // A pipe whose server has gone is not alive, so the next request opens
        // it again instead of writing into the dead one.
        if (pipe->Broken())
            return 0;
        return (waiting > 0 || !peek.Test()) ? 1 : 0;
    }
    if (child)
        return child->PollExit(1) ? 0 : 1;
    return 0;
}

int DevEdozAgent::Close(Error *e)
{
    if (!started)
        return 0;
    int result = 0;
    if (IsAlive()) {
        StrBuf quit;
        DevEdozJson::WriteQuit(quit);
        quit << '\n';
        Error ignored;
        if (pipe)
            pipe->Write(quit, &ignored);
        else if (child)
            child->Write(quit, &ignored);
    }
    if (pipe) {
        pipe->Close(e);
        result = e->Test() ? 1 : 0;
        delete pipe;
        pipe = nullptr;
    } else if (child) {
        // Our end of its input closes first, so an agent that reads until the end
        // of its input ends too.
        Error ignored;
        child->Read(nullptr, 0, &ignored, true);
        result = child->Wait();
        delete child;
        child = nullptr;
    }
    started = 0;
    readAhead.Clear();
    readAhead.Terminate();
    return result;
}

void DevEdozAgent::Send(const StrPtr &line, Error *e)
{
    StrBuf text;
    text << line << '\n';
    if (pipe)
        pipe->Write(text, e);
    else if (child)
        child->Write(text, e);
}

bool DevEdozAgent::ReceiveLine(StrBuf &line, Error *e)
{
    line.Clear();
    line.Terminate();
    int n;
    if (pipe) {
        n = pipe->ReadLine(line, readAhead, e);
    } else if (child) {
        n = child->ReadLine(line, readAhead, e);
    } else {
        return false;
    }
    if (n <= 0)
        return false;
    // A pipe server ends each reply with a NUL byte. One that arrived after its
    // reply was read is still in front of the next line: no JSON text starts
    // with it.
    int skip = 0;
    while (pipe && skip < line.Length() && line[skip] == '\0')
        ++skip;
    if (skip) {
        StrBuf rest;
        rest.Set(line.Text() + skip, line.Length() - skip);
        line.Set(rest);
    }
    int length = line.Length();
    if (length > 0 && line[length - 1] == '\n')
        --length;
    if (length > 0 && line[length - 1] == '\r')
        --length;
    line.SetLength(length);
    line.Terminate();
    return true;
}

void DevEdozAgent::ClearReadAhead()
{
    readAhead.Clear();
    readAhead.Terminate();
}
