// The channel to a devEdoz agent that listens on a named pipe ("\\.\pipe\...").
// Lines are written as one pipe message each and read as a byte stream.
#pragma once

#include "lib/support/strbuf.h"

class Error;

namespace plat {
class NamedPipe;
}

class DevEdozPipe {
public:
    // The largest message the agent's end reads: a longer request would be
    // cut off, so it is not sent at all.
    static constexpr int MaxMessage = 4096;

    explicit DevEdozPipe(const StrPtr &path);
    // Closes the pipe when open (errors discarded).
    ~DevEdozPipe();
    DevEdozPipe(const DevEdozPipe &) = delete;
    DevEdozPipe &operator=(const DevEdozPipe &) = delete;

    // Opens the pipe for reading and writing. Returns whether e is set.
    int Open(Error *e);
    void Close(Error *e);
    // Writes the line's bytes as one message.
    void Write(const StrPtr &line, Error *e);
    // The next line from the agent, before its line feed, into line; readAhead
    // keeps the bytes read beyond it. The end of the input (or a failed read,
    // set in e) ends the line. Returns the line's length; 0 when not open.
    int ReadLine(StrBuf &line, StrBuf &readAhead, Error *e);
    // The bytes waiting to be read: 0 when not open, and 0 without an error when
    // the agent has gone (see Broken).
    int BytesAvailable(Error *e);
    // True once a peek or read found the agent gone.
    bool Broken() const { return broken; }

    bool IsOpen() const { return open != 0; }
    const StrPtr &Path() const { return path; }

private:
    StrBuf path;
    plat::NamedPipe *pipe;
    unsigned char open;
    bool broken;
};
