// The data fork and its AppleDouble companion as one AppleSingle stream.

#include "lib/sys/fileioapple.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/sys/applefork.h"
#include "lib/sys/pathsys.h"

// Splits one AppleSingle stream over two files and joins them again. On a write, Open only sets up
// the handlers, Write feeds the splitter, and Close writes what the combiner gathered into the
// companion. On a read, Open pulls both files into the combiner, and Read then serves from there.
// The path must be set before Open, since both inner files take their names from it. Stat, time,
// permission and removal calls go to the pair.
FileIOApple::FileIOApple()
    : split(new AppleForkSplit), combine(new AppleForkCombine), dataFork(nullptr),
      dataFile(FileSys::Create(FST_BINARY)), companion(FileSys::Create(FST_BINARY))
{
}

FileIOApple::~FileIOApple()
{
    // Runs before the deletes because closing a write still uses the splitter, the combiner and
    // both files.
    Cleanup();
    delete split;
    delete combine;
    delete dataFork;
    delete dataFile;
    delete companion;
}

void FileIOApple::Restart()
{
    delete split;
    delete combine;
    delete dataFork;
    split = new AppleForkSplit;
    combine = new AppleForkCombine;
    dataFork = nullptr;
}

void FileIOApple::SetPath(const StrPtr &newPath)
{
    FileIO::SetPath(newPath);
    dataFile->pathCharSet = pathCharSet;
    companion->pathCharSet = pathCharSet;
    dataFile->SetPath(newPath);

    // "C:/ws/a.txt" gives the companion "C:/ws/%a.txt"; a bare "a.txt" has no parent and gives
    // "%a.txt".
    PathNT parent;
    parent.SetCharSet(pathCharSet);
    parent.Set(newPath);
    StrBuf name;
    StrBuf companionName("%");
    if (parent.ToParent(&name) && parent.Length()) {
        companionName.Append(&name);
        PathNT joined;
        joined.SetCharSet(pathCharSet);
        joined.SetFromRoot(parent, companionName);
        companion->SetPath(joined);
    } else {
        companionName.Append(&newPath);
        companion->SetPath(companionName);
    }
}

void FileIOApple::Open(FileOpenMode openMode, Error *e)
{
    mode = openMode;
    if (openMode != FOM_READ && openMode != FOM_WRITE)
        return;
    Restart();

    if (openMode == FOM_WRITE) {
        // The data file gets its perms and time before any content; the companion gets its perms
        // in Close.
        dataFile->perms = perms;
        dataFile->modTime = modTime;
        companion->modTime = modTime;
        dataFork = new DataFork(dataFile);
        split->AddHandler(dataFork);
        split->AddHandler(combine);
        return;
    }

    split->AddHandler(combine);
    Error openError;
    companion->Open(FOM_READ, &openError);
    if (openError.Test()) {
        e->Merge(openError);
        e->Set(AppleMsg::ReadHeader);
        return;
    }
    // At least 4096 bytes, so a smaller BufferSize() still leaves Read room.
    std::vector<char> buffer(static_cast<size_t>(std::max(BufferSize(), 4096)));
    const int size = static_cast<int>(buffer.size());
    int n;
    while (!e->Test() && (n = companion->Read(buffer.data(), size, e)) > 0)
        split->Write(buffer.data(), n, e);
    split->Done(e);
    Error closeError;
    companion->Close(&closeError);
    // A companion stream that already holds a data fork is complete, so the data file is not
    // opened.
    if (e->Test() || combine->HasDataFork())
        return;

    dataFile->Open(FOM_READ, &openError);
    if (openError.Test()) {
        e->Merge(openError);
        e->Set(AppleMsg::ReadData);
        return;
    }
    // The data file's content is appended as entry 1, after the companion's entries.
    combine->OpenFork(1, e);
    while (!e->Test() && (n = dataFile->Read(buffer.data(), size, e)) > 0)
        combine->WriteFork(buffer.data(), n, e);
    combine->CloseFork(e);
    dataFile->Close(&closeError);
}

void FileIOApple::Write(const char *data, int length, Error *e)
{
    split->Write(data, length, e);
}

int FileIOApple::Read(char *buffer, int length, Error *e)
{
    // Touches no file: Open has already loaded everything, so file errors show up there.
    return combine->Read(buffer, length, e);
}

void FileIOApple::Close(Error *e)
{
    if (mode != FOM_WRITE)
        return;
    // Reset before the work, so a second Close, or the clean-up after a failed one, returns at
    // once.
    mode = FOM_READ;
    Error local;
    if (!e)
        e = &local;

    // A stream cut inside an entry is reported before anything is written,
    // so no companion describes data that never came.
    split->Done(e);
    if (e->Test())
        return;

    Error openError;
    companion->perms = perms;
    companion->Open(FOM_WRITE, &openError);
    if (openError.Test()) {
        e->Merge(openError);
        e->Set(AppleMsg::WriteHeader);
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(std::max(BufferSize(), 4096)));
    int n;
    while (!e->Test() && (n = combine->Read(buffer.data(), static_cast<int>(buffer.size()), e)) > 0)
        companion->Write(buffer.data(), n, e);
    // Closing applies the perms and modification time handed to the companion earlier.
    companion->Close(e);
}

// --- Both files -------------------------------------------------------------------------

int FileIOApple::Stat()
{
    // The bitwise OR always queries both files and merges their flags: 1 and 3 give 3.
    return companion->Stat() | dataFile->Stat();
}

int64_t FileIOApple::StatModeTime()
{
    return std::max(companion->StatModeTime(), dataFile->StatModeTime());
}

int64_t FileIOApple::StatAccessTime()
{
    return std::max(companion->StatAccessTime(), dataFile->StatAccessTime());
}

DateTime FileIOApple::StatModeTimeHP()
{
    DateTime a = companion->StatModeTimeHP();
    DateTime b = dataFile->StatModeTimeHP();
    // Nanoseconds count only when the seconds are equal: 11 s 5 ns beats 10 s 900 ns.
    if (a.GetSeconds() != b.GetSeconds())
        return a.GetSeconds() > b.GetSeconds() ? a : b;
    return a.GetNanos() >= b.GetNanos() ? a : b;
}

bool FileIOApple::HasOwnerAccess(int access)
{
    return companion->HasOwnerAccess(access) && dataFile->HasOwnerAccess(access);
}

void FileIOApple::Chmod(int newPerms, Error *e)
{
    companion->Chmod(newPerms, e);
    dataFile->Chmod(newPerms, e);
}

void FileIOApple::Truncate(Error *e)
{
    companion->Truncate(e);
    dataFile->Truncate(e);
}

void FileIOApple::Unlink(Error *e)
{
    companion->Unlink(e);
    // Runs even if removing the companion failed, so one stuck file does not keep the other.
    dataFile->Unlink(e);
}

void FileIOApple::SetModTime(int64_t seconds, Error *e)
{
    // SetModTime is declared in FileIO, not FileSys; the cast is unchecked, so both objects must
    // derive from FileIO.
    static_cast<FileIO *>(companion)->SetModTime(seconds, e);
    static_cast<FileIO *>(dataFile)->SetModTime(seconds, e);
}

void FileIOApple::SetModTimeHP(const DateTime &time, Error *e)
{
    companion->SetModTimeHP(time, e);
    dataFile->SetModTimeHP(time, e);
}

void FileIOApple::Rename(FileSys *target, Error *e)
{
    std::unique_ptr<FileIOApple> made;
    FileIOApple *to = (target->GetType() & 0x200) ? dynamic_cast<FileIOApple *>(target) : nullptr;
    // Any other kind of target is wrapped in a temporary pair on the same path, which supplies the
    // companion's new name. The character set goes first because SetPath passes it on.
    if (!to) {
        made = std::make_unique<FileIOApple>();
        made->pathCharSet = target->pathCharSet;
        made->SetPath(*target->Path());
        to = made.get();
    }
    companion->Rename(to->companion, e);
    // The data file stays in place when the companion could not be moved.
    if (!e->Test())
        dataFile->Rename(to->dataFile, e);
    ClearDeleteOnClose();
}
