// Cloud files: placeholders, sync-root connections and on-demand hydration.
//
// A placeholder is a real file of its full size, sparse where its content is
// not resident, whose cloud state lives in the extended attribute
// "user.vx.cf" (never shown in the EA list, see platform/ea.h): the
// placeholder flag, the file identity (up to 4 KiB), the in-sync flag with its
// baseline (size and modification time: a file that no longer matches its
// baseline counts as modified), the pin state, the resident ranges and, for
// folders, whether on-demand population is disabled.
//
// A provider connects a registered sync root (platform/syncroot.h) with a
// fetch-data and a cancel-fetch-data callback. The layer calls them on the
// process's thread pool when content of a placeholder under the root is needed:
//   1. a read of a placeholder by any program, seen through fanotify
//      pre-content events (needs CAP_SYS_ADMIN and Linux 6.14 or later;
//      without them only the two below hydrate, said once in the log);
//   2. CfHydratePlaceholder, which waits until the range is resident or failed;
//   3. CfTestRead, an in-process read for tests (platform/cloudfilestesting.h).
// The provider answers with CfExecute transfer-data operations. The rules the
// provider relies on: transfers start at a multiple of 4096 and are a
// multiple of 4096 long or end at the file size (else E_INVALIDARG);
// disconnecting waits for every running callback of the connection and later
// transfers fail with CF_E_NOT_CONNECTED; a transfer for a fetch whose reader
// went away fails with CF_E_REQUEST_CANCELED; a fetch that sees neither a
// transfer nor a progress report for the fetch timeout (60 s) fails, and so do
// its later transfers, with CF_E_REQUEST_TIMEOUT. Writing transferred data
// keeps the file's modification time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace plat {

class WinPath;

// --- Codes --------------------------------------------------------------------------

inline constexpr uint32_t ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
inline constexpr uint32_t ERROR_NOT_A_CLOUD_FILE = 376;
inline constexpr uint32_t ERROR_CLOUD_FILE_NOT_IN_SYNC = 377;
inline constexpr uint32_t ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
inline constexpr uint32_t ERROR_CLOUD_FILE_INVALID_REQUEST = 380;
inline constexpr uint32_t ERROR_CLOUD_FILE_UNSUCCESSFUL = 389;
inline constexpr uint32_t ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 390;
inline constexpr uint32_t ERROR_CLOUD_FILE_IN_USE = 391;
inline constexpr uint32_t ERROR_CLOUD_FILE_PINNED = 392;
inline constexpr uint32_t ERROR_CLOUD_FILE_REQUEST_ABORTED = 393;
inline constexpr uint32_t ERROR_CLOUD_FILE_REQUEST_CANCELED = 398;
inline constexpr uint32_t ERROR_NOT_A_CLOUD_SYNC_ROOT = 405;
inline constexpr uint32_t ERROR_CLOUD_FILE_REQUEST_TIMEOUT = 426;

inline constexpr HRESULT CF_E_NOT_CONNECTED = HResultFromWin32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
inline constexpr HRESULT CF_E_NOT_A_CLOUD_FILE = HResultFromWin32(ERROR_NOT_A_CLOUD_FILE);
inline constexpr HRESULT CF_E_NOT_IN_SYNC = HResultFromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
inline constexpr HRESULT CF_E_ALREADY_CONNECTED = HResultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
inline constexpr HRESULT CF_E_UNSUCCESSFUL = HResultFromWin32(ERROR_CLOUD_FILE_UNSUCCESSFUL);
inline constexpr HRESULT CF_E_NOT_UNDER_SYNC_ROOT = HResultFromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
inline constexpr HRESULT CF_E_IN_USE = HResultFromWin32(ERROR_CLOUD_FILE_IN_USE);
inline constexpr HRESULT CF_E_PINNED = HResultFromWin32(ERROR_CLOUD_FILE_PINNED);
inline constexpr HRESULT CF_E_REQUEST_ABORTED = HResultFromWin32(ERROR_CLOUD_FILE_REQUEST_ABORTED);
inline constexpr HRESULT CF_E_REQUEST_CANCELED = HResultFromWin32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
inline constexpr HRESULT CF_E_NOT_A_SYNC_ROOT = HResultFromWin32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
inline constexpr HRESULT CF_E_REQUEST_TIMEOUT = HResultFromWin32(ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
inline constexpr HRESULT CF_E_MORE_DATA = HResultFromWin32(ERROR_MORE_DATA);

// Completion statuses of transfer operations (NTSTATUS values).
inline constexpr int32_t CF_STATUS_SUCCESS = 0;
inline constexpr int32_t CF_STATUS_UNSUCCESSFUL = static_cast<int32_t>(0xC0000001u);

// The reparse tag of a placeholder.
inline constexpr uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001A;

inline constexpr uint32_t CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH = 4096;

// --- Placeholder state ----------------------------------------------------------------

enum CfPinState : uint32_t {
    CF_PIN_STATE_UNSPECIFIED = 0,
    CF_PIN_STATE_PINNED = 1,
    CF_PIN_STATE_UNPINNED = 2,
    CF_PIN_STATE_EXCLUDED = 3,
    CF_PIN_STATE_INHERIT = 4,
};

enum CfInSyncState : uint32_t {
    CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
    CF_IN_SYNC_STATE_IN_SYNC = 1,
};

// Times are FILETIME values; a time of 0 leaves (or, at creation, sets) the
// current time. attributes: FILE_ATTRIBUTE_DIRECTORY makes a folder;
// READONLY is applied as SetFileAttributes does; others are ignored.
struct CfFsMetadata {
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;
    uint32_t attributes = 0;
    int64_t fileSize = 0;
};

inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;

inline constexpr uint32_t CF_CREATE_FLAG_NONE = 0;
inline constexpr uint32_t CF_CREATE_FLAG_STOP_ON_ERROR = 0x1;

struct CfPlaceholderCreateInfo {
    std::u16string relativeFileName;  // one name, or a relative path below the base
    CfFsMetadata fsMetadata;
    std::string fileIdentity;         // bytes, at most 4 KiB
    uint32_t flags = CF_PLACEHOLDER_CREATE_FLAG_NONE;
    HRESULT result = S_OK;            // set per entry
    uint32_t posixMode = 0666;        // a file's mode before the umask (stands in for its security descriptor)
    // An EA list in the layout of platform/ea.h that the new item gets before
    // anything else can see it, as the EA buffer of a file's creation gives
    // it (applied as SetEaFile applies it to an item without a list). A list
    // that cannot be written fails the entry and leaves nothing behind.
    // Empty: no list. An addition of the stand-in.
    std::string eaBuffer;
};

// Creates placeholders below baseDirectory: files of their full size holding
// no data, or folders. A name that is empty, absolute, or holds a "." or ".."
// component is refused (ERROR_INVALID_NAME) and nothing is created for it: a
// placeholder never lands outside its base directory. An existing name gives
// ERROR_FILE_EXISTS. Returns the first entry's failure (or S_OK); each entry
// carries its own result.
HRESULT CfCreatePlaceholders(const WinPath &baseDirectory, CfPlaceholderCreateInfo *entries,
                             uint32_t count, uint32_t flags, uint32_t *entriesProcessed);

inline constexpr uint32_t CF_CONVERT_FLAG_NONE = 0;
inline constexpr uint32_t CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr uint32_t CF_CONVERT_FLAG_DEHYDRATE = 0x2;
inline constexpr uint32_t CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x4;

// Turns an ordinary file or folder into a placeholder. A file's content stays
// (fully resident) unless CF_CONVERT_FLAG_DEHYDRATE. The new placeholder is not
// in sync unless CF_CONVERT_FLAG_MARK_IN_SYNC. A placeholder already: S_OK
// with its identity replaced.
HRESULT CfConvertToPlaceholder(FileHandle handle, const void *identity, uint32_t identityLength,
                               uint32_t flags, int64_t *usn = nullptr);

inline constexpr uint32_t CF_UPDATE_FLAG_NONE = 0;
inline constexpr uint32_t CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr uint32_t CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr uint32_t CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr uint32_t CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x8;
inline constexpr uint32_t CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x10;
inline constexpr uint32_t CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY = 0x20;
inline constexpr uint32_t CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;

struct CfFileRange {
    int64_t startingOffset = 0;
    int64_t length = 0;
};

// Updates a placeholder: metadata (size: the file is cut or extended, the new
// part not resident; times), identity (null keeps it), dehydrate ranges (or
// the whole file with CF_UPDATE_FLAG_DEHYDRATE), in-sync and population flags.
// Dehydrating a pinned file fails with CF_E_PINNED.
HRESULT CfUpdatePlaceholder(FileHandle handle, const CfFsMetadata *metadata, const void *identity,
                            uint32_t identityLength, const CfFileRange *dehydrateRanges,
                            uint32_t rangeCount, uint32_t flags, int64_t *usn = nullptr);

enum CfPlaceholderInfoClass : uint32_t {
    CF_PLACEHOLDER_INFO_BASIC = 0,
    CF_PLACEHOLDER_INFO_STANDARD = 1,
};

// The information classes: a fixed part, then the identity bytes in the
// caller's buffer.
struct CfPlaceholderStandardInfo {
    int64_t onDiskDataSize;     // bytes resident
    int64_t validatedDataSize;  // resident bytes while in sync, else 0
    int64_t modifiedDataSize;   // the file's size when it no longer matches its baseline
    int64_t propertiesSize;
    uint32_t pinState;          // CfPinState
    uint32_t inSyncState;       // CfInSyncState
    int64_t fileId;             // the inode number
    int64_t syncRootFileId;     // the sync root's inode number, 0 outside any
    uint32_t fileIdentityLength;
    uint8_t fileIdentity[1];
};
struct CfPlaceholderBasicInfo {
    uint32_t pinState;
    uint32_t inSyncState;
    int64_t fileId;
    int64_t syncRootFileId;
    uint32_t fileIdentityLength;
    uint8_t fileIdentity[1];
};

// Fills buffer with the class's information. Not a placeholder:
// CF_E_NOT_A_CLOUD_FILE. A buffer shorter than the fixed part:
// HResultFromWin32(ERROR_INSUFFICIENT_BUFFER) and nothing written; a buffer
// that holds the fixed part but not the whole identity: the fixed part and as
// much identity as fits, CF_E_MORE_DATA. returnedLength (may be null) is the
// number of bytes written.
HRESULT CfGetPlaceholderInfo(FileHandle handle, CfPlaceholderInfoClass infoClass, void *buffer,
                             uint32_t length, uint32_t *returnedLength);

inline constexpr uint32_t CF_SET_IN_SYNC_FLAG_NONE = 0;
// Marks the placeholder in sync (taking the file's current size and time as its
// baseline) or not in sync.
HRESULT CfSetInSyncState(FileHandle handle, CfInSyncState state, uint32_t flags,
                         int64_t *usn = nullptr);

inline constexpr uint32_t CF_SET_PIN_FLAG_NONE = 0;
inline constexpr uint32_t CF_SET_PIN_FLAG_RECURSE = 0x1;
inline constexpr uint32_t CF_SET_PIN_FLAG_RECURSE_ONLY = 0x2;
// Sets the pin state (PINNED and UNPINNED attributes). With a recurse flag on a
// folder, every placeholder below it too.
HRESULT CfSetPinState(FileHandle handle, CfPinState state, uint32_t flags);

inline constexpr uint32_t CF_HYDRATE_FLAG_NONE = 0;
// Makes [offset, offset + length) resident (length -1 or past the end: to the
// end), raising fetch-data callbacks of the connected root for the missing
// ranges and waiting for them. Already resident: S_OK at once. No connected
// root holds the file: CF_E_NOT_CONNECTED. A provider failure:
// CF_E_UNSUCCESSFUL; a timed-out fetch: CF_E_REQUEST_TIMEOUT.
HRESULT CfHydratePlaceholder(FileHandle handle, int64_t offset, int64_t length, uint32_t flags);

inline constexpr uint32_t CF_DEHYDRATE_FLAG_NONE = 0;
// Frees the content of [offset, offset + length) (length -1: to the end):
// holes punched, the modification time kept. Refused with CF_E_PINNED for a
// pinned file, CF_E_NOT_IN_SYNC for one that is not in sync or was modified
// and CF_E_IN_USE for one that another process (or another descriptor of
// this one) has open or mapped. Readers never see the holes: the file is
// watched again before anyone can open it.
HRESULT CfDehydratePlaceholder(FileHandle handle, int64_t offset, int64_t length, uint32_t flags);

// The cloud attributes of a file for GetFileAttributes and find data:
// REPARSE_POINT for every placeholder; OFFLINE and RECALL_ON_DATA_ACCESS while
// a file placeholder is not fully resident; PINNED or UNPINNED by pin state.
// 0 for anything else. tag receives IO_REPARSE_TAG_CLOUD for a placeholder.
uint32_t CloudAttributesOfFd(int fd, uint32_t *tag = nullptr);
uint32_t CloudAttributesOfPath(const char *posixPath, uint32_t *tag = nullptr);
// The same for a caller that has the file's stat (not following a link).
uint32_t CloudAttributesOfStated(const char *posixPath, uint32_t mode, uint64_t size, uint32_t *tag = nullptr);
// SetFileAttributes' PINNED and UNPINNED bits: sets the pin state of a
// placeholder (neither bit: unspecified). Ordinary files are left alone.
// False with errno set when the state could not be stored.
bool ApplyCloudPinAttributes(const char *posixPath, uint32_t attributes);

// --- Connections --------------------------------------------------------------------

using CfConnectionKey = int64_t;
using CfTransferKey = int64_t;
using CfRequestKey = int64_t;

struct CfProcessInfo {
    uint32_t processId = 0;
    std::u16string imagePath;
    std::u16string commandLine;  // the words joined with blanks
};

// What a callback is about. The strings stay valid while the callback runs.
struct CfCallbackInfo {
    CfConnectionKey connectionKey = 0;
    void *callbackContext = nullptr;
    const char16_t *volumeDosName = nullptr;   // "C:" for a drive root, else ""
    const char16_t *normalizedPath = nullptr;  // the rest: volumeDosName + this is the full path
    CfTransferKey transferKey = 0;
    CfRequestKey requestKey = 0;
    int64_t fileSize = 0;
    const void *fileIdentity = nullptr;
    uint32_t fileIdentityLength = 0;
    const CfProcessInfo *processInfo = nullptr;  // null unless the connection asked for it
};

struct CfFetchDataParameters {
    int64_t requiredFileOffset = 0;
    int64_t requiredLength = 0;
    int64_t optionalFileOffset = 0;
    int64_t optionalLength = 0;
};
inline constexpr uint32_t CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 0x1;
inline constexpr uint32_t CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 0x2;
struct CfCancelParameters {
    uint32_t flags = 0;
    int64_t fileOffset = 0;
    int64_t length = 0;
};
struct CfCallbackParameters {
    CfFetchDataParameters fetchData;  // for CF_CALLBACK_TYPE_FETCH_DATA
    CfCancelParameters cancel;        // for CF_CALLBACK_TYPE_CANCEL_FETCH_DATA
};

using CfCallback = void (*)(const CfCallbackInfo *info, const CfCallbackParameters *parameters);

inline constexpr uint32_t CF_CALLBACK_TYPE_FETCH_DATA = 0;
inline constexpr uint32_t CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2;
inline constexpr uint32_t CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF;

struct CfCallbackRegistration {
    uint32_t type;
    CfCallback callback;
};

inline constexpr uint32_t CF_CONNECT_FLAG_NONE = 0;
inline constexpr uint32_t CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr uint32_t CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;

// Connects a registered sync root (registered path containing or equal to
// root). The table ends with CF_CALLBACK_TYPE_NONE. Not registered:
// CF_E_NOT_A_SYNC_ROOT; connected already (in this process):
// CF_E_ALREADY_CONNECTED. Placeholders under the root that are not fully
// resident are watched from here on.
HRESULT CfConnectSyncRoot(const WinPath &root, const CfCallbackRegistration *table, void *context,
                          uint32_t flags, CfConnectionKey *key);
// Ends the connection: pending fetches fail (their readers get EIO), and the
// call returns once every callback of the connection has returned (a callback
// that disconnects its own connection does not wait for itself). An unknown
// key: E_INVALIDARG.
HRESULT CfDisconnectSyncRoot(CfConnectionKey key);
// Ends the layer's engine, at the end of the program's orderly stop: readers
// still waiting fail (EIO; hydrate calls and test reads with
// CF_E_NOT_CONNECTED), connections still connected end as a disconnection
// does but without waiting for their running callbacks (later transfers fail
// with CF_E_NOT_CONNECTED), the engine thread is joined and the fanotify
// group closed (a kept one goes back to its keeper). What a callback still
// running holds is freed when it returns. Nothing runs for the layer
// afterwards but such callbacks; a later connection starts a new engine.
// (The system's own engine on Windows needs no such call.)
void CfShutdownEngine();
// Says the program's start is over: it has connected every sync root it
// serves. Until then (10 s at most) a read of a registered root that no
// connection serves waits for one; from then on it fails at once (EIO). The
// same is told again to a keeper that replaces one that died. (The system's
// own engine on Windows needs no such call.)
void CfStartIsOver();

inline constexpr uint32_t CF_OPERATION_TYPE_TRANSFER_DATA = 0;
inline constexpr uint32_t CF_OPERATION_TYPE_ACK_DATA = 3;

struct CfOperationInfo {
    uint32_t structSize = sizeof(CfOperationInfo);
    uint32_t type = CF_OPERATION_TYPE_TRANSFER_DATA;
    CfConnectionKey connectionKey = 0;
    CfTransferKey transferKey = 0;
    const void *correlationVector = nullptr;
    const void *syncStatus = nullptr;
    CfRequestKey requestKey = 0;
};
// TRANSFER_DATA flag: the bytes are written but the range does not become
// resident (readers keep waiting, the fetch counts as active); a later
// ACK_DATA of the range makes it resident. A provider that checks a whole
// file before serving it stages its pieces and acknowledges at the end.
inline constexpr uint32_t CF_OPERATION_TRANSFER_DATA_FLAG_STAGE = 0x100;

struct CfOperationParameters {
    uint32_t paramSize = sizeof(CfOperationParameters);
    uint32_t flags = 0;
    int32_t completionStatus = CF_STATUS_SUCCESS;
    const void *buffer = nullptr;  // transfer data; null for a failure
    int64_t offset = 0;
    int64_t length = 0;
};

// TRANSFER_DATA with a success status writes length bytes of buffer at offset
// and marks them resident; a failure status fails the fetches the range
// belongs to (their readers get EIO, hydrate calls CF_E_UNSUCCESSFUL). ACK_DATA
// with success marks the range resident as it is on disk. Failures:
// CF_E_NOT_CONNECTED (connection gone), CF_E_REQUEST_CANCELED (the reader went
// away), CF_E_REQUEST_TIMEOUT (the fetch timed out), E_INVALIDARG (unknown
// transfer, misaligned or out-of-file range, missing buffer).
HRESULT CfExecute(const CfOperationInfo *info, CfOperationParameters *parameters);

// A progress report of a transfer: keeps its fetches alive and is recorded
// (CfRecordedProgress in platform/cloudfilestesting.h: the latest 1000 reports
// of a file, of at most 1000 files).
HRESULT CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey, int64_t total,
                                 int64_t completed);

enum CfSyncProviderStatus : uint32_t {
    CF_PROVIDER_STATUS_DISCONNECTED = 0x0,
    CF_PROVIDER_STATUS_IDLE = 0x1,
    CF_PROVIDER_STATUS_POPULATE_NAMESPACE = 0x2,
    CF_PROVIDER_STATUS_POPULATE_METADATA = 0x4,
    CF_PROVIDER_STATUS_POPULATE_CONTENT = 0x8,
    CF_PROVIDER_STATUS_SYNC_INCREMENTAL = 0x10,
    CF_PROVIDER_STATUS_SYNC_FULL = 0x20,
    CF_PROVIDER_STATUS_CONNECTIVITY_LOST = 0x40,
    CF_PROVIDER_STATUS_CLEAR_FLAGS = 0x80000000,
    CF_PROVIDER_STATUS_TERMINATED = 0xC0000001,
    CF_PROVIDER_STATUS_ERROR = 0xC0000002,
};
HRESULT CfUpdateSyncProviderStatus(CfConnectionKey key, CfSyncProviderStatus status);
HRESULT CfQuerySyncProviderStatus(CfConnectionKey key, CfSyncProviderStatus *status);

enum CfSyncRootInfoClass : uint32_t {
    CF_SYNC_ROOT_INFO_BASIC = 0,
    CF_SYNC_ROOT_INFO_STANDARD = 1,
};
struct CfSyncRootStandardInfo {
    int64_t syncRootFileId;
    uint32_t hydrationPolicyPrimary;
    uint32_t hydrationPolicyModifier;
    uint32_t populationPolicyPrimary;
    uint32_t populationPolicyModifier;
    uint32_t inSyncPolicy;
    uint32_t hardLinkPolicy;
    uint32_t providerStatus;  // CfSyncProviderStatus; DISCONNECTED when not connected here
    char16_t providerName[256];
    char16_t providerVersion[256];
    uint32_t syncRootIdentityLength;
    uint8_t syncRootIdentity[1];  // the registration's context bytes
};
// The registration that holds path, with the provider status of its connection
// in this process. Outside every registered root: CF_E_NOT_UNDER_SYNC_ROOT.
// Buffers as for CfGetPlaceholderInfo.
HRESULT CfGetSyncRootInfoByPath(const WinPath &path, CfSyncRootInfoClass infoClass, void *buffer,
                                uint32_t length, uint32_t *returnedLength);

// --- The group keeper -------------------------------------------------------------------
//
// The fanotify group that holds reads of placeholders dies with the process
// that made it, and the kernel then allows every read it held. The group is
// instead kept by vessix-guard, the keeper service (root's, one for the
// machine, the only piece that needs CAP_SYS_ADMIN): the group never leaves
// it; it passes each user's reads that need a fetch to that user's program
// and, while none serves the file's root, fails reads of content that is not
// resident with EIO (see platform/README.md).

// Serves reads through the keeper listening in folder ("": the service's,
// /run/vessix-guard or $VESSIX_GUARD_DIR). program (the keeper) is started
// when none listens only in a folder named here, and only by a process run
// as root (tests); when no keeper can be had, the layer makes its own group
// as before (it needs the capability itself then). Call before the first
// connection.
void SetCfGroupKeeper(const std::string &program, const std::string &folder = {});
// Whether this process's group came from a keeper that still serves it.
bool CfGroupKept();

// --- Diagnostics -------------------------------------------------------------------------
//
// (What only tests and benchmarks call is in platform/cloudfilestesting.h.)

// Whether real reads raise fetches here (fanotify pre-content events could be
// set up), and why not when they cannot ("" when they can). Probes the process
// once; with a folder, also whether its file system takes the marks.
bool CfReadsIntercepted(std::string *reason = nullptr, const WinPath *folder = nullptr);

// The layer's log lines (severity as the application's: 2 error, 3 warning,
// 4 info). By default they go to standard error.
using CfLogHook = void (*)(int severity, const std::string &text);
void SetCfLogHook(CfLogHook hook);

}  // namespace plat
