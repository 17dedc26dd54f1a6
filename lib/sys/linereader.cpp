// Whole lines from a file object.

#include "lib/sys/linereader.h"

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/sys/filesys.h"

bool LineReader::Next(FileSys *file, StrBuf &line, Error *e)
{
    line.Clear();
    line.Terminate();
    StrBuf piece;
    bool any = false;
    for (;;) {
        const int result = file->ReadLine(&piece, e);
        if (e->Test())
            return false;
        if (result == 0)
            return any;
        line.Append(&piece);
        any = true;
        if (result == 1)
            return true;
        // -1: a piece of a long line, or a last line without a line end; the
        // next call tells which.
    }
}

void LineReader::TrimBlanks(StrBuf &line)
{
    int length = line.Length();
    while (length > 0 && line.Text()[length - 1] == ' ')
        --length;
    line.SetLength(length);
    line.Terminate();
}
