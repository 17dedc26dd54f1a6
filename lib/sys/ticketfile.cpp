// Ticket and trust files.

#include "lib/sys/ticketfile.h"

#include <cstring>
#include <memory>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/vararray.h"
#include "lib/sys/filesys.h"
#include "lib/sys/linereader.h"

namespace {

const char *const kAnyUser = "******";

// Compares six characters only, so text may follow the marker, as it does in a line being parsed.
bool IsMarker(const char *text)
{
    return !std::strncmp(text, "**++**", 6) || !std::strncmp(text, "++++++", 6) ||
           !std::strncmp(text, kAnyUser, 6);
}

// The address as entries keep it: a bare port gets "localhost:" in front.
StrBuf StoredAddress(const StrPtr &address)
{
    if (std::memchr(address.Text(), ':', address.Length()))
        return StrBuf(address);
    StrBuf stored("localhost:");
    stored.Append(&address);
    return stored;
}

bool Has(const StrPtr &text, const char *bytes)
{
    for (int i = 0; i < text.Length(); ++i)
        if (std::strchr(bytes, text.Text()[i]))
            return true;
    return false;
}

}  // namespace

bool TicketFile::ParseLine(const StrPtr &line, TicketEntry &out)
{
    const char *text = line.Text();
    const char *end = text + line.Length();
    const char *eq = static_cast<const char *>(std::memchr(text, '=', line.Length()));
    if (!eq)
        return false;
    const char *rest = eq + 1;
    const int restLength = static_cast<int>(end - rest);
    const char *colon = nullptr;
    // The length test keeps the six-character compare inside the line. "h:1=**++**:AA:BB" is split
    // at the first ':' after the marker, so the value is "AA:BB"; the last-colon rule below would
    // leave only "BB".
    if (restLength >= 6 && IsMarker(rest)) {
        colon = static_cast<const char *>(std::memchr(rest, ':', restLength));
    } else {
        for (const char *p = end; p > rest; --p)
            if (p[-1] == ':') {
                colon = p - 1;
                break;
            }
    }
    if (!colon)
        return false;
    out.address.Set(text, static_cast<int>(eq - text));
    out.user.Set(rest, static_cast<int>(colon - rest));
    out.value.Set(colon + 1, static_cast<int>(end - colon - 1));
    out.deleted = 0;
    return true;
}

TicketFile::TicketFile(const StrPtr &ticketPath) : entries(nullptr), file(nullptr), path(ticketPath)
{
}

TicketFile::TicketFile(const StrPtr *ticketPath) : entries(nullptr), file(nullptr)
{
    if (ticketPath)
        path.Set(*ticketPath);
}

TicketFile::~TicketFile()
{
    // The array holds plain pointers, so the entries have to be deleted before it. Count() is 0
    // when Init never created the array.
    for (int i = 0; i < Count(); ++i)
        delete At(i);
    delete entries;
    delete file;
}

int TicketFile::Count() const { return entries ? entries->Count() : 0; }

TicketEntry *TicketFile::At(int i) const { return static_cast<TicketEntry *>(entries->Get(i)); }

bool TicketFile::Init()
{
    // A set file marks the object as used, even when the Init that set it found a directory. A
    // second operation is refused here; otherwise Load would add the same lines again.
    if (file || !path.Length())
        return true;
    entries = new VarArray;
    file = FileSys::Create(ReadType);
    file->SetPath(path);
    // Both bits must be set, so only an existing directory is refused. A missing file passes, Load
    // then reads no entries, and ReplaceValue can create the file.
    return (file->Stat() & (FSF_EXISTS | FSF_DIRECTORY)) == (FSF_EXISTS | FSF_DIRECTORY);
}

void TicketFile::Load(Error *e)
{
    if (!(file->Stat() & FSF_EXISTS))
        return;
    file->Open(FOM_READ, e);
    if (e->Test())
        return;
    StrBuf line;
    while (LineReader::Next(file, line, e)) {
        auto *entry = new TicketEntry;
        if (ParseLine(line, *entry))
            entries->Put(entry);
        else
            delete entry;
    }
    // After a failed read the close error goes to a throwaway object, so that e keeps the first
    // cause.
    Error closeError;
    file->Close(e->Test() ? &closeError : e);
}

// Works on what Load has read, so it must run after it. A bare "1666" is looked up as
// "localhost:1666", and among several matches the first in file order wins.
TicketEntry *TicketFile::Find(const StrPtr &address, const StrPtr &user) const
{
    const StrBuf key = StoredAddress(address);
    const bool anyUser = !std::strcmp(user.Text(), kAnyUser);
    for (int i = 0; i < Count(); ++i) {
        TicketEntry *entry = At(i);
        if (entry->deleted || StrPtr::CompareNoCase(entry->address.Text(), key.Text()) != 0)
            continue;
        if (anyUser || !std::strcmp(entry->user.Text(), kAnyUser) ||
            !StrPtr::CaseCompare(entry->user.Text(), user.Text()))
            return entry;
    }
    return nullptr;
}

const char *TicketFile::GetValue(const StrPtr &address, const StrPtr &user)
{
    if (Init())
        return nullptr;
    Error e;
    Load(&e);
    if (e.Test())
        return nullptr;
    const TicketEntry *entry = Find(address, user);
    return entry ? entry->value.Text() : nullptr;
}

void TicketFile::ListUser(const StrPtr &user, StrBuf &out)
{
    if (Init())
        return;
    Error e;
    Load(&e);
    if (e.Test())
        return;
    for (int i = 0; i < Count(); ++i) {
        const TicketEntry *entry = At(i);
        // An exact byte compare, unlike Find: case counts, and "******" lists only the entries
        // stored under that marker.
        if (entry->user.Length() != user.Length() ||
            std::memcmp(entry->user.Text(), user.Text(), static_cast<size_t>(user.Length())))
            continue;
        out.Append(&entry->address);
        out.Append(" ");
        out.Append(&entry->value);
        out.Append("\n");
    }
}

void TicketFile::ReplaceValue(const StrPtr &address, const StrPtr &user, const StrPtr *value,
                              bool remove, Error *e)
{
    // What a line cannot hold would come back as other entries: a ticket
    // handed out by one server must never add a trust entry for another.
    static const StrBuf kEmpty;
    const StrPtr &newValue = value ? *value : kEmpty;
    // A ':' in a plain user's value would move the split in ParseLine: user "joe" with value "a:b"
    // would be read back as user "joe:a" and value "b". A removal writes none of these texts, so
    // it skips the test.
    if (!remove && (Has(address, "\r\n=") || !address.Length() || Has(user, "\r\n") ||
                    Has(newValue, "\r\n") || (!IsMarker(user.Text()) && Has(newValue, ":")))) {
        e->Set(MsgSupp::TicketLineBad) << address;
        return;
    }
    if (Init())
        return;

    // The lock object lives until the function returns, so Load and Rewrite both run under it and
    // no other holder of the lock can change the file between them.
    std::unique_ptr<FileSys> lock(file->CreateLock(e));
    if (!lock)
        return;
    Load(e);
    if (e->Test())
        return;

    TicketEntry *entry = Find(address, user);
    if (remove) {
        // Only marked here: Rewrite leaves the entry out, and the destructor still frees it.
        if (entry)
            entry->deleted = 1;
    } else if (entry) {
        entry->value.Set(newValue);
        entry->user.Set(user);
    } else {
        auto *added = new TicketEntry;
        added->address = StoredAddress(address);
        added->user.Set(user);
        added->value.Set(newValue);
        entries->Put(added);
    }
    Rewrite(e);
}

void TicketFile::Rewrite(Error *e)
{
    std::unique_ptr<FileSys> temp(FileSys::Create(FST_TEXT));
    // The new file's path is derived from the same bytes, so it must be read in the same charset
    // as the old one's.
    temp->pathCharSet = file->pathCharSet;
    temp->MakeTempBeside(path.Text());
    temp->SetDeleteOnClose();
    temp->perms = FPM_RW;
    temp->Open(FOM_WRITE, e);
    if (e->Test())
        return;

    StrBuf line;
    for (int i = 0; i < Count() && !e->Test(); ++i) {
        const TicketEntry *entry = At(i);
        if (entry->deleted)
            continue;
        line.Set(entry->address);
        line.Append("=");
        line.Append(&entry->user);
        line.Append(":");
        line.Append(&entry->value);
        line.Append("\n");
        temp->Write(line.Text(), line.Length(), e);
    }
    // Closing while the delete-on-close mark is set discards the partial file. The old file has
    // not been touched, and e keeps the write error.
    if (e->Test()) {
        Error closeError;
        temp->Close(&closeError);
        return;
    }
    temp->Close(e);
    if (e->Test())
        return;
    // The rename clears the delete-on-close mark only once the new file is in
    // place; a failed rename leaves no copy of the entries behind.
    temp->Rename(file, e);
    if (e->Test())
        return;
    // The renamed file brings the temporary file's permissions with it, so they are narrowed only
    // after the rename.
    file->Chmod(FPM_ROO, e);
}
