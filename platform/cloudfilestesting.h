// What of the cloud-files layer only tests and benchmarks call: in-process
// reads, a short fetch timeout, the recorded progress reports, whether a file
// is watched, and the flush of fetched data on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloudfiles.h"

namespace plat {

// An in-process read for tests: raises the fetches a read of the required
// range needs (with the optional range and the given process name as process
// information) and waits like a reader does. S_OK when the range is resident.
// CfAbortTestReads ends the waits on a path as a killed reader would
// (cancel-fetch-data callbacks; the reads return CF_E_REQUEST_CANCELED).
HRESULT CfTestRead(const WinPath &path, int64_t requiredOffset, int64_t requiredLength,
                   int64_t optionalOffset, int64_t optionalLength, const std::u16string &processName);
void CfAbortTestReads(const WinPath &path);

// The fetch timeout (60 s); tests shorten it. 0 restores the default.
void SetCfFetchTimeoutMs(int64_t milliseconds);

// The progress reports made for a transfer's file, as (completed, total), in
// order; kept per path of the file (POSIX form) until cleared.
std::vector<std::pair<int64_t, int64_t>> CfRecordedProgress(const std::string &posixPath);
void CfClearRecordedProgress();

// Whether the layer holds a fanotify mark on the file (fully resident files
// carry none).
bool CfFileWatched(const WinPath &path);

// How many walks of a root this process made to connect one (a connect
// through a keeper that walked the root at its start takes what the keeper
// found instead).
uint64_t CfRootWalks();

// Called on the thread that takes the step: by a dehydration of a fully
// resident file at "checked" (its checks done, its lease not yet taken) and
// at "punched" (the bytes freed, the lease still held); by a fetch's record
// at "stored" (the state stored, the engine's mutex not yet taken again).
// Empty: none.
void SetCfTestStep(std::function<void(const char *step)> step);

// Fetched ranges count as resident for good only once a flush of their file
// system made them durable (until then, only on the mount and in the boot
// they were written in); a background flush runs about a second after a
// fetch. CfFlushFetchedData runs it now and waits for it, and for the
// freeing of what abandoned fetches wrote. SetCfDurableFetches(false)
// records fetched ranges resident at once, without a flush (benchmarks
// compare the two).
void CfFlushFetchedData();
void SetCfDurableFetches(bool durable);

}  // namespace plat
