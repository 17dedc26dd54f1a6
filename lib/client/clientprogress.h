// A progress indicator made by a ClientUser (ClientUser::CreateProgress) for one
// transfer or one server-driven operation. The library drives it in this order:
// Description and Total (each when known), any number of Update calls, then
// Done once; the owner deletes it afterwards. What it shows, and where, is the
// subclass's business.
#pragma once

class StrPtr;

class ClientProgress {
public:
    // Kinds of progress a ClientUser is asked for.
    enum Kind {
        CPT_SENDFILE = 1,  // a file being sent
        CPT_RECVFILE = 2,  // a file being received
        CPT_FILESXFER = 3, // files being matched or checked
        CPT_COMPUTATION = 6,
        CPT_DELETEFILE = 7 // a file being deleted
    };
    // Units of Total and Update.
    enum Units {
        CPU_UNSPECIFIED = 0,
        CPU_PERCENT = 1,
        CPU_FILES = 2,
        CPU_KBYTES = 3,
        CPU_MBYTES = 4,
        CPU_CHUNKS = 5,
        CPU_ITEMS = 7
    };
    // How a transfer ended, as passed to Done. The transfer reports of the file
    // handlers pass CPD_SUCCESS or CPD_FAILED; the server's own progress
    // messages pass CPD_DONE or CPD_FAILDONE. Every value means "ended".
    enum Done {
        CPD_SUCCESS = 0,
        CPD_FAILED = 1,
        CPD_DONE = 1,
        CPD_FAILDONE = 2
    };

    virtual ~ClientProgress() = default;

    // What is in progress, and the units of the numbers that follow.
    virtual void Description(const StrPtr &description, int units) = 0;
    // The expected end position (in the units given).
    virtual void Total(long long total) = 0;
    // The current position. Nonzero asks the caller to stop, where it can.
    virtual int Update(long long position) = 0;
    // The operation ended; see Done for the values.
    virtual void Done(int how) = 0;
};
