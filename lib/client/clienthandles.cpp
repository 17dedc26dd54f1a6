/*
 * Keeps temporary files by path and reports delta-transfer totals when the statistics object is
 * destroyed. A vector owns the files, while a map leads from path to position in it. Taking a file
 * empties its slot without moving the others, so stored positions stay valid.
 */
#include "lib/client/clienthandles.h"

#include "lib/client/clientprogress.h"
#include "lib/support/timer.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

const char *const ClientTempFiles::HandleName = "clientTempFiles";
const char *const CDCStats::HandleName = "cdcStats";

bool ClientTempFiles::CaseLess::operator()(const std::string &a, const std::string &b) const
{
    return StrPtr::CaseCompare(a.c_str(), b.c_str()) < 0;
}

ClientTempFiles::~ClientTempFiles()
{
    for (FileSys *file : files)
        delete file;
}

int ClientTempFiles::Add(const StrPtr &path, FileSys *file)
{
    int position = static_cast<int>(files.size());
    files.push_back(file);
    // Adding A, B, then A again gives positions 0, 1 and 2, with A now leading to 2. The file in
    // slot 0 is then out of reach by path.
    index[std::string(path.Text(), path.ULength())] = position;
    return position;
}

FileSys *ClientTempFiles::Take(const StrPtr &path)
{
    auto it = index.find(std::string(path.Text(), path.ULength()));
    if (it == index.end())
        return nullptr;
    FileSys *file = files[it->second];
    files[it->second] = nullptr;
    index.erase(it);
    return file;
}

FileSys *ClientTempFiles::Find(const StrPtr &path) const
{
    auto it = index.find(std::string(path.Text(), path.ULength()));
    return it == index.end() ? nullptr : files[it->second];
}

int ClientTempFiles::Count() const
{
    // Replaced files count too, so the result can exceed the number of paths Find knows.
    int n = 0;
    for (FileSys *file : files)
        n += file != nullptr;
    return n;
}

ProgressHandle::~ProgressHandle()
{
    delete progress;
}

CDCStats::~CDCStats()
{
    if (!DebugOn(DT_DLTXFER, 3))
        return;
    StrBuf text;
    Format(text);
    DebugLog::Printf("%s", text.Text());
}

void CDCStats::Format(StrBuf &out) const
{
    out << "Delta Transfer stats:\n";
    out << "files/chunkmaps/chunks count+bytes:\n";
    out << filesRebuilt << "+" << static_cast<long long>(fileBytes) << " "
        << chunkMaps << "+" << static_cast<long long>(chunkMapBytes) << " "
        << chunkMessages << "+" << static_cast<long long>(chunkBytes) << "\n";
    // What the delta transfer saved against sending the rebuilt files whole.
    long long saved = fileBytes - chunkMapBytes - chunkBytes;
    // With 1000 file bytes, 100 of chunk maps and 300 of chunks this prints 600 fewer; with 1100
    // of chunks, 200 more. Equal amounts print 0 more.
    out << (saved < 0 ? -saved : saved) << (saved > 0 ? " fewer" : " more")
        << " bytes transferred\n";
    out << "Processing time: " << Timer::FormatMs(processingMs) << "s\n";
}
