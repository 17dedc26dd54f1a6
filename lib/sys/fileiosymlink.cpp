// Symbolic links read and written as file content.

#include "lib/sys/fileiosymlink.h"

#include <algorithm>
#include <cstring>

#include "lib/support/error.h"
#include "lib/sys/winpath.h"

FileIOSymlink::FileIOSymlink() : position(0)
{
}

FileIOSymlink::~FileIOSymlink()
{
    // Through this class's Close, so that an object left open for writing
    // still makes its link.
    Cleanup();
}

// An open for anything but reading just empties the collected text and does not touch the disk, so
// problems with the link show up at Close. After a failed ReadLink the content stays empty and
// Read returns 0.
void FileIOSymlink::Open(FileOpenMode openMode, Error *e)
{
    Error local;
    if (!e)
        e = &local;
    mode = openMode;
    position = 0;
    content.Clear();
    content.Terminate();
    if (openMode != FOM_READ)
        return;
    StrBuf target;
    if (ReadLink(path, target, UnicodePath(), longPathFlags) < 0) {
        e->SysError("readlink", path);
        return;
    }
    content.Set(target);
    content.Append("\n");
}

void FileIOSymlink::Write(const char *data, int length, Error *)
{
    if (length > 0)
        content.Append(data, length);
}

int FileIOSymlink::Read(char *buffer, int length, Error *)
{
    // For the target "a/b" the content is 4 bytes: reads of 3 return 3, then 1, then 0. A zero or
    // negative length also gives 0.
    const int count = std::min(length, content.Length() - position);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, content.Text() + position, static_cast<size_t>(count));
    position += count;
    return count;
}

void FileIOSymlink::Close(Error *e)
{
    Error local;
    if (!e)
        e = &local;
    // No link is made when nothing was written or when e already holds an error on entry, so a
    // failed transfer does not leave a link with a partial target.
    if (mode == FOM_WRITE && content.Length() && !e->Test()) {
        if (const char *newline = static_cast<const char *>(
                std::memchr(content.Text(), '\n', static_cast<size_t>(content.Length()))))
            content.SetLength(static_cast<int>(newline - content.Text()));
        content.Terminate();
        if (CreateLink(content, path, UnicodePath(), longPathFlags) < 0)
            e->SysError("symlink", path);
    }
    // Emptying the content also makes a repeated Close harmless, such as the one from the
    // destructor: its length test then fails and no second link is attempted.
    content.Clear();
    content.Terminate();
    position = 0;
}

int64_t FileIOSymlink::StatModeTime()
{
    // Negative results of the base call are raised to 0.
    return std::max<int64_t>(FileIO::StatModeTime(), 0);
}

int64_t FileIOSymlink::StatAccessTime()
{
    return std::max<int64_t>(FileIO::StatAccessTime(), 0);
}
