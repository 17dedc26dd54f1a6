// Two uses of a placeholder's identity attributes with a pooled connection:
// the sync that forgets the recorded sync time after the content of a
// placeholder was freed, and the fstat that fetches its thumbnail.

#include <memory>

#include "app/provider/bufferedclientuser.h"
#include "app/provider/fstatclientuser.h"
#include "app/provider/hotfiles.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/printtofile.h"
#include "app/provider/providercollection.h"
#include "app/provider/providerlog.h"
#include "app/provider/transferregistry.h"
#include "app/provider/vessixprovider.h"
#include "lib/support/error.h"
#include "lib/support/strdict.h"
#include "platform/text.h"

namespace {

// Runs two server commands for a placeholder, each addressed by the identity attributes stored on
// the placeholder itself. Both operations strip the long-path prefix, convert the path to UTF-8,
// read a CommandIdentity from the attributes and run the command over a PooledConnection, with a
// client-user object that collects the outcome. DehydratedFile runs a sync, logs in and repeats it
// once if a login is asked for, and ends its failures in the log. GetThumbnails runs an fstat
// whose records FstatClientUser copies into the returned map, and lets its failures reach the
// caller as HResultError.
const char kDehydratedLabel[] = "VessixProvider::DehydratedFile";
const char kThumbnailsLabel[] = "VessixProvider::GetThumbnails";
const char kFstatMessageLabel[] = "FstatClientUser::Message";

constexpr int32_t kZeroSyncTimeLevel = 60;
constexpr plat::HRESULT kDehydrateNoUtf8Path = plat::MakeHResult(0x80070459);
constexpr plat::HRESULT kDehydrateInvalidData = plat::MakeHResult(0x8007000D);

std::string DehydrateFormat(const Error &e, int options)
{
    StrBuf text;
    e.Fmt(&text, options);
    return std::string(text.Text(), static_cast<size_t>(text.Length()));
}

// The identity a command on the placeholder needs, read from its attributes;
// throws HResultError (invalid data) after logging what is missing.
struct CommandIdentity {
    std::string fileSpec;
    std::string user;
    std::string port;
    std::string client;
};

// Attribute names are looked up in upper case, the form IdentityAttributeName gives them. The
// first one missing ends the read by an exception, so an identity is either complete for its
// command or not returned at all.
CommandIdentity ReadCommandIdentity(const std::string &utf8Path, const char *label, bool needClient)
{
    PlaceholderAttributes attributes;
    Error error;
    ReadPlaceholderAttributes(utf8Path, attributes, &error, label);
    // A warning already counts as failure, so the lookups below run on a set that was read without
    // one.
    if (error.GetSeverity() >= E_WARN) {
        provider_log::Write(provider_log::kError, label, "error: " + DehydrateFormat(error, Error::EF_NEWLINE));
        throw HResultError(kDehydrateInvalidData, "unreadable attributes");
    }
    // The returned reference points into attributes, so a value has to be copied into id before
    // this function returns.
    auto require = [&](const std::string &name, const std::string &missingText) -> const std::string & {
        auto it = attributes.find(name);
        if (it == attributes.end()) {
            provider_log::Write(provider_log::kError, label, missingText);
            throw HResultError(kDehydrateInvalidData, "missing " + name);
        }
        return it->second;
    };
    CommandIdentity id;
    const std::string depotFile =
        require("USER.ZQ.DEPOTFILE", "error: No USER.ZQ.DEPOTFILE in extra attributes!");
    const std::string rev = require("USER.ZQ.REV", "error: No USER.ZQ.REV in extra attributes!");
    // The revision ties the command to the content the placeholder stands for: //depot/a.png with
    // revision 3 becomes //depot/a.png#3.
    id.fileSpec = depotFile + "#" + rev;
    id.user = require("USER.ZQ.USER", "error: No USER in extra attributes!");
    id.port = require("USER.ZQ.PORT", "error: No PORT in extra attributes!\n");
    // GetThumbnails passes false and leaves client empty, so a placeholder without this attribute
    // can still get its thumbnail.
    if (needClient)
        id.client = require("USER.ZQ.CLIENT", "error: No CLIENT in extra attributes!");
    return id;
}

}  // namespace

// --- FstatClientUser ------------------------------------------------------------------------

FstatClientUser::FstatClientUser(Result *result_, const std::string &utf8Path_) : ClientUser(0, -1), result(result_)
{
    utf8Path.Set(utf8Path_.c_str());
}

FstatClientUser::~FstatClientUser() = default;

void FstatClientUser::Message(Error *e)
{
    // The path line is added to a copy, so the caller's Error stays as it was. The severity is
    // read from the original, which keeps the added line from influencing the log level.
    Error copy = *e;
    if (utf8Path.Length())
        copy.Set(kHydratingFileLine) << utf8Path;
    const int severity = e->GetSeverity();
    if (severity == E_EMPTY)
        return;
    const int level = severity == E_INFO   ? provider_log::kInfo
                      : severity == E_WARN ? provider_log::kWarning
                                           : provider_log::kError;
    provider_log::Write(level, kFstatMessageLabel, DehydrateFormat(copy, 0));
}

void FstatClientUser::OutputStat(StrDict *record)
{
    // A record without the attribute adds nothing, so an empty map means that there is no
    // thumbnail. A later record with one would replace the earlier value.
    StrPtr *thumb = record->GetVar("attr-thumb");
    if (thumb)
        (*result)["thumb"] = std::string(thumb->Text(), static_cast<size_t>(thumb->Length()));
}

// --- The provider's operations ---------------------------------------------------------------

void VessixProvider::DehydratedFile(const std::u16string &path)
{
    if (GetServerVersion() < kZeroSyncTimeLevel)
        return;
    const std::u16string p = StripLongPathPrefix(path);
    // Declared outside the try block so that it outlives user and is released at one place,
    // whether the commands succeeded or threw.
    std::unique_ptr<PooledConnection> connection;
    try {
        std::string utf8Path;
        if (!plat::Utf16ToUtf8(p, utf8Path)) {
            provider_log::Write(provider_log::kError, kDehydratedLabel,
                                "DehydratedFile: path is not convertible to UTF-8; skipping hot-file update for " +
                                    plat::Utf16ToUtf8Lenient(p));
            throw HResultError(kDehydrateNoUtf8Path, "no UTF-8 path");
        }
        provider_log::Write(provider_log::kDebug, kDehydratedLabel, "utf8 path: " + utf8Path);
        const CommandIdentity id = ReadCommandIdentity(utf8Path, kDehydratedLabel, true);

        // No transfer is bound: whatever content the server might send is
        // dropped by the user's sink, never delivered.
        BufferedClientUser user;
        user.BindTransfer(this, p, nullptr, 0, UINT64_MAX);
        connection = std::make_unique<PooledConnection>(id.port, utf8Path);
        if (!connection->Valid())
            throw HResultError(kDehydrateInvalidData, "no connection");
        const std::string version = GetAgentProgram();
        // With -k the sync updates the server's record of what the client has without sending file
        // content; -f makes it do so even for a revision already recorded, and -q suppresses the
        // informational messages.
        const std::vector<std::string> args = {"-f", "-k", "-q", id.fileSpec};
        Error error;
        connection->Run("sync", version, id.user, id.client, args, &user, &error);
        if (error.GetSeverity() >= E_WARN) {
            user.Message(&error);
            throw HResultError(kDehydrateInvalidData, "sync failed");
        }
        if (user.loginError.GetSeverity() >= E_WARN) {
            // Cleared so that the severity tested after the login comes from the login and not
            // from the sync that was refused.
            user.lastMessage.Clear();
            connection->Run("login", version, id.user, id.client, {}, &user, &error);
            if (error.GetSeverity() >= E_WARN) {
                user.Message(&error);
                throw HResultError(kDehydrateInvalidData, "login failed");
            }
            // The sync is repeated once, and not at all when the login reported a warning or
            // worse; that message then fails the last check below.
            if (user.lastMessage.GetSeverity() <= E_INFO)
                connection->Run("sync", version, id.user, id.client, args, &user, &error);
        }
        // Covers the repeated sync. Without a repeat, error was already found to be below E_WARN.
        if (error.GetSeverity() >= E_WARN) {
            user.Message(&error);
            throw HResultError(kDehydrateInvalidData, "sync failed");
        }
        // The server can refuse a command through a message while Run itself leaves error clean,
        // so both have to be tested.
        if (user.lastMessage.GetSeverity() >= E_WARN)
            throw HResultError(kDehydrateInvalidData, "sync failed");
    } catch (...) {
        // Exceptions from the block above end here: the caller is not told that the recorded sync
        // time was left as it was.
        provider_log::Write(provider_log::kError, kDehydratedLabel,
                            "Failed to zero sync-time after dehydrate placeholder for " +
                                plat::Utf16ToUtf8Lenient(path));
    }
    connection.reset();
}

std::map<std::string, std::string> VessixProvider::GetThumbnails(const std::u16string &path)
{
    FstatClientUser::Result result;
    provider_log::Write(provider_log::kInfo, kThumbnailsLabel,
                        "Fetching thumbnails for placeholder file " + plat::Utf16ToUtf8Lenient(path));
    const std::u16string p = StripLongPathPrefix(path);
    std::string utf8Path;
    if (!plat::Utf16ToUtf8(p, utf8Path)) {
        provider_log::Write(provider_log::kWarning, kThumbnailsLabel,
                            "GetThumbnails: path is not convertible to UTF-8; no thumbnail for " +
                                plat::Utf16ToUtf8Lenient(path));
        // An unconvertible path gives an empty map, whereas unreadable attributes, a missing
        // connection or a failed fstat throw.
        return result;
    }
    const CommandIdentity id = ReadCommandIdentity(utf8Path, kThumbnailsLabel, false);
    FstatClientUser user(&result, utf8Path);
    Error error;
    {
        PooledConnection connection(id.port, utf8Path);
        if (!connection.Valid())
            throw HResultError(kDehydrateInvalidData, "no connection");
        // The client name is empty because the identity was read without it. -Oe asks for
        // attribute values in hexadecimal, and OutputStat stores that text undecoded.
        connection.Run("fstat", GetAgentProgram(), id.user, "", {"-Oe", id.fileSpec}, &user, &error, true);
    }
    if (error.GetSeverity() >= E_WARN) {
        provider_log::Write(provider_log::kError, kThumbnailsLabel,
                            "error: " + DehydrateFormat(error, Error::EF_NEWLINE));
        throw HResultError(kDehydrateInvalidData, "fstat failed");
    }
    return result;
}
