// The test server's model of a server: depot files, users, clients, the
// server's protocol level and further protocol variables. Tests build one in
// code or load it from a text file:
//
//   # comment
//   server2 59
//   protocol unicode                      protocol variable (name[=value])
//   help "Text of the help command."
//   unknown discover                      answered as an unknown command
//   login digest                          how login asks: digest, mangle or clear
//   crypto                                commands prove the ticket (client-Crypto)
//   serveraddress ssl:host:1666           "serverAddress" of tickets
//   user alice password=secret ticket=T1 loggedin
//   user bob password=pw expired          a session that expired (or loggedout)
//   client ws1 root=/tmp/ws user=alice rmdir allwrite noclobber devedoz
//   client ws2 root=/tmp/ws2 lineend=unix line ends of text files: local
//                                         (default), unix, mac, win or share
//   file //depot/a.txt#3 type=text text="line one\nline two\n" attr-thumb=\x89PNG
//   file //depot/big.bin#1 type=binary fill=100000 modtime=1700000000
//   file //depot/gone.txt#2 deleted      the head revision deletes the file
//   have ws1 //depot/a.txt#2 synctime=0   the client's have list
//
// Words are separated by blanks; double quotes keep blanks inside a word;
// backslash escapes (\n \r \t \\ \" \xHH) work everywhere. A file's content
// comes from text=, hex= (two digits per byte) or fill=N (N bytes of a fixed
// pattern); its digest, when not given, is the MD5 of the content. Users
// named in the fixture must log in (see TestServer); users it does not name
// are served without questions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxtest {

using VarList = std::vector<std::pair<std::string, std::string>>;

// The digit a client spec's line-end setting (local, unix, mac, win, share)
// adds to a type code; -1 for another name.
int LineEndDigit(const std::string &name);

struct DepotFile {
    std::string path;   // //depot/...
    int rev = 1;
    std::string type = "text";
    std::string content;
    std::string digest;   // upper-case MD5 of content unless set otherwise
    bool digestGiven = false;   // digest was set, not computed from content
    VarList attrs;        // attr-NAME values, NAME without the prefix
    // Modification time (seconds) sent with the file; 0: 1700000000 + rev.
    long long modTime = 0;
    // The revision deletes the file (no content).
    bool deleted = false;

    long long ModTime() const { return modTime ? modTime : 1700000000LL + rev; }
    // The type code a client decodes ("0" text, "1" binary, "K" utf8, ...);
    // for a type whose line ends the client translates, a line-end setting
    // other than "local" adds its digit ("01" text with unix line ends).
    std::string TypeCode(const std::string &lineEnd = "local") const;
    // The client translates the file's line ends (text, unicode, utf8 and
    // utf16, executable or not).
    bool TranslatesLineEnds() const;
    bool IsSymlink() const;

    std::string Key() const { return path + "#" + std::to_string(rev); }
};

struct FixtureUser {
    std::string name;
    std::string password;
    std::string ticket;   // handed out by login; made up when empty
    bool loggedIn = false;
    // The session expired (every command but login gets "Your session has
    // expired, ...") or was logged out ("... was logged out, ...").
    bool expired = false;
    bool loggedOut = false;
};

struct FixtureClient {
    std::string name;
    std::string root;
    std::string user;
    bool allWrite = false;    // files arrive writable ("perms" "rw")
    bool noClobber = false;   // "noclobber" on every open of a sync
    bool rmDir = false;       // deletes remove emptied directories ("rmdir")
    bool devEdoz = false;     // syncs hand their file operations to an agent
    // The client spec's line-end setting: local, unix, mac, win or share.
    std::string lineEnd = "local";

    // The local path of a depot path: the root, then the path after the
    // depot name ("//depot/d/a.txt" -> root + "/d/a.txt").
    std::string LocalPath(const std::string &depotPath) const;
};

struct HaveEntry {
    int rev = 0;
    long long syncTime = 0;   // --sync-time of the sync that recorded it
};

struct TestFixture {
    // The server's protocol level, sent as "server2".
    int serverLevel = 59;
    // Further protocol variables of the server, in the order they are sent.
    VarList protocol;
    // Every revision of every file, by Key(). Add files through AddFile, which
    // keeps headRevs in step.
    std::map<std::string, DepotFile> files;
    // The highest revision of each depot path: the index the commands look
    // files up by, in path order.
    std::map<std::string, int> headRevs;
    std::map<std::string, FixtureUser> users;
    std::map<std::string, FixtureClient> clients;
    std::string helpText = "Vessix test server. Commands: discover, help.";
    // Commands answered as unknown, as an older server would.
    std::set<std::string> unknownCommands;
    // How login asks for the password: "digest" (MD5 answers with a
    // challenge and, from level 29, the server address), "mangle" (the
    // answer scrambled) or "clear".
    std::string loginMode = "digest";
    // Users with a password prove their ticket (or password) through
    // client-Crypto before every command but login.
    bool crypto = false;
    // Sent as "serverAddress" with client-SetPassword and client-Crypto (the
    // key a client files its ticket under); none when empty.
    std::string ticketAddress;
    // Have lists by client name: depot path -> revision.
    std::map<std::string, std::map<std::string, HaveEntry>> have;

    // Adds or replaces a file; an empty digest becomes the MD5 of the content.
    void AddFile(DepotFile file);
    // The file at a revision, or the highest revision for rev 0; null when none.
    const DepotFile *FindFile(const std::string &path, int rev = 0) const;

    // Adds the text's lines to the fixture. False with a message naming the
    // line on the first bad line.
    bool Parse(const std::string &text, std::string *error);
    bool Load(const std::string &path, std::string *error);

    // Splits one line into words (quotes and escapes as above).
    static bool SplitWords(const std::string &line, std::vector<std::string> &words, std::string *error);
    static std::string Md5Hex(std::string_view bytes);
};

} // namespace vxtest
