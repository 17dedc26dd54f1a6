/*
 * Moves form values between Spec and their storage, one line per call. The base class turns a line
 * into an array of words and back, and leaves the storage to Get, Set and Comment of a subclass;
 * SpecDataTable skips the word level and keeps whole lines in a dictionary. GetLine hands out a
 * pointer to a member that later calls overwrite, so a caller must use or copy the result before
 * the next call.
 */
#include "lib/support/specdata.h"

#include "lib/support/error.h"
#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/spec.h"
#include "lib/support/strbuftree.h"
#include "lib/support/strdict.h"

#include <cstring>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A word that must be quoted to read back as one word.
bool NeedsQuotes(const char *word)
{
    return !*word || std::strpbrk(word, " \t#");
}

} // namespace

SpecData::SpecData() : words()
{
}

SpecData::~SpecData() = default;

int SpecData::SplitWords(StrBuf &text, char **words)
{
    char *p = text.Text();
    char *end = text.End();
    int n = 0;
    for (;;) {
        while (p < end && IsBlank(*p))
            ++p;
        if (p >= end)
            break;
        // Tested after the blanks are skipped, so blanks behind the tenth word do not count as
        // another word.
        if (n == MaxWords) {
            // A word beyond the last one kept.
            words[n] = nullptr;
            return MaxWords + 1;
        }
        if (*p == '"') {
            ++p;
            words[n++] = p;
            char *close = static_cast<char *>(std::memchr(p, '"', end - p));
            if (!close)
                close = end;
            *close = 0;
            // The next word may start right after the closing quote: "a"b gives the two words a
            // and b.
            p = close < end ? close + 1 : end;
        } else {
            words[n++] = p;
            while (p < end && !IsBlank(*p))
                ++p;
            if (p < end)
                *p++ = 0;
        }
    }
    words[n] = nullptr;
    return n;
}

StrPtr *SpecData::GetLine(SpecField *field, int index, const char **comment)
{
    const char *ignored = nullptr;
    if (!comment)
        comment = &ignored;
    // Slots that Get leaves unset must read as null, because the count below stops at the first
    // null.
    for (char *&w : words)
        w = nullptr;
    if (!Get(field, index, words, comment))
        return nullptr;

    int got = 0;
    while (got < MaxWords && words[got])
        ++got;

    // Copied first: the words may point into the line itself.
    StrBuf built;
    if (field->IsWords()) {
        int n = field->maxWords ? field->maxWords : field->nWords;
        if (!field->maxWords || got < n)
            n = field->nWords;
        if (n > got)
            n = got;
        for (int i = 0; i < n; ++i) {
            if (i)
                built.Append(" ", 1);
            if (NeedsQuotes(words[i]))
                built << "\"" << words[i] << "\"";
            else
                built << words[i];
        }
    } else if (got) {
        built.Set(words[0]);
    }
    line.Set(built);
    return &line;
}

void SpecData::SetLine(SpecField *field, int index, const StrPtr *value, Error *e)
{
    line.Set(*value);
    if (field->IsWords()) {
        int n = SplitWords(line, words);
        // With words:1 and maxwords:3, one to three words pass; without maxwords the number must
        // match nWords exactly.
        bool ok = field->maxWords ? n >= field->nWords && n <= field->maxWords : n == field->nWords;
        // SplitWords returns 11 when more words follow than it keeps, which a maxwords of 11 or
        // more would otherwise let through.
        if (n > MaxWords || !ok) {
            e->Set(MsgSupp::SpecWordCount) << field->tag;
            return;
        }
    } else {
        words[0] = line.Text();
        words[1] = nullptr;
    }
    // The words point into line, so Set has to copy what it wants to keep.
    Set(field, index, words, e);
}

void SpecData::SetComment(SpecField *field, int index, const StrPtr *comment, int ownLine, Error *)
{
    line.Set(*comment);
    words[0] = line.Text();
    words[1] = nullptr;
    Comment(field, index, words, ownLine);
}

bool SpecData::Get(SpecField *, int, char **, const char **)
{
    // There is no Error argument here, so a subclass that overrides neither GetLine nor Get shows
    // up in the log, and the field counts as having no value.
    Error e;
    e.Set(MsgSupp::SpecDataGet);
    ErrorLog::Instance().Report(&e, ErrorLog::REPORT_PREFIX | ErrorLog::REPORT_HOOK);
    return false;
}

void SpecData::Set(SpecField *, int, char **, Error *e)
{
    e->Set(MsgSupp::SpecDataSet);
}

void SpecData::Comment(SpecField *, int, char **, int)
{
}

void SpecData::SetExtraTagNames(StrDict *dict, const StrPtr &tag, int index, const char *type)
{
    // A negative index records no names; the callers still store the value under its tag
    // afterwards.
    if (index < 0)
        return;
    dict->SetVar(StrPtr("extraTag"), index, tag);
    dict->SetVar(StrPtr("extraTagType"), index, StrPtr(type ? type : ""));
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, long long value)
{
    SetExtraTagNames(dict, tag, index, type);
    dict->SetVar(tag, value);
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, int value)
{
    SetExtraTagNames(dict, tag, index, type);
    dict->SetVar(tag, value);
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, long value)
{
    SetExtraTagNames(dict, tag, index, type);
    dict->SetVar(tag, value);
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, unsigned char value)
{
    SetExtraTagNames(dict, tag, index, type);
    dict->SetVar(tag, value);
}

void SpecData::SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, const StrPtr &value)
{
    SetExtraTagNames(dict, tag, index, type);
    dict->SetVar(tag, value);
}

// A dictionary passed in stays the caller's and must outlive this object; one made here is deleted
// with it.
SpecDataTable::SpecDataTable(StrDict *dict)
    : ownsTable(!dict), table(dict ? dict : new StrBufTree)
{
}

SpecDataTable::~SpecDataTable()
{
    if (ownsTable)
        delete table;
}

StrPtr *SpecDataTable::GetLine(SpecField *field, int index, const char **comment)
{
    if (comment)
        *comment = nullptr;
    StrBuf commentName;
    commentName << field->tag << "Comment";
    StrPtr *found;
    StrPtr *note;
    if (field->IsList()) {
        // The first missing index ends the list for Spec::Format, so list indexes must have no
        // gaps.
        found = table->GetVar(field->tag, index);
        if (!found)
            return nullptr;
        // Some dictionaries reuse one view for every lookup: keep the value's.
        value = *found;
        note = table->GetVar(commentName, index);
    } else {
        found = table->GetVar(field->tag);
        if (!found)
            return nullptr;
        value = *found;
        note = table->GetVar(commentName);
    }

    if (note && !note->IsEmpty() && comment) {
        const char *text = note->Text();
        const char *end = note->End();
        // Drops the leading marks, because Spec::Format writes its own: a stored "##x" is handed
        // out as "x".
        while (text < end && *text == '#')
            ++text;
        commentText.Set(text, static_cast<int>(end - text));
        *comment = commentText.Text();
    }
    return &value;
}

void SpecDataTable::SetLine(SpecField *field, int index, const StrPtr *v, Error *)
{
    if (field->IsList())
        table->SetVar(field->tag, index, *v);
    else
        table->SetVar(field->tag, *v);
}

void SpecDataTable::SetComment(SpecField *field, int index, const StrPtr *comment, int ownLine, Error *)
{
    StrBuf commentName;
    commentName << field->tag << "Comment";
    if (field->IsList()) {
        // A trailing comment belongs to the value before it: after a value at 0 it arrives with
        // index 1 and is stored at 0.
        int at = ownLine == 1 ? index : index - 1;
        table->SetVar(commentName, at < 0 ? 0 : at, *comment);
        // Fills the index the comment used up, so that GetLine finds no gap and later lines are
        // still reached.
        table->SetVar(field->tag, index, StrPtr());
    } else {
        table->SetVar(commentName, *comment);
    }
}
