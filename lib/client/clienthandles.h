// Objects a client keeps in its handle table between server messages: the
// temporary files of a delta transfer, a large variable assembled in pieces, a
// progress indicator the server drives, and the delta-transfer statistics.
// Each is a LastChance: destroyed while still stored, it clears its slot and
// passes on whether its work failed, so the later acknowledgement of the
// handle declines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/support/handle.h"
#include "lib/support/strbuf.h"

class ClientProgress;
class Error;
class FileSys;

// Temporary files under "clientTempFiles", each holding something received
// for one workspace path until a later message of that path takes it out.
// Every file still listed is deleted with the object (a file marked delete-on-
// close is removed from disk by that).
class ClientTempFiles : public LastChance {
public:
    static const char *const HandleName;  // "clientTempFiles"

    ClientTempFiles() = default;
    ~ClientTempFiles() override;

    // Appends file under path and returns its position in the list. The list
    // owns the file from then on. A path already listed now names the new file;
    // the older one stays listed until the object goes.
    int Add(const StrPtr &path, FileSys *file);

    // Takes the file listed for path out of the list and gives it to the
    // caller, or null when none is listed.
    FileSys *Take(const StrPtr &path);

    // The file listed for path, still owned by the list, or null.
    FileSys *Find(const StrPtr &path) const;

    // Files still listed.
    int Count() const;

private:
    // Paths are ordered by the client's case-mode comparison, so a case-
    // insensitive client finds a path whatever its letter case.
    struct CaseLess {
        bool operator()(const std::string &a, const std::string &b) const;
    };

    std::vector<FileSys *> files;                   // null once taken
    std::map<std::string, int, CaseLess> index;     // path -> position in files
};

// One large variable sent in pieces (client-WriteVarPartial), under the handle
// the server names. The failed flag (LastChance::SetError) marks a broken
// assembly.
class ClientVarHandle : public LastChance {
public:
    ClientVarHandle() = default;
    ~ClientVarHandle() override = default;

    StrBuf buffer;
    int expectedPieces = 0;
    int receivedPieces = 0;
    int64_t declaredSize = 0;
    int64_t receivedBytes = 0;
};

// A progress indicator that the server drives with client-Progress messages
// under a handle it names. Owns the indicator.
class ProgressHandle : public LastChance {
public:
    explicit ProgressHandle(ClientProgress *progress) : progress(progress) {}
    ~ProgressHandle() override;

    ClientProgress *GetProgress() const { return progress; }

private:
    ClientProgress *progress;
};

// Delta-transfer statistics under "cdcStats", kept for the life of the
// connection's handle table. With the dltxfer trace above 2 they are printed
// when the object goes.
class CDCStats : public LastChance {
public:
    static const char *const HandleName;  // "cdcStats"

    CDCStats() = default;
    ~CDCStats() override;

    // The five lines of the statistics print, appended to out.
    void Format(StrBuf &out) const;

    int processingMs = 0;
    int filesRebuilt = 0;
    int64_t fileBytes = 0;
    int chunkMaps = 0;
    int64_t chunkMapBytes = 0;
    int chunkMessages = 0;
    int64_t chunkBytes = 0;
};
