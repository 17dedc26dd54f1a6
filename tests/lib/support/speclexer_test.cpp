/*
 * Checks how SpecLexer cuts the text of a form into tokens. ScanAll plays the part of the form
 * parser: it calls NextToken until the end token, chooses text mode from the tag just read, and
 * collects tokens and the final error in a Scan. The table in the Tokens test compares that result
 * with the expected one. The remaining tests call the lexer directly to check its behaviour after
 * the end and its debug trace.
 */
#include "lib/support/speclexer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

namespace speclexer_test {

struct Tok {
    int token;
    std::string text;
    // Needed by EXPECT_EQ, which compares whole vectors of Tok.
    bool operator==(const Tok &o) const { return token == o.token && text == o.text; }
};

// Lets gtest print tokens readably when a comparison fails. It must stay in the namespace of Tok
// to be found.
std::ostream &operator<<(std::ostream &os, const Tok &t)
{
    return os << "{" << t.token << ", \"" << t.text << "\"}";
}

// The values must equal what NextToken returns. Their order matters too, because ScanAll takes the
// range from TAG to CMTLINE as the tokens with a text.
enum { END = 0, TAG = 1, VAL = 2, CMT = 3, CMTLINE = 4, DONE = 5 };

struct Scan {
    std::vector<Tok> tokens;
    std::string error;  // formatted, newest message first
};

// Reads tokens the way a form parser does: text mode after the tags listed,
// until a token other than a comment.
Scan ScanAll(const std::string &text, const std::set<std::string> &textTags = {})
{
    SpecLexer lex(text.c_str());
    Scan scan;
    Error e;
    StrBuf out;
    bool textMode = false;
    // The limit keeps a lexer that never returns END from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        int t = lex.NextToken(textMode, out, &e);
        // Only tags, values and comments carry a text.
        bool hasText = t >= TAG && t <= CMTLINE;
        scan.tokens.push_back({ t, hasText ? std::string(out.Text(), out.ULength()) : "" });
        // A comment between a tag and its value leaves the mode alone, so the block that follows
        // is still read as text. Any other token switches it off.
        if (t == TAG)
            textMode = textTags.count(scan.tokens.back().text) > 0;
        else if (t != CMT && t != CMTLINE)
            textMode = false;
        if (t == END)
            break;
    }
    // The lexer sets only the cause of the error. ReportLine adds the position, which comes first
    // when the messages are formatted.
    if (e.Test()) {
        lex.ReportLine(&e);
        StrBuf msg;
        e.Fmt(&msg);
        scan.error.assign(msg.Text(), msg.ULength());
    }
    return scan;
}

struct Case {
    std::string text;
    std::set<std::string> textTags;
    std::vector<Tok> tokens;
    std::string error;
};

TEST(SpecLexerTest, Tokens)
{
    const Case cases[] = {
        { "", {}, { { END, "" } }, "" },
        { "\n\n  \n", {}, { { END, "" } }, "" },
        { "Tag:  value  \n", {}, { { TAG, "Tag" }, { VAL, "value" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag: a  b \r\n", {}, { { TAG, "Tag" }, { VAL, "a  b" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag: value", {}, { { TAG, "Tag" }, { VAL, "value" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag:\n", {}, { { TAG, "Tag" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag: \xc3\xa9t\xc3\xa9\n", {}, { { TAG, "Tag" }, { VAL, "\xc3\xa9t\xc3\xa9" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag: http://host:80/x\n", {}, { { TAG, "Tag" }, { VAL, "http://host:80/x" }, { DONE, "" }, { END, "" } }, "" },
        // Comments: "##" is returned, a single '#' is dropped.
        { "Tag: value ## note\n", {},
          { { TAG, "Tag" }, { VAL, "value" }, { CMT, "## note" }, { DONE, "" }, { END, "" } }, "" },
        { "List:\n\ta\n\tb ##x\n\t## own line\n", {},
          { { TAG, "List" }, { VAL, "a" }, { VAL, "b" }, { CMT, "##x" }, { CMTLINE, "## own line" },
            { DONE, "" }, { END, "" } }, "" },
        { "# heading\n## kept\nTag: a # dropped\nNext: b\n", {},
          { { CMT, "## kept" }, { TAG, "Tag" }, { VAL, "a" }, { DONE, "" }, { TAG, "Next" },
            { VAL, "b" }, { DONE, "" }, { END, "" } }, "" },
        // Quotes stay in the value and may hold ':', '#' and line ends.
        { "Tag: \"a: b # c\"\n", {}, { { TAG, "Tag" }, { VAL, "\"a: b # c\"" }, { DONE, "" }, { END, "" } }, "" },
        { "Tag: x \"a\nb\" c\n", {}, { { TAG, "Tag" }, { VAL, "x \"a\nb\" c" }, { DONE, "" }, { END, "" } }, "" },
        // Text mode: the indented block, each line losing one blank.
        { "Desc:\n\tline one\n\n\tline two\n\n\nNext: x\n", { "Desc" },
          { { TAG, "Desc" }, { VAL, "line one\n\nline two\n" }, { TAG, "Next" }, { VAL, "x" },
            { DONE, "" }, { END, "" } }, "" },
        { "Desc:\n\tabc", { "Desc" }, { { TAG, "Desc" }, { VAL, "abc\n" }, { END, "" } }, "" },
        { "Desc: first\n\tsecond\n", { "Desc" }, { { TAG, "Desc" }, { VAL, "first\nsecond\n" }, { END, "" } }, "" },
        { "Desc:\n\t\tx\n  y\n\t# kept\n", { "Desc" },
          { { TAG, "Desc" }, { VAL, "\tx\n y\n# kept\n" }, { END, "" } }, "" },
        { "Desc:\nNext:\n", { "Desc" }, { { TAG, "Desc" }, { VAL, "" }, { TAG, "Next" }, { DONE, "" }, { END, "" } }, "" },
        // Errors.
        { "word", {}, { { END, "" } }, "Error detected at line 1.\nSyntax error in 'word'." },
        { "A: 1\nB: 2\nbad\n", {},
          { { TAG, "A" }, { VAL, "1" }, { DONE, "" }, { TAG, "B" }, { VAL, "2" }, { DONE, "" }, { END, "" } },
          "Error detected at line 3.\nSyntax error in 'bad'." },
        { "Ta g: x\n", {}, { { END, "" } }, "Error detected at line 1.\nSyntax error in 'Ta'." },
        { ":x\n", {}, { { END, "" } }, "Error detected at line 1.\nSyntax error in ''." },
        { "Tag:\n\tv\n:oops\n", {}, { { TAG, "Tag" }, { VAL, "v" }, { END, "" } },
          "Error detected at line 3.\nSyntax error in ''." },
        { "Tag: \"abc\ndef\n", {}, { { TAG, "Tag" }, { END, "" } },
          "Error detected at line 3.\nNo matching end quote in '\"abc'." },
        { "Tag: \"abc", {}, { { TAG, "Tag" }, { END, "" } },
          "Error detected at line 1.\nNo matching end quote in '\"abc'." },
        { "Tag: \"a\"\"b\nc\n", {}, { { TAG, "Tag" }, { END, "" } },
          "Error detected at line 3.\nNo matching end quote in '\"a\"\"b'." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Scan scan = ScanAll(c.text, c.textTags);
        EXPECT_EQ(scan.tokens, c.tokens);
        EXPECT_EQ(scan.error, c.error);
    }
}

TEST(SpecLexerTest, EndIsSticky)
{
    SpecLexer lex("A: b\n");
    StrBuf out;
    Error e;
    // Three tokens make up the field, which leaves three further calls that must each return END
    // without an error.
    int tokens[6];
    for (int &t : tokens)
        t = lex.NextToken(false, out, &e);
    EXPECT_EQ(tokens[0], TAG);
    EXPECT_EQ(tokens[1], VAL);
    EXPECT_EQ(tokens[2], DONE);
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(tokens[i], END);
    EXPECT_FALSE(e.Test());
    // Counting starts at 1 and the single line end adds one. Reading on at the end must not raise
    // it further.
    EXPECT_EQ(lex.Line(), 2);
}

// Keeps each finished trace line. The log writes into Buffer and then calls LineComplete, which
// copies the text out because the buffer is used again for the next line.
class RecordingHook : public DebugOutputHook {
public:
    void LineComplete() override { lines.emplace_back(buf.Text(), buf.ULength()); }
    StrBuf &Buffer() override { return buf; }

    std::vector<std::string> lines;

private:
    StrBuf buf;
};

TEST(SpecLexerTest, TracesTransitionsAtLevelFive)
{
    RecordingHook hook;
    DebugLog::SetHook(&hook);
    // Transitions are traced from this level on, and the level must be set before NextToken runs.
    Tunables::SetThreadLevel(DT_SPEC, 5);
    SpecLexer lex("A:");
    StrBuf out;
    Error e;
    lex.NextToken(false, out, &e);
    Tunables::SetThreadLevel(DT_SPEC, -1);
    // The hook is a local object, so it has to be unregistered before it goes out of scope.
    DebugLog::SetHook(nullptr);

    // One call takes two steps: 'A' matches the catch-all entry of START and begins the saved
    // text, then ':' in the TAG state returns the tag.
    std::vector<std::string> expected = { "x[START][*] -> save start\n", "x[TAG][:] -> return tag\n" };
    EXPECT_EQ(hook.lines, expected);
}

} // namespace speclexer_test
