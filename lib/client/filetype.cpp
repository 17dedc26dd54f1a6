// Content type detection and the byte-range copy (FileType), and the file-type
// advice of files being added (FileTypeAdvice).
#include "lib/client/filetype.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetvalid.h"
#include "lib/i18n/charstep.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/filesys.h"

namespace {

// The sample read from the file. Every test below goes through At or
// StartsWith, which never look past the bytes that were read: a byte beyond
// the sample is neither zero nor anything else.
struct Sample {
    const unsigned char *bytes;
    int length;

    bool StartsWith(const char *prefix, int n) const
    {
        return length >= n && std::memcmp(bytes, prefix, static_cast<size_t>(n)) == 0;
    }
    // Bytes at and after offset exist and are all zero.
    bool ZerosAt(int offset, int n) const
    {
        if (length < offset + n)
            return false;
        for (int i = offset; i < offset + n; ++i)
            if (bytes[i])
                return false;
        return true;
    }
    bool ValidUtf8() const
    {
        CharSetUTF8Valid valid;
        // 3: a character cut off by the end of the sample, which counts as valid.
        return valid.Check(reinterpret_cast<const char *>(bytes), length) != 0;
    }
    const char *Begin() const { return reinterpret_cast<const char *>(bytes); }
    const char *End() const { return Begin() + length; }
};

bool StartsWithUtf16Bom(const Sample &s)
{
    return s.StartsWith("\xFF\xFE", 2) || s.StartsWith("\xFE\xFF", 2);
}

bool IsUtf16Set(int cs)
{
    switch (cs) {
    case CharSetApi::CS_UTF16_NOBOM:
    case CharSetApi::CS_UTF16LE:
    case CharSetApi::CS_UTF16BE:
    case CharSetApi::CS_UTF16LE_BOM:
    case CharSetApi::CS_UTF16BE_BOM:
    case CharSetApi::CS_UTF16:
        return true;
    default:
        return false;
    }
}

bool IsUtf32Set(int cs)
{
    switch (cs) {
    case CharSetApi::CS_UTF32_NOBOM:
    case CharSetApi::CS_UTF32LE:
    case CharSetApi::CS_UTF32BE:
    case CharSetApi::CS_UTF32LE_BOM:
    case CharSetApi::CS_UTF32BE_BOM:
    case CharSetApi::CS_UTF32:
        return true;
    default:
        return false;
    }
}

// What the status bits say before any content is read: a code, or 0 when the
// path is a regular non-empty file.
int StatusCode(int status)
{
    if (status & FSF_SYMLINK)
        return FTD_SYMLINK;
    if (!(status & FSF_EXISTS))
        return FTD_MISSING;
    if (status & FSF_DIRECTORY)
        return FTD_DIRECTORY;
    if (status & FSF_SPECIAL)
        return FTD_SPECIAL;
    if (status & FSF_EMPTY)
        return FTD_EMPTY;
    return 0;
}

// The conversion test: the sample converted from the content character set to
// UTF-8 must translate and hold at least one white-space character in 40
// characters to pass as text. Output beyond 2 bytes per sample byte (more than
// any of these sets produces) is not looked at.
bool PassesConversionTest(const Sample &s, int charSet)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(charSet, CharSetApi::CS_UTF8));
    if (!cvt)
        return true;
    // The sample is the start of the file: a byte-order mark there sets the
    // byte order and is no character.
    cvt->ResetBom();
    std::vector<char> out(static_cast<size_t>(s.length) * 2 + 1);
    const char *src = s.Begin();
    char *dst = out.data();
    cvt->Convert(&src, s.End(), &dst, out.data() + out.size() - 1);
    if (cvt->LastError() == CharSetCvt::NOMAPPING)
        return false;

    const char *end = dst;
    *dst = 0;
    long characters = 0;
    long whiteSpace = 0;
    CharStepUTF8 step(out.data());
    for (const char *p = out.data(); p < end; p = step.Next()) {
        const unsigned char c = static_cast<unsigned char>(*p);
        ++characters;
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
            ++whiteSpace;
    }
    return whiteSpace * 40 >= characters;
}

// True when the sample converts from charSet to UTF-8 without an
// untranslatable character.
bool TranslatesCleanly(const Sample &s, int charSet, bool *haveConverter)
{
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(charSet, CharSetApi::CS_UTF8));
    *haveConverter = cvt != nullptr;
    if (!cvt)
        return false;
    cvt->ResetBom();
    // Three output bytes for every input byte hold any of these sets.
    std::vector<char> out(static_cast<size_t>(s.length) * 3 + 1);
    const char *src = s.Begin();
    char *dst = out.data();
    cvt->Convert(&src, s.End(), &dst, out.data() + out.size() - 1);
    return cvt->LastError() != CharSetCvt::NOMAPPING;
}

int BinaryEnding(const Sample &s, bool executable)
{
    if (executable)
        return FTD_XBINARY;
    if (s.length >= 5) {
        static const struct {
            const char *bytes;
            int length;
        } signatures[] = {
            {"GIF", 3},              {"\xFF\xD8\xFF\xEE", 4}, {"\xFF\xD8\xFF\xE0", 4},
            {"\xFF\xD8\xFF\xE1", 4}, {"\x1F\x8B", 2},         {"PK\x03\x04", 4},
            {"\xFF\x1F", 2},         {"\x1F\x9D", 2},
        };
        for (const auto &sig : signatures)
            if (s.StartsWith(sig.bytes, sig.length))
                return FTD_UBINARY;
    }
    return FTD_BINARY;
}

// Classifies a sample (steps after the read). charSet may be changed to
// utf16-nobom.
int Classify(const Sample &s, int &charSet, bool executable)
{
    bool ctl = false, nul = false, hi = false;
    for (int i = 0; i < s.length; ++i) {
        const unsigned char c = s.bytes[i];
        if (c >= 0x80)
            hi = true;
        else if (c < 0x09 || (c >= 0x0E && c < 0x20) || c == 0x7F)
            ctl = true;
        if (!c)
            nul = true;
    }

    const int detectUtf8 = Tunables::Get(TUNE_FILESYS_DETECTUTF8);
    enum { FINISH, BINARY, CONVERT } next = FINISH;
    int res = FTD_TEXT;
    bool bom8 = false;

    if (s.StartsWith("%PDF-", 5))
        return BinaryEnding(s, executable);

    if (s.StartsWith("\xEF\xBB\xBF", 3)) {
        if (ctl)
            return BinaryEnding(s, executable);
        if (detectUtf8 > 0 && s.ValidUtf8())
            res = FTD_UTF8;
        bom8 = true;
    }

    if (StartsWithUtf16Bom(s) && !s.ZerosAt(2, 2)) {
        res = FTD_UTF16;
        charSet = CharSetApi::CS_UTF16_NOBOM;
        next = CONVERT;
    } else if (charSet == CharSetApi::CS_NONE) {
        next = ctl ? BINARY : FINISH;
    } else if (charSet == CharSetApi::CS_UTF8 || charSet == CharSetApi::CS_UTF8_BOM) {
        if (ctl) {
            next = BINARY;
        } else if (hi && res == FTD_TEXT && s.ValidUtf8()) {
            res = FTD_UNICODE;
        }
    } else if (IsUtf16Set(charSet)) {
        if ((ctl || nul || hi) && !bom8) {
            res = FTD_UNICODE;
            if (StartsWithUtf16Bom(s) || s.ZerosAt(0, 2))
                next = BINARY;
            else
                next = CONVERT;
        }
    } else if (IsUtf32Set(charSet)) {
        if ((ctl || nul || hi) && !bom8) {
            res = FTD_UNICODE;
            if (s.StartsWith("\xFF\xFE\x00\x00", 4) || s.StartsWith("\x00\x00\xFE\xFF", 4))
                next = FINISH;
            else if (StartsWithUtf16Bom(s))
                next = BINARY;
            else
                next = CONVERT;
        }
    } else if (ctl) {
        next = BINARY;
    } else if (!bom8 && hi) {
        bool haveConverter = false;
        if (TranslatesCleanly(s, charSet, &haveConverter))
            res = FTD_UNICODE;
    }

    if (next == CONVERT)
        next = PassesConversionTest(s, charSet) ? FINISH : BINARY;
    if (next == BINARY)
        return BinaryEnding(s, executable);

    if (res == FTD_UNICODE) {
        if (hi && detectUtf8 == 1 && s.ValidUtf8())
            res = FTD_UTF8;
        if (res == FTD_UNICODE && Tunables::Get(TUNE_FILESYS_DETECTUNICODE) == 0)
            res = FTD_TEXT;
    }
    return executable ? res | FTD_EXEC : res;
}

}  // namespace

int FileType::ScanSize(int requested)
{
    const int configured = Tunables::Get(TUNE_FILESYS_BINARYSCAN);
    if (requested < 0)
        return configured;
    if (Tunables::IsSet(TUNE_FILESYS_BINARYSCAN) && configured != 0)
        return configured;
    return requested;
}

int FileType::DetectType(FileSys *file, int requested)
{
    const int scan = ScanSize(requested);
    const int status = file->Stat();
    if (const int code = StatusCode(status))
        return code;
    const bool executable = (status & FSF_EXECUTABLE) != 0;
    if (scan <= 0)
        return FTD_UNREADABLE;

    Error e;
    file->Open(FOM_READ, &e);
    if (e.Test())
        return FTD_UNREADABLE;

    // The sample needs no more room than the file has (a scan size of up to
    // 2 GiB need not be allocated for a small file); one byte more than the
    // size on disk lets a file that grew meanwhile still fill what it can.
    int64_t room = scan;
    const int64_t size = file->GetSize();
    if (size > 0 && size < room)
        room = size + 1;
    std::vector<unsigned char> buffer(static_cast<size_t>(std::max<int64_t>(room, 1)));
    const int n = file->Read(reinterpret_cast<char *>(buffer.data()), static_cast<int>(room), &e);
    file->Close(&e);
    if (e.Test() || n <= 0)
        return FTD_EMPTY;

    return ClassifySample(reinterpret_cast<const char *>(buffer.data()), n, file->contentCharSet, executable);
}

int FileType::ClassifySample(const char *bytes, int length, int &charSet, bool executable)
{
    Sample sample{reinterpret_cast<const unsigned char *>(bytes), length};
    return Classify(sample, charSet, executable);
}

int FileType::DetectTypeNoScan(FileSys *file, bool testOpen)
{
    const int status = file->Stat();
    if (const int code = StatusCode(status))
        return code;
    if (testOpen) {
        Error e;
        file->Open(FOM_READ, &e);
        if (e.Test())
            return FTD_UNREADABLE;
        Error ignored;
        file->Close(&ignored);
    }
    return (status & FSF_EXECUTABLE) ? FTD_XBINARY : FTD_BINARY;
}

void FileType::CopyRange(FileSys *source, int64_t sourceOffset, uint64_t length, FileSys *destination,
                         int64_t destinationOffset, Error *e)
{
    if (!length || e->Test())
        return;
    source->Seek(sourceOffset, e);
    if (e->Test())
        return;
    destination->Seek(destinationOffset, e);
    if (e->Test())
        return;
    std::vector<char> buffer(static_cast<size_t>(FileSys::BufferSize()));
    while (length > 0 && !e->Test()) {
        const int want = static_cast<int>(std::min<uint64_t>(length, buffer.size()));
        const int n = source->Read(buffer.data(), want, e);
        if (n <= 0 || e->Test())
            break;
        destination->Write(buffer.data(), n, e);
        length -= static_cast<uint64_t>(n);
    }
}

// --- The advice table -------------------------------------------------------------

namespace {

// What to do with a file being added, by detected code. The action of
// actionFrom applies when the server's "xfiles" level is at least level,
// actionBelow otherwise.
enum AdviceAction {
    ADVICE_NAME = 0,      // the forced type, else the row's name
    ADVICE_ASSUME = 1,    // the forced type, else the alternative, with an explanation
    ADVICE_INSTEAD = 2,   // the alternative, with an explanation
    ADVICE_LARGE = 3,     // the forced type, else the large name when large, else the name
    ADVICE_REFUSE = 4,    // cannot be added
};

struct AdviceRow {
    int detected;
    int level;
    int actionBelow;
    int actionFrom;
    const char *name;
    const char *alternative;
    const char *largeName;
};

const AdviceRow adviceTable[] = {
    {0x001, 0, ADVICE_NAME, ADVICE_LARGE, "text", "text", "ctext"},
    {0x101, 0, ADVICE_INSTEAD, ADVICE_LARGE, "xtext", "text", "text+Cx"},
    {0x002, 0, ADVICE_NAME, ADVICE_NAME, "binary", "binary", nullptr},
    {0x102, 0, ADVICE_INSTEAD, ADVICE_NAME, "xbinary", "binary", nullptr},
    {0x202, 4, ADVICE_INSTEAD, ADVICE_NAME, "apple", "binary", nullptr},
    {0x302, 4, ADVICE_INSTEAD, ADVICE_NAME, "apple+x", "binary", nullptr},
    {0x402, 3, ADVICE_INSTEAD, ADVICE_NAME, "ubinary", "binary", nullptr},
    {0x006, 1, ADVICE_REFUSE, ADVICE_NAME, "symlink", nullptr, nullptr},
    {0x007, 2, ADVICE_REFUSE, ADVICE_NAME, "resource", nullptr, nullptr},
    {0x008, -1, ADVICE_REFUSE, ADVICE_REFUSE, "special", nullptr, nullptr},
    {0x005, -1, ADVICE_REFUSE, ADVICE_REFUSE, "directory", nullptr, nullptr},
    {0x009, -1, ADVICE_ASSUME, ADVICE_ASSUME, "missing", "text", nullptr},
    {0x00A, -1, ADVICE_ASSUME, ADVICE_ASSUME, "unreadable", "text", nullptr},
    {0x00B, -1, ADVICE_ASSUME, ADVICE_ASSUME, "empty", "text", nullptr},
    {0x00C, 5, ADVICE_INSTEAD, ADVICE_LARGE, "unicode", "text", "unicode+C"},
    {0x10C, 5, ADVICE_INSTEAD, ADVICE_LARGE, "xunicode", "text", "xunicode+C"},
    {0x00E, 6, ADVICE_INSTEAD, ADVICE_LARGE, "utf16", "binary", "utf16+C"},
    {0x10E, 6, ADVICE_INSTEAD, ADVICE_LARGE, "xutf16", "binary", "xutf16+C"},
    {0x00F, 7, ADVICE_INSTEAD, ADVICE_LARGE, "utf8", "text", "utf8+C"},
    {0x10F, 7, ADVICE_INSTEAD, ADVICE_LARGE, "xutf8", "text", "xutf8+C"},
};

const AdviceRow *FindRow(int detected)
{
    for (const auto &row : adviceTable)
        if (row.detected == detected)
            return &row;
    return nullptr;
}

}  // namespace

const char *FileType::Name(int detected)
{
    const AdviceRow *row = FindRow(detected);
    return row ? row->name : nullptr;
}

bool FileTypeAdvice(FileSys *file, int detected, int xfiles, bool large, int scanSize, const StrPtr *type2,
                    const StrPtr *forceType, const StrPtr *type3, StrBuf &result, Error *message)
{
    const AdviceRow *row = FindRow(detected);
    if (!row)
        row = &adviceTable[0];
    const int action = xfiles >= row->level ? row->actionFrom : row->actionBelow;
    const StrPtr &path = *file->Path();
    const StrPtr name(row->name);

    switch (action) {
    case ADVICE_NAME: {
        // A link keeps its own type unless links may be mapped to others.
        const bool keepLink = detected == FTD_SYMLINK && Tunables::Get(TUNE_FILESYS_SYMLINK_TYPEMAP) == 0;
        result.Set(forceType && !keepLink ? *forceType : name);
        return true;
    }
    case ADVICE_ASSUME:
        result.Set(forceType ? *forceType : StrPtr(row->alternative));
        if (type2) {
            message->Set(MsgClient::FileTypeModified) << path << name << result << *type2;
        } else if (detected == FTD_UNREADABLE && FileType::ScanSize(scanSize) <= 0) {
            message->Set(MsgClient::ContentScanOff) << path << (type3 ? *type3 : result);
        } else {
            message->Set(MsgClient::FileTypeAssumed) << path << name << (type3 ? *type3 : result);
        }
        return true;
    case ADVICE_INSTEAD:
        result.Set(row->alternative);
        message->Set(MsgClient::FileTypeUsing) << path << result << name;
        return true;
    case ADVICE_LARGE:
        if (forceType)
            result.Set(*forceType);
        else if (large && row->largeName)
            result.Set(row->largeName);
        else
            result.Set(name);
        return true;
    default:
        message->Set(MsgClient::FileTypeCantAdd) << path << name;
        return false;
    }
}
