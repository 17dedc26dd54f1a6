// Helpers shared by the client's service handlers: digest kinds by name, and
// whether a file's size on disk stands for the size of its content.
#pragma once

#include "lib/support/strbuf.h"

class CharSetCvt;

// Digest kinds as FileSys::Digest takes them.
enum ClientDigestKind {
    CDK_NONE = 0,
    CDK_MD5 = 1,
    CDK_GITTEXT = 2,
    CDK_GITBINARY = 3,
    CDK_SHA256 = 4,
};

// "md5", "GitText", "GitBinary" or "sha256" (compared under the client's case
// mode) give their kind; anything else CDK_NONE.
int DigestKindFromName(const StrPtr &name);

// True when a file of this FileSys type keeps its content unchanged on disk, so
// that its size on disk is the size of its content as read through a file
// object. Apple files, resource forks and the Unicode kinds are translated;
// text is unchanged only with no converter and LF line ends.
bool StoredSizeIsContentSize(int type, const CharSetCvt *cvt);
