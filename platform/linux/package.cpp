// The per-user package store: manifests in one directory, the installed files
// in the directory each manifest names.
//
// A manifest is UTF-8 text, one "key=value" a line after the header line
// "vessix-package 1". It is written to a temporary file and renamed into
// place, so a reader sees the old manifest or the new one, never a part.

#include "platform/package.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace plat {

namespace {

// Installs, finds, activates and removes packages, with the manifest as the record of what is
// installed. Installing copies the files and writes the manifest last; lookups read the manifests
// afresh from the store, without a cache. A process has a package's identity when its executable
// lies in that package's install directory. Removal runs on a thread of its own when asked for by
// a caller, and takes away the manifest first, then the running processes, then the files. Failed
// lookups and installs report through SetLastError, removals through their DeploymentResult.
constexpr char kPkgManifestSuffix[] = ".manifest";
constexpr char kPkgManifestHeader[] = "vessix-package 1";
// HRESULT of a removal whose package is not installed.
constexpr int32_t kPkgNotFoundHResult = static_cast<int32_t>(0x80073CF1);
// How long a removal waits for the processes it ended to be gone.
constexpr int kPkgProcessExitWaitMs = 10000;

// Guards the override and the hook below. Run holds it while it calls the hook, so a hook must not
// call back into functions that take it, such as SetPackageRemovalHook or GetCurrentPackage.
std::mutex gPackageHookMutex;
std::string gPackageSelfOverride;
std::function<PackageRemovalFault(const std::u16string &)> gPackageRemovalHook;

std::u16string PkgWide(const std::string &text)
{
    return Utf8ToUtf16Lenient(text);
}

// A text that can stand on one manifest line.
bool PkgLineSafe(const std::string &text)
{
    // A line break inside a value would start a new line, which PkgDecode could read as another
    // key.
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

// A full name becomes a file name in the store: nothing that could leave it.
bool PkgNameUsable(const std::u16string &name, size_t maxLength)
{
    if (name.empty() || name.size() > maxLength || name == u"." || name == u"..")
        return false;
    // Refusing control characters also keeps the name on one manifest line, so names checked here
    // need no PkgLineSafe.
    return std::none_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20 || c == u'/' || c == u'\\'; });
}

// A relative path without "." or ".." components.
bool PkgRelativePathUsable(const std::string &path)
{
    if (path.empty() || path[0] == '/' || !PkgLineSafe(path))
        return false;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    // For bin/ getline gives no empty last part, so a trailing slash needs its own test; a//b is
    // caught in the loop.
    return path.back() != '/';
}

std::string PkgVersionText(const PackageVersion &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

std::string PkgManifestPath(const std::string &store, const std::u16string &fullName)
{
    return store + "/" + Narrow(fullName) + kPkgManifestSuffix;
}

// Values are written unescaped, so they must have been checked for line breaks before, as
// InstallPackage does.
std::string PkgEncode(const Package &p)
{
    std::string out = std::string(kPkgManifestHeader) + "\n";
    out += "name=" + Narrow(p.name) + "\n";
    out += "publisher=" + Narrow(p.publisher) + "\n";
    out += "version=" + PkgVersionText(p.version) + "\n";
    out += "familyName=" + Narrow(p.familyName) + "\n";
    out += "fullName=" + Narrow(p.fullName) + "\n";
    out += std::string("bundle=") + (p.isBundle ? "1" : "0") + "\n";
    out += "installDir=" + p.installDir + "\n";
    out += "executable=" + p.executable + "\n";
    return out;
}

// Fills p as it goes, so p is to be used only when the result is true. Unknown keys and lines
// without an equals sign are skipped, and a key given twice keeps its last value.
bool PkgDecode(const std::string &text, Package &p)
{
    std::stringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kPkgManifestHeader)
        return false;
    bool haveVersion = false;
    while (std::getline(lines, line)) {
        // Split at the first equals sign: publisher=CN=Example gives the value CN=Example.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "name")
            p.name = PkgWide(value);
        else if (key == "publisher")
            p.publisher = PkgWide(value);
        else if (key == "version")
            haveVersion = ParsePackageVersion(value, p.version);
        else if (key == "familyName")
            p.familyName = PkgWide(value);
        else if (key == "fullName")
            p.fullName = PkgWide(value);
        else if (key == "bundle")
            p.isBundle = value == "1";
        else if (key == "installDir")
            p.installDir = value;
        else if (key == "executable")
            p.executable = value;
    }
    // An install directory of "/" (or a relative one) would make removal
    // delete far more than the package.
    return haveVersion && !p.name.empty() && PkgNameUsable(p.fullName, PACKAGE_FULL_NAME_MAX_LENGTH) &&
           PkgNameUsable(p.familyName, PACKAGE_FAMILY_NAME_MAX_LENGTH) && p.installDir.size() > 1 &&
           p.installDir[0] == '/' && PkgRelativePathUsable(p.executable);
}

// Decodes into a local package, so out keeps its old contents on failure. No last error is set;
// that is left to the caller.
bool PkgReadManifest(const std::string &path, Package &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    Package p;
    if (!PkgDecode(buffer.str(), p))
        return false;
    out = std::move(p);
    return true;
}

bool PkgWriteManifest(const std::string &store, const Package &p)
{
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) {
        SetLastErrorFromErrno(ec.value());
        return false;
    }
    chmod(store.c_str(), 0700);
    const std::string target = PkgManifestPath(store, p.fullName);
    // The temporary file lies in the store itself, so the rename stays on one file system and
    // replaces the target in one step. Its name ends in a dot and six characters, so
    // FindPackagesForUser passes over it.
    std::string temp = target + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    const std::string text = PkgEncode(p);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(temp.c_str());
            SetLastErrorFromErrno(err);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that the final name is not given to contents still waiting to
    // be written.
    fsync(fd);
    close(fd);
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// The executable of a process, as /proc shows it ("" when unreadable).
std::string PkgProcessExecutable(int pid)
{
    // Pid 0 means this process. The override applies to it alone: this process's own pid number
    // takes the /proc path.
    if (pid == 0) {
        std::lock_guard<std::mutex> lock(gPackageHookMutex);
        if (!gPackageSelfOverride.empty())
            return gPackageSelfOverride;
    }
    const std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminating NUL, so the length comes from its result.
    std::string exe(buffer, static_cast<size_t>(n));
    // A program file replaced or deleted while it runs still names its old place.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// Strictly below dir, on whole components: /opt/app/run is inside /opt/app, while /opt/app2/run
// and /opt/app itself are not. dir must have no trailing slash, or the character tested would be
// the one after it.
bool PkgInside(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The packages come sorted by full name, so if install directories nest, the first name wins.
bool PkgOfExecutable(const std::string &exe, Package &out)
{
    std::vector<Package> all;
    if (!FindPackagesForUser(PACKAGE_TYPES_MAIN | PACKAGE_TYPES_BUNDLE, all))
        return false;
    for (Package &p : all) {
        if (PkgInside(exe, p.installDir)) {
            out = std::move(p);
            return true;
        }
    }
    SetLastError(APPMODEL_ERROR_NO_PACKAGE);
    return false;
}

// Ends every other process whose executable lies in dir and waits (bounded)
// for them to be gone.
void PkgEndProcessesIn(const std::string &dir)
{
    DIR *d = opendir("/proc");
    if (!d)
        return;
    const int self = getpid();
    std::vector<int> pidfds;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // An entry that is not a whole number, such as self, leaves *end set. This process is
        // passed over, so a removal started from inside the package can carry on.
        if (pid <= 0 || *end || pid == self)
            continue;
        // Only our own processes: a package belongs to one user.
        struct stat owner;
        if (stat(("/proc/" + std::string(e->d_name)).c_str(), &owner) != 0 || owner.st_uid != geteuid())
            continue;
        if (!PkgInside(PkgProcessExecutable(static_cast<int>(pid)), dir))
            continue;
        // These processes need not be children of this one, which rules out waitpid; a pidfd
        // becomes readable once its process has ended.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidfd < 0)
            continue;
        if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
            pidfds.push_back(pidfd);
        else
            close(pidfd);
    }
    closedir(d);
    // One deadline serves them all: if the first process takes 4 s, 6 s are left for the rest.
    // Once it has passed, the others are polled with a timeout of 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPkgProcessExitWaitMs);
    for (int pidfd : pidfds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) < 0 && errno == EINTR) {
        }
        close(pidfd);
    }
}

// The removal itself, on the calling thread.
DeploymentResult PkgRemoveNow(const std::u16string &fullName)
{
    DeploymentResult result;
    Package p;
    if (!FindPackage(fullName, p)) {
        result.extendedErrorCode = kPkgNotFoundHResult;
        result.errorText = u"The package " + fullName + u" is not installed.";
        return result;
    }
    const std::string manifest = PkgManifestPath(PackageStoreDirectory(), fullName);
    // With the manifest gone, lookups no longer find the package while its processes end and its
    // files are deleted. ENOENT means the manifest went after it was read above, and the removal
    // continues.
    if (unlink(manifest.c_str()) != 0 && errno != ENOENT) {
        const uint32_t code = Win32FromErrno(errno);
        result.extendedErrorCode = HResultFromWin32(code);
        std::u16string text;
        FormatSystemMessage(code, true, text);
        result.errorText = text;
        return result;
    }
    // Comes before the deletion, so that programs of the package are not left running from, or
    // writing to, a directory being deleted.
    PkgEndProcessesIn(p.installDir);
    std::error_code ec;
    std::filesystem::remove_all(p.installDir, ec);
    if (ec) {
        const uint32_t code = Win32FromErrno(ec.value());
        result.extendedErrorCode = HResultFromWin32(code);
        std::u16string text;
        FormatSystemMessage(code, true, text);
        result.errorText = text;
    }
    return result;
}

// One removal, shared by the worker thread in Run and the caller. The status leaves Started once,
// under mutex_, together with the result; the handler is called outside the lock, so it may call
// Status or Result. A handler set before that moment is taken by Run, one set later is called at
// once by SetCompleted on the thread that sets it.
class PkgRemovalOperation : public PackageRemoval, public std::enable_shared_from_this<PkgRemovalOperation> {
public:
    AsyncStatus Status() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

    void SetCompleted(std::function<void(AsyncStatus)> handler) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (status_ == AsyncStatus::Started) {
            // Replaces a handler set earlier, which is then not called.
            handler_ = std::move(handler);
            return;
        }
        const AsyncStatus status = status_;
        lock.unlock();
        if (handler)
            handler(status);
    }

    // Takes effect only in a stalled operation; a real removal does not look at cancelled_ and
    // runs to its end.
    void Cancel() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        wake_.notify_all();
    }

    DeploymentResult Result() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }

    // A fault from the hook takes the place of the real removal: stall waits for Cancel, and a
    // negative errorCode fails with the given text. Any other fault value lets the removal go
    // ahead.
    void Run(std::u16string fullName)
    {
        PackageRemovalFault fault;
        {
            std::lock_guard<std::mutex> lock(gPackageHookMutex);
            if (gPackageRemovalHook)
                fault = gPackageRemovalHook(fullName);
        }
        DeploymentResult result;
        AsyncStatus status = AsyncStatus::Completed;
        if (fault.stall) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate makes a Cancel that came before the wait count as well.
            wake_.wait(lock, [this] { return cancelled_; });
            status = AsyncStatus::Canceled;
        } else if (fault.errorCode < 0) {
            result.extendedErrorCode = fault.errorCode;
            result.errorText = fault.errorText;
            status = AsyncStatus::Error;
        } else {
            result = PkgRemoveNow(fullName);
            // Failure HRESULTs have their top bit set, so they are negative as int32_t.
            if (result.extendedErrorCode < 0)
                status = AsyncStatus::Error;
        }
        std::function<void(AsyncStatus)> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Status and handler change under one lock, so SetCompleted cannot store a handler
            // after Run has looked for one.
            result_ = std::move(result);
            status_ = status;
            handler = std::move(handler_);
        }
        if (handler)
            handler(status);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    AsyncStatus status_ = AsyncStatus::Started;
    bool cancelled_ = false;
    DeploymentResult result_;
    std::function<void(AsyncStatus)> handler_;
};

}  // namespace

// The variables are read anew at each call, and a value that is empty or not absolute counts as
// unset.
std::string PackageStoreDirectory()
{
    const char *dir = std::getenv("VESSIX_PACKAGE_DIR");
    if (dir && dir[0] == '/')
        return dir;
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data) + "/vessix/packages";
    const char *home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/share/vessix/packages";
}

// Turns a publisher into 13 characters. Each UTF-16 unit is mixed into a 64-bit hash low byte
// first, whatever the machine's byte order, and the hash is written five bits at a time from its
// low end: twelve characters take 60 bits, the last one the remaining 4. The id is part of stored
// family and full names, so a change here would no longer match installed packages.
std::u16string PackagePublisherId(const std::u16string &publisher)
{
    uint64_t hash = 14695981039346656037ull;
    for (char16_t unit : publisher) {
        for (int shift : {0, 8}) {
            hash ^= static_cast<uint8_t>(unit >> shift);
            hash *= 1099511628211ull;
        }
    }
    static constexpr char alphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    std::u16string id;
    for (int i = 0; i < 13; ++i) {
        id += static_cast<char16_t>(alphabet[hash & 31]);
        hash >>= 5;
    }
    return id;
}

std::u16string MakePackageFamilyName(const std::u16string &name, const std::u16string &publisher)
{
    return name + u"_" + PackagePublisherId(publisher);
}

std::u16string MakePackageFullName(const std::u16string &name, const PackageVersion &version,
                                   const std::u16string &publisher)
{
    return name + u"_" + PkgWide(PkgVersionText(version)) + u"_x64__" + PackagePublisherId(publisher);
}

bool ParsePackageVersion(const std::string &text, PackageVersion &out)
{
    uint16_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        const size_t start = pos;
        uint32_t value = 0;
        // Five digits at most, so value cannot overflow before the range test; a sixth digit is
        // refused where a dot or the end is expected.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 5) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 65535)
            return false;
        parts[i] = static_cast<uint16_t>(value);
    }
    if (pos != text.size())
        return false;
    out = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

bool FindPackagesForUser(uint32_t typeMask, std::vector<Package> &out)
{
    out.clear();
    const std::string store = PackageStoreDirectory();
    DIR *d = opendir(store.c_str());
    if (!d) {
        // No store directory yet means no packages, which is a success with an empty list.
        if (errno == ENOENT)
            return true;
        SetLastErrorFromErrno();
        return false;
    }
    const size_t suffixLength = std::strlen(kPkgManifestSuffix);
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // A nonzero compare means the suffix differs; the size test also drops a file named only
        // .manifest.
        if (name.size() <= suffixLength || name.compare(name.size() - suffixLength, suffixLength, kPkgManifestSuffix))
            continue;
        Package p;
        if (!PkgReadManifest(store + "/" + name, p))
            continue;
        // The file name is the key: a manifest copied under another name is not
        // the package it describes.
        if (Narrow(p.fullName) + kPkgManifestSuffix != name)
            continue;
        const uint32_t type = p.isBundle ? PACKAGE_TYPES_BUNDLE : PACKAGE_TYPES_MAIN;
        if (typeMask & type)
            out.push_back(std::move(p));
    }
    closedir(d);
    // readdir promises no order, so sorting keeps the list, and the first match taken from it,
    // stable between calls.
    std::sort(out.begin(), out.end(), [](const Package &a, const Package &b) { return a.fullName < b.fullName; });
    return true;
}

bool FindPackage(const std::u16string &fullName, Package &out)
{
    // Checked before a path is built from it, so a name with a slash cannot lead outside the
    // store.
    if (!PkgNameUsable(fullName, PACKAGE_FULL_NAME_MAX_LENGTH)) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    Package p;
    if (!PkgReadManifest(PkgManifestPath(PackageStoreDirectory(), fullName), p) || p.fullName != fullName) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    out = std::move(p);
    return true;
}

bool GetPackageOfProcess(int pid, Package &out)
{
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string exe = PkgProcessExecutable(pid);
    if (exe.empty()) {
        // Signal 0 only tests whether the process exists: a missing one is an invalid parameter,
        // while one whose executable cannot be read counts as having no package.
        SetLastError(kill(pid, 0) != 0 && errno == ESRCH ? ERROR_INVALID_PARAMETER : APPMODEL_ERROR_NO_PACKAGE);
        return false;
    }
    return PkgOfExecutable(exe, out);
}

bool GetCurrentPackage(Package &out)
{
    const std::string exe = PkgProcessExecutable(0);
    if (exe.empty()) {
        SetLastError(APPMODEL_ERROR_NO_PACKAGE);
        return false;
    }
    return PkgOfExecutable(exe, out);
}

bool HasPackageIdentity()
{
    Package p;
    return GetCurrentPackage(p);
}

// An empty path brings back the real executable.
void SetCurrentExecutableForTest(const std::string &path)
{
    std::lock_guard<std::mutex> lock(gPackageHookMutex);
    gPackageSelfOverride = path;
}

bool GetPackageFamilyNameOfProcess(int pid, std::u16string &out)
{
    Package p;
    if (!GetPackageOfProcess(pid, p))
        return false;
    out = p.familyName;
    return true;
}

bool GetCurrentPackageFamilyName(std::u16string &out)
{
    Package p;
    if (!GetCurrentPackage(p))
        return false;
    out = p.familyName;
    return true;
}

// Empty names and an empty install directory are filled in on the local copy. With replace, each
// installed package of the same full or family name is removed first; without it, the same full
// name is refused, but another version of the family stays beside the new one.
bool InstallPackage(Package package, const std::string &sourceDir, bool replace)
{
    if (package.familyName.empty())
        package.familyName = MakePackageFamilyName(package.name, package.publisher);
    if (package.fullName.empty())
        package.fullName = MakePackageFullName(package.name, package.version, package.publisher);
    const std::string store = PackageStoreDirectory();
    if (package.installDir.empty())
        package.installDir = store + "/" + Narrow(package.fullName);
    if (package.name.empty() || !PkgNameUsable(package.fullName, PACKAGE_FULL_NAME_MAX_LENGTH) ||
        !PkgNameUsable(package.familyName, PACKAGE_FAMILY_NAME_MAX_LENGTH) ||
        !PkgLineSafe(Narrow(package.name)) || !PkgLineSafe(Narrow(package.publisher)) ||
        !PkgRelativePathUsable(package.executable) || package.installDir[0] != '/' || package.installDir.size() < 2 ||
        !PkgLineSafe(package.installDir)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(sourceDir, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }

    std::vector<Package> installed;
    if (!FindPackagesForUser(PACKAGE_TYPES_MAIN | PACKAGE_TYPES_BUNDLE, installed))
        return false;
    for (const Package &p : installed) {
        if (p.fullName != package.fullName && p.familyName != package.familyName)
            continue;
        if (!replace && p.fullName == package.fullName) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        if (replace) {
            // Done before the copy, since the old package may use the same install directory and
            // its removal would take the new files with it.
            const DeploymentResult removed = PkgRemoveNow(p.fullName);
            if (removed.extendedErrorCode < 0) {
                // The low 16 bits of such an HRESULT hold the Win32 code: 0x80073CF1 gives 0x3CF1.
                SetLastError(static_cast<uint32_t>(removed.extendedErrorCode) & 0xFFFF);
                return false;
            }
        }
    }

    // ec decides rather than the return value, which is false for a directory that exists already.
    std::filesystem::create_directories(package.installDir, ec);
    if (!ec)
        std::filesystem::copy(sourceDir, package.installDir,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
                                  std::filesystem::copy_options::overwrite_existing,
                              ec);
    if (ec) {
        SetLastErrorFromErrno(ec.value());
        return false;
    }
    // Identity is decided by path prefix, so the directory is kept in its
    // canonical form.
    package.installDir = std::filesystem::canonical(package.installDir, ec).string();
    if (ec) {
        SetLastErrorFromErrno(ec.value());
        return false;
    }
    struct stat st;
    const std::string program = package.installDir + "/" + package.executable;
    // stat follows links, so a link to a regular file passes; a directory or a missing program
    // fails.
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::filesystem::remove_all(package.installDir, ec);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // Written last, so lookups find the package only once its files are in place.
    return PkgWriteManifest(store, package);
}

std::shared_ptr<PackageRemoval> RemovePackageAsync(const std::u16string &fullName)
{
    auto operation = std::make_shared<PkgRemovalOperation>();
    // The lambda's copy of the pointer keeps the operation alive if the caller lets go of the
    // returned one.
    std::thread([operation, fullName] { operation->Run(fullName); }).detach();
    return operation;
}

void SetPackageRemovalHook(std::function<PackageRemovalFault(const std::u16string &fullName)> hook)
{
    std::lock_guard<std::mutex> lock(gPackageHookMutex);
    gPackageRemovalHook = std::move(hook);
}

bool ActivatePackage(const std::u16string &fullName, const std::vector<std::string> &arguments, int *pid)
{
    Package p;
    if (!FindPackage(fullName, p))
        return false;
    SpawnOptions options;
    options.argv.push_back(p.installDir + "/" + p.executable);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.detached = true;
    ProcessHandle child;
    if (!SpawnProcess(options, child))
        return false;
    // Read before child is moved into the thread below.
    if (pid)
        *pid = child.Pid();
    // Reaped in the background, as the system would; the caller keeps no handle.
    std::thread([child = std::move(child)]() mutable {
        child.Wait(INFINITE);
        child.Close();
    }).detach();
    return true;
}

}  // namespace plat
