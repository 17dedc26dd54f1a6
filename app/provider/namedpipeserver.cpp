// The devEdoz pipe server: its serving loop over the pipe instances and the
// request commands.

#include "app/provider/namedpipeserver.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/provider/directorywatcher.h"
#include "app/provider/hotfiles.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/utilities.h"
#include "app/provider/vessixprovider.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/find.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/text.h"

namespace {

using PipeJson = nlohmann::json;

const char kWatchLabel[] = "NamedPipeServer::WatchAndWait";
const char kPipeConnectLabel[] = "ConnectToNewClient";
const char kPipeDisconnectLabel[] = "DisconnectAndReconnect";
const char kGetWCLabel[] = "GetWC";
const char kFieldLabel[] = "PipeFieldToWide";

std::mutex gPipeServerMutex;
NamedPipeServer *gRunningPipeServer = nullptr;
NamedPipeServer::ShutdownHandler gShutdownHandler;

void PipeLog(int severity, const char *label, const std::string &text) { provider_log::Write(severity, label, text); }

std::string PipeCode(uint32_t code) { return plat::CodeBytes(code); }

// The text form of a request value: a string as it is, a number in its
// shortest decimal form, true, false and null by name, "array", "object".
std::string PipeText(const PipeJson &value)
{
    switch (value.type()) {
    case PipeJson::value_t::string:
        return value.get<std::string>();
    case PipeJson::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case PipeJson::value_t::null:
        return "null";
    case PipeJson::value_t::array:
        return "array";
    case PipeJson::value_t::object:
        return "object";
    // Whole numbers the reader kept as 64-bit integers are written exactly:
    // a size of 2^53 or more has no exact double.
    case PipeJson::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
    case PipeJson::value_t::number_unsigned:
        return std::to_string(value.get<uint64_t>());
    case PipeJson::value_t::number_float: {
        const double number = value.get<double>();
        char text[64];
        if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0)
            std::snprintf(text, sizeof text, "%.f", number);
        else
            std::snprintf(text, sizeof text, "%.17g", number);
        return text;
    }
    default:
        return "";
    }
}

// The compact text of a reply; a solidus is written "\/".
std::string PipeReplyText(const PipeJson &reply)
{
    const std::string dumped = reply.dump(-1, ' ', false, PipeJson::error_handler_t::replace);
    std::string text;
    text.reserve(dumped.size() + 8);
    for (char c : dumped) {
        if (c == '/')
            text += '\\';
        text += c;
    }
    return text;
}

PipeJson PipeFailure(const std::string &error)
{
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = false;
    reply[DevEdozProtocol::kError] = error;
    return reply;
}

// A request failure that is logged with the text it answers.
PipeJson PipeLoggedFailure(const std::string &error)
{
    PipeLog(provider_log::kError, kWatchLabel, error);
    return PipeFailure(error);
}

// The server version of a check: a number truncated to 32 bits, else 0.
int32_t PipeServerVersion(const PipeJson &request)
{
    auto it = request.find(DevEdozProtocol::kServer);
    if (it == request.end() || !it->is_number())
        return 0;
    const double number = it->get<double>();
    if (!std::isfinite(number))
        return 0;
    if (number >= 2147483647.0)
        return 2147483647;
    if (number <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(number);
}

VessixProvider::RequestFields PipeFields(const PipeJson &request)
{
    VessixProvider::RequestFields fields;
    for (auto it = request.begin(); it != request.end(); ++it)
        fields[it.key()] = PipeText(it.value());
    return fields;
}

bool PipeHas(const PipeJson &request, const char *member) { return request.find(member) != request.end(); }

// The text of a request member (PipeText), or none.
std::optional<std::string> PipeMember(const PipeJson &request, const char *member)
{
    auto it = request.find(member);
    if (it == request.end())
        return std::nullopt;
    return PipeText(*it);
}

std::optional<std::string> PipeMember(const VessixProvider::RequestFields &fields, const char *member)
{
    auto it = fields.find(member);
    if (it == fields.end())
        return std::nullopt;
    return it->second;
}

PipeJson PipeCheck(ProviderCollection *collection, const PipeJson &request)
{
    const std::optional<std::string> rootText = PipeMember(request, DevEdozProtocol::kClientRoot);
    const std::optional<std::string> nameText = PipeMember(request, DevEdozProtocol::kClient);
    if (!rootText)
        return PipeLoggedFailure("No client root!");
    if (!nameText)
        return PipeLoggedFailure("No client name!");
    std::u16string clientRoot;
    std::u16string clientName;
    if (!NamedPipeServer::PipeFieldToWide(*rootText, clientRoot)) {
        PipeLog(provider_log::kError, kWatchLabel, "Malformed 'root' field in pipe request!");
        return PipeFailure("Malformed 'root' field in request!");
    }
    if (!NamedPipeServer::PipeFieldToWide(*nameText, clientName)) {
        PipeLog(provider_log::kError, kWatchLabel, "Malformed 'name' field in pipe request!");
        return PipeFailure("Malformed 'name' field in request!");
    }
    // A refused root (not absolute, not valid text, one of the program's own
    // folders) is logged by the collection once and answered with its
    // reason; nothing is made or registered for it.
    std::string error;
    std::shared_ptr<VessixProvider> provider =
        collection->GetOrCreateProvider(clientRoot, clientName, PipeServerVersion(request), &error);
    if (!provider)
        return error.empty() ? PipeLoggedFailure("No provider for check request!")
                             : PipeFailure("No provider for check request: " + error);
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    reply["devEdozVersion"] = 1;
    reply["agentProgram"] = GetAgentProgram();
    reply["devEdozHydratedHot"] = provider->GetHydratedAreHotfiles();
    const std::vector<std::u16string> hotfiles = provider->GetHotfiles();
    for (size_t i = 0; i < hotfiles.size(); ++i)
        reply["devEdozHotFile" + std::to_string(i)] = WideToUtf8(hotfiles[i]);
    return reply;
}

// The request's path (the text of its "path" member) as a wide string, or
// the failure to answer.
bool PipeRequestPath(const std::optional<std::string> &pathText, std::u16string &path, PipeJson &failure)
{
    if (!pathText) {
        failure = PipeLoggedFailure("No path!");
        return false;
    }
    if (!NamedPipeServer::PipeFieldToWide(*pathText, path)) {
        PipeLog(provider_log::kError, kWatchLabel, "Malformed 'path' field in pipe request!");
        failure = PipeFailure("Malformed 'path' field in request!");
        return false;
    }
    return true;
}

// The workspace holding the request's path (the text of its "path" member,
// converted into path), or none with the reply for the client in failure.
std::shared_ptr<VessixProvider> PipePathProvider(ProviderCollection *collection,
                                                 const std::optional<std::string> &pathText, std::u16string &path,
                                                 PipeJson &failure)
{
    if (!PipeRequestPath(pathText, path, failure))
        return nullptr;
    std::shared_ptr<VessixProvider> provider = collection->GetProviderByFilepath(path);
    if (!provider)
        failure = PipeLoggedFailure(DevEdozProtocol::kNoWorkspace);
    return provider;
}

// The workspace holding the request's path, once the path is known to lie
// strictly inside its root (no "." or ".." segment) and to be reached from it
// without following a link; or none with the reply in failure ("Cannot
// <action>: <reason>"). With lastMayBeLink the named entry may itself be a
// link (what is done to it then is done to the link, never to its target).
// walk, when given, tells how far the path exists.
std::shared_ptr<VessixProvider> PipeContainedProvider(ProviderCollection *collection,
                                                      const std::optional<std::string> &pathText,
                                                      std::u16string &path, const char *action, bool lastMayBeLink,
                                                      PipeJson &failure, plat::BeneathWalk *walk = nullptr)
{
    std::shared_ptr<VessixProvider> provider = PipePathProvider(collection, pathText, path, failure);
    if (!provider)
        return nullptr;
    std::string reason;
    if (PathContainedInWorkspace(provider->GetClientPath(), path, lastMayBeLink, reason, walk))
        return provider;
    failure = PipeLoggedFailure(std::string("Cannot ") + action + ": " + reason);
    return nullptr;
}

// The size of a request: a whole number of bytes that fits a signed 64-bit
// integer, in decimal digits only. Anything else (a fraction, an exponent,
// a negative or larger number) is refused rather than cut.
bool PipeFileSize(const std::string &text, int64_t &size)
{
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > static_cast<uint64_t>(INT64_MAX))
        return false;
    size = static_cast<int64_t>(value);
    return true;
}

bool PipeCreates(const std::string &command)
{
    return command == DevEdozProtocol::kAdd || command == DevEdozProtocol::kRevert ||
           command == DevEdozProtocol::kAdded;
}

// An add, revert or added request, by the texts of its members.
PipeJson PipeCreate(ProviderCollection *collection, VessixProvider::RequestFields fields, const std::string &command)
{
    std::u16string path;
    PipeJson failure;
    std::shared_ptr<VessixProvider> provider =
        PipePathProvider(collection, PipeMember(fields, DevEdozProtocol::kPath), path, failure);
    if (!provider)
        return failure;
    const std::optional<std::string> size = PipeMember(fields, DevEdozProtocol::kFileSize);
    int64_t fileSize = 0;
    if (size && !PipeFileSize(*size, fileSize))
        return PipeLoggedFailure("Malformed 'fileSize' field in request: '" + *size +
                                 "' is not a whole number of bytes from 0 to 9223372036854775807");
    bool dotRemoved = false;
    const std::u16string target = NormalizeRequestPath(path, &dotRemoved);
    if (dotRemoved)
        PipeLog(provider_log::kWarning, kWatchLabel,
                "Directory component ending in '.' detected in path '" + WideToUtf8(path) +
                    "'. Unsupported on this platform filesystem; the '.' characters are removed, so a whole '.' "
                    "or '..' component becomes an empty one. Result: '" +
                    WideToUtf8(target) + "'.");
    std::string errorText;
    const bool created = provider->CreatePlaceholder(errorText, target, fileSize, std::move(fields),
                                                     command == DevEdozProtocol::kRevert,
                                                     command == DevEdozProtocol::kAdded);
    if (!created)
        return PipeFailure(errorText);
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    return reply;
}

// How the file at path stands. Only a path inside the workspace that is
// reached without a link is looked at; an entry that is itself a link is
// answered "exists" without looking at what it points at, so that the
// client looks at the link itself.
PipeJson PipeCheckFile(ProviderCollection *collection, const PipeJson &request)
{
    std::u16string path;
    PipeJson failure;
    plat::BeneathWalk walk;
    std::shared_ptr<VessixProvider> provider =
        PipeContainedProvider(collection, PipeMember(request, DevEdozProtocol::kPath), path, "check", true, failure,
                              &walk);
    if (!provider)
        return failure;
    static const char *const kStates[] = {"exists", "missing", "same", "virtual"};
    const char *answer = kStates[0];
    if (!walk.lastIsLink) {
        const int32_t state = provider->CheckPlaceholder(path, PipeFields(request));
        answer = state >= 0 && state <= 3 ? kStates[state] : "unknown";
    }
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    reply[DevEdozProtocol::kCheckFile] = answer;
    return reply;
}

// The attribute command's unpin: frees the unpinned placeholder at path now
// (or every one below a folder, PipeFreeFolder) and answers at once what
// came of it (DevEdozProtocol::FreeAnswer) in "free", so that the command
// says so and fails or succeeds at once. A free that
// failed otherwise is a failure with its reason. It frees the file also when
// its mark was already set, as after a refusal: setting the same mark again
// changes nothing a watcher could see.
//
// Only a file strictly inside the workspace, reached without following a
// link, is freed: freeing a placeholder outside every workspace would leave
// content there that nothing can fetch again.
// What came of the free of one file; none when it failed otherwise (hr).
std::optional<DevEdozProtocol::FreeAnswer> PipeFreeOne(const std::shared_ptr<VessixProvider> &provider,
                                                       const std::u16string &path, plat::HRESULT &hr)
{
    using Answer = DevEdozProtocol::FreeAnswer;
    std::optional<Answer> answer;
    switch (VessixProvider::FreeUnpinnedPlaceholder(provider, path, &hr)) {
    case VessixProvider::FreeResult::Freed:
        answer = Answer::Freed;
        break;
    case VessixProvider::FreeResult::Empty:
        answer = Answer::Empty;
        break;
    case VessixProvider::FreeResult::InUse:
        // The unpinned mark stays: the root's watcher frees the file once its
        // program closed it. Without a watcher nothing asks again.
        if (provider->HasWatcher())
            PipeLog(provider_log::kWarning, kWatchLabel, VessixProvider::FreeOnceClosed(path));
        else
            PipeLog(provider_log::kWarning, kWatchLabel,
                    "Could not free placeholder " + WideToUtf8(path) + ": it is in use; it stays on disk (" +
                        plat::CodeBytes(plat::CF_E_IN_USE) + ")");
        answer = Answer::InUse;
        break;
    case VessixProvider::FreeResult::NotInSync:
        answer = Answer::NotInSync;
        break;
    case VessixProvider::FreeResult::NotUnpinned:
        answer = Answer::NotUnpinned;
        break;
    case VessixProvider::FreeResult::NotPlaceholder:
        answer = Answer::NotPlaceholder;
        break;
    case VessixProvider::FreeResult::Failed:
        break;
    }
    return answer;
}

// The free of a folder: every unpinned placeholder below it, folders taken
// in name order and links (anything but a placeholder that is a reparse
// point) left alone, answered once for the folder.
PipeJson PipeFreeFolder(const std::shared_ptr<VessixProvider> &provider, const std::u16string &folder)
{
    size_t freed = 0;
    std::string notFreed;
    std::vector<std::u16string> below{u""};
    while (!below.empty()) {
        const std::u16string relative = std::move(below.back());
        below.pop_back();
        const std::u16string here = relative.empty() ? folder : folder + u"\\" + relative;
        std::vector<std::pair<std::u16string, uint32_t>> entries;
        plat::FindData data;
        if (plat::FindHandle search = plat::FindFirstFile(plat::WinPath(here + u"\\*"), data)) {
            do {
                if (data.name == u"." || data.name == u"..")
                    continue;
                const bool placeholder = IsCloudPlaceholder(data.attributes, data.reparseTag);
                if ((data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) && !placeholder)
                    continue;  // a link: not followed, not freed
                if (data.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
                    entries.emplace_back(data.name, data.attributes);
                else if (placeholder && (data.attributes & plat::FILE_ATTRIBUTE_UNPINNED) &&
                         !(data.attributes & plat::FILE_ATTRIBUTE_PINNED))
                    entries.emplace_back(data.name, data.attributes);
            } while (plat::FindNextFile(search, data));
            plat::FindClose(search);
        }
        std::sort(entries.begin(), entries.end());
        // Folders are taken after the files, in name order.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->second & plat::FILE_ATTRIBUTE_DIRECTORY)
                below.push_back(relative.empty() ? it->first : relative + u"\\" + it->first);
        for (const auto &[name, attributes] : entries) {
            if (attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
                continue;
            const std::u16string file = relative.empty() ? name : relative + u"\\" + name;
            plat::HRESULT hr = plat::E_FAIL;
            const std::optional<DevEdozProtocol::FreeAnswer> answer = PipeFreeOne(provider, folder + u"\\" + file, hr);
            if (answer == DevEdozProtocol::FreeAnswer::Freed) {
                ++freed;
                continue;
            }
            notFreed += std::string(answer ? DevEdozProtocol::FreeAnswerName(*answer) : DevEdozProtocol::kFailed) +
                        " " + WideToUtf8(file) + "\n";
        }
    }
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    reply[DevEdozProtocol::kFree] = DevEdozProtocol::kFolder;
    reply[DevEdozProtocol::kFreedCount] = freed;
    reply[DevEdozProtocol::kNotFreed] = notFreed;
    return reply;
}

PipeJson PipeFree(ProviderCollection *collection, const PipeJson &request)
{
    std::u16string path;
    PipeJson failure;
    std::shared_ptr<VessixProvider> provider =
        PipeContainedProvider(collection, PipeMember(request, DevEdozProtocol::kPath), path, "free", false, failure);
    if (!provider)
        return failure;
    const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(path));
    if (attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY))
        return PipeFreeFolder(provider, path);
    plat::HRESULT hr = plat::E_FAIL;
    const std::optional<DevEdozProtocol::FreeAnswer> answer = PipeFreeOne(provider, path, hr);
    if (!answer)
        return PipeFailure("Failed to free '" + WideToUtf8(path) + "' (" + plat::CodeBytes(hr) + ")");
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    reply[DevEdozProtocol::kFree] = DevEdozProtocol::FreeAnswerName(*answer);
    return reply;
}

// A delete, chmod or move is left to the client ("pass"), once every path
// it names (a move's "path" and "path2") is known to lie in the same
// registered workspace and to be reached from its root without following a
// link: the client would otherwise act on whatever a link leads to, or on a
// file outside every workspace. The named entry may itself be a link; the
// client then deletes or moves the link and leaves its mode alone.
PipeJson PipePass(ProviderCollection *collection, const PipeJson &request, const std::string &command)
{
    std::u16string path;
    PipeJson failure;
    std::shared_ptr<VessixProvider> provider =
        PipeContainedProvider(collection, PipeMember(request, DevEdozProtocol::kPath), path, command.c_str(), true,
                              failure);
    if (!provider)
        return failure;
    if (command == DevEdozProtocol::kMove) {
        std::u16string target;
        if (!PipeRequestPath(PipeMember(request, DevEdozProtocol::kPath2), target, failure))
            return failure;
        std::string reason;
        if (!PathContainedInWorkspace(provider->GetClientPath(), target, true, reason))
            return PipeLoggedFailure("Cannot move: " + reason);
    }
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    reply[command] = DevEdozProtocol::kPass;
    return reply;
}

PipeJson PipeUnregister(ProviderCollection *collection, const PipeJson &request)
{
    const std::optional<std::string> rootText = PipeMember(request, DevEdozProtocol::kClientRoot);
    if (!rootText)
        return PipeLoggedFailure("No client root!");
    std::u16string clientRoot;
    if (!NamedPipeServer::PipeFieldToWide(*rootText, clientRoot)) {
        PipeLog(provider_log::kError, kWatchLabel, "Malformed 'root' field in pipe request!");
        return PipeFailure("Malformed 'root' field in request!");
    }
    std::shared_ptr<VessixProvider> provider = collection->GetProviderByFilepath(clientRoot);
    if (!provider)
        return PipeLoggedFailure(DevEdozProtocol::kNoWorkspace);
    const std::u16string clientPath = provider->GetClientPath();
    // Named by its root or by a path inside it, never through "." or "..".
    if (ProviderCollection::NormalizeClientPath(clientRoot) != clientPath &&
        !PathStrictlyInsideRoot(clientPath, clientRoot))
        return PipeLoggedFailure("Cannot unregister: '" + WideToUtf8(clientRoot) +
                                 "' is not inside the workspace root '" + WideToUtf8(clientPath) + "'");
    const std::u16string clientName = provider->GetClientName();
    provider.reset();
    collection->Destroy(clientPath, clientName);
    PipeJson reply = PipeJson::object();
    reply[DevEdozProtocol::kResult] = true;
    return reply;
}

void PipeShutdown()
{
    PipeLog(provider_log::kInfo, kWatchLabel, "Shutdown requested over the pipe");
    NamedPipeServer::ShutdownHandler handler;
    {
        std::lock_guard<std::mutex> lock(gPipeServerMutex);
        handler = gShutdownHandler;
    }
    if (handler) {
        handler();
        return;
    }
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

PipeJson PipeDispatch(ProviderCollection *collection, const PipeJson &request, const std::string &command)
{
    if (command == DevEdozProtocol::kCheck)
        return PipeCheck(collection, request);
    if (PipeCreates(command))
        return PipeCreate(collection, PipeFields(request), command);
    if (command == DevEdozProtocol::kCheckFile)
        return PipeCheckFile(collection, request);
    if (command == DevEdozProtocol::kDelete || command == DevEdozProtocol::kChmod ||
        command == DevEdozProtocol::kMove)
        return PipePass(collection, request, command);
    if (command == DevEdozProtocol::kFree)
        return PipeFree(collection, request);
    if (command == DevEdozProtocol::kUnregister)
        return PipeUnregister(collection, request);
    if (command == DevEdozProtocol::kShutdown) {
        PipeShutdown();
        PipeJson reply = PipeJson::object();
        reply[DevEdozProtocol::kResult] = true;
        return reply;
    }
    if (command == DevEdozProtocol::kQuit) {
        // The client library's farewell before it closes its end: answered,
        // though it usually has gone before the answer arrives.
        PipeLog(provider_log::kDebug, kWatchLabel, "Client closed the conversation");
        PipeJson reply = PipeJson::object();
        reply[DevEdozProtocol::kResult] = true;
        return reply;
    }
    return PipeFailure("Unknown command: " + command);
}

}  // namespace

void NamedPipeServer::SetShutdownHandler(ShutdownHandler handler)
{
    std::lock_guard<std::mutex> lock(gPipeServerMutex);
    gShutdownHandler = std::move(handler);
}

NamedPipeServer::NamedPipeServer(ProviderCollection *collection, std::string pipeName)
    : collection(collection), pipeName(std::move(pipeName))
{
    waitHandles[kInstances] = plat::CreateEvent(true, false);
}

NamedPipeServer::~NamedPipeServer()
{
    {
        std::lock_guard<std::mutex> lock(gPipeServerMutex);
        if (gRunningPipeServer == this)
            gRunningPipeServer = nullptr;
    }
    for (PipeInstance &instance : instances) {
        if (instance.pipe) {
            plat::CancelIo(instance.pipe);
            plat::CloseNamedPipe(instance.pipe);
        }
        instance.pipe = nullptr;
    }
    for (plat::Event *&event : waitHandles) {
        plat::CloseEvent(event);
        event = nullptr;
    }
}

void NamedPipeServer::Stop()
{
    stopRequested = true;
    if (waitHandles[kInstances])
        plat::SetEvent(waitHandles[kInstances]);
}

bool NamedPipeServer::ConsoleCtrlHandler(plat::ConsoleEvent)
{
    std::lock_guard<std::mutex> lock(gPipeServerMutex);
    if (gRunningPipeServer) {
        gRunningPipeServer->consoleStopped = true;
        gRunningPipeServer->Stop();
    }
    return true;
}

void NamedPipeServer::WatchAndWait()
{
    {
        std::lock_guard<std::mutex> lock(gPipeServerMutex);
        gRunningPipeServer = this;
    }
    plat::AddConsoleControlHandler(&NamedPipeServer::ConsoleCtrlHandler);
    Utilities::RegisterDevEdozPipe(Utf8ToWide(pipeName));
    try {
        if (waitHandles[kInstances] && CreateInstances())
            Serve();
    } catch (const std::exception &e) {
        // Requests catch their own failures; this is the loop's own.
        PipeLog(provider_log::kError, kWatchLabel, std::string("The pipe server ended: ") + e.what());
    }
    if (!waitHandles[kInstances])
        PipeLog(provider_log::kError, kWatchLabel, "CreateEvent failed with " + PipeCode(plat::GetLastError()));
    // A server that has ended no longer takes Ctrl-C away from the process.
    plat::RemoveConsoleControlHandler(&NamedPipeServer::ConsoleCtrlHandler);
    std::lock_guard<std::mutex> lock(gPipeServerMutex);
    if (gRunningPipeServer == this)
        gRunningPipeServer = nullptr;
}

bool NamedPipeServer::CreateInstances()
{
    plat::NamedPipeOptions options;
    options.maxInstances = kInstances;
    options.messageRead = true;
    for (int i = 0; i < kInstances; ++i) {
        PipeInstance &instance = instances[i];
        plat::Event *event = plat::CreateEvent(true, true);
        if (!event) {
            PipeLog(provider_log::kError, kWatchLabel, "CreateEvent failed with " + PipeCode(plat::GetLastError()));
            return false;
        }
        waitHandles[i] = event;
        instance.overlapped.event = event;
        instance.pipe = plat::CreateNamedPipe(pipeName, options);
        if (!instance.pipe) {
            const uint32_t code = plat::GetLastError();
            PipeLog(provider_log::kError, kWatchLabel, "CreateNamedPipe failed with " + PipeCode(code));
            // Say so when the reason is that there is no folder of the user's
            // own for the pipe: it is never made in the shared /tmp instead.
            plat::PosixPath folder;
            if (!plat::PipeDirectory(folder))
                PipeLog(provider_log::kError, kWatchLabel,
                        "No private folder for the pipe (VESSIX_PIPE_DIR, else XDG_RUNTIME_DIR when only the user "
                        "may write it, else .vessix in the home folder; never the shared /tmp): " +
                            PipeCode(plat::GetLastError()));
            return false;
        }
        PipeLog(provider_log::kInfo, kWatchLabel, "CreateNamedPipe succeeded.");
        instance.pending = ConnectToNewClient(i);
        instance.state = instance.pending ? kConnecting : kReading;
    }
    return true;
}

bool NamedPipeServer::ConnectToNewClient(int index)
{
    PipeInstance &instance = instances[index];
    if (plat::ConnectNamedPipe(instance.pipe, &instance.overlapped)) {
        PipeLog(provider_log::kError, kPipeConnectLabel, "ConnectNamedPipe failed with " + PipeCode(plat::GetLastError()));
        return false;
    }
    const uint32_t code = plat::GetLastError();
    if (code == plat::ERROR_IO_PENDING)
        return true;
    if (code == plat::ERROR_PIPE_CONNECTED) {
        if (plat::SetEvent(instance.overlapped.event))
            return false;
        PipeLog(provider_log::kError, kPipeConnectLabel, "ConnectNamedPipe failed with " + PipeCode(plat::GetLastError()));
        return false;
    }
    PipeLog(provider_log::kError, kPipeConnectLabel, "ConnectNamedPipe failed with " + PipeCode(code));
    return false;
}

void NamedPipeServer::DisconnectAndReconnect(int index)
{
    PipeInstance &instance = instances[index];
    if (!plat::DisconnectNamedPipe(instance.pipe))
        PipeLog(provider_log::kError, kPipeDisconnectLabel,
                "DisconnectNamedPipe failed with " + PipeCode(plat::GetLastError()));
    PipeLog(provider_log::kInfo, kPipeDisconnectLabel, "Pipe " + std::to_string(index) + " disconnected! Reconnecting...");
    instance.replyRest.clear();
    instance.replying = false;
    instance.pending = ConnectToNewClient(index);
    instance.state = instance.pending ? kConnecting : kReading;
}

void NamedPipeServer::Serve()
{
    while (!stopRequested) {
        const uint32_t wait = plat::WaitForEvents(waitHandles.data(), waitHandles.size(), plat::INFINITE);
        if (wait == plat::WAIT_OBJECT_0 + kInstances)
            return;  // the stop event: an orderly end
        if (wait == plat::WAIT_FAILED || wait - plat::WAIT_OBJECT_0 > static_cast<uint32_t>(kInstances - 1)) {
            PipeLog(provider_log::kError, kWatchLabel, "NamedPipeServer event index out of range.");
            return;
        }
        const int i = static_cast<int>(wait - plat::WAIT_OBJECT_0);
        PipeInstance &instance = instances[i];
        const std::string pipeNumber = std::to_string(i);

        if (instance.pending) {
            size_t transferred = 0;
            const bool ok = plat::GetOverlappedResult(instance.pipe, &instance.overlapped, &transferred, false);
            switch (instance.state) {
            case kConnecting:
                if (!ok) {
                    PipeLog(provider_log::kError, kWatchLabel,
                            "Connecting state error " + PipeCode(plat::GetLastError()));
                    return;
                }
                PipeLog(provider_log::kDebug, kWatchLabel, "Pipe " + pipeNumber + " connected! Reading...");
                instance.state = kReading;
                break;
            case kReading:
                if (!ok || transferred == 0) {
                    DisconnectAndReconnect(i);
                    continue;
                }
                PipeLog(provider_log::kDebug, kWatchLabel, "Pipe " + pipeNumber + " read succeeded! Writing...");
                instance.bytesRead = static_cast<uint32_t>(transferred);
                instance.state = kWriting;
                instance.request[instance.bytesRead] = '\0';
                break;
            case kWriting:
                if (!ok || transferred != instance.bytesToWrite) {
                    DisconnectAndReconnect(i);
                    continue;
                }
                PipeLog(provider_log::kDebug, kWatchLabel, "Pipe " + pipeNumber + " write succeeded !Reading...");
                // More pieces of the reply keep the instance writing.
                if (instance.replyRest.empty()) {
                    instance.replying = false;
                    instance.state = kReading;
                }
                break;
            default:
                PipeLog(provider_log::kError, kWatchLabel, "Invalid pipe state on pipe " + pipeNumber);
                return;
            }
            instance.pending = false;
        }

        switch (instance.state) {
        case kReading: {
            size_t got = 0;
            if (plat::ReadNamedPipe(instance.pipe, instance.request, kBufferSize, &got, &instance.overlapped) &&
                got > 0) {
                instance.bytesRead = static_cast<uint32_t>(got);
                instance.state = kWriting;
                instance.pending = false;
                instance.request[got] = '\0';
            } else if (plat::GetLastError() == plat::ERROR_IO_PENDING) {
                instance.pending = true;
            } else {
                DisconnectAndReconnect(i);
            }
            break;
        }
        case kWriting:
            if (!instance.replying) {
                std::string text = HandleRequest(instance.request);
                PipeLog(provider_log::kDebug, kWatchLabel, "pipe data response: " + text);
                text += '\n';
                instance.replyRest.assign(text.c_str(), text.size() + 1);
                instance.replying = true;
            }
            WriteReply(i);
            break;
        default:
            PipeLog(provider_log::kError, kWatchLabel, "Invalid pipe state.");
            return;
        }
    }
}

void NamedPipeServer::WriteReply(int index)
{
    PipeInstance &instance = instances[index];
    while (!instance.replyRest.empty()) {
        const size_t piece = std::min(instance.replyRest.size(), kBufferSize);
        std::memcpy(instance.reply, instance.replyRest.data(), piece);
        instance.replyRest.erase(0, piece);
        instance.bytesToWrite = static_cast<uint32_t>(piece);
        size_t written = 0;
        if (plat::WriteNamedPipe(instance.pipe, instance.reply, piece, &written, &instance.overlapped) &&
            written == piece) {
            instance.pending = false;
            continue;
        }
        if (plat::GetLastError() == plat::ERROR_IO_PENDING) {
            instance.pending = true;
            return;
        }
        DisconnectAndReconnect(index);
        return;
    }
    instance.replying = false;
    instance.state = kReading;
    instance.pending = false;
}

std::string NamedPipeServer::HandleRequest(const char *request)
{
    try {
        // The request as wide text and back, so that bytes that are not UTF-8
        // read as U+FFFD; well-formed text comes back as it is.
        std::string_view bytes(request);
        if (!bytes.empty() && bytes.back() == '\n')
            bytes.remove_suffix(1);
        const std::string text = !bytes.empty() && plat::IsValidUtf8(bytes)
                                     ? std::string(bytes)
                                     : plat::Utf16ToUtf8Lenient(GetWC(request));
        PipeLog(provider_log::kDebug, kWatchLabel, "pipe data received: " + text);
        {
            // The requests of a sync, flat objects of plain values, are read
            // straight into the members' texts; anything else is left to the
            // JSON reader below, which answers it as before.
            VessixProvider::RequestFields fields;
            if (FlatRequestFields(text, fields)) {
                const std::optional<std::string> command = PipeMember(fields, DevEdozProtocol::kCommand);
                if (command && PipeCreates(*command)) {
                    PipeLog(provider_log::kDebug, kWatchLabel, "DevEdoz action: " + *command);
                    return PipeReplyText(PipeCreate(collection, std::move(fields), *command));
                }
            }
        }
        PipeJson parsed;
        try {
            parsed = PipeJson::parse(text);
        } catch (const PipeJson::parse_error &e) {
            PipeLog(provider_log::kError, kWatchLabel, std::string("json parse error: ") + e.what());
            return PipeReplyText(PipeFailure(e.what()));
        }
        if (!parsed.is_object() || !PipeHas(parsed, DevEdozProtocol::kCommand))
            return PipeReplyText(PipeFailure("No devEdoz command!"));
        const std::string command = PipeText(parsed.at(DevEdozProtocol::kCommand));
        PipeLog(provider_log::kDebug, kWatchLabel, "DevEdoz action: " + command);
        return PipeReplyText(PipeDispatch(collection, parsed, command));
    } catch (const std::exception &e) {
        // A failure inside a command answers this request; the thread serves on.
        PipeLog(provider_log::kError, kWatchLabel, std::string("Request failed: ") + e.what());
        return PipeReplyText(PipeFailure(e.what()));
    } catch (...) {
        PipeLog(provider_log::kError, kWatchLabel, "Request failed: unknown exception");
        return PipeReplyText(PipeFailure("unknown exception"));
    }
}

std::u16string NamedPipeServer::GetWC(const char *request)
{
    std::string bytes(request);
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.pop_back();
    if (bytes.empty()) {
        PipeLog(provider_log::kError, kGetWCLabel,
                "Failed to convert string to wstring " + PipeCode(plat::ERROR_INVALID_PARAMETER));
        return std::u16string();
    }
    return plat::Utf8ToUtf16Lenient(bytes);
}

bool NamedPipeServer::PipeFieldToWide(const std::string &utf8, std::u16string &out)
{
    out.clear();
    if (utf8.empty())
        return true;
    if (!plat::Utf8ToUtf16(utf8, out, plat::Conversion::Strict)) {
        PipeLog(provider_log::kError, kFieldLabel, "Failed to convert pipe request field " + PipeCode(plat::GetLastError()));
        return false;
    }
    return true;
}

bool NamedPipeServer::FlatRequestFields(std::string_view text, std::map<std::string, std::string> &out)
{
    out.clear();
    size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    const auto take = [&](char c) {
        skipBlanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    // A string after its opening quote, without control characters, its
    // escapes of one character decoded (the backslashes of a Windows path);
    // a \u escape is left to the JSON reader.
    const auto plainString = [&](std::string &value) {
        value.clear();
        size_t start = at;
        for (; at < text.size(); ++at) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                value.append(text.substr(start, at - start));
                ++at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            value.append(text.substr(start, at - start));
            if (++at == text.size())
                return false;
            switch (text[at]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case '/': value += '/'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            default: return false;
            }
            start = at + 1;
        }
        return false;
    };
    if (!take('{'))
        return false;
    if (take('}')) {
        skipBlanks();
        return at == text.size();
    }
    for (;;) {
        std::string name, value;
        if (!take('"') || !plainString(name) || !take(':'))
            return false;
        skipBlanks();
        if (at >= text.size())
            return false;
        const char first = text[at];
        if (first == '"') {
            ++at;
            if (!plainString(value))
                return false;
        } else if (first == '-' || (first >= '0' && first <= '9')) {
            // A whole number its reader keeps exactly and writes back as it
            // stands: no "-0", no leading zero, no fraction or exponent.
            const size_t start = at;
            if (first == '-')
                ++at;
            const size_t digits = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            const size_t count = at - digits;
            if (count == 0 || count > 15 || (text[digits] == '0' && (count > 1 || first == '-')))
                return false;
            if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E'))
                return false;
            value = text.substr(start, at - start);
        } else {
            bool word = false;
            for (std::string_view literal : {std::string_view("true"), std::string_view("false"),
                                             std::string_view("null")}) {
                if (text.substr(at, literal.size()) == literal) {
                    value = literal;
                    at += literal.size();
                    word = true;
                    break;
                }
            }
            if (!word)
                return false;
        }
        out[std::move(name)] = std::move(value);
        if (take(','))
            continue;
        if (!take('}'))
            return false;
        skipBlanks();
        return at == text.size();
    }
}
