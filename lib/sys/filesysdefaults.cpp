// FileSys bodies that belong to the file routines, the directory operations and
// the link layer. Until those are built the operations fail clearly ("This
// function is not supported on this system.") instead of pretending to work;
// each is replaced by its real body when its layer arrives.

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

void FileSys::MakeTempBeside(const char *nearPath)
{
    // No temporary name can be chosen yet: an empty path makes every later
    // operation fail rather than touch nearPath itself.
    path.Clear();
    path.Terminate();
    statCacheValid = false;
}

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

int FileSys::ReadLine(StrBuf *line, Error *e)
{
    line->Clear();
    line->Terminate();
    NotAvailable(e, "read", path);
    return -1;
}

int64_t FileSys::ReadAllDigest(StrBuf *out, Error *e)
{
    NotAvailable(e, "digest", path);
    return 0;
}

void FileSys::Digest(int kind, StrBuf &out, Error *e)
{
    NotAvailable(e, "digest", path);
}
