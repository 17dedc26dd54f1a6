// The test server's model of a server: depot files, users, clients, the
// server's protocol level and further protocol variables. Tests build one in
// code or load it from a text file:
//
//   # comment
//   server2 59
//   protocol unicode                      protocol variable (name[=value])
//   help "Text of the help command."
//   unknown discover                      answered as an unknown command
//   user alice password=secret ticket=T1 loggedin
//   client ws1 root=/tmp/ws user=alice
//   file //depot/a.txt#3 type=text text="line one\nline two\n" attr-thumb=\x89PNG
//   file //depot/big.bin#1 type=binary fill=100000
//
// Words are separated by blanks; double quotes keep blanks inside a word;
// backslash escapes (\n \r \t \\ \" \xHH) work everywhere. A file's content
// comes from text=, hex= (two digits per byte) or fill=N (N bytes of a fixed
// pattern); its digest, when not given, is the MD5 of the content.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

using VarList = std::vector<std::pair<std::string, std::string>>;

struct DepotFile {
    std::string path;   // //depot/...
    int rev = 1;
    std::string type = "text";
    std::string content;
    std::string digest;   // upper-case MD5 of content unless set otherwise
    VarList attrs;        // attr-NAME values, NAME without the prefix

    std::string Key() const { return path + "#" + std::to_string(rev); }
};

struct FixtureUser {
    std::string name;
    std::string password;
    std::string ticket;
    bool loggedIn = false;
};

struct FixtureClient {
    std::string name;
    std::string root;
    std::string user;
};

struct TestFixture {
    // The server's protocol level, sent as "server2".
    int serverLevel = 59;
    // Further protocol variables of the server, in the order they are sent.
    VarList protocol;
    std::map<std::string, DepotFile> files;   // by Key()
    std::map<std::string, FixtureUser> users;
    std::map<std::string, FixtureClient> clients;
    std::string helpText = "Vessix test server. Commands: discover, help.";
    // Commands answered as unknown, as an older server would.
    std::set<std::string> unknownCommands;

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
    static std::string Md5Hex(const std::string &bytes);
};

} // namespace vxtest
