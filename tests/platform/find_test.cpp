/*
 * Runs the wildcard search of the platform layer against a small real directory tree and checks
 * names, order, kinds and error codes. The fixture builds the tree afresh for each test and
 * removes it afterwards. Tests either walk a search handle (first match, further matches, close)
 * or ask for all the names in one call, and the two ways are held to the same names and failure
 * codes. Failures are read from the last-error value, so each check must come straight after the
 * call it judges.
 */
#include "platform/find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"

namespace find_test {

using plat::WinPath;

class FindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/vx-find-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
        // "sub/inner" needs the folder made just above; as it lies one level down, it also shows
        // that "*" does not descend.
        for (const char *name : {"a.txt", "B.TXT", "c.dat", "sub/inner"})
            close(open((root_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    WinPath Pattern(const std::string &last) const
    {
        // Joins with a backslash after a root that uses slashes, so the tests also cover paths
        // that mix both separators.
        return WinPath(plat::Utf8ToUtf16Lenient(root_ + "\\" + last));
    }

    // Every name a search gives, sorted, with the directory flag as a '/' suffix.
    std::vector<std::string> List(const std::string &last) const
    {
        std::vector<std::string> names;
        plat::FindData data;
        plat::FindHandle h = plat::FindFirstFile(Pattern(last), data);
        // A failed search gives an empty list, with no handle to close.
        if (!h)
            return names;
        // The first call has already filled data with a match, so it is recorded before the next
        // one is asked for.
        do {
            std::string name = plat::Utf16ToUtf8Lenient(data.name);
            if (data.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
                name += "/";
            names.push_back(name);
        } while (plat::FindNextFile(h, data));
        // Checked before FindClose, so the code is the one the ending FindNextFile left.
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_MORE_FILES);
        EXPECT_TRUE(plat::FindClose(h));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_;
};

TEST_F(FindTest, StarListsEveryEntryWithDotsAndKinds)
{
    // Byte order after the sort: '.' (0x2E) precedes '/' (0x2F), so "../" comes before "./", and
    // capitals precede small letters.
    EXPECT_EQ(List("*"), (std::vector<std::string>{"../", "./", "B.TXT", "a.txt", "c.dat", "sub/"}));
}

TEST_F(FindTest, WildcardsMatchWithoutCase)
{
    EXPECT_EQ(List("*.txt"), (std::vector<std::string>{"B.TXT", "a.txt"}));
    EXPECT_EQ(List("?.DAT"), (std::vector<std::string>{"c.dat"}));
    EXPECT_EQ(List("S*"), (std::vector<std::string>{"sub/"}));
}

TEST_F(FindTest, FailuresCarryTheirCodes)
{
    struct Case {
        std::string last;
        uint32_t code;
    } cases[] = {
        {"missing\\*", plat::ERROR_PATH_NOT_FOUND},
        {"a.txt\\*", plat::ERROR_DIRECTORY},
        {"*.none", plat::ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        plat::FindData data;
        EXPECT_EQ(plat::FindFirstFile(Pattern(c.last), data), nullptr) << c.last;
        EXPECT_EQ(plat::GetLastError(), c.code) << c.last;
        std::vector<std::u16string> names;
        // Clears the code FindFirstFile left, so the check below passes only if FindNames sets it
        // itself.
        plat::SetLastError(0);
        EXPECT_FALSE(plat::FindNames(Pattern(c.last), names)) << c.last;
        EXPECT_EQ(plat::GetLastError(), c.code) << c.last;
    }
    plat::FindData data;
    EXPECT_FALSE(plat::FindNextFile(nullptr, data));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
}

// The names alone, as the search gives them and in its order.
TEST_F(FindTest, NamesAreTheSearchsNamesInItsOrder)
{
    for (const char *last : {"*", "*.TXT", "s?b"}) {
        std::vector<std::u16string> searched;
        plat::FindData data;
        plat::FindHandle h = plat::FindFirstFile(Pattern(last), data);
        ASSERT_NE(h, nullptr) << last;
        do
            searched.push_back(data.name);
        while (plat::FindNextFile(h, data));
        plat::FindClose(h);
        // The old element must be gone afterwards: results replace the vector's content rather
        // than being appended.
        std::vector<std::u16string> names{u"stale"};
        EXPECT_TRUE(plat::FindNames(Pattern(last), names)) << last;
        EXPECT_EQ(names, searched) << last;
    }
}

// The kind of each name, from the listing alone and at the name's index:
// only a name the listing renders exactly is described.
TEST_F(FindTest, NamesComeWithTheirKinds)
{
    ASSERT_EQ(symlink("sub", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    // The byte 0xFF never occurs in UTF-8, so the name converts to "bad" plus U+FFFD (EF BF BD),
    // which no longer names the file; hence its Unknown kind.
    close(open((root_ + "/bad\xff").c_str(), O_CREAT | O_WRONLY, 0644));
    std::vector<std::u16string> names;
    // Starts with one element, so kinds left uncleared would outnumber the names.
    std::vector<plat::EntryKind> kinds{ plat::EntryKind::File };
    ASSERT_TRUE(plat::FindNames(Pattern("*"), names, &kinds));
    ASSERT_EQ(kinds.size(), names.size());
    std::map<std::string, plat::EntryKind> byName;
    for (size_t i = 0; i < names.size(); ++i)
        byName[plat::Utf16ToUtf8Lenient(names[i])] = kinds[i];
    using K = plat::EntryKind;
    EXPECT_EQ(byName, (std::map<std::string, plat::EntryKind>{ { ".", K::Directory },
                                                               { "..", K::Directory },
                                                               { "B.TXT", K::File },
                                                               { "a.txt", K::File },
                                                               { "bad\xEF\xBF\xBD", K::Unknown },
                                                               { "c.dat", K::File },
                                                               { "link", K::Link },
                                                               { "pipe", K::Unknown },
                                                               { "sub", K::Directory } }));
}

TEST_F(FindTest, LinksAreReportedNotFollowed)
{
    // The target is a directory, so a search that followed the link would describe "sub" instead
    // of a reparse point.
    ASSERT_EQ(symlink((root_ + "/sub").c_str(), (root_ + "/link").c_str()), 0);
    plat::FindData data;
    plat::FindHandle h = plat::FindFirstFile(Pattern("link"), data);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(data.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(data.reparseTag, plat::IO_REPARSE_TAG_SYMLINK);
    plat::FindClose(h);
}

} // namespace find_test
