/*
 * Finds extension scripts on disk, loads each into an engine of its own and runs hooks in them.
 * LoadScripts passes the list made by FindScripts to LoadFound, which appends the engines to
 * loaded in the same order. RunHook goes through loaded in that order and stops at the first
 * script that does not pass. The text of a script travels with its path in ScriptEntry, from the
 * check in ScanDir to the engine.
 */
#include "lib/script/ext/clientextensions.h"

#include "lib/client/client.h"
#include "lib/client/clientapi.h"
#include "lib/script/ext/clientbindings.h"
#include "lib/script/ext/extensionclient.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgscript.h"
#include "lib/support/tunables.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/security.h"

#include <cstring>
#include <regex>
#include <string_view>

namespace {

constexpr int kClientExtensionApi = 20191;

ClientScript *MakeClientExtensions(Client *client)
{
    return new ClientExtensions(client);
}

// Code is loaded only from a file that the user owns and no one else can
// change, in a directory of the same kind (else another user could swap it).
bool ExtensionsPrivate(const StrPtr &path)
{
    plat::WinPath wide;
    // A path that cannot be converted counts as not private.
    return plat::WinPath::FromUtf8(std::string_view(path.Text(), path.Length()), wide) &&
           plat::IsPrivateToUser(wide);
}

bool ExtensionsEndsInSeparator(const StrPtr &entry)
{
    return entry.Length() > 0 && (entry.Text()[entry.Length() - 1] == '/' || entry.Text()[entry.Length() - 1] == '\\');
}

}  // namespace

void InstallClientExtensions()
{
    // Extension scripts work with the client library's classes.
    InstallClientBindings();
    ClientScript::SetFactory(MakeClientExtensions);
}

int IsClientScriptName(const char *path)
{
    // Walks back to the second dot from the end and gives the pattern only the tail from there.
    // For "a/b.lua.53" the tail is ".lua.53" and the groups are "lua" and "53", so the result is
    // 1. For "b.lua.53.bak" the tail is ".53.bak", which gives 0. The comparison is
    // case-sensitive.
    const char *end = path + std::strlen(path);
    const char *second = nullptr;
    int dots = 0;
    for (const char *p = end; p > path;) {
        --p;
        if (*p == '.' && ++dots == 2) {
            second = p;
            break;
        }
    }
    if (!second)
        return 0;
    // Static, so the pattern is compiled once, on the first call that gets this far.
    static const std::regex pattern(R"(.*?\.(\S+)\.(\S+)$)", std::regex::ECMAScript);
    std::cmatch match;
    if (!std::regex_match(second, end, match, pattern))
        return 0;
    return match[1] == "lua" && match[2] == "53" ? 1 : 0;
}

void CopyConnectionToClientApi(Client *client, zqscript &engine, Error *e)
{
    // The settings are copied into strings that the hook owns. It can then run at any later time
    // without touching the client, but a setting changed on the client after this call does not
    // reach the objects it configures.
    auto text = [](const StrPtr &value) { return std::string(value.Text(), value.Length()); };
    std::string port = text(client->GetPort());
    std::string language = text(client->GetLanguage());
    std::string host = text(client->GetHost());
    std::string user = text(client->GetUser());
    std::string version = text(client->GetVersion());
    std::string charset = text(client->GetCharset());
    std::string name = text(client->GetClient());
    zqscript::ClientApiHook hook = [=](ClientApi &api) {
        api.SetPort(port.c_str());
        api.SetLanguage(language.c_str());
        api.SetHost(host.c_str());
        api.SetUser(user.c_str());
        api.SetVersion(version.c_str());
        api.SetCharset(charset.c_str());
        api.SetClient(name.c_str());
    };
    engine.ConfigBinding(zqscript::HOOK_CLIENTAPI, hook, e);
}

ClientExtensions::ClientExtensions(Client *client) : ClientScript(client) {}

ClientExtensions::~ClientExtensions() = default;

void ClientExtensions::FindScripts(bool walkUp, std::vector<ScriptEntry> &list, Error *e)
{
    for (int i = 0; i < dirs->Count(); ++i) {
        const StrBuf *entry = dirs->Get(i);
        // Such an entry names a directory but no file-name prefix, so it contributes no scripts.
        if (ExtensionsEndsInSeparator(*entry))
            continue;
        std::unique_ptr<PathSys> directory = PathSys::CreateUnique();
        std::string prefix;
        bool walk;
        if (IsRelativePath(*entry)) {
            // The whole relative entry serves as the prefix, and the search starts in the client's
            // current directory.
            directory->Set(client->GetCwd());
            prefix.assign(entry->Text(), entry->Length());
            walk = walkUp;
        } else {
            directory->Set(*entry);
            // Splits an absolute entry at its last component: "C:\ext\my" gives the directory
            // "C:\ext" and the prefix "my". Parents are not searched for these, whatever walkUp
            // says.
            StrBuf last;
            directory->ToParent(&last);
            prefix.assign(last.Text(), last.Length());
            walk = false;
        }
        for (;;) {
            // ScanDir tests e after listing a directory, so an error left from an earlier one
            // would make a good directory look unreadable.
            e->Clear();
            // A directory that is missing or cannot be listed ends the climb for this entry only;
            // the next entry is still searched.
            if (!ScanDir(*directory, prefix, list, e))
                break;
            if (!walk || !directory->ToParent())
                break;
        }
    }
    // Search failures are not reported to the caller. With no entries at all, e keeps whatever it
    // held on entry.
    if (dirs->Count() > 0)
        e->Clear();
}

bool ClientExtensions::ScanDir(const StrPtr &directory, const std::string &prefix, std::vector<ScriptEntry> &list,
                               Error *e)
{
    std::unique_ptr<FileSys> dir = FileSys::CreateUnique(FST_BINARY);
    dir->SetPath(directory);
    if (!(dir->Stat() & FSF_DIRECTORY))
        return false;
    std::unique_ptr<StrArray> names(dir->ScanDir(e));
    if (!names || e->Test())
        return false;
    // The sorted order decides the load order, and through it the order in which hooks run.
    names->Sort(StrPtr::caseMode != 0);

    for (int i = 0; i < names->Count(); ++i) {
        const StrBuf *name = names->Get(i);
        // The length is compared first so that memcmp cannot read past a short name. The match is
        // byte for byte, hence case-sensitive on every platform.
        if (static_cast<size_t>(name->Length()) < prefix.size() || std::memcmp(name->Text(), prefix.data(), prefix.size()) != 0)
            continue;
        std::unique_ptr<PathSys> joined = PathSys::CreateUnique();
        joined->Join(directory, *name);
        // Scripts and messages get the path as the platform writes it.
        joined->Set(PlatformPathForm(*joined));
        std::unique_ptr<FileSys> file = FileSys::CreateUnique(FST_TEXT | FST_L_CRLF);
        file->SetPath(*joined);
        // A subdirectory named like a script is no script.
        if (file->Stat() & FSF_DIRECTORY)
            continue;
        int type = IsClientScriptName(joined->Text());
        if (type != 1)
            continue;
        // One open: the file opened is checked (and the folder that really
        // holds it) and read whole, so no file swapped in later is run.
        std::string content;
        plat::WinPath wide;
        const bool named = plat::WinPath::FromUtf8(std::string_view(joined->Text(), joined->Length()), wide);
        const bool read = named && plat::ReadPrivateFile(wide, content);
        // The error code is read right after the failed read, before another platform call can
        // replace it. Only a denied access goes on to the debug message below.
        if (!read && named && plat::GetLastError() != plat::ERROR_ACCESS_DENIED)
            continue;  // not a file that can be read, such as a subdirectory
        // A refused script does not set e. It is skipped, and the only trace is this message at
        // debug level 1.
        if (!read || !ExtensionsPrivate(directory)) {
            if (DebugOn(DT_EXTS, 1))
                DebugLog::Printf("Client extension '%s' not loaded: it or its directory is not private to the user.\n",
                                 joined->Text());
            continue;
        }
        list.push_back(ScriptEntry{type, std::string(joined->Text(), joined->Length()), std::move(content)});
    }
    // True even when no name matched, so that a walk goes on to the parent.
    return true;
}

void ClientExtensions::LoadScripts(bool walkUp, Error *e)
{
    // Nothing is removed from loaded here, so a second call adds its scripts to those already
    // there.
    std::vector<ScriptEntry> list;
    FindScripts(walkUp, list, e);
    LoadFound(list, e);
}

void ClientExtensions::LoadFound(const std::vector<ScriptEntry> &list, Error *e)
{
    for (const ScriptEntry &entry : list) {
        if (entry.type != 1) {
            std::string text = "Found unknown script type '" + entry.path + "'";
            e->Set(MsgScript::DevErr) << text.c_str();
            continue;
        }
        // Ownership moves into the engine with the slot below; RunHook gets at the data again
        // through CallerData.
        auto data = std::make_unique<ExtensionCallerDataC>(entry.path, client);
        auto script = std::make_unique<ExtensionClient>(zqscript::LANG_LUA53, kClientExtensionApi,
                                                        Extension::CallerDataSlot(std::move(data)), e);
        if (e->Test())
            return;
        // The connection settings and the switches come before LoadFile, so they are in place for
        // any script code that runs from then on.
        CopyConnectionToClientApi(client, *script, e);
        script->DisableExtensionSwitches();
        script->LoadFile(entry.path.c_str(), entry.content, e);
        // The failed engine is destroyed on return and the remaining entries are not tried, but
        // scripts loaded earlier stay loaded.
        if (e->Test())
            return;
        loaded.push_back(std::move(script));
    }
}

// Expects e to hold no error on entry, because an error found in it after a callback is blamed on
// that script.
ClientScriptResult ClientExtensions::RunHook(const char *hook, const char *command, ClientUser *ui, bool post,
                                             Error *e)
{
    ClientScriptResult result;
    for (std::unique_ptr<ExtensionClient> &script : loaded) {
        if (!script->HasFunction(hook))
            continue;
        // Counted before the call, so a script whose hook fails is included.
        ++result.called;
        ExtensionCallerDataC *data = script->CallerData();
        const char *path = data->scriptPath.c_str();
        // The user object is lent for the duration of the callback and is cleared again below,
        // also after a caught exception. A null command leaves the one from an earlier hook in
        // place.
        data->currentUser = ui;
        if (command)
            data->command = command;

        std::any value;
        std::string reason;
        // A non-empty reason marks that the callback threw. An exception with an empty text is
        // therefore handled as a callback that returned nothing.
        try {
            value = script->RunCallBack(hook, e);
        } catch (const std::exception &ex) {
            reason = ex.what();
        }
        data->currentUser = nullptr;

        if (reason.empty() && (e->Test() || !value.has_value())) {
            std::string text = "no return from callback";
            if (e->Test()) {
                // The existing messages are turned into text before the new error, which quotes
                // them along with the script's path, is set in the same object.
                StrBuf messages;
                e->Fmt(&messages, Error::EF_NEWLINE);
                text = messages.Text();
            }
            e->Set(MsgScript::ExtClientRuntimeFail) << path << text.c_str();
            result.status = SCRIPT_FAIL;
            return result;
        }
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. The type
        // must be exactly int; a bool or a long ends up in the error below.
        const int *status = reason.empty() ? std::any_cast<int>(&value) : nullptr;
        if (!status) {
            if (reason.empty())
                reason = "Bad any_cast";
            std::string text = "Callback returned bad data: cb: '" + std::string(hook) + "', err: " + reason;
            e->Set(MsgScript::ExtCodingErr) << path << "0" << text.c_str();
            result.status = SCRIPT_FAIL;
            return result;
        }
        switch (*status) {
        case SCRIPT_PASS:
            // Continues the loop over the scripts, not the switch.
            continue;
        case SCRIPT_FAIL:
            e->Set(MsgScript::ExtClientCmdRejected) << hook << path;
            result.status = SCRIPT_FAIL;
            return result;
        case SCRIPT_REPLACE:
            // REPLACE stands for skipping the command, which makes no sense once it has run.
            // Before the command, the first script to return it wins and later scripts are not
            // asked.
            if (post) {
                std::string text = "Client Extension can't return REPLACE for the " + std::string(hook) + " hook";
                e->Set(MsgScript::ExtCodingErr) << path << "0" << text.c_str();
                result.status = SCRIPT_FAIL;
                return result;
            }
            result.status = SCRIPT_REPLACE;
            return result;
        // Any other number ends the loop without setting e: 5 is reported as 0, while -1 is handed
        // back as it is.
        default:
            // PRE_DEBUG, ABORT and EARLY_RETURN are never passed on.
            result.status = *status >= 4 ? 0 : *status;
            return result;
        }
    }
    // Reached when each script that has the hook passed, or when none has it, in which case called
    // is 0.
    result.status = SCRIPT_PASS;
    return result;
}

int ClientExtensions::RunLoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> words,
                                  std::unordered_map<std::string, std::string> variables, Error *e)
{
    // Only the script loaded first is asked, even if a later one has a handler. Without a script
    // or a handler the result is 0; otherwise it is whatever the handler returns.
    if (loaded.empty())
        return 0;
    ExtensionCallerDataC *callerData = loaded.front()->CallerData();
    if (!callerData || !callerData->loginSSO)
        return 0;
    return callerData->loginSSO(data, result, wordCount, std::move(words), std::move(variables), e);
}
