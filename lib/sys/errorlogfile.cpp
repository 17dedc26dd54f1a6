/*
 * Writes each text in its own open, write and close cycle.
 */
#include "lib/sys/errorlogfile.h"

#include "lib/support/error.h"
#include "lib/sys/filesys.h"

void ErrorLogFile::Write(const StrPtr &text, Error *e)
{
    file->Open(FOM_WRITE, e);
    if (!e->Test())
        file->Write(text.Text(), text.Length(), e);
    if (!e->Test()) {
        file->Close(e);
    } else {
        // Closes even after a failure, leaving the first error in e untouched.
        Error closeError;
        file->Close(&closeError);
    }
}
