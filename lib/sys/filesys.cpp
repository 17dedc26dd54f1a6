// The file object interface: members, the bodies shared by every class, the
// type table and the factory.

#include "lib/sys/filesys.h"

#include <string>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "lib/support/datetime.h"
#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/msgs/msgos.h"
#include "lib/support/tunables.h"
#include "lib/sys/fileio.h"
#include "lib/sys/fileioapple.h"
#include "lib/sys/fileiobuffer.h"
#include "lib/sys/fileiodir.h"
#include "lib/sys/fileiosymlink.h"
#include "lib/sys/fileiounicode.h"
#include "platform/path.h"

// --- The type table ------------------------------------------------------------

FileSysClass FileSys::ClassOf(int type, bool symlinksWork)
{
    // The mask keeps 0x0200 along with the low five bits, so FST_APPLETEXT (0x0201) does not
    // collapse into FST_TEXT (0x0001). Modifier bits drop out: 0x0022, binary with FST_M_EXCL,
    // still selects FSC_BINARY.
    switch (type & FST_MASK) {
    case FST_TEXT: return FSC_BUFFER;
    // Either compression bit is enough, so 0x0402 (FST_C_PLAIN) also goes to FileIOCompress
    // although its content stays uncompressed.
    case FST_BINARY: return (type & FST_C_MASK) ? FSC_COMPRESS : FSC_BINARY;
    case FST_DIRECTORY: return FSC_DIR;
    case FST_SYMLINK: return symlinksWork ? FSC_SYMLINK : FSC_BINARY;
    case FST_RESOURCE: return FSC_RESOURCE;
    case FST_EMPTY: return FSC_EMPTY;
    case FST_UNICODE: return FSC_UNICODE;
    case FST_UTF16: return FSC_UTF16;
    case FST_UTF8: return FSC_UTF8;
    case FST_ATEXT: return FSC_APPEND;
    case FST_APPLETEXT:
    case FST_APPLEFILE: return FSC_APPLE;
    default: return FSC_NONE;
    }
}

// Returns null for FSC_NONE, so a caller must test the result before using it as text.
const char *FileSys::ClassName(FileSysClass cls)
{
    switch (cls) {
    case FSC_BUFFER: return "FileIOBuffer";
    case FSC_BINARY: return "FileIOBinary";
    case FSC_COMPRESS: return "FileIOCompress";
    case FSC_DIR: return "FileIODir";
    case FSC_SYMLINK: return "FileIOSymlink";
    case FSC_RESOURCE: return "FileIOResource";
    case FSC_EMPTY: return "FileIOEmpty";
    case FSC_UNICODE: return "FileIOUnicode";
    case FSC_UTF16: return "FileIOUTF16";
    case FSC_UTF8: return "FileIOUTF8";
    case FSC_APPEND: return "FileIOAppend";
    case FSC_APPLE: return "FileIOApple";
    case FSC_NONE: break;
    }
    return nullptr;
}

FileLineEnd FileSys::LineEndOf(int type)
{
    // Only the top four bits count: type 0x4001 gives 0x4000 and so FLE_CRORCRLF, while plain
    // FST_TEXT gives 0 and falls to the default.
    switch (type & FST_L_MASK) {
    case FST_L_LF: return FLE_RAW;
    case FST_L_CR: return FLE_CR;
    case FST_L_LFCRLF: return FLE_CRORCRLF;
    default: return FLE_CRLF;  // local, CR LF, and every unassigned value
    }
}

int FileSys::PermsMode(int perms, int type)
{
    const int base = (type & FST_M_EXEC) ? 0700 : 0600;
    switch (perms) {
    case FPM_RO:
    // Clearing 0200 turns 0600 into 0400 and 0700 into 0500, so an executable type stays
    // executable when read-only.
    case FPM_ROO: return base & ~0200;
    // This code and the two below are fixed modes that ignore FST_M_EXEC; FPM_RWO on an executable
    // type gives 0600.
    case FPM_RXO: return 0500;
    case FPM_RWO: return 0600;
    case FPM_RWXO: return 0700;
    default: return base;  // FPM_RW and any other code
    }
}

// --- Factory -------------------------------------------------------------------

FileSys *FileSys::Create(int type, FileSysBuffer *sink)
{
    const FileLineEnd lineEnd = LineEndOf(type);
    // The && keeps SymlinksWork from being called for other types, since its first call has to
    // make a test link on disk.
    const bool links = (type & FST_MASK) == FST_SYMLINK && SymlinksWork();

    FileSys *file = nullptr;
    switch (ClassOf(type, links)) {
    case FSC_EMPTY:
        file = new FileIOEmpty;
        break;
    case FSC_BINARY:
        file = new FileIOBinary;
        break;
    case FSC_RESOURCE:
        file = new FileIOResource;
        break;
    case FSC_DIR:
        file = new FileIODir;
        break;
    case FSC_SYMLINK:
        file = new FileIOSymlink;
        break;
    case FSC_APPLE:
        file = new FileIOApple;
        break;
    case FSC_COMPRESS:
        file = new FileIOCompress;
        break;
    case FSC_BUFFER:
        file = new FileIOBuffer(lineEnd);
        break;
    case FSC_APPEND:
        file = new FileIOAppend(lineEnd);
        break;
    case FSC_UNICODE:
        file = new FileIOUnicode(lineEnd);
        break;
    case FSC_UTF16:
        file = new FileIOUTF16(lineEnd);
        break;
    case FSC_UTF8:
        file = new FileIOUTF8(lineEnd);
        break;
    default:
        // The concrete file classes of the remaining kinds are not part of this
        // build yet: their types make no object, as a type without a class.
        break;
    }
    // Leaves before the registration below, so the interrupt registry is never handed a null
    // context.
    if (!file)
        return nullptr;

    // The constructor could only put FST_TEXT here, so the real type and sink are filled in
    // afterwards. A subclass constructor therefore cannot rely on either; line ends reach the
    // buffered classes as an argument instead.
    file->type = type;
    file->sink = sink;
    // The object's own address is the context, and the destructor passes the same address to take
    // the entry out again.
    InterruptRegistry::Instance().OnInterrupt(InterruptCleanup, file);
    return file;
}

std::unique_ptr<FileSys> FileSys::CreateUnique(int type)
{
    return std::unique_ptr<FileSys>(Create(type, nullptr));
}

void FileSys::InterruptCleanup(void *context)
{
    FileSys *file = static_cast<FileSys *>(context);
    // An object without delete-on-close is not even closed here; its file stays as the interrupt
    // found it.
    if (file->deleteOnClose)
        file->Cleanup();
}

// --- Construction --------------------------------------------------------------

FileSys::FileSys()
    : mode(FOM_READ),
      perms(FPM_RW),
      modTime(0),
      sizeHint(0),
      type(FST_TEXT),
      digest(nullptr),
      mark(0),
      sink(nullptr),
      statCache(0),
      statCacheValid(false),
      statCacheModTime(0),
      statCacheSize(0),
      longPathFlags(0),
      deleteOnClose(0),
      keepCwd(0),
      pathCharSet(GlobalCharSet::Get()),
      contentCharSet(GlobalCharSet::Get())
{
}

FileSys::~FileSys()
{
    // The subclass part is already destroyed at this point, so a virtual call would reach only the
    // FileSys bodies. Closing or unlinking on destruction has to happen in the subclass
    // destructor.
    InterruptRegistry::Instance().RemoveCallback(this);
    // Must be the last use of the sink, which may delete itself inside Detach.
    if (sink)
        sink->Detach();
}

// --- Bodies shared by every class ---------------------------------------------

void FileSys::SetBufferSize(int size) {}

void FileSys::SetMark()
{
    mark = 1;
}

int FileSys::SetDigest(MD5 *md5)
{
    // Only the pointer is kept and the destructor does not free it, so the MD5 object must outlive
    // its use here.
    digest = md5;
    return 0;
}

MD5 *FileSys::GetDigest()
{
    return digest;
}

int FileSys::GetPathFlags()
{
    return longPathFlags;
}

void FileSys::CheckAtomicRename() {}

void FileSys::SetPath(const StrPtr &newPath)
{
    // The length test comes first so that an empty path is never indexed; it goes through the mode
    // choice like an ordinary path.
    if (newPath.Length() == 0 || newPath[0] != '-')
        ChooseLongPathMode(newPath);
    // Compares addresses, not contents: a caller may hand back this object's own buffer, as from
    // Path(), and copying it onto itself is skipped.
    if (newPath.Text() != path.Text())
        path.Set(newPath);
    // The cached time and size describe the previous path. They are dropped even when the path
    // text is the same.
    statCacheValid = false;
    // NameTempBeside calls SetPath first and raises this flag afterwards; the other order would
    // lose it.
    ownTempName = false;
}

void FileSys::SetPathChecked(const StrPtr &newPath, Error *e)
{
    SetPath(newPath);
    // SetPath has to run first because it may turn on the long-path flags, which lift the limit.
    // Without them 260 bytes pass and 261 set the error.
    if (longPathFlags == 0 && e && path.Length() > MaxShortPath)
        e->Set(MsgOs::NameTooLong) << path << path.Length() << MaxShortPath;
}

StrPtr *FileSys::Path()
{
    return &path;
}

bool FileSys::HasNoSink()
{
    return sink == nullptr;
}

void FileSys::SetTranslator(CharSetCvt *cvt) {}

int FileSys::StatReserved()
{
    return -1;
}

DateTime FileSys::StatModeTimeHP()
{
    return DateTime(0, 0);
}

void FileSys::UnlinkOnce(Error *e)
{
    Unlink(e);
}

void FileSys::SetModTimeHP(const DateTime &newTime, Error *e) {}

void FileSys::SetFileAttribute(int attributes, Error *e) {}

void FileSys::SetExtendedAttribute(const StrPtr &name, const StrPtr *value, Error *e) {}

void FileSys::SetExtendedAttributes(StrDict *attributes, Error *e) {}

void FileSys::GetExtendedAttribute(const StrPtr &name, StrBuf &value, Error *e) {}

void FileSys::GetExtendedAttributes(StrDict *attributes, Error *e) {}

void FileSys::PreCloseHook(Error *e, int closing) {}

bool FileSys::HasOwnerAccess(int access)
{
    return true;
}

NativeHandleRecord *FileSys::NativeHandle()
{
    return nullptr;
}

int FileSys::StatOwnerId()
{
    return 0;
}

int64_t FileSys::GetSize()
{
    return 0;
}

int64_t FileSys::GetSizeLocked()
{
    return 0;
}

void FileSys::Seek(int64_t offset, Error *e) {}

int64_t FileSys::Tell()
{
    return 0;
}

void FileSys::QuerySize(int64_t &size)
{
    // Unlike the 0 from GetSize, -1 cannot be mistaken for the size of an empty file.
    size = -1;
}

void FileSys::SetDeleteOnClose()
{
    // Nothing is removed yet; Cleanup and InterruptCleanup read the flag later, and
    // ClearDeleteOnClose can still withdraw it.
    deleteOnClose = 1;
}

void FileSys::ClearDeleteOnClose()
{
    deleteOnClose = 0;
}

bool FileSys::OpenFailedExistsOrDenied()
{
    return false;
}

bool FileSys::CreateUnnamed()
{
    return false;
}

void FileSys::CloseAs(FileSys *target, Error *e)
{
    Close(e);
    // An error already in e on entry also blocks the rename, so callers need to pass a clear one.
    // After a failed close the target is left alone.
    if (!e->Test())
        Rename(target, e);
}

void FileSys::Cleanup()
{
    // The close error is dropped on purpose: the unlink below must run even when closing fails.
    Error closeError;
    Close(&closeError);
    if (deleteOnClose)
        Unlink(nullptr);
}

// --- Sink forwarding -----------------------------------------------------------

void FileSys::SinkOpen(FileOpenMode openMode, Error *e)
{
    // Recorded before the open, so GetMode reports the requested mode even when the sink refuses.
    mode = openMode;
    // The sink is used here without a null test, as in the other Sink methods, so callers check
    // that one is attached first.
    sink->Open(&path, openMode, e);
    if (!e->Test())
        sink->SetSizeHint(sizeHint);
}

void FileSys::SinkWrite(const char *data, int length, Error *e)
{
    sink->Write(data, length, e);
}

int FileSys::SinkRead(char *buffer, int length, Error *e)
{
    return sink->Read(buffer, length, e);
}

void FileSys::SinkSeek(int64_t offset, Error *e)
{
    sink->Seek(offset, e);
}

void FileSys::SinkClose(Error *e)
{
    // Closing does not detach: the sink pointer stays set until the destructor runs.
    sink->Close(e);
}
