// Gzip: an incremental gzip stream (RFC 1952) over zlib's raw deflate. One
// object compresses or uncompresses one stream. The caller points the input and
// output cursors at its buffers and calls Compress or Uncompress until the call
// returns 0; each call advances as far as the input and output allow.
//
//   Gzip gz;
//   gz.inPtr = data; gz.inEnd = data + n;          // null inPtr: end of input
//   gz.outPtr = buf; gz.outEnd = buf + sizeof buf;
//   while (gz.Compress(e)) { ...empty the output... }
#pragma once

#include <cstdint>

class Error;
struct z_stream_s;

class Gzip {
public:
    Gzip();
    ~Gzip();
    Gzip(const Gzip &) = delete;
    Gzip &operator=(const Gzip &) = delete;

    // Compresses the input into the output, header first. A null input cursor
    // means the input has ended: the stream is finished and the trailer written.
    // 1: call again (output full, input used up, or bytes still staged);
    // 0: the stream is complete, or an error was set.
    int Compress(Error *e);

    // Uncompresses gzip input into the output. The header's optional fields are
    // skipped; each member's trailer is checked against the content produced. A
    // further member that follows a complete one is uncompressed as well;
    // anything else after a complete member is ignored, as gzip does.
    // 1: call again (output full or input used up); 0: the input after the last
    // member is being ignored, or an error was set.
    int Uncompress(Error *e);

    // True when the input seen so far ends exactly after a complete member, so
    // that the end of the input is the end of the stream; false while a member
    // is incomplete (its end then means the data was cut short).
    bool MemberComplete() const;

    // True once the stream failed; every later call returns 0.
    bool Failed() const { return state == S_FAILED; }

    // The caller's buffers.
    const char *inPtr;
    const char *inEnd;
    char *outPtr;
    char *outEnd;

    // The gzip flags of the header byte FLG.
    enum HeaderFlags { FTEXT = 1, FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16 };

private:
    enum State {
        // Compress.
        S_START = 0,
        S_DATA = 1,
        S_FINISH = 2,
        S_TRAILER = 3,
        S_DONE = 4,
        // Uncompress (state 0 starts it too).
        S_HEADER = 5,
        S_FIELDS = 6,
        S_EXTRALEN = 7,
        S_EXTRA = 8,
        S_TEXT = 9,     // a zero-terminated name or comment
        S_INFLATE = 10,
        S_CHECK = 11,   // the member's trailer
        S_BETWEEN = 12, // after a complete member
        S_IGNORE = 13,  // trailing bytes that are not a member
        S_FAILED = 14,
        S_HCRC = 15     // the header's own CRC
    };

    // Copies staged output bytes (header or trailer) into the output; true when
    // all of them went out.
    bool DrainStaged();
    // Moves input bytes into the staging area; true when it is full.
    bool FillStaged();
    void Expect(int count);
    void StartMember();
    void Fail(Error *e, int which);

    z_stream_s *zs;
    int inflateStarted;
    int deflateStarted;
    int state;
    unsigned char *stagePtr;
    unsigned char *stageEnd;
    uint32_t crc;
    unsigned char stage[10];
    int headerFlags;
    uint32_t extraLeft;
    uint32_t memberSize;  // content bytes of the current member, modulo 2^32
};
