// The JSON lines exchanged with a devEdoz agent: the request object built from a
// message's variables, the close message, and the reading of a reply.
//
// A request is one object without white space, members in ascending byte order
// of their names, non-ASCII UTF-8 as it is and invalid UTF-8 replaced by U+FFFD.
// Values are typed from their text (DevEdozJson::TypeOf).
#pragma once

#include "lib/support/strbuf.h"

class Error;
class StrDict;

class DevEdozJson {
public:
    enum ValueType {
        DJT_STRING = 0,
        DJT_INTEGER = 1,
        DJT_BOOLEAN = 2,
    };

    // A text that reads back the same after a round trip through a signed 64-bit
    // integer ("0", "-12", "1666") is an integer; "true" and "false" are
    // booleans; anything else ("0123", "+5", " 7", a 32-digit digest, "True")
    // is a string.
    static int TypeOf(const StrPtr &text);

    // The request object of every variable of vars (a later variable of the same
    // name wins), without a line end.
    static void WriteRequest(StrDict *vars, StrBuf &line);

    // The close message, {"devEdoz":"quit"}, without a line end.
    static void WriteQuit(StrBuf &line);
};

// The reading of one reply line (its line end already removed).
class DevEdozReply {
public:
    // Classifies line as the answer to operation. Returns the outcome: 0 success,
    // another number a failure. The pass flag is set when the agent hands the
    // operation back. A reply that is not usable sets e and gives 1; a failure
    // with an "error" member sets e with that text. When e is not set and
    // results is given, the reply's string, integer and boolean members are
    // copied into it in ascending order of their names.
    static int Classify(const StrPtr &line, const StrPtr &operation, StrDict *results, bool *pass, Error *e);
};
