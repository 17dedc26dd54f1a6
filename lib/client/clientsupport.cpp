#include "lib/client/clientsupport.h"

#include "lib/sys/filesys.h"

int DigestKindFromName(const StrPtr &name)
{
    static const struct {
        const char *name;
        int kind;
    } kinds[] = {
        { "md5", CDK_MD5 },
        { "GitText", CDK_GITTEXT },
        { "GitBinary", CDK_GITBINARY },
        { "sha256", CDK_SHA256 },
    };
    for (const auto &k : kinds)
        if (name.SEqual(StrPtr(k.name)))
            return k.kind;
    return CDK_NONE;
}

bool StoredSizeIsContentSize(int type, const CharSetCvt *cvt)
{
    if (type & 0x200)  // Apple file: stored with its resource fork
        return false;
    switch (type & 0xF) {
    case FST_RESOURCE:
    case FST_UNICODE:
    case FST_UTF16:
    case FST_UTF8:
        return false;
    case FST_TEXT:
        return !cvt && (type & FST_L_MASK) == FST_L_LF;
    default:
        return true;
    }
}
