// Reconcile in the test server:
//
//   reconcile [-e] [-a] [-m] [--summary] [--skip-ignore] [--skip-current]
//             [--no-traverse] [--send=fileSize,digest,type,time]
//             [--digest-type=md5] [--threads=N] [--matchlines=N]
//             [--diff-flags=F] [--map=LINE]... [DIR]
//
// runs for the command's client (DIR defaults to its root) in phases, each
// ended by a client-Ack barrier (dm-ReconcileBarrier):
//
//   -e  client-ReconcileEdit for every file of the client's have list (path,
//       type code, digest = MD5 of the content, fileSize, count, depotFile,
//       rev; devEdoz "checkFile" for a devedoz client; digestType with
//       --digest-type), answered under dm-ReconcileEdit;
//   -a  client-ReconcileAdd with dir, traverse (unless --no-traverse), the
//       flags asked for and mapTable<i>: "ROOT/..." followed by each --map
//       line; with --summary also depotFiles<i> (the have list's local paths)
//       and depotDirs<i> (the top-level directories of those, relative to
//       ROOT). Answers arrive under dm-ReconcileAdd, one per message;
//   -m  content matching of every file the edit found missing against the
//       files the add reported: client-ExactMatch (digest of the depot file)
//       answered under dm-ExactMatch, then, for those without an equal
//       digest, client-OpenMatch / client-WriteMatch / client-CloseMatch with
//       the depot content (handle "match<k>", key k, matchlines, threads,
//       diffFlags when given) and client-AckMatch answered under dm-AckMatch.
//
// Without -e, -a or -m the command runs -e and -a; -m runs all three. It ends
// with client-ReconcileFlush and release. TestServer::Reconciles() keeps what
// the client answered.
#pragma once

#include "server/testfixture.h"

#include <string>
#include <vector>

namespace vxtest {

struct ReconcileEditRecord {
    std::string depotFile;
    std::string localPath;
    std::string status;   // "exists", "missing", "same", "virtual" (agent), ...
    std::string time;     // "time" of the answer, when it carried one
};

struct ReconcileMatchRecord {
    std::string depotFile;
    std::string how;       // "exact" or "content"
    std::string toFile;    // empty: no candidate matched
    std::string index;
    std::string lower;     // content: lines of the depot file found in toFile
    std::string upper;     // content: lines of the depot file
};

struct ReconcileRecord {
    int connection = 0;
    std::string client;
    std::string dir;
    std::vector<ReconcileEditRecord> edits;
    // The files of each dm-ReconcileAdd message, in order, and every
    // variable of each message (fileSize<j>, digest<j>, ...).
    std::vector<std::vector<std::string>> addMessages;
    std::vector<VarList> addVars;
    std::vector<ReconcileMatchRecord> matches;
    bool flushed = false;   // client-ReconcileFlush went out

    // Every file the add reported, in order.
    std::vector<std::string> Added() const;
};

// What a reconcile in progress keeps between its phases.
struct ReconcileJob {
    bool edit = false, add = false, match = false;
    bool summary = false, skipIgnore = false, skipCurrent = false, traverse = true;
    std::vector<std::string> send;   // "fileSize", "digest", ...
    std::string digestType;
    std::string threads;
    std::string matchLines;
    std::string diffFlags;
    std::vector<std::string> maps;
    std::string dir;
    size_t record = 0;   // index in the server's reconcile records
};

} // namespace vxtest
