// Placeholder creation for add, revert and added requests on a temporary
// workspace: the placeholder's size, sync and pin state, resident bytes,
// identity attributes, read-only state and modification time after each.

#include "app/provider/vessixprovider.h"

#include <fcntl.h>
#include <cwctype>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/provider/createplaceholder.h"
#include "app/provider/utilities.h"
#include "platform/cloudfiles.h"
#include "platform/ea.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "providerfixture.h"

namespace createplaceholdertest {

using providertest::ProviderWorld;
using Fields = VessixProvider::RequestFields;

// What a file looks like after a request.
struct Observed {
    // The defaults describe a file that does not exist. The -1 values matter: resident stays -1
    // for an ordinary file, which tells it apart from a placeholder with 0 bytes on disk.
    bool exists = false;
    bool placeholder = false;
    int64_t size = -1;
    bool inSync = false;
    uint32_t pin = 0;
    int64_t resident = -1;
    std::set<std::string> attributes;  // "NAME=value"
    bool readOnly = false;
    int64_t mtime = 0;
};

// The members shared by the requests here. Type, writable, time and noclobber are left out on
// purpose of contrast: a test adds the one it is about, and a request without them leaves that
// aspect alone.
Fields BaseFields()
{
    return {{"client", "ws1"},       {"depotFile", "//depot/a.txt"}, {"devEdoz", "add"}, {"digest", "D1"},
            {"fileSize", "12"},      {"port", "ssl:1666"},           {"rev", "3"},       {"user", "ann"}};
}

// Builds the attribute set a request should leave behind, one attribute for each member. The name
// is upper-cased behind the prefix and the value is untouched: rev with value 3 gives
// USER.ZQ.REV=3, and depotFile gives USER.ZQ.DEPOTFILE with its path in the original case.
std::set<std::string> AttributesOf(const Fields &fields)
{
    std::set<std::string> out;
    for (const auto &[name, value] : fields) {
        std::string upper = "USER.ZQ." + name;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.insert(upper + "=" + value);
    }
    return out;
}

// Runs requests against real files in a temporary folder. Drive X: is mapped to that folder, so
// Win and Posix give two names for one file: requests use the first, while preparation and checks
// mostly use the second.
class CreatePlaceholderTest : public ProviderWorld {
protected:
    void SetUp() override
    {
        ProviderWorld::SetUp();
        // The drive has to be mapped before the provider is made and before a Windows path is
        // used, or X:\ws would not lead to the temporary folder.
        env_.Set("VESSIX_DRIVE_X", base_);
        ASSERT_EQ(mkdir((base_ + "/ws").c_str(), 0755), 0);
        provider_ = std::make_unique<VessixProvider>(u"X:\\ws", u"ws1", nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The provider is let go before its folder is changed and removed.
        provider_.reset();
        // Read-only files and folders must not stop the clean-up.
        std::string cmd = "chmod -R u+w '" + base_ + "' 2>/dev/null";
        (void)!system(cmd.c_str());
        ProviderWorld::TearDown();
    }

public:
    // The helpers are public because the steps in the scenario table are lambdas outside the
    // class, which call them through a reference.
    std::string Posix(const std::string &relative) { return base_ + "/ws/" + relative; }
    // Turns a/b into X:\ws\a\b. Each char becomes one UTF-16 unit, so names are expected to be
    // ASCII.
    std::u16string Win(const std::string &relative)
    {
        std::u16string out = u"X:\\ws\\";
        for (char c : relative)
            out += c == '/' ? u'\\' : static_cast<char16_t>(c);
        return out;
    }
    // The write bits are taken away only after the content is written. The mode given to open
    // applies to a new file only; one that exists keeps its mode and loses its content.
    void WriteFile(const std::string &relative, const std::string &content, bool readOnly = false)
    {
        std::string p = Posix(relative);
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        if (readOnly)
            chmod(p.c_str(), 0444);
    }
    // Sends one request through the provider. The kinds revert and added each set their own flag,
    // and any other text, add included, sets neither. The fields come in by value, so the caller's
    // copy is still whole afterwards for the comparison of attributes.
    bool Run(const std::string &relative, const std::string &kind, int64_t size, Fields fields,
             std::string *error = nullptr)
    {
        std::string text;
        bool ok = provider_->CreatePlaceholder(text, Win(relative), size, std::move(fields), kind == "revert",
                                               kind == "added");
        if (error)
            *error = text;
        return ok;
    }
    // Collects the state in three steps: size, mode and time from stat, the placeholder state
    // through a handle, and the extended attributes by path. A step that fails leaves its
    // defaults, so an ordinary file still reports its size while placeholder stays false.
    Observed Observe(const std::string &relative)
    {
        Observed o;
        struct stat st;
        std::string p = Posix(relative);
        if (stat(p.c_str(), &st) != 0)
            return o;
        o.exists = true;
        o.size = st.st_size;
        // Looks at the owner's write bit alone.
        o.readOnly = !(st.st_mode & 0200);
        o.mtime = st.st_mtime;
        // Backup semantics are what allows a folder to be opened, and the folder tests pass
        // folders to this method.
        plat::FileHandle h = plat::CreateFile(plat::WinPath(Win(relative)), plat::FILE_READ_ATTRIBUTES,
                                              plat::FILE_SHARE_READ, plat::OPEN_EXISTING,
                                              plat::FILE_FLAG_BACKUP_SEMANTICS);
        if (h) {
            // Made of 64-bit elements so that the structure laid over it is aligned: 1024 of them
            // give the 8192 bytes named in the call. The size leaves room for the identity that
            // follows the fixed part.
            std::vector<uint64_t> buffer(8192 / 8, 0);
            if (!plat::Failed(plat::CfGetPlaceholderInfo(h, plat::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                                                         8192, nullptr))) {
                auto *info = reinterpret_cast<plat::CfPlaceholderStandardInfo *>(buffer.data());
                o.placeholder = true;
                // Both must hold: the file is marked in sync and it has no locally modified bytes.
                o.inSync = info->inSyncState == plat::CF_IN_SYNC_STATE_IN_SYNC && info->modifiedDataSize == 0;
                o.pin = info->pinState;
                o.resident = info->onDiskDataSize;
            }
            plat::CloseHandle(h);
        }
        // All attributes found are kept, not only those with the request prefix, so a foreign or
        // stale one makes a comparison with AttributesOf fail.
        std::vector<plat::EaEntry> entries;
        if (plat::GetEaList(plat::WinPath(Win(relative)), entries))
            for (auto &e : entries)
                o.attributes.insert(e.name + "=" + e.value);
        return o;
    }
    // Pins a file that is already a placeholder. A failed ASSERT leaves only this helper, so a
    // scenario that uses it relies on the HasFatalFailure check in the test body.
    void Pin(const std::string &relative)
    {
        plat::FileHandle h = plat::CreateFile(plat::WinPath(Win(relative)), plat::FILE_READ_ATTRIBUTES, 0,
                                              plat::OPEN_EXISTING, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_FALSE(plat::Failed(plat::CfSetPinState(h, plat::CF_PIN_STATE_PINNED, plat::CF_SET_PIN_FLAG_NONE)));
        plat::CloseHandle(h);
    }

    std::unique_ptr<VessixProvider> provider_;
};

// One request after a prepared state, and what the file must look like.
struct Scenario {
    // One row of the table. The steps run in the order before, adjust, request, check. The error
    // part is used only for a refusal and the expected state only for a success, so each row fills
    // one of them and leaves the other empty.
    const char *name;
    std::function<void(CreatePlaceholderTest &)> before;  // may be empty
    const char *kind;                                     // "add", "revert" or "added"
    // Passed beside the fields and independent of the fileSize member, which stays 12 unless a row
    // changes it.
    int64_t declaredSize;
    std::function<void(Fields &)> adjust;                 // may be empty
    bool succeeds;
    const char *errorPart;  // in the error text when it fails
    Observed expected;      // checked when it succeeds; attributes empty: those of the request
};

// Makes googletest print the row's name in a failure instead of a dump of its bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Describes a placeholder that exists and is in sync. Expect(12, 0) means 12 bytes long with
// nothing on disk, and Expect(10, 10) means fully present. A time of 0 means that the modification
// time is not checked.
Observed Expect(int64_t size, int64_t resident, uint32_t pin = plat::CF_PIN_STATE_UNSPECIFIED, bool readOnly = false,
                int64_t mtime = 0)
{
    Observed o;
    o.exists = o.placeholder = o.inSync = true;
    o.size = size;
    o.resident = resident;
    o.pin = pin;
    o.readOnly = readOnly;
    o.mtime = mtime;
    return o;
}

// Each row works on a.txt. Rows that prepare a file write ten bytes while the request declares 12,
// which keeps the outcomes apart: a request that drops the content leaves size 12 with 0 resident,
// and one that keeps it leaves 10 and 10. Rows without a prepared file start from nothing.
const Scenario kScenarios[] = {
    {"AddCreatesDehydratedPlaceholder", nullptr, "add", 12, nullptr, true, "", Expect(12, 0)},
    {"AddAppliesTime", nullptr, "add", 12, [](Fields &f) { f["time"] = "1700000000"; }, true, "",
     Expect(12, 0, 0, false, 1700000000)},
    {"AddWritableFalseMakesReadOnly", nullptr, "add", 12, [](Fields &f) { f["writable"] = "false"; }, true, "",
     Expect(12, 0, 0, true)},
    {"AddRefusesWritableFileWithNoclobber", [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789"); },
     "add", 12, [](Fields &f) { f["noclobber"] = "true"; }, false,
     "to placeholder. Clobber is disabled for this client.", {}},
    {"AddConvertsWritableFileWhenNoclobberFalse",
     [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789"); }, "add", 12,
     [](Fields &f) { f["noclobber"] = "false"; }, true, "", Expect(12, 0)},
    {"AddConvertsReadOnlyFileDespiteNoclobber",
     [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789", true); }, "add", 12,
     [](Fields &f) { f["noclobber"] = "true"; }, true, "", Expect(12, 0, 0, true)},
    {"RevertConvertsWritableFileDespiteNoclobber",
     [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789"); }, "revert", 12,
     [](Fields &f) { f["noclobber"] = "true"; }, true, "", Expect(12, 0)},
    {"AddedKeepsContentAndClampsSize", [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789"); },
     "added", 12, nullptr, true, "", Expect(10, 10)},
    {"AddWithoutNoclobberDehydratesToDeclaredSize",
     [](CreatePlaceholderTest &t) { t.WriteFile("a.txt", "0123456789"); }, "add", 12, nullptr, true, "",
     Expect(12, 0)},
    {"AddDehydratesPinnedPlaceholderAndKeepsPin",
     [](CreatePlaceholderTest &t) {
         // An added request keeps the ten bytes on disk, and the pin follows. The add under test
         // must still drop them and leave the pin in place.
         t.WriteFile("a.txt", "0123456789");
         ASSERT_TRUE(t.Run("a.txt", "added", 10, BaseFields()));
         t.Pin("a.txt");
     },
     "add", 12, nullptr, true, "", Expect(12, 0, plat::CF_PIN_STATE_PINNED)},
    {"AddedUpdatesPinnedPlaceholderWithoutDehydrating",
     [](CreatePlaceholderTest &t) {
         // The same preparation, but another added request follows. It declares 12 bytes, yet the
         // file stays at its real ten with the content on disk.
         t.WriteFile("a.txt", "0123456789");
         ASSERT_TRUE(t.Run("a.txt", "added", 10, BaseFields()));
         t.Pin("a.txt");
     },
     "added", 12, nullptr, true, "", Expect(10, 10, plat::CF_PIN_STATE_PINNED)},
    // A writable placeholder that a later sync makes read-only takes the new
    // revision's attributes with the new mode.
    {"AddMakesAWritablePlaceholderReadOnly",
     [](CreatePlaceholderTest &t) {
         // Starts from a writable placeholder of 10 bytes at revision 3, so size, mode and
         // revision all have to change in the request under test.
         Fields f = BaseFields();
         f["writable"] = "true";
         ASSERT_TRUE(t.Run("a.txt", "add", 10, f));
     },
     "add", 12,
     [](Fields &f) {
         f["writable"] = "false";
         f["rev"] = "2";
     },
     true, "", Expect(12, 0, 0, true)},
    {"MissingRevReportedBeforeDigest", nullptr, "add", 12,
     [](Fields &f) {
         // Both members are missing and the error must name rev, which fixes the order in which
         // they are checked.
         f.erase("rev");
         f.erase("digest");
     },
     false, "Missing attribute 'rev' for path: '\\\\?\\X:\\ws\\a.txt'", {}},
    {"FolderAtFilePathCannotBeOpened", [](CreatePlaceholderTest &t) { mkdir(t.Posix("a.txt").c_str(), 0755); },
     "add", 12, nullptr, false, "Failed to open '\\\\?\\X:\\ws\\a.txt' to convert file to placeholder.", {}},
    {"AttributeWriteFailureFailsRequest", nullptr, "add", 12,
     [](Fields &f) { f["big"] = std::string(4600, 'b'); }, false,
     "Error setting extended attributes 'USER.ZQ.BIG=", {}},
    {"ControlCharacterInMemberNameRefused", nullptr, "add", 12, [](Fields &f) { f[std::string("a\x01")] = "x"; },
     false, "Request member 'a?' cannot be stored", {}},
    {"OverlongMemberNameRefused", nullptr, "add", 12, [](Fields &f) { f[std::string(248, 'n')] = "x"; }, false,
     "its name is too long for an extended attribute", {}},
};

// Joins the workspace fixture with the table row, so each row gets a fresh workspace and provider.
class ScenarioTest : public CreatePlaceholderTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ScenarioTest, LeavesTheFileAsExpected)
{
    const Scenario &s = GetParam();
    if (s.before)
        s.before(*this);
    // A failed ASSERT inside the preparation ends only the lambda, not this test. Without this
    // check the request would run on a half-prepared file and report misleading failures.
    if (HasFatalFailure())
        return;
    // Taken after the preparation, as the state a refused request must leave behind.
    const Observed before = Observe("a.txt");
    Fields fields = BaseFields();
    if (s.adjust)
        s.adjust(fields);
    std::string error;
    bool ok = Run("a.txt", s.kind, s.declaredSize, fields, &error);
    ASSERT_EQ(ok, s.succeeds) << error;
    Observed after = Observe("a.txt");
    if (!s.succeeds) {
        // The error text is compared in part, since the rest can hold paths or values that do not
        // matter to the row.
        EXPECT_NE(error.find(s.errorPart), std::string::npos) << error;
        // Nothing of the request reached the file.
        EXPECT_EQ(after.exists, before.exists);
        EXPECT_EQ(after.placeholder, before.placeholder);
        EXPECT_EQ(after.resident, before.resident);
        EXPECT_EQ(after.attributes, before.attributes);
        return;
    }
    EXPECT_TRUE(error.empty()) << error;
    const Observed &want = s.expected;
    EXPECT_TRUE(after.placeholder);
    EXPECT_EQ(after.size, want.size);
    EXPECT_EQ(after.inSync, want.inSync);
    EXPECT_EQ(after.pin, want.pin);
    EXPECT_EQ(after.resident, want.resident);
    EXPECT_EQ(after.readOnly, want.readOnly);
    // Zero stands for no expectation, as most rows say nothing about the time.
    if (want.mtime) {
        EXPECT_EQ(after.mtime, want.mtime);
    }
    // The sets must be equal, so an attribute left from the preparation counts as a failure just
    // like a missing one. The set is built from the adjusted fields, so a changed rev is expected
    // with its new value.
    EXPECT_EQ(after.attributes, AttributesOf(fields));
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Requests, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

TEST_F(CreatePlaceholderTest, FailedAttributeWritePutsTheRevisionBack)
{
    WriteFile("a.txt", "0123456789");
    ASSERT_TRUE(Run("a.txt", "added", 10, BaseFields()));
    Fields big = BaseFields();
    big["rev"] = "4";
    // Long enough to make the attribute write fail, but not refused by the earlier check of member
    // values. The request therefore gets as far as writing to the file, and the provider has to
    // undo what it began.
    big["big"] = std::string(4600, 'b');
    std::string error;
    ASSERT_FALSE(Run("a.txt", "add", 12, big, &error));
    EXPECT_NE(error.find("Error setting extended attributes"), std::string::npos);
    // The old identity stays whole, revision included, so the file can hydrate.
    EXPECT_EQ(Observe("a.txt").attributes, AttributesOf(BaseFields()));
    // The failure is also logged, and only once, although the old attributes are put back after
    // it.
    EXPECT_EQ(LinesWith("Error setting extended attributes").size(), 1u);
}

TEST_F(CreatePlaceholderTest, LaterRequestReplacesTheAttributeSet)
{
    Fields first = BaseFields();
    // Charset and writable are in the first request and not in the second, so they must be gone at
    // the end and not merged with the new set.
    first["charset"] = "utf8";
    first["writable"] = "false";
    ASSERT_TRUE(Run("a.txt", "add", 12, first));
    // An attribute that belongs to no request. Observe would list it, so the comparison below also
    // requires that the replacement removed it.
    ASSERT_TRUE(plat::SetEaList(plat::WinPath(Win("a.txt")), {{0, "OTHER.PROGRAM", "kept?"}}));
    chmod(Posix("a.txt").c_str(), 0444);
    Fields second = BaseFields();
    second["rev"] = "4";
    ASSERT_TRUE(Run("a.txt", "revert", 12, second));
    Observed o = Observe("a.txt");
    EXPECT_EQ(o.attributes, AttributesOf(second));
    // Without a writable member the read-only state stays as it was.
    EXPECT_TRUE(o.readOnly);
}

// A new placeholder gets the mode the client library creates the same file
// with: owner only, executable for the executable types, without the write
// bits when read-only.
TEST_F(CreatePlaceholderTest, NewPlaceholderModeFollowsTheType)
{
    // Read permission gives 0400, writable adds 0200 and an executable type adds 0100, so xtext
    // that is not writable becomes 0500. The type counts as executable with an x before the base
    // type, as in xbinary and kxtext, or after the plus sign; text+k does not.
    const struct {
        const char *type;
        const char *writable;
        mode_t mode;
    } rows[] = {
        {"text", "true", 0600},     {"text", "false", 0400},  {"xtext", "false", 0500}, {"text+x", "true", 0700},
        {"xbinary", "false", 0500}, {"kxtext", "true", 0700}, {"text+k", "false", 0400}, {"utf16", "false", 0400},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.type) + " writable " + row.writable);
        Fields fields = BaseFields();
        fields["type"] = row.type;
        fields["writable"] = row.writable;
        // A new name for each row, because the mode under test is the one given at creation and an
        // existing file follows other rules.
        const std::string name = "m" + std::to_string(n++);
        ASSERT_TRUE(Run(name, "add", 12, fields));
        struct stat st;
        ASSERT_EQ(stat(Posix(name).c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits, so group and others
        // must have none.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
    }
}

// A file that is there already takes the execute rights of the request's
// type, whether it is a placeholder updated or an ordinary file converted; a
// file added locally and a request without a type keep the file's own.
TEST_F(CreatePlaceholderTest, ExistingFileModeFollowsTheType)
{
    // Each row gives the mode before and after. Updating from 0500 with type text and writable
    // false gives 0400: the execute right goes and the read-only state stays. The last two rows
    // are the exceptions in which the execute right survives, though the type is text or absent.
    const struct {
        const char *name;
        bool placeholder;  // made by an earlier add (else an ordinary file)
        mode_t before;
        const char *kind;
        const char *type;  // null: no type member
        const char *writable;
        mode_t after;
    } rows[] = {
        {"update text to xbinary", true, 0600, "add", "xbinary", "true", 0700},
        {"update xtext to text", true, 0500, "add", "text", "false", 0400},
        {"update text+x to binary", true, 0700, "revert", "binary", "true", 0600},
        {"update read-only text to writable xtext", true, 0400, "add", "xtext", "true", 0700},
        {"convert text to text+x", false, 0400, "add", "text+x", "false", 0500},
        {"convert xbinary to binary", false, 0700, "add", "binary", "true", 0600},
        {"added keeps its rights", false, 0700, "added", "text", "true", 0700},
        {"no type keeps its rights", true, 0700, "add", nullptr, "true", 0700},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "e" + std::to_string(n++);
        if (row.placeholder) {
            // The first add is the same for each row. The starting mode of the row does not come
            // from it but from the chmod that follows.
            Fields first = BaseFields();
            first["type"] = "text";
            first["writable"] = "true";
            ASSERT_TRUE(Run(name, "add", 12, first));
        } else {
            // The text is exactly 12 bytes long, the size the request declares, so size plays no
            // part in an ordinary file's conversion.
            WriteFile(name, "twelve bytes");
        }
        // Sets the exact starting mode, whatever the creation and the umask gave.
        ASSERT_EQ(chmod(Posix(name).c_str(), row.before), 0);
        Fields fields = BaseFields();
        if (row.type)
            fields["type"] = row.type;
        // The writable member is always sent, so these rows show the effect of the type and not
        // that of a missing writable member.
        fields["writable"] = row.writable;
        std::string error;
        ASSERT_TRUE(Run(name, row.kind, 12, fields, &error)) << error;
        struct stat st;
        ASSERT_EQ(stat(Posix(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after);
        EXPECT_TRUE(Observe(name).placeholder);
    }
}

// A symbolic link is never made a placeholder: the request is refused and
// nothing is made, not even a folder on the way.
TEST_F(CreatePlaceholderTest, SymlinkAddsAreRefused)
{
    Fields fields = BaseFields();
    fields["type"] = "symlink";
    std::string error;
    // The folder links does not exist yet. A refusal that came after the folders were made would
    // leave it behind, which the lstat below would find.
    ASSERT_FALSE(Run("links/l", "add", 12, fields, &error));
    EXPECT_NE(error.find("it is a symbolic link (type symlink)"), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(lstat(Posix("links").c_str(), &st), 0);
}

TEST_F(CreatePlaceholderTest, FoldersAreMadePlaceholdersFromTheRootDown)
{
    ASSERT_EQ(mkdir(Posix("a").c_str(), 0755), 0);  // an ordinary folder, converted
    // Only a exists. The request has to convert it and make b and c below it, each a placeholder,
    // before it can make the file.
    ASSERT_TRUE(Run("a/b/c/f.txt", "add", 5, BaseFields()));
    for (const char *folder : {"a", "a/b", "a/b/c"}) {
        Observed o = Observe(folder);
        EXPECT_TRUE(o.placeholder) << folder;
        EXPECT_TRUE(o.inSync) << folder;
        // Builds the form in which the provider remembers folders: long path prefix, all lower
        // case. The first six characters, X:\ws\, are cut off and replaced, so a/b becomes
        // \\?\x:\ws\a\b.
        std::u16string key = u"\\\\?\\x:\\ws\\" + Win(folder).substr(6);
        for (char16_t &c : key)
            c = static_cast<char16_t>(std::towlower(c));
        EXPECT_TRUE(provider_->IsKnownFolder(key)) << folder;
    }
    EXPECT_EQ(Observe("a/b/c/f.txt").size, 5);
    // A second file in a folder that is already known and already a placeholder, which must work
    // as well as the first.
    ASSERT_TRUE(Run("a/b/g.txt", "add", 5, BaseFields()));
    EXPECT_TRUE(Observe("a/b/g.txt").placeholder);
}

TEST_F(CreatePlaceholderTest, FileStandingWhereAFolderIsNeeded)
{
    // The ordinary file a stands where the request needs a folder. The request is refused with the
    // path of the file in its way, not that of the requested file.
    WriteFile("a", "x");
    std::string error;
    ASSERT_FALSE(Run("a/f.txt", "add", 5, BaseFields(), &error));
    EXPECT_EQ(error, "File exists where we need to create folder: \\\\?\\X:\\ws\\a");
}

TEST_F(CreatePlaceholderTest, InvalidCharactersAreRefusedWithBothTexts)
{
    std::string error;
    // One refusal gives two texts: the caller gets the long one in the style of a failed open, and
    // the log gets its own wording, checked on the line after.
    ASSERT_FALSE(Run("a?b.txt", "add", 5, BaseFields(), &error));
    EXPECT_EQ(error, "open: \\\\?\\X:\\ws\\a?b.txt: The filename, directory name, or volume label syntax is "
                     "incorrect. (filename 'a?b.txt' contains invalid character '?')");
    EXPECT_EQ(LinesWith("contains a character invalid on Windows ('?')").size(), 1u);
    // Here the bad character is in a folder name. It cannot be printed, so it is reported as a
    // number, and the folder must not have been made.
    ASSERT_FALSE(Run(std::string("d\x01/x.txt"), "add", 5, BaseFields(), &error));
    EXPECT_NE(error.find("filename 'd\x01' contains invalid character 0x01"), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(stat(Posix("d\x01").c_str(), &st), 0);
}

TEST_F(CreatePlaceholderTest, NameRefusalTouchesNoFolder)
{
    Fields fields = BaseFields();
    // The path is fine and only the member name is bad. Names are checked before any folder is
    // made, so the folder new must not exist afterwards.
    fields[std::string("bad\nname")] = "x";
    ASSERT_FALSE(Run("new/f.txt", "add", 5, fields));
    struct stat st;
    EXPECT_NE(stat(Posix("new").c_str(), &st), 0);
}

// An identity longer than the first information buffer (498 UTF-16 units and
// more) still marks the file as a placeholder: a pinned, resident one is
// dehydrated as an update, not taken for an ordinary file.
TEST_F(CreatePlaceholderTest, LongIdentityStillRecognisedAsPlaceholder)
{
    // Four folders of 120 characters with their slashes make 484, and the file name of 40 brings
    // the total to 524, above the 498 needed. Each component stays well below the usual limit of
    // 255 for one name.
    std::string relative;
    for (int i = 0; i < 4; ++i)
        relative += std::string(120, static_cast<char>('p' + i)) + "/";
    relative += std::string(40, 'f');
    ASSERT_GE(relative.size(), 498u);
    std::string folders = Posix("");
    // The folders are made one at a time from the top, since WriteFile creates only the file
    // itself.
    for (int i = 0; i < 4; ++i) {
        folders += std::string(120, static_cast<char>('p' + i)) + "/";
        ASSERT_EQ(mkdir(folders.c_str(), 0755), 0);
    }
    WriteFile(relative, "0123456789");
    ASSERT_TRUE(Run(relative, "added", 10, BaseFields()));
    Pin(relative);
    // If the file were not recognised as a placeholder, the request would take the path for
    // ordinary files. No bytes on disk, size 12 and the pin still set show that it was updated.
    ASSERT_TRUE(Run(relative, "add", 12, BaseFields()));
    Observed o = Observe(relative);
    EXPECT_EQ(o.resident, 0);
    EXPECT_EQ(o.size, 12);
    EXPECT_EQ(o.pin, plat::CF_PIN_STATE_PINNED);
}

// The component and the character matter only when the path is invalid; for a valid path they are
// not compared.
struct InvalidCase {
    const char *name;
    std::u16string path;
    bool invalid;
    std::u16string component;
    char16_t character;
};

TEST(FindInvalidNameCharacter, ReportsTheFirstCharacterAndItsComponent)
{
    const InvalidCase cases[] = {
        {"plain", u"C:\\a\\b.txt", false, u"", 0},
        {"long form", u"\\\\?\\C:\\a\\b.txt", false, u"", 0},
        {"question", u"C:\\a\\b?c\\d", true, u"b?c", u'?'},
        {"colon later", u"C:\\a:b", true, u"a:b", u':'},
        {"control", u"C:/x/\x01y", true, u"\x01y", u'\x01'},
        {"pipe at end", u"\\\\?\\C:\\q|", true, u"q|", u'|'},
        {"relative", u"a<b/c", true, u"a<b", u'<'},
    };
    for (const auto &c : cases) {
        std::u16string component;
        // Declared anew for each case, so a value left by the case before cannot pass for a
        // result.
        char16_t character = 0;
        EXPECT_EQ(Utilities::FindInvalidNameCharacter(c.path, component, character), c.invalid) << c.name;
        if (c.invalid) {
            EXPECT_EQ(component, c.component) << c.name;
            EXPECT_EQ(character, c.character) << c.name;
        }
    }
}

// Validation alone, before anything on disk is looked at: each request is
// refused with its own error text, or let through.
struct ValidationCase {
    const char *name;
    std::u16string path;
    std::function<void(Fields &)> change;
    // Compared with the beginning of the error text only, so a case need not repeat the whole
    // message.
    const char *errorStart;  // null: the request is valid
};

// Needs no fixture or workspace, because Validate judges the request by its path and members
// alone. Each case changes one thing in an otherwise valid request, so the error text shows which
// check refused it.
TEST(CreatePlaceholderValidate, RefusesEachKindOfBadRequestByItsText)
{
    const std::u16string root = u"C:\\ws";
    // The value that is too long is one character over the limit, the smallest length that must
    // fail. The root itself is refused too: a placeholder must lie below it.
    const std::vector<ValidationCase> cases = {
        {"valid", u"C:\\ws\\dir\\a.txt", [](Fields &) {}, nullptr},
        {"invalid character", u"C:\\ws\\a?b.txt", [](Fields &) {}, "open: C:\\ws\\a?b.txt: The filename"},
        {"member name too long", u"C:\\ws\\a.txt", [](Fields &f) { f[std::string(250, 'm')] = "x"; },
         "Request member '"},
        {"member name with a control character", u"C:\\ws\\a.txt", [](Fields &f) { f["bad\x01name"] = "x"; },
         "Request member 'bad?name' cannot be stored"},
        {"member value too long", u"C:\\ws\\a.txt",
         [](Fields &f) { f["big"] = std::string(plat::MaxEaValueLength + 1, 'v'); },
         "Request member 'big' cannot be stored"},
        {"symbolic link", u"C:\\ws\\a.txt", [](Fields &f) { f["type"] = "symlink+k"; },
         "Cannot create placeholder for 'C:\\ws\\a.txt': it is a symbolic link (type symlink+k)"},
        {"outside the root", u"C:\\other\\a.txt", [](Fields &) {},
         "Cannot create placeholder for 'C:\\other\\a.txt': it is not inside the workspace root 'C:\\ws'"},
        {"the root itself", u"C:\\ws", [](Fields &) {}, "Cannot create placeholder for 'C:\\ws'"},
    };
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fields fields = BaseFields();
        c.change(fields);
        // Both flags are false, which makes this a plain add. The request is built after the
        // change, so it carries the altered members.
        const create_placeholder::Request request(c.path, fields, 12, false, false);
        std::string errorText;
        const bool valid = create_placeholder::Validate(request, root, errorText);
        if (!c.errorStart) {
            EXPECT_TRUE(valid);
            // A valid request must also leave the error text empty, not just return true.
            EXPECT_EQ(errorText, "");
        } else {
            EXPECT_FALSE(valid);
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the text begins with the expected words.
            EXPECT_EQ(errorText.rfind(c.errorStart, 0), 0u) << errorText;
        }
    }
}

}  // namespace createplaceholdertest
