// ClientFile: one file being received from the server, kept in the Client's
// handle table from the open message to the close message of its handle.
//
// The file object is written; when it replaces a workspace file the content
// goes to a temporary file beside it and the workspace file is kept as the
// existing file until the close commits the transfer. Both file objects are
// owned. A file still marked for deletion when the ClientFile is destroyed is
// removed from disk, so an abandoned transfer leaves nothing half-written.
#pragma once

#include "lib/support/handle.h"
#include <cstdint>

#include "lib/support/strbuf.h"

class Error;
class FileSys;
class MD5;
class ProgressReport;
class StrBufDict;
class StrDict;

class ClientFile : public LastChance {
public:
    // Takes ownership of file (may be null for a transfer that failed early).
    explicit ClientFile(FileSys *file = nullptr);
    // Detaches the digest from the file, then deletes the file (removing it
    // when it is still marked for deletion), the existing file, the digest,
    // the match variables and the progress report.
    ~ClientFile() override;

    // Starts a running MD5 of the content against the server's digest.
    void StartDigest(const StrPtr &expected);
    bool HasDigest() const { return digest != nullptr; }

    // Keeps the variables of a content-matching request: "fromFile", "key",
    // "diffFlags", the pairs index<i>/toFile<i> and "matchlines", "threads",
    // "count". Missing required ones ("fromFile", "key") set e.
    void SetMatch(StrDict *message, Error *e);

    FileSys *file = nullptr;          // the file being written
    FileSys *existingFile = nullptr;  // the workspace file being replaced, or null
    int isDiff = 0;                   // a temporary copy for a diff or a match
    StrBuf path;                      // workspace path (diff and match variants)
    StrBuf diffFlags;
    StrBuf linkText;                  // received target of a symbolic link
    StrBuf expectedDigest;            // server's MD5, upper-case hex; empty: none
    MD5 *digest = nullptr;            // running digest while one is checked
    StrBufDict *matchVars = nullptr;  // content matching (client-OpenMatch)
    ProgressReport *progress = nullptr;
    int64_t declaredSize = 0;         // "fileSize" of the open message
    int64_t openTime = 0;             // "time" of the open message
    int64_t received = 0;             // bytes of content received
};
