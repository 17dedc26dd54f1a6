/*
 * Exercises the file-backed registry through its public calls and through the files it leaves on
 * disk. The fixture points VESSIX_REGISTRY_DIR at a fresh directory and installs Collect as the
 * report hook, so problems gather in g_reports and Reports counts them by kind. Tests write
 * through keys from Create, then read back through the API or look at the text, mode and side
 * copies of HKCU.reg. Calling Use again within a test switches to another store, which forces a
 * file to be parsed anew. Forked children act as other processes on the same store.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

namespace registry_test {

using plat::RegistryHive;
using plat::RegKey;
using plat::RegValue;

// The reports since the last clear. It is a global because the hook is a plain function with no
// object to store into.
std::vector<std::pair<plat::RegistryProblem, std::string>> g_reports;

void Collect(plat::RegistryProblem problem, const std::string &text)
{
    g_reports.emplace_back(problem, text);
}

// Reads the bytes unchanged, so contents can be compared exactly. A missing file and an empty one
// both give an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or replaces a file with exactly the given mode. A failed ASSERT leaves only this helper;
// the calling test goes on.
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // open applies the umask and ignores the mode of a file that already exists, so the mode is
    // set again here. Otherwise a 0644 file could start out as 0600 and prove nothing.
    chmod(path.c_str(), mode);
}

// Permission bits without the file type, of a link itself and not of its target; 0 if there is
// nothing at the path.
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A link counts as existing even if its target does not.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Each test gets a store of its own in a fresh temporary directory; the
// user's store is never touched.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vx-reg-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        // Only the name is chosen here. The directory does not exist yet, so the first write has
        // to create it.
        dir_ = root_ + "/store";
        Use(dir_);
        g_reports.clear();
        plat::SetRegistryReportHook(Collect);
    }

    void TearDown() override
    {
        // The hook goes first, so that nothing is reported to the tests once a test is over.
        plat::SetRegistryReportHook(nullptr);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // Takes effect at the next registry call, so a test can change stores halfway through.
    void Use(const std::string &dir) { setenv("VESSIX_REGISTRY_DIR", dir.c_str(), 1); }

    std::string Hkcu() const { return dir_ + "/HKCU.reg"; }

    // Opens the key with full access, creating it if need be. EXPECT is used because the function
    // returns a value, so a failure is recorded and the caller still gets a key object.
    RegKey Create(const std::u16string &path, RegistryHive hive = RegistryHive::CurrentUser)
    {
        RegKey key;
        EXPECT_EQ(plat::RegCreateKey(hive, path, plat::KEY_ALL_ACCESS, key), 0u);
        return key;
    }

    // Counts the reports of one kind; each match adds 1 through the comparison.
    int Reports(plat::RegistryProblem problem) const
    {
        int n = 0;
        for (auto &r : g_reports)
            n += r.first == problem;
        return n;
    }

    // Parent of all that a test creates, removed as a whole in TearDown. The store in dir_ lies
    // inside it.
    std::string root_;
    std::string dir_;
};

// One value to store: its name, type and raw bytes, with a label for failure messages. The data
// need not fit the type.
struct TypedCase {
    const char *what;
    std::u16string name;
    uint32_t type;
    std::string data;
};

// Every type, and data that stresses the file's text form, survives a write
// and a fresh read of the file by another store.
TEST_F(RegistryTest, TypedValuesSurviveTheFile)
{
    // Three bytes are neither whole UTF-16 units nor a four-byte number.
    std::string oddBytes("\x01\x02\x03", 3);
    // The strings stress quoting, control characters, text outside ASCII and half a surrogate
    // pair. The last cases before the default value carry data that does not fit the type, or a
    // type with no name here (42); these must come back byte for byte and not be refused or
    // padded.
    std::vector<TypedCase> cases = {
        {"plain text", u"ZQPORT", plat::REG_SZ, plat::RegStringData(u"ssl:depotserver:1666")},
        {"empty text", u"Empty", plat::REG_SZ, plat::RegStringData(u"")},
        {"expandable", u"Path", plat::REG_EXPAND_SZ, plat::RegStringData(u"%HOME%\\bin")},
        {"quotes, escapes, controls", u"Tricky \"name\"\\",
         plat::REG_SZ, plat::RegStringData(u"a\"b\\c\nd\re\tf\x01g\x7f")},
        {"non-ASCII and astral", u"Ünïcode ✓", plat::REG_SZ,
         plat::RegStringData(u"日本語 \U0001F600 ß")},
        {"unpaired surrogate", u"Lone", plat::REG_SZ,
         plat::RegStringData(std::u16string(u"x\xD800y"))},
        {"multi", u"List", plat::REG_MULTI_SZ, plat::RegMultiStringData({u"one", u"", u"three"})},
        {"dword", u"Count", plat::REG_DWORD, plat::RegDwordData(0xDEADBEEF)},
        {"qword", u"Big", plat::REG_QWORD, plat::RegQwordData(0xFEDCBA9876543210ull)},
        {"binary", u"Blob", plat::REG_BINARY, std::string("\x00\xff\x10\n", 4)},
        {"empty binary", u"NoBytes", plat::REG_BINARY, ""},
        {"text of odd size", u"Odd", plat::REG_SZ, oddBytes},
        {"dword of wrong size", u"Short", plat::REG_DWORD, oddBytes},
        {"unknown type", u"Other", 42, "raw"},
        {"default value", u"", plat::REG_SZ, plat::RegStringData(u"default")},
    };
    RegKey key = Create(u"Software\\Vantorix Software\\Vessix");
    for (const auto &c : cases)
        ASSERT_EQ(plat::RegSetValue(key, c.name, c.type, c.data), 0u) << c.what;

    // A second store reading a copy of the file parses it from scratch.
    std::string copy = root_ + "/copy";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    WriteFile(copy + "/HKCU.reg", ReadFile(Hkcu()));
    // From here on calls use the copy's directory, so what is read comes from the text on disk and
    // not from the key written above.
    Use(copy);
    RegKey reread;
    // The path is spelled in another case than at creation, so the lookup has to ignore case in
    // the reread file too.
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"software\\vantorix software\\VESSIX",
                               plat::KEY_READ, reread),
              0u);
    for (const auto &c : cases) {
        RegValue v;
        ASSERT_EQ(plat::RegQueryValue(reread, c.name, v), 0u) << c.what;
        EXPECT_EQ(v.type, c.type) << c.what;
        EXPECT_EQ(v.data, c.data) << c.what;
    }
    // The reader must accept whatever the writer produced, odd data included.
    EXPECT_EQ(Reports(plat::RegistryProblem::Corrupt), 0);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    RegKey key = Create(u"Software\\Vantorix\\Environment");
    // The first write fixes the spelling. The second one, in capitals, changes the data only, so a
    // single name remains and it is still ZqPort.
    ASSERT_EQ(plat::RegSetString(key, u"ZqPort", u"a"), 0u);
    ASSERT_EQ(plat::RegSetString(key, u"ZQPORT", u"b"), 0u);  // the same value
    std::u16string text;
    ASSERT_EQ(plat::RegGetString(key, u"zqport", text), 0u);
    EXPECT_EQ(text, u"b");

    std::vector<std::u16string> names;
    ASSERT_EQ(plat::RegEnumValues(key, names), 0u);
    EXPECT_EQ(names, std::vector<std::u16string>{u"ZqPort"});

    // Key paths: any case, doubled and trailing separators.
    RegKey other;
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"\\SOFTWARE\\\\vantorix\\environment\\",
                               plat::KEY_READ, other),
              0u);
    // The path comes back in its stored spelling, without the leading, doubled and trailing
    // separators it was opened with.
    EXPECT_EQ(other.Path(), u"Software\\Vantorix\\Environment");

    // Both paths spell the parent differently from the key created above, yet must land under that
    // same key and not beside it.
    Create(u"Software\\vantorix\\Beta");
    Create(u"SOFTWARE\\VANTORIX\\alpha\\deep");
    RegKey parent;
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"software\\vantorix", plat::KEY_READ,
                               parent),
              0u);
    ASSERT_EQ(plat::RegEnumKeys(parent, names), 0u);
    // Names are sorted without regard to case. By plain character codes Beta would come before
    // alpha, since capital letters have the lower codes. The list also replaces what names held
    // before.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Beta", u"Environment"}));
}

TEST_F(RegistryTest, PresentButEmptyDiffersFromMissing)
{
    RegKey key = Create(u"Software\\Vantorix\\Environment");
    ASSERT_EQ(plat::RegSetString(key, u"ZQUSER", u""), 0u);
    // Preset so that a read that leaves the text untouched cannot pass for an empty value.
    std::u16string text = u"unchanged";
    EXPECT_EQ(plat::RegGetString(key, u"ZQUSER", text), 0u);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(plat::RegGetString(key, u"ZQCLIENT", text), plat::ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(plat::RegDeleteValue(key, u"zquser"), 0u);
    EXPECT_EQ(plat::RegGetString(key, u"ZQUSER", text), plat::ERROR_FILE_NOT_FOUND);
    // Deleting a value that is already gone is an error and not a silent success.
    EXPECT_EQ(plat::RegDeleteValue(key, u"zquser"), plat::ERROR_FILE_NOT_FOUND);

    RegKey missing;
    EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"Software\\Nothing", plat::KEY_READ,
                               missing),
              plat::ERROR_FILE_NOT_FOUND);
    // A failed open leaves the handle closed.
    EXPECT_FALSE(missing.IsOpen());
}

TEST_F(RegistryTest, HivesAreSeparate)
{
    // The same path and value name in both hives, holding 1 and 2: a shared store would make one
    // overwrite the other. Each hive also has a file of its own.
    RegKey user = Create(u"Software\\X");
    RegKey machine = Create(u"Software\\X", RegistryHive::LocalMachine);
    ASSERT_EQ(plat::RegSetDword(user, u"v", 1), 0u);
    ASSERT_EQ(plat::RegSetDword(machine, u"v", 2), 0u);
    uint32_t n = 0;
    ASSERT_EQ(plat::RegGetDword(user, u"v", n), 0u);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(plat::RegGetDword(machine, u"v", n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(Exists(dir_ + "/HKCU.reg"));
    EXPECT_TRUE(Exists(dir_ + "/HKLM.reg"));
}

TEST_F(RegistryTest, TypedHelpersCheckTheType)
{
    RegKey key = Create(u"K");
    ASSERT_EQ(plat::RegSetDword(key, u"d", 7), 0u);
    // 2 to the power of 40 needs more than 32 bits, so a cut to a dword would show.
    ASSERT_EQ(plat::RegSetQword(key, u"q", 1ull << 40), 0u);
    ASSERT_EQ(plat::RegSetMultiString(key, u"m", {u"a", u"bc"}), 0u);
    // Eight bytes under a type that holds four. Storing them is allowed; only the typed read below
    // objects.
    ASSERT_EQ(plat::RegSetValue(key, u"bad", plat::REG_DWORD, "12345678"), 0u);

    std::u16string text;
    uint32_t d = 0;
    uint64_t q = 0;
    std::vector<std::u16string> list;
    // A wrong type and a wrong size are told apart: reading the dword as text is an unsupported
    // type, while "bad" has the right type but a broken length and gives ERROR_BADDB.
    EXPECT_EQ(plat::RegGetString(key, u"d", text), plat::ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(plat::RegGetDword(key, u"q", d), plat::ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(plat::RegGetDword(key, u"bad", d), plat::ERROR_BADDB);
    ASSERT_EQ(plat::RegGetQword(key, u"q", q), 0u);
    EXPECT_EQ(q, 1ull << 40);
    ASSERT_EQ(plat::RegGetMultiString(key, u"m", list), 0u);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"bc"}));
}

TEST_F(RegistryTest, NarrowFormsUseTheAnsiCodePage)
{
    RegKey key = Create(u"K");
    ASSERT_EQ(plat::RegSetString(key, u"Name", u"caf\u00e9 \u65e5"), 0u);
    RegValue v;
    ASSERT_EQ(plat::RegQueryValueA(key, "NAME", v), 0u);
    // By default the narrow form is UTF-8: three letters, two bytes for the accented one, a blank
    // and three bytes for the last character make nine, and the terminator follows.
    EXPECT_EQ(v.data, std::string("caf\xC3\xA9 \xE6\x97\xA5", 9) + '\0');

    plat::SetAnsiCodePage(1252);
    ASSERT_EQ(plat::RegQueryValueA(key, "name", v), 0u);
    // In code page 1252 the accented letter is the single byte E9. The other character has no
    // place there and becomes a question mark.
    EXPECT_EQ(v.data, std::string("caf\xE9 ?", 6) + '\0');
    ASSERT_EQ(plat::RegSetValueA(key, "Latin", plat::REG_SZ, std::string("\xE9\0", 2)), 0u);
    // The code page holds for the whole process, so it is put back before anything else runs.
    plat::SetAnsiCodePage(-1);

    std::u16string text;
    // The byte was converted when it was written, under 1252, so the wide text is right although
    // the code page has changed since.
    ASSERT_EQ(plat::RegGetString(key, u"latin", text), 0u);
    EXPECT_EQ(text, u"\u00e9");
    // Other types pass as raw bytes.
    ASSERT_EQ(plat::RegSetDword(key, u"d", 0x41), 0u);
    ASSERT_EQ(plat::RegQueryValueA(key, "d", v), 0u);
    // 0x41 is the letter A, and a dword is stored with its lowest byte first, hence the three zero
    // bytes after it.
    EXPECT_EQ(v.data, std::string("A\0\0\0", 4));
}

TEST_F(RegistryTest, FilesAreTheOwnersAlone)
{
    RegKey key = Create(u"Software\\Vantorix\\Environment");
    ASSERT_EQ(plat::RegSetString(key, u"ZQPASSWD", u"secret"), 0u);
    EXPECT_EQ(ModeOf(dir_), 0700u);
    EXPECT_EQ(ModeOf(Hkcu()), 0600u);
    EXPECT_EQ(ModeOf(dir_ + "/HKCU.lock"), 0600u);

    // A file left readable by others (by hand, or an older writer) is tightened
    // as soon as it is read; so is a directory.
    std::string other = root_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // A file written by hand: the number after "end" counts the lines between the header and
    // itself, here one key and one value.
    WriteFile(other + "/HKCU.reg", "vessix-registry 1\nkey \"K\"\nvalue \"ZQPASSWD\" 1 \"pw\\0\"\nend 2\n",
              0644);
    Use(other);
    RegKey k;
    // Opening for reading is enough to tighten the file.
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, k), 0u);
    EXPECT_EQ(ModeOf(other + "/HKCU.reg"), 0600u);
    RegKey w = Create(u"K");
    ASSERT_EQ(plat::RegSetString(w, u"x", u"y"), 0u);
    // The directory's mode is checked after a write here, not straight after the read.
    EXPECT_EQ(ModeOf(other), 0700u);
    EXPECT_EQ(ModeOf(other + "/HKCU.reg"), 0600u);
}

TEST_F(RegistryTest, MissingFileReadsEmptyAndIsReportedOnce)
{
    RegKey key;
    EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
              plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
              plat::ERROR_FILE_NOT_FOUND);
    // Two opens failed, but the missing file is reported just once.
    EXPECT_EQ(Reports(plat::RegistryProblem::Missing), 1);
    EXPECT_FALSE(Exists(dir_));  // reading creates nothing
    RegKey root;
    // The empty path names the hive's root, which opens even when there is no file.
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"", plat::KEY_READ, root), 0u);
    // Starts with an entry, so the call has to clear the list to pass.
    std::vector<std::u16string> names{u"x"};
    ASSERT_EQ(plat::RegEnumKeys(root, names), 0u);
    EXPECT_TRUE(names.empty());
}

// The bytes of a damaged file, and a label for failure messages.
struct CorruptCase {
    const char *what;
    std::string text;
};

// A corrupt file reads as empty, is reported once, and is kept aside, byte for
// byte, before the first change is written.
TEST_F(RegistryTest, CorruptFileIsKeptAsideNeverOverwritten)
{
    // The valid form that the cases break: a header, then keys and their values, and a last line
    // with the count of lines in between, here 3.
    const std::string good =
        "vessix-registry 1\nkey \"K\"\nvalue \"a\" 1 \"x\\0\"\nvalue \"b\" 4 #5\nend 3\n";
    // Cutting seven bytes removes the whole end line and the newline before it. 4294967296 is one
    // more than a dword can hold, and C3 opens a two-byte UTF-8 sequence that "(" cannot continue.
    std::vector<CorruptCase> cases = {
        {"cut short", good.substr(0, good.size() - 7)},
        {"wrong count", "vessix-registry 1\nkey \"K\"\nend 2\n"},
        {"no header", "key \"K\"\nend 1\n"},
        {"garbage", std::string("\x00\x01\x02 not a hive", 15)},
        {"empty file", ""},
        {"bad escape", "vessix-registry 1\nkey \"K\\q\"\nend 1\n"},
        {"bad UTF-8", "vessix-registry 1\nkey \"\xC3(\"\nend 1\n"},
        {"unterminated quote", "vessix-registry 1\nkey \"K\nend 1\n"},
        {"number too large", "vessix-registry 1\nkey \"K\"\nvalue \"d\" 4 #4294967296\nend 2\n"},
        {"text after end", good + "key \"L\"\n"},
    };
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The pattern also removes the copies kept aside by the case before, so that each case
        // finds the plain .corrupt name free.
        std::system(("rm -f '" + dir_ + "'/HKCU.reg*").c_str());
        g_reports.clear();
        WriteFile(Hkcu(), c.text);

        RegKey key;
        // Nothing is salvaged from a damaged file: key K is reported missing even where its line
        // is intact.
        EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
                  plat::ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
                  plat::ERROR_FILE_NOT_FOUND);
        // The second open found the same damage and must not report it again.
        EXPECT_EQ(Reports(plat::RegistryProblem::Corrupt), 1);

        // The first change is what moves the damaged bytes aside; until then the file has only
        // been read.
        RegKey w = Create(u"New");
        ASSERT_EQ(plat::RegSetDword(w, u"n", 1), 0u);
        EXPECT_EQ(ReadFile(Hkcu() + ".corrupt"), c.text);
        EXPECT_EQ(Reports(plat::RegistryProblem::KeptAside), 1);
        // The store works normally again once the old file has been kept aside.
        uint32_t n = 0;
        EXPECT_EQ(plat::RegGetDword(w, u"n", n), 0u);
    }

    // The good file itself parses; a second corrupt file goes beside the first.
    WriteFile(Hkcu(), good);
    RegKey key;
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"k", plat::KEY_READ, key), 0u);
    // The copy from the last case is still in place, so this one must take the next name,
    // .corrupt.1, and leave the first alone.
    WriteFile(Hkcu(), "broken again");
    RegKey w = Create(u"Other");
    ASSERT_EQ(plat::RegSetDword(w, u"n", 2), 0u);
    EXPECT_EQ(ReadFile(Hkcu() + ".corrupt.1"), "broken again");
}

TEST_F(RegistryTest, UnreadableFileRefusesChanges)
{
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // This can be neither read as a file nor replaced by one, so the contents are unknown, which
    // is not the same as there being none.
    ASSERT_EQ(mkdir(Hkcu().c_str(), 0700), 0);  // a directory where the file belongs
    WriteFile(Hkcu() + "/inside", "kept");
    RegKey key;
    EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
              plat::ERROR_FILE_NOT_FOUND);
    // A change must fail instead of starting an empty store over something that could not be read.
    // It is tried twice to show that the refusal lasts while the report comes once.
    EXPECT_NE(plat::RegCreateKey(RegistryHive::CurrentUser, u"K", plat::KEY_ALL_ACCESS, key), 0u);
    EXPECT_NE(plat::RegCreateKey(RegistryHive::CurrentUser, u"K", plat::KEY_ALL_ACCESS, key), 0u);
    EXPECT_EQ(Reports(plat::RegistryProblem::Unreadable), 1);
    EXPECT_EQ(ReadFile(Hkcu() + "/inside"), "kept");

    // A planted link is not followed.
    ASSERT_EQ(std::system(("rm -rf '" + Hkcu() + "'").c_str()), 0);
    WriteFile(root_ + "/target", "vessix-registry 1\nkey \"K\"\nend 1\n");
    // The target is a valid file that holds K, so opening K would succeed if the link were
    // followed.
    ASSERT_EQ(symlink((root_ + "/target").c_str(), Hkcu().c_str()), 0);
    EXPECT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"K", plat::KEY_READ, key),
              plat::ERROR_FILE_NOT_FOUND);
    EXPECT_NE(plat::RegCreateKey(RegistryHive::CurrentUser, u"L", plat::KEY_ALL_ACCESS, key), 0u);
    // The refused change has not written through the link either.
    EXPECT_EQ(ReadFile(root_ + "/target"), "vessix-registry 1\nkey \"K\"\nend 1\n");
}

TEST_F(RegistryTest, KeysAndAccess)
{
    RegKey key = Create(u"A\\B\\C");
    // Starts as true, so the call must set it to false for a key that was already there.
    bool created = true;
    RegKey again;
    ASSERT_EQ(plat::RegCreateKey(RegistryHive::CurrentUser, u"a\\b\\c", plat::KEY_READ, again,
                                 &created),
              0u);
    EXPECT_FALSE(created);
    // The rights asked for at opening decide what a handle may do: this one was opened for reading
    // only, so it can neither set nor delete.
    EXPECT_EQ(plat::RegSetDword(again, u"v", 1), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegDeleteValue(again, u"v"), plat::ERROR_ACCESS_DENIED);
    RegKey never;
    RegValue v;
    EXPECT_EQ(plat::RegQueryValue(never, u"v", v), plat::ERROR_INVALID_HANDLE);

    ASSERT_EQ(plat::RegSetDword(key, u"v", 1), 0u);
    // Deletes B and everything below it, including C, which the handle in key still refers to.
    EXPECT_EQ(plat::RegDeleteTree(RegistryHive::CurrentUser, u"a\\B"), 0u);
    // An old handle to a deleted key gets its own error, different from that for a value that is
    // not there.
    EXPECT_EQ(plat::RegQueryValue(key, u"v", v), plat::ERROR_KEY_DELETED);
    EXPECT_EQ(plat::RegSetDword(key, u"v", 1), plat::ERROR_KEY_DELETED);
    EXPECT_EQ(plat::RegDeleteTree(RegistryHive::CurrentUser, u"a\\B"), plat::ERROR_FILE_NOT_FOUND);
    // The root of a hive cannot be deleted.
    EXPECT_EQ(plat::RegDeleteTree(RegistryHive::CurrentUser, u""), plat::ERROR_ACCESS_DENIED);
    RegKey a;
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"A", plat::KEY_READ, a), 0u);
    std::vector<std::u16string> names{u"x"};
    // The parent A survives the deletion, with no keys left below it.
    ASSERT_EQ(plat::RegEnumKeys(a, names), 0u);
    EXPECT_TRUE(names.empty());
}

// Runs fn in a child process and returns its exit status.
template <typename F>
int InChild(F fn)
{
    pid_t pid = fork();
    // The child must end here. If it returned into the test, its TearDown would remove the store
    // that the parent is still using.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeen)
{
    RegKey key = Create(u"Shared");
    ASSERT_EQ(plat::RegSetString(key, u"v", u"mine"), 0u);
    std::u16string text;
    // Reads the value once before the other process changes it, so that a copy kept in memory and
    // not refreshed would show up below.
    ASSERT_EQ(plat::RegGetString(key, u"v", text), 0u);
    // The child's status names the failing step: 1 for the open, 2 for the write, 0 for success.
    ASSERT_EQ(InChild([&] {
                  RegKey k;
                  if (plat::RegOpenKey(RegistryHive::CurrentUser, u"shared", plat::KEY_ALL_ACCESS, k))
                      return 1;
                  return plat::RegSetString(k, u"v", u"theirs") ? 2 : 0;
              }),
              0);
    ASSERT_EQ(plat::RegGetString(key, u"v", text), 0u);
    EXPECT_EQ(text, u"theirs");
}

// Two processes writing at once lose nothing of each other's.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    Create(u"Shared");
    constexpr int kPerWriter = 40;
    // Builds the work for one process. Names are the tag and a number, a0 to a39 and b0 to b39, so
    // the two writers never touch the same value and any loss comes from one overwriting the
    // other's file.
    auto writer = [](char16_t tag) {
        return [tag] {
            RegKey k;
            if (plat::RegOpenKey(RegistryHive::CurrentUser, u"Shared", plat::KEY_ALL_ACCESS, k))
                return 1;
            for (int i = 0; i < kPerWriter; ++i) {
                std::u16string name(1, tag);
                for (char c : std::to_string(i))
                    name.push_back(static_cast<char16_t>(c));
                if (plat::RegSetDword(k, name, static_cast<uint32_t>(i)))
                    return 2;
            }
            return 0;
        };
    };
    pid_t a = fork();
    if (a == 0)
        _exit(writer(u'a')());
    // The parent writes its own values while the child does the same; neither waits for the other.
    int rc = writer(u'b')();
    int status = 0;
    // The child is collected before any ASSERT can leave the test, so it is not still writing when
    // the store is removed.
    waitpid(a, &status, 0);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    RegKey k;
    ASSERT_EQ(plat::RegOpenKey(RegistryHive::CurrentUser, u"Shared", plat::KEY_READ, k), 0u);
    std::vector<std::u16string> names;
    ASSERT_EQ(plat::RegEnumValues(k, names), 0u);
    // Two writers with 40 values each must leave 80 names.
    EXPECT_EQ(names.size(), 2u * kPerWriter);
}

TEST_F(RegistryTest, DefaultLocation)
{
    unsetenv("VESSIX_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
    // HOME also points into the temporary directory, so the fallback below does not reach the
    // user's real store.
    setenv("HOME", (root_ + "/home").c_str(), 1);
    plat::PosixPath dir;
    ASSERT_TRUE(plat::RegistryDirectory(dir));
    EXPECT_EQ(dir.Text(), root_ + "/xdg/vessix/registry");

    // A relative path would depend on the current directory, so the lookup goes on to .config
    // under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    ASSERT_TRUE(plat::RegistryDirectory(dir));
    EXPECT_EQ(dir.Text(), root_ + "/home/.config/vessix/registry");

    unsetenv("XDG_CONFIG_HOME");
    RegKey key = Create(u"K");
    ASSERT_EQ(plat::RegSetDword(key, u"v", 1), 0u);
    // None of these directories existed before, so the write had to create the whole chain, with
    // the last one open to the owner alone.
    EXPECT_EQ(ModeOf(root_ + "/home/.config/vessix/registry"), 0700u);
    EXPECT_EQ(ModeOf(root_ + "/home/.config/vessix/registry/HKCU.reg"), 0600u);

    // The explicit setting is taken as it is, with no further folders appended, and loses its
    // trailing slashes.
    setenv("VESSIX_REGISTRY_DIR", (dir_ + "//").c_str(), 1);
    ASSERT_TRUE(plat::RegistryDirectory(dir));
    EXPECT_EQ(dir.Text(), dir_);
}

} // namespace registry_test
