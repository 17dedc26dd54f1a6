// DiffFlags: the short flag text of a diff ("u", "c5", "hb", "dw" ...) parsed
// into the output format, the tokenizer and the context width. Later letters
// override earlier ones.
//
//   DiffFlags f;
//   f.Parse("u5");   // unified, lines, 5 context lines
#pragma once

class StrPtr;

class DiffFlags {
public:
    enum Type {
        Normal = 0,
        Context = 1,
        Unified = 2,
        Rcs = 3,
        Html = 4,
        Summary = 5,
    };

    // Tokenizers (the sequencer codes).
    enum Sequencer {
        Lines = 0,          // lines as they are
        Words = 1,          // words ending at a white-space byte
        LinesIgnoreEnd = 2, // lines, whatever their line end
        LinesIgnoreSpace = 3, // lines, amounts of white space ignored
        LinesIgnoreAllSpace = 4, // lines, all white space ignored
        CharClasses = 5,    // runs of one character class
    };

    DiffFlags() = default;
    explicit DiffFlags(const char *text) { Parse(text); }

    // Sets all four fields from text; null is the normal format.
    void Parse(const char *text);
    void ParseText(const StrPtr &text);

    // The context width the writers use.
    int ContextLines() const { return context < 0 ? 3 : context; }

    int type = Normal;
    int sequencer = Lines;
    int lineEndMode = 0;  // set by g, t and x; read by no writer
    int context = 0;      // -1 when the text held no digit
};
