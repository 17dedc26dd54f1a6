// File routines written once on FileSys: they use only the virtual operations,
// so they work for every file class. Lock files, temporary names, copy and
// compare, permission changes that fall back to a copy, content digests, and
// whole-file and line reads.

#include "lib/sys/filesysroutines.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/support/datetime.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/random.h"
#include "lib/support/tunables.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"
#include "platform/dirs.h"
#include "platform/path.h"
#include "platform/thread.h"

// --- Temporary names ---------------------------------------------------------

namespace {

// What a thread's temporary names are made of: the process and thread ids
// and a counter stepped by a random amount. The thread id and the random
// sequence are read from the system once per thread, not for every name; a
// changed process id (a forked child, whose thread would otherwise go on
// with the parent's sequence) reads them again.
struct TempNameState {
    int processId = 0;
    int threadId = 0;
    uint64_t random = 0;
    int counter = 0;
    // "t<process>t<thread>t", the part of every name that stays.
    char prefix[TempNameSize] = {};
    int prefixLength = 0;

    void Refresh(int pid)
    {
        processId = pid;
        threadId = static_cast<int>(plat::CurrentThreadId());
        random = (static_cast<uint64_t>(RandomInRange(0, 0xFFFFFFFFu)) << 32) | RandomInRange(0, 0xFFFFFFFFu);
        random |= 1;  // xorshift never leaves 0
        prefixLength = std::snprintf(prefix, sizeof prefix, "t%dt%dt", processId, threadId);
    }

    // A step of 1 to 100.
    int Step()
    {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return 1 + static_cast<int>((random >> 11) % 100);
    }
};

thread_local TempNameState tempNames;

} // namespace

int MakeTempName(char *buffer)
{
    TempNameState &t = tempNames;
    const int pid = static_cast<int>(plat::CurrentProcessId());
    if (t.processId != pid)
        t.Refresh(pid);
    const int maxTmp = Tunables::Get(TUNE_FILESYS_MAXTMP);
    t.counter = static_cast<int>((static_cast<int64_t>(t.counter) + t.Step()) % maxTmp);
    // The prefix, the counter's digits and ".tmp", as "t%dt%dt%d.tmp" would
    // print them (the counter is never negative).
    char digits[12];
    int n = 0;
    for (unsigned value = static_cast<unsigned>(t.counter); n == 0 || value; value /= 10)
        digits[n++] = static_cast<char>('0' + value % 10);
    static constexpr char kSuffix[] = ".tmp";
    if (t.prefixLength + n + static_cast<int>(sizeof kSuffix) > TempNameSize)
        return std::snprintf(buffer, TempNameSize, "t%dt%dt%d.tmp", t.processId, t.threadId, t.counter);
    int length = t.prefixLength;
    std::memcpy(buffer, t.prefix, static_cast<size_t>(length));
    while (n)
        buffer[length++] = digits[--n];
    std::memcpy(buffer + length, kSuffix, sizeof kSuffix);
    return length + static_cast<int>(sizeof kSuffix) - 1;
}

bool IsWritablePermission(const char *text)
{
    return text && std::strcmp(text, "rw") == 0;
}

namespace {

// Joins a temporary name to directory with the separator the directory is
// written with (its first one): a POSIX-form directory, as TEMP and the
// folders of the file layer are here, gets '/', a Windows-form one '\', so
// the name never mixes the two. A directory without a separator gets this
// platform's, '/'.
void JoinTempName(PathNT &joined, const StrPtr &directory, const StrPtr &name)
{
    joined.SetFromRoot(directory, name);
    const char *text = directory.Text();
    const char *first = text;
    const char *end = text + directory.Length();
    while (first < end && *first != '/' && *first != '\\')
        ++first;
    const char separator = first < end ? *first : '/';
    // SetFromRoot put '\\' between the two unless the directory ended in a
    // separator; the name itself holds none.
    const int between = directory.Length();
    if (separator == '/' && joined.Length() > between && joined.Text()[between] == '\\')
        joined.Text()[between] = '/';
}

// Tries up to tries names in directory; the last one stands when all are taken.
void ChooseTempName(FileSys *file, const StrPtr &directory, int tries)
{
    PathNT joined;
    joined.SetCharSet(file->pathCharSet);
    for (int i = 0; i < tries; ++i) {
        char name[TempNameSize];
        const int length = MakeTempName(name);
        JoinTempName(joined, directory, StrPtr(name, length));
        file->SetPath(joined);
        if (!(file->Stat() & (FSF_EXISTS | FSF_SYMLINK)))
            return;
    }
}

} // namespace

void FileSys::MakeTempNameInTempDir()
{
    EnvironmentStore env;
    env.SetCharSet(pathCharSet);
    StrBuf directory;
    if (const char *temp = env.Get("TEMP")) {
        directory.Set(temp);
    } else if (const char *tmp = env.Get("TMP")) {
        directory.Set(tmp);
    } else {
        // Windows always has TEMP; here the platform's temporary directory
        // stands in for it rather than the working directory.
        plat::WinPath temp;
        std::string utf8;
        if (plat::GetTempPath(temp) && temp.ToUtf8(utf8))
            directory.Set(utf8.c_str());
        else
            directory.Set(".");
    }
    ChooseTempName(this, directory, 10);
}

void FileSys::MakeTempBeside(const char *nearPath)
{
    PathNT parent;
    parent.SetCharSet(pathCharSet);
    parent.Set(nearPath ? nearPath : "");
    parent.ToParent();
    const StrBuf directory(parent);
    ChooseTempName(this, directory, Tunables::Get(TUNE_FILESYS_MAKETMP));
}

void FileSys::NameTempBeside(const char *nearPath)
{
    PathNT parent;
    parent.SetCharSet(pathCharSet);
    parent.Set(nearPath ? nearPath : "");
    parent.ToParent();
    char name[TempNameSize];
    const int length = MakeTempName(name);
    PathNT joined;
    joined.SetCharSet(pathCharSet);
    JoinTempName(joined, parent, StrPtr(name, length));
    SetPath(joined);
    ownTempName = true;
}

// --- Plain helpers -------------------------------------------------------------

int FileSys::BufferSize()
{
    return Tunables::Get(TUNE_FILESYS_BUFSIZE);
}

bool FileSys::PathExists(const char *existsPath)
{
    if (!existsPath)
        return false;
    std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
    if (!file)
        return false;
    file->SetPath(StrPtr(existsPath));
    return (file->Stat() & FSF_EXISTS) != 0;
}

// --- The lock file -------------------------------------------------------------

namespace {

FileLockClock realLockClock;
FileLockClock *lockClock = &realLockClock;

} // namespace

int64_t FileLockClock::Now()
{
    return DateTime::Now();
}

void FileLockClock::Pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

FileLockClock *FileLockClock::Get()
{
    return lockClock;
}

void FileLockClock::Set(FileLockClock *clock)
{
    lockClock = clock ? clock : &realLockClock;
}

FileSys *FileSys::CreateLock(Error *e)
{
    std::unique_ptr<FileSys> lock(FileSys::Create(FST_BINARY | FST_M_EXCL));
    if (!lock)
        return nullptr;
    StrBuf lockPath(path);
    lockPath.Append(".lck");
    lock->SetPath(lockPath);

    FileLockClock *clock = FileLockClock::Get();
    const int delay = Tunables::Get(TUNE_FILESYS_LOCKDELAY);
    for (int rounds = Tunables::Get(TUNE_FILESYS_LOCKTRY) - 1; rounds > 0; --rounds) {
        const int64_t stamp = lock->StatModeTime();
        if (stamp > 0) {
            if (clock->Now() - stamp > delay) {
                // Left behind by a process that ended without removing it.
                Error unlinkError;
                lock->Unlink(&unlinkError);
                if (unlinkError.GetSeverity() > E_INFO) {
                    e->Merge(unlinkError);
                    return nullptr;
                }
            } else {
                clock->Pause(1000);
            }
            continue;
        }

        Error openError;
        lock->Open(FOM_WRITE, &openError);
        if (openError.GetSeverity() <= E_INFO) {
            lock->SetDeleteOnClose();
            return lock.release();
        }
        if (lock->OpenFailedExistsOrDenied()) {
            // Another process made it between the stat and the open.
            clock->Pause(1000);
            continue;
        }
        StrBuf message;
        openError.Fmt(&message);
        e->Set(MsgSupp::LockUnrecoverable) << lockPath << message;
        return nullptr;
    }
    e->Set(MsgSupp::LockTooMany) << lockPath;
    return nullptr;
}

// --- Copy and compare ----------------------------------------------------------

void FileSys::CopyTo(FileSys *target, int newPerms, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return;
    target->perms = newPerms;
    target->Open(FOM_WRITE, e);
    if (e->Test()) {
        Error closeError;
        Close(&closeError);
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(BufferSize()));
    for (;;) {
        const int n = Read(buffer.data(), static_cast<int>(buffer.size()), e);
        if (n <= 0 || e->Test())
            break;
        target->Write(buffer.data(), n, e);
        if (e->Test())
            break;
    }
    Close(e);
    target->Close(e);
    target->Chmod(newPerms, e);
}

int FileSys::CompareContent(FileSys *other, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return 0;
    other->Open(FOM_READ, e);
    if (e->Test()) {
        Error closeError;
        Close(&closeError);
        return 0;
    }
    const size_t size = static_cast<size_t>(BufferSize());
    std::vector<char> mine(size);
    std::vector<char> theirs(size);
    bool differ = false;
    for (;;) {
        const int a = Read(mine.data(), static_cast<int>(size), e);
        if (e->Test())
            break;
        const int b = other->Read(theirs.data(), static_cast<int>(size), e);
        if (e->Test())
            break;
        if (a != b || (a > 0 && std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(a)) != 0)) {
            differ = true;
            break;
        }
        if (a <= 0)
            break;
    }
    Close(e);
    other->Close(e);
    return differ ? 1 : 0;
}

void FileSys::ChmodOrCopy(int newPerms, Error *e)
{
    Chmod(newPerms, e);
    if (!e->Test())
        return;

    Error copyError;
    std::unique_ptr<FileSys> copy(FileSys::Create(type));
    if (!copy)
        return;
    copy->SetDeleteOnClose();
    copy->MakeTempBeside(path.Text());

    Open(FOM_READ, &copyError);
    if (!copyError.Test()) {
        copy->perms = newPerms;
        copy->Open(FOM_WRITE, &copyError);
        if (copyError.Test()) {
            Error closeError;
            Close(&closeError);
        } else {
            std::vector<char> buffer(static_cast<size_t>(BufferSize()));
            for (;;) {
                const int n = Read(buffer.data(), static_cast<int>(buffer.size()), &copyError);
                if (n <= 0 || copyError.Test())
                    break;
                copy->Write(buffer.data(), n, &copyError);
                if (copyError.Test())
                    break;
            }
            Close(&copyError);
            copy->Close(&copyError);
            copy->Chmod(newPerms, &copyError);
            if (!copyError.Test())
                copy->Rename(this, &copyError);
        }
    }
    // Deleting the copy removes the temporary file unless it was renamed.
    copy.reset();
    if (!copyError.Test())
        e->Clear();
}

// --- Digests -------------------------------------------------------------------

int64_t FileSys::ReadAllDigest(StrBuf *out, Error *e)
{
    MD5 md5;
    int64_t count = 0;
    Open(FOM_READ, e);
    if (!e->Test()) {
        std::vector<char> buffer(static_cast<size_t>(BufferSize()));
        for (;;) {
            const int n = Read(buffer.data(), static_cast<int>(buffer.size()), e);
            if (n <= 0 || e->Test())
                break;
            if (out)
                md5.Update(buffer.data(), n);
            count += n;
        }
    }
    Close(e);
    if (out)
        md5.Final(*out, e);
    return count;
}

namespace {

// The blob form's prefix: "blob ", the size in decimal and a NUL.
StrBuf BlobPrefix(int64_t size)
{
    StrBuf prefix;
    prefix.Append("blob ");
    prefix.AppendInt(size);
    prefix.AppendBytes("", 1);
    return prefix;
}

// Reads the whole file in blocks of the file buffer size (as the MD5 digest
// does), handing each to consume.
template <class Consume>
void ReadBlocks(FileSys *file, Error *e, Consume consume)
{
    file->Open(FOM_READ, e);
    if (e->Test())
        return;
    std::vector<char> buffer(static_cast<size_t>(file->BufferSize()));
    for (;;) {
        const int n = file->Read(buffer.data(), static_cast<int>(buffer.size()), e);
        if (n <= 0 || e->Test())
            break;
        consume(buffer.data(), n);
    }
    file->Close(e);
}

template <class Sha>
void FinishHex(Sha &sha, StrBuf &out, Error *e)
{
    unsigned char digest[Sha::Size];
    if (!e->Test() && sha.Final(digest, e))
        Sha::ToHex(digest, out);
}

} // namespace

void FileSys::Digest(int kind, StrBuf &out, Error *e)
{
    switch (kind) {
    case 1:
        ReadAllDigest(&out, e);
        return;

    case 2: {
        // First pass: the size. A symbolic link's content is its target text,
        // kept from this pass.
        const bool link = type == FST_SYMLINK;
        StrBuf linkText;
        int64_t size = 0;
        ReadBlocks(this, e, [&](const char *data, int n) {
            if (link)
                linkText.Append(data, n);
            size += n;
        });
        if (e->Test())
            return;
        Sha1Digest sha;
        if (link) {
            if (size > 0 && linkText[linkText.Length() - 1] == '\n')
                --size;
            sha.Update(BlobPrefix(size));
            sha.Update(StrPtr(linkText.Text(), static_cast<int>(size)));
        } else {
            sha.Update(BlobPrefix(size));
            ReadBlocks(this, e, [&](const char *data, int n) { sha.Update(StrPtr(data, n)); });
        }
        FinishHex(sha, out, e);
        return;
    }

    case 3: {
        Sha1Digest sha;
        sha.Update(BlobPrefix(GetSize()));
        ReadBlocks(this, e, [&](const char *data, int n) { sha.Update(StrPtr(data, n)); });
        FinishHex(sha, out, e);
        return;
    }

    case 4: {
        Sha256Digest sha;
        ReadBlocks(this, e, [&](const char *data, int n) { sha.Update(StrPtr(data, n)); });
        FinishHex(sha, out, e);
        return;
    }

    default:
        return;
    }
}

// --- Lines and whole files -------------------------------------------------------

int FileSys::ReadLine(StrBuf *line, Error *e)
{
    line->Clear();
    const int limit = BufferSize();
    bool any = false;
    bool endedWithNewline = false;
    while (line->Length() < limit) {
        char c;
        if (Read(&c, 1, e) != 1)
            break;
        any = true;
        if (c == '\n') {
            endedWithNewline = true;
            break;
        }
        line->Append(&c, 1);
    }
    line->Terminate();
    if (!any)
        return 0;
    return endedWithNewline ? 1 : -1;
}

void FileSys::ReadAll(StrBuf *out, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return;
    out->Clear();
    const int block = BufferSize();
    for (;;) {
        const int had = out->Length();
        char *at = out->Alloc(block);
        const int n = Read(at, block, e);
        out->SetLength(had + (n > 0 ? n : 0));
        if (n <= 0 || e->Test())
            break;
    }
    out->Terminate();
    // The file is closed after a failed read too; the read's error stays.
    Error closeError;
    Close(e->Test() ? &closeError : e);
}

void FileSys::WriteAll(const StrPtr &text, Error *e)
{
    Open(FOM_WRITE, e);
    if (e->Test())
        return;
    Write(text.Text(), text.Length(), e);
    if (!e->Test())
        Close(e);
}
