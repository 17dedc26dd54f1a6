// The local file a server message names: the file object for its path and
// type, with the checks every handler that writes or reads a workspace file
// relies on (system-ignore list, permitted paths).
#include "lib/client/client.h"

#include "lib/client/clientuser.h"
#include "lib/client/devedozhandler.h"
#include "lib/client/filetypecode.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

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
    if (!below.Length())
        return false;  // the directory itself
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

// A normalised path as a key: separators as '/', so that the two forms of
// one path meet.
std::string LinkKey(const StrPtr &normal)
{
    std::string key(normal.Text(), normal.ULength());
    for (char &c : key)
        if (c == '\\')
            c = '/';
    return key;
}

bool IsSymlinkAt(const std::string &key, int pathCharSet)
{
    std::unique_ptr<FileSys> probe = FileSys::CreateUnique(FST_BINARY);
    probe->pathCharSet = pathCharSet;
    probe->SetPath(StrPtr(key.c_str(), static_cast<int>(key.size())));
    return (probe->Stat() & FSF_SYMLINK) != 0;
}

// The symbolic links made from what a server sent while no client path
// said where the workspace ends, by every connection of the process (the
// files of one sync may come over several). Such a link's target is data: a
// later path that leads through it is refused, as long as it is still a link.
class ReceivedLinks {
public:
    static ReceivedLinks &Instance()
    {
        static ReceivedLinks links;
        return links;
    }

    void Note(const StrPtr &normal, int pathCharSet)
    {
        std::lock_guard<std::mutex> lock(mutex);
        links.insert(LinkKey(normal));
        any.store(true, std::memory_order_release);
        if (links.size() < pruneAt)
            return;
        // Links replaced or removed since no longer count.
        for (auto it = links.begin(); it != links.end();)
            it = IsSymlinkAt(*it, pathCharSet) ? std::next(it) : links.erase(it);
        pruneAt = std::max(kPruneAtLeast, 2 * links.size());
    }

    // The link, if any, that a folder on the way to the normalised path is.
    bool Crossed(const StrPtr &normal, int pathCharSet, std::string *link)
    {
        if (!any.load(std::memory_order_acquire))
            return false;
        const std::string key = LinkKey(normal);
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t sep = key.find('/', 1); sep != std::string::npos; sep = key.find('/', sep + 1)) {
            const std::string folder = key.substr(0, sep);
            if (links.count(folder) && IsSymlinkAt(folder, pathCharSet)) {
                *link = folder;
                return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t kPruneAtLeast = 4096;

    std::mutex mutex;
    std::unordered_set<std::string> links;
    size_t pruneAt = kPruneAtLeast;
    std::atomic<bool> any{ false };
};

// Without a client path nothing says where the workspace ends. What can be
// judged is judged: the server builds every path from the workspace root and
// a depot path, and depot paths have no ".." components, so a path with one
// climbs out of where it was put and is refused; and a path that leads
// through a link received before is refused.
bool CheckUnrootedPath(FileSys *file, Error *e)
{
    const StrBuf path(*file->Path());
    const int climb = ParentComponentAt(path);
    StrBuf normal;
    bool dotted = false;
    if (climb >= 0 || !NormalizePath(path, normal, &dotted)) {
        // Named: the folder the path climbs out of.
        StrBuf from;
        if (climb < 0 || !NormalizePath(StrPtr(path.Text(), climb), from))
            from.Set(path);
        e->Set(MsgClient::NotUnderPath) << path << from;
        return false;
    }
    std::string link;
    if (ReceivedLinks::Instance().Crossed(normal, file->pathCharSet, &link)) {
        PathNT parent;
        parent.Set(StrPtr(link.c_str(), static_cast<int>(link.size())));
        parent.ToParent();
        e->Set(MsgClient::NotUnderPath) << path << parent;
        return false;
    }
    if (dotted)
        file->SetPath(normal);
    return true;
}

// With a root: the path, its "." and ".." components applied, lies strictly
// inside it (or is it, with mayBeDirectory), and no folder below the root on
// the way to it is a link; the file then takes the normalised path.
bool CheckRootedPath(FileSys *file, const StrPtr &root, Error *e, bool mayBeDirectory, StrBuf *within)
{
    const StrBuf path(*file->Path());
    StrBuf normal, dir;
    bool dotted = false;
    // Only the root: the temporary directory holds the client's own files,
    // which it names itself, never a path the server names.
    if (NormalizePath(path, normal, &dotted) && IsInsidePathList(normal, root, mayBeDirectory, &dir) &&
        !LinkOnTheWay(dir, normal, file->pathCharSet)) {
        if (dotted)
            file->SetPath(normal);
        if (within)
            within->Set(dir);
        return true;
    }
    e->Set(MsgClient::NotUnderPath) << path << root;
    return false;
}

}  // namespace

void Client::NoteReceivedLink(FileSys *file)
{
    StrBuf normal;
    if (!GetClientPath().Length() && NormalizePath(*file->Path(), normal))
        ReceivedLinks::Instance().Note(normal, file->pathCharSet);
}

bool Client::CheckPermittedPath(FileSys *file, Error *e, bool mayBeDirectory, StrBuf *within)
{
    const StrBuf clientPath(GetClientPath());
    if (!clientPath.Length())
        return CheckUnrootedPath(file, e);
    return CheckRootedPath(file, clientPath, e, mayBeDirectory, within);
}

bool Client::CheckWorkspaceRoot(FileSys *file, Error *e)
{
    // A client path has bounded the path already (CheckPermittedPath).
    if (GetClientPath().Length())
        return true;
    Error agentError;
    ClientDevEdozHandler *agent = ClientDevEdozHandler::Get(this, &agentError);
    if (!agent || !agent->GetClientRoot().Length())
        return true;
    const StrBuf root(agent->GetClientRoot());
    return CheckRootedPath(file, root, e, false, nullptr);
}
