// The registry store: one text file per hive, rewritten atomically under an
// inter-process lock.
//
// File format (UTF-8, one record per line):
//   vessix-registry 1
//   key "Software\Vantorix\Environment"
//   value "ZQPORT" 1 "ssl:server:1666\0"
//   value "count" 4 #16
//   value "blob" 3 hex:00ff10
//   end 4
// Names and string data are quoted; inside quotes \\ \" \0 \n \r \t \xHH and
// \uXXXX (an unpaired surrogate unit) are escapes, everything else is the
// text's UTF-8. String types (1, 2, 7) of even size are written as their
// UTF-16 units, REG_DWORD of 4 bytes and REG_QWORD of 8 bytes as '#' and a
// decimal number, anything else as hexadecimal bytes. "end" gives the number
// of key and value lines, so a cut-off file is recognised as corrupt. Blank
// lines and lines starting with '#' are skipped.

#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/linux/utf8.h"
#include "platform/path.h"
#include "platform/text.h"

namespace plat {

// A RegKey is filled in here with hive, path and access only. It holds no pointer into the loaded
// hive, so it stays valid across reloads, and each later call looks the key up again by its path.
struct RegKeyAccess {
    static void Open(RegKey &key, RegistryHive hive, std::u16string path, uint32_t access)
    {
        key.hive_ = hive;
        key.path_ = std::move(path);
        key.access_ = access;
        key.open_ = true;
    }
};

namespace {

// --- In-memory form ---------------------------------------------------------

struct Value {
    // The name keeps the spelling it was first stored with; look-ups go through the upper-cased
    // map key instead.
    std::u16string name;
    uint32_t type = REG_NONE;
    // Raw bytes as the caller gave them. Strings are UTF-16 with the low byte first, including any
    // terminators.
    std::string data;
};

struct Key {
    std::u16string path;                    // as created
    std::map<std::u16string, Value> values;  // by upper-cased name
};

// By upper-cased path; "" is the root and always present.
using Keys = std::map<std::u16string, Key>;

// Both strings must have the same length, because AddKey cuts them at the same offsets.
struct KeyPath {
    std::u16string display;  // components joined by '\'
    std::u16string folded;   // the same upper-cased
};

KeyPath NormalisePath(std::u16string_view path)
{
    KeyPath out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\')
            ++i;
        size_t start = i;
        while (i < path.size() && path[i] != u'\\')
            ++i;
        if (i > start) {
            if (!out.display.empty())
                out.display.push_back(u'\\');
            out.display.append(path.substr(start, i - start));
        }
    }
    out.folded = UpperCase(out.display);
    return out;
}

Keys EmptyKeys()
{
    Keys keys;
    // The look-up alone creates the root entry.
    keys[u""];
    return keys;
}

// Adds the key and every missing parent; true when anything was added.
bool AddKey(Keys &keys, const KeyPath &path)
{
    bool added = false;
    size_t pos = 0;
    for (;;) {
        // Each pass handles one more leading part of the path: for A\B\C these are A, A\B and
        // A\B\C. A part that already exists keeps its stored spelling. For the root, end is 0, the
        // entry is found and nothing is added.
        size_t sep = path.display.find(u'\\', pos);
        size_t end = sep == std::u16string::npos ? path.display.size() : sep;
        std::u16string folded = path.folded.substr(0, end);
        auto it = keys.find(folded);
        if (it == keys.end()) {
            keys[folded].path = path.display.substr(0, end);
            added = true;
        }
        if (sep == std::u16string::npos)
            return added;
        pos = sep + 1;
    }
}

// The direct children of a key in the map's (case-insensitive) order.
template <typename F>
void ForChildren(const Keys &keys, const std::u16string &folded, F fn)
{
    std::u16string prefix = folded.empty() ? folded : folded + u'\\';
    // Keys that share a prefix lie next to each other in the sorted map, so the walk starts at the
    // first one and stops at the first that differs.
    for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
        const std::u16string &k = it->first;
        if (k.compare(0, prefix.size(), prefix) != 0)
            break;
        if (k.size() == prefix.size())
            continue;  // the root itself
        if (k.find(u'\\', prefix.size()) == std::u16string::npos)
            fn(it->second);
    }
}

// --- Bytes and units ----------------------------------------------------------

std::string UnitsToBytes(std::u16string_view units)
{
    // The low byte goes first: the unit 0x0041 becomes the bytes 41 00.
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::u16string BytesToUnits(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // An odd last byte has no partner and is dropped. Serialise writes string data of odd size as
    // hexadecimal instead, so nothing is lost in the file.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return out;
}

bool IsStringType(uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// --- Text form of the file ------------------------------------------------------

void AppendQuoted(std::string &out, std::u16string_view units)
{
    // Writes a form that LineReader::Quoted turns back into the same units. Line breaks are
    // escaped, so a record stays on one line.
    static const char hex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // A valid surrogate pair becomes one code point. For D83D DE00, 0x3D << 10 is 0xF400;
            // with 0x10000 and 0x200 added, the result is 0x1F600.
            AppendUtf8CodePoint(out, 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(hex[(c >> shift) & 0xF]);
        } else if (c == 0) {
            out += "\\0";
        } else if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'"') {
            out += "\\\"";
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Two digits are enough here, since c is below 0x20 or equal to 0x7F.
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            AppendUtf8CodePoint(out, c);
        }
    }
    out.push_back('"');
}

void AppendHex(std::string &out, std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
}

// Writes the hive in map order, so equal contents give equal text. The number after "end" has to
// agree with the count that Parse makes, one for each key line and each value line.
std::string Serialise(const Keys &keys)
{
    std::string out = "vessix-registry 1\n";
    size_t records = 0;
    for (const auto &[folded, key] : keys) {
        // The root exists in any hive, so it is written only when it has values of its own.
        if (folded.empty() && key.values.empty())
            continue;
        out += "key ";
        AppendQuoted(out, key.path);
        out.push_back('\n');
        ++records;
        for (const auto &[vfolded, value] : key.values) {
            out += "value ";
            AppendQuoted(out, value.name);
            out += ' ';
            out += std::to_string(value.type);
            out += ' ';
            const std::string &d = value.data;
            // The data decides the form as well as the type. A string of odd size, or a REG_DWORD
            // that does not have 4 bytes, falls through to hexadecimal and so comes back byte for
            // byte.
            if (IsStringType(value.type) && d.size() % 2 == 0) {
                AppendQuoted(out, BytesToUnits(d));
            } else if ((value.type == REG_DWORD && d.size() == 4) ||
                       (value.type == REG_QWORD && d.size() == 8)) {
                uint64_t n = 0;
                // The data has its low byte first, so the loop runs from the last byte to the
                // first: 10 00 00 00 gives 16 and is written as #16.
                for (size_t i = d.size(); i-- > 0;)
                    n = (n << 8) | static_cast<unsigned char>(d[i]);
                out += '#';
                out += std::to_string(n);
            } else {
                out += "hex:";
                AppendHex(out, d);
            }
            out.push_back('\n');
            ++records;
        }
    }
    out += "end ";
    out += std::to_string(records);
    out.push_back('\n');
    return out;
}

// Returns -1 for a character that is not a hex digit; both cases are accepted.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads one line from left to right, with pos_ as the place reached. The methods return false on a
// mismatch. Except for Word, a failed call may already have moved pos_ or changed its output, so
// the caller has to give the line up.
class LineReader {
public:
    explicit LineReader(std::string_view line) : s_(line) {}

    bool Word(std::string_view word)
    {
        // pos_ moves only on a match, so callers can try one word after another at the same place,
        // as Parse and ParseValue do.
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool Quoted(std::u16string &out)
    {
        out.clear();
        if (!Word("\""))
            return false;
        // Plain bytes collect in run and are converted together, because a single character may
        // take several UTF-8 bytes. The run is flushed before an escape so that the units keep
        // their order.
        std::string run;
        auto flush = [&]() {
            if (run.empty())
                return true;
            std::u16string part;
            if (!Utf8ToUtf16(run, part))
                return false;
            out += part;
            run.clear();
            return true;
        };
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return flush();
            if (c != '\\') {
                // Serialise escapes control characters, so a raw one inside quotes means a damaged
                // file.
                if (static_cast<unsigned char>(c) < 0x20)
                    return false;
                run.push_back(c);
                continue;
            }
            if (!flush() || pos_ >= s_.size())
                return false;
            char e = s_[pos_++];
            switch (e) {
            case '0': out.push_back(0); break;
            case '\\': out.push_back(u'\\'); break;
            case '"': out.push_back(u'"'); break;
            case 'n': out.push_back(u'\n'); break;
            case 'r': out.push_back(u'\r'); break;
            case 't': out.push_back(u'\t'); break;
            case 'x':
            case 'u': {
                int digits = e == 'x' ? 2 : 4;
                if (pos_ + digits > s_.size())
                    return false;
                unsigned v = 0;
                for (int k = 0; k < digits; ++k) {
                    int d = HexDigit(s_[pos_++]);
                    if (d < 0)
                        return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                out.push_back(static_cast<char16_t>(v));
                break;
            }
            default:
                return false;
            }
        }
        return false;  // no closing quote
    }

    bool Number(uint64_t &out)
    {
        size_t start = pos_;
        out = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            uint64_t next = out * 10 + static_cast<uint64_t>(s_[pos_] - '0');
            // Detects overflow, since a wrapped result no longer divides back to out. For
            // 18446744073709551616 the last step starts from 1844674407370955161 and wraps to 0.
            if (next / 10 != out)
                return false;
            out = next;
            ++pos_;
        }
        // At least one digit is needed, and at most 20, the length of the largest 64-bit number;
        // this also limits leading zeros.
        return pos_ > start && pos_ - start <= 20;
    }

    bool HexBytes(std::string &out)
    {
        out.clear();
        while (pos_ < s_.size()) {
            // Two digits make a byte, so an odd count fails. The digits run to the end of the
            // line, and none at all means empty data.
            if (pos_ + 1 >= s_.size())
                return false;
            int hi = HexDigit(s_[pos_]);
            int lo = HexDigit(s_[pos_ + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            pos_ += 2;
        }
        return true;
    }

    bool AtEnd() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

// Reads what follows "value ": the name, the type and the data, divided by single spaces. On
// failure v may be half filled, which does no harm because Parse then drops the whole text.
bool ParseValue(LineReader &r, Value &v)
{
    uint64_t type = 0;
    if (!r.Quoted(v.name) || !r.Word(" ") || !r.Number(type) || type > 0xFFFFFFFFu ||
        !r.Word(" "))
        return false;
    v.type = static_cast<uint32_t>(type);
    std::u16string units;
    uint64_t n = 0;
    if (r.Word("hex:")) {
        if (!r.HexBytes(v.data))
            return false;
    } else if (r.Word("#")) {
        // The '#' form is valid only for the two number types, and a REG_DWORD must fit in 32
        // bits.
        size_t width = v.type == REG_DWORD ? 4 : v.type == REG_QWORD ? 8 : 0;
        if (!width || !r.Number(n) || (width == 4 && n > 0xFFFFFFFFu))
            return false;
        v.data.clear();
        // Takes the low byte first, the reverse of the loop in Serialise: 16 becomes 10 00 00 00.
        for (size_t i = 0; i < width; ++i, n >>= 8)
            v.data.push_back(static_cast<char>(n & 0xFF));
    } else if (IsStringType(v.type) && r.Quoted(units)) {
        v.data = UnitsToBytes(units);
    } else {
        return false;
    }
    return r.AtEnd();
}

// Accepts the text as a whole or not at all: out is written only after a valid "end" line.
bool Parse(std::string_view text, Keys &out)
{
    Keys keys = EmptyKeys();
    // The last line must be complete. This also means that the search for a newline below always
    // finds one.
    if (text.empty() || text.back() != '\n')
        return false;
    // Starts empty, so values before the first key line belong to the root.
    std::u16string current;  // folded path of the key the values belong to
    size_t records = 0;
    bool header = false;
    bool ended = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (ended)
            return false;  // nothing may follow "end"
        if (!header) {
            if (line != "vessix-registry 1")
                return false;
            header = true;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        LineReader r(line);
        if (r.Word("key ")) {
            std::u16string path;
            if (!r.Quoted(path) || !r.AtEnd())
                return false;
            KeyPath kp = NormalisePath(path);
            // Missing parents are added too, so the order and completeness of the key lines do not
            // matter. Only the line itself counts as a record.
            AddKey(keys, kp);
            current = kp.folded;
            ++records;
        } else if (r.Word("value ")) {
            Value v;
            if (!ParseValue(r, v))
                return false;
            // When a name comes twice under one key, the later line wins; both count as records.
            keys[current].values[UpperCase(v.name)] = std::move(v);
            ++records;
        } else if (r.Word("end ")) {
            uint64_t n = 0;
            if (!r.Number(n) || !r.AtEnd() || n != records)
                return false;
            ended = true;
        } else {
            return false;
        }
    }
    if (!ended)
        return false;
    out = std::move(keys);
    return true;
}

// --- Hive files ---------------------------------------------------------------

struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;

    bool operator==(const Stamp &) const = default;

    static Stamp Of(const struct stat &st)
    {
        Stamp s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return s;
    }
};

// Missing and Corrupt both read as empty and allow changes, the latter after KeepAside. Unreadable
// refuses changes, since writing would replace contents that nobody could read.
enum class Status { Fine, Missing, Corrupt, Unreadable };

// The cached state of one file. keys matches the file as it was when stamp was taken, and is empty
// unless status is Fine.
struct Hive {
    bool loaded = false;
    Stamp stamp;
    Status status = Status::Missing;
    // The Win32 error behind Unreadable; WriteHive returns it to whoever tries to change the hive.
    uint32_t readError = 0;
    Keys keys = EmptyKeys();
    // The condition last reported, so that each is reported once.
    Status reported = Status::Fine;
    Stamp reportedStamp;
};

// Collected while g_mutex is held and handed to Emit after its release.
struct Report {
    RegistryProblem problem;
    std::string text;
};

// Guards g_hives, the hives in it and g_hook. It covers the threads of this process; other
// processes are held off by the lock file in ChangeHive.
std::mutex g_mutex;
// The path is the key because RegistryDirectory reads the environment on each call and may name
// another directory later.
std::map<std::string, Hive> g_hives;  // by file path
RegistryReportHook g_hook = nullptr;

const char *HiveName(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU";
}

bool ReadAll(int fd, std::string &out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, or the loop might not end.
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads the file afresh and sets keys, status, stamp and readError together. It reports nothing
// itself; Refresh turns the status into a report.
void Load(Hive &h, const std::string &file)
{
    h.loaded = true;
    h.keys = EmptyKeys();
    h.readError = 0;
    // O_NOFOLLOW refuses a symbolic link in place of the hive file. The open then fails with
    // ELOOP, which is passed on as access denied.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            h.status = Status::Missing;
            h.stamp = Stamp();
        } else {
            struct stat st;
            h.stamp = lstat(file.c_str(), &st) == 0 ? Stamp::Of(st) : Stamp();
            h.status = Status::Unreadable;
            h.readError = Win32FromErrno(errno == ELOOP ? EACCES : errno);
        }
        return;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        // Set by hand so that the shared error path below has a reason to report.
        errno = EACCES;
    }
    // 07177 covers all mode bits except the owner's read and write. For 0644 the test gives 0044,
    // so the mode is reduced to 0600.
    if (ok && st.st_uid == geteuid() && (st.st_mode & 07177) != 0)
        fchmod(fd, st.st_mode & 0600);  // the owner's alone
    if (ok)
        ok = ReadAll(fd, text);
    // close may change errno, so the reason is saved before it.
    int err = errno;
    close(fd);
    if (!ok) {
        struct stat now;
        h.stamp = lstat(file.c_str(), &now) == 0 ? Stamp::Of(now) : Stamp();
        h.status = Status::Unreadable;
        h.readError = Win32FromErrno(err);
        return;
    }
    // The stamp of what was read: a change after the fstat shows as a new stamp.
    h.stamp = Stamp::Of(st);
    // Without a fresh stamp the next Refresh would see a difference and read the file again for
    // nothing.
    if (st.st_mode & 07177) {
        struct stat now;
        if (lstat(file.c_str(), &now) == 0)
            h.stamp = Stamp::Of(now);  // fchmod changed the ctime
    }
    Keys keys;
    if (Parse(text, keys)) {
        h.keys = std::move(keys);
        h.status = Status::Fine;
    } else {
        // keys stays empty, as set at the top, so a damaged file is not used in part.
        h.status = Status::Corrupt;
    }
}

// Brings the cached hive up to date and adds a report for a condition not yet reported. With force
// the file is read even if its stamp is unchanged.
void Refresh(Hive &h, const std::string &file, bool force, std::vector<Report> &reports)
{
    struct stat st;
    Stamp now = lstat(file.c_str(), &st) == 0 ? Stamp::Of(st) : Stamp();
    if (force || !h.loaded || !(now == h.stamp))
        Load(h, file);
    if (h.status == Status::Fine) {
        // Forgets the last problem, so that the same one is reported again if it returns after a
        // good state.
        h.reported = Status::Fine;
        return;
    }
    // The stamp is compared too: a file that is corrupt again after another change is a new case.
    if (h.reported == h.status && h.reportedStamp == h.stamp)
        return;
    h.reported = h.status;
    h.reportedStamp = h.stamp;
    switch (h.status) {
    case Status::Missing:
        reports.push_back({RegistryProblem::Missing,
                           "registry: " + file + " does not exist; the hive is empty"});
        break;
    case Status::Corrupt:
        reports.push_back({RegistryProblem::Corrupt,
                           "registry: " + file +
                               " is corrupt; the hive reads as empty and the file is kept "
                               "aside before the next change"});
        break;
    case Status::Unreadable: {
        // There may be no text for the error, and then its number is shown.
        const char *why = SystemMessageText(h.readError);
        reports.push_back({RegistryProblem::Unreadable,
                           "registry: " + file + " cannot be read (" +
                               (why ? why : std::to_string(h.readError)) +
                               "); the hive reads as empty and refuses changes"});
        break;
    }
    case Status::Fine:
        break;
    }
}

// Creates the directory and its missing parents (0700), then makes sure it is
// a private directory of ours.
bool EnsureDirectory(const std::string &dir)
{
    // Starts at 1 to pass over the leading slash. For /home/.config/vessix the loop makes /home
    // and /home/.config; the last part is left to EnsurePrivateDirectory. A parent that exists
    // already is fine.
    for (size_t pos = 1; pos < dir.size(); ++pos) {
        if (dir[pos] != '/')
            continue;
        std::string parent = dir.substr(0, pos);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    return EnsurePrivateDirectory(PosixPath(dir));
}

// Renames a corrupt file aside without replacing an earlier one.
uint32_t KeepAside(const std::string &file, std::vector<Report> &reports)
{
    // Tries .corrupt, then .corrupt.1 up to .corrupt.999. RENAME_NOREPLACE makes the test for a
    // free name and the rename one step, so a file that appears in between is not lost.
    for (int i = 0; i < 1000; ++i) {
        std::string aside = file + ".corrupt";
        if (i)
            aside += "." + std::to_string(i);
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            reports.push_back({RegistryProblem::KeptAside,
                               "registry: the corrupt " + file + " was kept as " + aside});
            return ERROR_SUCCESS;
        }
        if (errno == ENOENT)
            return ERROR_SUCCESS;  // gone meanwhile: nothing to keep
        if (errno != EEXIST)
            return Win32FromErrno(errno);
    }
    return ERROR_ACCESS_DENIED;
}

// Expects the caller to hold g_mutex and the lock file. The cached hive takes over the new keys
// only after the file is in place.
uint32_t WriteHive(Hive &h, const std::string &dir, const std::string &file, Keys keys,
                   std::vector<Report> &reports)
{
    if (h.status == Status::Unreadable)
        return h.readError ? h.readError : ERROR_ACCESS_DENIED;
    if (h.status == Status::Corrupt) {
        uint32_t rc = KeepAside(file, reports);
        if (rc)
            return rc;
    }
    std::string text = Serialise(keys);
    // The temporary file lies in the same directory, and so on the same file system, which rename
    // needs in order to replace the hive in one step.
    std::string temp = file + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return Win32FromErrno(errno);
    // fsync comes before the rename. In the other order, a power failure could leave the new name
    // with incomplete contents.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    int err = errno;
    // close can report a late write error, so it is checked too. An error found earlier takes
    // precedence.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        return Win32FromErrno(err);
    }
    // Syncs the directory so that the rename itself survives a power failure. Errors are ignored,
    // because the new file is already in place for all readers.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    struct stat st;
    // Takes the stamp of the file just written, so the next reader does not load it again.
    h.stamp = lstat(file.c_str(), &st) == 0 ? Stamp::Of(st) : Stamp();
    h.keys = std::move(keys);
    h.status = Status::Fine;
    h.reported = Status::Fine;
    h.loaded = true;
    return ERROR_SUCCESS;
}

void Emit(const std::vector<Report> &reports)
{
    RegistryReportHook hook;
    {
        // Only copies the hook. It is called without the lock, so it may use the registry
        // functions itself, which take the same mutex.
        std::lock_guard<std::mutex> lock(g_mutex);
        hook = g_hook;
    }
    for (const Report &r : reports) {
        // Without a hook the text goes to stderr, except for a missing file, which is normal
        // before the first change.
        if (hook)
            hook(r.problem, r.text);
        else if (r.problem != RegistryProblem::Missing)
            std::fprintf(stderr, "%s\n", r.text.c_str());
    }
}

// Runs fn on the hive's keys. A reader sees the file's current content; a
// writer works on a copy under the inter-process lock and sets changed when
// the copy is to be written.
template <typename F>
uint32_t ReadHive(RegistryHive hive, F fn)
{
    std::vector<Report> reports;
    uint32_t rc;
    {
        // fn runs with the mutex held, so it must not call another registry function. Readers need
        // no file lock: a writer replaces the file by rename, so they open either the old one or
        // the new one whole.
        std::lock_guard<std::mutex> lock(g_mutex);
        PosixPath dir;
        if (!RegistryDirectory(dir)) {
            // Without a directory there is no hive file, and reading gives an empty hive rather
            // than an error.
            rc = fn(EmptyKeys());
        } else {
            std::string file = dir.Text() + "/" + HiveName(hive) + ".reg";
            Hive &h = g_hives[file];
            Refresh(h, file, false, reports);
            rc = fn(static_cast<const Keys &>(h.keys));
        }
    }
    Emit(reports);
    return rc;
}

// fn gets a copy of the keys and a flag. The file is written only if fn returns ERROR_SUCCESS and
// has set the flag, so a change that alters nothing costs no write.
template <typename F>
uint32_t ChangeHive(RegistryHive hive, F fn)
{
    std::vector<Report> reports;
    uint32_t rc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        rc = [&]() -> uint32_t {
            PosixPath dirPath;
            // Both functions leave their reason in the last error.
            if (!RegistryDirectory(dirPath) || !EnsureDirectory(dirPath.Text()))
                return GetLastError();
            const std::string &dir = dirPath.Text();
            std::string file = dir + "/" + HiveName(hive) + ".reg";
            std::string lockFile = dir + "/" + HiveName(hive) + ".lock";
            // The lock is on a file of its own, because the hive file is replaced with each
            // change. A lock on that would stay with the old file, and two writers could each hold
            // one.
            int lfd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (lfd < 0)
                return Win32FromErrno(errno);
            while (flock(lfd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    int err = errno;
                    close(lfd);
                    return Win32FromErrno(err);
                }
            }
            Hive &h = g_hives[file];
            // Always read again under the lock: another process may have written
            // within the resolution of the file's time stamps.
            Refresh(h, file, true, reports);
            // A copy, so that the cached keys still match the file if fn or the write fails.
            Keys keys = h.keys;
            bool changed = false;
            uint32_t result = fn(keys, changed);
            if (result == ERROR_SUCCESS && changed)
                result = WriteHive(h, dir, file, std::move(keys), reports);
            close(lfd);  // releases the lock
            return result;
        }();
    }
    Emit(reports);
    return rc;
}

// The pointer leads into keys, so it may be used only inside the callback that received them.
const Key *FindKey(const Keys &keys, const RegKey &key)
{
    auto it = keys.find(UpperCase(key.Path()));
    return it == keys.end() ? nullptr : &it->second;
}

uint32_t CheckKey(const RegKey &key) { return key.IsOpen() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

}  // namespace

// --- Keys -----------------------------------------------------------------------

uint32_t RegCreateKey(RegistryHive hive, std::u16string_view subKey, uint32_t access,
                      RegKey &out, bool *created)
{
    // Looks for the key by reading first, so opening an existing key needs neither the file lock
    // nor a write.
    KeyPath path = NormalisePath(subKey);
    std::u16string display;
    bool exists = false;
    ReadHive(hive, [&](const Keys &keys) {
        auto it = keys.find(path.folded);
        if (it != keys.end()) {
            exists = true;
            display = it->second.path;
        }
        return ERROR_SUCCESS;
    });
    bool added = false;
    if (!exists) {
        uint32_t rc = ChangeHive(hive, [&](Keys &keys, bool &changed) {
            // Another process may have added the key since the read above. AddKey then returns
            // false, nothing is written, and created reports false.
            added = changed = AddKey(keys, path);
            display = keys[path.folded].path;
            return ERROR_SUCCESS;
        });
        if (rc)
            return rc;
    }
    if (created)
        *created = added;
    // Reached only on success, so out and created are untouched after an error. The path has the
    // stored spelling, which may differ in case from subKey.
    RegKeyAccess::Open(out, hive, display, access);
    return ERROR_SUCCESS;
}

uint32_t RegOpenKey(RegistryHive hive, std::u16string_view subKey, uint32_t access, RegKey &out)
{
    KeyPath path = NormalisePath(subKey);
    return ReadHive(hive, [&](const Keys &keys) {
        auto it = keys.find(path.folded);
        if (it == keys.end())
            return ERROR_FILE_NOT_FOUND;
        // access is only recorded here; RegSetValue and RegDeleteValue check it later.
        RegKeyAccess::Open(out, hive, it->second.path, access);
        return ERROR_SUCCESS;
    });
}

uint32_t RegDeleteTree(RegistryHive hive, std::u16string_view subKey)
{
    KeyPath path = NormalisePath(subKey);
    // The root cannot be deleted.
    if (path.folded.empty())
        return ERROR_ACCESS_DENIED;
    return ChangeHive(hive, [&](Keys &keys, bool &changed) {
        auto it = keys.find(path.folded);
        if (it == keys.end())
            return ERROR_FILE_NOT_FOUND;
        std::u16string prefix = path.folded + u'\\';
        it = keys.erase(it);
        while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0)
            it = keys.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

// --- Values ---------------------------------------------------------------------

uint32_t RegQueryValue(const RegKey &key, std::u16string_view name, RegValue &out)
{
    // A handle that is not open is turned away before the hive is looked at.
    if (uint32_t rc = CheckKey(key))
        return rc;
    std::u16string folded = UpperCase(name);
    return ReadHive(key.Hive(), [&](const Keys &keys) {
        const Key *k = FindKey(keys, key);
        // The handle was opened earlier, so a key that is not found now has been removed since. A
        // missing value gives ERROR_FILE_NOT_FOUND instead.
        if (!k)
            return ERROR_KEY_DELETED;
        auto it = k->values.find(folded);
        if (it == k->values.end())
            return ERROR_FILE_NOT_FOUND;
        out.type = it->second.type;
        out.data = it->second.data;
        return ERROR_SUCCESS;
    });
}

// Needs KEY_SET_VALUE in the access the key was opened with. The data is stored as given, with no
// check against the type and no terminator added.
uint32_t RegSetValue(const RegKey &key, std::u16string_view name, uint32_t type,
                     std::string_view data)
{
    if (uint32_t rc = CheckKey(key))
        return rc;
    if (!(key.Access() & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::u16string folded = UpperCase(name);
    return ChangeHive(key.Hive(), [&](Keys &keys, bool &changed) {
        auto kit = keys.find(UpperCase(key.Path()));
        if (kit == keys.end())
            return ERROR_KEY_DELETED;
        auto &values = kit->second.values;
        auto it = values.find(folded);
        // A new value takes the spelling of name. Writing "COUNT" over an existing "Count" changes
        // the data but keeps the old spelling.
        if (it == values.end()) {
            Value &v = values[folded];
            v.name = std::u16string(name);
            v.type = type;
            v.data = std::string(data);
            // Set only when something differs, so storing the same type and data again does not
            // rewrite the file.
            changed = true;
        } else if (it->second.type != type || it->second.data != data) {
            it->second.type = type;
            it->second.data = std::string(data);
            changed = true;
        }
        return ERROR_SUCCESS;
    });
}

uint32_t RegDeleteValue(const RegKey &key, std::u16string_view name)
{
    if (uint32_t rc = CheckKey(key))
        return rc;
    if (!(key.Access() & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::u16string folded = UpperCase(name);
    return ChangeHive(key.Hive(), [&](Keys &keys, bool &changed) {
        auto kit = keys.find(UpperCase(key.Path()));
        if (kit == keys.end())
            return ERROR_KEY_DELETED;
        // A value that does not exist is an error, and changed stays false, so the file is not
        // written.
        if (!kit->second.values.erase(folded))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// names is replaced only on success. The order is that of the upper-cased paths.
uint32_t RegEnumKeys(const RegKey &key, std::vector<std::u16string> &names)
{
    if (uint32_t rc = CheckKey(key))
        return rc;
    std::u16string folded = UpperCase(key.Path());
    return ReadHive(key.Hive(), [&](const Keys &keys) {
        if (!keys.count(folded))
            return ERROR_KEY_DELETED;
        names.clear();
        ForChildren(keys, folded, [&](const Key &child) {
            // Only the last part of the path is returned: for Software\Vantorix that is Vantorix.
            // A child of the root has no backslash and is returned whole.
            size_t sep = child.path.rfind(u'\\');
            names.push_back(sep == std::u16string::npos ? child.path : child.path.substr(sep + 1));
        });
        return ERROR_SUCCESS;
    });
}

uint32_t RegEnumValues(const RegKey &key, std::vector<std::u16string> &names)
{
    if (uint32_t rc = CheckKey(key))
        return rc;
    return ReadHive(key.Hive(), [&](const Keys &keys) {
        const Key *k = FindKey(keys, key);
        if (!k)
            return ERROR_KEY_DELETED;
        names.clear();
        // The stored spelling is returned, in the order of the upper-cased names.
        for (const auto &[folded, value] : k->values)
            names.push_back(value.name);
        return ERROR_SUCCESS;
    });
}

// --- Narrow forms ---------------------------------------------------------------

uint32_t RegQueryValueA(const RegKey &key, std::string_view name, RegValue &out)
{
    std::u16string wname;
    if (!MultiByteToWide(CODEPAGE_ACP, name, wname, false))
        return GetLastError();
    // Works on a local value, so out is unchanged if the query or the conversion fails.
    RegValue value;
    if (uint32_t rc = RegQueryValue(key, wname, value))
        return rc;
    // Only string types are converted from UTF-16 to the ANSI code page; other data passes through
    // as raw bytes.
    if (IsStringType(value.type)) {
        std::string text;
        if (!WideToMultiByte(CODEPAGE_ACP, BytesToUnits(value.data), text, false))
            return GetLastError();
        value.data = std::move(text);
    }
    out = std::move(value);
    return ERROR_SUCCESS;
}

// String data is converted to UTF-16 whole. No terminator is added, so the caller includes it in
// data.
uint32_t RegSetValueA(const RegKey &key, std::string_view name, uint32_t type,
                      std::string_view data)
{
    std::u16string wname;
    if (!MultiByteToWide(CODEPAGE_ACP, name, wname, false))
        return GetLastError();
    if (!IsStringType(type))
        return RegSetValue(key, wname, type, data);
    std::u16string units;
    if (!MultiByteToWide(CODEPAGE_ACP, data, units, false))
        return GetLastError();
    return RegSetValue(key, wname, type, UnitsToBytes(units));
}

// --- Typed helpers ----------------------------------------------------------------

std::string RegStringData(std::u16string_view text)
{
    // Adds one zero unit, so "AB" becomes 41 00 42 00 00 00.
    std::string out = UnitsToBytes(text);
    out.append(2, '\0');
    return out;
}

// Each text gets its terminator and one more zero unit ends the list, so "a" and "b" take 5 units
// or 10 bytes. Texts should not be empty, since RegGetMultiString takes an empty one for the end.
std::string RegMultiStringData(const std::vector<std::u16string> &texts)
{
    std::string out;
    for (const auto &t : texts)
        out += RegStringData(t);
    out.append(2, '\0');
    return out;
}

std::string RegDwordData(uint32_t value)
{
    // The low byte goes first, whatever the byte order of the machine: 16 becomes 10 00 00 00.
    std::string out;
    for (int i = 0; i < 4; ++i, value >>= 8)
        out.push_back(static_cast<char>(value & 0xFF));
    return out;
}

std::string RegQwordData(uint64_t value)
{
    std::string out;
    for (int i = 0; i < 8; ++i, value >>= 8)
        out.push_back(static_cast<char>(value & 0xFF));
    return out;
}

uint32_t RegGetString(const RegKey &key, std::u16string_view name, std::u16string &out,
                      uint32_t *type)
{
    RegValue v;
    if (uint32_t rc = RegQueryValue(key, name, v))
        return rc;
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ)
        return ERROR_UNSUPPORTED_TYPE;
    std::u16string units = BytesToUnits(v.data);
    // Cuts at the first zero unit, which removes the terminator and anything after it. Data stored
    // without a terminator is taken whole.
    size_t nul = units.find(u'\0');
    if (nul != std::u16string::npos)
        units.resize(nul);
    out = std::move(units);
    if (type)
        *type = v.type;
    return ERROR_SUCCESS;
}

uint32_t RegGetMultiString(const RegKey &key, std::u16string_view name,
                           std::vector<std::u16string> &out)
{
    RegValue v;
    if (uint32_t rc = RegQueryValue(key, name, v))
        return rc;
    if (v.type != REG_MULTI_SZ)
        return ERROR_UNSUPPORTED_TYPE;
    std::u16string units = BytesToUnits(v.data);
    std::vector<std::u16string> texts;
    size_t pos = 0;
    while (pos < units.size()) {
        size_t nul = units.find(u'\0', pos);
        if (nul == pos)
            break;  // the empty string that ends the list
        // A last text without a terminator is still accepted and runs to the end of the data.
        if (nul == std::u16string::npos)
            nul = units.size();
        texts.push_back(units.substr(pos, nul - pos));
        pos = nul + 1;
    }
    out = std::move(texts);
    return ERROR_SUCCESS;
}

namespace {

// Shared by RegGetDword and RegGetQword. A wrong type and a wrong size give different errors, and
// out is written only on success.
uint32_t GetNumber(const RegKey &key, std::u16string_view name, uint32_t type, size_t width,
                   uint64_t &out)
{
    RegValue v;
    if (uint32_t rc = RegQueryValue(key, name, v))
        return rc;
    if (v.type != type)
        return ERROR_UNSUPPORTED_TYPE;
    if (v.data.size() != width)
        return ERROR_BADDB;
    uint64_t n = 0;
    // Starts at the last byte, which is the highest: 00 01 00 00 gives 256.
    for (size_t i = width; i-- > 0;)
        n = (n << 8) | static_cast<unsigned char>(v.data[i]);
    out = n;
    return ERROR_SUCCESS;
}

}  // namespace

uint32_t RegGetDword(const RegKey &key, std::u16string_view name, uint32_t &out)
{
    uint64_t n = 0;
    // GetNumber has checked that there are 4 bytes, so the value fits when it is narrowed below.
    uint32_t rc = GetNumber(key, name, REG_DWORD, 4, n);
    if (!rc)
        out = static_cast<uint32_t>(n);
    return rc;
}

uint32_t RegGetQword(const RegKey &key, std::u16string_view name, uint64_t &out)
{
    return GetNumber(key, name, REG_QWORD, 8, out);
}

// RegStringData adds the terminator, so text is passed without one.
uint32_t RegSetString(const RegKey &key, std::u16string_view name, std::u16string_view text,
                      uint32_t type)
{
    return RegSetValue(key, name, type, RegStringData(text));
}

uint32_t RegSetMultiString(const RegKey &key, std::u16string_view name,
                           const std::vector<std::u16string> &texts)
{
    return RegSetValue(key, name, REG_MULTI_SZ, RegMultiStringData(texts));
}

uint32_t RegSetDword(const RegKey &key, std::u16string_view name, uint32_t value)
{
    return RegSetValue(key, name, REG_DWORD, RegDwordData(value));
}

uint32_t RegSetQword(const RegKey &key, std::u16string_view name, uint64_t value)
{
    return RegSetValue(key, name, REG_QWORD, RegQwordData(value));
}

// --- Location and reports -----------------------------------------------------------

bool RegistryDirectory(PosixPath &out)
{
    // A variable that is unset or holds a relative path is passed over, so the location does not
    // depend on the current directory.
    auto absolute = [](const char *v) { return v && v[0] == '/'; };
    std::string dir;
    if (const char *v = std::getenv("VESSIX_REGISTRY_DIR"); absolute(v)) {
        dir = v;
    } else if (const char *x = std::getenv("XDG_CONFIG_HOME"); absolute(x)) {
        dir = std::string(x) + "/vessix/registry";
    } else {
        std::string home;
        if (const char *h = std::getenv("HOME"); absolute(h)) {
            home = h;
        } else {
            struct passwd pw;
            struct passwd *found = nullptr;
            char buf[4096];
            // Without a usable HOME, the home directory comes from the user database, for the
            // effective user.
            if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found &&
                absolute(found->pw_dir))
                home = found->pw_dir;
        }
        if (home.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        dir = home + "/.config/vessix/registry";
    }
    // /data/reg/ becomes /data/reg. A single slash is kept, or the path would be empty.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    out = PosixPath(dir);
    return true;
}

void SetRegistryReportHook(RegistryReportHook hook)
{
    // The hook takes effect for reports emitted from now on. A null hook brings back the output to
    // stderr.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = hook;
}

}  // namespace plat
