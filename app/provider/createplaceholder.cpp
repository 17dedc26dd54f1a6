// Placeholder creation for the add, revert and added requests: the folders
// between the workspace root and the file become placeholder folders, the
// file is created, converted or updated as a placeholder of its declared size,
// and the request's members become its identity attributes (USER.ZQ.<NAME>).

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <vector>

#include "app/provider/createplaceholder.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providerlog.h"
#include "app/provider/updategate.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "lib/i18n/charsetapi.h"
#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/sys/filesys.h"
#include "platform/clock.h"
#include "platform/ea.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/syncroot.h"
#include "platform/text.h"

namespace {

const char kCreatePlaceholderLabel[] = "VessixProvider::CreatePlaceholder";
constexpr char kAttributePrefix[] = "user.zq.";
constexpr size_t kAttributePrefixLength = sizeof(kAttributePrefix) - 1;
// The first placeholder-information buffer: the fixed part and a short
// identity. A longer identity answers "more data", which still says that the
// file is a placeholder.
constexpr uint32_t kFirstInfoBufferSize = 1064;

const char *const kRequiredMembers[] = {"port", "user", "client", "depotFile", "rev", "digest", "fileSize"};

void LogCreate(int severity, const std::string &text) { provider_log::Write(severity, kCreatePlaceholderLabel, text); }

std::string CreateHrCode(plat::HRESULT hr) { return plat::CodeBytes(hr); }

// The cloud-files identity of an item: its path relative to the root as
// UTF-16 with the terminating NUL.
std::string PlaceholderIdentity(const std::u16string &relative)
{
    const uint32_t units = static_cast<uint16_t>(relative.size() + 1);
    std::string bytes(static_cast<size_t>(units) * 2, '\0');
    std::memcpy(bytes.data(), relative.c_str(), std::min<size_t>(bytes.size(), (relative.size() + 1) * 2));
    return bytes;
}

// Reads the fixed part of the standard placeholder information; false for a
// file that is not a placeholder.
bool ReadFirstPlaceholderInfo(plat::FileHandle handle, plat::CfPlaceholderStandardInfo &fixed)
{
    alignas(8) unsigned char buffer[kFirstInfoBufferSize] = {};
    plat::HRESULT hr =
        plat::CfGetPlaceholderInfo(handle, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer, sizeof buffer, nullptr);
    if (plat::Failed(hr) && hr != plat::CF_E_MORE_DATA)
        return false;
    std::memcpy(&fixed, buffer, offsetof(plat::CfPlaceholderStandardInfo, fileIdentity));
    return true;
}

uint64_t RequestFileTime()
{
    int64_t seconds = 0;
    int milliseconds = 0;
    plat::SystemTimeNow(&seconds, &milliseconds);
    return plat::FileTimeFromUnix(seconds, static_cast<int64_t>(milliseconds) * 1000000);
}

std::string CreateErrorText(const Error &e)
{
    StrBuf text;
    e.Fmt(&text, 0);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

// Closes a handle when it leaves scope.
struct CreateHandleCloser {
    plat::FileHandle handle = nullptr;
    ~CreateHandleCloser()
    {
        if (handle)
            plat::CloseHandle(handle);
    }
};

// The base of a server type name ("xtext" of "xtext+k") and whether its
// modifiers (a letter x in the base apart from "text", or after '+') make the
// file executable.
std::string TypeNameBase(const std::string &type) { return type.substr(0, type.find('+')); }

bool ExecutableTypeName(const std::string &type)
{
    std::string base = TypeNameBase(type);
    const size_t text = base.find("text");
    if (text != std::string::npos)
        base.erase(text, 4);
    const size_t plus = type.find('+');
    return base.find('x') != std::string::npos ||
           (plus != std::string::npos && type.find('x', plus) != std::string::npos);
}

// Whether a create failed on the EA list it was to give the new file.
bool IsAttributeListFailure(plat::HRESULT hr)
{
    for (const uint32_t code : {plat::ERROR_EA_TABLE_FULL, plat::ERROR_EAS_NOT_SUPPORTED,
                                plat::ERROR_EA_LIST_INCONSISTENT, plat::ERROR_INVALID_EA_NAME,
                                plat::ERROR_EA_FILE_CORRUPT})
        if (hr == plat::HResultFromWin32(code))
            return true;
    return false;
}

}  // namespace

namespace create_placeholder {

std::string IdentityAttributeName(const std::string &member)
{
    std::string name = kAttributePrefix + member;
    for (char &c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

Request::Request(const std::u16string &path, const VessixProvider::RequestFields &fields, int64_t declaredSize,
                 bool revert, bool added)
    : path(path), pathText(plat::Narrow(path)), widePath(path), fields(fields), declaredSize(declaredSize),
      revert(revert), added(added)
{
    const auto typeMember = fields.find("type");
    typeName = typeMember == fields.end() ? std::string() : typeMember->second;
    attributes.reserve(fields.size());
    for (const auto &[member, value] : fields)
        attributes.push_back(Attribute{&member, IdentityAttributeName(member), &value});
}

bool DehydratingUpdate::Enter(const Request &request, std::string &errorText)
{
    if (!RetractRevisionAttrForDehydrate(request.path, savedRevision)) {
        errorText = "Failed to retract the revision attribute on '" + request.pathText + "' before dehydrating it.";
        return false;
    }
    UpdateGateRegister(request.path, SteadyNowNs());
    gateGuard.Arm();
    return true;
}

bool Validate(const Request &request, const std::u16string &clientPath, std::string &errorText)
{
    const std::u16string &path = request.path;
    const std::string &pathText = request.pathText;

    std::u16string badComponent;
    char16_t badChar = 0;
    if (Utilities::FindInvalidNameCharacter(path, badComponent, badChar)) {
        char shown[8];
        if (badChar >= 32 && badChar <= 126)
            std::snprintf(shown, sizeof shown, "'%c'", static_cast<char>(badChar));
        else
            std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned>(badChar));
        const std::string component = plat::Narrow(badComponent);
        LogCreate(provider_log::kError, "Cannot create placeholder for " + pathText + ": filename '" + component +
                                            "' contains a character invalid on Windows (" + shown + ")");
        errorText = "open: " + pathText +
                    ": The filename, directory name, or volume label syntax is incorrect. (filename '" + component +
                    "' contains invalid character " + shown + ")";
        return false;
    }

    // Every member becomes an attribute; one whose name or value the
    // attribute list cannot hold is refused here, before anything on disk
    // changes, rather than after the placeholder was updated.
    for (const Request::Attribute &attribute : request.attributes) {
        const std::string &member = *attribute.member;
        const std::string &name = attribute.name;
        const std::string &value = *attribute.value;
        const char *reason = nullptr;
        if (name.size() > plat::MaxEaNameLength)
            reason = "its name is too long for an extended attribute";
        else if (!plat::IsValidEaName(name))
            reason = "its name holds a NUL or control character";
        else if (value.size() > plat::MaxEaValueLength)
            reason = "its value is too long for an extended attribute";
        if (reason) {
            std::string shownName;
            for (char c : member.substr(0, 64))
                shownName += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
            LogCreate(provider_log::kError, "Request member '" + shownName + "' for " + pathText +
                                                " cannot be stored: " + reason);
            errorText = "Request member '" + shownName + "' cannot be stored for path: '" + pathText + "' (" +
                        reason + ")";
            return false;
        }
    }

    // A symbolic link is made as a link, never as a placeholder holding its
    // target as content.
    if (TypeNameBase(request.typeName) == "symlink") {
        LogCreate(provider_log::kError, "Cannot create placeholder for " + pathText +
                                            ": it is a symbolic link, which the sync must make itself");
        errorText = "Cannot create placeholder for '" + pathText + "': it is a symbolic link (type " +
                    request.typeName + ")";
        return false;
    }

    // The relative path must lie inside the workspace: folders are made
    // from the root down along it.
    if (!PathStrictlyInsideRoot(clientPath, path)) {
        LogCreate(provider_log::kError, "Cannot create placeholder for " + pathText +
                                            ": it is not inside the workspace root " + plat::Narrow(clientPath));
        errorText = "Cannot create placeholder for '" + pathText + "': it is not inside the workspace root '" +
                    plat::Narrow(clientPath) + "'";
        return false;
    }
    return true;
}

void Locate(Request &request, const std::u16string &clientPath)
{
    const std::u16string &path = request.path;
    size_t rootLength = clientPath.size();
    if (path.compare(0, 4, u"\\\\?\\") == 0 && clientPath.compare(0, 4, u"\\\\?\\") != 0)
        rootLength = NormalizeLongPath(clientPath).size();
    size_t relativeStart = rootLength;
    if (relativeStart < path.size() && path[relativeStart] == u'\\')
        ++relativeStart;
    request.relativeStart = relativeStart;
    request.relative = path.substr(std::min(relativeStart, path.size()));
    const size_t lastSlash = path.rfind(u'\\');
    request.parentFolder = path.substr(0, lastSlash);
    request.fileName = path.substr(lastSlash + 1);
    request.requestTime = RequestFileTime();
}

namespace {

// One folder on the way from the root to the file: created, found to be a
// placeholder already, or converted.
bool MakeFolder(VessixProvider &provider, const Request &request, size_t slash, bool onDisk, std::string &errorText)
{
    const std::u16string folder = request.path.substr(0, request.relativeStart + slash);
    const std::string folderText = plat::Narrow(folder);
    std::u16string key = folder;
    for (char16_t &c : key)
        c = static_cast<char16_t>(std::towlower(c));
    if (onDisk && provider.IsKnownFolder(key))
        return true;
    const std::u16string folderRelative = request.relative.substr(0, slash);
    const std::string folderIdentity = PlaceholderIdentity(folderRelative);
    const size_t folderSlash = folder.rfind(u'\\');

    const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(folder));
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
        plat::CfPlaceholderCreateInfo entry;
        entry.relativeFileName = folder.substr(folderSlash + 1);
        entry.fsMetadata.creationTime = entry.fsMetadata.lastAccessTime = request.requestTime;
        entry.fsMetadata.lastWriteTime = entry.fsMetadata.changeTime = request.requestTime;
        entry.fsMetadata.attributes = plat::FILE_ATTRIBUTE_DIRECTORY;
        entry.fsMetadata.fileSize = 0;
        entry.fileIdentity = folderIdentity;
        entry.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION |
                      plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        plat::HRESULT hr = plat::CfCreatePlaceholders(plat::WinPath(folder.substr(0, folderSlash)), &entry, 1,
                                                      plat::CF_CREATE_FLAG_NONE, nullptr);
        if (plat::Failed(hr)) {
            const std::string message = plat::HResultMessage(hr);
            LogCreate(provider_log::kError, "Failed to create placeholder for " + folderText + " due to " + message +
                                                " (0x" + CreateHrCode(hr) + ")");
            errorText = "Failed to create placeholder for '" + folderText + "' due to '" + message + "'";
            return false;
        }
        provider.AddKnownFolder(key);
        return true;
    }
    if (!(attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
        LogCreate(provider_log::kError, "File exists where we need to create folder: " + folderText);
        errorText = "File exists where we need to create folder: " + folderText;
        return false;
    }
    {
        CreateHandleCloser test;
        test.handle = plat::CreateFile(plat::WinPath(folder), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                                       plat::FILE_FLAG_BACKUP_SEMANTICS);
        if (!test.handle) {
            Utilities::LogPlaceholderError(folder);
            LogCreate(provider_log::kError, "Failed to open " + folderText + " to test directory for placeholder");
            errorText = "Failed to open '" + folderText + "' to test directory for placeholder.";
            return false;
        }
        plat::CfPlaceholderStandardInfo info{};
        if (ReadFirstPlaceholderInfo(test.handle, info)) {
            provider.AddKnownFolder(key);
            return true;
        }
    }
    CreateHandleCloser convert;
    convert.handle = plat::CreateFile(plat::WinPath(folder), 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                                      plat::FILE_FLAG_BACKUP_SEMANTICS);
    if (!convert.handle) {
        Utilities::LogPlaceholderError(folder);
        LogCreate(provider_log::kError, "Failed to open " + folderText + " to convert directory to placeholder");
        errorText = "Failed to open '" + folderText + "' to convert directory to placeholder.";
        return false;
    }
    plat::HRESULT hr = plat::CfConvertToPlaceholder(convert.handle, folderIdentity.data(),
                                                    static_cast<uint32_t>(folderIdentity.size()),
                                                    plat::CF_CONVERT_FLAG_NONE);
    if (!plat::Failed(hr))
        hr = plat::CfUpdatePlaceholder(convert.handle, nullptr, nullptr, 0, nullptr, 0,
                                       plat::CF_UPDATE_FLAG_MARK_IN_SYNC |
                                           plat::CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    if (plat::Failed(hr)) {
        const std::string message = plat::HResultMessage(hr);
        LogCreate(provider_log::kError, "Failed to convert to placeholder for " + folderText + " due to '" +
                                            message + "' (0x" + CreateHrCode(hr) + ")");
        errorText = "Failed to convert to placeholder for '" + folderText + "' due to '" + message + "'";
        return false;
    }
    provider.AddKnownFolder(key);
    return true;
}

}  // namespace

bool MakeFolders(VessixProvider &provider, const Request &request, std::string &errorText, size_t existingFolders)
{
    // Folders from the root down. A folder the user removed may still be
    // known as a placeholder: only one that is on disk is taken as known.
    const std::u16string &relative = request.relative;
    size_t depth = 0;
    for (size_t slash = relative.find(u'\\'); slash != std::u16string::npos; slash = relative.find(u'\\', slash + 1))
        if (!MakeFolder(provider, request, slash, ++depth <= existingFolders, errorText))
            return false;
    return true;
}

bool CheckReachedWithoutLinks(const Request &request, const std::u16string &clientPath, size_t &existingFolders,
                              bool &fileMissing, std::string &errorText)
{
    // Every folder on the way and the file itself are opened from the root
    // without following links: a link (one the sync just made, say) would
    // lead the folders, the placeholder and its attributes wherever it
    // points. The requests of a sync come one at a time, so nothing the
    // sync does comes between this look and the work below.
    plat::BeneathWalk walk;
    std::string reason;
    if (!PathReachedWithoutLinks(clientPath, request.path, false, reason, &walk)) {
        LogCreate(provider_log::kError, "Cannot create placeholder for " + request.pathText + ": " + reason);
        errorText = "Cannot create placeholder for '" + request.pathText + "': " + reason;
        return false;
    }
    existingFolders = walk.existing < walk.components ? walk.existing : walk.components - 1;
    fileMissing = walk.existing < walk.components;
    return true;
}

bool CheckRequiredMembers(const Request &request, std::string &errorText)
{
    for (const char *required : kRequiredMembers) {
        if (request.fields.count(required) == 0) {
            LogCreate(provider_log::kError,
                      std::string("Missing attribute '") + required + "' for " + request.pathText);
            errorText = std::string("Missing attribute '") + required + "' for path: '" + request.pathText + "'";
            return false;
        }
    }
    return true;
}

bool ExamineFile(const Request &request, bool fileMissing, ExistingFile &existing, std::string &errorText)
{
    const std::u16string &path = request.path;
    const std::string &pathText = request.pathText;
    // The requests of a sync come one at a time: a file the walk from the
    // root has just found missing is still missing (a new one is made with
    // O_EXCL, so one that appeared since is never overwritten).
    existing.attributes = fileMissing ? plat::INVALID_FILE_ATTRIBUTES : plat::GetFileAttributes(request.widePath);
    existing.exists = existing.attributes != plat::INVALID_FILE_ATTRIBUTES;
    existing.pinned = existing.exists && (existing.attributes & plat::FILE_ATTRIBUTE_PINNED);
    if (!existing.exists || (existing.attributes & plat::FILE_ATTRIBUTE_DIRECTORY))
        return true;
    auto member = [&request](const char *name) -> const std::string * {
        auto it = request.fields.find(name);
        return it == request.fields.end() ? nullptr : &it->second;
    };
    const std::string *operation = member("devEdoz");
    const std::string *noclobber = member("noclobber");
    if (operation && *operation == "add" && !request.revert && !(existing.attributes & plat::FILE_ATTRIBUTE_READONLY) &&
        noclobber && *noclobber != "false") {
        errorText = "Failed to convert writable file '" + pathText +
                    "' to placeholder. Clobber is disabled for this client.";
        return false;
    }
    CreateHandleCloser probe;
    probe.handle = plat::CreateFile(request.widePath, plat::FILE_READ_ATTRIBUTES, plat::FILE_SHARE_READ,
                                    plat::OPEN_EXISTING, 0);
    if (!probe.handle && plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
        probe.handle = plat::CreateFile(request.widePath, 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!probe.handle) {
        Utilities::LogPlaceholderError(path);
        LogCreate(provider_log::kError, "Failed to open " + pathText + " to test file for placeholder");
        errorText = "Failed to open '" + pathText + "' to test file for placeholder.";
        return false;
    }
    plat::CfPlaceholderStandardInfo info{};
    if (ReadFirstPlaceholderInfo(probe.handle, info)) {
        existing.isPlaceholder = true;
        existing.resident = info.onDiskDataSize;
    }
    if (plat::GetFileSizeEx(probe.handle, &existing.actualLength))
        existing.lengthKnown = true;
    else
        LogCreate(provider_log::kWarning, "GetFileSizeEx failed for " + pathText + " (error " +
                                              std::to_string(plat::GetLastError()) +
                                              "); declared-size clamp disabled for this file");
    existing.haveBasic = GetFileBasicInfoByPath(path, existing.basic);
    return true;
}

int64_t PlaceholderSize(const Request &request, const ExistingFile &existing)
{
    // A file that is not being dehydrated keeps its real length: declaring
    // another size would cut or extend content that stays on disk.
    const int64_t declaredSize = request.declaredSize;
    const int64_t actualLength = existing.actualLength;
    const std::string &pathText = request.pathText;
    int64_t placeholderSize = declaredSize;
    if ((request.added || (existing.pinned && !existing.isPlaceholder)) && existing.lengthKnown &&
        actualLength >= 0 && (!existing.isPlaceholder || existing.resident >= actualLength) &&
        declaredSize != actualLength) {
        placeholderSize = actualLength;
        if (existing.isPlaceholder)
            LogCreate(provider_log::kWarning,
                      "Declared size " + std::to_string(declaredSize) + " for " + pathText +
                          " disagrees with its actual length of " + std::to_string(actualLength) + " bytes (" +
                          std::to_string(existing.resident) +
                          " resident); using the actual length (this file is not being dehydrated)");
        else
            LogCreate(provider_log::kWarning, "Declared size " + std::to_string(declaredSize) + " for " +
                                                  pathText + " disagrees with its actual length of " +
                                                  std::to_string(actualLength) +
                                                  " bytes; using the actual length (this file is not being "
                                                  "dehydrated)");
    }
    return placeholderSize;
}

plat::CfFsMetadata FileMetadata(const Request &request, const ExistingFile &existing, int64_t placeholderSize,
                                bool &timeAtCreate)
{
    plat::CfFsMetadata metadata;
    if (existing.haveBasic) {
        metadata.creationTime = static_cast<uint64_t>(existing.basic.creationTime);
        metadata.lastAccessTime = static_cast<uint64_t>(existing.basic.lastAccessTime);
        metadata.lastWriteTime = static_cast<uint64_t>(existing.basic.lastWriteTime);
        metadata.changeTime = static_cast<uint64_t>(existing.basic.changeTime);
        metadata.attributes = existing.basic.fileAttributes;
    } else {
        metadata.creationTime = metadata.lastAccessTime = metadata.lastWriteTime = metadata.changeTime =
            request.requestTime;
        metadata.attributes = 0;
    }
    metadata.fileSize = placeholderSize;
    // A new placeholder is made with the request's modification time (as the
    // TIME attribute would set it below), so its in-sync baseline is final
    // from the start: no second open to set the time, none to mark it again.
    timeAtCreate = false;
    if (!existing.exists) {
        const std::string *timeValue = nullptr;
        for (const Request::Attribute &attribute : request.attributes)
            if (attribute.name == "USER.ZQ.TIME")
                timeValue = attribute.value;
        const int64_t seconds = timeValue ? std::atoi(timeValue->c_str()) : 0;
        const int64_t local = seconds ? DateTime::UtcToLocal(seconds) : -1;
        if (local != -1) {
            metadata.lastWriteTime = plat::FileTimeFromUnix(local, 0);
            timeAtCreate = true;
        }
        // Read-only from the start when the request says so, as the WRITABLE
        // attribute would make it below: the file appears as it stays.
        for (const Request::Attribute &attribute : request.attributes)
            if (attribute.name == "USER.ZQ.WRITABLE" && *attribute.value == "false")
                metadata.attributes |= plat::FILE_ATTRIBUTE_READONLY;
    }
    return metadata;
}

bool CreateNew(const Request &request, const plat::CfFsMetadata &metadata, bool &identityAtCreate,
               std::string &errorText)
{
    plat::CfPlaceholderCreateInfo entry;
    entry.relativeFileName = request.fileName;
    entry.fsMetadata = metadata;
    entry.fileIdentity = PlaceholderIdentity(request.relative);
    entry.flags = plat::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    // The mode the client library creates the same file with.
    entry.posixMode = ExecutableTypeName(request.typeName) ? 0700 : 0600;
    // The identity attributes come with the file, as the attribute write
    // below would leave them on a file that has none, so the file needs no
    // second open for them.
    std::vector<plat::EaEntry> identity;
    identity.reserve(request.attributes.size());
    for (const Request::Attribute &attribute : request.attributes)
        identity.push_back(plat::EaEntry{0, attribute.name, *attribute.value});
    identityAtCreate = plat::EncodeEaList(identity, entry.eaBuffer);
    plat::HRESULT hr =
        plat::CfCreatePlaceholders(plat::WinPath(request.parentFolder), &entry, 1, plat::CF_CREATE_FLAG_NONE, nullptr);
    if (plat::Failed(hr) && identityAtCreate && IsAttributeListFailure(hr)) {
        // A list the file system refuses is written the usual way, which
        // reports it (and removes the new file) as every attribute failure.
        entry.eaBuffer.clear();
        identityAtCreate = false;
        hr = plat::CfCreatePlaceholders(plat::WinPath(request.parentFolder), &entry, 1, plat::CF_CREATE_FLAG_NONE,
                                        nullptr);
    }
    if (plat::Failed(hr)) {
        const std::string message = plat::HResultMessage(hr);
        LogCreate(provider_log::kError, "Failed to create placeholder for " + request.pathText + " due to " +
                                            message + " (0x" + CreateHrCode(hr) + ")");
        errorText = "Failed to create placeholder for '" + request.pathText + "' due to: '" + message + "'";
        return false;
    }
    return true;
}

bool UpdateExisting(const Request &request, const ExistingFile &existing, const plat::CfFsMetadata &metadata,
                    DehydratingUpdate &update, std::string &errorText)
{
    const std::u16string &path = request.path;
    const std::string &pathText = request.pathText;
    const std::string identity = PlaceholderIdentity(request.relative);
    const bool dehydrate = !request.added;
    // A pinned file cannot be dehydrated: the pin is lifted for the update
    // and put back on every way out.
    struct PinRestorer {
        const plat::WinPath *path = nullptr;
        uint32_t attributes = 0;
        ~PinRestorer()
        {
            if (path)
                plat::SetFileAttributes(*path, attributes);
        }
    } pinRestorer;
    if (existing.pinned) {
        plat::SetFileAttributes(request.widePath, existing.attributes & ~plat::FILE_ATTRIBUTE_PINNED);
        pinRestorer.path = &request.widePath;
        pinRestorer.attributes = existing.attributes;
    }
    CreateHandleCloser file;
    file.handle = plat::CreateFile(request.widePath, 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!file.handle) {
        Utilities::LogPlaceholderError(path);
        LogCreate(provider_log::kError, "Failed to open " + pathText + " to update placeholder");
        errorText = "Failed to open '" + pathText + "' to update placeholder.";
        return false;
    }
    if (dehydrate && !update.Enter(request, errorText))
        return false;
    plat::HRESULT hr = plat::CfUpdatePlaceholder(
        file.handle, &metadata, identity.data(), static_cast<uint32_t>(identity.size()), nullptr, 0,
        plat::CF_UPDATE_FLAG_MARK_IN_SYNC | (dehydrate ? plat::CF_UPDATE_FLAG_DEHYDRATE : 0));
    if (plat::Failed(hr)) {
        RestoreRevisionAttr(path, update.savedRevision);
        const std::string message = plat::HResultMessage(hr);
        LogCreate(provider_log::kError, "Failed to update to placeholder for " + pathText + " due to '" + message +
                                            "' (0x" + CreateHrCode(hr) + ")");
        errorText = "Failed to update to placeholder for '" + pathText + "' due to '" + message + "'";
        return false;
    }
    update.gateRegistered = dehydrate;
    update.gateGuard.Disarm();
    return true;
}

bool ConvertExisting(const Request &request, const ExistingFile &existing, const plat::CfFsMetadata &metadata,
                     DehydratingUpdate &update, std::string &errorText)
{
    const std::u16string &path = request.path;
    const std::string &pathText = request.pathText;
    const std::string identity = PlaceholderIdentity(request.relative);
    const uint32_t identityLength = static_cast<uint32_t>(identity.size());
    CreateHandleCloser convert;
    convert.handle = plat::CreateFile(request.widePath, 0, plat::FILE_SHARE_READ, plat::OPEN_EXISTING, 0);
    if (!convert.handle) {
        Utilities::LogPlaceholderError(path);
        LogCreate(provider_log::kError, "Failed to open " + pathText + " to convert file to placeholder");
        errorText = "Failed to open '" + pathText + "' to convert file to placeholder.";
        return false;
    }
    plat::HRESULT hr =
        plat::CfConvertToPlaceholder(convert.handle, identity.data(), identityLength, plat::CF_CONVERT_FLAG_NONE);
    if (plat::Failed(hr)) {
        const std::string message = plat::HResultMessage(hr);
        LogCreate(provider_log::kError, "Failed to convert file " + pathText + " to placeholder due to " + message +
                                            " (0x " + CreateHrCode(hr) + ")");
        errorText = "Failed to convert file '" + pathText + "' to placeholder due to: '" + message + "'";
        return false;
    }
    const bool dehydrate = !request.added && !existing.pinned;
    if (dehydrate && !update.Enter(request, errorText))
        return false;
    hr = plat::CfUpdatePlaceholder(convert.handle, &metadata, identity.data(), identityLength, nullptr, 0,
                                   plat::CF_UPDATE_FLAG_MARK_IN_SYNC |
                                       (dehydrate ? plat::CF_UPDATE_FLAG_DEHYDRATE : 0));
    if (plat::Failed(hr)) {
        RestoreRevisionAttr(path, update.savedRevision);
        const std::string message = plat::HResultMessage(hr);
        LogCreate(provider_log::kError, "Failed to update placeholder " + pathText + " sync status due to '" +
                                            message + "' (0x" + CreateHrCode(hr) + ")");
        errorText = "Failed to update placeholder sync status for: '" + pathText + "' due to: '" + message + "'";
        return false;
    }
    update.gateRegistered = dehydrate;
    update.gateGuard.Disarm();
    return true;
}

bool WriteIdentity(const Request &request, bool exists, bool timeAtCreate, bool identityAtCreate,
                   DehydratingUpdate &update, bool &timeApplied, std::string &errorText)
{
    const std::u16string &path = request.path;
    const std::string &pathText = request.pathText;
    const auto openFile = [&path] {
        std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
        file->pathCharSet = CharSetApi::CS_UTF8;
        const std::string utf8Path = WideToUtf8(StripLongPathPrefix(path));
        file->SetPath(StrPtr(utf8Path.data(), static_cast<int>(utf8Path.size())));
        return file;
    };
    const auto applyTime = [&pathText, &timeApplied](FileSys &file, const std::string &value) {
        file.modTime = std::atoi(value.c_str());
        Error timeError;
        file.ChmodTime(&timeError);
        if (timeError.Test())
            LogCreate(provider_log::kError,
                      "Error setting modtime on file " + pathText + ": " + CreateErrorText(timeError));
        else
            timeApplied = file.modTime != 0;
    };
    timeApplied = false;
    if (identityAtCreate) {
        // Created with exactly the request's members (CreateNew): only a
        // time the creation could not give is left to set.
        if (!timeAtCreate)
            for (const Request::Attribute &attribute : request.attributes)
                if (attribute.name == "USER.ZQ.TIME")
                    applyTime(*openFile(), *attribute.value);
        if (update.gateRegistered)
            UpdateGateRelease(UpdateGate(), path);
        return true;
    }
    // The identity attributes: exactly the request's members.
    std::unique_ptr<FileSys> file = openFile();
    // A placeholder this request created carries no attributes yet.
    StrBufDict oldSet;
    Error readError;
    if (exists)
        file->GetExtendedAttributes(&oldSet, &readError);
    if (readError.Test())
        LogCreate(provider_log::kError,
                  "Error reading extended attributes on file " + pathText + ": " + CreateErrorText(readError));

    StrBufDict newSet;
    std::string written;
    for (const Request::Attribute &attribute : request.attributes) {
        const std::string &name = attribute.name;
        const std::string &value = *attribute.value;
        const StrPtr nameText(name.data(), static_cast<int>(name.size()));
        newSet.SetVar(nameText, StrPtr(value.data(), static_cast<int>(value.size())));
        while (oldSet.GetVar(nameText))
            oldSet.RemoveVar(nameText);
        written += (written.empty() ? "'" : ", '") + name + "=" + value + "'";
        // A placeholder this request made was created read-only or writable
        // as WRITABLE says (FileMetadata): its state needs no second look.
        if (name == "USER.ZQ.WRITABLE" && exists) {
            const uint32_t now = plat::GetFileAttributes(request.widePath);
            if (now == plat::INVALID_FILE_ATTRIBUTES)
                LogCreate(provider_log::kWarning, "CreatePlaceholder: GetFileAttributes failed for " + pathText +
                                                      " (error " + std::to_string(plat::GetLastError()) +
                                                      "), leaving the read-only state unchanged");
            else
                plat::SetFileAttributes(request.widePath, value == "false" ? (now | plat::FILE_ATTRIBUTE_READONLY)
                                                                           : (now & ~plat::FILE_ATTRIBUTE_READONLY));
        } else if (name == "USER.ZQ.TIME" && !timeAtCreate) {
            applyTime(*file, value);
        }
    }
    StrPtr leftName, leftValue;
    for (int i = 0; oldSet.GetVar(i, leftName, leftValue); ++i)
        newSet.SetVar(leftName, StrPtr(""));
    Error writeError;
    file->SetExtendedAttributes(&newSet, &writeError);
    file.reset();
    if (writeError.Test()) {
        // Without its attributes (the revision above all) the placeholder
        // could never be hydrated: the request fails, and a retracted
        // revision is put back.
        RestoreRevisionAttr(path, update.savedRevision);
        if (update.gateRegistered)
            UpdateGateRelease(UpdateGate(), path);
        // A placeholder this request created holds nothing yet: it goes, so
        // that a retry starts afresh.
        if (!exists)
            plat::DeleteFile(request.widePath);
        const std::string text = "Error setting extended attributes " + written + " on file " + pathText + ": " +
                                 CreateErrorText(writeError);
        LogCreate(provider_log::kError, text);
        errorText = text;
        return false;
    }
    if (update.gateRegistered)
        UpdateGateRelease(UpdateGate(), path);
    return true;
}

void ApplyTypeExecutable(const Request &request, bool exists)
{
    if (!exists || request.added || request.typeName.empty())
        return;
    if (!plat::SetFileExecutable(request.widePath, ExecutableTypeName(request.typeName)))
        LogCreate(provider_log::kWarning, "Failed to give " + request.pathText + " the execute rights of type " +
                                              request.typeName + " (error " + std::to_string(plat::GetLastError()) +
                                              ")");
}

void FinalizeInSync(const Request &request, bool exists, bool timeApplied)
{
    // The placeholder was just marked in sync; the time the request gives is
    // part of that state, not a local change. One this request made was
    // marked with its final time already, unless the time was set after.
    if (!(exists ? (timeApplied || (request.added && !request.revert)) : timeApplied))
        return;
    CreateHandleCloser sync;
    sync.handle = plat::CreateFile(request.widePath, plat::FILE_READ_ATTRIBUTES | plat::FILE_WRITE_ATTRIBUTES,
                                   plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                                   plat::OPEN_EXISTING, 0);
    if (!sync.handle) {
        Utilities::LogPlaceholderError(request.path);
        LogCreate(provider_log::kWarning, "Failed to open " + request.pathText + " to finalize in-sync state");
    } else {
        plat::HRESULT hr =
            plat::CfSetInSyncState(sync.handle, plat::CF_IN_SYNC_STATE_IN_SYNC, plat::CF_SET_IN_SYNC_FLAG_NONE);
        if (plat::Failed(hr))
            LogCreate(provider_log::kWarning, "Failed to finalize in-sync state for " + request.pathText +
                                                  " due to '" + plat::HResultMessage(hr) + "' (0x" +
                                                  CreateHrCode(hr) + ")");
    }
}

}  // namespace create_placeholder

bool VessixProvider::CreatePlaceholder(std::string &errorText, const std::u16string &receivedPath,
                                       int64_t declaredSize, RequestFields fields, bool revert, bool added)
{
    using namespace create_placeholder;
    LogCreate(provider_log::kInfo, "Create placeholder for file: " + plat::Narrow(receivedPath) + " (size " +
                                       std::to_string(declaredSize) + ")");
    Request request(NormalizeLongPath(receivedPath), fields, declaredSize, revert, added);
    if (!Validate(request, clientPath, errorText))
        return false;
    Locate(request, clientPath);
    size_t existingFolders = 0;
    bool fileMissing = false;
    if (!CheckReachedWithoutLinks(request, clientPath, existingFolders, fileMissing, errorText) ||
        !MakeFolders(*this, request, errorText, existingFolders) || !CheckRequiredMembers(request, errorText))
        return false;

    ExistingFile existing;
    if (!ExamineFile(request, fileMissing, existing, errorText))
        return false;
    bool timeAtCreate = false;
    const plat::CfFsMetadata metadata =
        FileMetadata(request, existing, PlaceholderSize(request, existing), timeAtCreate);

    DehydratingUpdate update(request.path);
    bool identityAtCreate = false;
    const bool made = !existing.exists        ? CreateNew(request, metadata, identityAtCreate, errorText)
                      : existing.isPlaceholder ? UpdateExisting(request, existing, metadata, update, errorText)
                                               : ConvertExisting(request, existing, metadata, update, errorText);
    if (!made)
        return false;
    // Before the new identity is published: a hydration waiting on the gate
    // finds the file with the rights of its new type.
    ApplyTypeExecutable(request, existing.exists);

    bool timeApplied = false;
    if (!WriteIdentity(request, existing.exists, timeAtCreate, identityAtCreate, update, timeApplied, errorText))
        return false;
    FinalizeInSync(request, existing.exists, timeApplied);

    plat::SHChangeNotify(plat::SHCNE_UPDATEITEM, plat::SHCNF_PATHW, StripLongPathPrefix(request.path));
    return true;
}
