// Byte strings of the client library: StrPtr is a borrowed view, StrBuf owns a
// growable NUL-terminated buffer. Text is bytes (UTF-8 or the client's charset).
#pragma once

#include <cstdint>
#include <cstring>

class StrPtr {
public:
    // The process-wide case mode: 0 sensitive, 1 insensitive (ASCII
    // folding), 2 hybrid. Case-aware comparisons read CurrentCaseMode, which
    // is this mode unless the calling thread holds a CaseModeScope.
    static int caseMode;

    enum CaseMode { CaseSensitive = 0, CaseInsensitive = 1, CaseHybrid = 2 };

    // The case mode in force on the calling thread.
    static int CurrentCaseMode() { return threadCaseMode >= 0 ? threadCaseMode : caseMode; }

    StrPtr() : buffer(const_cast<char *>(emptyText)), length(0) {}
    StrPtr(const char *text) { Set(text); }
    StrPtr(const char *text, int len) { Set(text, len); }

    char *Text() const { return buffer; }
    char *Value() const { return buffer; }
    unsigned char *UText() const { return reinterpret_cast<unsigned char *>(buffer); }
    int Length() const { return static_cast<int>(length); }
    uint32_t ULength() const { return length; }
    char *End() const { return buffer + length; }
    bool IsEmpty() const { return length == 0; }
    char operator[](int i) const { return buffer[i]; }

    void Set(const char *text) { buffer = const_cast<char *>(text); length = static_cast<uint32_t>(std::strlen(text)); }
    void Set(const char *text, int len) { buffer = const_cast<char *>(text); length = static_cast<uint32_t>(len); }
    void Set(const StrPtr &other) { buffer = other.buffer; length = other.length; }
    void Set(const StrPtr *other) { Set(*other); }

    // Exact byte comparisons.
    int XCompare(const StrPtr &other) const;
    bool operator==(const StrPtr &other) const
    { return length == other.length && !std::memcmp(buffer, other.buffer, length); }
    bool operator!=(const StrPtr &other) const { return !(*this == other); }
    // Stops at the first difference instead of measuring the C string first.
    bool operator==(const char *text) const
    {
        for (uint32_t i = 0; i < length; ++i)
            if (text[i] != buffer[i] || !text[i])
                return false;
        return !text[length];
    }
    bool operator!=(const char *text) const { return !(*this == text); }

    // Case-aware comparisons of whole texts under CurrentCaseMode().
    int SCompare(const StrPtr &other) const { return CaseCompare(buffer, other.buffer); }
    bool SEqual(const StrPtr &other) const { return length == other.length && !SCompare(other); }

    // Prefix and suffix tests on exact bytes.
    bool StartsWith(const char *s, int n) const;
    bool EndsWith(const char *s, int n) const;

    bool IsNumeric(bool decimals = false) const;
    int64_t Atoi64() const { return Atoi64(buffer); }
    int Atoi() const { return static_cast<int>(Atoi64(buffer)); }

    // Decimal text of v written backwards so that it ends just before end: a NUL in
    // the last byte, the digits before it, a '-' before them. Returns the start.
    // end must have at least 21 bytes of scratch before it.
    static char *Itoa64(int64_t v, char *end);
    static char *Itoa(int v, char *end) { return Itoa64(v, end); }
    // Optional white space, sign, digits; no overflow check.
    static int64_t Atoi64(const char *text);
    // Whole-text signed conversion in base 0; false on no digits, trailing bytes
    // or a range error. errno is preserved.
    static bool ParseInt64(const char *text, int64_t *result);

    static int CompareNoCase(const char *a, const char *b);
    static int CompareNoCaseN(const char *a, const char *b, int n);
    static int CaseCompare(const char *a, const char *b);
    // Compares the first Length() bytes of this text with the start of other.
    int CaseCompareN(const char *other) const;
    int CaseCompareN(const StrPtr &other) const { return CaseCompareN(other.buffer); }
    static int CaseCompareChar(unsigned char a, unsigned char b);
    static bool CaseEqualChar(unsigned char a, unsigned char b);

    static int Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

    // The shared empty StrPtr: value of a variable set without a value, name of a
    // positional argument.
    static const StrPtr &Null();

protected:
    static const char emptyText[1];

    char *buffer;
    uint32_t length;

private:
    friend class CaseModeScope;
    // The mode a CaseModeScope set on this thread; -1 when none.
    static constinit thread_local int threadCaseMode;
};

// Sets the case mode of the calling thread for the scope's lifetime and then
// restores the mode the thread had before (its own scope's, or none). Other
// threads, and the process-wide StrPtr::caseMode, are left as they are, so a
// comparison that must follow another party's case rules (the server's, for
// instance) can run while the rest of the process keeps its own.
class CaseModeScope {
public:
    explicit CaseModeScope(int mode) : saved(StrPtr::threadCaseMode) { StrPtr::threadCaseMode = mode; }
    ~CaseModeScope() { StrPtr::threadCaseMode = saved; }
    CaseModeScope(const CaseModeScope &) = delete;
    CaseModeScope &operator=(const CaseModeScope &) = delete;

private:
    int saved;
};

class StrBuf : public StrPtr {
public:
    StrBuf() : size(0) {}
    StrBuf(const StrBuf &other) : StrPtr(), size(0) { AppendNoOverlap(other); }
    StrBuf(const StrPtr &other) : StrPtr(), size(0) { AppendNoOverlap(other); }
    StrBuf(const char *text) : StrPtr(), size(0) { Append(text); }
    StrBuf(StrBuf &&other) noexcept;
    ~StrBuf();

    StrBuf &operator=(const StrBuf &other) { Set(static_cast<const StrPtr &>(other)); return *this; }
    StrBuf &operator=(const StrPtr &other) { Set(other); return *this; }
    StrBuf &operator=(const char *text) { Set(text); return *this; }
    StrBuf &operator=(StrBuf &&other) noexcept;

    uint32_t Size() const { return size; }

    // Emptying keeps the buffer for reuse.
    void Clear() { length = 0; }
    void Reset() { length = 0; Terminate(); }
    void SetLength(int len) { length = static_cast<uint32_t>(len); }
    void SetLength() { length = static_cast<uint32_t>(std::strlen(buffer)); }
    void SetEnd(char *end) { length = static_cast<uint32_t>(end - buffer); }

    // n bytes appended at the end for the caller to write; no NUL.
    char *Alloc(int n);
    char *Alloc(uint32_t n);
    // As Alloc, but growth allocates exactly the new length.
    char *AllocExact(int n);
    // Reallocates to exactly Length() bytes, keeping the first keep bytes.
    void ReallocExact(int keep);
    void Terminate();
    void Fill(const char *c, int n);

    // Appends; the memmove forms accept a source inside this buffer.
    void Append(const char *text);
    void Append(const char *p, int n) { AppendN(p, n); }
    void Append(const StrPtr *s) { AppendPtr(*s); }
    void AppendN(const char *p, int n);
    void AppendPtr(const StrPtr &s) { AppendN(s.Text(), s.Length()); }
    void AppendNoOverlap(const StrPtr &s) { AppendNoOverlap(s.Text(), s.Length()); }
    void AppendNoOverlap(const char *text) { AppendNoOverlap(text, static_cast<int>(std::strlen(text))); }
    void AppendNoOverlap(const char *p, int n);
    void AppendBytes(const void *p, int n);
    void AppendInt(int64_t v);

    void Set(const StrPtr &s);
    void Set(const StrPtr *s) { Set(*s); }
    void Set(const char *text);
    void Set(const char *p, int n);

    StrBuf &operator<<(const char *text) { AppendNoOverlap(text); return *this; }
    StrBuf &operator<<(const StrPtr &s) { AppendPtr(s); return *this; }
    StrBuf &operator<<(const StrPtr *s) { AppendPtr(*s); return *this; }
    StrBuf &operator<<(int v) { AppendInt(v); return *this; }
    StrBuf &operator<<(long v) { AppendInt(v); return *this; }
    StrBuf &operator<<(long long v) { AppendInt(v); return *this; }
    StrBuf &operator<<(unsigned v) { AppendInt(v); return *this; }
    StrBuf &operator<<(char c) { AppendN(&c, 1); return *this; }

    void StripNewline();
    void TrimBlanks();
    // The new end when trailing spaces were removed, else null.
    char *TrimTrailingBlanks();
    void DoublePercents(int offset = 0);

private:
    void Grow(uint32_t oldLength, bool nulCounted);
    // Raises the length by n plus a NUL that stays uncounted; returns the start.
    char *AllocTerminated(int n);
    bool Owns(const char *p) const { return size && p >= buffer && p <= buffer + size; }

    uint32_t size;
};

// The entry of StrBufDict: a variable and its value (members are destroyed in
// reverse order, so the value's buffer is freed first).
struct StrBufPair {
    StrBuf var;
    StrBuf val;
};

// A plain byte buffer of fixed size.
class FixedBuffer {
public:
    FixedBuffer() : data(nullptr), size(0) {}
    ~FixedBuffer() { delete[] data; }
    FixedBuffer(const FixedBuffer &) = delete;
    FixedBuffer &operator=(const FixedBuffer &) = delete;

    // Content is undefined after a change of size.
    void SetSize(uint32_t n);
    char *Data() const { return data; }
    uint32_t Size() const { return size; }

private:
    char *data;
    uint32_t size;
};
