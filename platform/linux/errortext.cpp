// The system message texts for the Win32, Winsock and HRESULT codes the program
// can show, in the system's own (US English) wording, and the Winsock names.

#include "platform/error.h"

#include <algorithm>
#include <iterator>

#include "platform/text.h"

namespace plat {

namespace {

// Finds the message for a numeric code in constant tables whose order is checked during
// compilation, which lets every lookup use a binary search. SystemMessageText is the centre: it
// chooses the table from the code's value and reduces an HRESULT that wraps a Win32 code to that
// code. FormatSystemMessage and HResultMessage build strings on top of it, while WinsockErrorName
// searches the socket table directly for the symbolic name. The tables never change at run time,
// so the only state touched is the thread's last error, which FormatSystemMessage sets when a code
// has no text.
struct Message {
    // Unsigned because the HRESULT rows have the top bit set: 0x80004005 does not fit a 32-bit
    // int, and brace initialisation would reject it as narrowing.
    uint32_t code;
    // Must stay plain ASCII, since the UTF-16 overload of FormatSystemMessage relies on that, and
    // must carry no line ending, because the formatter adds its own. Insert markers such as %1 in
    // row 193 are ordinary characters here and reach the caller unreplaced.
    const char *text;
};

// Sorted by code.
constexpr Message kWin32Messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {158, "The segment is already unlocked."},
    {160, "One or more arguments are not correct."},
    {161, "The specified path is invalid."},
    {164, "No more threads can be created in the system."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {254, "The specified extended attribute name was invalid."},
    {255, "The extended attributes are inconsistent."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {275, "The extended attributes did not fit in the buffer."},
    {276, "The extended attribute file on the mounted file system is corrupt."},
    {277, "The extended attribute table file is full."},
    {278, "The specified extended attribute handle is invalid."},
    {282, "The mounted file system does not support extended attributes."},
    {303, "The file cannot be opened because it is in the process of being deleted."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {362, "The cloud file provider is not running."},
    {376, "The file is not a cloud file."},
    {377, "The file is not in sync with the cloud."},
    {378, "The cloud sync root is already connected with another cloud sync provider."},
    {380, "The cloud file request is not valid."},
    {389, "The cloud operation was unsuccessful."},
    {390, "The operation is only supported on files under a cloud sync root."},
    {391, "The operation cannot be performed on cloud files in use."},
    {392, "The operation cannot be performed on cloud files that are pinned."},
    {393, "The cloud operation was aborted."},
    {398, "The cloud operation was canceled by user."},
    {405, "The operation is not supported on a folder that is not a cloud sync root."},
    {426, "The cloud operation was not completed before the time-out period expired."},
    {487, "Attempt to access invalid address."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1009, "The configuration registry database is corrupt."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1359, "An internal error occurred."},
    {1460, "This operation returned because the timeout period expired."},
    {1630, "Data of this type is not supported."},
    {1722, "The RPC server is unavailable."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
    {15700, "The process has no package identity."},
};

// Separate from Message because socket codes also need their symbolic name. Both row types call
// their key code, which is what lets SortedByCode and Find work on either of them.
struct SocketMessage {
    // Signed, matching the type that WSAGetLastError returns and WinsockErrorName takes;
    // SystemMessageText has to cast its unsigned code before searching these rows.
    int code;
    // Returned by WinsockErrorName alone; the message functions never include it in their text.
    const char *name;
    // Follows the same rules as the text in Message, because SystemMessageText hands out either
    // one without telling the caller which table it came from.
    const char *text;
};

// Sorted by code.
constexpr SocketMessage kWinsockMessages[] = {
    {10004, "WSAEINTR", "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "WSAEBADF", "The file handle supplied is not valid."},
    {10013, "WSAEACCES", "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "WSAEFAULT", "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "WSAEINVAL", "An invalid argument was supplied."},
    {10024, "WSAEMFILE", "Too many open sockets."},
    {10035, "WSAEWOULDBLOCK", "A non-blocking socket operation could not be completed immediately."},
    {10036, "WSAEINPROGRESS", "A blocking operation is currently executing."},
    {10037, "WSAEALREADY", "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "WSAENOTSOCK", "An operation was attempted on something that is not a socket."},
    {10039, "WSAEDESTADDRREQ", "A required address was omitted from an operation on a socket."},
    {10040, "WSAEMSGSIZE", "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "WSAEPROTOTYPE", "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {10042, "WSAENOPROTOOPT", "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "WSAEPROTONOSUPPORT", "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "WSAESOCKTNOSUPPORT", "The support for the specified socket type does not exist in this address family."},
    {10045, "WSAEOPNOTSUPP", "The attempted operation is not supported for the type of object referenced."},
    {10046, "WSAEPFNOSUPPORT", "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "WSAEAFNOSUPPORT", "An address incompatible with the requested protocol was used."},
    {10048, "WSAEADDRINUSE", "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "WSAEADDRNOTAVAIL", "The requested address is not valid in its context."},
    {10050, "WSAENETDOWN", "A socket operation encountered a dead network."},
    {10051, "WSAENETUNREACH", "A socket operation was attempted to an unreachable network."},
    {10052, "WSAENETRESET", "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {10053, "WSAECONNABORTED", "An established connection was aborted by the software in your host machine."},
    {10054, "WSAECONNRESET", "An existing connection was forcibly closed by the remote host."},
    {10055, "WSAENOBUFS", "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10056, "WSAEISCONN", "A connect request was made on an already connected socket."},
    {10057, "WSAENOTCONN", "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "WSAESHUTDOWN", "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {10059, "WSAETOOMANYREFS", "Too many references to some kernel object."},
    {10060, "WSAETIMEDOUT", "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, "WSAECONNREFUSED", "No connection could be made because the target machine actively refused it."},
    {10062, "WSAELOOP", "Cannot translate name."},
    {10063, "WSAENAMETOOLONG", "Name component or name was too long."},
    {10064, "WSAEHOSTDOWN", "A socket operation failed because the destination host was down."},
    {10065, "WSAEHOSTUNREACH", "A socket operation was attempted to an unreachable host."},
    {10066, "WSAENOTEMPTY", "Cannot remove a directory that is not empty."},
    {10067, "WSAEPROCLIM", "A Windows Sockets implementation may have a limit on the number of applications that may use it simultaneously."},
    {10068, "WSAEUSERS", "Ran out of quota."},
    {10069, "WSAEDQUOT", "Ran out of disk quota."},
    {10070, "WSAESTALE", "File handle reference is no longer available."},
    {10071, "WSAEREMOTE", "Item is not available locally."},
    {10091, "WSASYSNOTREADY", "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {10092, "WSAVERNOTSUPPORTED", "The Windows Sockets version requested is not supported."},
    {10093, "WSANOTINITIALISED", "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101, "WSAEDISCON", "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown sequence."},
    {10102, "WSAENOMORE", "No more results can be returned by WSALookupServiceNext."},
    {10103, "WSAECANCELLED", "A call to WSALookupServiceEnd was made while this call was still processing. The call has been canceled."},
    {10104, "WSAEINVALIDPROCTABLE", "The procedure call table is invalid."},
    {10105, "WSAEINVALIDPROVIDER", "The requested service provider is invalid."},
    {10106, "WSAEPROVIDERFAILEDINIT", "The requested service provider could not be loaded or initialized."},
    {10107, "WSASYSCALLFAILURE", "A system call that should never fail has failed."},
    {10108, "WSASERVICE_NOT_FOUND", "No such service is known. The service cannot be found in the specified name space."},
    {10109, "WSATYPE_NOT_FOUND", "The specified class was not found."},
    {10110, "WSA_E_NO_MORE", "No more results can be returned by WSALookupServiceNext."},
    {10111, "WSA_E_CANCELLED", "A call to WSALookupServiceEnd was made while this call was still processing. The call has been canceled."},
    {10112, "WSAEREFUSED", "A database query failed because it was actively refused."},
    {11001, "WSAHOST_NOT_FOUND", "No such host is known."},
    {11002, "WSATRY_AGAIN", "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {11003, "WSANO_RECOVERY", "A non-recoverable error occurred during a database lookup."},
    {11004, "WSANO_DATA", "The requested name is valid, but no data of the requested type was found."},
    {11005, "WSA_QOS_RECEIVERS", "At least one reserve has arrived."},
    {11006, "WSA_QOS_SENDERS", "At least one path has arrived."},
    {11007, "WSA_QOS_NO_SENDERS", "There are no senders."},
    {11008, "WSA_QOS_NO_RECEIVERS", "There are no receivers."},
    {11009, "WSA_QOS_REQUEST_CONFIRMED", "Reserve has been confirmed."},
    {11010, "WSA_QOS_ADMISSION_FAILURE", "Error due to lack of resources."},
    {11011, "WSA_QOS_POLICY_FAILURE", "Rejected for administrative reasons - bad credentials."},
    {11012, "WSA_QOS_BAD_STYLE", "Unknown or conflicting style."},
    {11013, "WSA_QOS_BAD_OBJECT", "Problem with some part of the filterspec or providerspecific buffer in general."},
    {11014, "WSA_QOS_TRAFFIC_CTRL_ERROR", "Problem with some part of the flowspec."},
    {11015, "WSA_QOS_GENERIC_ERROR", "General QOS error."},
    {11016, "WSA_QOS_ESERVICETYPE", "An invalid or unrecognized service type was found in the flowspec."},
    {11017, "WSA_QOS_EFLOWSPEC", "An invalid or inconsistent flowspec was found in the QOS structure."},
    {11018, "WSA_QOS_EPROVSPECBUF", "Invalid QOS provider-specific buffer."},
    {11019, "WSA_QOS_EFILTERSTYLE", "An invalid QOS filter style was used."},
    {11020, "WSA_QOS_EFILTERTYPE", "An invalid QOS filter type was used."},
    {11021, "WSA_QOS_EFILTERCOUNT", "An incorrect number of QOS FILTERSPECs were specified in the FLOWDESCRIPTOR."},
    {11022, "WSA_QOS_EOBJLENGTH", "An object with an invalid ObjectLength field was specified in the QOS provider-specific buffer."},
    {11023, "WSA_QOS_EFLOWCOUNT", "An incorrect number of flow descriptors was specified in the QOS structure."},
    {11024, "WSA_QOS_EUNKOWNPSOBJ", "An unrecognized object was found in the QOS provider-specific buffer."},
    {11025, "WSA_QOS_EPOLICYOBJ", "An invalid policy object was found in the QOS provider-specific buffer."},
    {11026, "WSA_QOS_EFLOWDESC", "An invalid QOS flow descriptor was found in the flow descriptor list."},
    {11027, "WSA_QOS_EPSFLOWSPEC", "An invalid or inconsistent flowspec was found in the QOS provider-specific buffer."},
    {11028, "WSA_QOS_EPSFILTERSPEC", "An invalid FILTERSPEC was found in the QOS provider-specific buffer."},
    {11029, "WSA_QOS_ESDMODEOBJ", "An invalid shape discard mode object was found in the QOS provider-specific buffer."},
    {11030, "WSA_QOS_ESHAPERATEOBJ", "An invalid shaping rate object was found in the QOS provider-specific buffer."},
    {11031, "WSA_QOS_RESERVED_PETYPE", "A reserved policy element was found in the QOS provider-specific buffer."},
    {11032, "WSA_SECURE_HOST_NOT_FOUND", "No such host is known securely."},
    {11033, "WSA_IPSEC_NAME_POLICY_ERROR", "Name based IPSEC policy could not be added."},
};

// HRESULTs outside the Win32 facility that the system uses. Their texts carry no
// final period, as the system writes them.
constexpr Message kHResultMessages[] = {
    {0x8000000B, "The operation attempted to access data outside the valid range"},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x80040110, "Class does not support aggregation (or class object is remote)"},
    {0x80040111, "ClassFactory cannot supply requested class"},
    {0x80040154, "Class not registered"},
};

// Taking the table by array reference lets the compiler deduce N, so adding a row needs no count
// to be updated. Being constexpr, the check can run inside the static_asserts below and costs
// nothing at run time.
template <typename Row, size_t N>
constexpr bool SortedByCode(const Row (&table)[N])
{
    // Starts at 1 because each row is compared with the one before it; a table with a single row
    // passes without any comparison. The test is a strict less-than, so a repeated code fails just
    // as a misplaced one does: codes 5, 5 stop at the second row, and so do 6, 5.
    for (size_t i = 1; i < N; ++i)
        if (!(table[i - 1].code < table[i].code))
            return false;
    return true;
}
// Find gives wrong answers on an unsorted table: it could skip a row that exists and report the
// code as unknown. A new row put in the wrong place therefore stops the build here instead of
// losing its message at run time.
static_assert(SortedByCode(kWin32Messages));
// Covers both users of this table, the text lookup in SystemMessageText and the name lookup in
// WinsockErrorName.
static_assert(SortedByCode(kWinsockMessages));
// The codes compare as unsigned values, so 0x8000FFFF comes before 0x80010108. A new row has to be
// placed by its full 32-bit value, not by its low word.
static_assert(SortedByCode(kHResultMessages));

// Code is a template parameter of its own, so the argument is not converted to the row's key type.
// Callers pass the matching type, uint32_t for Message and int for SocketMessage, which keeps the
// comparisons free of mixed signedness. The result points into the static table, so it stays valid
// for the whole run and is not to be freed.
template <typename Row, size_t N, typename Code>
const Row *Find(const Row (&table)[N], Code code)
{
    // lower_bound yields the first row whose code is not less than the one sought, which is not
    // necessarily a match. In kWin32Messages, 5 lands on its own row, 7 lands on row 8, and 20000
    // runs past the last row, 15700.
    auto it = std::lower_bound(std::begin(table), std::end(table), code,
                               [](const Row &row, Code c) { return row.code < c; });
    // The end test has to come first, because past the last row there is nothing to dereference.
    // The equality test then turns a near miss, such as 7 landing on row 8, into nullptr.
    return it != std::end(table) && it->code == code ? it : nullptr;
}

}  // namespace

// Returns a string literal that the caller may keep but must not free, or nullptr when no table
// has the code. It leaves the last error alone, so it can be called while that value still
// matters. The plain Win32 table is tried first; it has no row from 10000 to 11999, so it cannot
// hide a socket message.
const char *SystemMessageText(uint32_t code)
{
    if (const Message *m = Find(kWin32Messages, code))
        return m->text;
    // This range belongs to the socket table alone. A number inside it without a row, such as
    // 10015, ends with nullptr at once; the HRESULT steps below could not match it anyway, since
    // their codes have the top bit set.
    if (code >= 10000 && code <= 11999) {
        // The range test above guarantees that the value fits an int, so the cast cannot change
        // it.
        if (const SocketMessage *m = Find(kWinsockMessages, static_cast<int>(code)))
            return m->text;
        return nullptr;
    }
    // The system's message lookup also answers for HRESULTs.
    uint32_t win32;
    // Win32FromHResult writes win32 only when it returns true, so the variable is never read
    // unset. The recursion goes one level deep at most, because the extracted code is at most
    // 0xFFFF and cannot itself look like an HRESULT. For example, 0x80070005 gives 5, "Access is
    // denied.", and 0x80072AF9 gives 11001, which the nested call finds in the socket table.
    if (Win32FromHResult(static_cast<HRESULT>(code), &win32))
        return SystemMessageText(win32);
    // Reached only by codes that do not wrap a Win32 code, such as 0x80004005, "Unspecified
    // error". A wrapped code whose low word has no text has already returned nullptr above and
    // gets no second chance here.
    if (const Message *m = Find(kHResultMessages, code))
        return m->text;
    return nullptr;
}

// Makes a complete message by adding the ending that the table texts leave out. On an unknown code
// it returns false, sets the last error and leaves out as it was, so a caller must test the result
// before using the string.
bool FormatSystemMessage(uint32_t code, bool maxWidth, std::string &out)
{
    const char *text = SystemMessageText(code);
    if (!text) {
        // Overwrites the thread's last error. A caller that is formatting GetLastError() must have
        // read that value beforehand, as passing it by value in the call does.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    out = text;
    // For code 5 the result is "Access is denied. " with maxWidth and "Access is denied." followed
    // by a carriage return and line feed without it. A caller that places the text inside a longer
    // line has to trim either ending.
    out += maxWidth ? " " : "\r\n";
    return true;
}

// Builds the narrow message first and widens it, so both overloads share one lookup, one ending
// and one failure code.
bool FormatSystemMessage(uint32_t code, bool maxWidth, std::u16string &out)
{
    std::string text;
    // The std::string argument selects the narrow overload, so this is not a recursive call. That
    // overload has already set the last error on failure, and out has not been touched yet.
    if (!FormatSystemMessage(code, maxWidth, text))
        return false;
    // The table is ASCII: the conversion cannot fail.
    return Utf8ToUtf16(text, out);
}

// Searches only the socket table, so it returns nullptr for ordinary Win32 codes, even those that
// a socket call can report. WinsockFromErrno, for instance, maps ENOMEM to WSA_NOT_ENOUGH_MEMORY,
// whose value 8 has a text in the Win32 table but no name here. Callers need a fallback, such as
// printing the number.
const char *WinsockErrorName(int code)
{
    const SocketMessage *m = Find(kWinsockMessages, code);
    // The name is a literal with static lifetime, so the pointer may be kept.
    return m ? m->name : nullptr;
}

// Reports an unknown code as an empty string and, unlike FormatSystemMessage, adds no ending and
// does not set the last error.
std::string HResultMessage(HRESULT hr)
{
    // An HRESULT is signed, so a failure such as E_FAIL is negative; the cast keeps its bits and
    // gives 0x80004005, the form in which the table stores it.
    const char *text = SystemMessageText(static_cast<uint32_t>(hr));
    // The null test is needed because building a std::string from a null pointer is undefined. The
    // std::string() branch makes the whole expression a std::string, so the literal is copied into
    // the result.
    return text ? text : std::string();
}

}  // namespace plat
