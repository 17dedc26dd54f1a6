// The rename fall-backs of FileIO for a target inside this object's path or an
// existing directory above it. They belong with the directory operations; until
// those are built they move nothing, leave the work buffer and the Error as
// they are, and the rename goes on with its ordinary retries.

#include "lib/sys/fileio.h"

void FileIO::RenameViaTempName(StrBuf &work, FileSys *target, Error *e)
{
}

void FileIO::RenameViaTempDir(StrBuf &work, FileSys *target, Error *e)
{
}
