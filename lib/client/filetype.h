// What kind of file a workspace file is: classification by file-system status
// and by a scan of its first bytes (FileType::DetectType), its twin that reads
// no content, the rule that picks the scan size, a byte-range copy between two
// open files, and the advice that turns a detected code into the type name the
// server is told when a file is added (FileTypeAdvice).
#pragma once

#include <cstdint>

class Error;
class FileSys;
class StrBuf;
class StrPtr;

// Codes of the detection. FTD_EXEC is added for an executable file.
enum FileTypeDetected {
    FTD_TEXT = 0x001,
    FTD_BINARY = 0x002,
    FTD_DIRECTORY = 0x005,
    FTD_SYMLINK = 0x006,
    FTD_RESOURCE = 0x007,
    FTD_SPECIAL = 0x008,
    FTD_MISSING = 0x009,
    FTD_UNREADABLE = 0x00A,
    FTD_EMPTY = 0x00B,
    FTD_UNICODE = 0x00C,
    FTD_UTF16 = 0x00E,
    FTD_UTF8 = 0x00F,
    FTD_EXEC = 0x100,
    FTD_XTEXT = 0x101,
    FTD_XBINARY = 0x102,
    FTD_APPLE = 0x202,
    FTD_XAPPLE = 0x302,
    FTD_UBINARY = 0x402,  // binary starting with a compressed or image signature
};

class FileType {
public:
    // Bytes to scan for a requested size (negative: none requested): the
    // filesys.binaryscan value when nothing was requested or when that tunable
    // was set to a non-zero value, else the requested size.
    static int ScanSize(int requested);

    // The detected code of file, whose path and content character set are set
    // and which is not open. Reads at most ScanSize(requested) bytes in one
    // read. May set the file's content character set to utf16-nobom. Failures
    // become codes (10 cannot be opened, 11 nothing could be read).
    static int DetectType(FileSys *file, int requested);

    // The content classification of DetectType over a sample of length bytes
    // (at least 1) of a regular file; looks at no byte outside the sample.
    // charSet is the file's content character set and may become utf16-nobom.
    static int ClassifySample(const char *bytes, int length, int &charSet, bool executable);

    // The status tests of DetectType without reading: binary (0x102 when
    // executable). With testOpen, a file that cannot be opened is 10.
    static int DetectTypeNoScan(FileSys *file, bool testOpen);

    // Copies length bytes from source at sourceOffset to destination at
    // destinationOffset, both open. Stops at the first failing seek, read or
    // write (left in e); a source that ends early ends the copy quietly.
    // Nothing happens for length 0 or when e is already set.
    static void CopyRange(FileSys *source, int64_t sourceOffset, uint64_t length, FileSys *destination,
                          int64_t destinationOffset, Error *e);

    // The name the advice prints for a detected code ("xtext", "ubinary", ...),
    // or null for a code it has no row for.
    static const char *Name(int detected);
};

// The type name to tell the server for a file being added, from the detected
// code and the server's "xfiles" level; false when the file cannot be added.
// large: the file is larger than the size the server gave. type2, forceType and
// type3 are the request's variables of those names (null when absent). An info
// message explaining the choice may be left in message.
bool FileTypeAdvice(FileSys *file, int detected, int xfiles, bool large, int scanSize, const StrPtr *type2,
                    const StrPtr *forceType, const StrPtr *type3, StrBuf &result, Error *message);
