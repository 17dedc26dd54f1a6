// FileDiff: compares two files and writes their differences in one of six
// formats (normal, context, unified, RCS, HTML, summary) chosen by DiffFlags.
//
//   DiffFlags flags("u");
//   FileDiff diff;
//   diff.Open(left, right, &flags, e);
//   diff.OpenOutput(path, e);     // or SetOutput(stdout)
//   if (!e->Test()) diff.Write(&flags);
//   diff.CloseOutput(e);
#pragma once

#include <cstdio>

#include "lib/support/strbuf.h"

class DiffAnalysis;
class DiffFlags;
class Error;
class FileSys;
class Sequence;
struct Snake;

class FileDiff {
public:
    FileDiff();
    ~FileDiff();
    FileDiff(const FileDiff &) = delete;
    FileDiff &operator=(const FileDiff &) = delete;

    // Reads and compares the two files (which stay the caller's) with the
    // tokenizer of flags (kept, not owned). Stops at the first failure, which
    // stays in e.
    void Open(FileSys *first, FileSys *second, const DiffFlags *flags, Error *e);

    // Writes to a new file at path (replacing what is there), with header
    // lines ending in CR LF and file lines copied as they are. Failures: the
    // "write" system error on path.
    void OpenOutput(const char *path, Error *e);
    // Writes to a stream that stays the caller's and converts line ends
    // itself: header lines end in LF and CR LF in file lines becomes LF.
    void SetOutput(FILE *stream);

    // Writes the differences in the format of flags->type.
    void Write(const DiffFlags *flags);
    // The unified form of first as a whole deletion, for a second file that
    // could not be opened: clears the error of Open and writes the hunk. When
    // first cannot be read either, the error stays and nothing is written.
    void WriteDeletedUnified(FileSys *first, Error *e);
    // Flushes and closes an output opened by OpenOutput; a failed flush or
    // write is reported unless e already holds a failure.
    void CloseOutput(Error *e);

private:
    void WriteNormal();
    void WriteContext(int lines);
    void WriteUnified(int lines);
    void WriteRcs();
    void WriteHtml();
    void WriteSummary();

    // Writes tokens [first, last) of seq, each after prefix; true when the
    // last byte written was LF (or nothing was written).
    bool WriteLines(Sequence *seq, int first, int last, const char *prefix);
    // After a range written by WriteLines that did not end with LF, starts a
    // new output line so that what follows is not glued to it.
    void EndLine(bool endedWithLf);
    // The last snake of the hunk starting at s.
    Snake *HunkEnd(Snake *s, int lines);
    // The hunk that starts at s with lines of context: where it ends, whether
    // it changes anything, and the line ranges it shows of each file.
    struct Hunk {
        Snake *end;
        bool changed;
        int aStart, aEnd, bStart, bEnd;
    };
    Hunk HunkAt(Snake *s, int lines);

    Sequence *from = nullptr;
    Sequence *to = nullptr;
    DiffAnalysis *analysis = nullptr;
    FILE *out = nullptr;
    int outOpen = 0;
    const DiffFlags *flags = nullptr;
    int copyMode = 0;
    StrBuf lineEnd;
};
