// The scanner of form text: cuts it into tags, values and "##" comments with a
// table-driven state machine, one token per call. In value mode a value is one
// line (quoted stretches may run over line ends); in text mode it is the whole
// indented block below a tag, line ends included.
#pragma once

class Error;
class StrBuf;

class SpecLexer {
public:
    // Token results of NextToken.
    enum Token {
        SL_END = 0,          // end of the text, or an error (the Error tells)
        SL_TAG = 1,
        SL_VALUE = 2,
        SL_COMMENT = 3,      // "##" comment on the line of the previous token
        SL_COMMENTLINE = 4,  // "##" comment after at least one line end
        SL_DONE = 5,         // the end of a field's values (value mode only)
    };

    // The text must stay alive and NUL-terminated while it is scanned; it is
    // never copied or changed.
    explicit SpecLexer(const char *text);

    // The next token; its text goes to out.
    int NextToken(bool textMode, StrBuf &out, Error *e);
    // Adds "Error detected at line %line%." with the current line number.
    void ReportLine(Error *e) const;

    int Line() const { return line; }

private:
    void Advance();

    const char *position;
    int charClass;
    int line;
    int state;
    int pendingNewlines;
    int newlineCount;
};
