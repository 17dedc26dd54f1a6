// The connection engine of the cloud-files layer, as the placeholder calls
// see it. Not part of the platform interface.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/linux/cfstate.h"

namespace plat::cfengine {

// After a placeholder's residency changed: watches a file under a connected
// root that is not fully resident, stops watching one that is (or that is no
// placeholder any more). fd: any descriptor of the file; st: its stat since
// its last change of size, link count or type; path: the path the file was
// opened by, when the caller knows it (else, or when it lies under no
// connected root, the descriptor's own path is looked up).
void Rewatch(int fd, const cfstate::State &state, const struct stat &st, const std::string &path = std::string());

// A placeholder's file was just made at path (absolute, as its state will be
// stored with): with a keeper, asks for its mark at once, so that the keeper
// places it while the file's attributes and state are written.
// SettleEarlyMark, at the end of the creation, waits for the reply (the
// engine's mutex let go meanwhile) and forgets it.
void MarkEarly(const std::string &path);
void SettleEarlyMark(const std::string &path);

// Marks the placeholder of fd, made unnamed (O_TMPFILE) to be linked at
// path (absolute) once it is watched: in a group of our own, or by the
// keeper, asked of the next one when it goes meanwhile (a few seconds at
// most). True when it is marked, or when nothing here watches path (no
// interception, no connected root holds it); false: it must not be linked.
// AskUnnamedMark asks the keeper at once (0: not asked), so that it marks
// the file while its attributes and state are written; WatchUnnamed then
// waits for that reply (asked) before anything else.
uint64_t AskUnnamedMark(int fd, const std::string &path);
bool WatchUnnamed(int fd, const std::string &path, uint64_t asked = 0);

// Which keeper the engine reaches now (it changes when one goes), for
// EnsureWatched.
uint64_t KeeperEpoch();

// Whether reads of the file of fd (a placeholder made and stored since the
// keeper epoch given) are held: marked, or nothing here can be (no
// interception, or no connected root holds it). When the keeper went
// meanwhile (killed, replaced), whatever it was asked may not have been
// done: the mark is asked again of the next one, waited for up to a few
// seconds. False when the file is still unmarked then: a placeholder is
// never left unwatched.
bool EnsureWatched(int fd, uint64_t epoch);

// Frees the ranges of a placeholder's content (cut to its size): takes them
// out of the state and stores it, and punches them out keeping the file's
// times. Refused with CF_E_IN_USE while another process (or another
// descriptor of ours) has the file open or mapped; with requireInSync, with
// CF_E_NOT_IN_SYNC for a file not in sync (checked while no transfer writes).
// No reader ever sees the holes: the file cannot be opened until it is
// watched again.
HRESULT Dehydrate(int fd, cfstate::State &state, const cfstate::Ranges &ranges, bool requireInSync = false);

// The real path of an open file ("" when it has none, e.g. deleted).
std::string RealPathOfFd(int fd);

// Raises the fetches needed to make [start, end) of the file resident and
// waits for them (the hydrate call).
HRESULT HydrateFd(int fd, uint64_t start, uint64_t end);

void Log(int severity, const std::string &text);

}  // namespace plat::cfengine
