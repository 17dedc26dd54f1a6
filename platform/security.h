// Who may change a file: the question asked before code is loaded from it.
#pragma once

#include <string>
#include <vector>

namespace plat {

class PosixPath;
class WinPath;

// True when the file or directory at path (a final link followed) belongs to
// the calling user and no other user may write it: on Windows the owner is the
// user's SID and no other trustee holds a write right; here the owner is the
// effective user and neither group nor others have the write bit. False when
// the path cannot be examined.
bool IsPrivateToUser(const WinPath &path);

// Reads a whole file through one open, and only when the file opened (a
// final link followed) is a regular file that IsPrivateToUser would accept,
// in a folder it would accept too: the folder that really holds the file,
// not the one a link was found in. What was checked is what is read, however
// the names change meanwhile. False with the last error: ERROR_ACCESS_DENIED
// (5) when the file or its folder is not private, ERROR_DIRECTORY (267) for a
// directory, else the reason the file could not be opened or read.
bool ReadPrivateFile(const WinPath &path, std::string &content);

// The folder for the key files of the kernel objects the user's processes
// share (on Windows such objects belong to the logon session): one in which
// only the calling user can make anything, so that no other user can make
// them first. $TMPDIR when it names a directory the user owns that no one else
// may write, else RuntimeDirectory ($XDG_RUNTIME_DIR on the same terms, else
// the private folder in the home). Never a name in the shared /tmp. False
// with the last error set when there is none.
bool PrivateObjectDirectory(PosixPath &out);

// Whether the System V objects (shared memory and semaphore sets) keyed by
// ftok(file, id) of the given key files all belong to the calling user and
// are closed to others; a key file that does not exist keys nothing. An
// object another user made at such a key, or one others may change, makes
// the answer false (ERROR_ACCESS_DENIED): whoever made it could fake or hold
// what it stands for. Only the given files are looked at: a key is 16 bits
// of a file's inode, so any other file in the folder may share a key with
// an object that has nothing to do with the caller.
// kinds limits the look to shared memory or to semaphore sets: a key file
// that keys one kind says nothing of an object of the other kind at its key.
enum SharedObjectKinds : unsigned { kSharedMemoryObjects = 1, kSemaphoreObjects = 2 };
bool SharedObjectsAreOwn(const std::vector<PosixPath> &keyFiles, int id,
                         unsigned kinds = kSharedMemoryObjects | kSemaphoreObjects);

}  // namespace plat
