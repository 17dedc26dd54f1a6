// Symbolic links through the file classes: the link's target as content.

#include "lib/sys/fileiosymlink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/support/error.h"
#include "systesthelp.h"

namespace fileiosymlink_test {

class SymlinkTest : public systest::SysTest {
protected:
    std::string P(const std::string &rel) const { return root_ + "/" + rel; }
    // The object comes back with its path set but unopened, so each test picks the open mode
    // itself.
    std::unique_ptr<FileSys> Link(const std::string &rel)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_SYMLINK));
        f->SetPath(StrPtr(P(rel).c_str()));
        return f;
    }
    // The target on disk, or "" when rel is no link.
    std::string Target(const std::string &rel) const
    {
        char buffer[4096];
        ssize_t n = readlink(P(rel).c_str(), buffer, sizeof buffer);
        // readlink adds no terminating NUL, so the text is built from the returned count. A
        // negative return, for a missing name or a plain file, becomes "".
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }
    static std::string Message(const Error &e)
    {
        StrBuf text;
        e.Fmt(&text);
        return std::string(text.Text(), text.Length());
    }
};

TEST_F(SymlinkTest, TheFactoryMakesALinkObject)
{
    ASSERT_TRUE(FileSys::SymlinksWork());
    EXPECT_NE(dynamic_cast<FileIOSymlink *>(Link("l").get()), nullptr);
}

TEST_F(SymlinkTest, ReadingGivesTheTargetAndANewlineInPieces)
{
    ASSERT_EQ(symlink("target.txt", P("l").c_str()), 0);
    auto f = Link("l");
    Error e;
    f->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test()) << Message(e);
    std::string all;
    char buffer[4];
    int reads = 0;
    // The content is the 10 bytes of "target.txt" plus a newline. A 4-byte buffer therefore takes
    // it as 4, 4 and 3 bytes, and the 0 from a fourth call ends the loop.
    while (int n = f->Read(buffer, sizeof buffer, &e)) {
        all.append(buffer, static_cast<size_t>(n));
        ++reads;
    }
    EXPECT_EQ(all, "target.txt\n");
    EXPECT_EQ(reads, 3);
    f->Close(&e);
    EXPECT_EQ(Target("l"), "target.txt");
}

TEST_F(SymlinkTest, WritingMakesTheLinkAtTheClose)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one piece with newline", {"dest\n"}},
        {"two pieces", {"de", "st"}},
        {"text after the newline is dropped", {"de", "st\nrest"}},
    };
    int i = 0;
    for (const Case &c : cases) {
        // Each case needs a name of its own, because symlink fails when the name already exists.
        const std::string name = "l" + std::to_string(i++);
        auto f = Link(name);
        Error e;
        f->Open(FOM_WRITE, &e);
        for (const std::string &piece : c.pieces)
            f->Write(piece.data(), static_cast<int>(piece.size()), &e);
        // Until Close nothing may be on disk, however many pieces have been written.
        EXPECT_EQ(Target(name), "") << c.what;
        f->Close(&e);
        EXPECT_FALSE(e.Test()) << c.what << ": " << Message(e);
        EXPECT_EQ(Target(name), "dest") << c.what;
    }
}

TEST_F(SymlinkTest, OnlyAWriteOpenMakesALink)
{
    for (FileOpenMode mode : {FOM_RW, FOM_UWRITE}) {
        auto f = Link("l");
        Error e;
        f->Open(mode, &e);
        f->Write("dest", 4, &e);
        f->Close(&e);
        EXPECT_FALSE(e.Test());
        // The target "dest" does not exist, so stat would fail even if a link had been made. lstat
        // looks at the link itself and would find it.
        struct stat st;
        EXPECT_NE(lstat(P("l").c_str(), &st), 0) << mode;
    }
}

TEST_F(SymlinkTest, AnErrorAlreadySetMakesNoLink)
{
    auto f = Link("l");
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("dest", 4, &e);
    // The error is set between the last write and Close, so only the Error handed to Close can
    // hold the link back.
    e.SysError("earlier", "failure");
    f->Close(&e);
    EXPECT_EQ(Target("l"), "");
}

TEST_F(SymlinkTest, ReadingAPlainFileFails)
{
    std::ofstream(P("plain")) << "not a link";
    auto f = Link("plain");
    Error e;
    f->Open(FOM_READ, &e);
    ASSERT_TRUE(e.Test());
    // rfind with position 0 can match only at the start, which makes this a prefix check. The
    // system's own wording after the last colon is left open.
    EXPECT_EQ(Message(e).rfind("readlink: " + P("plain") + ": ", 0), 0u) << Message(e);
    char buffer[8];
    EXPECT_EQ(f->Read(buffer, sizeof buffer, &e), 0);
}

TEST_F(SymlinkTest, ALinkThatCannotBeMadeIsReported)
{
    // A plain file already holds the name, which makes the symlink call in Close fail.
    std::ofstream(P("taken")) << "x";
    auto f = Link("taken");
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("dest", 4, &e);
    f->Close(&e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Message(e).rfind("symlink: " + P("taken") + ": ", 0), 0u) << Message(e);
}

TEST_F(SymlinkTest, DestroyingAnObjectOpenForWritingStillMakesTheLink)
{
    {
        auto f = Link("l");
        // Locals are destroyed in reverse order, so this Error is gone before f is. The link is
        // made by the destructor of f, which has no caller's Error to report into.
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("dest\n", 5, &e);
    }
    EXPECT_EQ(Target("l"), "dest");
}

TEST_F(SymlinkTest, StatAndUnlinkWorkOnTheLinkItself)
{
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    std::ofstream(P("dir/file")) << "kept";
    // A relative target is resolved from the directory that holds the link, so this one reaches
    // the file made above.
    ASSERT_EQ(symlink("dir/file", P("l").c_str()), 0);
    auto f = Link("l");
    EXPECT_EQ(f->Stat() & (FSF_SYMLINK | FSF_EXISTS), FSF_SYMLINK | FSF_EXISTS);
    EXPECT_GT(f->StatModeTime(), 0);
    EXPECT_EQ(f->GetSize(), 0);
    Error e;
    f->Unlink(&e);
    EXPECT_FALSE(e.Test()) << Message(e);
    EXPECT_EQ(Target("l"), "");
    // The file behind the link must survive, which shows that Unlink removed the link and did not
    // follow it.
    std::ifstream in(P("dir/file"));
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");

    // A link to nothing: no time, reported as 0 rather than -1.
    ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
    EXPECT_EQ(Link("dangling")->StatModeTime(), 0);
}

} // namespace fileiosymlink_test
