// The value source and sink of a form (see spec.h): Spec::Format asks it for each
// field's lines, Spec::Parse hands it each line read. SpecDataTable keeps the
// values in a dictionary: single values under the tag, list lines under the tag
// followed by the line index, comments under the tag followed by "Comment".
#pragma once

#include "lib/support/strbuf.h"

class Error;
class SpecField;
class StrDict;

class SpecData {
public:
    static constexpr int MaxWords = 10;

    SpecData();
    virtual ~SpecData();
    SpecData(const SpecData &) = delete;
    SpecData &operator=(const SpecData &) = delete;

    // The value of line index of the field, or null; comment receives the line's
    // comment (null or empty for none). The base builds it from Get: for word
    // types the words joined by one blank (a word that is empty or holds a blank
    // or '#' in double quotes), for other types the first word.
    virtual StrPtr *GetLine(SpecField *field, int index, const char **comment);
    // Stores line index of the field. The base splits a word type's value into
    // words and checks their number, then calls Set.
    virtual void SetLine(SpecField *field, int index, const StrPtr *value, Error *e);
    // Stores a "##" comment: ownLine 1 for a comment on a line of its own, 0 for
    // one on the line of the previous value. The base passes it to Comment.
    virtual void SetComment(SpecField *field, int index, const StrPtr *comment, int ownLine, Error *e);

    // Word-level access for subclasses that rely on the base line handling.
    // words holds up to MaxWords texts followed by a null.
    virtual bool Get(SpecField *field, int index, char **words, const char **comment);
    virtual void Set(SpecField *field, int index, char **words, Error *e);
    virtual void Comment(SpecField *field, int index, char **words, int ownLine);

    // Stores "extraTag<index>" = tag and "extraTagType<index>" = type (for an
    // index of 0 or more), then tag = value.
    virtual void SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, long long value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, int value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, long value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, unsigned char value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &tag, int index, const char *type, const StrPtr &value);

    // Splits text into at most MaxWords words, cut in place: blanks before a word
    // are skipped; a word that begins with '"' runs to the next '"' (the quotes
    // are dropped), any other to the next blank. words is ended by a null. The
    // result is the number of words, or MaxWords + 1 when more follow.
    static int SplitWords(StrBuf &text, char **words);

protected:
    StrBuf line;                   // the last value built or received
    char *words[MaxWords + 1];

private:
    void SetExtraTagNames(StrDict *dict, const StrPtr &tag, int index, const char *type);
};

class SpecDataTable : public SpecData {
public:
    // Over the caller's dictionary, or, for null, a sorted one of its own.
    explicit SpecDataTable(StrDict *dict = nullptr);
    ~SpecDataTable() override;

    StrDict *Dict() const { return table; }

    StrPtr *GetLine(SpecField *field, int index, const char **comment) override;
    void SetLine(SpecField *field, int index, const StrPtr *value, Error *e) override;
    void SetComment(SpecField *field, int index, const StrPtr *comment, int ownLine, Error *e) override;

private:
    bool ownsTable;
    StrDict *table;
    StrPtr value;        // the value handed out by GetLine
    StrBuf commentText;  // and its comment
};
