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

    const StrBuf clientPath(GetClientPath());
    if (!clientPath.Length() || file->IsWithinPathList(clientPath) || file->IsWithinPathList(GetTempPath()))
        return true;
    e->Set(MsgClient::NotUnderPath) << path << clientPath;
    return false;
}
