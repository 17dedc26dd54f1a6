/*
 * Ties what one transfer needs to a single object and tears it down in dependency order.
 * StartDigest and SetMatch drop what an earlier call stored before keeping new values. Whatever
 * the pointer fields still hold at destruction is deleted, so an object handed elsewhere must have
 * its field cleared first.
 */
#include "lib/client/clientfile.h"

#include "lib/sys/digestwriter.h"
#include "lib/sys/filesys.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/progress.h"
#include "lib/support/strdict.h"

ClientFile::ClientFile(FileSys *file) : file(file) {}

ClientFile::~ClientFile()
{
    // The writer's digest thread reads the digest and writes the file.
    delete writer;
    if (file) {
        // The file must not reach for the digest while it closes.
        if (digest && file->GetDigest() == digest)
            file->SetDigest(nullptr);
        delete file;
    }
    delete targetFile;
    delete digest;
    delete matchVars;
    delete progress;
    delete chunkIndex;
}

void ClientFile::StartDigest(const StrPtr &expected)
{
    expectedDigest.Set(expected);
    delete digest;
    digest = new MD5;
}

void ClientFile::SetMatch(StrDict *message, Error *e)
{
    StrPtr *fromFile = message->GetVar("fromFile");
    StrPtr *key = message->GetVar("key");
    if (!fromFile || !key) {
        // With both missing, fromFile is the one named. Match variables from an earlier call stay
        // in place here.
        e->Set(MsgSupp::NoParm) << (fromFile ? "key" : "fromFile");
        return;
    }
    delete matchVars;
    matchVars = new StrBufDict;
    matchVars->SetVar("fromFile", *fromFile);
    matchVars->SetVar("key", *key);
    if (StrPtr *flags = message->GetVar("diffFlags"))
        matchVars->SetVar("diffFlags", *flags);
    // Pairs count from 0 and end at the first gap: given pairs 0, 1 and 3, only 0 and 1 are kept.
    for (int i = 0;; i++) {
        StrPtr *index = message->GetVar(StrPtr("index"), i);
        StrPtr *toFile = message->GetVar(StrPtr("toFile"), i);
        if (!index || !toFile)
            break;
        matchVars->SetVar(StrPtr("index"), i, *index);
        matchVars->SetVar(StrPtr("toFile"), i, *toFile);
    }
    for (const char *name : { "matchlines", "threads", "count" })
        if (StrPtr *value = message->GetVar(name))
            matchVars->SetVar(name, *value);
}
