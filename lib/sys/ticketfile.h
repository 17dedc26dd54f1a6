// TicketFile: the ticket file (login tickets per server address and user) and
// the trust file (accepted server-key fingerprints per server address) share
// one format, a line per entry:
//
//   address=user:value
//
// An address without ':' (a bare port) is stored as "localhost:" and the
// port. The user is a user name or one of the six-character markers "******"
// (any user), "**++**" (the trusted fingerprint) and "++++++" (a fingerprint
// to trust when the server next presents it). After a marker the value runs
// from the first ':' on, so a fingerprint may hold ':'; otherwise the line is
// split at its last ':', so a user name may hold ':' and a ticket may not.
//
// One object serves one operation; make a new one for each:
//
//   StrBuf path;
//   HostEnvironment::GetTrustFilePath(path, &store);
//   const char *fp = TicketFile(path).GetValue(address, StrPtr("**++**"));
//   TicketFile(path).ReplaceValue(address, StrPtr("**++**"), &fingerprint, false, e);
//
// Lookups take no lock and report nothing (any failure: no value). Changes
// take the file's lock file, read the file, and replace it by a new file
// written beside it and renamed over it, so readers see the old or the new
// file; the file is left readable by its owner only.
#pragma once

#include "lib/support/strbuf.h"

class Error;
class FileSys;
class VarArray;

struct TicketEntry {
    StrBuf address;
    StrBuf user;
    StrBuf value;
    int deleted = 0;
};

class TicketFile {
public:
    // The path is copied; nothing is read yet.
    explicit TicketFile(const StrPtr &path);
    explicit TicketFile(const StrPtr *path);
    ~TicketFile();
    TicketFile(const TicketFile &) = delete;
    TicketFile &operator=(const TicketFile &) = delete;

    // The value of the first entry for the address (ASCII case ignored) and
    // the user (by the process case rule; "******" on either side matches any
    // user), or null. The text lives as long as this object.
    const char *GetValue(const StrPtr &address, const StrPtr &user);
    // For each entry whose user is exactly user: the address, a blank, the
    // value and "\n" appended to out.
    void ListUser(const StrPtr &user, StrBuf &out);
    // Under the lock: with remove, drops the first matching entry; otherwise
    // gives the first matching entry this user and value (an entry matched
    // through "******" becomes the user's own), or appends a new entry. Then
    // rewrites the file. Lock, read, write and rename failures go to e.
    void ReplaceValue(const StrPtr &address, const StrPtr &user, const StrPtr *value, bool remove,
                      Error *e);

    // One line parsed: false for a line the format does not allow (no '=',
    // no ':' after it), which is dropped at the next rewrite.
    static bool ParseLine(const StrPtr &line, TicketEntry &out);

    // Read as text with CR LF, LF or a lone CR ending a line.
    static constexpr int ReadType = 0x4001;

private:
    // True when the object cannot be used (used before, no path, a directory).
    bool Init();
    void Load(Error *e);
    void Rewrite(Error *e);
    TicketEntry *Find(const StrPtr &address, const StrPtr &user) const;
    int Count() const;
    TicketEntry *At(int i) const;

    VarArray *entries;
    FileSys *file;
    StrBuf path;
};
