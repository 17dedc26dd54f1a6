// Config files and the environment file: loading them into the environment
// store's cache and writing variables back into the environment file.

#include "lib/sys/environmentfiles.h"

#include <cstring>
#include <memory>
#include <strings.h>
#include <string>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "lib/sys/linereader.h"
#include "lib/sys/pathsys.h"
#include "platform/environment.h"

namespace {

// Fills the store's cache from name=value text files and saves single variables back to the
// environment file. LoadFile is the shared reader: LoadEnviroFile runs it once on the environment
// file, and LoadConfig runs it on one candidate per directory from the start directory upwards.
// The objects keep no data of their own; paths, cache and load counter live in the store, which
// calls back in here while it builds its cache. WriteEnviroFile copies the file line by line into
// a temporary one and renames that over the old.
std::unique_ptr<FileSys> FileOn(int type, const StrPtr &path, int charSet)
{
    std::unique_ptr<FileSys> file(FileSys::Create(type));
    if (charSet) {
        file->pathCharSet = charSet;
        file->contentCharSet = charSet;
    }
    file->SetPath(path);
    return file;
}

// The text before the first '=' of a line; false when it has none.
bool NameOf(const StrBuf &line, StrBuf &name)
{
    const char *eq = static_cast<const char *>(std::memchr(line.Text(), '=', line.Length()));
    if (!eq)
        return false;
    // The length comes from the pointer distance, so a line such as "=x" gives true with an empty
    // name; callers that need a name have to test for that.
    name.Set(line.Text(), static_cast<int>(eq - line.Text()));
    return true;
}

// "$configdir" replaced by the directory of the config file in force.
void ExpandConfigDir(EnvironmentStore &store, StrBuf &value)
{
    static const char kConfigDir[] = "$configdir";
    const StrBuf &configFile = store.ConfigFile();
    // "noconfig" is the placeholder that the store's GetConfigFile puts in when no config file was
    // found, so it has no directory to offer and the value stays as it is.
    if (!configFile.Length() || !std::strcmp(configFile.Text(), "noconfig") ||
        !std::strstr(value.Text(), kConfigDir))
        return;
    PathNT dir;
    dir.SetCharSet(store.GetCharSet());
    dir.Set(configFile);
    dir.ToParent();
    StrBuf expanded;
    const char *p = value.Text();
    while (const char *hit = std::strstr(p, kConfigDir)) {
        expanded.Append(p, static_cast<int>(hit - p));
        expanded.Append(&dir);
        // Scanning goes on behind the ten characters of the marker in the old value, so inserted
        // text is not searched again. With the config file c:\ws\x.cfg, "$configdir\t" becomes
        // "c:\ws\t".
        p = hit + sizeof kConfigDir - 1;
    }
    expanded.Append(p);
    value.Set(expanded);
}

bool IsPassword(const char *name)
{
    return !strcasecmp(name, "ZQPASSWD");
}

// A line that the file could not hold as one name=value line.
bool BreaksTheLine(const char *name, const char *value)
{
    // A name with '=' would read back split at the wrong place: name "A=B" with value "c" gives
    // the line "A=B=c", which loads as A with the value "B=c". A null value passes, since it asks
    // for removal.
    if (!*name || std::strpbrk(name, "=\r\n"))
        return true;
    return value && std::strpbrk(value, "\r\n");
}

}  // namespace

EnvironmentFiles &EnvironmentFiles::Instance()
{
    // Constructed on the first call, so a store used during static initialisation finds it ready.
    static EnvironmentFiles instance;
    return instance;
}

// --- Loading ---------------------------------------------------------------------

bool EnvironmentFiles::LoadFile(EnvironmentStore &store, const StrPtr &file, bool checkNames,
                                int fileSource)
{
    std::unique_ptr<FileSys> text = FileOn(ReadType, file, store.GetCharSet());
    Error e;
    text->Open(FOM_READ, &e);
    if (e.Test())
        return false;

    // Copied up front because file may refer to text inside the store, which the loop below
    // changes.
    const StrBuf origin(file);
    StrBuf line;
    StrBuf name;
    while (LineReader::Next(text.get(), line, &e)) {
        LineReader::TrimBlanks(line);
        // Comments go no further, not even to the tunables; a line holding a
        // NUL byte is not text and is skipped as well.
        if (!NameOf(line, name) || line.Text()[0] == '#' ||
            std::memchr(line.Text(), '\0', line.Length()))
            continue;
        // The tunables get the whole line before the name is tested, so a line with an empty name
        // still reaches them but sets no variable.
        Tunables::SetLevel(line.Text());
        if (!name.Length())
            continue;

        // An unknown name is only reported to the debug log; the line is loaded all the same.
        if (checkNames && !EnvironmentStore::IsKnownVariable(name.Text()) &&
            !Tunables::IsKnown(name.Text())) {
            Error warning;
            warning.Set(MsgSupp::UnknownVar) << name;
            StrBuf message;
            warning.Fmt(&message, Error::EF_NEWLINE);
            DebugLog::Printf("%s", message.Text());
        }

        // Resolve first looks a new name up in the process environment and the registry, so the
        // entry has a real source to compare. The smaller source number wins. At equal numbers a
        // filled origin means an earlier line or file gave the value, so the first one read stays
        // in force.
        EnvironmentEntry *entry = store.Resolve(name.Text());
        if (entry->source < fileSource || (entry->source == fileSource && entry->origin.Length()))
            continue;
        StrBuf value;
        // The value starts behind the first '=' and may hold more of them: for "A=b=c" the name
        // has length 1, so it starts at offset 2 and is 5 - 1 - 1 = 3 bytes long, "b=c".
        value.Set(line.Text() + name.Length() + 1, line.Length() - name.Length() - 1);
        ExpandConfigDir(store, value);
        entry->value.Set(value);
        entry->source = fileSource;
        entry->origin.Set(origin);
        entry->resolved = false;
    }
    Error closeError;
    text->Close(&closeError);
    return true;
}

void EnvironmentFiles::LoadEnviroFile(EnvironmentStore &store)
{
    const StrPtr *path = GetEnviroFile(store);
    if (!path)
        return;
    // Copied because path points at the store's own buffer.
    const StrBuf file(*path);
    LoadFile(store, file, false, ENV_ENVIRO);
}

void EnvironmentFiles::LoadConfig(EnvironmentStore &store, const StrPtr &directory, bool checkNames)
{
    // Counted even when ZQCONFIG is unset; the store counts in the same way when it has no file
    // source.
    ++store.Loads();
    const char *configName = store.Get("ZQCONFIG");
    if (!configName)
        return;
    // Get returns a pointer into the cache entry, and RemoveEntries below frees such entries, so
    // the name has to be copied first.
    const StrBuf name(configName);

    store.RemoveEntries(0);
    LoadEnviroFile(store);
    store.ConfigFile().Clear();
    store.ConfigFile().Terminate();
    store.ConfigFiles().Clear();

    PathNT dir;
    dir.SetCharSet(store.GetCharSet());
    dir.Set(directory);
    PathNT candidate;
    candidate.SetCharSet(store.GetCharSet());
    StrBuf previous;
    // From c:\ws\src the candidates lie in c:\ws\src, then c:\ws, then c:\. As LoadFile keeps the
    // first value of equal rank, the file nearest to the start directory wins.
    for (;;) {
        candidate.Join(dir, name);
        // An absolute ZQCONFIG names the same file from every level: once is
        // enough.
        if (!previous.Length() || previous.SCompare(candidate) != 0) {
            const StrBuf before(store.ConfigFile());
            // Set before loading because ExpandConfigDir reads it for each line. If the file does
            // not open, the earlier path is put back, so in the end it names the last file that
            // opened, the one highest up.
            store.ConfigFile().Set(candidate);
            if (LoadFile(store, candidate, checkNames, ENV_CONFIG))
                store.ConfigFiles().Put()->Set(candidate);
            else
                store.ConfigFile().Set(before);
            previous.Set(candidate);
        }
        if (!dir.ToParent())
            break;
    }
}

// --- The environment file's path ----------------------------------------------------

const StrPtr *EnvironmentFiles::GetEnviroFile(EnvironmentStore &store)
{
    // In service mode there is no environment file, which turns off loading and writing alike,
    // since both ask here.
    if (store.InServiceMode())
        return nullptr;
    if (store.EnviroFile().Length())
        return &store.EnviroFile();
    const char *named = store.Get("ZQENVIRO");
    if (!named)
        return nullptr;
    const StrBuf copy(named);
    // Kept in the store, so ZQENVIRO is not asked again until SetEnviroFile clears the path.
    store.EnviroFile().Set(copy);
    return &store.EnviroFile();
}

void EnvironmentFiles::SetEnviroFile(EnvironmentStore &store, const StrPtr *path)
{
    StrBuf &current = store.EnviroFile();
    // Compared before the path is overwritten, so that setting the same path again does not cost a
    // reload.
    const bool changed = path ? (current.Length() != path->Length() || current.SCompare(*path) != 0)
                              : current.Length() > 0;
    if (path) {
        current.Set(*path);
    } else {
        current.Clear();
        current.Terminate();
    }
    // Without a cache there is nothing to refresh; MakeCache loads the file on first use. After a
    // null path the reload falls back to the file named by ZQENVIRO.
    if (changed && store.HasCache()) {
        store.RemoveEntries(ENV_ENVIRO);
        LoadEnviroFile(store);
    }
}

// --- Writing ------------------------------------------------------------------------

void EnvironmentFiles::WriteVariableLine(FileSys *file, const StrPtr &name, const char *value, Error *e)
{
    StrBuf line(name);
    line.Append("=");
    line.Append(value ? value : "");
    line.Append("\n");
    file->Write(line.Text(), line.Length(), e);
}

// True means that the file took the change. False with e clear tells EnvironmentStore::Set to go
// on to the registry, as when there is no environment file or a variable to be removed is not in
// it; false with an error ends the Set.
bool EnvironmentFiles::WriteEnviroFile(EnvironmentStore &store, const char *name, const char *value,
                                       Error *e)
{
    // The password never goes into a file.
    if (IsPassword(name) || store.InServiceMode())
        return false;
    const StrPtr *found = GetEnviroFile(store);
    if (!found)
        return false;
    const StrBuf path(*found);
    const StrBuf variable(name);
    const int charSet = store.GetCharSet();
    const bool setting = value && *value;

    e->Clear();
    if (BreaksTheLine(name, value)) {
        e->Set(MsgSupp::EnviroLineBad) << variable;
        return false;
    }

    bool written = false;
    std::unique_ptr<FileSys> current = FileOn(ReadType, path, charSet);
    Error openError;
    current->Open(FOM_READ, &openError);
    if (openError.Test()) {
        // No file yet: a value makes one holding its line.
        if (setting) {
            std::unique_ptr<FileSys> fresh = FileOn(FST_TEXT, path, charSet);
            fresh->perms = FPM_RW;
            fresh->Open(FOM_WRITE, e);
            if (!e->Test())
                WriteVariableLine(fresh.get(), variable, value, e);
            // Close reports into the same error as the write, so a failure that shows up only on
            // closing also counts as not written.
            fresh->Close(e);
            if (e->Test())
                fresh->Unlink(nullptr);
            else
                written = true;
        }
    } else {
        std::unique_ptr<FileSys> temp(FileSys::Create(FST_TEXT));
        if (charSet) {
            temp->pathCharSet = charSet;
            temp->contentCharSet = charSet;
        }
        temp->MakeTempBeside(path.Text());
        temp->SetDeleteOnClose();
        temp->perms = FPM_RW;
        temp->Open(FOM_WRITE, e);

        StrBuf line;
        StrBuf lineName;
        bool matched = false;
        while (!e->Test() && LineReader::Next(current.get(), line, e)) {
            LineReader::TrimBlanks(line);
            // The first matching line is replaced where it stands, or dropped when there is no
            // value. Once matched is set, later lines of that name are copied like the others.
            if (!matched && line.Text()[0] != '#' && NameOf(line, lineName) &&
                !StrPtr::CaseCompare(lineName.Text(), variable.Text())) {
                matched = true;
                written = true;
                if (setting)
                    WriteVariableLine(temp.get(), variable, value, e);
                continue;
            }
            line.Append("\n");
            temp->Write(line.Text(), line.Length(), e);
        }
        if (!matched && setting && !e->Test()) {
            WriteVariableLine(temp.get(), variable, value, e);
            written = true;
        }
        Error closeError;
        // Both files are closed before the rename, because Windows does not normally let an open
        // file be replaced. An error from closing the temporary file stops the rename and leaves
        // the old file in place.
        current->Close(&closeError);
        temp->Close(e);
        if (!e->Test() && written) {
            std::unique_ptr<FileSys> target = FileOn(FST_TEXT, path, charSet);
            temp->Rename(target.get(), e);
        }
        if (e->Test())
            written = false;
        // Otherwise the temporary file goes away with its object.
    }

    if (store.HasCache()) {
        EnvironmentEntry *entry = store.Resolve(name);
        // An entry from a source with a smaller number keeps its value, since that source still
        // outranks the environment file.
        if (entry->source >= ENV_ENVIRO) {
            entry->source = ENV_ENVIRO;
            entry->value.Set(value ? value : "");
            entry->origin.Set(path);
            entry->resolved = true;
        }
    }

    if (value) {
        std::string ignored;
        if (plat::GetEnvironmentVariableA(name, ignored))
            e->Set(MsgSupp::HidesVar) << variable;
    }
    return !e->Test() && written;
}
