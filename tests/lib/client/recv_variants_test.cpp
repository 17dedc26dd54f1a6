// The other forms of file reception: the diff variant, the check of the file
// being replaced ("digestType"), received symbolic links, and the type codes
// a server may send.
#include "recvtesthelp.h"

#include "lib/client/filetypecode.h"
#include "lib/support/digest.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/tunables.h"

#include "lib/client/clientprogress.h"
#include "platform/text.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace recv_variants_test {

using recvtest::SinkUser;

// Gives the digest as text, in the form the tests put into a "digest" argument. The length is
// passed explicitly, so a NUL byte inside the text would be hashed like any other.
std::string Md5(const std::string &text)
{
    MD5 md5;
    md5.Update(StrPtr(text.data(), static_cast<int>(text.size())));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

// Records what Diff is given: the received file's content and the workspace
// path.
class DiffUser : public SinkUser {
public:
    // Everything is copied out during the call, because the left file is a temporary copy that is
    // gone once the command has ended. The content is taken by length, so bytes after a NUL would
    // be kept too.
    void Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e) override
    {
        StrBuf content;
        left->ReadAll(&content, e);
        leftContent.assign(content.Text(), content.ULength());
        leftPath = left->Path()->Text();
        rightPath = right->Path()->Text();
        // A null flags pointer is stored as an empty string, as building a std::string from null
        // is undefined.
        diffFlags = flags ? flags : "";
        ++diffs;
    }
    std::string leftContent, leftPath, rightPath, diffFlags;
    int diffs = 0;
};

// Most tests here hand Drive a scripted list of client- messages and look at what they leave in
// the workspace. Drive gives 0 on success and nonzero when a file failed. The "handle" argument
// ties together the open, write, close and acknowledge messages of one file.
class RecvVariants : public recvtest::ServerTest {
protected:
    void SetUp() override
    {
        recvtest::ServerTest::SetUp();
        // The folder has to exist before a test body runs, since several tests put a file into it
        // with WriteFile before the server is started.
        ws = root + "/ws";
        ASSERT_EQ(std::system(("mkdir -p '" + ws + "'").c_str()), 0);
    }

    std::string ws;
};

// The received text goes to a temporary file which is given to Diff as the left side, with the
// workspace file on the right. The workspace file is only compared, so it must still read "mine"
// afterwards.
TEST_F(RecvVariants, DiffVariantShowsTheDifferenceAndLeavesNoCopy)
{
    WriteFile(ws + "/a.txt", "mine\n");
    // Points temporary files at a folder inside the test's own root, so that the prefix check on
    // leftPath below can tell where the copy was made.
    env.Set("TEMP", root + "/tmp");
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/tmp'").c_str()), 0);
    StartServer();
    DiffUser ui;
    EXPECT_EQ(Drive({ { "client-OpenDiff",
                        { { "handle", "d" }, { "path", ws + "/a.txt" }, { "type", "1" }, { "diffFlags", "u" } } },
                      { "client-WriteDiff", { { "handle", "d" }, { "data", "theirs\n" } } },
                      { "client-CloseDiff", { { "handle", "d" }, { "commit", "" } } } },
                    &ui),
              0)
        << ui.All();
    // An assertion and not an expectation: without exactly one Diff call the recorded paths and
    // content mean nothing.
    ASSERT_EQ(ui.diffs, 1);
    EXPECT_EQ(ui.leftContent, "theirs\n");
    EXPECT_EQ(ui.rightPath, ws + "/a.txt");
    EXPECT_EQ(ui.diffFlags, "u");
    // The 4 is the length of "/tmp", so just the leading folder is compared and the generated file
    // name after it stays free.
    EXPECT_EQ(ui.leftPath.compare(0, root.size() + 4, root + "/tmp"), 0) << ui.leftPath;
    EXPECT_EQ(ReadFile(ws + "/a.txt"), "mine\n");
    EXPECT_NE(access(ui.leftPath.c_str(), F_OK), 0);
}

// The digest sent is that of "as synced" while the file holds "edited locally", so the file counts
// as modified. The write and close messages still follow the refused open; they must not touch the
// file, and the final acknowledgement must pick the "decline" name.
TEST_F(RecvVariants, ModifiedFileIsNotReplaced)
{
    WriteFile(ws + "/a.bin", "edited locally");
    StartServer();
    SinkUser ui;
    EXPECT_NE(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/a.bin" }, { "type", "1" },
                                             { "digestType", "md5" }, { "digest", Md5("as synced") } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", "new" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                      { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                    &ui),
              0);
    EXPECT_NE(ui.All("error").find("Can't update modified file " + ws + "/a.bin"), std::string::npos) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/a.bin"), "edited locally");
    EXPECT_EQ(server->Messages("dm-No").size(), 1u);
}

TEST_F(RecvVariants, UnmodifiedFileIsReplaced)
{
    WriteFile(ws + "/a.bin", "as synced");
    StartServer();
    SinkUser ui;
    // With "digestType" present, "digest" describes the file being replaced and not the incoming
    // data: "new" is accepted here although its own digest differs from the one sent.
    EXPECT_EQ(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/a.bin" }, { "type", "1" },
                                             { "digestType", "md5" }, { "digest", Md5("as synced") } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", "new" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                      { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                    &ui),
              0)
        << ui.All();
    EXPECT_EQ(ReadFile(ws + "/a.bin"), "new");
    EXPECT_EQ(server->Messages("dm-Ok").size(), 1u);
}

// A client in another charset receives the file under its name translated
// from UTF-8; the name's bytes are then read in the ANSI code page.
TEST_F(RecvVariants, TranslatedPathNamesTheReceivedFile)
{
    StartServer();
    // The code page is set for the process and not for one connection, so it has to be put back.
    // The guard's destructor does that even when the ASSERT below leaves the test early.
    plat::SetAnsiCodePage(1252);
    struct AnsiCodePageReset {
        ~AnsiCodePageReset() { plat::SetAnsiCodePage(-1); }
    } resetAnsiCodePage;
    server->SetCommand("cmd", [this](vxtest::TestServerConnection &c, const vxtest::CommandRecord &) {
        // The e with acute accent is the two bytes C3 A9 in UTF-8. In iso8859-1 it becomes the
        // single byte E9, which code page 1252 reads as the same letter, so the file must turn up
        // under the UTF-8 name checked at the end.
        c.Call("client-OpenFile", { { "handle", "h" }, { "path", ws + "/caf\xc3\xa9.bin" }, { "type", "1" } });
        c.Call("client-WriteFile", { { "handle", "h" }, { "data", "latin" } });
        c.Call("client-CloseFile", { { "handle", "h" }, { "commit", "" } });
        c.Call("client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } });
        c.Release();
    });
    SinkUser ui;
    // The client is set up by hand here because the test needs its own charset, which must be set
    // before Init.
    ClientApi api;
    api.SetPort(server->Address().c_str());
    api.SetUser("alice");
    api.SetClient("ws1");
    api.SetCharset("iso8859-1");
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
    api.Run("cmd", &ui);
    EXPECT_EQ(api.Final(&e), 0);
    ASSERT_TRUE(server->WaitIdle(5000));
    EXPECT_EQ(ReadFile(ws + "/caf\xc3\xa9.bin"), "latin") << ui.All();
    EXPECT_EQ(server->Messages("dm-Ok").size(), 1u);
}

TEST_F(RecvVariants, SymlinkToAProtectedFileIsRefused)
{
    StartServer();
    SinkUser ui;
    const std::string link = ws + "/link";
    EXPECT_NE(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", link }, { "type", "4" } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", root + "/tickets.txt\n" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                      { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                    &ui),
              0);
    EXPECT_NE(ui.All("error").find("ZQ_SYSTEMIGNORE"), std::string::npos) << ui.All();
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and also fail for a link whose target
    // is missing, which would hide a link left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(server->Messages("dm-No").size(), 1u);
}

// The data ends in a newline that is not part of the target: "target.txt\n" must give a link to
// "target.txt".
TEST_F(RecvVariants, SymlinkIsWrittenWithItsTarget)
{
    WriteFile(ws + "/target.txt", "t");
    StartServer();
    SinkUser ui;
    const std::string link = ws + "/link";
    EXPECT_EQ(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", link }, { "type", "4" } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", "target.txt\n" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } } },
                    &ui),
              0)
        << ui.All();
    // readlink adds no terminator. The zeroed buffer, with one byte held back from the size, keeps
    // the result a valid string for the comparison.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "target.txt");
}

// Type "16" must fail the open with BadLineEndFlag, leave no file at the path and decline the
// acknowledgement. The next test sends the same messages and differs in the server level alone.
TEST_F(RecvVariants, BadTypeCodeFailsTheFileOnNewServers)
{
    StartServer();
    SinkUser ui;
    EXPECT_NE(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/x" }, { "type", "16" } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", "x" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                      { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                    &ui),
              0);
    EXPECT_TRUE(ui.Saw(MsgClient::BadLineEndFlag)) << ui.All();
    EXPECT_EQ(server->Messages("dm-No").size(), 1u);
    EXPECT_NE(access((ws + "/x").c_str(), F_OK), 0);
}

TEST_F(RecvVariants, BadTypeCodeIsToleratedFromOldServers)
{
    // The level has to be set before StartServer. At 53 the same code "16" is accepted and the
    // data is written unchanged.
    fixture.serverLevel = 53;
    StartServer();
    SinkUser ui;
    EXPECT_EQ(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/x" }, { "type", "16" } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", "x" } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                      { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                    &ui),
              0)
        << ui.All();
    EXPECT_EQ(ReadFile(ws + "/x"), "x");
    EXPECT_EQ(server->Messages("dm-Ok").size(), 1u);
}

// Without "digestType" the digest is that of the received data. It belongs to other text than "x",
// so the transfer can succeed only if the comparison is left out.
TEST_F(RecvVariants, VerificationOffSkipsTheDigest)
{
    StartServer();
    Tunables::Set("lbr.verify.out=0");
    SinkUser ui;
    // The result is kept in a variable so that the tunable is back at 1 before anything is
    // checked; left at 0, it could let later tests in the same process pass with a wrong digest.
    int failed = Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/x" }, { "type", "1" },
                                                { "digest", Md5("something else") } } },
                         { "client-WriteFile", { { "handle", "h" }, { "data", "x" } } },
                         { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } } },
                       &ui);
    Tunables::Set("lbr.verify.out=1");
    EXPECT_EQ(failed, 0) << ui.All();
    EXPECT_EQ(ReadFile(ws + "/x"), "x");
}

// A size no file can have is refused with a clear error before anything is
// made; one the file system cannot reserve fails the file. Either way the
// folder is left as it was: the old file whole, no temporary file, no new one.
TEST_F(RecvVariants, ImpossibleSizesLeaveNothingBehind)
{
    WriteFile(ws + "/old.bin", "old");
    StartServer();
    // The sizes cover a negative number, one beyond 64 bits, the largest signed 64-bit value, 2 to
    // the 60th, and text with trailing letters or a leading space that a lenient number parser
    // would take. The last, 2 to the 50th, passes the first check and fails later, so its error
    // text is not compared.
    struct {
        const char *size;
        bool refusedAtOnce;
    } cases[] = {
        { "-1", true },
        { "99999999999999999999", true },
        { "9223372036854775807", true },
        { "1152921504606846976", true },  // an exbibyte
        { "12abc", true },
        { " 12", true },
        { "1125899906842624", false },    // a pebibyte: more than ext4 holds
    };
    for (const auto &c : cases) {
        // Each size is tried on a file that exists and on one that does not, since a failed
        // replacement must keep the old content and a failed new file must leave no name at all.
        for (const std::string name : { "old.bin", "new.bin" }) {
            SinkUser ui;
            EXPECT_NE(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", ws + "/" + name }, { "type", "1" },
                                                     { "fileSize", c.size } } },
                              { "client-WriteFile", { { "handle", "h" }, { "data", "new" } } },
                              { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } },
                              { "client-Ack", { { "handle", "h" }, { "confirm", "dm-Ok" }, { "decline", "dm-No" } } } },
                            &ui),
                      0)
                << c.size << " " << name;
            if (c.refusedAtOnce) {
                EXPECT_NE(ui.All("error").find(ws + "/" + name + " - impossible file size " + c.size +
                                               " from the server."),
                          std::string::npos)
                    << ui.All();
            }
            std::set<std::string> there;
            recvtest::ListTree(ws, "", there);
            // Comparing the whole listing also catches a leftover temporary file, whatever its
            // name.
            EXPECT_EQ(there, std::set<std::string>{ "old.bin" }) << c.size << " " << name;
            EXPECT_EQ(ReadFile(ws + "/old.bin"), "old");
            EXPECT_EQ(server->Messages("dm-Ok").size(), 0u) << c.size;
        }
    }
}

// Reports one line per call on a shared log.
class LoggingProgress : public ClientProgress {
public:
    // The log is borrowed and must outlive this object, as the destructor still writes to it.
    explicit LoggingProgress(std::vector<std::string> *log) : log(log) {}
    // Leaves a mark in the log, so that a test can see both that the indicator was deleted and
    // that this came after the last call on it.
    ~LoggingProgress() override { log->push_back("deleted"); }
    void Description(const StrPtr &d, int units) override
    {
        log->push_back("desc " + std::string(d.Text()) + " " + std::to_string(units));
    }
    void Total(long long total) override { log->push_back("total " + std::to_string(total)); }
    int Update(long long position) override
    {
        log->push_back("update " + std::to_string(position));
        return 0;
    }
    void Done(int how) override { log->push_back("done " + std::to_string(how)); }

private:
    std::vector<std::string> *log;
};

// Holds the log itself, so the lines can still be read after the indicators that wrote them have
// been deleted.
class ProgressUser : public SinkUser {
public:
    // The new object is handed over to the caller, which has to delete it; the test below expects
    // "deleted" as the last log line.
    ClientProgress *CreateProgress(int type, long long size) override
    {
        requests.push_back(std::to_string(type) + ":" + std::to_string(size));
        return new LoggingProgress(&log);
    }
    std::vector<std::string> requests;
    std::vector<std::string> log;
};

// The server announces 16384 bytes and sends two pieces of 8192. CreateProgress is given the size
// in bytes, "2:16384", while Total is given it in kilobytes: 16384 / 1024 = 16.
TEST_F(RecvVariants, ReceiveProgressInKilobytes)
{
    StartServer();
    ProgressUser ui;
    const std::string path = ws + "/p.bin";
    std::string piece(8192, 'p');
    EXPECT_EQ(Drive({ { "client-OpenFile", { { "handle", "h" }, { "path", path }, { "type", "1" }, { "serverSize", "16384" } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", piece } } },
                      { "client-WriteFile", { { "handle", "h" }, { "data", piece } } },
                      { "client-CloseFile", { { "handle", "h" }, { "commit", "" } } } },
                    &ui),
              0)
        << ui.All();
    EXPECT_EQ(ui.requests, std::vector<std::string>{ "2:16384" });
    // front() and back() are undefined on an empty vector, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(ui.log.empty());
    EXPECT_EQ(ui.log.front(), "desc " + path + " 3");
    EXPECT_NE(std::find(ui.log.begin(), ui.log.end(), "total 16"), ui.log.end());
    // The end is reported once, as a success, and the indicator goes.
    EXPECT_EQ(std::count(ui.log.begin(), ui.log.end(), "done 0"), 1);
    EXPECT_EQ(ui.log.back(), "deleted");
}

TEST_F(RecvVariants, Utf8FileGetsAByteOrderMarkWhenAsked)
{
    vxtest::DepotFile f;
    f.path = "//depot/u.txt";
    f.type = "utf8";
    f.content = "caf\xc3\xa9\n";
    fixture.AddFile(f);
    StartServer();
    for (const char *bom : { "1", "0" }) {
        // A fresh sink for each round keeps the bytes of the first print out of the second
        // comparison.
        recvtest::CollectingSink sink;
        SinkUser ui(&sink);
        Error e;
        EXPECT_EQ(Run("print", { "-o-", "-B", bom, "//depot/u.txt" }, &ui, &e), 0) << ui.All();
        // With "1" the three bytes EF BB BF come first, with "0" nothing does. In both rounds the
        // depot's "\n" arrives as "\r\n", giving 10 bytes and 7.
        std::string expected = std::string(*bom == '1' ? "\xef\xbb\xbf" : "") + "caf\xc3\xa9\r\n";
        EXPECT_EQ(sink.bytes, expected) << bom;
    }
}

TEST_F(RecvVariants, Utf16FileIsWrittenInUtf16)
{
    vxtest::DepotFile f;
    f.path = "//depot/w.txt";
    f.type = "utf16";
    f.content = "hi\n";
    fixture.AddFile(f);
    StartServer();
    recvtest::CollectingSink sink;
    SinkUser ui(&sink);
    Error e;
    EXPECT_EQ(Run("print", { "-o-", "//depot/w.txt" }, &ui, &e), 0) << ui.All();
    // The length is given because the text contains NUL bytes, at which the string would otherwise
    // end. It is 2 bytes of byte order mark plus h, i, CR and LF at 2 bytes each, low byte first:
    // 10.
    EXPECT_EQ(sink.bytes, std::string("\xff\xfeh\0i\0\r\0\n\0", 10));
}

} // namespace recv_variants_test
