// Helpers shared by the client's service handlers: digest kinds by name,
// whether a file's size on disk stands for the size of its content, the error
// a server message carries, and the argument list of a configured command.
#pragma once

#include "lib/support/strbuf.h"

class ClientFile;
class ArgumentList;
class CharSetCvt;
class Client;
class Error;
class StrDict;

// Digest kinds as FileSys::Digest takes them.
enum ClientDigestKind {
    CDK_NONE = 0,
    CDK_MD5 = 1,
    CDK_GITTEXT = 2,
    CDK_GITBINARY = 3,
    CDK_SHA256 = 4,
};

// "md5", "GitText", "GitBinary" or "sha256" (compared under the client's case
// mode) give their kind; anything else CDK_NONE.
int DigestKindFromName(const StrPtr &name);

// True when a file of this FileSys type keeps its content unchanged on disk, so
// that its size on disk is the size of its content as read through a file
// object. Apple files, resource forks and the Unicode kinds are translated;
// text is unchanged only with no converter and LF line ends.
bool StoredSizeIsContentSize(int type, const CharSetCvt *cvt);

// Rebuilds the error that the message being dispatched carries in its
// dictionary form ("code" and "fmt" per message, and the arguments), read
// through a prompt dictionary when texts are translated (a value that does not
// translate is dropped). The result is self-contained and keeps only the
// variables its formats name, so that the message's own bookkeeping ("func",
// the codes and formats) does not crowd out its arguments.
void ReceivedError(Client *client, Error &out);

// The argument list of a command line configured by the user, with %name%
// references filled from vars: the line is split into words first and each
// word expanded on its own (StrUtil::ExpandKeep), so a value holding blanks,
// quotes or shell characters stays part of its word.
void ExpandCommandWords(const StrPtr &command, StrDict *vars, ArgumentList &args);

// While set, the file handlers of the calling thread write nothing
// (filesys.client.nullsync, taken at every client-OpenFile).
bool ClientNullSyncActive();

// A received file whose content was being held for a commit on another
// thread is opened and given what it holds, to be written as any other from
// now on (for handlers that write into it themselves). Nothing for others.
void WriteHeldFileNow(ClientFile *cf, Error *e);
