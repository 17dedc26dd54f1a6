// The local file a server message names: the file object for its path and
// type, with the checks every handler that writes or reads a workspace file
// relies on (system-ignore list, permitted paths).
#include "lib/client/client.h"

#include "lib/client/clientuser.h"
#include "lib/client/filetypecode.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"

#include <cstring>
#include <memory>

FileSys *Client::OpenLocalFile(Error *e)
{
    return OpenLocalFileNamed("path", "type", e);
}

FileSys *Client::OpenLocalFileNamed(const char *pathVar, const char *typeVar, Error *e)
{
    StrPtr *path = GetFileNameDict()->GetVar(pathVar, e);
    StrPtr *type = typeVar ? GetVar(typeVar) : nullptr;
    StrPtr *utf8bom = GetVar("utf8bom");
    if (!path || e->Test())
        return nullptr;

    // The path may live in a translating dictionary that the next read
    // replaces; keep it then.
    StrBuf kept;
    if (!FileNamesUntranslated()) {
        kept.Set(*path);
        path = &kept;
    }
    const StrPtr &localPath = *path;

    Error typeError;
    int fileType = ParseFileTypeCode(type, &typeError);
    if (typeError.Test()) {
        // Older servers send codes this client cannot fully read; their files
        // are handled with the type decoded so far.
        if (GetProtocolLevel() < 54) {
            typeError.Clear();
        } else {
            e->Merge(typeError);
            ReportHandlerError(e);
            return nullptr;
        }
    }
    return MakeLocalFile(localPath, fileType, utf8bom, e);
}

FileSys *Client::MakeLocalFile(const StrPtr &path, int type, const StrPtr *utf8bom, Error *e)
{
    ClientUser *ui = GetUi();
    FileSys *file = ui ? ui->File(type) : FileSys::Create(type);
    if (!file)
        return nullptr;

    file->contentCharSet = ContentCharset();
    file->SetPathChecked(path, e);
    if (!e->Test())
        CheckSystemIgnored(file, e, false);
    if (e->Test()) {
        ReportHandlerError(e);
        delete file;
        return nullptr;
    }

    if ((type & 0xF) == FST_UTF8 && utf8bom && utf8bom->IsNumeric())
        file->contentCharSet = utf8bom->Atoi() ? CharSetApi::CS_UTF8_BOM : CharSetApi::CS_UTF8;
    return file;
}

bool Client::CheckSystemIgnored(const StrPtr &path, Error *e)
{
    if (SystemIgnored(path)) {
        e->Set(MsgClient::SystemIgnored) << path;
        return false;
    }
    return true;
}

bool Client::CheckSystemIgnored(FileSys *file, Error *e, bool skipPathCheck)
{
    const StrPtr &path = *file->Path();
    if (!CheckSystemIgnored(path, e))
        return false;
    if (skipPathCheck)
        return true;

    return CheckPermittedPath(file, e);
}

namespace {

// Whether a folder between dir (excluded) and the last component of path
// (excluded) is a symbolic link: writing through it would reach wherever it
// points. Both are normalised; path lies under dir.
bool LinkOnTheWay(const StrPtr &dir, const StrPtr &path, int pathCharSet)
{
    std::unique_ptr<FileSys> probe = FileSys::CreateUnique(FST_BINARY);
    probe->pathCharSet = pathCharSet;
    PathNT walk;
    walk.Set(path);
    StrBuf below;
    if (!walk.GetRelative(dir, below))
        return true;
    // below is "/a/b/name": every folder from dir/a to the one holding name.
    StrBuf folder(dir);
    const char *p = below.Text();
    const char *end = below.End();
    for (;;) {
        const char *next = static_cast<const char *>(std::memchr(p + 1, '/', end - p - 1));
        if (!next)
            return false;
        if (folder.Length() && folder[folder.Length() - 1] != '/' && folder[folder.Length() - 1] != '\\')
            folder.Append("/", 1);
        folder.Append(p + 1, static_cast<int>(next - p - 1));
        probe->SetPath(folder);
        const int status = probe->Stat();
        if (status & FSF_SYMLINK)
            return true;
        if (!(status & FSF_EXISTS))
            return false;  // nothing below a missing folder exists either
        p = next;
    }
}

}  // namespace

bool Client::CheckPermittedPath(FileSys *file, Error *e, bool mayBeDirectory, StrBuf *within)
{
    const StrBuf clientPath(GetClientPath());
    if (!clientPath.Length())
        return true;
    const StrBuf path(*file->Path());
    StrBuf normal, dir;
    bool dotted = false;
    if (NormalizePath(path, normal, &dotted) &&
        (IsInsidePathList(normal, clientPath, mayBeDirectory, &dir) ||
         IsInsidePathList(normal, GetTempPath(), mayBeDirectory, &dir)) &&
        !LinkOnTheWay(dir, normal, file->pathCharSet)) {
        if (dotted)
            file->SetPath(normal);
        if (within)
            within->Set(dir);
        return true;
    }
    e->Set(MsgClient::NotUnderPath) << path << clientPath;
    return false;
}
