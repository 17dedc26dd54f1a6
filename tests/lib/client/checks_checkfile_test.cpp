// client-CheckFile against the test server: check mode (existence, digest and
// size in server form), the digest kinds, add mode (type detection and advice
// by "xfiles"), and the refusals (links, ignored files, revert into a
// non-empty directory, types that cannot be added).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "devedoz_peers.h"
#include "filestesthelp.h"

namespace checks_checkfile_test {

using filestest::Call;
using filestest::FilesTest;
using filestest::Recorder;
using filestest::VarList;

// Drives client-CheckFile through Check, which sends the message by the inherited Serve and
// returns what reached the server as "dm-Checked"; what the client shows its user lands in the
// Recorder. Settings such as the level from Xfiles live in inherited state that lasts for the
// whole test, so they are made before the call they are meant for.
class CheckFileTest : public FilesTest {
protected:
    // One client-CheckFile with the path and confirm set; the answer the
    // server got, or an empty message when none came.
    vxtest::ReceivedMessage Check(const std::string &rel, VarList vars, Recorder &ui)
    {
        // vars is a private copy, so the caller's list stays as it was. Both inserts go to the
        // front, which makes the order path, confirm, then the case's own variables.
        vars.insert(vars.begin(), { "confirm", "dm-Checked" });
        vars.insert(vars.begin(), { "path", P(rel) });
        // Answers gathers over the whole test. Without this count, a call that was refused would
        // return the answer of the call before it.
        const size_t before = Answers("dm-Checked").size();
        Serve(Call{ "client-CheckFile", vars }, ui);
        auto answers = Answers("dm-Checked");
        // The empty message has an empty function name, which is what the refusal tests look for.
        if (answers.size() == before)
            return {};
        return answers.back();
    }
    // Replaces the whole protocol list, so settings from an earlier call do not remain.
    void Xfiles(int level) { fixture.protocol = { { "xfiles", std::to_string(level) } }; }
};

std::string Md5(const std::string &bytes)
{
    return vxtest::TestFixture::Md5Hex(bytes);
}

// --- Check mode --------------------------------------------------------------------

TEST_F(CheckFileTest, CheckModeStatusDigestAndSize)
{
    // Eight bytes, the number the "size agrees" row depends on.
    Write("a.txt", "one\ntwo\n");
    Recorder ui;
    struct Case {
        const char *label;
        const char *rel;
        VarList vars;
        const char *status;
    } cases[] = {
        { "exists", "a.txt", { { "type", "0" } }, "exists" },
        { "missing", "none.txt", { { "type", "0" } }, "missing" },
        { "same digest", "a.txt", { { "type", "0" }, { "digest", Md5("one\ntwo\n") } }, "same" },
        { "other digest", "a.txt", { { "type", "0" }, { "digest", Md5("one\n") } }, "exists" },
        // A size the server knows that differs from the file's: not read.
        { "size differs", "a.txt", { { "type", "0" }, { "digest", Md5("one\ntwo\n") }, { "fileSize", "3" } },
          "exists" },
        { "size agrees", "a.txt", { { "type", "0" }, { "digest", Md5("one\ntwo\n") }, { "fileSize", "8" } },
          "same" },
    };
    // One Recorder collects over all rows, so the final check on errors also shows that a missing
    // file is no error in check mode.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = Check(c.rel, c.vars, ui);
        EXPECT_EQ(answer.Get("status"), c.status);
        EXPECT_EQ(answer.Get("type"), "0");
    }
    EXPECT_TRUE(ui.errors.empty());
}

// The file has 7 bytes on disk. Dropping its two CRs leaves "a\nbb\n", 5 bytes, so the digest and
// the 5 belong to the converted text, while the 7 shows a size that was not taken from a
// conversion.
TEST_F(CheckFileTest, CheckModeSendsDigestAndSizeOfTheContentAsStored)
{
    // Local text with CR LF line ends: the server stores it with LF.
    Write("crlf.txt", "a\r\nbb\r\n");
    Recorder ui;
    auto answer = Check("crlf.txt", { { "type", "0" }, { "sendDigest", "1" }, { "sendFileSize", "1" } }, ui);
    EXPECT_EQ(answer.Get("status"), "exists");
    EXPECT_EQ(answer.Get("digest"), Md5("a\nbb\n"));
    EXPECT_EQ(answer.Get("fileSize"), "5");

    // Without a digest the size is the size on disk.
    answer = Check("crlf.txt", { { "type", "0" }, { "sendFileSize", "1" } }, ui);
    EXPECT_EQ(answer.Get("fileSize"), "7");
    EXPECT_FALSE(answer.Has("digest"));
}

// The first call declares the right size but does not ask for one, so none comes back. The second
// declares 99 and still gets 3, which shows that the answer is measured and not an echo of the
// declared value.
TEST_F(CheckFileTest, DeclaredSizeComesBackOnlyWithSendFileSize)
{
    Write("a.txt", "abc");
    Recorder ui;
    auto answer = Check("a.txt", { { "type", "1" }, { "fileSize", "3" } }, ui);
    EXPECT_EQ(answer.Get("status"), "exists");
    EXPECT_FALSE(answer.Has("fileSize"));
    answer = Check("a.txt", { { "type", "1" }, { "fileSize", "99" }, { "sendFileSize", "1" } }, ui);
    EXPECT_EQ(answer.Get("fileSize"), "3");
}

// --- Digest kinds ---------------------------------------------------------------------

TEST_F(CheckFileTest, DigestKindsAgainstTheirTools)
{
    const std::string content = "digest me\n";
    Write("d.bin", content);
    // The expected value comes from an outside tool, so the client's digest code is not compared
    // with itself. cut drops the file name and tr the newline, leaving the bare hex digits.
    const std::string sha256 = Shell("sha256sum '" + P("d.bin") + "' | cut -d' ' -f1 | tr -d '\\n'");
    const std::string gitBlob = Shell("cd '" + ws + "' && git hash-object d.bin 2>/dev/null | tr -d '\\n'");
    // Without this stop, an empty result from sha256sum would be passed over by the loop below
    // like a lacking git, and the matching sha256 row would go untested.
    ASSERT_EQ(sha256.size(), 64u);
    Recorder ui;
    struct Case {
        const char *kind;
        std::string digest;
        const char *status;
    } cases[] = {
        { "md5", Md5(content), "same" },
        { "md5", Md5("else"), "exists" },
        { "sha256", sha256, "same" },
        { "sha256", std::string(64, '0'), "exists" },
        { "GitBinary", gitBlob, "same" },
        // Not a kind this client computes: nothing matches.
        { "sha1", Md5(content), "exists" },
    };
    for (const auto &c : cases) {
        if (c.digest.empty())
            continue;  // no git here
        SCOPED_TRACE(c.kind);
        auto answer = Check("d.bin", { { "type", "1" }, { "digest", c.digest }, { "digestType", c.kind } }, ui);
        EXPECT_EQ(answer.Get("status"), c.status);
        EXPECT_EQ(answer.Get("type"), "1");
    }
    // Absence is reported as its own status even when a digest was sent to compare.
    auto answer = Check("gone.bin", { { "type", "1" }, { "digest", Md5(content) }, { "digestType", "md5" } }, ui);
    EXPECT_EQ(answer.Get("status"), "missing");
}

// --- Add mode -------------------------------------------------------------------------

TEST_F(CheckFileTest, LargeTextIsCompressedAndForcedTypesWin)
{
    // The file has 300001 bytes. In add mode fileSize acts as a limit and not as the expected
    // size: above 100000 the text becomes ctext, below 400000 it stays text. A forced type wins
    // over the compressed one at the same limit.
    Xfiles(0);
    Write("big.txt", std::string(300000, 'x') + "\n");
    Recorder ui;
    auto answer = Check("big.txt", { { "fileSize", "100000" } }, ui);
    EXPECT_EQ(answer.Get("status"), "exists");
    EXPECT_EQ(answer.Get("type"), "ctext");
    answer = Check("big.txt", { { "fileSize", "100000" }, { "forceType", "binary" } }, ui);
    EXPECT_EQ(answer.Get("type"), "binary");
    answer = Check("big.txt", { { "fileSize", "400000" } }, ui);
    EXPECT_EQ(answer.Get("type"), "text");
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CheckFileTest, Utf16ByServerLevel)
{
    // FF FE is the byte order mark of little-endian UTF-16, so each character that follows is
    // written low byte first.
    std::string wide("\xFF\xFE", 2);
    // Twelve ASCII characters become 24 bytes, 26 with the mark. As UTF-8 they are 12 bytes again,
    // the size expected at both levels.
    for (char c : std::string("hello world\n")) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    Write("w.txt", wide);
    for (int level : { 5, 6 }) {
        SCOPED_TRACE(level);
        Xfiles(level);
        // The server used for the previous level is dropped, so the second pass does not go on
        // with a server set up for level 5.
        server.reset();
        connections = 0;
        Recorder ui;
        auto answer = Check("w.txt", { { "sendFileSize", "1" } }, ui);
        if (level == 5) {
            EXPECT_EQ(answer.Get("type"), "binary");
            ASSERT_EQ(ui.messages.size(), 1u);
            EXPECT_EQ(ui.messages[0], "info: " + P("w.txt") + " - using binary instead of utf16");
        } else {
            EXPECT_EQ(answer.Get("type"), "utf16");
            EXPECT_TRUE(ui.messages.empty());
        }
        // The size the server will store: the text in UTF-8, without the mark.
        EXPECT_EQ(answer.Get("fileSize"), "12");
    }
}

TEST_F(CheckFileTest, UnicodeForAUtf8Client)
{
    // The two bytes C3 A9 are one non-ASCII character in UTF-8. The same file is then checked with
    // and without the charset, so the differing types can come only from that variable.
    Xfiles(5);
    Write("u.txt", "caf\xC3\xA9 au lait\n");
    Recorder ui;
    // The server names the client's character set (1: utf8) in the message.
    auto answer = Check("u.txt", { { "charset", "1" } }, ui);
    EXPECT_EQ(answer.Get("type"), "unicode");
    answer = Check("u.txt", {}, ui);
    EXPECT_EQ(answer.Get("type"), "text");
}

TEST_F(CheckFileTest, TypesThatCannotBeAdded)
{
    Xfiles(7);
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    Recorder ui;
    auto answer = Check("dir", {}, ui);
    // No "dm-Checked" arrived: the refusal reaches the server only as a message, and although that
    // reads "info:" it still counts as one error.
    EXPECT_TRUE(answer.function.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], "info: " + P("dir") + " - directory file can't be added.");
    EXPECT_EQ(errors, 1);

    // A missing file is assumed text, with the reason.
    Recorder ui2;
    answer = Check("absent.txt", {}, ui2);
    EXPECT_EQ(answer.Get("type"), "text");
    ASSERT_EQ(ui2.messages.size(), 1u);
    EXPECT_EQ(ui2.messages[0], "info: " + P("absent.txt") + " - missing, assuming text.");
}

TEST_F(CheckFileTest, ForcedTypeSkipsTheScanFromLevelSeven)
{
    // Content that the scan would call binary.
    Write("f.dat", std::string("\x01\x02\x03\x04\x05", 5));
    Xfiles(7);
    Recorder ui;
    // The five control bytes are reported as text because the type is taken from the message. The
    // size is still answered, so skipping the scan must not skip finding the size.
    auto answer = Check("f.dat", { { "forceType", "text" }, { "forceTypeBits", "0" }, { "sendFileSize", "1" } }, ui);
    EXPECT_EQ(answer.Get("type"), "text");
    EXPECT_EQ(answer.Get("fileSize"), "5");
}

// --- Refusals ------------------------------------------------------------------------

TEST_F(CheckFileTest, PathThroughALinkedDirectoryIsRefused)
{
    Xfiles(7);
    ASSERT_EQ(mkdir(P("real").c_str(), 0755), 0);
    Write("real/f.txt", "text\n");
    // linked/f.txt and real/f.txt are the same file reached by two routes. Only the route through
    // the link is refused, and the message names the link and not the file behind it.
    ASSERT_EQ(symlink(P("real").c_str(), P("linked").c_str()), 0);
    Recorder ui;
    auto answer = Check("linked/f.txt", { { "checkLinks", ws } }, ui);
    EXPECT_TRUE(answer.function.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0],
              "info: " + P("linked/f.txt") + " - symlink at '" + P("linked") + "', file can't be added.");

    // The path itself a link to a directory.
    Recorder ui2;
    answer = Check("linked", { { "checkLinks", ws } }, ui2);
    EXPECT_TRUE(answer.function.empty());
    ASSERT_EQ(ui2.messages.size(), 1u);
    EXPECT_EQ(ui2.messages[0], "info: " + P("linked") + " - symlink at '" + P("linked") + "', file can't be added.");

    // Above the named top nothing is looked at; a plain path passes.
    Recorder ui3;
    answer = Check("real/f.txt", { { "checkLinks", ws } }, ui3);
    EXPECT_EQ(answer.Get("type"), "text");
}

TEST_F(CheckFileTest, IgnoredFilesAreRefused)
{
    Xfiles(7);
    // The variable gives the name of the ignore file, and the file itself lies in the workspace
    // with one pattern that matches run.log but not keep.txt.
    env.Set("ZQIGNORE", ".zqignore");
    Write(".zqignore", "*.log\n");
    Write("run.log", "log\n");
    Write("keep.txt", "keep\n");
    Recorder ui;
    auto answer = Check("run.log", { { "ignore", "1" } }, ui);
    EXPECT_TRUE(answer.function.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], "info: " + P("run.log") + " - ignored file can't be added.");

    // Not ignored, answer only: no type or status.
    Recorder ui2;
    answer = Check("keep.txt", { { "ignore", "client-Ack" } }, ui2);
    // The answer still goes to the function named by confirm, even though "ignore" carries another
    // function name here.
    EXPECT_EQ(answer.function, "dm-Checked");
    EXPECT_FALSE(answer.Has("status"));
    EXPECT_TRUE(ui2.messages.empty());
}

TEST_F(CheckFileTest, RevertIntoANonEmptyDirectoryIsRefused)
{
    // One entry is enough to make the directory count as not empty; it is removed again below for
    // the opposite case.
    Write("moved/inside.txt", "x");
    Recorder ui;
    auto answer = Check("moved", { { "type", "0" }, { "revertmovecheck", "//depot/moved" },
                                  { "revertmovedirnotempty", P("moved") } }, ui);
    EXPECT_TRUE(answer.function.empty());
    // The refusal takes two messages in a fixed order, first the directory that stands in the way,
    // then the move that could not be reverted.
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0], "error: Directory " + P("moved") + " is not empty.");
    // rfind with position 0 can match only at the start, so this is a prefix test. Text after the
    // prefix is left open, and the whole message is printed on failure.
    EXPECT_EQ(ui.messages[1].rfind("error: Can't revert moved file //depot/moved\nsince the original file " +
                                       P("moved") + "\n",
                                   0),
              0u)
        << ui.messages[1];
    EXPECT_EQ(errors, 2);

    // An empty directory is no obstacle.
    ASSERT_EQ(unlink(P("moved/inside.txt").c_str()), 0);
    Recorder ui2;
    // After the unlink the directory itself is still there, so the status is "exists" and not
    // "missing".
    answer = Check("moved", { { "type", "0" }, { "revertmovecheck", "//depot/moved" } }, ui2);
    EXPECT_EQ(answer.Get("status"), "exists");
}

// --- The devEdoz agent -------------------------------------------------------------------

TEST_F(CheckFileTest, AgentAnswersBeforeTheLocalCheck)
{
    devedoztest::ScriptAgent agent;
    // Set before the first Check, so the client can find the agent when the message asks for it.
    env.Set("ZQDEVEDOZ", agent.Setting());
    Write("here.txt", "x");
    struct Case {
        const char *reply;
        const char *rel;
        const char *status;
    } cases[] = {
        // The local file is not looked at.
        { "{\"result\":true,\"checkFile\":\"virtual\"}", "none.txt", "virtual" },
        { "{\"result\":true,\"checkFile\":\"same\"}", "none.txt", "same" },
        { "{\"result\":true,\"checkFile\":\"odd\"}", "none.txt", "exists" },
        // "exists", no answer, or a failure: the local check decides.
        { "{\"result\":true,\"checkFile\":\"exists\"}", "none.txt", "missing" },
        { "{\"result\":true}", "here.txt", "exists" },
        { "{\"result\":false,\"checkFile\":\"virtual\"}", "none.txt", "missing" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        // Each row replaces the scripted reply. The "none.txt" rows tell the two sources apart:
        // the file does not exist, so any status but "missing" must come from the agent.
        agent.Reply("checkFile", c.reply);
        Recorder ui;
        auto answer = Check(c.rel, { { "type", "0" }, { "devEdoz", "checkFile" } }, ui);
        EXPECT_EQ(answer.Get("status"), c.status);
        EXPECT_EQ(answer.Get("type"), "0");
    }
    // Counts the requests the agent saw. Each of the six rows must have asked it exactly once,
    // including those where the local check decided in the end.
    int checks = 0;
    for (const std::string &line : agent.Requests())
        checks += line.find("\"devEdoz\":\"checkFile\"") != std::string::npos;
    EXPECT_EQ(checks, static_cast<int>(std::size(cases)));
}

TEST_F(CheckFileTest, NoAgentMeansTheLocalCheck)
{
    // ZQDEVEDOZ is not set in this test. The message still asks for the agent, and the check must
    // fall back to the local file instead of failing.
    Write("here.txt", "x");
    Recorder ui;
    auto answer = Check("here.txt", { { "type", "0" }, { "devEdoz", "checkFile" } }, ui);
    EXPECT_EQ(answer.Get("status"), "exists");
}

} // namespace checks_checkfile_test
