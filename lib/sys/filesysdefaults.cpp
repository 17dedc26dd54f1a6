// FileSys bodies that belong to the directory operations. Until those are
// built the operations fail clearly ("This function is not supported on this
// system.") instead of pretending to work; each is replaced by its real body
// when its layer arrives.

#include "lib/sys/filesys.h"

#include "lib/support/error.h"
#include "platform/error.h"

namespace {

void NotAvailable(Error *e, const char *operation, const StrPtr &path)
{
    if (!e)
        return;
    plat::SetLastError(plat::ERROR_CALL_NOT_IMPLEMENTED);
    e->SysError(operation, path);
}

} // namespace

StrArray *FileSys::ScanDir(Error *e)
{
    NotAvailable(e, "scandir", path);
    return nullptr;
}

void FileSys::MkDir(const StrPtr &dirPath, Error *e)
{
    NotAvailable(e, "mkdir", dirPath);
}

void FileSys::PurgeDir(const char *dirPath, Error *e)
{
    NotAvailable(e, "purgedir", StrPtr(dirPath ? dirPath : ""));
}

void FileSys::RmDir(const StrPtr &dirPath, Error *e)
{
    NotAvailable(e, "rmdir", dirPath);
}

