#include "server/testfixture.h"

#include "lib/support/digest.h"
#include "lib/support/strbuf.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vxtest {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseInt(const std::string &text, long long lo, long long hi, long long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "name=value" into its parts; a word without '=' is a name with no value.
std::pair<std::string, std::string> SplitAssign(const std::string &word)
{
    size_t eq = word.find('=');
    if (eq == std::string::npos)
        return { word, "" };
    return { word.substr(0, eq), word.substr(eq + 1) };
}

} // namespace

std::string TestFixture::Md5Hex(std::string_view bytes)
{
    MD5 md5;
    md5.Update(bytes.data(), static_cast<int64_t>(bytes.size()));
    StrBuf out;
    md5.Final(out);
    return std::string(out.Text(), out.ULength());
}

int LineEndDigit(const std::string &name)
{
    static const char *const names[] = { "local", "unix", "mac", "win", "share" };
    for (int i = 0; i < 5; ++i)
        if (name == names[i])
            return i;
    return -1;
}

namespace {

std::string BaseTypeCode(const std::string &type)
{
    // The base type before '+', then the modifiers after it.
    size_t plus = type.find('+');
    std::string base = type.substr(0, plus);
    std::string mods = plus == std::string::npos ? "" : type.substr(plus + 1);
    bool exec = mods.find('x') != std::string::npos || base == "xtext" || base == "xbinary" ||
                base == "kxtext" || base == "cxtext" || base == "xunicode" || base == "xutf8" ||
                base == "xutf16";
    if (base == "symlink")
        return "4";
    if (base == "unicode" || base == "xunicode")
        return exec ? "A" : "8";
    if (base == "utf8" || base == "xutf8")
        return exec ? "M" : "K";
    if (base == "utf16" || base == "xutf16")
        return exec ? "Q" : "O";
    if (base.find("text") != std::string::npos)
        return exec ? "2" : "0";
    return exec ? "3" : "1";
}

} // namespace

std::string DepotFile::TypeCode(const std::string &lineEnd) const
{
    std::string code = BaseTypeCode(type);
    int digit = LineEndDigit(lineEnd);
    if (digit > 0 && TranslatesLineEnds())
        code += static_cast<char>('0' + digit);
    return code;
}

bool DepotFile::TranslatesLineEnds() const
{
    static const std::string lineEndCodes = "028AKMOQ";
    return lineEndCodes.find(BaseTypeCode(type)[0]) != std::string::npos;
}

bool DepotFile::IsSymlink() const
{
    return BaseTypeCode(type) == "4";
}

std::string FixtureClient::LocalPath(const std::string &depotPath) const
{
    size_t slash = depotPath.find('/', 2);
    std::string rest = slash == std::string::npos ? depotPath.substr(2) : depotPath.substr(slash + 1);
    return root + "/" + rest;
}

void TestFixture::AddFile(DepotFile file)
{
    file.digestGiven = !file.digest.empty();
    if (file.digest.empty())
        file.digest = Md5Hex(file.content);
    int &head = headRevs[file.path];
    head = std::max(head, file.rev);
    files[file.Key()] = std::move(file);
}

const DepotFile *TestFixture::FindFile(const std::string &path, int rev) const
{
    if (rev > 0) {
        auto it = files.find(path + "#" + std::to_string(rev));
        return it == files.end() ? nullptr : &it->second;
    }
    auto head = headRevs.find(path);
    return head == headRevs.end() ? nullptr : FindFile(path, head->second);
}

bool TestFixture::SplitWords(const std::string &line, std::vector<std::string> &words, std::string *error)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            if (c != '\\') {
                word += c;
                continue;
            }
            if (++i >= line.size()) {
                *error = "backslash at the end of the line";
                return false;
            }
            switch (line[i]) {
            case 'n': word += '\n'; break;
            case 'r': word += '\r'; break;
            case 't': word += '\t'; break;
            case '0': word += '\0'; break;
            case 'x': {
                int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
                int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    *error = "\\x needs two hexadecimal digits";
                    return false;
                }
                word += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: word += line[i]; break;
            }
        }
        if (quoted) {
            *error = "unterminated quote";
            return false;
        }
        words.push_back(word);
    }
    return true;
}

bool TestFixture::Parse(const std::string &text, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::vector<std::string> words;
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };

    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string why;
        if (!SplitWords(line, words, &why))
            return fail(why);
        if (words.empty() || words[0][0] == '#')
            continue;
        const std::string &kind = words[0];

        if (kind == "server2") {
            long long level;
            if (words.size() != 2 || !ParseInt(words[1], 0, 1000000, &level))
                return fail("server2 takes one number");
            serverLevel = static_cast<int>(level);
        } else if (kind == "protocol") {
            if (words.size() != 2)
                return fail("protocol takes one name[=value]");
            protocol.push_back(SplitAssign(words[1]));
        } else if (kind == "help") {
            if (words.size() != 2)
                return fail("help takes one (quoted) text");
            helpText = words[1];
        } else if (kind == "unknown") {
            if (words.size() != 2)
                return fail("unknown takes one command");
            unknownCommands.insert(words[1]);
        } else if (kind == "user") {
            if (words.size() < 2)
                return fail("user needs a name");
            FixtureUser user;
            user.name = words[1];
            for (size_t i = 2; i < words.size(); ++i) {
                auto [name, value] = SplitAssign(words[i]);
                if (name == "password")
                    user.password = value;
                else if (name == "ticket")
                    user.ticket = value;
                else if (name == "loggedin")
                    user.loggedIn = true;
                else if (name == "expired")
                    user.expired = true;
                else if (name == "loggedout")
                    user.loggedOut = true;
                else
                    return fail("unknown user attribute " + name);
            }
            users[user.name] = user;
        } else if (kind == "client") {
            if (words.size() < 2)
                return fail("client needs a name");
            FixtureClient client;
            client.name = words[1];
            for (size_t i = 2; i < words.size(); ++i) {
                auto [name, value] = SplitAssign(words[i]);
                if (name == "root")
                    client.root = value;
                else if (name == "user")
                    client.user = value;
                else if (name == "allwrite")
                    client.allWrite = true;
                else if (name == "noclobber")
                    client.noClobber = true;
                else if (name == "rmdir")
                    client.rmDir = true;
                else if (name == "devedoz")
                    client.devEdoz = true;
                else if (name == "lineend" && LineEndDigit(value) < 0)
                    return fail("unknown line-end setting " + value);
                else if (name == "lineend")
                    client.lineEnd = value;
                else
                    return fail("unknown client attribute " + name);
            }
            clients[client.name] = client;
        } else if (kind == "file") {
            if (words.size() < 2)
                return fail("file needs //depot/path#rev");
            DepotFile file;
            size_t hash = words[1].rfind('#');
            long long rev;
            if (words[1].compare(0, 2, "//") != 0 || hash == std::string::npos ||
                !ParseInt(words[1].substr(hash + 1), 1, 1000000000, &rev))
                return fail("file needs //depot/path#rev");
            file.path = words[1].substr(0, hash);
            file.rev = static_cast<int>(rev);
            for (size_t i = 2; i < words.size(); ++i) {
                auto [name, value] = SplitAssign(words[i]);
                if (name == "type") {
                    file.type = value;
                } else if (name == "digest") {
                    file.digest = value;
                } else if (name == "text") {
                    file.content = value;
                } else if (name == "hex") {
                    if (value.size() % 2)
                        return fail("hex needs pairs of digits");
                    file.content.clear();
                    for (size_t j = 0; j < value.size(); j += 2) {
                        int hi = HexValue(value[j]), lo = HexValue(value[j + 1]);
                        if (hi < 0 || lo < 0)
                            return fail("hex needs hexadecimal digits");
                        file.content += static_cast<char>(hi * 16 + lo);
                    }
                } else if (name == "fill") {
                    long long size;
                    if (!ParseInt(value, 0, 1LL << 31, &size))
                        return fail("fill takes a size");
                    file.content.resize(static_cast<size_t>(size));
                    for (long long j = 0; j < size; ++j)
                        file.content[static_cast<size_t>(j)] = static_cast<char>('a' + j % 26);
                } else if (name == "modtime") {
                    long long t;
                    if (!ParseInt(value, 1, 1LL << 40, &t))
                        return fail("modtime takes seconds");
                    file.modTime = t;
                } else if (name == "deleted") {
                    file.deleted = true;
                } else if (name.compare(0, 5, "attr-") == 0 && name.size() > 5) {
                    file.attrs.emplace_back(name.substr(5), value);
                } else {
                    return fail("unknown file attribute " + name);
                }
            }
            AddFile(std::move(file));
        } else if (kind == "login") {
            if (words.size() != 2 || (words[1] != "digest" && words[1] != "mangle" && words[1] != "clear"))
                return fail("login takes digest, mangle or clear");
            loginMode = words[1];
        } else if (kind == "crypto") {
            if (words.size() != 1)
                return fail("crypto takes nothing");
            crypto = true;
        } else if (kind == "serveraddress") {
            if (words.size() != 2)
                return fail("serveraddress takes one address");
            ticketAddress = words[1];
        } else if (kind == "have") {
            if (words.size() < 3)
                return fail("have needs a client and //depot/path#rev");
            size_t hash = words[2].rfind('#');
            long long rev;
            if (words[2].compare(0, 2, "//") != 0 || hash == std::string::npos ||
                !ParseInt(words[2].substr(hash + 1), 1, 1000000000, &rev))
                return fail("have needs a client and //depot/path#rev");
            HaveEntry entry;
            entry.rev = static_cast<int>(rev);
            for (size_t i = 3; i < words.size(); ++i) {
                auto [name, value] = SplitAssign(words[i]);
                long long t;
                if (name != "synctime" || !ParseInt(value, 0, 1LL << 40, &t))
                    return fail("unknown have attribute " + name);
                entry.syncTime = t;
            }
            have[words[1]][words[2].substr(0, hash)] = entry;
        } else {
            return fail("unknown directive " + kind);
        }
    }
    return true;
}

bool TestFixture::Load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), error);
}

} // namespace vxtest
