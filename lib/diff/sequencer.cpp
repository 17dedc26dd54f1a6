// The six tokenizers of the diff engine. Each splits its file into tokens while
// hashing them (hash = hash * 293 + byte, 32 bits, wrapping) and compares two
// tokens exactly under its own rules; tokens with equal hashes are compared
// byte by byte before anything counts them as common.
//
// The classes live in their own namespace: the system library has a LineReader
// of its own (whole lines of a file object).
#include "lib/diff/sequence.h"

#include <cstring>

#include "lib/diff/diffflags.h"

namespace diffread {

inline uint32_t Mix(uint32_t hash, int byte)
{
    return hash * 293u + static_cast<unsigned char>(byte);
}

inline bool IsBlank(int c)
{
    return c == ' ' || c == '\t';
}

inline bool IsLineEnd(int c)
{
    return c == '\r' || c == '\n';
}

// Tokens that are equal only when their bytes are.
class ByteSequencer : public Sequencer {
public:
    using Sequencer::Sequencer;
    int Equal(int i, Sequence *other, int j) override
    {
        const int64_t n = sequence->Length(i);
        if (n != other->Length(j))
            return 0;
        if (other->Source() == source) {
            sequence->ReadToken(i, mine);
            other->ReadToken(j, theirs);
            return std::memcmp(mine.Text(), theirs.Text(), static_cast<size_t>(n)) == 0;
        }
        sequence->Seek(i);
        other->Seek(j);
        return source->CompareBytes(*other->Source(), n) == 0;
    }

protected:
    StrBuf mine, theirs;
};

// Tokens of bytes up to and including the first byte that ends one; the last
// token may lack it.
template <bool (*EndsToken)(int)>
class DelimitedReader : public ByteSequencer {
public:
    using ByteSequencer::ByteSequencer;
    void Load(Error *e) override
    {
        for (int c; (c = source->NextChar()) != SequenceFile::EndOfFile;) {
            uint32_t hash = 0;
            for (;;) {
                hash = Mix(hash, c);
                if (EndsToken(c))
                    break;
                c = source->NextChar();
                if (c == SequenceFile::EndOfFile)
                    break;
            }
            sequence->Push(static_cast<int32_t>(hash), e);
            if (e->Test())
                return;
        }
    }
};

inline bool IsLf(int c)
{
    return c == '\n';
}

inline bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes up to and including LF.
using LineReader = DelimitedReader<IsLf>;
// Bytes up to and including the next white-space byte.
using WordReader = DelimitedReader<IsSpace>;

// Runs of one character class: letters, digits and bytes from 128 (a word);
// other white space; punctuation. A run of CR takes a following LF with it;
// any other LF is a token of its own.
class WClassReader : public ByteSequencer {
public:
    using ByteSequencer::ByteSequencer;
    static int ClassOf(int c)
    {
        if (c == '\r')
            return 1;
        if (c == '\n')
            return 2;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 128)
            return 3;
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
            return 4;
        return 5;
    }
    void Load(Error *e) override
    {
        for (int c; (c = source->NextChar()) != SequenceFile::EndOfFile;) {
            const int cls = ClassOf(c);
            uint32_t hash = Mix(0, c);
            if (cls == 1) {
                while (source->Peek() == '\r')
                    hash = Mix(hash, source->NextChar());
                if (source->Peek() == '\n')
                    hash = Mix(hash, source->NextChar());
            } else if (cls != 2) {
                for (int next; (next = source->Peek()) != SequenceFile::EndOfFile && ClassOf(next) == cls;)
                    hash = Mix(hash, source->NextChar());
            }
            sequence->Push(static_cast<int32_t>(hash), e);
            if (e->Test())
                return;
        }
    }
};

// Lines ended by CR, LF or CR LF, whose line ends do not count. What a line
// hashes and how two lines compare is up to the subclass.
class LineEndSequencer : public Sequencer {
public:
    using Sequencer::Sequencer;

    void Load(Error *e) override
    {
        for (int c; (c = source->NextChar()) != SequenceFile::EndOfFile;) {
            Begin();
            for (;;) {
                if (c == '\n')
                    break;
                if (c == '\r') {
                    if (source->Peek() == '\n')
                        source->NextChar();
                    break;
                }
                Add(c);
                c = source->NextChar();
                if (c == SequenceFile::EndOfFile)
                    break;
            }
            sequence->Push(static_cast<int32_t>(Finish()), e);
            if (e->Test())
                return;
        }
    }

    int Equal(int i, Sequence *other, int j) override
    {
        sequence->ReadToken(i, mine);
        other->ReadToken(j, theirs);
        Normalize(mine, mineKey);
        Normalize(theirs, theirsKey);
        return mineKey.Length() == theirsKey.Length() &&
               std::memcmp(mineKey.Text(), theirsKey.Text(), static_cast<size_t>(mineKey.Length())) == 0;
    }

protected:
    virtual void Begin() { hash = 0; }
    virtual void Add(int c) { hash = Mix(hash, c); }
    virtual uint32_t Finish() { return hash; }
    // The bytes of a line that decide equality.
    virtual void Normalize(const StrBuf &token, StrBuf &key) = 0;

    // The line without its line end.
    static int ContentLength(const StrBuf &token)
    {
        int n = token.Length();
        while (n > 0 && IsLineEnd(token.Text()[n - 1]))
            --n;
        return n;
    }

    uint32_t hash = 0;
    StrBuf mine, theirs, mineKey, theirsKey;
};

// Line ends of any kind are equal; the content is compared as it is.
class DifflReader : public LineEndSequencer {
public:
    using LineEndSequencer::LineEndSequencer;

protected:
    uint32_t Finish() override { return Mix(hash, '\n'); }
    void Normalize(const StrBuf &token, StrBuf &key) override
    {
        key.Clear();
        key.Append(token.Text(), ContentLength(token));
    }
};

// Runs of blanks count as one blank, trailing blanks as nothing.
class DiffbReader : public LineEndSequencer {
public:
    using LineEndSequencer::LineEndSequencer;

protected:
    void Begin() override
    {
        hash = 0;
        blanks = false;
    }
    void Add(int c) override
    {
        if (IsBlank(c)) {
            blanks = true;
            return;
        }
        if (blanks)
            hash = Mix(hash, ' ');
        blanks = false;
        hash = Mix(hash, c);
    }
    void Normalize(const StrBuf &token, StrBuf &key) override
    {
        key.Clear();
        int n = ContentLength(token);
        const char *p = token.Text();
        while (n > 0 && IsBlank(p[n - 1]))
            --n;
        bool inBlanks = false;
        for (int k = 0; k < n; ++k) {
            if (IsBlank(p[k])) {
                inBlanks = true;
                continue;
            }
            if (inBlanks)
                key.Append(" ", 1);
            inBlanks = false;
            key.Append(p + k, 1);
        }
    }

    bool blanks = false;
};

// Blanks do not count at all.
class DiffwReader : public LineEndSequencer {
public:
    using LineEndSequencer::LineEndSequencer;

protected:
    void Add(int c) override
    {
        if (!IsBlank(c))
            hash = Mix(hash, c);
    }
    void Normalize(const StrBuf &token, StrBuf &key) override
    {
        key.Clear();
        const int n = ContentLength(token);
        const char *p = token.Text();
        for (int k = 0; k < n; ++k)
            if (!IsBlank(p[k]))
                key.Append(p + k, 1);
    }
};

} // namespace diffread

Sequencer *Sequencer::Create(int code, Sequence *sequence, SequenceFile *source)
{
    switch (code) {
    case DiffFlags::Words:
        return new diffread::WordReader(sequence, source);
    case DiffFlags::LinesIgnoreEnd:
        return new diffread::DifflReader(sequence, source);
    case DiffFlags::LinesIgnoreSpace:
        return new diffread::DiffbReader(sequence, source);
    case DiffFlags::LinesIgnoreAllSpace:
        return new diffread::DiffwReader(sequence, source);
    case DiffFlags::CharClasses:
        return new diffread::WClassReader(sequence, source);
    default:
        return new diffread::LineReader(sequence, source);
    }
}
