// Conversion of text-file content between its charset and UTF-8.

#include "lib/sys/fileiounicode.h"

#include <cstring>

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetcvtutf16.h"
#include "lib/i18n/charsetcvtutf8utf8.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/tunables.h"

// --- FileIOUnicode -------------------------------------------------------------

FileIOUnicode::FileIOUnicode(FileLineEnd mode)
    : FileIOBuffer(mode),
      translator(nullptr),
      rawBuffer(nullptr),
      rawSize(Tunables::Get(TUNE_FILESYS_BUFSIZE)),
      rawPending(0)
{
    rawBuffer = new char[static_cast<size_t>(rawSize)];
}

FileIOUnicode::~FileIOUnicode()
{
    // Cleanup must come before the delete, because closing can flush, and FlushBuffer converts
    // into rawBuffer. It also has to run in this destructor: once the base destructor starts,
    // virtual calls no longer reach this class.
    Cleanup();
    deleteOnClose = 0;
    delete[] rawBuffer;
}

void FileIOUnicode::SetTranslator(CharSetCvt *cvt)
{
    translator = cvt;
    if (cvt) {
        // The counters belong to the converter and lineCount is quoted in the translation errors,
        // so a converter used before must be reset or it would name lines of the previous text.
        cvt->lineCount = 1;
        cvt->charCount = 0;
        cvt->ResetBom();
    }
}

void FileIOUnicode::SetBufferSize(int size)
{
    FileIOBuffer::SetBufferSize(size < 8 ? 8 : size);
}

void FileIOUnicode::Seek(int64_t offset, Error *e)
{
    FileIOBuffer::Seek(offset, e);
    rawPending = 0;
    // Installing the same converter again serves as its reset. After a seek to another offset it
    // keeps its counts and mark state.
    if (translator && offset == 0)
        SetTranslator(translator);
}

void FileIOUnicode::Close(Error *e)
{
    // The base close comes first because its flush still needs the converter. Afterwards the
    // pointer is dropped, so a converter must be installed again for the next use.
    FileIOBuffer::Close(e);
    rawPending = 0;
    translator = nullptr;
}

// Appends file bytes behind those left in rawBuffer, converts as much as fits into buffer, and
// moves the unconverted tail to the front for the next call. The reader gets its result through
// readPtr and available; with no bytes left, available stays 0 and no error is set.
void FileIOUnicode::FillBuffer(Error *e)
{
    if (!translator) {
        FileIOBuffer::FillBuffer(e);
        return;
    }
    readPtr = buffer;
    available = 0;

    // Bytes left from the last fill take up part of the buffer: with a rawSize of 4096 and 1 byte
    // left, 4095 are asked for.
    const int room = rawSize - rawPending;
    int n = 0;
    if (room > 0) {
        n = FileIOCompress::Read(rawBuffer + rawPending, room, e);
        if (e->Test())
            return;
        if (n < 0)
            n = 0;
    }
    // A read shorter than the room is taken as the end of the file. With no room nothing is read,
    // and 0 == 0 counts as filled, so leftover input alone does not look like the end.
    const bool filledAll = n == room;
    rawPending += n;
    if (rawPending == 0)
        return;

    translator->ResetError();
    const char *source = rawBuffer;
    char *target = buffer;
    translator->Convert(&source, rawBuffer + rawPending, &target, buffer + bufferSize);
    available = static_cast<int>(target - buffer);

    switch (translator->LastError()) {
    case CharSetCvt::NOMAPPING:
        e->Set(MsgSupp::TranslateFailed) << translator->lineCount << path;
        return;
    // A UTF-8 character takes up to 4 bytes, hence the 4 in the test. With a bufferSize of 4096
    // and 4093 bytes produced, 3 are free, so the stop may be due to space and is accepted.
    case CharSetCvt::PARTIALCHAR:
        // Acceptable while more data follows or the output ran out of room;
        // otherwise the file ends inside a character.
        if (!filledAll && bufferSize - available >= 4) {
            e->Set(MsgSupp::TranslateFailed) << translator->lineCount << path;
            return;
        }
        break;
    default:
        if (available == 0) {
            e->Set(MsgSupp::PartialChar);
            return;
        }
        break;
    }

    // Convert has moved source past what it used. If 5 raw bytes of UTF-16 hold two 2-byte
    // characters and half of another, rest is 1 and that byte goes to the front. The ranges can
    // overlap, so memmove is needed.
    const int rest = static_cast<int>(rawBuffer + rawPending - source);
    if (rest > 0 && source != rawBuffer)
        std::memmove(rawBuffer, source, static_cast<size_t>(rest));
    rawPending = rest;
}

// The reverse of FillBuffer: pending UTF-8 bytes in buffer are converted into rawBuffer and
// written from there.
void FileIOUnicode::FlushBuffer(Error *e)
{
    if (!translator) {
        FileIOBuffer::FlushBuffer(e);
        return;
    }
    translator->ResetError();
    const char *source = buffer;
    char *target = rawBuffer;
    translator->Convert(&source, buffer + pending, &target, rawBuffer + rawSize);

    if (translator->LastError() == CharSetCvt::NOMAPPING) {
        e->Set(MsgSupp::TranslateFailed) << translator->lineCount << path;
        // The refused text is discarded, so a later flush, such as the one at close, does not run
        // into the same character again.
        pending = 0;
        return;
    }
    if (target == rawBuffer) {
        e->Set(MsgSupp::PartialChar);
        pending = 0;
        return;
    }
    WriteContent(rawBuffer, static_cast<int>(target - rawBuffer), e);
    // What the converter did not take stays pending at the front of buffer, so a character split
    // between two writes, say 2 bytes of a 3-byte one, can be completed by the next.
    const int rest = static_cast<int>(buffer + pending - source);
    if (rest > 0)
        std::memmove(buffer, source, static_cast<size_t>(rest));
    pending = rest;
}

// --- FileIOUTF16 -----------------------------------------------------------------------

FileIOUTF16::FileIOUTF16(FileLineEnd mode) : FileIOUnicode(mode), ownConverter(nullptr)
{
    contentCharSet = CharSetApi::CS_UTF16;
}

FileIOUTF16::~FileIOUTF16()
{
    // As in the base destructor, the cleanup runs while ownConverter still exists, since a flush
    // converts through it. If Close has already run, the pointer is null and the delete does
    // nothing.
    Cleanup();
    deleteOnClose = 0;
    delete ownConverter;
}

CharSetCvt *FileIOUTF16::MakeContentConverter(FileOpenMode openMode)
{
    // Little-endian by default; a mark on input chooses the order.
    if (openMode == FOM_READ)
        return new CharSetCvtUTF168(-1, 0);
    return new CharSetCvtUTF816(-1, 1);
}

void FileIOUTF16::SetContentCharSet()
{
    contentCharSet = CharSetApi::CS_UTF16;
}

void FileIOUTF16::Open(FileOpenMode openMode, Error *e)
{
    // Frees the converter of an earlier open that was not closed. If the open below fails, the new
    // one stays owned here until Close, the next Open or the destructor deletes it.
    delete ownConverter;
    ownConverter = MakeContentConverter(openMode);
    FileIOBuffer::Open(openMode, e);
    SetTranslator(ownConverter);
}

void FileIOUTF16::Close(Error *e)
{
    // translator points at ownConverter during the final flush, so the delete must wait until the
    // base close has finished and cleared that pointer.
    FileIOUnicode::Close(e);
    delete ownConverter;
    ownConverter = nullptr;
}

void FileIOUTF16::SetPathChecked(const StrPtr &newPath, Error *e)
{
    FileSys::SetPathChecked(newPath, e);
    // The charset follows from the class and not from the path, so it is set again after each path
    // change. The call is virtual, which gives FileIOUTF8 its own value here.
    SetContentCharSet();
}

void FileIOUTF16::SetPath(const StrPtr &newPath)
{
    FileSys::SetPath(newPath);
    SetContentCharSet();
}

// --- FileIOUTF8 -------------------------------------------------------------------------

FileIOUTF8::FileIOUTF8(FileLineEnd mode) : FileIOUTF16(mode)
{
    // Set directly because the FileIOUTF16 constructor has just stored CS_UTF16, and a virtual
    // call made there would not reach this class.
    contentCharSet = Tunables::Get(TUNE_FILESYS_UTF8BOM) ? CharSetApi::CS_UTF8_BOM : CharSetApi::CS_UTF8;
}

void FileIOUTF8::SetContentCharSet()
{
    contentCharSet = Tunables::Get(TUNE_FILESYS_UTF8BOM) ? CharSetApi::CS_UTF8_BOM : CharSetApi::CS_UTF8;
}

CharSetCvt *FileIOUTF8::MakeContentConverter(FileOpenMode openMode)
{
    if (openMode == FOM_READ)
        return new CharSetCvtUTF8UTF8(-1, CharSetCvtUTF8UTF8::VALIDATE);
    // Whether a mark is written depends on contentCharSet, fixed at construction or the last path
    // change; a tunable changed after that has no effect on this open.
    const int flags = contentCharSet == CharSetApi::CS_UTF8_BOM ? CharSetCvtUTF8UTF8::MARK : 0;
    return new CharSetCvtUTF8UTF8(1, flags);
}
