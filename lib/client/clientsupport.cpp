// Shared helpers of the client's service handlers, and the Client's access to
// the objects it keeps under fixed handle names.
#include "lib/client/clientsupport.h"

#include "lib/client/client.h"
#include "lib/client/clienthandles.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"

namespace {

// The object held under a fixed name when it is of type T. Looks without
// touching the slot's failure count, which only the handle's own
// acknowledgement reads.
template <class T>
T *Held(HandleTable *handles, const char *name)
{
    Handle *slot = handles->Find(StrPtr(name), nullptr);
    return slot ? dynamic_cast<T *>(slot->object) : nullptr;
}

// Stores a new object under a fixed name; null (and the object deleted) when
// the table is full.
template <class T>
T *Install(HandleTable *handles, const char *name, Error *e)
{
    T *made = new T;
    Error local;
    Error *target = e ? e : &local;
    handles->Install(StrPtr(name), made, target);
    if (target->Test()) {
        delete made;
        return nullptr;
    }
    return made;
}

} // namespace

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

CharSetCvt *Client::ContentTranslator(int direction)
{
    const int content = ContentCharset();
    // Content already in UTF-8 is read and written as it is.
    if (content == CharSetApi::CS_NONE || content == CharSetApi::CS_UTF8 ||
        content == CharSetApi::CS_UTF8UNCHECKED)
        return nullptr;
    switch (direction) {
    case 0:
        return cvtCache->Get(CharSetApi::CS_UTF8, content);
    case 1:
        return cvtCache->Get(content, CharSetApi::CS_UTF8);
    default:
        return nullptr;
    }
}

CDCStats *Client::GetCDCStats(Error *e)
{
    if (CDCStats *stats = Held<CDCStats>(&handles, CDCStats::HandleName))
        return stats;
    return Install<CDCStats>(&handles, CDCStats::HandleName, e);
}

ClientTempFiles *Client::GetTempFiles(Error *e, bool create)
{
    if (ClientTempFiles *temps = Held<ClientTempFiles>(&handles, ClientTempFiles::HandleName))
        return temps;
    if (!create)
        return nullptr;
    return Install<ClientTempFiles>(&handles, ClientTempFiles::HandleName, e);
}
