// FileIO: the extended attributes of a file as name and value lists.

#include "lib/sys/fileio.h"

#include <string>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/strdict.h"
#include "lib/sys/nativefile.h"
#include "platform/ea.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// One query page; an entry that does not fit makes the page grow to the
// largest entry there can be, so one big attribute never stops the reads.
constexpr uint32_t kQueryPage = 4096;
// Adding 3 and clearing the two low bits rounds up to a multiple of 4, so a sum of 4097 would give
// 4100.
constexpr uint32_t kLargestEntry =
    static_cast<uint32_t>(plat::EaEntrySize(plat::MaxEaNameLength, plat::MaxEaValueLength) + 3) & ~3u;

constexpr uint32_t kShareAll = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE;

// The flags of the two EA calls: the object's long-path flags, else the "\\?\"
// form for a path in the ANSI code page.
int EaPathFlags(int longPathFlags, bool unicode)
{
    // The flags set on the object win; the code page test decides just when they are 0.
    if (longPathFlags)
        return longPathFlags;
    return unicode ? 0 : LFN_ENABLED;
}

// Opens the path for reading or writing its attributes; 0 or the Win32 code.
uint32_t OpenForEa(const StrPtr &path, int flags, bool write, plat::FileHandle &out)
{
    plat::WinPath wide;
    if (!WideWinPath(path, flags, wide)) {
        // A failed conversion may leave no last error. Returning that 0 would tell the caller that
        // the open succeeded while out was never set, so a fixed code takes its place.
        uint32_t code = plat::GetLastError();
        return code ? code : plat::ERROR_INVALID_NAME;
    }
    const uint32_t access = write ? plat::READ_CONTROL | plat::FILE_WRITE_EA | plat::FILE_READ_EA
                                  : plat::FILE_READ_EA;
    // Windows opens a directory handle just when backup semantics are asked for, so this flag lets
    // directories carry attributes too. OPEN_EXISTING keeps a missing file from being created.
    out = plat::CreateFile(wide, access, kShareAll, plat::OPEN_EXISTING, plat::FILE_FLAG_BACKUP_SEMANTICS);
    return out ? 0 : plat::GetLastError();
}

void Refuse(Error *e, const ErrorId &id, const StrPtr &name, const StrPtr &file, int length)
{
    if (e)
        e->Set(id) << name << file << length;
}

} // namespace

// Failures leave here in two ways. A refused name or value is put in e and the result is 0, while
// a system failure comes back as a Win32 code that the caller must report. A result of 0 therefore
// does not prove that anything was written; e has to be looked at as well. A null or empty list
// returns 0 without touching the file.
uint32_t FileIO::WriteAttributes(StrDict *attributes, Error *e)
{
    if (!attributes || attributes->GetCount() == 0)
        return 0;

    // Every name and value is checked before the file is opened: these come
    // from requests, and a list is written whole or not at all.
    std::vector<plat::EaEntry> entries;
    StrDictIterator *it = attributes->GetIterator();
    it->Reset();
    StrPtr var, val;
    for (; it->Get(var, val); it->Next()) {
        plat::EaEntry entry;
        // Name and value are copied by length, not up to a terminator, so a value may contain zero
        // bytes.
        entry.name.assign(var.Text(), static_cast<size_t>(var.Length()));
        entry.value.assign(val.Text(), static_cast<size_t>(val.Length()));
        if (!plat::IsValidEaName(entry.name)) {
            Refuse(e, MsgOs::EaNameInvalid, var, path, var.Length());
            return 0;
        }
        if (entry.value.size() > plat::MaxEaValueLength) {
            Refuse(e, MsgOs::EaValueTooLong, var, path, val.Length());
            return 0;
        }
        entries.push_back(std::move(entry));
    }
    std::string buffer;
    if (!plat::EncodeEaList(entries, buffer))
        return plat::GetLastError();

    plat::FileHandle h = nullptr;
    uint32_t code = OpenForEa(path, EaPathFlags(longPathFlags, UnicodePath()), true, h);
    if (code)
        return code;
    plat::NTSTATUS status = plat::SetEaFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()));
    // The outcome is held in status and not in the last error, so the handle can be closed before
    // it is translated.
    plat::CloseHandle(h);
    return plat::NtStatusToWin32(status);
}

void FileIO::SetExtendedAttributes(StrDict *attributes, Error *e)
{
    Error local;
    // With a null e the failure is recorded in local and dropped with it; such a caller gets no
    // report beyond the thread's last error.
    Error *report = e ? e : &local;
    uint32_t code = WriteAttributes(attributes, report);
    if (code) {
        // The code is put back as the last error just before SysError, because calls made since
        // the failure, such as CloseHandle, may have changed it.
        plat::SetLastError(code);
        report->SysError("SetExtendedAttributes", path);
    }
}

void FileIO::SetExtendedAttribute(const StrPtr &name, const StrPtr *value, Error *e)
{
    StrPtrDict one;
    // A null value goes out as an empty one. It passes the checks in WriteAttributes, since the
    // dictionary still has one entry, and Windows takes an attribute set with a zero-length value
    // as a request to delete it.
    one.SetVar(name, value ? *value : StrPtr());
    Error local;
    Error *report = e ? e : &local;
    uint32_t code = WriteAttributes(&one, report);
    if (code) {
        plat::SetLastError(code);
        report->SysError("SetExtendedAttribute", path);
    }
}

// Adds what it finds to attributes without clearing it first, so earlier entries of the caller
// stay. When a later page fails, the pages already decoded remain in the dictionary next to the
// reported error.
void FileIO::GetExtendedAttributes(StrDict *attributes, Error *e)
{
    plat::FileHandle h = nullptr;
    uint32_t code = OpenForEa(path, EaPathFlags(longPathFlags, UnicodePath()), false, h);
    if (!code) {
        std::string page(kQueryPage, '\0');
        bool restart = true;
        for (;;) {
            uint32_t got = 0;
            plat::NTSTATUS status = plat::QueryEaFile(h, page.data(), static_cast<uint32_t>(page.size()),
                                                      false, restart, &got);
            // The size test lets the page grow once. If the largest page is still refused, the
            // status falls through to the failure branch below instead of looping forever. restart
            // is left as it was, so a first query that is repeated still starts at the first
            // entry.
            if (status == plat::STATUS_BUFFER_TOO_SMALL && page.size() < kLargestEntry) {
                page.resize(kLargestEntry);
                continue;  // the same entry again, in a page that holds it
            }
            // These statuses end the loop with code still 0: a file without attributes is an empty
            // result, not an error.
            if (status == plat::STATUS_NONEXISTENT_EA_ENTRY || status == plat::STATUS_NO_EAS_ON_FILE ||
                status == plat::STATUS_NO_MORE_EAS)
                break;
            // STATUS_BUFFER_OVERFLOW is a warning, so NtSuccess is false for it, yet the page
            // holds whole entries and more are waiting. It has to be excluded here or a long list
            // would be reported as a failure.
            if (!plat::NtSuccess(status) && status != plat::STATUS_BUFFER_OVERFLOW) {
                code = plat::NtStatusToWin32(status);
                break;
            }
            std::vector<plat::EaEntry> entries;
            if (!plat::NtSuccess(plat::DecodeEaList(page.data(), got, entries))) {
                code = plat::ERROR_EA_FILE_CORRUPT;
                break;
            }
            for (const plat::EaEntry &entry : entries) {
                // An attribute with an empty value is treated as absent, matching the way a null
                // value is written.
                if (entry.value.empty())
                    continue;
                attributes->SetVar(StrPtr(entry.name.data(), static_cast<int>(entry.name.size())),
                                   StrPtr(entry.value.data(), static_cast<int>(entry.value.size())));
            }
            // From the second page on, the query goes on after the last entry returned; leaving
            // this true would fetch the first page again and again.
            restart = false;
            if (status != plat::STATUS_BUFFER_OVERFLOW)
                break;
        }
        plat::CloseHandle(h);
    }
    if (code) {
        plat::SetLastError(code);
        if (e)
            e->SysError("GetExtendedAttributes", path);
    }
}

// Reads the whole list and picks one name from it. value is emptied first, so after a failure or
// for a name that is not found the caller sees an empty string and not its old content.
void FileIO::GetExtendedAttribute(const StrPtr &name, StrBuf &value, Error *e)
{
    value.Clear();
    value.Terminate();
    StrBufDict all;
    GetExtendedAttributes(&all, e);
    if (e && e->Test())
        return;
    StrPtr *found = e ? all.GetVar(name, e) : all.GetVar(name);
    if (found && !(e && e->Test()))
        value.Set(*found);
}
