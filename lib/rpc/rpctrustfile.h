// The trust file as the server trust check sees it: per server address, the
// fingerprint of the server key the user accepted, under two marker users:
// "**++**" for a trusted key and "++++++" for one accepted that becomes
// trusted the next time the server presents it.
//
// The file layer's ticket file implements it and is the default; a process
// (or a test) may set another with SetDefault, and null restores the default.
#pragma once

class Error;
class StrBuf;
class StrPtr;

class RpcTrustFile {
public:
    // The marker users.
    static const char *const TrustedUser;   // "**++**"
    static const char *const PendingUser;   // "++++++"

    virtual ~RpcTrustFile() = default;

    // The value of the entry for (address, user) in the trust file at path;
    // false when there is none or the file cannot be read.
    virtual bool GetValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, StrBuf &value) = 0;
    // Sets the entry (appending it when absent), or with remove deletes it,
    // and rewrites the file; failures go to e.
    virtual void ReplaceValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, const StrPtr &value,
                              bool remove, Error *e) = 0;

    // The process's trust file (not owned; null: the ticket file on disk).
    static void SetDefault(RpcTrustFile *file);
    static RpcTrustFile *GetDefault();
};
