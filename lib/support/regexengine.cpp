#include "lib/support/regexengine.h"

#include <cstring>
#include <new>

#include "lib/support/error.h"
#include "lib/support/msgs/msgsupp.h"

// The compiled program, allocated as one block: this header, then the code.
//
// Code: the magic byte, then nodes. A node is an opcode byte and a two-byte
// offset (high byte first, from the node's own first byte) to the next node,
// 0 for none; RX_BACK's offset points backwards. RX_EXACT, RX_ANY_OF and
// RX_ANY_BUT carry a NUL-terminated operand; RX_BRANCH, RX_STAR and RX_PLUS
// are followed by the node or chain they govern.
struct RegexProgram {
    const unsigned char *starts[RegexEngine::MaxGroups];
    const unsigned char *ends[RegexEngine::MaxGroups];
    unsigned char firstChar;        // every match begins with it; 0: unknown
    unsigned char anchored;         // the match can only be at the text start
    const unsigned char *mustText;  // a literal every match contains, or null
    uint32_t mustLength;

    unsigned char *Code() { return reinterpret_cast<unsigned char *>(this + 1); }
};

namespace {

enum Opcode : unsigned char {
    RX_END = 0,
    RX_LINE_START = 1,
    RX_LINE_END = 2,
    RX_ANY_CHAR = 3,
    RX_ANY_OF = 4,
    RX_ANY_BUT = 5,
    RX_BRANCH = 6,
    RX_BACK = 7,
    RX_EXACT = 8,
    RX_EMPTY = 9,
    RX_STAR = 10,
    RX_PLUS = 11,
    RX_WORD_START = 12,
    RX_WORD_END = 13,
    RX_GROUP_OPEN = 20,   // + group number 1 to 9
    RX_GROUP_CLOSE = 30   // + group number 1 to 9
};

constexpr unsigned char Magic = 0234;
constexpr uint64_t MaxProgram = 0x7FFF;

// Properties of a parsed subexpression.
enum ParseFlags {
    Worst = 0,
    HasWidth = 1,   // never matches the empty string
    Simple = 2,     // exactly one byte wide: a candidate for RX_STAR / RX_PLUS
    SpStart = 4     // starts with a star-like construct
};

bool IsRepeat(unsigned char c)
{
    return c == '*' || c == '+' || c == '?';
}

// Letters, digits and '_' as the C locale sees them.
bool IsWordByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

const unsigned char *Operand(const unsigned char *node)
{
    return node + 3;
}

unsigned char *Operand(unsigned char *node)
{
    return node + 3;
}

size_t OperandLength(const unsigned char *node)
{
    return std::strlen(reinterpret_cast<const char *>(Operand(node)));
}

bool OperandHas(const unsigned char *node, unsigned char c)
{
    return std::strchr(reinterpret_cast<const char *>(Operand(node)), c) != nullptr;
}

template <typename Node>
Node *Next(Node *node)
{
    int offset = (node[1] << 8) | node[2];
    if (!offset)
        return nullptr;
    return node[0] == RX_BACK ? node - offset : node + offset;
}

const unsigned char *FindByte(const unsigned char *s, unsigned char c)
{
    return reinterpret_cast<const unsigned char *>(std::strchr(reinterpret_cast<const char *>(s), c));
}

} // namespace

RegexEngine::RegexEngine()
    : program(nullptr), errorOut(nullptr), parse(nullptr), groupCount(1), scratch(0),
      emit(nullptr), size(0), input(nullptr), textStart(nullptr), groupStarts(nullptr),
      groupEnds(nullptr), depth(0), matchFailed(false)
{
}

RegexEngine::~RegexEngine()
{
    ::operator delete(program);
}

const char *RegexEngine::MatchStart() const
{
    return GroupStart(0);
}

const char *RegexEngine::MatchEnd() const
{
    return GroupEnd(0);
}

const char *RegexEngine::GroupStart(int n) const
{
    if (!program || n < 0 || n >= MaxGroups)
        return nullptr;
    return reinterpret_cast<const char *>(program->starts[n]);
}

const char *RegexEngine::GroupEnd(int n) const
{
    if (!program || n < 0 || n >= MaxGroups)
        return nullptr;
    return reinterpret_cast<const char *>(program->ends[n]);
}

// Compiler

unsigned char *RegexEngine::Fail(const char *text)
{
    if (errorOut)
        errorOut->Set(MsgSupp::RegexError) << text;
    return nullptr;
}

void RegexEngine::Compile(const char *pattern, Error *e)
{
    errorOut = e;
    ::operator delete(program);
    program = nullptr;

    if (!pattern) {
        Fail("NULL argument");
        return;
    }

    // First pass: parse and count the size without emitting anything.
    int flags;
    parse = reinterpret_cast<const unsigned char *>(pattern);
    groupCount = 1;
    size = 0;
    emit = &scratch;
    EmitByte(Magic);
    if (!Parse(false, &flags))
        return;

    if (size >= MaxProgram) {
        Fail("regexp too big");
        return;
    }

    void *block = ::operator new(sizeof(RegexProgram) + size, std::nothrow);
    if (!block) {
        Fail("out of space");
        return;
    }
    RegexProgram *prog = new (block) RegexProgram();

    // Second pass: emit. It parses the same text, so it cannot fail where the
    // first did not, and writes exactly size bytes.
    parse = reinterpret_cast<const unsigned char *>(pattern);
    groupCount = 1;
    emit = prog->Code();
    EmitByte(Magic);
    if (!Parse(false, &flags)) {
        ::operator delete(block);
        return;
    }
    program = prog;

    // Shortcuts for Execute, when the top level has a single branch.
    const unsigned char *scan = prog->Code() + 1;
    const unsigned char *after = Next(scan);
    if (after && after[0] == RX_END) {
        scan = Operand(scan);
        if (scan[0] == RX_EXACT)
            prog->firstChar = Operand(scan)[0];
        else if (scan[0] == RX_LINE_START)
            prog->anchored = 1;

        // A pattern that starts with a repetition tries every position; a
        // literal it must contain rules out most texts cheaply.
        if (flags & SpStart) {
            const unsigned char *longest = nullptr;
            size_t length = 0;
            for (; scan; scan = Next(scan)) {
                if (scan[0] == RX_EXACT && OperandLength(scan) >= length) {
                    longest = Operand(scan);
                    length = OperandLength(scan);
                }
            }
            prog->mustText = longest;
            prog->mustLength = static_cast<uint32_t>(length);
        }
    }
}

// expression: branch ( '|' branch )*, as a group when paren is set.
unsigned char *RegexEngine::Parse(bool paren, int *flags)
{
    *flags = HasWidth;

    unsigned char *ret = nullptr;
    int group = 0;
    if (paren) {
        if (groupCount >= MaxGroups)
            return Fail("too many ()");
        group = groupCount++;
        ret = EmitNode(RX_GROUP_OPEN + group);
    }

    int branchFlags;
    unsigned char *branch = ParseBranch(&branchFlags);
    if (!branch)
        return nullptr;
    if (ret)
        SetTail(ret, branch);
    else
        ret = branch;
    if (!(branchFlags & HasWidth))
        *flags &= ~HasWidth;
    *flags |= branchFlags & SpStart;

    while (*parse == '|' || *parse == '\n') {
        ++parse;
        branch = ParseBranch(&branchFlags);
        if (!branch)
            return nullptr;
        SetTail(ret, branch);
        if (!(branchFlags & HasWidth))
            *flags &= ~HasWidth;
        *flags |= branchFlags & SpStart;
    }

    // Every branch ends at the closing node.
    unsigned char *ender = EmitNode(paren ? RX_GROUP_CLOSE + group : RX_END);
    SetTail(ret, ender);
    for (unsigned char *b = ret; b; b = emit == &scratch ? nullptr : Next(b))
        SetOperandTail(b, ender);

    if (paren) {
        if (*parse != ')')
            return Fail("unmatched ()");
        ++parse;
    } else if (*parse) {
        return Fail(*parse == ')' ? "unmatched ()" : "junk on end");
    }
    return ret;
}

// branch: a BRANCH node followed by a chain of pieces.
unsigned char *RegexEngine::ParseBranch(int *flags)
{
    *flags = Worst;
    unsigned char *ret = EmitNode(RX_BRANCH);
    unsigned char *chain = nullptr;
    while (*parse && *parse != '|' && *parse != '\n' && *parse != ')') {
        int pieceFlags;
        unsigned char *latest = ParsePiece(&pieceFlags);
        if (!latest)
            return nullptr;
        *flags |= pieceFlags & HasWidth;
        if (!chain)
            *flags |= pieceFlags & SpStart;
        else
            SetTail(chain, latest);
        chain = latest;
    }
    if (!chain)
        EmitNode(RX_EMPTY);
    return ret;
}

// piece: atom, optionally followed by '*', '+' or '?'.
unsigned char *RegexEngine::ParsePiece(int *flags)
{
    int atomFlags;
    unsigned char *ret = ParseAtom(&atomFlags);
    if (!ret)
        return nullptr;

    unsigned char op = *parse;
    if (!IsRepeat(op)) {
        *flags = atomFlags;
        return ret;
    }
    if (!(atomFlags & HasWidth) && op != '?')
        return Fail("*+ operand could be empty");
    *flags = op != '+' ? (Worst | SpStart) : (Worst | HasWidth);

    if (op == '*' && (atomFlags & Simple)) {
        InsertNode(RX_STAR, ret);
    } else if (op == '*') {
        // x* as (x&|): a branch around x looping back to itself, or nothing.
        InsertNode(RX_BRANCH, ret);
        SetOperandTail(ret, EmitNode(RX_BACK));
        SetOperandTail(ret, ret);
        SetTail(ret, EmitNode(RX_BRANCH));
        SetTail(ret, EmitNode(RX_EMPTY));
    } else if (op == '+' && (atomFlags & Simple)) {
        InsertNode(RX_PLUS, ret);
    } else if (op == '+') {
        // x+ as x(&|): x, then a branch looping back to x, or nothing.
        unsigned char *next = EmitNode(RX_BRANCH);
        SetTail(ret, next);
        SetTail(EmitNode(RX_BACK), ret);
        SetTail(next, EmitNode(RX_BRANCH));
        SetTail(ret, EmitNode(RX_EMPTY));
    } else {
        // x? as (x|).
        InsertNode(RX_BRANCH, ret);
        SetTail(ret, EmitNode(RX_BRANCH));
        unsigned char *next = EmitNode(RX_EMPTY);
        SetTail(ret, next);
        SetOperandTail(ret, next);
    }

    ++parse;
    if (IsRepeat(*parse))
        return Fail("nested *?+");
    return ret;
}

unsigned char *RegexEngine::ParseAtom(int *flags)
{
    *flags = Worst;
    switch (*parse) {
    case '^':
        ++parse;
        return EmitNode(RX_LINE_START);
    case '$':
        ++parse;
        return EmitNode(RX_LINE_END);
    case '.':
        ++parse;
        *flags |= HasWidth | Simple;
        return EmitNode(RX_ANY_CHAR);
    case '[':
        ++parse;
        return ParseBracket(flags);
    case '(': {
        ++parse;
        int groupFlags;
        unsigned char *ret = Parse(true, &groupFlags);
        if (!ret)
            return nullptr;
        *flags |= groupFlags & (HasWidth | SpStart);
        return ret;
    }
    case 0:
    case '|':
    case '\n':
    case ')':
        // The callers stop before these.
        return Fail("internal urp");
    case '?':
    case '+':
    case '*':
        return Fail("?+* follows nothing");
    case '\\':
        if (parse[1] == 0)
            return Fail("trailing \\");
        if (parse[1] == '<') {
            parse += 2;
            return EmitNode(RX_WORD_START);
        }
        if (parse[1] == '>') {
            parse += 2;
            return EmitNode(RX_WORD_END);
        }
        return ParseLiteralRun(flags);
    default:
        return ParseLiteralRun(flags);
    }
}

// [set] or [^set], parse just after the '['.
unsigned char *RegexEngine::ParseBracket(int *flags)
{
    unsigned char *ret;
    if (*parse == '^') {
        ret = EmitNode(RX_ANY_BUT);
        ++parse;
    } else {
        ret = EmitNode(RX_ANY_OF);
    }

    // A leading ']' or '-' is literal.
    if (*parse == ']' || *parse == '-')
        EmitByte(*parse++);

    while (*parse && *parse != ']') {
        if (*parse != '-') {
            EmitByte(*parse++);
            continue;
        }
        ++parse;
        if (*parse == ']' || *parse == 0) {
            // A '-' before the end is literal.
            EmitByte('-');
            continue;
        }
        // The range's first byte is already in the set.
        int from = parse[-2] + 1;
        int to = *parse;
        if (from > to + 1)
            return Fail("invalid [] range");
        for (; from <= to; ++from)
            EmitByte(from);
        ++parse;
    }
    EmitByte(0);
    if (*parse != ']')
        return Fail("unmatched []");
    ++parse;
    *flags |= HasWidth | Simple;
    return ret;
}

// A run of literal bytes as one RX_EXACT node.
unsigned char *RegexEngine::ParseLiteralRun(int *flags)
{
    const unsigned char *p = parse;
    const unsigned char *last = p;
    int count = 0;
    for (;;) {
        unsigned char c = *p;
        if (c == 0 || std::strchr(".[()|\n$^", c) || IsRepeat(c))
            break;
        if (c == '\\') {
            if (p[1] == '<' || p[1] == '>')
                break;
            if (p[1] == 0)
                return Fail("trailing \\");
            last = p;
            p += 2;
        } else {
            last = p;
            ++p;
        }
        ++count;
    }

    // An operator after the run applies to its last byte alone.
    if (count > 1 && IsRepeat(*p)) {
        p = last;
        --count;
    }

    unsigned char *ret = EmitNode(RX_EXACT);
    while (parse < p) {
        if (*parse == '\\')
            ++parse;
        EmitByte(*parse++);
    }
    EmitByte(0);

    *flags |= HasWidth;
    if (count == 1)
        *flags |= Simple;
    return ret;
}

unsigned char *RegexEngine::EmitNode(int op)
{
    unsigned char *ret = emit;
    if (ret == &scratch) {
        size += 3;
        return ret;
    }
    *emit++ = static_cast<unsigned char>(op);
    *emit++ = 0;
    *emit++ = 0;
    return ret;
}

void RegexEngine::EmitByte(int b)
{
    if (emit == &scratch)
        ++size;
    else
        *emit++ = static_cast<unsigned char>(b);
}

// Moves the code from operand on up by one node and puts an op node there.
void RegexEngine::InsertNode(int op, unsigned char *operand)
{
    if (emit == &scratch) {
        size += 3;
        return;
    }
    std::memmove(operand + 3, operand, static_cast<size_t>(emit - operand));
    emit += 3;
    operand[0] = static_cast<unsigned char>(op);
    operand[1] = 0;
    operand[2] = 0;
}

// Links the last node of a chain to target.
void RegexEngine::SetTail(unsigned char *chain, unsigned char *target)
{
    if (chain == &scratch)
        return;
    unsigned char *last = chain;
    while (unsigned char *n = Next(last))
        last = n;
    long offset = last[0] == RX_BACK ? last - target : target - last;
    last[1] = static_cast<unsigned char>((offset >> 8) & 0xFF);
    last[2] = static_cast<unsigned char>(offset & 0xFF);
}

// SetTail on the chain governed by a BRANCH node; other nodes are left alone.
void RegexEngine::SetOperandTail(unsigned char *node, unsigned char *target)
{
    if (!node || node == &scratch || node[0] != RX_BRANCH)
        return;
    SetTail(Operand(node), target);
}

// Matcher

void RegexEngine::MatchFail(const char *text)
{
    matchFailed = true;
    Fail(text);
}

int RegexEngine::Execute(const char *text, Error *e)
{
    errorOut = e;
    matchFailed = false;
    if (!program || !text) {
        MatchFail("Null parameter");
        return 0;
    }
    unsigned char *code = program->Code();
    if (code[0] != Magic) {
        MatchFail("corrupted program");
        return 0;
    }

    // No match, no stale offsets from an earlier text.
    for (int i = 0; i < MaxGroups; ++i)
        program->starts[i] = program->ends[i] = nullptr;

    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);

    if (const unsigned char *must = program->mustText) {
        const unsigned char *p = FindByte(s, must[0]);
        while (p && std::strncmp(reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(must),
                                 program->mustLength))
            p = FindByte(p + 1, must[0]);
        if (!p)
            return 0;
    }

    textStart = s;
    groupStarts = program->starts;
    groupEnds = program->ends;

    if (program->anchored)
        return Try(s);

    if (program->firstChar) {
        for (const unsigned char *p = FindByte(s, program->firstChar); p; p = FindByte(p + 1, program->firstChar)) {
            if (Try(p))
                return 1;
            if (matchFailed)
                return 0;
        }
        return 0;
    }

    // Every position, the terminating NUL included (an empty match at the end).
    const unsigned char *p = s;
    do {
        if (Try(p))
            return 1;
        if (matchFailed)
            return 0;
    } while (*p++);
    return 0;
}

int RegexEngine::Try(const unsigned char *start)
{
    input = start;
    depth = 0;
    for (int i = 0; i < MaxGroups; ++i)
        groupStarts[i] = groupEnds[i] = nullptr;
    if (!Run(program->Code() + 1))
        return 0;
    groupStarts[0] = start;
    groupEnds[0] = input;
    return 1;
}

int RegexEngine::Run(const unsigned char *node)
{
    if (matchFailed)
        return 0;
    if (depth >= MaxDepth) {
        MatchFail("recursion too deep");
        return 0;
    }
    ++depth;
    int matched = RunChain(node);
    --depth;
    return matched;
}

// Runs the nodes from node on; 1 when they reach RX_END.
int RegexEngine::RunChain(const unsigned char *scan)
{
    while (scan) {
        const unsigned char *next = Next(scan);
        unsigned char op = scan[0];
        switch (op) {
        case RX_LINE_START:
            if (input != textStart)
                return 0;
            break;
        case RX_LINE_END:
            if (*input)
                return 0;
            break;
        case RX_WORD_START:
            if (!IsWordByte(*input))
                return 0;
            if (input > textStart && IsWordByte(input[-1]))
                return 0;
            break;
        case RX_WORD_END:
            if (IsWordByte(*input))
                return 0;
            break;
        case RX_ANY_CHAR:
            if (!*input)
                return 0;
            ++input;
            break;
        case RX_EXACT: {
            const unsigned char *operand = Operand(scan);
            if (*operand != *input)
                return 0;
            size_t length = OperandLength(scan);
            if (length > 1 && std::strncmp(reinterpret_cast<const char *>(operand),
                                           reinterpret_cast<const char *>(input), length))
                return 0;
            input += length;
            break;
        }
        case RX_ANY_OF:
            if (!*input || !OperandHas(scan, *input))
                return 0;
            ++input;
            break;
        case RX_ANY_BUT:
            if (!*input || OperandHas(scan, *input))
                return 0;
            ++input;
            break;
        case RX_EMPTY:
        case RX_BACK:
            break;
        case RX_BRANCH:
            if (!next || next[0] != RX_BRANCH) {
                // No alternative: go on into the governed chain.
                next = Operand(scan);
                break;
            }
            do {
                const unsigned char *save = input;
                if (Run(Operand(scan)))
                    return 1;
                if (matchFailed)
                    return 0;
                input = save;
                scan = Next(scan);
            } while (scan && scan[0] == RX_BRANCH);
            return 0;
        case RX_STAR:
        case RX_PLUS: {
            // Take as many as possible, then give back one at a time.
            unsigned char nextChar = next && next[0] == RX_EXACT ? Operand(next)[0] : 0;
            int64_t min = op == RX_STAR ? 0 : 1;
            const unsigned char *save = input;
            int64_t count = Repeat(Operand(scan));
            if (matchFailed)
                return 0;
            while (count >= min) {
                if (!nextChar || *input == nextChar) {
                    if (Run(next))
                        return 1;
                    if (matchFailed)
                        return 0;
                }
                --count;
                input = save + count;
            }
            return 0;
        }
        case RX_END:
            return 1;
        default:
            if (op > RX_GROUP_OPEN && op < RX_GROUP_OPEN + MaxGroups) {
                // A later visit of the same group wins: set only when unset.
                int group = op - RX_GROUP_OPEN;
                const unsigned char *save = input;
                if (!Run(next))
                    return 0;
                if (!groupStarts[group])
                    groupStarts[group] = save;
                return 1;
            }
            if (op > RX_GROUP_CLOSE && op < RX_GROUP_CLOSE + MaxGroups) {
                int group = op - RX_GROUP_CLOSE;
                const unsigned char *save = input;
                if (!Run(next))
                    return 0;
                if (!groupEnds[group])
                    groupEnds[group] = save;
                return 1;
            }
            MatchFail("memory corruption");
            return 0;
        }
        scan = next;
    }
    MatchFail("corrupted pointers");
    return 0;
}

// How many bytes from input on the one-byte node matches in a row; input is
// left after them.
int64_t RegexEngine::Repeat(const unsigned char *node)
{
    const unsigned char *scan = input;
    const unsigned char *operand = Operand(node);
    switch (node[0]) {
    case RX_ANY_CHAR:
        scan += std::strlen(reinterpret_cast<const char *>(scan));
        break;
    case RX_EXACT:
        while (*scan && *scan == operand[0])
            ++scan;
        break;
    case RX_ANY_OF:
        while (*scan && OperandHas(node, *scan))
            ++scan;
        break;
    case RX_ANY_BUT:
        while (*scan && !OperandHas(node, *scan))
            ++scan;
        break;
    default:
        MatchFail("internal foulup");
        return 0;
    }
    int64_t count = scan - input;
    input = scan;
    return count;
}
