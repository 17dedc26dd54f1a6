// A compact regular-expression engine: compiles a pattern into a byte-code
// program and runs it against NUL-terminated text. All compiler and matcher
// state lives in the object, so separate engines may run at the same time.
//
// Syntax: alternatives separated by '|' or a newline; groups ( ) (at most 9);
// '.', '^' (start of text), '$' (end of text), [set] and [^set] with ranges,
// \< and \> (word start and end), \x for a literal x; '*', '+' and '?' after
// an atom. Failures are reported as "Regular expression error: %text%".
#pragma once

#include <cstdint>

class Error;
struct RegexProgram;

class RegexEngine {
public:
    // Groups 1 to 9 plus the whole match at index 0.
    static constexpr int MaxGroups = 10;

    RegexEngine();
    ~RegexEngine();
    RegexEngine(const RegexEngine &) = delete;
    RegexEngine &operator=(const RegexEngine &) = delete;

    // Builds the program; a failure leaves the engine without one and is
    // reported in e.
    void Compile(const char *pattern, Error *e);

    // 1 when text contains a match (the first from the left wins), else 0.
    int Execute(const char *text, Error *e);

    // True when the last Execute stopped on an error rather than deciding.
    bool ExecuteFailed() const { return matchFailed; }

    // The whole match of the last successful Execute, or null.
    const char *MatchStart() const;
    const char *MatchEnd() const;
    // Group n (0 to 9) of the last successful Execute, or null when the group
    // took no part in the match.
    const char *GroupStart(int n) const;
    const char *GroupEnd(int n) const;

    // Deepest recursion of one match attempt; a match that needs more fails
    // with an error instead of exhausting the stack.
    static constexpr int MaxDepth = 4000;

private:
    // Compiler.
    unsigned char *Parse(bool paren, int *flags);
    unsigned char *ParseBranch(int *flags);
    unsigned char *ParsePiece(int *flags);
    unsigned char *ParseAtom(int *flags);
    unsigned char *ParseBracket(int *flags);
    unsigned char *ParseLiteralRun(int *flags);
    unsigned char *EmitNode(int op);
    void EmitByte(int b);
    void InsertNode(int op, unsigned char *operand);
    void SetTail(unsigned char *chain, unsigned char *target);
    void SetOperandTail(unsigned char *node, unsigned char *target);
    unsigned char *Fail(const char *text);

    // Matcher.
    int Try(const unsigned char *start);
    int Run(const unsigned char *node);
    int RunChain(const unsigned char *node);
    int64_t Repeat(const unsigned char *node);
    void MatchFail(const char *text);

    RegexProgram *program;
    Error *errorOut;

    // Compile state.
    const unsigned char *parse;
    int groupCount;
    unsigned char scratch;
    unsigned char *emit;
    uint64_t size;

    // Match state.
    const unsigned char *input;
    const unsigned char *textStart;
    const unsigned char **groupStarts;
    const unsigned char **groupEnds;
    int depth;
    bool matchFailed;
};
