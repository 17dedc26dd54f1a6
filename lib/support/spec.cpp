/*
 * Turns a spec definition into a list of fields, then uses that list to write forms from a data
 * object and to read forms into one. The constructor calls Decode once per element, which fills
 * one field and returns where the next begins. Format walks the fields in order and asks the data
 * object for their lines, while Parse takes tags, values and comments from the lexer and hands
 * them on with a line index. A bad definition leaves an object with the fields read so far.
 */
#include "lib/support/spec.h"

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/specdata.h"
#include "lib/support/speclexer.h"
#include "lib/support/strutil.h"

#include <cstring>
#include <vector>

namespace {

// A name's position is the number of its enum value in spec.h, so tables and enums must change
// together; the null ends the scan in Lookup.
const char *const typeNames[] = { "word", "wlist", "select", "line", "llist", "date", "text", "bulk", nullptr };
const char *const optNames[] = { "optional", "default", "required", "once", "always", "key", "empty", nullptr };
const char *const fmtNames[] = { "normal", "L", "R", "I", "C", nullptr };
const char *const openNames[] = { "none", "isolate", "propagate", nullptr };

// The position of name in a null-ended table, or -1.
int Lookup(const char *const *names, const StrPtr &name)
{
    for (int i = 0; names[i]; ++i)
        if (name == names[i])
            return i;
    return -1;
}

const char *Name(const char *const *names, int count, int i)
{
    return i >= 0 && i < count ? names[i] : "unknown";
}

int Clamp(int v, int high)
{
    return v < 0 ? 0 : v > high ? high : v;
}

} // namespace

const char *Spec::TypeName(int type) { return Name(typeNames, 8, type); }
const char *Spec::OptName(int opt) { return Name(optNames, 7, opt); }
const char *Spec::FmtName(int fmt) { return Name(fmtNames, 5, fmt); }
const char *Spec::OpenName(int open) { return Name(openNames, 3, open); }

Spec::Spec(const char *specdef, const char *headerText, Error *e)
    : header(headerText ? headerText : "")
{
    if (e->Test())
        return;
    // Decode writes terminators into the text, so it works on this copy and leaves the caller's
    // specdef untouched.
    definition.Set(specdef ? specdef : "");
    char *cursor = definition.Text();
    char *end = definition.End();
    while (cursor < end) {
        SpecField *field = new SpecField;
        // The index is the field's place in the list, and Parse addresses its counters by it. It
        // also serves as the code until a code item replaces it.
        field->index = fields.Count();
        field->code = field->index;
        fields.Put(field);
        cursor = Decode(cursor, end, field, e);
        if (e->Test())
            break;
    }
}

Spec::~Spec()
{
    for (int i = 0; i < fields.Count(); ++i)
        delete Get(i);
}

// Decodes one element from cursor: the tag, then "key" or "key:value" items
// separated by ';', ended by an empty item or the end. Items are cut in place.
// Returns where the next element starts.
char *Spec::Decode(char *cursor, char *end, SpecField *field, Error *e)
{
    char *p = cursor;
    char *semi = static_cast<char *>(std::memchr(p, ';', end - p));
    char *tagEnd = semi ? semi : end;
    // For the element "Root;code:302;type:line;rq;;" the tag is "Root", the three items give 302,
    // SDT_LINE and SDO_REQUIRED, and the empty item after rq ends it.
    field->tag.Set(p, static_cast<int>(tagEnd - p));
    p = semi ? semi + 1 : end;

    bool rq = false, ro = false, empty = false, optGiven = false;
    while (p < end) {
        char *itemEnd = static_cast<char *>(std::memchr(p, ';', end - p));
        if (!itemEnd)
            itemEnd = end;
        if (itemEnd == p) {
            // ";;": the element ends.
            ++p;
            break;
        }
        *itemEnd = 0;
        char *colon = static_cast<char *>(std::memchr(p, ':', itemEnd - p));
        StrPtr key(p, static_cast<int>((colon ? colon : itemEnd) - p));
        StrPtr value;
        if (colon)
            value.Set(colon + 1, static_cast<int>(itemEnd - colon - 1));
        p = itemEnd < end ? itemEnd + 1 : end;

        if (key == "words") {
            field->nWords = Clamp(value.Atoi(), 255);
        } else if (key == "maxwords") {
            field->maxWords = Clamp(value.Atoi(), 255);
        } else if (key == "code") {
            field->code = value.Atoi();
        } else if (key == "type") {
            int type = Lookup(typeNames, value);
            if (type < 0) {
                e->Set(MsgSupp::SpecBadType) << value << field->tag;
                return p;
            }
            field->type = type;
        } else if (key == "opt") {
            int opt = Lookup(optNames, value);
            if (opt < 0) {
                e->Set(MsgSupp::SpecBadOption) << value << field->tag;
                return p;
            }
            field->opt = opt;
            optGiven = true;
        } else if (key == "pre") {
            field->preset.Set(value);
        } else if (key == "val") {
            field->values.Set(value);
        } else if (key == "rq") {
            // rq and ro are just noted, because an opt item may come before or after them; they
            // are combined at the end.
            rq = true;
        } else if (key == "ro") {
            ro = true;
        } else if (key == "len") {
            field->maxLength = Clamp(value.Atoi(), 0xFFFF);
        } else if (key == "seq") {
            field->seq = value.Atoi();
        } else if (key == "fmt") {
            int fmt = Lookup(fmtNames, value);
            // An unknown format is ignored, whereas an unknown type, option or open mode is an
            // error.
            if (fmt >= 0)
                field->fmt = fmt;
        } else if (key == "open") {
            int open = Lookup(openNames, value);
            if (open < 0) {
                e->Set(MsgSupp::SpecBadOption) << value << field->tag;
                return p;
            }
            field->open = open;
        } else if (key == "z") {
            empty = true;
        } else if (key == "fixed") {
            field->fixed.Set(value);
        }
    }

    // A z item wins over the rest. Without opt, rq and ro together give a key field, rq alone a
    // required one and ro alone an always one. With opt the flags matter in one case: opt:required
    // plus ro becomes a key, while opt:default with rq stays default.
    if (empty)
        field->opt = SDO_EMPTY;
    else if (!optGiven)
        field->opt = rq && ro ? SDO_KEY : rq ? SDO_REQUIRED : ro ? SDO_ALWAYS : field->opt;
    else if (field->opt == SDO_REQUIRED && ro)
        field->opt = SDO_KEY;
    return p;
}

SpecField *Spec::Find(const StrPtr &tag) const
{
    // Tags hold no NUL; compare on a terminated copy of the caller's text.
    StrBuf name(tag);
    for (int i = 0; i < fields.Count(); ++i)
        if (!StrPtr::CompareNoCase(Get(i)->tag.Text(), name.Text()))
            return Get(i);
    return nullptr;
}

void Spec::Format(SpecData *data, StrBuf *out)
{
    out->Clear();
    out->Append(&header);

    for (int i = 0; i < fields.Count(); ++i) {
        SpecField *field = Get(i);
        const char *comment = nullptr;
        StrPtr *v = data->GetLine(field, 0, &comment);
        if (!v && field->opt != SDO_DEFAULT && field->opt != SDO_EMPTY)
            continue;

        if (out->Length())
            out->Append("\n", 1);

        if (field->IsList()) {
            *out << field->tag << ":\n";
            StrBuf entry;
            for (int index = 0; v; v = data->GetLine(field, ++index, &comment)) {
                // A value of several lines keeps its lines indented.
                entry.Set(*v);
                // A continuation line at the left margin would read as a new tag, so later lines
                // get a tab. A value that already holds a newline followed by a tab is left alone.
                if (std::memchr(entry.Text(), '\n', entry.Length()) &&
                    !std::strstr(entry.Text(), "\n\t"))
                    StrUtil::Replace(entry, entry, StrPtr("\n"), StrPtr("\n\t"));
                bool hasComment = comment && *comment;
                // An entry with neither value nor comment writes nothing but does not end the
                // list; SpecDataTable::SetComment leaves such entries after a trailing comment.
                if (!entry.IsEmpty() || hasComment) {
                    *out << "\t" << entry;
                    if (hasComment) {
                        // A "##" comment survives a later Parse, while one written after a single
                        // '#' is dropped by the lexer.
                        if (entry.IsEmpty())
                            *out << "##";
                        else
                            *out << (field->fmt == SDF_COMMENT ? "\t##" : "\t# ");
                        *out << comment;
                    }
                    *out << "\n";
                }
                // Cleared so that a data object which leaves comment alone does not repeat the
                // previous line's.
                comment = nullptr;
            }
        } else if (field->IsText()) {
            *out << field->tag << ":\n";
            if (v) {
                StrBuf text(*v);
                StrUtil::Indent(*out, text);
            }
        } else {
            *out << field->tag << ":";
            if (v)
                *out << "\t" << *v;
            if (comment && *comment)
                *out << "\t# " << comment;
            *out << "\n";
        }
    }
}

void Spec::Parse(const char *text, SpecData *data, Error *e, int /*validate*/)
{
    SpecLexer lexer(text ? text : "");
    // Kept for the whole form: a list tag that appears again goes on at the next index, and a
    // second value for a single field is refused.
    std::vector<int> counts(static_cast<size_t>(fields.Count()), 0);
    StrBuf token;
    int t = SpecLexer::SL_END;

    for (;;) {
        do
            t = lexer.NextToken(false, token, e);
        while (t == SpecLexer::SL_COMMENT || t == SpecLexer::SL_COMMENTLINE);
        if (t != SpecLexer::SL_TAG)
            break;

        SpecField *field = Find(token);
        if (!field) {
            e->Set(MsgSupp::SpecUnknownField) << token;
            break;
        }
        int &count = counts[static_cast<size_t>(field->index)];
        bool textMode = field->IsText();

        for (;;) {
            t = lexer.NextToken(textMode, token, e);
            if (e->Test())
                break;
            if (t == SpecLexer::SL_COMMENT || t == SpecLexer::SL_COMMENTLINE) {
                // In a list a comment uses up an index: a value at 0 followed by "##x" on the same
                // line gives SetComment index 1, and the next value goes to 2.
                data->SetComment(field, count, &token, t == SpecLexer::SL_COMMENTLINE, e);
                ++count;
                if (e->Test())
                    break;
                continue;
            }
            if (t != SpecLexer::SL_VALUE)
                break;
            if (count && !field->IsList()) {
                e->Set(MsgSupp::SpecTooMany) << field->tag;
                break;
            }
            data->SetLine(field, count, &token, e);
            ++count;
            // In text mode the lexer returns the whole block as one value, so there is nothing
            // more to fetch for this tag.
            if (textMode || e->Test())
                break;
        }

        if (field->IsList() && field->opt == SDO_EMPTY && !count)
            ++count;
        if (e->Test() || t == SpecLexer::SL_END)
            break;
    }

    // Adds the line the lexer had reached, also for errors set by the data object.
    if (e->Test())
        lexer.ReportLine(e);
}
