// Error codes of the platform layer.
//
// Every plat call that fails sets the calling thread's last error to a Win32
// error code; socket calls set a separate thread-local code in Winsock numbers.
// errno values and getaddrinfo results are turned into those codes by one table
// each (see error.cpp). The numeric values are the ones the system shows in
// messages and logs, so they keep their Windows values.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// --- Win32 error codes ----------------------------------------------------------

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_INVALID_DRIVE = 15;
inline constexpr uint32_t ERROR_CURRENT_DIRECTORY = 16;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_SEEK = 25;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_OPEN_FAILED = 110;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr uint32_t ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_MAX_THRDS_REACHED = 164;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_BAD_PIPE = 230;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_INVALID_EA_NAME = 254;
inline constexpr uint32_t ERROR_EA_LIST_INCONSISTENT = 255;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_EAS_DIDNT_FIT = 275;
inline constexpr uint32_t ERROR_EA_FILE_CORRUPT = 276;
inline constexpr uint32_t ERROR_EA_TABLE_FULL = 277;
inline constexpr uint32_t ERROR_INVALID_EA_HANDLE = 278;
inline constexpr uint32_t ERROR_EAS_NOT_SUPPORTED = 282;
inline constexpr uint32_t ERROR_DELETE_PENDING = 303;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
inline constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
inline constexpr uint32_t ERROR_PIPE_LISTENING = 536;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_TOO_MANY_LINKS = 1142;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr uint32_t ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;

// --- Winsock error codes ----------------------------------------------------------

inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_OPERATION_ABORTED = 995;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// --- HRESULTs --------------------------------------------------------------------

using HRESULT = int32_t;

inline constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_BOUNDS = MakeHResult(0x8000000B);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108);

inline constexpr uint32_t FACILITY_WIN32 = 7;

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// 0x8007xxxx for a Win32 code: the code's low 16 bits under the Win32 facility
// with the failure bit. 0 stays S_OK, and a value that already looks like an
// HRESULT (negative as a signed 32-bit value) is passed through unchanged.
inline constexpr HRESULT HResultFromWin32(uint32_t code)
{
    return static_cast<HRESULT>(code) <= 0
               ? static_cast<HRESULT>(code)
               : MakeHResult((code & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
// The HRESULT of the calling thread's last error (E_FAIL when it is 0, so a
// failure never turns into success).
HRESULT HResultFromLastError();
// The Win32 code inside a 0x8007xxxx HRESULT; other values have none (returns
// false).
bool Win32FromHResult(HRESULT hr, uint32_t *code);

// --- Last error ----------------------------------------------------------------------

uint32_t GetLastError();
void SetLastError(uint32_t code);

int WSAGetLastError();
void WSASetLastError(int code);

// errno -> Win32 code. EEXIST has two natural codes: ERROR_ALREADY_EXISTS (183)
// for directories, renames and links, ERROR_FILE_EXISTS (80) for creating a file
// exclusively; the caller says which. Unknown values give ERROR_INTERNAL_ERROR.
uint32_t Win32FromErrno(int err, uint32_t existsCode = ERROR_ALREADY_EXISTS);
// Sets the last error from errno (or the given value) and returns the code.
uint32_t SetLastErrorFromErrno(int err, uint32_t existsCode = ERROR_ALREADY_EXISTS);
uint32_t SetLastErrorFromErrno();

// errno -> Winsock code; unknown values give WSASYSCALLFAILURE.
int WinsockFromErrno(int err);
// getaddrinfo/getnameinfo result -> Winsock code (0 stays 0; EAI_SYSTEM reads errno).
int WinsockFromGai(int gaiResult);
int WSASetLastErrorFromErrno(int err);
int WSASetLastErrorFromGai(int gaiResult);

// --- Message texts -------------------------------------------------------------------

// The system's message text for a Win32 or Winsock code, as one sentence in UTF-8
// without a line end ("The system cannot find the file specified." for 2), or
// null when the table has none.
const char *SystemMessageText(uint32_t code);

// The system's message text as the message-formatting call returns it: the
// sentence followed by "\r\n", or with maxWidth (the flag that drops the message
// table's line breaks) followed by a single blank. False with last error
// ERROR_MR_MID_NOT_FOUND (317) for a code without a text; out is then untouched.
bool FormatSystemMessage(uint32_t code, bool maxWidth, std::string &out);
bool FormatSystemMessage(uint32_t code, bool maxWidth, std::u16string &out);

// The Winsock constant name of a code ("WSAECONNREFUSED" for 10061), or null.
const char *WinsockErrorName(int code);

// The message text of an HRESULT: the Win32 text of a 0x8007xxxx value, the text of
// the HRESULTs the system uses (E_FAIL "Unspecified error", ...), of S_OK, and for
// an HRESULT that is a bare Win32 code. Empty when none is known.
std::string HResultMessage(HRESULT hr);

// A 32-bit code as its four bytes in memory order (little-endian: lowest byte
// first), each as two lower-case hexadecimal digits, separated by single blanks:
// 0x80070005 -> "05 00 07 80", 5 -> "05 00 00 00". This is the form the service's
// log lines put after "(0x".
std::string CodeBytes(uint32_t code);
inline std::string CodeBytes(HRESULT hr) { return CodeBytes(static_cast<uint32_t>(hr)); }

}  // namespace plat
