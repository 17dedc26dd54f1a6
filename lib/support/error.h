// Error: the failure record that every operation of the client library fills.
// It holds up to 20 catalogue messages (ErrorId) with one dictionary of named
// argument values for all of them, formats itself newest message first, and
// merges with other errors.
//
//   if (!dict->GetVar("func")) e->Set(MsgSupp::NoParm) << "func";
//   if (e->Test()) return;
#pragma once

#include <cstdint>

#include "lib/support/errorid.h"

class ErrorPrivate;
class StrBuf;
class StrDict;
class StrPtr;

class Error {
public:
    static constexpr int MaxMessages = 20;

    // Option bits of Fmt.
    enum FmtOptions {
        EF_INDENT = 0x01,   // a tab before each message
        EF_NEWLINE = 0x02,  // a newline after the last message too
        EF_NOXLATE = 0x04,  // ignore localized formats ("lfmt" arguments)
        EF_CODE = 0x08      // the decimal unique code and ':' before each message
    };

    Error() : severity(E_EMPTY), generic(0), priv(nullptr) {}
    Error(const Error &other);
    virtual ~Error();

    // Marks the error empty. The messages stay readable (GetErrorCount, GetId)
    // until the next Set.
    virtual void Clear() { severity = E_EMPTY; }
    // True for a warning or worse.
    virtual bool Test() const { return severity > E_INFO; }

    // Copies the severity; unless the source is empty, also its generic class,
    // messages, arguments and owned formats.
    Error &operator=(const Error &other);

    // Adds a message; the values that follow with << fill its %name% arguments
    // in the order the format names them.
    Error &Set(const ErrorId &id);
    Error &operator<<(const StrPtr &value);
    Error &operator<<(const StrPtr *value);
    Error &operator<<(const char *value);
    Error &operator<<(int value);
    Error &operator<<(unsigned int value);

    bool IsInfo() const { return severity == E_INFO; }
    bool IsWarning() const { return severity == E_WARN; }
    bool IsError() const { return severity > E_WARN; }
    bool IsFatal() const { return severity == E_FATAL; }
    int GetSeverity() const { return severity; }
    int GetGeneric() const { return generic; }
    // "empty", "info", "warning", "error", "error".
    const char *FmtSeverity() const { return SeverityName(severity); }
    static const char *SeverityName(int severity);

    int GetErrorCount() const;
    // Message i (0 the oldest), or null outside 0 to GetErrorCount() - 1.
    ErrorId *GetId(int i) const;
    // The argument dictionary, or null before the first message.
    StrDict *GetDict() const;

    // True when the error is not empty and its oldest message (CheckId) or any of
    // its messages (CheckIds) has id's subsystem and number.
    bool CheckId(const ErrorId &id) const;
    bool CheckIds(const ErrorId &id) const;

    // Adds the other error's messages (up to 20 in all) and arguments, and takes
    // its severity and generic class when not lower. With removeDuplicates a
    // message already held (same code and format) is not added again.
    void Merge(const Error &other, bool removeDuplicates = false);

    // Makes the error self-contained: arguments and formats are copied into its
    // own storage, so it no longer points into any outside dictionary or buffer.
    void Snap();

    // Writes all messages, newest first, one per line; see FmtOptions. An empty
    // error leaves out untouched; an informational one appends to it; any other
    // replaces its content.
    void Fmt(StrBuf *out, int options = 0) const;

    // Operating-system and network failures as catalogue messages (errorsys.cpp).
    // SysError adds "%operation%: %arg%: %errmsg%" with the system's text for
    // the calling thread's last error (read before anything else). NetError does
    // the same for the thread's Winsock error: a Winsock code adds its text and
    // its constant's name, a code outside the Winsock ranges is told as by
    // SysError. NetError2 adds the second-operation form with the Winsock
    // error's text.
    void SysError(const char *operation, const StrPtr &arg);
    void SysError(const char *operation, const char *arg);
    void NetError(const char *operation, const StrPtr &arg);
    void NetError(const char *operation, const char *arg);
    void NetError2(const char *operation, const StrPtr &arg);
    void NetError2(const char *operation, const char *arg);

    // The system's message text for a Win32 or Winsock code, on one line without
    // trailing blanks, replacing out's content.
    static void SysErrorText(StrBuf &out, int code);
    static void LastSysErrorText(StrBuf &out);
    static void LastNetErrorText(StrBuf &out);

    // Debug listing on standard output.
    void Dump(const char *name) const;
    // The same listing appended to out.
    void DumpTo(StrBuf &out, const char *name) const;

private:
    void Bind(const StrPtr &value);
    void SysErrorCode(const char *operation, const StrPtr &arg, int code);
    void MakePrivate();

    int32_t severity;
    int32_t generic;
    ErrorPrivate *priv;
};

// The calling thread's Winsock error.
int NetLastError();
bool NetHasLastError();
void NetSetLastError(int code);
