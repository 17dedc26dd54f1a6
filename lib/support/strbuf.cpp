/*
 * Compares, converts and edits byte strings through a view class and an owning buffer that share a
 * pointer and a length. An owner whose size is 0 has no allocation and points at a shared empty
 * text, so releases test size before deleting. Appends raise the length and call Grow if it
 * exceeds size, either through AllocTerminated, which keeps a NUL just past the length, or through
 * Alloc, which does not. Growth frees the old block, so pointers handed out earlier go stale.
 */
#include "lib/support/strbuf.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

int StrPtr::caseMode = StrPtr::CaseInsensitive;
constinit thread_local int StrPtr::threadCaseMode = -1;

// A lone NUL that empty views and unallocated buffers point at, so their text reads as a C string.
// It is const storage reached through a const_cast and must not be written: with length and size
// both 0, the editing methods change nothing or allocate first.
const char StrPtr::emptyText[1] = { 0 };

const StrPtr &StrPtr::Null()
{
    static const StrPtr null;
    return null;
}

// The common prefix decides, and on a tie the shorter text sorts first, so "ab" against "abc"
// gives -1. NUL bytes inside the text count as data.
int StrPtr::XCompare(const StrPtr &other) const
{
    uint32_t n = length < other.length ? length : other.length;
    int d = std::memcmp(buffer, other.buffer, n);
    if (d)
        return d;
    return length < other.length ? -1 : length > other.length ? 1 : 0;
}

bool StrPtr::StartsWith(const char *s, int n) const
{
    if (n <= 0)
        return true;
    if (length < static_cast<uint32_t>(n))
        return false;
    return !std::memcmp(buffer, s, static_cast<size_t>(n));
}

bool StrPtr::EndsWith(const char *s, int n) const
{
    if (length < static_cast<uint32_t>(n))
        return false;
    return !std::memcmp(buffer + length - static_cast<uint32_t>(n), s, static_cast<size_t>(n));
}

static bool IsAsciiSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Accepts leading white space, one sign and then digits up to the very end, so " -12" passes and
// "12 " does not. "1.5" passes only when decimals is set.
bool StrPtr::IsNumeric(bool decimals) const
{
    const char *p = buffer;
    const char *end = buffer + length;
    while (p < end && IsAsciiSpace(static_cast<unsigned char>(*p)))
        ++p;
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    // Rejects empty or blank text and a lone sign, which would otherwise pass the final test with
    // no digits read.
    if (p == end)
        return false;
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    if (decimals && p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
    }
    return p == end;
}

char *StrPtr::Itoa64(int64_t v, char *end)
{
    char *p = end;
    *--p = 0;
    // Work on the unsigned magnitude so the most negative value is exact too.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // The body runs once even for 0, which gives "0". The longest result is the lowest value: 19
    // digits, a sign and the NUL make 21 bytes.
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    if (v < 0)
        *--p = '-';
    return p;
}

int64_t StrPtr::Atoi64(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (IsAsciiSpace(*p))
        ++p;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    // Unsigned arithmetic makes an overlong number wrap round instead of overflowing a signed
    // type. Scanning stops at the first other byte, so "12ab" gives 12, and text without digits
    // gives 0.
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return static_cast<int64_t>(neg ? 0 - v : v);
}

bool StrPtr::ParseInt64(const char *text, int64_t *result)
{
    int saved = errno;
    // strtoll sets errno on a range error but does not clear it on success, so a stale ERANGE
    // would make a good number fail.
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "0x10" gives 16 and "010" gives 8. On failure
    // *result keeps its old value.
    long long v = std::strtoll(text, &end, 0);
    bool ok = end != text && *end == 0 && errno != ERANGE;
    errno = saved;
    if (ok)
        *result = v;
    return ok;
}

int StrPtr::CompareNoCase(const char *a, const char *b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d || !*x)
            return d;
    }
}

int StrPtr::CompareNoCaseN(const char *a, const char *b, int n)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (; n > 0; --n, ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d || !*x)
            return d;
    }
    return 0;
}

// Skips the identical prefix and keeps the first exact difference in d0, then compares folded from
// there. In hybrid mode d0 only breaks ties: "Abc" against "abd" is decided by c and d, while
// "Abc" against "abc" folds equal and returns 'A' - 'a', which is -32. Insensitive mode returns 0
// for that last pair.
int StrPtr::CaseCompare(const char *a, const char *b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    while (*x && *x == *y)
        ++x, ++y;
    int d0 = *x - *y;
    if (CurrentCaseMode() == CaseSensitive || !d0)
        return d0;
    for (;; ++x, ++y) {
        int d = Fold(*x) - Fold(*y);
        if (d)
            return d;
        if (!*x)
            break;
    }
    return CurrentCaseMode() == CaseHybrid ? d0 : 0;
}

int StrPtr::CaseCompareN(const char *other) const
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(buffer);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(other);
    uint32_t n = length;
    while (n && *x && *x == *y)
        ++x, ++y, --n;
    // The whole of this text matched exactly; what follows in other does not matter, and an empty
    // text matches anything.
    if (!n)
        return 0;
    int d0 = *x - *y;
    if (CurrentCaseMode() == CaseSensitive)
        return d0;
    for (; n; ++x, ++y, --n) {
        int d = Fold(*x) - Fold(*y);
        if (d)
            return d;
        if (!*x)
            return CurrentCaseMode() == CaseHybrid ? d0 : 0;
    }
    return 0;
}

// Hybrid mode folds here but not in CaseEqualChar, so 'A' and 'a' compare as 0 here and as unequal
// there.
int StrPtr::CaseCompareChar(unsigned char a, unsigned char b)
{
    return CurrentCaseMode() == CaseSensitive ? a - b : Fold(a) - Fold(b);
}

bool StrPtr::CaseEqualChar(unsigned char a, unsigned char b)
{
    return CurrentCaseMode() == CaseInsensitive ? Fold(a) == Fold(b) : a == b;
}

// StrBuf

StrBuf::StrBuf(StrBuf &&other) noexcept : StrPtr(), size(0)
{
    // The source goes back to the shared empty text with size 0, so its destructor does not free
    // the block taken here.
    if (other.size) {
        buffer = other.buffer;
        length = other.length;
        size = other.size;
        other.buffer = const_cast<char *>(emptyText);
        other.length = 0;
        other.size = 0;
    } else {
        // The other buffer is the shared empty text; nothing to take.
    }
}

StrBuf &StrBuf::operator=(StrBuf &&other) noexcept
{
    // Without this test a self-move would delete the very buffer it is about to keep.
    if (this != &other) {
        if (size)
            delete[] buffer;
        buffer = other.buffer;
        length = other.length;
        size = other.size;
        other.buffer = const_cast<char *>(emptyText);
        other.length = 0;
        other.size = 0;
    }
    return *this;
}

StrBuf::~StrBuf()
{
    if (size)
        delete[] buffer;
}

// Expects length to hold the new, larger total already; oldLength says how many bytes are real
// content to carry over. With nulCounted the caller has included the NUL in length, so no extra
// byte is added for it.
void StrBuf::Grow(uint32_t oldLength, bool nulCounted)
{
    uint32_t need = length;
    if (!size) {
        // A first allocation is exact, plus room for a NUL when the caller did
        // not count one and the text is short.
        size = need < 4096 && !nulCounted ? need + 1 : need;
        buffer = new char[size];
        return;
    }
    // Growth by half plus some slack keeps repeated appends cheap: a need of 100 gives (100 + 30)
    // * 3 / 2 = 195. The product is taken in 64 bits because tripling a large need would overflow
    // 32, and from 0x70000000 up the size goes straight to the maximum.
    uint32_t newSize = need < 0x70000000u
        ? static_cast<uint32_t>((static_cast<uint64_t>(need) + 30) * 3 / 2)
        : 0xFFFFFFFFu;
    char *grown = new char[newSize];
    std::memcpy(grown, buffer, oldLength);
    delete[] buffer;
    buffer = grown;
    size = newSize;
}

// The new bytes are uninitialised but already counted in the length. The returned pointer holds
// only until the next growth.
char *StrBuf::Alloc(uint32_t n)
{
    uint32_t old = length;
    length += n;
    if (length > size)
        Grow(old, false);
    return buffer + old;
}

char *StrBuf::AllocTerminated(int n)
{
    // A negative count allocates nothing (it would otherwise wrap the length
    // round and write the NUL far outside the buffer).
    const uint32_t old = length;
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    // The NUL is counted just long enough for Grow to make room for it, then taken off the length
    // again.
    length = old + count + 1;
    if (length > size)
        Grow(old, true);
    length = old + count;
    buffer[length] = 0;
    return buffer + old;
}

char *StrBuf::Alloc(int n)
{
    return Alloc(static_cast<uint32_t>(n));
}

char *StrBuf::AllocExact(int n)
{
    uint32_t old = length;
    length += static_cast<uint32_t>(n);
    if (length > size) {
        char *grown = new char[length ? length : 1];
        if (old)
            std::memcpy(grown, buffer, old);
        if (size)
            delete[] buffer;
        buffer = grown;
        size = length ? length : 1;
    }
    return buffer + old;
}

// The block is at least one byte, so size stays nonzero and the destructor still frees it. keep is
// cut to both the old and the new size. No NUL is written, and an exact fit has no room for one.
void StrBuf::ReallocExact(int keep)
{
    uint32_t newSize = length ? length : 1;
    char *grown = new char[newSize];
    if (size) {
        uint32_t k = static_cast<uint32_t>(keep);
        if (k > size)
            k = size;
        if (k > newSize)
            k = newSize;
        std::memcpy(grown, buffer, k);
        delete[] buffer;
    }
    buffer = grown;
    size = newSize;
}

void StrBuf::Terminate()
{
    // A full buffer has no byte for the NUL, so one is allocated and then uncounted.
    if (length == size) {
        Alloc(1);
        --length;
    }
    buffer[length] = 0;
}

// Overwrites existing bytes from the start and never extends the text: n is capped at the length,
// and a negative n becomes a huge unsigned count and so fills everything.
void StrBuf::Fill(const char *c, int n)
{
    uint32_t count = static_cast<uint32_t>(n) < length ? static_cast<uint32_t>(n) : length;
    std::memset(buffer, *c, count);
}

void StrBuf::Append(const char *text)
{
    AppendN(text, static_cast<int>(std::strlen(text)));
}

void StrBuf::AppendN(const char *p, int n)
{
    // The source may lie inside this buffer, which growth frees: keep its offset.
    if (Owns(p)) {
        size_t offset = static_cast<size_t>(p - buffer);
        char *dst = AllocTerminated(n);
        std::memmove(dst, buffer + offset, static_cast<size_t>(n));
    } else {
        char *dst = AllocTerminated(n);
        std::memmove(dst, p, static_cast<size_t>(n));
    }
}

// The source must lie outside this buffer: AllocTerminated may free the old block before memcpy
// reads from it.
void StrBuf::AppendNoOverlap(const char *p, int n)
{
    std::memcpy(AllocTerminated(n), p, static_cast<size_t>(n));
}

// Goes through Alloc, so no NUL follows the bytes; call Terminate before using the text as a C
// string.
void StrBuf::AppendBytes(const void *p, int n)
{
    std::memcpy(Alloc(n), p, static_cast<size_t>(n));
}

void StrBuf::AppendInt(int64_t v)
{
    char scratch[24];
    AppendNoOverlap(Itoa64(v, scratch + sizeof scratch));
}

void StrBuf::Set(const StrPtr &s)
{
    if (s.Text() == buffer) {
        // Our own text, or a prefix of it: only the length can change.
        if (s.ULength() < length) {
            length = s.ULength();
            buffer[length] = 0;
        }
        return;
    }
    if (Owns(s.Text())) {
        // A view into the middle of our own text moves to the front.
        uint32_t n = s.ULength();
        std::memmove(buffer, s.Text(), n);
        length = n;
        Terminate();
        return;
    }
    // Dropping the length first lets the append reuse the present block, and a growth then copies
    // no old content.
    length = 0;
    AppendNoOverlap(s);
}

void StrBuf::Set(const char *text)
{
    // Handing a buffer its own start measures it again, which picks up a NUL written directly into
    // the text.
    if (text == buffer) {
        length = static_cast<uint32_t>(std::strlen(text));
        return;
    }
    if (Owns(text)) {
        Set(StrPtr(text));
        return;
    }
    length = 0;
    Append(text);
}

void StrBuf::Set(const char *p, int n)
{
    Set(StrPtr(p, n));
}

// Takes off at most one line end: "a\r\n" becomes "a", but "a\n\n" becomes "a\n". A final '\r'
// without '\n' goes too.
void StrBuf::StripNewline()
{
    if (length && buffer[length - 1] == '\n')
        --length;
    if (length && buffer[length - 1] == '\r')
        --length;
    Terminate();
}

// Only spaces count, not tabs. For "  ab " start is 2 and end is 4, so two bytes move to the
// front. Past the early return the text has shrunk by at least one byte, which leaves room for the
// NUL.
void StrBuf::TrimBlanks()
{
    uint32_t start = 0;
    while (start < length && buffer[start] == ' ')
        ++start;
    uint32_t end = length;
    while (end > start && buffer[end - 1] == ' ')
        --end;
    if (start == 0 && end == length)
        return;
    std::memmove(buffer, buffer + start, end - start);
    length = end - start;
    buffer[length] = 0;
}

char *StrBuf::TrimTrailingBlanks()
{
    uint32_t end = length;
    while (end && buffer[end - 1] == ' ')
        --end;
    if (end == length)
        return nullptr;
    length = end;
    buffer[length] = 0;
    return buffer + length;
}

void StrBuf::DoublePercents(int offset)
{
    // Counting first allows a single growth to the final length.
    uint32_t extra = 0;
    for (uint32_t i = static_cast<uint32_t>(offset); i < length; ++i)
        if (buffer[i] == '%')
            ++extra;
    if (!extra)
        return;
    uint32_t oldLength = length;
    Alloc(extra);
    Terminate();
    // Walk backwards so every byte moves once.
    uint32_t dst = length;
    // For "a%b" the length goes from 3 to 4: b lands at 3, the two percents at 2 and 1, and a
    // stays at 0. dst never falls below src, so no unread byte is overwritten.
    for (uint32_t src = oldLength; src-- > static_cast<uint32_t>(offset);) {
        buffer[--dst] = buffer[src];
        if (buffer[src] == '%')
            buffer[--dst] = '%';
    }
}

// Asking for the present size keeps the block and its content; any other size replaces the block
// without copying.
void FixedBuffer::SetSize(uint32_t n)
{
    if (n == size)
        return;
    delete[] data;
    size = n;
    data = new char[n];
}
