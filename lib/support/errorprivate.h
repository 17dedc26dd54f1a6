// The private part of an Error: its messages, argument store and owned formats.
// Code that marshals errors to and from their wire forms works on it directly.
#pragma once

#include <cstdint>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"

class ErrorPrivate {
public:
    // Where the formats of the messages live.
    enum FmtMode {
        FmtStatic = 0,    // static catalogue texts
        FmtOwned = 1,     // copies in fmtbuf
        FmtBorrowed = 2   // in an outside dictionary or blob
    };

    ErrorPrivate() : whence(&args), count(0), ids(), fmtMode(FmtStatic), walk(nullptr) {}
    ErrorPrivate(const ErrorPrivate &) = delete;
    ErrorPrivate &operator=(const ErrorPrivate &) = delete;

    // Forgets every message and argument (buffers are kept for reuse).
    void Forget();
    // Makes this the copy of source (which may be this object itself): arguments
    // into args, ids copied, formats shared when static, else copied into fmtbuf.
    // keepWalk carries the binding position over.
    void CopyFrom(const ErrorPrivate &source, bool keepWalk);
    // Moves arguments that live in an outside dictionary into args.
    void OwnArgs();
    // Copies every held format into a fresh fmtbuf and re-points the ids.
    void CopyFormats();

    // The dictionary that holds the arguments: args, or an outside dictionary
    // after the error was rebuilt from one.
    StrDict *whence;
    BufferDict args;
    int32_t count;
    ErrorId ids[Error::MaxMessages];
    // Formats the error owns, each followed by a NUL.
    StrBuf fmtbuf;
    int32_t fmtMode;
    // Where binding of the next argument continues in the last message's format;
    // null when no more arguments can be bound.
    const char *walk;
};
