// LineReader: whole lines of a text file object opened for reading. The file
// classes hand a line longer than their buffer back in pieces; this joins the
// pieces, so a long value is never taken for several lines.
#pragma once

class Error;
class FileSys;
class StrBuf;

class LineReader {
public:
    // The next line without its line end; false at the end of the file or
    // when a read failed (then e is set).
    static bool Next(FileSys *file, StrBuf &line, Error *e);
    // Cuts trailing spaces.
    static void TrimBlanks(StrBuf &line);
};
