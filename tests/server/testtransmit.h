// Parallel delivery in the test server: "sync --parallel=threads=N" (for a
// client without a devEdoz agent) keeps the files it would send under a
// token and asks the client, through client-ReceiveFiles, to fetch them on N
// child connections; each child runs "transmit -t<token> ..." and receives
// its share of the files (file i goes to the child that arrived i modulo the
// "-n" count, or the requested count without one) the ordinary way:
// client-OpenFile/WriteFile/CloseFile and client-Ack under dm-SyncAck, which
// update the have list. Deletes go on the parent connection. After
// client-ReceiveFiles the parent sends a client-Ack barrier (dm-TransmitDone)
// and releases the command when the client answers it; a failed transfer is
// answered under dm-TransmitFailed first.
#pragma once

#include "server/testfixture.h"

#include <string>
#include <vector>

namespace vxtest {

struct TransmitKnobs {
    // The child (by arrival, from 0) that sends the first half of its first
    // file and then ends the connection; -1: none.
    int failChild = -1;
    // Further variables sent with client-ReceiveFiles ("blockCount",
    // "scanSize", "app", ...).
    VarList receiveVars;
};

struct TransmitFile {
    std::string depotFile;
    int rev = 0;
    std::string localPath;
};

// One client-ReceiveFiles of a sync and the transmit commands it drew.
struct TransmitJob {
    int connection = 0;            // the parent connection
    std::string token;
    std::string client;            // the workspace the files are for
    std::string peer;              // "peer" as sent
    std::vector<TransmitFile> files;
    // The child connections, in the order their transmit arrived.
    std::vector<int> children;
    // The client answered under dm-TransmitFailed.
    bool failureReported = false;
};

} // namespace vxtest
