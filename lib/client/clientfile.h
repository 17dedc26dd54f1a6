// ClientFile: one file being received from the server, kept in the Client's
// handle table from the open message to the close message of its handle.
//
// The file object is written; a workspace file, new or replaced, is written
// as a temporary file beside its real name, which is kept as the target file
// until the close commits the transfer by renaming the temporary onto it. Both
// file objects are owned. A file still marked for deletion when the ClientFile
// is destroyed is removed from disk, so an abandoned transfer leaves nothing
// half-written and nothing at the real name.
#pragma once

#include "lib/support/handle.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/support/strbuf.h"

class DigestingWriter;
class Error;
class FileSys;
class MD5;
class ProgressReport;
class StrBufDict;
class StrDict;

// Where the chunks of a file being rebuilt from chunks still belong, by
// digest text: the chunk's length and its offsets in the new file.
struct ClientChunkPlaces {
    uint32_t length = 0;
    std::vector<int64_t> offsets;
};
using ClientChunkIndex = std::map<std::string, ClientChunkPlaces>;

class ClientFile : public LastChance {
public:
    // Takes ownership of file (may be null for a transfer that failed early).
    explicit ClientFile(FileSys *file = nullptr);
    // Detaches the digest from the file, then deletes the file (removing it
    // when it is still marked for deletion), the target file, the digest,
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
    FileSys *targetFile = nullptr;    // the real name the written file takes at commit, or null
    int isDiff = 0;                   // a temporary copy for a diff or a match
    StrBuf path;                      // workspace path (diff and match variants, files committed apart)
    StrBuf diffFlags;
    StrBuf linkText;                  // received target of a symbolic link
    StrBuf expectedDigest;            // server's MD5, upper-case hex; empty: none
    MD5 *digest = nullptr;            // running digest while one is checked
    StrBufDict *matchVars = nullptr;  // content matching (client-OpenMatch)
    ProgressReport *progress = nullptr;
    int64_t declaredSize = 0;         // "fileSize" of the open message
    int64_t openTime = 0;             // "time" of the open message
    int64_t received = 0;             // bytes of content received (or placed from chunks)
    bool replacesFile = false;        // the target file existed when the transfer began
    bool exclusiveTemp = false;       // written under a temporary name created exclusively
    ClientChunkIndex *chunkIndex = nullptr;  // while the file is rebuilt from chunks
    DigestingWriter *writer = nullptr;  // gathers the pieces of a large file (and digests them)
    // A small file committed on another thread (ReceivedFileCommits): its
    // content is held here until the close, and nothing is on disk before.
    bool apart = false;
    StrBuf held;
    std::string commitKey;            // the target's key among the paths in commit
    bool foldersAssumed = false;      // its folders were taken to exist (made again if the open fails)
    bool handlerDigests = false;      // the handler digests the data as it arrives, not the file object
};
