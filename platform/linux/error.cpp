// The thread-local error codes and the maps from errno and getaddrinfo results.

#include "platform/error.h"

#include <cerrno>
#include <netdb.h>

namespace plat {

namespace {

thread_local uint32_t lastError = 0;
thread_local int lastSocketError = 0;

struct ErrnoCode {
    int err;
    uint32_t code;
};

// errno -> Win32. One row per errno value; where Linux spells one value two ways
// (EAGAIN/EWOULDBLOCK, ENOTSUP/EOPNOTSUPP, EDEADLK/EDEADLOCK) only one is listed.
// EEXIST is resolved by the caller's choice (see Win32FromErrno).
constexpr ErrnoCode kWin32FromErrno[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_PARAMETER},         // no such process: as opening one by id
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_FILE_NOT_FOUND},            // no device or peer behind the name
    {E2BIG, ERROR_FILENAME_EXCED_RANGE},      // command line or environment too long
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_INVALID_HANDLE},           // waiting on a process that is not ours
    {EAGAIN, ERROR_BUSY},                     // resource temporarily in use
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_INVALID_FUNCTION},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},            // a directory opened as a file
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},      // a result that does not fit the buffer
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENODATA, ERROR_NOT_FOUND},               // no such extended attribute
    {EOVERFLOW, ERROR_FILE_TOO_LARGE},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EDQUOT, ERROR_DISK_FULL},
    {ESTALE, ERROR_BAD_NETPATH},
    {ECONNREFUSED, ERROR_FILE_NOT_FOUND},     // a local socket nobody listens on
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
    {ECONNRESET, ERROR_BROKEN_PIPE},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
};

struct ErrnoSocket {
    int err;
    int code;
};

// errno -> Winsock.
constexpr ErrnoSocket kWinsockFromErrno[] = {
    {0, 0},
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    // A non-blocking connect that has started is reported as would-block, as
    // Winsock does; WSAEINPROGRESS means something else there.
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Writing to a connection the peer has closed: Winsock reports a reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ENOMEM, WSA_NOT_ENOUGH_MEMORY},
    {ECANCELED, WSA_OPERATION_ABORTED},
};

// getaddrinfo / getnameinfo results -> Winsock. EAI_SYSTEM is resolved from errno.
constexpr ErrnoSocket kWinsockFromGai[] = {
    {0, 0},
    {EAI_NONAME, WSAHOST_NOT_FOUND},
    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},            // the host has no address of that family
    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_SERVICE, WSATYPE_NOT_FOUND},
    {EAI_BADFLAGS, WSAEINVAL},
    {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
    {EAI_OVERFLOW, WSAEFAULT},               // result buffer too small
};

}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

int WSAGetLastError() { return lastSocketError; }
void WSASetLastError(int code) { lastSocketError = code; }

uint32_t Win32FromErrno(int err, uint32_t existsCode)
{
    if (err == EEXIST)
        return existsCode;
    for (const auto &row : kWin32FromErrno)
        if (row.err == err)
            return row.code;
    return ERROR_INTERNAL_ERROR;
}

uint32_t SetLastErrorFromErrno(int err, uint32_t existsCode)
{
    uint32_t code = Win32FromErrno(err, existsCode);
    lastError = code;
    return code;
}

uint32_t SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

int WinsockFromErrno(int err)
{
    for (const auto &row : kWinsockFromErrno)
        if (row.err == err)
            return row.code;
    return WSASYSCALLFAILURE;
}

int WinsockFromGai(int gaiResult)
{
    if (gaiResult == EAI_SYSTEM)
        return WinsockFromErrno(errno);
    for (const auto &row : kWinsockFromGai)
        if (row.err == gaiResult)
            return row.code;
    return WSANO_RECOVERY;
}

int WSASetLastErrorFromErrno(int err)
{
    lastSocketError = WinsockFromErrno(err);
    return lastSocketError;
}

int WSASetLastErrorFromGai(int gaiResult)
{
    lastSocketError = WinsockFromGai(gaiResult);
    return lastSocketError;
}

HRESULT HResultFromLastError()
{
    uint32_t code = lastError;
    return code == 0 ? E_FAIL : HResultFromWin32(code);
}

bool Win32FromHResult(HRESULT hr, uint32_t *code)
{
    uint32_t value = static_cast<uint32_t>(hr);
    if ((value & 0xFFFF0000u) != (0x80000000u | (FACILITY_WIN32 << 16)))
        return false;
    if (code)
        *code = value & 0xFFFF;
    return true;
}

std::string CodeBytes(uint32_t code)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(11);
    for (int i = 0; i < 4; ++i) {
        unsigned byte = (code >> (8 * i)) & 0xFF;
        if (i)
            out.push_back(' ');
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

}  // namespace plat
