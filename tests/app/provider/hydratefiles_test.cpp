// Download ahead of use: HydrateFiles on one placeholder, on ordinary files,
// on folder trees (hidden folders, the depth limit of 256 levels, a file the
// server cannot give) and on paths that vanished, against the test server.

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/fileinfo.h"
#include "servedworkspace.h"

namespace hydratefilestest {

using servedworkspace::ServedWorkspace;

class HydrateFilesTest : public ServedWorkspace {
protected:
    void Plain(const std::string &relative)
    {
        int fd = open((base_ + "/ws/" + relative).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "plain", 5), 5);
        close(fd);
    }
};

TEST_F(HydrateFilesTest, OnePlaceholderIsHydratedAndAnOrdinaryFileSkipped)
{
    Serve(20000, 56, false);
    AddPlaceholder(u"big.bin");
    Plain("plain.txt");
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\big.bin"), 1u);
    EXPECT_EQ(Resident(u"big.bin"), 20000);
    EXPECT_EQ(LinesWith("Hydrating file \\\\?\\X:\\ws\\big.bin").size(), 1u);
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\plain.txt"), 0u);
    EXPECT_EQ(LinesWith("HydrateFiles: skipping non-placeholder file \\\\?\\X:\\ws\\plain.txt").size(), 1u);
    // Hydrating what is resident already counts as a success and prints nothing more.
    const size_t prints = server_->Prints().size();
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\big.bin"), 1u);
    EXPECT_EQ(server_->Prints().size(), prints);
}

// Every placeholder below the folder, hidden folders included; ordinary files
// are left alone; one file the server cannot give fails alone.
TEST_F(HydrateFilesTest, FolderTreeHydratesOnlyPlaceholders)
{
    Serve(8192, 56, false);
    AddPlaceholder(u"a\\one.bin");
    AddPlaceholder(u"a\\b\\two.bin");
    AddPlaceholder(u".dot\\three.bin");
    AddPlaceholder(u"hid\\four.bin");
    ASSERT_TRUE(plat::SetFileAttributes(plat::WinPath(u"X:\\ws\\hid"), plat::FILE_ATTRIBUTE_HIDDEN));
    AddPlaceholder(u"a\\missing.bin", "//depot/missing");
    Plain("a/plain.txt");
    Plain("top.txt");
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws"), 4u);
    for (const char16_t *name : {u"a\\one.bin", u"a\\b\\two.bin", u".dot\\three.bin", u"hid\\four.bin"})
        EXPECT_EQ(Resident(name), 8192) << plat::Utf16ToUtf8Lenient(name);
    EXPECT_EQ(Resident(u"a\\missing.bin"), 0);
    auto failed = LinesWith("CfHydratePlaceholder failed for \\\\?\\X:\\ws\\a\\missing.bin (0x8007");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].severity, provider_log::kError);
    EXPECT_EQ(LinesWith("skipping non-placeholder file").size(), 2u);
    // A path ending in a separator gives the same walk, without doubled separators.
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\a\\"), 2u);
    EXPECT_EQ(LinesWith("\\\\a\\\\").size(), 0u);
}

// Selection plus 256 levels below it: the items at level 256 are not walked;
// each counts as a skipped subtree, and the summary says so once.
TEST_F(HydrateFilesTest, WalkStopsAtTheDepthLimit)
{
    Serve(4096, 56, false);
    std::u16string rel = u"top";
    for (int level = 1; level <= 254; ++level)
        rel += u"\\d";
    // The selection is "top" (depth 0); this file lies at depth 255.
    AddPlaceholder(rel + u"\\kept.bin");
    // Depth 256: a file and a folder (holding one more placeholder).
    AddPlaceholder(rel + u"\\d\\tooDeep.bin");
    AddPlaceholder(rel + u"\\d\\d\\deeper.bin");
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\top"), 1u);
    EXPECT_EQ(Resident(rel + u"\\kept.bin"), 4096);
    EXPECT_EQ(Resident(rel + u"\\d\\tooDeep.bin"), 0);
    EXPECT_EQ(Resident(rel + u"\\d\\d\\deeper.bin"), 0);
    EXPECT_EQ(LinesWith("HydrateFiles: directory nesting exceeds 256 levels, stopping at").size(), 2u);
    auto summary = LinesWith("subtree(s) under");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].text,
              "HydrateFiles: 2 subtree(s) under X:\\ws\\top were skipped at max recursion depth; the hydrated count "
              "under-reports");
    EXPECT_EQ(summary[0].severity, provider_log::kWarning);
}

TEST_F(HydrateFilesTest, VanishedPathLogsAndCountsNothing)
{
    Serve(4096, 56, false);
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\gone.bin"), 0u);
    auto lines = LinesWith("HydrateFiles: GetFileAttributes failed for \\\\?\\X:\\ws\\gone.bin (error 2)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, provider_log::kWarning);
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\gone\\file.bin"), 0u);
    EXPECT_EQ(LinesWith("HydrateFiles: GetFileAttributes failed for \\\\?\\X:\\ws\\gone\\file.bin (error ").size(), 1u);
}

// On Linux a name may hold '*'; such a placeholder cannot be told apart by
// its tag, is tried all the same and hydrates.
TEST_F(HydrateFilesTest, WildcardNameIsTriedAsAPlaceholder)
{
    Serve(4096, 56, false);
    AddPlaceholder(u"star.bin");
    ASSERT_EQ(rename((base_ + "/ws/star.bin").c_str(), (base_ + "/ws/st*r.bin").c_str()), 0);
    EXPECT_EQ(VessixProvider::HydrateFiles(u"X:\\ws\\st*r.bin"), 1u);
    EXPECT_EQ(LinesWith("HydrateFiles: failed to read reparse tag for \\\\?\\X:\\ws\\st*r.bin with error 123").size(),
              1u);
    EXPECT_EQ(Resident(u"st*r.bin"), 4096);
}

}  // namespace hydratefilestest
