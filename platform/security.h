// Who may change a file: the question asked before code is loaded from it.
#pragma once

namespace plat {

class WinPath;

// True when the file or directory at path (a final link followed) belongs to
// the calling user and no other user may write it: on Windows the owner is the
// user's SID and no other trustee holds a write right; here the owner is the
// effective user and neither group nor others have the write bit. False when
// the path cannot be examined.
bool IsPrivateToUser(const WinPath &path);

}  // namespace plat
