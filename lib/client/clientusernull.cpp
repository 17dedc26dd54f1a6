/*
 * Keeps only the last error reported, in an Error that the caller owns and must keep alive; text
 * output ends in empty overrides.
 */
#include "lib/client/clientusernull.h"

#include "lib/support/error.h"

ClientUserNULL::ClientUserNULL(Error *t) : ClientUser(0, -1), target(t) {}

void ClientUserNULL::HandleError(Error *err)
{
    if (!target || !err)
        return;
    *target = *err;
    target->Snap();
}

void ClientUserNULL::OutputError(const char *) {}
void ClientUserNULL::OutputInfo(char, const char *) {}
void ClientUserNULL::OutputText(const char *, int) {}
