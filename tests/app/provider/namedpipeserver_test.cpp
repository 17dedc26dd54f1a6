// The devEdoz pipe server over the real named-pipe stand-in: the reply of
// every command, the framing of long replies, instance limits, oversize
// requests, foreign peers, the registration with zq, and failures inside a
// request.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <vector>

#include "app/provider/hotfiles.h"
#include "app/provider/namedpipeserver.h"
#include "app/provider/pathhelpers.h"
#include "app/provider/vessixprovider.h"
#include "app/service/registrysettings.h"
#include "lib/client/devedozpipe.h"
#include "lib/support/error.h"
#include "lib/support/strbuf.h"
#include "pipeserverfixture.h"
#include "platform/ea.h"
#include "platform/path.h"
#include "childwait.h"

#include <QSettings>
#include <nlohmann/json.hpp>

namespace namedpipeserver_test {

using pipeservertest::Ask;

// The agent's identity as the reply writes it: every solidus escaped.
std::string EscapedAgentProgram()
{
    std::string out;
    for (char c : GetAgentProgram()) {
        // The server's JSON writes '/' as '\/', which the standard permits. The identity holds no
        // quote or backslash, so the solidus is the one character to treat: "Vessix/2026.1"
        // becomes "Vessix\/2026.1".
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

// Adds builders for the long add requests to the pipe world, so that a test varies just the
// command, the path below the workspace and the size. The other members are fixed, and some
// expectations lean on them: revision 3 and type text show up in the attribute check, and the
// "checkFile same" row repeats the digest.
class PipeServerTest : public pipeservertest::PipeServerWorld {
protected:
    // A digest-carrying add request for a file of the workspace.
    static std::string AddRequest(const std::string &command, const std::string &relative, int size)
    {
        return AddRequestSized(command, relative, std::to_string(size));
    }
    // size goes into the JSON as it stands, without quotes, so a caller can pass what no int can
    // hold or what is no number: 1e3, -1, or a text with quotes of its own.
    static std::string AddRequestSized(const std::string &command, const std::string &relative,
                                       const std::string &size)
    {
        // Forward slashes need no escape in JSON, and the server turns them into backslashes.
        // relative is pasted in unescaped, so it must hold no quote or backslash.
        return "{\"devEdoz\":\"" + command + "\",\"path\":\"X:/ws/" + relative +
               "\",\"port\":\"tcp:127.0.0.1:1666\",\"user\":\"alice\",\"client\":\"ws1\",\"depotFile\":\"//depot/" +
               relative + "\",\"rev\":3,\"digest\":\"0123456789ABCDEF0123456789ABCDEF\",\"fileSize\":" +
               size + ",\"type\":\"text\"}";
    }
};

// A size is read as the 64-bit whole number it is: what the placeholder is
// asked to be is exactly the size the request declares, and a size that is
// no such number is refused before anything is made.
TEST_F(PipeServerTest, SizesAreReadAsSixtyFourBitWholeNumbers)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    // An add is served only below a registered workspace, so this check has to come first; it
    // makes the provider for X:\ws.
    ASSERT_NE(Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\",\"client\":\"ws1\",\"server\":59}")
                  .find("\"result\":true"),
              std::string::npos);
    struct Size {
        std::string text;   // as the request writes it
        bool accepted;
        std::string shown;  // the number as it is read
    };
    // The values around 2^53 tell a whole-number read from one through a double, which would turn
    // 9007199254740993 into 9007199254740992. 9223372036854775808 is one above the signed range
    // but still fits an unsigned 64-bit number, so the refusal shows it exactly;
    // 18446744073709551617 fits neither and appears as a rounded double.
    const Size sizes[] = {
        {"0", true, "0"},
        {"1099511627777", true, "1099511627777"},               // 2^40 + 1: a file of that size is made
        {"9007199254740991", true, "9007199254740991"},         // 2^53 - 1
        {"9007199254740992", true, "9007199254740992"},         // 2^53
        {"9007199254740993", true, "9007199254740993"},         // 2^53 + 1
        {"4611686018427387907", true, "4611686018427387907"},   // 2^62 + 3
        {"9223372036854775807", true, "9223372036854775807"},   // the largest
        {"\"9007199254740993\"", true, "9007199254740993"},     // as text
        {"1e3", true, "1000"},                                  // a whole number all the same
        {"9223372036854775808", false, "9223372036854775808"},  // one more
        {"18446744073709551617", false, "1.8446744073709552e+19"},
        {"-1", false, "-1"},
        {"1.5", false, "1.5"},
        {"\"12a\"", false, "12a"},
    };
    int n = 0;
    for (const Size &size : sizes) {
        SCOPED_TRACE(size.text);
        // Each row gets a file of its own, s0.bin, s1.bin and so on, so no row meets a placeholder
        // left by an earlier one. The check after the loop counts on s1.bin being the second row.
        const std::string name = "s" + std::to_string(n++) + ".bin";
        const std::string reply = Ask(client, AddRequestSized("add", name, size.text));
        const std::string &digits = size.shown;
        // The server logs the size it asks the placeholder to have. Reading it from there proves
        // the number even where the file system cannot hold a file that large.
        const std::vector<providertest::LogLine> asked = LinesWith("\\" + name + " (size ");
        if (!size.accepted) {
            // The message quotes the number as it was read, not as it was written, hence the
            // separate column in the table.
            EXPECT_EQ(reply, "{\"error\":\"Malformed 'fileSize' field in request: '" + digits +
                                 "' is not a whole number of bytes from 0 to 9223372036854775807\",\"result\":false}\n");
            EXPECT_TRUE(asked.empty());
            struct stat st;
            // lstat would find even a dangling link, so its failure means that nothing at all has
            // that name.
            EXPECT_NE(lstat((base_ + "/ws/" + name).c_str(), &st), 0);
            continue;
        }
        ASSERT_EQ(asked.size(), 1u) << reply;
        EXPECT_NE(asked[0].text.find("(size " + digits + ")"), std::string::npos) << asked[0].text;
        // A size the file system takes is the placeholder's size; a larger one
        // fails the request.
        struct stat st;
        // Whether a size near 2^63 can be made depends on the file system, so a failed request is
        // accepted here; a successful one must have the exact size.
        if (reply == "{\"result\":true}\n") {
            ASSERT_EQ(stat((base_ + "/ws/" + name).c_str(), &st), 0);
            EXPECT_EQ(std::to_string(st.st_size), digits);
        } else {
            EXPECT_NE(reply.find("\"result\":false"), std::string::npos) << reply;
        }
    }
    struct stat st;
    // The loop would let a failure pass for any size, so this one, 2^40 + 1, is required to exist.
    // It lies beyond 32 bits and shows that no step on the way cuts the size.
    ASSERT_EQ(stat((base_ + "/ws/s1.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1099511627777);
    plat::CloseNamedPipe(client);
}

// reply is written without the line feed that ends every answer; the loop over the table adds it.
struct Exchange {
    const char *name;
    std::string request;
    std::string reply;
};

TEST_F(PipeServerTest, EveryCommandIsAnsweredAsTheTableSays)
{
    bool shutdownAsked = false;
    NamedPipeServer::SetShutdownHandler([&shutdownAsked] { shutdownAsked = true; });
    // A link in the workspace to a folder outside it.
    ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0755), 0);
    // The target is relative to the link's own folder: "../outside" seen from ws is the folder
    // made above.
    ASSERT_EQ(symlink("../outside", (base_ + "/ws/out").c_str()), 0);
    // And one to a file outside it.
    ASSERT_EQ(symlink("../outside/victim.txt", (base_ + "/ws/flink").c_str()), 0);
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);

    // Four backslashes here are two in the JSON and one in the path that the server reads, X:\ws.
    const std::string check = "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\",\"client\":\"ws1\",\"server\":59}";
    // Replies are compared as text, so the order of the members and the absence of blanks count as
    // well.
    const std::string checkReply = "{\"agentProgram\":\"" + EscapedAgentProgram() +
                                   "\",\"devEdozHydratedHot\":true,\"devEdozVersion\":1,\"result\":true}";
    // The rows run in order over one connection and build on each other. Before "check" nothing
    // below X:\ws has a provider, so chmod and add are refused; a missing path is reported even
    // then, since it is looked at first. "checkFile same" needs the file made by "add".
    // "unregister below the root" takes the whole workspace away, which is why "unregister again"
    // finds none. A new row that needs the workspace belongs between the check rows and the
    // unregister rows.
    const std::vector<Exchange> table = {
        {"no object", "[1,2]", "{\"error\":\"No devEdoz command!\",\"result\":false}"},
        {"no command", "{}", "{\"error\":\"No devEdoz command!\",\"result\":false}"},
        {"numeric command", "{\"devEdoz\":5}", "{\"error\":\"Unknown command: 5\",\"result\":false}"},
        {"unknown", "{\"devEdoz\":\"Check\"}", "{\"error\":\"Unknown command: Check\",\"result\":false}"},
        {"unknown, in UTF-8", "{\"devEdoz\":\"Ch\xc3\xa9\xf0\x9f\x98\x80" "ck\"}",
         "{\"error\":\"Unknown command: Ch\xc3\xa9\xf0\x9f\x98\x80" "ck\",\"result\":false}"},
        {"unknown, a byte that is no UTF-8", "{\"devEdoz\":\"Ch\xff" "eck\"}",
         "{\"error\":\"Unknown command: Ch\xef\xbf\xbd" "eck\",\"result\":false}"},
        {"chmod before check", "{\"devEdoz\":\"chmod\",\"path\":\"X:/ws/a\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"move without path", "{\"devEdoz\":\"move\"}", "{\"error\":\"No path!\",\"result\":false}"},
        {"delete without path", "{\"devEdoz\":\"delete\"}", "{\"error\":\"No path!\",\"result\":false}"},
        {"check without root", "{\"devEdoz\":\"check\",\"client\":\"ws1\"}",
         "{\"error\":\"No client root!\",\"result\":false}"},
        {"check without name", "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\"}",
         "{\"error\":\"No client name!\",\"result\":false}"},
        {"add before check", AddRequest("add", "a.txt", 6),
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"check", check, checkReply},
        {"check again", check, checkReply},
        {"add without path", "{\"devEdoz\":\"add\"}", "{\"error\":\"No path!\",\"result\":false}"},
        {"add outside", "{\"devEdoz\":\"add\",\"path\":\"X:/elsewhere/a.txt\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"add missing members", "{\"devEdoz\":\"add\",\"path\":\"X:/ws/m.txt\",\"fileSize\":1}",
         "{\"error\":\"Missing attribute 'port' for path: '\\\\\\\\?\\\\X:\\\\ws\\\\m.txt'\",\"result\":false}"},
        {"add", AddRequest("add", "d/a.txt", 6), "{\"result\":true}"},
        {"revert", AddRequest("revert", "d/b.txt", 7), "{\"result\":true}"},
        {"added", AddRequest("added", "c.txt", 0), "{\"result\":true}"},
        // A delete is left to the client only inside the workspace and not
        // through a link; the entry itself may be one.
        {"delete outside", "{\"devEdoz\":\"delete\",\"path\":\"X:/elsewhere/a.txt\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"delete", "{\"devEdoz\":\"delete\",\"path\":\"X:\\\\ws\\\\d\\\\a.txt\"}",
         "{\"delete\":\"pass\",\"result\":true}"},
        {"delete of a link", "{\"devEdoz\":\"delete\",\"path\":\"X:/ws/out\"}",
         "{\"delete\":\"pass\",\"result\":true}"},
        {"delete through a link", "{\"devEdoz\":\"delete\",\"path\":\"X:/ws/out/victim.txt\"}",
         "{\"error\":\"Cannot delete: 'X:\\\\ws\\\\out\\\\victim.txt' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        {"delete climbing out", "{\"devEdoz\":\"delete\",\"path\":\"X:/ws/d/../../victim.txt\"}",
         "{\"error\":\"Cannot delete: 'X:\\/ws\\/d\\/..\\/..\\/victim.txt' is not inside the workspace root 'x:\\\\ws'\","
         "\"result\":false}"},
        // A chmod or move is left to the client on the same terms; a move's
        // target too must lie in the workspace.
        {"chmod", "{\"devEdoz\":\"chmod\",\"path\":\"X:/ws/d/a.txt\"}", "{\"chmod\":\"pass\",\"result\":true}"},
        {"chmod of a link", "{\"devEdoz\":\"chmod\",\"path\":\"X:/ws/out\"}",
         "{\"chmod\":\"pass\",\"result\":true}"},
        {"chmod outside", "{\"devEdoz\":\"chmod\",\"path\":\"X:/outside/victim.txt\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"chmod through a link", "{\"devEdoz\":\"chmod\",\"path\":\"X:/ws/out/victim.txt\"}",
         "{\"error\":\"Cannot chmod: 'X:\\\\ws\\\\out\\\\victim.txt' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        {"chmod climbing out", "{\"devEdoz\":\"chmod\",\"path\":\"X:/ws/../outside/victim.txt\"}",
         "{\"error\":\"Cannot chmod: 'X:\\/ws\\/..\\/outside\\/victim.txt' is not inside the workspace root "
         "'x:\\\\ws'\",\"result\":false}"},
        {"move", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/d/a.txt\",\"path2\":\"X:/ws/e/a.txt\"}",
         "{\"move\":\"pass\",\"result\":true}"},
        {"move of a link", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/out\",\"path2\":\"X:/ws/out2\"}",
         "{\"move\":\"pass\",\"result\":true}"},
        {"move without target", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/d/a.txt\"}",
         "{\"error\":\"No path!\",\"result\":false}"},
        {"move out", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/d/a.txt\",\"path2\":\"X:/outside/a.txt\"}",
         "{\"error\":\"Cannot move: 'X:\\/outside\\/a.txt' is not inside the workspace root 'x:\\\\ws'\",\"result\":false}"},
        {"move out by climbing", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/d/a.txt\",\"path2\":\"X:/ws/../a.txt\"}",
         "{\"error\":\"Cannot move: 'X:\\/ws\\/..\\/a.txt' is not inside the workspace root 'x:\\\\ws'\",\"result\":false}"},
        {"move out through a link", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/d/a.txt\",\"path2\":\"X:/ws/out/a.txt\"}",
         "{\"error\":\"Cannot move: 'X:\\\\ws\\\\out\\\\a.txt' leads through a symbolic link below the workspace root "
         "'x:\\\\ws', which is never followed\",\"result\":false}"},
        {"move in", "{\"devEdoz\":\"move\",\"path\":\"X:/outside/victim.txt\",\"path2\":\"X:/ws/v.txt\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"move in by climbing", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/../outside/victim.txt\",\"path2\":\"X:/ws/v.txt\"}",
         "{\"error\":\"Cannot move: 'X:\\/ws\\/..\\/outside\\/victim.txt' is not inside the workspace root "
         "'x:\\\\ws'\",\"result\":false}"},
        {"move in through a link", "{\"devEdoz\":\"move\",\"path\":\"X:/ws/out/victim.txt\",\"path2\":\"X:/ws/v.txt\"}",
         "{\"error\":\"Cannot move: 'X:\\\\ws\\\\out\\\\victim.txt' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        // A free is refused on the same terms, and for a link itself.
        {"free climbing out", "{\"devEdoz\":\"free\",\"path\":\"X:/ws/../outside/victim.txt\"}",
         "{\"error\":\"Cannot free: 'X:\\/ws\\/..\\/outside\\/victim.txt' is not inside the workspace root "
         "'x:\\\\ws'\",\"result\":false}"},
        {"free through a link", "{\"devEdoz\":\"free\",\"path\":\"X:/ws/out/victim.txt\"}",
         "{\"error\":\"Cannot free: 'X:\\\\ws\\\\out\\\\victim.txt' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        {"free of a link", "{\"devEdoz\":\"free\",\"path\":\"X:/ws/flink\"}",
         "{\"error\":\"Cannot free: 'X:\\\\ws\\\\flink' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        // A check looks neither through a link nor at what one points at.
        {"checkFile climbing out", "{\"devEdoz\":\"checkFile\",\"path\":\"X:/ws/../outside/victim.txt\"}",
         "{\"error\":\"Cannot check: 'X:\\/ws\\/..\\/outside\\/victim.txt' is not inside the workspace root "
         "'x:\\\\ws'\",\"result\":false}"},
        {"checkFile through a link", "{\"devEdoz\":\"checkFile\",\"path\":\"X:/ws/out/victim.txt\"}",
         "{\"error\":\"Cannot check: 'X:\\\\ws\\\\out\\\\victim.txt' leads through a symbolic link below the workspace "
         "root 'x:\\\\ws', which is never followed\",\"result\":false}"},
        {"checkFile of a link", "{\"devEdoz\":\"checkFile\",\"path\":\"X:/ws/flink\",\"digest\":\"00\"}",
         "{\"checkFile\":\"exists\",\"result\":true}"},
        {"checkFile without path", "{\"devEdoz\":\"checkFile\"}", "{\"error\":\"No path!\",\"result\":false}"},
        {"checkFile outside", "{\"devEdoz\":\"checkFile\",\"path\":\"X:/other/a.txt\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"checkFile same", "{\"devEdoz\":\"checkFile\",\"path\":\"X:\\\\ws\\\\d\\\\a.txt\",\"digest\":"
                           "\"0123456789ABCDEF0123456789ABCDEF\",\"fileSize\":6}",
         "{\"checkFile\":\"same\",\"result\":true}"},
        {"checkFile missing", "{\"devEdoz\":\"checkFile\",\"path\":\"X:\\\\ws\\\\none.txt\",\"digest\":\"00\"}",
         "{\"checkFile\":\"missing\",\"result\":true}"},
        {"quit", "{\"devEdoz\":\"quit\"}", "{\"result\":true}"},
        {"unregister without root", "{\"devEdoz\":\"unregister\"}", "{\"error\":\"No client root!\",\"result\":false}"},
        {"unregister climbing", "{\"devEdoz\":\"unregister\",\"clientRoot\":\"X:/ws/d/..\"}",
         "{\"error\":\"Cannot unregister: 'X:\\/ws\\/d\\/..' is not inside the workspace root 'x:\\\\ws'\","
         "\"result\":false}"},
        {"unregister below the root", "{\"devEdoz\":\"unregister\",\"clientRoot\":\"X:/ws/d\"}", "{\"result\":true}"},
        {"unregister again", "{\"devEdoz\":\"unregister\",\"clientRoot\":\"X:/ws\"}",
         "{\"error\":\"No matching provider found!\",\"result\":false}"},
        {"shutdown", "{\"devEdoz\":\"shutdown\"}", "{\"result\":true}"},
    };
    // Paths in the refusals come in two forms. One that climbs is quoted as it was requested, its
    // slashes escaped as '\/'; one that leads through a link is quoted with backslashes, each
    // doubled by the JSON. The root appears with a lower-case drive letter in both.
    for (const Exchange &e : table)
        EXPECT_EQ(Ask(client, e.request), e.reply + "\n") << e.name;
    EXPECT_TRUE(shutdownAsked);

    // The placeholders the adds left: full size, attributes from every member.
    struct stat st;
    ASSERT_EQ(stat((base_ + "/ws/d/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    // b.txt came from the revert row, which must leave a placeholder just as an add does, here
    // with 7 bytes.
    ASSERT_EQ(stat((base_ + "/ws/d/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
    std::vector<plat::EaEntry> entries;
    // Reads the attributes through the Windows form of the path. Members of the request appear
    // there under USER.ZQ. with their names in capitals, so fileSize 6 becomes USER.ZQ.FILESIZE=6
    // and the command itself becomes USER.ZQ.DEVEDOZ=add.
    ASSERT_TRUE(plat::GetEaList(plat::WinPath(u"X:\\ws\\d\\a.txt"), entries));
    std::set<std::string> attributes;
    // Name and value are joined into one text, so a single lookup per expectation proves both.
    for (const auto &entry : entries)
        attributes.insert(entry.name + "=" + entry.value);
    for (const char *expected : {"USER.ZQ.DEVEDOZ=add", "USER.ZQ.REV=3", "USER.ZQ.FILESIZE=6",
                                 "USER.ZQ.DEPOTFILE=//depot/d/a.txt", "USER.ZQ.TYPE=text"})
        EXPECT_EQ(attributes.count(expected), 1u) << expected;
    plat::CloseNamedPipe(client);
}

// Everything below a folder, as "name mode" lines.
std::set<std::string> Tree(const std::string &folder)
{
    std::set<std::string> out;
    // A list of folders still to visit takes the place of recursion. The empty text is the start
    // folder itself, so each recorded path begins with '/'.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        DIR *dir = opendir((folder + relative).c_str());
        if (!dir)
            continue;
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = relative + "/" + name;
            struct stat st {};
            // lstat describes a link itself, so a link is listed but not entered. That keeps the
            // walk inside the folder and free of loops.
            lstat((folder + path).c_str(), &st);
            // With the mode in the text, a changed kind or permission shows as a new entry, just
            // as a new name does.
            out.insert(path + " " + std::to_string(st.st_mode));
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
        }
        closedir(dir);
    }
    return out;
}

// A workspace root a server names must be absolute, valid text and none of
// Vessix's own folders (nor hold one, nor, but for the shared temporary and
// runtime folders, lie in one): such a root is refused with its reason,
// logged once, and nothing is made, registered or tried again for it, from
// the pipe or from the saved workspaces.
TEST_F(PipeServerTest, RootsThatAreRelativeNotTextOrVessixsOwnFoldersAreRefused)
{
    for (const char *folder : {"/tmp", "/run"}) {
        ASSERT_EQ(mkdir((base_ + folder).c_str(), 0700), 0);
    }
    // Puts the temporary, runtime and home folders below the test's own base, where they can be
    // inspected and where X: reaches them. XDG_STATE_HOME is unset because the state-folder row
    // expects the default place, .local/state below the home folder.
    env_.Set("TMPDIR", base_ + "/tmp");
    env_.Set("XDG_RUNTIME_DIR", base_ + "/run");
    ASSERT_EQ(mkdir((base_ + "/home").c_str(), 0700), 0);
    env_.Set("HOME", base_ + "/home");
    env_.Unset("XDG_STATE_HOME");
    // Gives the temporary folder a second name, so that one row can show that a root is compared
    // by where it leads and not by its spelling.
    ASSERT_EQ(symlink("tmp", (base_ + "/tmplink").c_str()), 0);
    // A relative root would be made in the working directory.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // From here a relative root such as rel/ws would be made below base_, where the later
    // comparison of the trees would find it.
    ASSERT_EQ(chdir(base_.c_str()), 0);
    // Goes back to the old folder however the test ends, a failed ASSERT included. The working
    // directory belongs to the whole process, so later tests would otherwise start in the wrong
    // place.
    struct Back {
        const char *to;
        ~Back() { (void)!chdir(to); }
    } back{saved};
    // The keeper service's folder, root's.
    const std::string defaultTemp = "/run/vessix-guard";
    struct stat st {};
    // This folder lies outside the test's base, on the machine itself, so whether it exists is
    // recorded now and compared at the end instead of being taken for granted.
    const bool defaultTempWas = lstat(defaultTemp.c_str(), &st) == 0;
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    // Taken with the server running and a client connected, so that the socket and whatever else
    // the start makes do not count as results of the refused roots.
    const std::set<std::string> before = Tree(base_);

    struct Root {
        const char *what;
        std::string json;    // the root as the request writes it
        std::string reason;  // what the reply says
    };
    // The json texts go into the request as they stand, so backslashes are already doubled for
    // JSON. Bytes that are no UTF-8 come back as U+FFFD. Alone they are refused as not absolute,
    // while behind "X:/ws/" the same bytes are refused as no valid text. "X:/" names the base
    // folder itself and so holds all the others.
    const Root roots[] = {
        {"relative", "rel/ws", "the workspace root 'rel/ws' is not an absolute path"},
        {"relative on a drive", "X:ws", "the workspace root 'X:ws' is not an absolute path"},
        {"a share", "\\\\\\\\server\\\\share", "the workspace root '\\\\\\\\server\\\\share' is not an absolute path"},
        {"bytes that are no UTF-8", "\xff\xfe", "the workspace root '\xef\xbf\xbd\xef\xbf\xbd' is not an absolute path"},
        {"bytes that are no UTF-8 in an absolute root", "X:/ws/\xff\xfe",
         "the workspace root 'X:/ws/\xef\xbf\xbd\xef\xbf\xbd' is not valid text"},
        {"climbing", "X:/ws/../tmp", "the workspace root 'X:/ws/../tmp' has a '.' or '..' component"},
        {"the temporary folder", "X:\\\\tmp", "the workspace root 'X:\\\\tmp' is, lies in or holds the folder '" +
                                                base_ + "/tmp' that Vessix keeps its own files in"},
        {"the temporary folder by a link", "X:/tmplink",
         "the workspace root 'X:/tmplink' is, lies in or holds the folder '" + base_ + "/tmp'"},
        {"the runtime folder", "X:/run", "the workspace root 'X:/run' is, lies in or holds the folder '" + base_ + "/run'"},
        {"the keeper's folder", defaultTemp, "is, lies in or holds the folder '" + defaultTemp + "'"},
        {"below the keeper's folder", defaultTemp + "/ws",
         "is, lies in or holds the folder '" + defaultTemp + "'"},
        {"the pipe folder", "X:/pipes", "is, lies in or holds the folder '" + base_ + "/pipes'"},
        {"below the registry", "X:/registry/ws", "is, lies in or holds the folder '" + base_ + "/registry'"},
        {"the sync-root store", base_ + "/store", "is, lies in or holds the folder '" + base_ + "/store'"},
        {"the log folder", "X:/home/.vessix", "is, lies in or holds the folder '" + base_ + "/home/.vessix'"},
        {"below the program's state folder", "X:/home/.local/state/vessix/ws",
         "is, lies in or holds the folder '" + base_ + "/home/.local/state/vessix'"},
        {"the home folder that holds them", "X:/home", "is, lies in or holds the folder '" + base_ + "/home/"},
        {"a folder that holds them", "X:/", "is, lies in or holds the folder '" + base_ + "/tmp'"},
    };
    for (const Root &root : roots) {
        // Each request on its own: the log's burst limit leaves nothing out.
        provider_log::SetSink(&providertest::CaptureLog);
        const std::string reply =
            Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"" + root.json + "\",\"client\":\"bad\",\"server\":59}");
        std::string reason = root.reason;
        // The reply writes '/' as '\/', so the expected reason is changed to match. The insertion
        // moves the solidus from at to at + 1, so the search goes on at at + 2; from at + 1 it
        // would meet the same solidus again and never end.
        for (size_t at = reason.find('/'); at != std::string::npos; at = reason.find('/', at + 2))
            reason.insert(at, "\\");
        EXPECT_EQ(reply.rfind("{\"error\":\"No provider for check request: ", 0), 0u) << root.what << ": " << reply;
        EXPECT_NE(reply.find(reason), std::string::npos) << root.what << ": " << reply;
        EXPECT_NE(reply.find("\"result\":false"), std::string::npos) << root.what << ": " << reply;
    }
    // Exactly one line per root: a second attempt at a refused root, or a refusal that is not
    // logged, would change the number.
    EXPECT_EQ(LinesWith("Refused to create a provider for the client bad: ").size(), std::size(roots));

    // A saved workspace with such a root is refused once as it is loaded.
    {
        auto settings = AppSettings();
        // Saved workspaces lie under providers, grouped by client name, so this entry stands for a
        // client called "saved". sync writes it out at once, before LoadProviders reads the
        // settings through its own way in.
        settings->setValue("providers/saved/clientPath", "rel/ws");
        settings->sync();
    }
    provider_log::SetSink(&providertest::CaptureLog);
    collection->LoadProviders();
    EXPECT_EQ(LinesWith("Refused to create a provider for the client saved: the workspace root 'rel/ws' is not an "
                        "absolute path").size(),
              1u);
    // No provider may be left by the saved entry or by any of the refused requests before it.
    EXPECT_TRUE(collection->GetProviders().empty());
    // Nothing was made for any of them (the registry took the saved one).
    std::set<std::string> after = Tree(base_);
    // Erasing an element ends the life of its iterator, so the loop goes on from the one that
    // erase returns. This pass drops the registry, which rightly changed; the next one drops what
    // stood there before. What is left is new.
    for (auto it = after.begin(); it != after.end();)
        it = it->rfind("/registry", 0) == 0 ? after.erase(it) : std::next(it);
    for (auto it = after.begin(); it != after.end();)
        it = before.count(*it) ? after.erase(it) : std::next(it);
    // The streamed text is evaluated only when the check fails, so begin() is not dereferenced for
    // an empty set.
    EXPECT_TRUE(after.empty()) << *after.begin();
    EXPECT_EQ(lstat(defaultTemp.c_str(), &st) == 0, defaultTempWas);

    // A workspace below the shared temporary folder, or in the home folder,
    // is a workspace like any.
    EXPECT_NE(Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"X:/tmp/ws\",\"client\":\"ok\",\"server\":59}")
                  .find("\"result\":true"),
              std::string::npos);
    EXPECT_NE(Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"X:/home/ws\",\"client\":\"ok2\",\"server\":59}")
                  .find("\"result\":true"),
              std::string::npos);
    // Just the last two roots were taken. X:/tmp is refused as a root while X:/tmp/ws is not, and
    // X:/home is refused because it holds the log folder, which X:/home/ws does not.
    EXPECT_EQ(collection->GetProviders().size(), 2u);
    plat::CloseNamedPipe(client);
}

// The server level a check reports becomes the new workspace's level: a
// JSON number cut to its whole part, within 32 bits; anything else is 0.
TEST_F(PipeServerTest, CheckTakesTheServerLevelAsAWholeNumber)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    // The cut goes toward zero, so -1.5 becomes -1 and 0.99 becomes 0. Numbers out of range stop
    // at the nearest limit: 1e12 gives 2147483647. The lowest limit is written as a subtraction
    // because the literal 2147483648 does not fit a 32-bit int. A number in quotes is no number
    // here.
    const struct {
        const char *server;  // the member's JSON text, empty: no member
        int32_t level;
    } cases[] = {
        {"59", 59},          {"59.9", 59},        {"-1.5", -1},          {"0.99", 0},
        {"\"59\"", 0},       {"true", 0},         {"", 0},               {"1e12", 2147483647},
        {"-1e12", -2147483647 - 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("server ") + c.server);
        // Each case gets its own root and client name, lv1, lv2 and so on, so each check makes a
        // new provider; one made by an earlier case would already have its level.
        const std::string name = "lv" + std::to_string(++n);
        ASSERT_EQ(mkdir((base_ + "/" + name).c_str(), 0755), 0);
        std::string request = "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\" + name + "\",\"client\":\"" + name + "\"";
        // The empty text leaves the member out altogether, which is a different request from one
        // with an empty value.
        if (*c.server)
            request += std::string(",\"server\":") + c.server;
        request += "}";
        ASSERT_NE(Ask(client, request).find("\"result\":true"), std::string::npos);
        std::shared_ptr<VessixProvider> provider = collection->GetProviderByFilepath(u"X:\\" + Wide(name));
        ASSERT_TRUE(provider);
        EXPECT_EQ(provider->GetServerVersion(), c.level);
    }
    plat::CloseNamedPipe(client);
}

// An add whose folders end in '.' is made without the dots, with a warning
// that names both paths; a plain path warns of nothing.
TEST_F(PipeServerTest, DottedFoldersOfAnAddAreWarnedOf)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\",\"client\":\"ws1\",\"server\":59}")
                  .find("\"result\":true"),
              std::string::npos);
    const struct {
        const char *relative;
        std::string warning;  // empty: none
        const char *made;     // below ws
    } cases[] = {
        {"plain/a.txt", "", "plain/a.txt"},
        {"dir./b.txt",
         "Directory component ending in '.' detected in path 'X:/ws/dir./b.txt'. Unsupported on this platform "
         "filesystem; the '.' characters are removed, so a whole '.' or '..' component becomes an empty one. Result: "
         "'\\\\?\\X:\\ws\\dir\\b.txt'.",
         "dir/b.txt"},
        {"run.../c.txt",
         "Directory component ending in '.' detected in path 'X:/ws/run.../c.txt'. Unsupported on this platform "
         "filesystem; the '.' characters are removed, so a whole '.' or '..' component becomes an empty one. Result: "
         "'\\\\?\\X:\\ws\\run\\c.txt'.",
         "run/c.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relative);
        {
            // Clears the earlier lines, so that the count below belongs to this request alone. The
            // lock is needed because the server may log from another thread meanwhile.
            std::lock_guard<std::mutex> lock(providertest::LogMutex());
            providertest::Captured().clear();
        }
        EXPECT_EQ(Ask(client, AddRequest("add", c.relative, 3)), "{\"result\":true}\n");
        std::vector<providertest::LogLine> warnings;
        for (const providertest::LogLine &line : LinesWith("Directory component"))
            warnings.push_back(line);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].text, c.warning);
            EXPECT_EQ(warnings[0].severity, provider_log::kWarning);
        }
        struct stat st;
        // The file has to lie in the folder without the dots, so the warning tells what was really
        // done and the request still succeeds.
        EXPECT_EQ(stat((base_ + "/ws/" + c.made).c_str(), &st), 0);
    }
    plat::CloseNamedPipe(client);
}

TEST_F(PipeServerTest, RequestErrorsKeepTheConnection)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    // Text that cannot be parsed is answered with the parser's own message, of which just the
    // fixed beginning is compared.
    const std::string reply = Ask(client, "not json\n");
    EXPECT_EQ(reply.rfind("{\"error\":\"[json.exception.parse_error", 0), 0u) << reply;
    // The tail "result":false} with its line feed is 16 characters long. It shows that the reply
    // is complete although its middle is not compared.
    EXPECT_EQ(reply.substr(reply.size() - 16), "\"result\":false}\n") << reply;
    EXPECT_FALSE(LinesWith("json parse error: ").empty());
    // A line feed before the NUL is dropped, and the connection still serves.
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"quit\"}\n"), "{\"result\":true}\n");
    plat::CloseNamedPipe(client);
}

TEST_F(PipeServerTest, AFailureInsideARequestIsAnsweredAndTheServerGoesOn)
{
    // The exception leaves the handler in the middle of a request. Its text must become the
    // "error" member, and it must not end the thread that serves the connection.
    NamedPipeServer::SetShutdownHandler([] { throw std::runtime_error("the application is gone"); });
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"shutdown\"}"),
              "{\"error\":\"the application is gone\",\"result\":false}\n");
    // The same connection must still work after the failure, and so must a new one, which is
    // opened next.
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    plat::NamedPipe *second = Connect();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Ask(second, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    plat::CloseNamedPipe(second);
    plat::CloseNamedPipe(client);
}

TEST_F(PipeServerTest, TheClientLibrarysQuitLeavesNoErrorInTheLog)
{
    StartServer();
    // Waits for the server to listen, because agent.Open below is expected to succeed at its first
    // attempt.
    plat::NamedPipe *probe = Connect();  // the server listens
    ASSERT_NE(probe, nullptr);
    plat::CloseNamedPipe(probe);
    {
        DevEdozPipe agent{StrPtr(kPipe)};
        Error e;
        ASSERT_EQ(agent.Open(&e), 0);
        agent.Write(StrPtr("{\"devEdoz\":\"quit\"}\n"), &e);
        StrBuf line, readAhead;
        agent.ReadLine(line, readAhead, &e);
        // ReadLine takes the line feed off, so the expected text has none, unlike the replies that
        // Ask returns.
        EXPECT_STREQ(line.Text(), "{\"result\":true}");
        // What the client library sends as it closes, then it is gone.
        agent.Write(StrPtr("{\"devEdoz\":\"quit\"}\n"), &e);
        // The reply to the last quit is not read, so the server may find the client gone while it
        // answers or while it waits for more. Neither may be logged as an error.
        agent.Close(&e);
        EXPECT_FALSE(e.Test());
    }
    // A further client is served, which shows that the abrupt end of the one before cost the
    // server nothing.
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    plat::CloseNamedPipe(client);
    // Stopped before the log is read, so that lines from the stop itself are judged too. Lower
    // severity numbers are graver: a line passes only if its number is above that of kError.
    StopServer();
    // Nor does the server's orderly stop.
    for (const auto &line : providertest::Captured())
        EXPECT_GT(line.severity, provider_log::kError) << line.label << ": " << line.text;
}

TEST_F(PipeServerTest, ALongReplyIsCutIntoMessagesAndJoinedByTheClientLibrary)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    // Registers the workspace under the client name ws1, the name under which the rules are stored
    // next.
    EXPECT_NE(Ask(client, "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\",\"client\":\"ws1\",\"server\":60}"),
              "");
    // Enough hot-file rules for a reply of three messages.
    std::vector<std::string> rules;
    {
        std::unique_ptr<QSettings> settings = AppSettings();
        settings->beginGroup("providers");
        settings->beginGroup("ws1");
        settings->beginWriteArray("hotfiles");
        // In the reply a rule takes about 63 bytes, since each slash is escaped and a member name
        // comes before it. 200 rules thus make over 12000 bytes, which need at least three
        // messages of 4096.
        for (int i = 0; i < 200; ++i) {
            settings->setArrayIndex(i);
            rules.push_back("//depot/art/level" + std::to_string(i) + "/... binary >1M");
            settings->setValue("value", QString::fromStdString(rules.back()));
        }
        settings->endArray();
        settings->sync();
    }
    // The second check has to bring the rules although the workspace already existed when they
    // were written, so they cannot have been fixed by the first one.
    const std::string check = "{\"devEdoz\":\"check\",\"clientRoot\":\"X:/ws\",\"client\":\"ws1\"}";
    plat::CloseNamedPipe(client);

    // The messages as they travel: 4096 bytes, 4096 bytes, the rest ending
    // with the line feed and the NUL.
    plat::PosixPath socketPath;
    ASSERT_TRUE(plat::NamedPipeSocketPath(kPipe, socketPath));
    // A plain socket shows the headers and the cuts between messages, which the pipe functions and
    // the client library hide.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A stream socket may deliver fewer bytes than asked for, so this reads until n have come. If
    // the peer closes or an error occurs, the result is cut to what arrived, and the callers
    // notice by its size.
    auto readExactly = [fd](size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    };
    // The length is in the low three bytes of the four-byte header, least significant first: 00 10
    // 00 is 4096. The step through unsigned char keeps a byte of 128 or more from becoming
    // negative and filling the upper bits.
    auto length = [](const std::string &bytes) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[0])) |
               static_cast<size_t>(static_cast<unsigned char>(bytes[1])) << 8 |
               static_cast<size_t>(static_cast<unsigned char>(bytes[2])) << 16;
    };
    // Before any message the server sends four bytes that tell how the connection went. Zeros mean
    // that an instance has taken it; a refused peer finds an error code there. They have to be
    // read off first, or they would pass for a header.
    ASSERT_EQ(readExactly(4), std::string(4, '\0')) << "taken by an instance";
    std::string frame(4, '\0');
    // The length counts the closing NUL. The request has 55 characters, so 56 is stored, and one
    // byte is enough as long as the sum stays below 128 or is read back as unsigned.
    frame[0] = static_cast<char>(check.size() + 1);
    frame += check;
    frame += '\0';
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    std::vector<size_t> sizes;
    std::string reply;
    // No header tells how many messages follow; the NUL at the end of the last one marks the end
    // of the reply. The ASSERTs inside end the loop if the server closes too early.
    while (reply.empty() || reply.back() != '\0') {
        std::string header = readExactly(4);
        ASSERT_EQ(header.size(), 4u);
        sizes.push_back(length(header));
        std::string payload = readExactly(sizes.back());
        ASSERT_EQ(payload.size(), sizes.back());
        reply += payload;
    }
    close(fd);
    ASSERT_GE(sizes.size(), 3u);
    // All messages but the last must be full, so the reply is cut by size alone and not at any
    // member or line.
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], NamedPipeServer::kBufferSize);
    // The explicit length of 2 keeps the NUL in the expected text, which would otherwise end at
    // the line feed.
    EXPECT_EQ(reply.substr(reply.size() - 2), std::string("\n\0", 2));

    // The client library reads it back as one line.
    DevEdozPipe agent{StrPtr(kPipe)};
    Error e;
    ASSERT_EQ(agent.Open(&e), 0);
    agent.Write(StrPtr((check + "\n").c_str()), &e);
    StrBuf line, readAhead;
    agent.ReadLine(line, readAhead, &e);
    EXPECT_FALSE(e.Test());
    // The library's line lacks both the line feed and the NUL. Adding the one here and cutting the
    // other from the raw reply makes the two comparable.
    EXPECT_EQ(std::string(line.Text()) + "\n", reply.substr(0, reply.size() - 1));
    // Numbering starts at 0, so the last of the 200 rules is 199. Finding it shows that nothing
    // was lost at the cuts.
    EXPECT_NE(reply.find("\"devEdozHotFile199\":\"\\/\\/depot\\/art\\/level199\\/... binary >1M\""),
              std::string::npos);
    agent.Close(&e);
}

TEST_F(PipeServerTest, The33rdClientIsBusyAndAnOversizeRequestIsDropped)
{
    StartServer();
    std::vector<plat::NamedPipe *> clients;
    // The first connection waits until the server listens; after that a single attempt each must
    // be enough, since all instances are expected to be ready together.
    for (int i = 0; i < NamedPipeServer::kInstances; ++i) {
        plat::NamedPipe *c = i == 0 ? Connect() : plat::OpenNamedPipe(kPipe);
        ASSERT_NE(c, nullptr) << i;
        clients.push_back(c);
    }
    // One client more than there are instances. The plain open does not wait for a free one but
    // fails at once, with busy as the reason.
    EXPECT_EQ(plat::OpenNamedPipe(kPipe), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    // Every one of them is served.
    for (plat::NamedPipe *c : clients)
        EXPECT_EQ(Ask(c, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");

    // A request longer than 4096 bytes is not read: the client is dropped
    // without a reply, and its instance takes the next client.
    std::string oversize = "{\"devEdoz\":\"quit\",\"pad\":\"" + std::string(5000, 'x') + "\"}";
    // Ask gives an empty text when the connection ends without a reply.
    EXPECT_EQ(Ask(clients[5], oversize), "");
    plat::CloseNamedPipe(clients[5]);
    plat::NamedPipe *next = nullptr;
    // The instance needs a moment before it can take another client, so the open is tried up to
    // 200 times, 5 ms apart, about one second in all.
    for (int i = 0; i < 200 && !next; ++i) {
        next = plat::OpenNamedPipe(kPipe);
        if (!next)
            usleep(5000);
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Ask(next, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    // The new client takes the old one's place in the list, so the loop at the end closes each
    // connection once.
    clients[5] = next;
    // Exactly 4096 bytes are still a request.
    std::string fits = "{\"devEdoz\":\"quit\",\"pad\":\"";
    // Fills the request up to 4095 characters, which the NUL makes 4096. The beginning has 25 and
    // the end 2, so 4068 letters go between them. The size is read before the append, so it is
    // still that of the beginning.
    fits += std::string(4095 - fits.size() - 2, 'y') + "\"}";
    ASSERT_EQ(fits.size() + 1, NamedPipeServer::kBufferSize);
    EXPECT_EQ(Ask(clients[6], fits), "{\"result\":true}\n");
    for (plat::NamedPipe *c : clients)
        plat::CloseNamedPipe(c);
}

TEST_F(PipeServerTest, APeerOfAnotherUserIsRefused)
{
    // Only root may change to another user, so the test cannot run for anyone else.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    StartServer();
    plat::NamedPipe *probe = Connect();
    ASSERT_NE(probe, nullptr);
    plat::PosixPath socketPath;
    ASSERT_TRUE(plat::NamedPipeSocketPath(kPipe, socketPath));
    // Open the way to the socket, so that only the server's own check stands.
    for (const std::string &dir : {base_, base_ + "/pipes", base_ + "/pipes/local"})
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0) << dir;
    // Connecting to a Unix socket needs write permission on it. With this mode the other user does
    // get through to the server, and a refusal must come from the server's look at its peer.
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. The child leaves through _exit, so that it does not run the fixture's
        // clean-up on the folders and the server that the parent still uses.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(11);
        unsigned char code[4] = {};
        // MSG_WAITALL asks for all four bytes of the connection's result in one call; fewer mean
        // that the server closed without giving one.
        if (recv(fd, code, 4, MSG_WAITALL) != 4)
            _exit(12);
        // A request regardless: nothing may answer it.
        const char frame[] = "\x13\0\0\0{\"devEdoz\":\"quit\"}";
        (void)!send(fd, frame, sizeof frame - 1, MSG_NOSIGNAL);
        char reply[64];
        if (recv(fd, reply, sizeof reply, 0) > 0)
            _exit(14);
        // The verdict travels as an exit code, since a failed expectation in the child would not
        // be seen by the parent's test run.
        _exit(code[0] == plat::ERROR_ACCESS_DENIED ? 0 : 13);
    }
    int status = 0;
    ASSERT_TRUE(vxchild::WaitChild(pid, &status)) << "the probing child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 no code, 13 not refused, 14 answered";
    // The refusal must not harm others: the connection opened before it is still served.
    EXPECT_EQ(Ask(probe, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    plat::CloseNamedPipe(probe);
}

TEST_F(PipeServerTest, StartUpRegistersThePipeWithZq)
{
    const std::string record = base_ + "/zq-args";
    {
        std::ofstream zq(base_ + "/bin/zq");
        // The script takes the place of zq and writes each argument it is given on a line of its
        // own. The quoted "$@" keeps an argument with blanks in one piece. The server has to find
        // it by name, so the test relies on base_/bin being searched for programs.
        zq << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n";
    }
    ASSERT_EQ(chmod((base_ + "/bin/zq").c_str(), 0755), 0);
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    plat::CloseNamedPipe(client);
    // Read as soon as a client has connected, without any waiting, so the test counts on the
    // registration being finished before the server takes clients.
    std::ifstream in(record);
    std::stringstream args;
    args << in.rdbuf();
    // The append in the script would also show a second call, so this compares the number of calls
    // as well as the two arguments.
    EXPECT_EQ(args.str(), std::string("set\nZQDEVEDOZ=pipe:") + kPipe + "\n");
}

// A machine without the command-line client is normal: the failed
// registration is only traced, never warned about.
TEST_F(PipeServerTest, WithoutZqTheServerStillStartsAndTracesWhy)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    plat::CloseNamedPipe(client);
    auto lines = LinesWith("Could not register the devEdoz pipe with zq");
    // One line, so the failed registration is not repeated, and at debug level under the label of
    // the function that tried it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, provider_log::kDebug);
    EXPECT_EQ(lines[0].label, "Utilities::RegisterDevEdozPipe");
}

// Without a folder of the user's own for the pipe (no VESSIX_PIPE_DIR, a
// runtime folder others may write, no home) the server does not start, says
// why, and makes nothing in /tmp instead.
TEST_F(PipeServerTest, WithoutAPrivateFolderForThePipeTheServerSaysSo)
{
    ASSERT_EQ(mkdir((base_ + "/open").c_str(), 0700), 0);
    // The mode given to mkdir is cut by the process's umask, which could take the write permission
    // for others away again; chmod sets it in full. 01777 is what a shared temporary folder has.
    ASSERT_EQ(chmod((base_ + "/open").c_str(), 01777), 0);
    env_.Unset("VESSIX_PIPE_DIR");
    env_.Set("XDG_RUNTIME_DIR", base_ + "/open");
    env_.Set("HOME", base_ + "/missing");
    const std::string shared = "/tmp/vessix-" + std::to_string(geteuid());
    struct stat st {};
    // The folder in the real /tmp may exist from something else on the machine, so its presence is
    // compared before and after instead of being expected to be missing.
    const bool sharedWas = lstat(shared.c_str(), &st) == 0;
    // The server is driven by hand on this thread rather than through StartServer, so that the
    // test goes on only after WatchAndWait has come back by itself. The fixture's environment must
    // be changed before this point, as the pipe's folder is worked out from it.
    collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    server = std::make_unique<NamedPipeServer>(collection, kPipe);
    server->WatchAndWait();  // ends at once: no instance could be made
    server.reset();
    EXPECT_EQ(LinesWith("CreateNamedPipe failed with 03").size(), 1u);
    const auto lines = LinesWith("No private folder for the pipe (");
    // The failure is explained once, however many instances the server would have made, and both
    // log lines end in the same error code.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, provider_log::kError);
    EXPECT_NE(lines[0].text.find("never the shared /tmp): 03"), std::string::npos) << lines[0].text;
    EXPECT_TRUE(LinesWith("CreateNamedPipe succeeded.").empty());
    EXPECT_EQ(lstat(shared.c_str(), &st) == 0, sharedWas);
    // The runtime folder that others may write must stay unused as well, not just /tmp.
    EXPECT_NE(lstat((base_ + "/open/vessix-pipes").c_str(), &st), 0);
}

TEST_F(PipeServerTest, AnOrderlyStopOfAServingServerLogsNoError)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Ask(client, "{\"devEdoz\":\"quit\"}"), "{\"result\":true}\n");
    StopServer();  // stopped while it waits, a client still connected
    // Closed only after the stop, so the server has to give up a client that is still there and
    // cannot profit from its leaving first.
    plat::CloseNamedPipe(client);
    for (const auto &line : providertest::Captured())
        EXPECT_GT(line.severity, provider_log::kError) << line.label << ": " << line.text;
}

TEST_F(PipeServerTest, AServerStoppedBeforeItsLoopEndsAtOnce)
{
    collection = ProviderCollection::ResetInstanceForTests(ProviderCollection::Options());
    server = std::make_unique<NamedPipeServer>(collection, kPipe);
    // The stop must be remembered until the loop begins. If only a running loop could notice it,
    // the next call would wait for clients and the test would hang.
    server->Stop();
    server->WatchAndWait();
    // The name stays taken as long as the old server lives, so it is destroyed before another one
    // is started on it.
    server.reset();
    // The name is free again for the next server.
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    plat::CloseNamedPipe(client);
}

// The sync's requests are read without the JSON reader when they are flat
// objects of plain values. The reader is the oracle: whatever the short way
// takes, the reader parses to the same members with the same texts; whatever
// it may read otherwise (or refuse) is left to it.
TEST(PipeRequestFields, TheShortWayReadsWhatTheJsonReaderReads)
{
    // These rows mark what the short way accepts: whole numbers of up to 15 digits, true, false
    // and null, two-character escapes, and other text as raw bytes, even \x7f. Blanks may stand
    // around any part. Where a member comes twice, the last value counts, as with the JSON reader.
    const std::vector<std::string> taken = {
        "{}",
        " \t{ }\r\n",
        "{\"devEdoz\":\"add\",\"path\":\"X:/ws/d/a.txt\",\"rev\":3,\"fileSize\":0,\"digest\":\"00AB\"}",
        "{ \"a\" : -12 , \"b\":true,\"c\":false,\"d\":null,\"e\":\"\",\"f\":999999999999999 }",
        "{\"k\":\"first\",\"k\":\"second\"}",
        "{\"caf\xc3\xa9\":\"\xe6\x97\xa5\xe6\x9c\xac/\x7f\"}",
        "{\"\":1}",
        "{\"path\":\"X:\\\\ws\\\\d/a.txt\",\"clientRoot\":\"X:\\\\ws\"}",
        "{\"a\":\"x\\\"y\",\"b\\/\":\"\\b\\f\\n\\r\\t\\\\\\/\\\"\"}",
    };
    for (const std::string &text : taken) {
        SCOPED_TRACE(text);
        std::map<std::string, std::string> fields;
        ASSERT_TRUE(NamedPipeServer::FlatRequestFields(text, fields));
        const nlohmann::json parsed = nlohmann::json::parse(text);
        ASSERT_TRUE(parsed.is_object());
        std::map<std::string, std::string> expected;
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            const nlohmann::json &v = it.value();
            // The short way hands every value over as text, so the parsed values are turned into
            // the same form: -12 becomes "-12", and null becomes the word itself. A null is thus
            // not told apart from the string "null".
            expected[it.key()] = v.is_string()    ? v.get<std::string>()
                                 : v.is_boolean() ? (v.get<bool>() ? "true" : "false")
                                 : v.is_null()    ? "null"
                                                  : std::to_string(v.get<int64_t>());
        }
        EXPECT_EQ(fields, expected);
    }
    const std::vector<std::string> left = {
        "",
        "[1]",
        "{",
        "{\"a\":1,}",
        "{\"a\":1} x",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":\"\\u00e9\"}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"x\\",
        "{\"a\":\"tab\there\"}",
        "{\"a\":1.5}",
        "{\"a\":1e3}",
        "{\"a\":-0}",
        "{\"a\":007}",
        "{\"a\":1234567890123456}",
        "{\"a\":-}",
        "{\"a\":{\"b\":1}}",
        "{\"a\":[]}",
        "{\"a\":tru}",
        "{\"a\":truex}",
        "{\"a\":\"open}",
    };
    for (const std::string &text : left) {
        SCOPED_TRACE(text);
        // The map starts with an entry in it, as a reused one would; what it holds after a false
        // is not looked at, so a caller must not use it then.
        std::map<std::string, std::string> fields{{"stale", "x"}};
        EXPECT_FALSE(NamedPipeServer::FlatRequestFields(text, fields));
    }
}

// An add the JSON reader takes (its path written with \u escapes), one read
// the short way with its path's backslashes escaped, and the plain add answer
// and make the same placeholder.
TEST_F(PipeServerTest, AnAddWithEscapesMakesWhatThePlainAddMakes)
{
    StartServer();
    plat::NamedPipe *client = Connect();
    ASSERT_NE(client, nullptr);
    const std::string check = "{\"devEdoz\":\"check\",\"clientRoot\":\"X:\\\\ws\",\"client\":\"ws1\",\"server\":59}";
    // A successful check begins with agentProgram and a refused one with error, so the beginning
    // is enough here.
    ASSERT_EQ(Ask(client, check).rfind("{\"agentProgram\"", 0), 0u);
    std::string escaped = AddRequest("add", "e/b.txt", 9);
    escaped.replace(escaped.find("X:/ws/e/b.txt"), 13, "X:\\/ws\\/\\u0065/b.txt");
    EXPECT_EQ(Ask(client, AddRequest("add", "p/b.txt", 9)), "{\"result\":true}\n");
    EXPECT_EQ(Ask(client, escaped), "{\"result\":true}\n");
    std::string backslashed = AddRequest("add", "w/b.txt", 9);
    // In the JSON each backslash of the path is doubled, an escape that the short way reads
    // itself.
    backslashed.replace(backslashed.find("X:/ws/w/b.txt"), 13, "X:\\\\ws\\\\w\\\\b.txt");
    EXPECT_EQ(Ask(client, backslashed), "{\"result\":true}\n");
    std::map<std::string, std::string> made[3];
    for (int i = 0; i < 3; ++i) {
        const std::string folder = i == 0 ? "p" : i == 1 ? "e" : "w";
        struct stat st;
        ASSERT_EQ(stat((base_ + "/ws/" + folder + "/b.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 9);
        std::vector<plat::EaEntry> entries;
        ASSERT_TRUE(plat::GetEaList(plat::WinPath(plat::Utf8ToUtf16Lenient("X:\\ws\\" + folder + "\\b.txt")), entries));
        for (const auto &entry : entries)
            made[i][entry.name] = entry.value;
        // These two attributes name the folder and so differ by design. Emptied, they leave the
        // rest to be compared as a whole.
        made[i]["USER.ZQ.PATH"].clear();
        made[i]["USER.ZQ.DEPOTFILE"].clear();
    }
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(made[0], made[2]);
    // Guards the comparisons above against three sets that are equal merely because the request's
    // members are missing from all of them.
    EXPECT_EQ(made[0].count("USER.ZQ.REV"), 1u);
    plat::CloseNamedPipe(client);
}

struct RequestPathCase {
    const char *name;
    std::u16string in;
    std::u16string out;
    bool dotRemoved;
};

class RequestPathTest : public ::testing::TestWithParam<RequestPathCase> {};

TEST_P(RequestPathTest, Normalises)
{
    // Starts as the opposite of what is expected, so the function must write the flag in both
    // cases; one that set it only for true would fail the rows where nothing is removed.
    bool removed = !GetParam().dotRemoved;
    EXPECT_EQ(NormalizeRequestPath(GetParam().in, &removed), GetParam().out);
    EXPECT_EQ(removed, GetParam().dotRemoved);
}

INSTANTIATE_TEST_SUITE_P(
    PipeServer, RequestPathTest,
    ::testing::Values(RequestPathCase{"slashes", u"c:/ws/a/f.txt", u"\\\\?\\c:\\ws\\a\\f.txt", false},
                      RequestPathCase{"prefixed", u"\\\\?\\c:\\ws\\f", u"\\\\?\\c:\\ws\\f", false},
                      RequestPathCase{"dotted folder", u"c:/ws/dir./f.txt", u"\\\\?\\c:\\ws\\dir\\f.txt", true},
                      RequestPathCase{"dot run", u"c:\\ws\\a...\\f", u"\\\\?\\c:\\ws\\a\\f", true},
                      RequestPathCase{"dot component", u"c:\\ws\\.\\f", u"\\\\?\\c:\\ws\\\\f", true},
                      RequestPathCase{"dotdot component", u"c:\\ws\\..\\f", u"\\\\?\\c:\\ws\\\\f", true},
                      RequestPathCase{"final dot stays", u"c:\\ws\\f.", u"\\\\?\\c:\\ws\\f.", false}),
    [](const ::testing::TestParamInfo<RequestPathCase> &info) {
        // GoogleTest takes letters, digits and underscores in a test's name, so "dotted folder"
        // becomes "dotted_folder". The cast is needed because isalnum is undefined for negative
        // values, which a plain char can have.
        std::string name = info.param.name;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

}  // namespace namedpipeserver_test
