// The diff writers: normal, context, unified, RCS, HTML and summary output over
// the common runs of a DiffAnalysis.
#include "lib/diff/filediff.h"

#include <algorithm>
#include <string>

#include "lib/diff/diffanalysis.h"
#include "lib/diff/diffflags.h"
#include "lib/diff/sequence.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/globalcharset.h"
#include "lib/support/error.h"
#include "lib/sys/filesys.h"
#include "lib/sys/linereader.h"
#include "platform/crtfile.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

// The longest output path, in UTF-16 units, that the wide open takes.
constexpr size_t kMaxWideOutputPath = 520;

// The start of a unified range: 1-based, or for an empty range the line after
// which it lies (0 before the first line), as patch programs read it.
int UnifiedStart(int start, int length)
{
    // Four lines from offset 7 start at 8; an empty range at offset 7 stays 7, the line it
    // follows.
    return length > 0 ? start + 1 : start;
}

// Needs a snake with a successor, since t is read unchecked. Two snakes that touch in both files
// have no difference between them.
bool HasChange(const Snake *s)
{
    const Snake *t = s->next;
    return t->x0 > s->x1 || t->y0 > s->y1;
}

} // namespace

FileDiff::FileDiff()
{
    // The default for OpenOutput, which does not set it; SetOutput replaces it.
    lineEnd.Set("\r\n");
}

FileDiff::~FileDiff()
{
    // The analysis holds plain pointers to both sequences, so it goes before them. After a failed
    // Open some of these are null, which delete accepts.
    delete analysis;
    delete from;
    delete to;
    if (outOpen && out)
        std::fclose(out);
}

void FileDiff::Open(FileSys *first, FileSys *second, const DiffFlags *diffFlags, Error *e)
{
    flags = diffFlags;
    // Stored before the error test, so the destructor frees the sequence even when reading it
    // failed. The analysis then stays null, and Write does nothing.
    from = new Sequence(first, flags, e);
    if (e->Test())
        return;
    to = new Sequence(second, flags, e);
    if (e->Test())
        return;
    analysis = new DiffAnalysis(from, to, 0);
}

void FileDiff::OpenOutput(const char *path, Error *e)
{
    if (CharSetApi::IsUnicode(GlobalCharSet::Get())) {
        std::u16string wide;
        if (plat::Utf8ToUtf16(path, wide)) {
            // The limit counts UTF-16 units, not the bytes of path, hence the conversion. The
            // error code is set by hand because no system call has failed here.
            if (wide.size() > kMaxWideOutputPath) {
                plat::SetLastError(plat::ERROR_BUFFER_OVERFLOW);
                e->SysError("write", path);
                return;
            }
            out = plat::CrtFopen(path, "wb");
        }
    }
    // Also reached when the character set is not Unicode or the path does not convert.
    if (!out)
        out = plat::CrtFopen(path, "wb");
    if (!out) {
        e->SysError("write", path);
        return;
    }
    outOpen = 1;
}

void FileDiff::SetOutput(FILE *stream)
{
    out = stream;
    outOpen = 0;
    // Header line ends and the copy mode for file lines change together, so both kinds of line
    // reach the stream with the same ending.
    lineEnd.Set("\n");
    copyMode = 2;
}

void FileDiff::CloseOutput(Error *e)
{
    if (!outOpen)
        return;
    // The writers ignore the results of their stdio calls; ferror picks up those earlier failures,
    // and the flush brings out errors in data still buffered.
    const bool failed = std::fflush(out) != 0 || std::ferror(out);
    if (failed && !e->Test())
        e->SysError("write", "diff");
    // The stream is closed even after a failed flush, and a close failure is reported only if the
    // flush had succeeded, so one cause gives one error.
    const bool closeFailed = std::fclose(out) != 0;
    if (closeFailed && !failed && !e->Test())
        e->SysError("write", "diff");
    out = nullptr;
    outOpen = 0;
}

void FileDiff::Write(const DiffFlags *diffFlags)
{
    if (!out || !analysis)
        return;
    // Only the format and context width are taken from here; the tokenizer was fixed by the flags
    // given to Open.
    switch (diffFlags->type) {
    case DiffFlags::Context:
        WriteContext(diffFlags->ContextLines());
        break;
    case DiffFlags::Unified:
        WriteUnified(diffFlags->ContextLines());
        break;
    case DiffFlags::Rcs:
        WriteRcs();
        break;
    case DiffFlags::Html:
        WriteHtml();
        break;
    case DiffFlags::Summary:
        WriteSummary();
        break;
    default:
        WriteNormal();
        break;
    }
}

bool FileDiff::WriteLines(Sequence *seq, int first, int last, const char *prefix)
{
    // An empty range counts as ended, so callers can pass one without getting a stray line end or
    // a missing-newline marker.
    if (first >= last)
        return true;
    seq->Seek(first);
    if (!*prefix) {
        // Without prefixes the range goes out in one piece, so that a CR LF
        // split over two tokens (words) is still seen as one line end.
        return seq->CopyLines(out, first, last, copyMode) != 0;
    }
    // Each token overwrites the result, so the caller learns only how the last one ended.
    int endsWithLf = 1;
    for (int i = first; i < last; ++i) {
        std::fputs(prefix, out);
        endsWithLf = seq->CopyLines(out, i, i + 1, copyMode);
    }
    return endsWithLf != 0;
}

void FileDiff::EndLine(bool endedWithLf)
{
    if (!endedWithLf)
        std::fputs("\n", out);
}

// Joins changes whose contexts would touch or overlap. With 3 lines, a common run of 6 is filled
// by 3 after one change and 3 before the next, so the hunk goes on; a run of 7 ends it. The 64-bit
// product matters because the width can be as large as 0x7fffffff. s must have a successor.
Snake *FileDiff::HunkEnd(Snake *s, int lines)
{
    Snake *e = s->next;
    while (e->next && static_cast<int64_t>(e->x1) - e->x0 <= 2 * static_cast<int64_t>(lines))
        e = e->next;
    return e;
}

void FileDiff::WriteNormal()
{
    for (Snake *s = analysis->GetSnake(); s->next; s = s->next) {
        const Snake *t = s->next;
        const bool inA = t->x0 > s->x1;
        const bool inB = t->y0 > s->y1;
        if (!inA && !inB)
            continue;
        // The ends of s are 0-based, so they equal the number of the line before the change. A
        // side that has lines moves on by one to its first line; a side without keeps the line it
        // follows. With s ending at 3,3: t at 5,4 gives "4,5c4", t at 5,3 gives "4,5d3" and t at
        // 3,5 gives "3a4,5".
        int i = s->x1;
        int j = s->y1;
        char letter;
        if (inA) {
            ++i;
            letter = 'd';
            if (inB) {
                letter = 'c';
                ++j;
            }
        } else {
            letter = 'a';
            ++j;
        }
        std::fprintf(out, "%d", i);
        if (i < t->x0)
            std::fprintf(out, ",%d", t->x0);
        std::fprintf(out, "%c%d", letter, j);
        if (j < t->y0)
            std::fprintf(out, ",%d", t->y0);
        std::fputs(lineEnd.Text(), out);
        if (inA)
            EndLine(WriteLines(from, s->x1, t->x0, "< "));
        if (letter == 'c')
            std::fprintf(out, "---%s", lineEnd.Text());
        if (inB)
            EndLine(WriteLines(to, s->y1, t->y0, "> "));
    }
}

FileDiff::Hunk FileDiff::HunkAt(Snake *s, int lines)
{
    Hunk h;
    h.end = HunkEnd(s, lines);
    h.changed = false;
    // Checks every gap in the hunk, as merged snakes may touch without a difference.
    for (Snake *x = s; x != h.end; x = x->next)
        h.changed = h.changed || HasChange(x);
    // Both ranges are half-open and clamped to the file. With 3 lines, a change from 10 to 12
    // shows [7, 15), or [7, 13) in a file of 13 lines. The upper sum is 64-bit since a huge width
    // would overflow int.
    h.aStart = std::max(0, s->x1 - lines);
    h.aEnd = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(h.end->x0) + lines, from->Count()));
    h.bStart = std::max(0, s->y1 - lines);
    h.bEnd = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(h.end->y0) + lines, to->Count()));
    return h;
}

void FileDiff::WriteContext(int lines)
{
    for (Snake *s = analysis->GetSnake(); s && s->next;) {
        const Hunk h = HunkAt(s, lines);
        Snake *e = h.end;
        // Identical files end up here and produce no output at all.
        if (!h.changed) {
            s = e;
            continue;
        }
        const int aStart = h.aStart, aEnd = h.aEnd, bStart = h.bStart, bEnd = h.bEnd;

        std::fprintf(out, "***************%s", lineEnd.Text());
        // The half-open, 0-based [7, 15) prints as the inclusive "8,15".
        std::fprintf(out, "*** %d,%d ****%s", aStart + 1, aEnd, lineEnd.Text());
        int pos = aStart;
        bool wrote = false;
        for (Snake *x = s; x != e; x = x->next) {
            const Snake *y = x->next;
            // A pure insertion has no lines in this half. pos stays put, so the common lines
            // around it go out together as context of the next change or of the tail.
            if (y->x0 <= x->x1)
                continue;
            EndLine(WriteLines(from, pos, x->x1, "  "));
            // "!" marks lines replaced by others in the second file, "-" lines with no counterpart
            // there.
            EndLine(WriteLines(from, x->x1, y->x0, y->y0 > x->y1 ? "! " : "- "));
            pos = y->x0;
            wrote = true;
        }
        if (wrote)
            EndLine(WriteLines(from, pos, aEnd, "  "));

        std::fprintf(out, "--- %d,%d ----%s", bStart + 1, bEnd, lineEnd.Text());
        pos = bStart;
        // The second half follows the same scheme on its own; a file without changed lines in this
        // hunk gets just its range header.
        wrote = false;
        for (Snake *x = s; x != e; x = x->next) {
            const Snake *y = x->next;
            if (y->y0 <= x->y1)
                continue;
            EndLine(WriteLines(to, pos, x->y1, "  "));
            EndLine(WriteLines(to, x->y1, y->y0, y->x0 > x->x1 ? "! " : "+ "));
            pos = y->y0;
            wrote = true;
        }
        if (wrote)
            EndLine(WriteLines(to, pos, bEnd, "  "));
        // The end snake also starts the next hunk. Its run is longer than twice the context unless
        // it is the last, so the two hunks share no lines.
        s = e;
    }
}

void FileDiff::WriteUnified(int lines)
{
    // The leading LF ends the unfinished line, so that the marker stands on a line of its own.
    auto noNewline = [this](bool endedWithLf) {
        if (!endedWithLf)
            std::fputs("\n\\ No newline at end of file\n", out);
    };
    for (Snake *s = analysis->GetSnake(); s && s->next;) {
        const Hunk h = HunkAt(s, lines);
        Snake *e = h.end;
        if (!h.changed) {
            s = e;
            continue;
        }
        const int aStart = h.aStart, aEnd = h.aEnd, bStart = h.bStart, bEnd = h.bEnd;

        std::fprintf(out, "@@ -%d,%d +%d,%d @@%s", UnifiedStart(aStart, aEnd - aStart), aEnd - aStart,
                     UnifiedStart(bStart, bEnd - bStart), bEnd - bStart, lineEnd.Text());
        int pos = aStart;
        for (Snake *x = s; x != e; x = x->next) {
            const Snake *y = x->next;
            // Context comes from the first file, so where the tokenizer ignores white space its
            // spelling is the one shown. Deletions precede insertions within each change.
            noNewline(WriteLines(from, pos, x->x1, " "));
            noNewline(WriteLines(from, x->x1, y->x0, "-"));
            noNewline(WriteLines(to, x->y1, y->y0, "+"));
            pos = y->x0;
        }
        noNewline(WriteLines(from, pos, aEnd, " "));
        s = e;
    }
}

void FileDiff::WriteRcs()
{
    for (Snake *s = analysis->GetSnake(); s->next; s = s->next) {
        const Snake *t = s->next;
        if (t->x0 > s->x1)
            std::fprintf(out, "d%d %d%s", s->x1 + 1, t->x0 - s->x1, lineEnd.Text());
        if (t->y0 > s->y1) {
            std::fprintf(out, "a%d %d%s", t->x0, t->y0 - s->y1, lineEnd.Text());
            WriteLines(to, s->y1, t->y0, "");
        }
    }
}

void FileDiff::WriteHtml()
{
    // Declared outside the loop because the last snake, which has no successor, still has its
    // common run to write afterwards.
    Snake *s = analysis->GetSnake();
    for (; s->next; s = s->next) {
        const Snake *t = s->next;
        WriteLines(from, s->x0, s->x1, "");
        std::fputs("<font color=red>", out);
        WriteLines(from, s->x1, t->x0, "");
        std::fputs("</font><font color=blue>", out);
        WriteLines(to, s->y1, t->y0, "");
        std::fputs("</font>", out);
    }
    WriteLines(from, s->x0, s->x1, "");
}

void FileDiff::WriteSummary()
{
    int added = 0, addedLines = 0;
    int deleted = 0, deletedLines = 0;
    int changed = 0, changedFrom = 0, changedTo = 0;
    for (Snake *s = analysis->GetSnake(); s->next; s = s->next) {
        const Snake *t = s->next;
        const int a = t->x0 - s->x1;
        const int b = t->y0 - s->y1;
        // A gap with tokens on both sides is one changed chunk, with the two sizes summed apart: 2
        // tokens replaced by 3 add 2 to changedFrom and 3 to changedTo.
        if (a && b) {
            ++changed;
            changedFrom += a;
            changedTo += b;
        } else if (a) {
            ++deleted;
            deletedLines += a;
        } else if (b) {
            ++added;
            addedLines += b;
        }
    }
    std::fprintf(out, "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d lines\n", added,
                 addedLines, deleted, deletedLines, changed, changedFrom, changedTo);
}

void FileDiff::WriteDeletedUnified(FileSys *first, Error *e)
{
    // The sequences of a failed open hold the files open; they are of no
    // further use.
    delete analysis;
    delete from;
    delete to;
    // Cleared so that the destructor does not delete them a second time.
    analysis = nullptr;
    from = to = nullptr;
    if (!out)
        return;

    // Count first, then write: the header carries the count.
    Error reading;
    // Failures of this pass go to a separate Error, which leaves the one from Open in e untouched
    // until the first file has been read to its end.
    int count = 0;
    StrBuf line;
    first->Open(FOM_READ, &reading);
    while (!reading.Test() && LineReader::Next(first, line, &reading))
        ++count;
    first->Close(&reading);
    if (reading.Test())
        return;  // the first file's own failure: the open error stays

    e->Clear();
    first->Open(FOM_READ, &reading);
    if (reading.Test())
        return;
    // Five lines give "-1,5"; an empty file gives "-0,0".
    std::fprintf(out, "@@ -%d,%d +0,0 @@\n", UnifiedStart(0, count), count);
    // Bounded by the count, so the hunk never holds more lines than its header announces, even if
    // the file grew between the passes.
    for (int i = 0; i < count && LineReader::Next(first, line, &reading); ++i) {
        std::fputc('-', out);
        std::fwrite(line.Text(), 1, static_cast<size_t>(line.Length()), out);
        std::fputc('\n', out);
    }
    first->Close(&reading);
}
