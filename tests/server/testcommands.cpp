/*
 * Carries out the test server's built-in commands for one connection and judges the answers its
 * client sends back. Gate decides whether a user may run a command, and RunCommand picks the
 * handler, which sends client calls and ends with Release. Work that must wait for an answer, such
 * as a login, a crypto challenge or a sync through an agent, is parked in c.pending until Reply
 * routes the matching dm- function to it; queued commands run afterwards. Fixture and records are
 * shared under the server's mutex, which isn't recursive, so it has to be released before helpers
 * that lock it, such as RecordSync.
 */
#include "server/testcommands.h"

#include "lib/i18n/charsetapi.h"
#include "lib/rpc/mangler.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgserver.h"
#include "lib/sys/filesys.h"
#include "net/netutils.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

namespace vxtest {

namespace {

// The server's own messages (catalogue subsystem 6 numbers that no catalogue
// row uses).
const ErrorId &NoSuchFile()
{
    // The last argument of MakeCode is the number of variables in the text: 1 here, 4 for
    // SyncAction, 5 for PrintHeader and 0 for LoginNotNeeded. Whoever changes a text has to keep
    // this number, and the order of the arguments at the callers, in step with it.
    static const ErrorId id = { ErrorId::MakeCode(E_WARN, EV_EMPTY, 6, 1001, 1), "%depotFile% - no such file(s)." };
    return id;
}

const ErrorId &UpToDate()
{
    static const ErrorId id = { ErrorId::MakeCode(E_WARN, EV_EMPTY, 6, 1002, 1), "%depotFile% - file(s) up-to-date." };
    return id;
}

const ErrorId &SyncAction()
{
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 1003, 4),
                                "%depotFile%#%rev% - %action% %localPath%" };
    return id;
}

const ErrorId &LoggedIn()
{
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 1004, 1), "User %user% logged in." };
    return id;
}

const ErrorId &LoginNotNeeded()
{
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 1005, 0),
                                "'login' not necessary, no password set for this user." };
    return id;
}

const ErrorId &TicketStatus()
{
    // The remaining time is fixed text. No expiry time is computed; whether a ticket has expired
    // is a flag of the fixture user.
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 1006, 1),
                                "User %user% ticket expires in 12 hours 0 minutes." };
    return id;
}

const ErrorId &NoClient()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_UNKNOWN, 6, 1007, 1),
                                "Client '%client%' unknown - use 'client' command to create it." };
    return id;
}

const ErrorId &PrintHeader()
{
    static const ErrorId id = { ErrorId::MakeCode(E_INFO, EV_NONE, 6, 1008, 5),
                                "%depotFile%#%rev% - %action% change %change% (%type%)" };
    return id;
}

const ErrorId &InvalidOption()
{
    static const ErrorId id = { ErrorId::MakeCode(E_FAILED, EV_USAGE, 6, 1009, 1), "Invalid option: %option%." };
    return id;
}

// Passes the length along with the pointer, so a value that contains zero bytes is not cut short.
StrPtr Ptr(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

// Sends one message, with the arguments filled in by position, so they must come in the order in
// which the text names its variables. It doesn't end the command: the caller still has to call
// Release.
void Send(TestServerConnection &c, const ErrorId &id, std::initializer_list<std::string> args = {})
{
    Error e;
    e.Set(id);
    for (const std::string &a : args)
        e << Ptr(a);
    c.SendMessage(e);
}

// Makes 32 hex digits, used for challenge tokens and for new tickets. Such a ticket has the shape
// IsDigest looks for, so CryptoAnswer takes it as it is and doesn't hash it first.
std::string RandomHex()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{ std::random_device{}() };
    // Connections run in threads of their own and share the one generator, whose state must not be
    // advanced by two of them at once.
    std::lock_guard<std::mutex> lock(mutex);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i)
        out += digits[generator() % 16];
    return out;
}

// Accepts plain digits only, with no sign or blank. The limit of 18 digits keeps the value within
// a long long, whose largest value has 19 digits. On failure *out is left as it was, so a caller's
// default survives.
bool ParseCount(const std::string &text, long long *out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        return false;
    *out = std::atoll(text.c_str());
    return true;
}

// A time in seconds since 1970 as a client writes it: a count, or a negative
// one for a file dated before 1970.
bool ParseSeconds(const std::string &text, long long *out)
{
    // The sign is taken off before the digits are checked: "-5" is read as 5 and then negated. A
    // lone "-" leaves an empty text and "--5" leaves "-5", and ParseCount rejects both.
    const bool negative = !text.empty() && text[0] == '-';
    if (!ParseCount(negative ? text.substr(1) : text, out))
        return false;
    if (negative)
        *out = -*out;
    return true;
}

// A file argument: a depot path ("..." at the end matches everything below),
// optionally with "#rev", "#head", "#none" or "#0".
struct FileSpec {
    std::string path;
    bool wildcard = false;
    int rev = -1;   // -1 head, 0 none
    bool bad = false;
};

// Splits an argument at its first '#'. For example "//depot/d/...#2" becomes the path "//depot/d/"
// with wildcard set and revision 2, and "//..." becomes the prefix "//", which covers every depot
// path. A spec marked bad isn't an error of its own: print, fstat and sync treat it as matching
// nothing and answer with NoSuchFile.
FileSpec ParseSpec(const std::string &arg)
{
    FileSpec spec;
    size_t hash = arg.find('#');
    spec.path = arg.substr(0, hash);
    if (hash != std::string::npos) {
        std::string rev = arg.substr(hash + 1);
        long long n;
        if (rev == "head")
            spec.rev = -1;
        else if (rev == "none")
            spec.rev = 0;
        else if (ParseCount(rev, &n) && n < 1000000000)
            spec.rev = static_cast<int>(n);
        else
            spec.bad = true;
    }
    // The revision is already cut off here, so the dots are found at the end of the path even when
    // "#rev" followed them. They are removed to leave a prefix that Match can compare.
    if (spec.path.size() >= 3 && spec.path.compare(spec.path.size() - 3, 3, "...") == 0) {
        spec.wildcard = true;
        spec.path.resize(spec.path.size() - 3);
    }
    if (spec.path.compare(0, 2, "//") != 0)
        spec.bad = true;
    return spec;
}

// The depot paths a spec names, in order.
std::vector<std::string> Match(const TestFixture &f, const FileSpec &spec)
{
    std::vector<std::string> paths;
    if (!spec.wildcard) {
        if (f.headRevs.count(spec.path))
            paths.push_back(spec.path);
        return paths;
    }
    // The map is sorted, so the paths sharing a prefix lie next to each other, starting at
    // lower_bound. The walk stops at the first path without the prefix. Callers hold the server's
    // mutex while this reads the fixture.
    for (auto it = f.headRevs.lower_bound(spec.path);
         it != f.headRevs.end() && it->first.compare(0, spec.path.size(), spec.path) == 0; ++it)
        paths.push_back(it->first);
    return paths;
}

// The revision a spec asks for of one path (null: none, or deleted).
const DepotFile *Resolve(const TestFixture &f, const std::string &path, int rev)
{
    // FindFile takes 0 for the head revision, while a spec uses -1 for head and 0 for none. The -1
    // is translated here, and revision 0 has to be tested separately below, since the lookup would
    // otherwise return the head for "#none".
    const DepotFile *file = f.FindFile(path, rev < 0 ? 0 : rev);
    if (rev == 0 || !file || file->deleted)
        return nullptr;
    return file;
}

std::string HeadAction(const DepotFile &f)
{
    // The action follows from the revision alone: 1 is an add and a later one an edit, even if the
    // revision before it was a delete.
    if (f.deleted)
        return "delete";
    return f.rev == 1 ? "add" : "edit";
}

bool Matches(const std::string &which, const std::string &depotFile)
{
    // An empty pattern matches nothing, so an unset knob leaves every file alone; "*" matches each
    // file.
    return !which.empty() && (which == "*" || which == depotFile);
}

// The content as print and sync send it: keywords expanded for +k types
// unless the command asked for them raw.
bool HasKeywords(const DepotFile &f)
{
    // The letter k counts only after a '+', as in "text+k" or "text+kx". Searching the whole type
    // would wrongly catch "symlink", so the old spellings "ktext" and "kxtext" are compared by
    // name.
    size_t plus = f.type.find('+');
    std::string base = f.type.substr(0, plus);
    return (plus != std::string::npos && f.type.find('k', plus) != std::string::npos) || base == "ktext" ||
           base == "kxtext";
}

std::string Content(const DepotFile &f, bool rawKeywords)
{
    if (!HasKeywords(f) || rawKeywords)
        return f.content;
    std::string out = f.content;
    // Replaces each bare keyword by its expanded form: on revision 3, "$Revision$" becomes
    // "$Revision: #3 $". The search goes on behind the inserted text, so a value is not scanned
    // again.
    auto expand = [&](const std::string &key, const std::string &value) {
        std::string from = "$" + key + "$";
        std::string to = "$" + key + ": " + value + " $";
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    };
    expand("Id", f.Key());
    expand("Revision", "#" + std::to_string(f.rev));
    return out;
}

// The digest the server keeps for a revision as a client receives it.
std::string ServerDigest(const DepotFile &f)
{
    // While expansion changes nothing, this is the stored digest, including one the fixture sets
    // by hand. Once keywords are expanded the stored digest no longer describes the bytes, so a
    // new one is computed. SentDigest differs in that it doesn't use a digest given by hand.
    std::string bytes = Content(f, false);
    return bytes == f.content ? f.digest : TestFixture::Md5Hex(bytes);
}

// Counts the bytes a file object writes: the size of a file as the client's
// file layer stores it.
class LocalSizeCounter : public FileSysBuffer {
public:
    // The total starts again at each Open. Nothing is kept of the data, and a read reports zero
    // bytes.
    long long bytes = 0;
    void Detach() override {}
    void Open(const StrPtr *, int, Error *) override { bytes = 0; }
    void Write(const char *, int length, Error *) override { bytes += length; }
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}
};

// The file type a client makes of a type code (base type and line-end digit).
int FileTypeOfCode(const std::string &code)
{
    static const std::pair<char, int> bases[] = { { '0', FST_TEXT },   { '1', FST_BINARY }, { '2', 0x101 },
                                                  { '3', 0x102 },      { '4', FST_SYMLINK }, { '8', FST_UNICODE },
                                                  { 'A', 0x10C },      { 'K', FST_UTF8 },   { 'M', 0x10F },
                                                  { 'O', FST_UTF16 },  { 'Q', 0x10E } };
    // An empty or unlisted code stays binary, which means that LocalSize does no translation for
    // it.
    int type = FST_BINARY;
    for (const auto &[c, t] : bases)
        if (!code.empty() && code[0] == c)
            type = t;
    // The optional second character is the line-end digit, stored from bit 12 upwards: '3' adds 3
    // << 12, which is 0x3000. Other characters there are ignored.
    if (code.size() > 1 && code[1] >= '1' && code[1] <= '4')
        type |= (code[1] - '0') << 12;
    return type;
}

// The size of a file in the client's workspace: the content as sent, written
// through the file class of its type code as the client writes it (line
// ends, UTF-16, a byte-order mark by "utf8bom").
long long LocalSize(std::string_view content, const std::string &code, const std::string &utf8bom)
{
    const int type = FileTypeOfCode(code);
    // Binary files and links are stored as sent, so their size is known without writing them
    // through a file object.
    if ((type & FST_MASK) == FST_BINARY || (type & FST_MASK) == FST_SYMLINK)
        return static_cast<long long>(content.size());
    LocalSizeCounter counter;
    std::unique_ptr<FileSys> file(FileSys::Create(type, &counter));
    file->SetPath(StrPtr("local"));
    // Masking with 0xF covers the executable variant as well. A value of "0", or one that isn't a
    // number, selects the character set without a byte-order mark; the mark would add three bytes
    // to the counted size.
    if ((type & 0xF) == FST_UTF8)
        file->contentCharSet = std::atoi(utf8bom.c_str()) ? CharSetApi::CS_UTF8_BOM : CharSetApi::CS_UTF8;
    Error e;
    file->Open(FOM_WRITE, &e);
    file->Write(content.data(), static_cast<int>(content.size()), &e);
    // The count is read after Close, so that output the file object still holds back has reached
    // the counter.
    file->Close(&e);
    return counter.bytes;
}

// client-OpenFile, the client-WriteFile pieces and client-CloseFile of one
// file under a handle.
void SendFile(TestServerConnection &c, const std::string &handle, std::string_view bytes,
              VarList openVars, const std::string &digest)
{
    // One copy of the knobs serves the whole file, so a change made by a test meanwhile doesn't
    // alter the piece sizes halfway through.
    FaultKnobs k = c.Server().Knobs();
    openVars.insert(openVars.begin(), { "handle", handle });
    openVars.push_back({ "digest", digest });
    // This is the number of bytes sent. It can differ from the workspace size that LocalSize works
    // out for the agent and for client-CheckFile.
    openVars.push_back({ "fileSize", std::to_string(bytes.size()) });
    c.Call("client-OpenFile", openVars);
    size_t at = 0;
    size_t turn = 0;
    // An empty file needs no write at all, just open and close. A send error ends the loop early,
    // since further pieces could not reach the client.
    while (at < bytes.size() && !c.GetSendError()->Test()) {
        size_t n = bytes.size() - at;
        // The piece sizes are used in turn and start over at the end of the list: sizes 3 and 5
        // cut 10 bytes into 3, 5 and 2. A size below 1 counts as 1, because a piece of zero bytes
        // would keep the loop from advancing.
        if (!k.writePieces.empty())
            n = std::min<size_t>(n, static_cast<size_t>(std::max(1LL, k.writePieces[turn++ % k.writePieces.size()])));
        c.SetVar(StrPtr("handle"), Ptr(handle));
        // The data is handed over as a pointer and length into the caller's bytes. Going through
        // Call with a VarList would first copy each piece into a string.
        c.SetVar(StrPtr("data"), StrPtr(bytes.data() + at, static_cast<int>(n)));
        c.Invoke("client-WriteFile");
        at += n;
    }
    c.Call("client-CloseFile", { { "handle", handle }, { "commit", "" } });
}

// The MD5 of exactly the bytes sent (the file's own digest when they are
// its whole stored content), or a wrong one when a knob asks for it.
std::string SentDigest(TestServerConnection &c, const DepotFile &f, std::string_view bytes)
{
    if (Matches(c.Server().Knobs().wrongDigestFor, f.path))
        return TestFixture::Md5Hex(std::string(bytes) + "wrong");
    // The content as stored (or a copy of it): its digest is known. A view
    // of the stored content itself is known without comparing its bytes.
    const bool stored = bytes.data() == f.content.data() && bytes.size() == f.content.size();
    // A digest given by the fixture need not be the MD5 of the content, so in that case the bytes
    // are hashed. The same goes for a window of the content or an expanded text, which differ from
    // what is stored.
    if (!f.digestGiven && (stored || bytes == f.content))
        return f.digest;
    return TestFixture::Md5Hex(bytes);
}

// The server's address forms a client may fold into a login answer.
bool IsOwnAddress(TestServerConnection &c, const std::string &daddr)
{
    std::vector<std::string> forms = { c.Server().Address() };
    if (StrBuf *local = c.GetAddress(NAF_PORT))
        forms.emplace_back(local->Text(), local->ULength());
    std::string address = c.Server().Address();
    size_t colon = address.find(':');
    if (colon != std::string::npos)
        forms.push_back(address.substr(colon + 1));
    return std::find(forms.begin(), forms.end(), daddr) != forms.end();
}

} // namespace

// --- Dispatch --------------------------------------------------------------------

bool Builtins::RunCommand(TestServerConnection &c, const CommandRecord &cmd)
{
    // The result says whether the command is a built-in one, not whether it has finished: login
    // and a sync through an agent return true while they still wait in c.pending.
    if (cmd.command == "login")
        Login(c, cmd);
    else if (cmd.command == "print")
        Print(c, cmd);
    else if (cmd.command == "fstat")
        Fstat(c, cmd);
    else if (cmd.command == "sync")
        Sync(c, cmd);
    else if (cmd.command == "transmit")
        Transmit(c, cmd);
    else if (cmd.command == "reconcile")
        Reconcile(c, cmd);
    else
        return false;
    return true;
}

// Returns true when the command has been dealt with here, by a refusal or by a challenge, so the
// caller must not run it. False lets it go ahead, which is also the outcome for a user the fixture
// doesn't list.
bool Builtins::Gate(TestServerConnection &c, const CommandRecord &cmd)
{
    // A client connects with discover before anything else, so both are
    // served before login: a user who must log in could never get to it.
    if (cmd.command == "login" || cmd.command == "discover")
        return false;
    TestServer &s = c.Server();
    const ErrorId *refusal = nullptr;
    bool challenge = false;
    std::string address;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.fixture.users.find(cmd.user);
        if (it == s.fixture.users.end())
            return false;
        const FixtureUser &u = it->second;
        // The order matters. An expired or logged-out session is refused before a challenge is
        // considered, and with crypto on a user with a password is challenged for each command,
        // even when logged in. The plain password check is reached only without crypto.
        if (u.expired)
            refusal = &MsgServer::SessionExpired;
        else if (u.loggedOut)
            refusal = &MsgServer::SessionLoggedOut;
        else if (s.fixture.crypto && !u.password.empty())
            challenge = true;
        else if (!u.password.empty() && !u.loggedIn)
            refusal = &MsgServer::BadPassword;
        address = s.fixture.ticketAddress;
    }
    if (refusal) {
        Send(c, *refusal);
        c.Release();
        return true;
    }
    if (!challenge)
        return false;
    auto p = std::make_unique<PendingCommand>();
    p->kind = "crypto";
    p->command = cmd;
    p->user = cmd.user;
    p->token = RandomHex();
    VarList vars = { { "token", p->token }, { "confirm", "dm-Crypto" }, { "user", cmd.user } };
    if (!address.empty())
        vars.push_back({ "serverAddress", address });
    // The state is stored before the request goes out, because Reply drops a dm-Crypto answer
    // unless a pending command of kind "crypto" is there to receive it.
    c.pending = std::move(p);
    c.Call("client-Crypto", vars);
    return true;
}

namespace {

bool IsDigest(const std::string &text)
{
    // Either case of hex letters will do, since a fixture may write a ticket or password hash both
    // ways.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

} // namespace

void Builtins::CryptoAnswer(TestServerConnection &c, const ReceivedMessage &m)
{
    TestServer &s = c.Server();
    // Command and token are copied because c.pending is reset before the command runs.
    CommandRecord command = c.pending->command;
    std::string token = c.pending->token;
    LoginRecord record;
    record.connection = c.Id();
    record.user = command.user;
    record.mode = "crypto";
    record.daddr = m.Get("daddr");
    std::vector<std::pair<std::string, std::string>> secrets;   // form, secret
    int level;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const FixtureUser &u = s.fixture.users[command.user];
        // The ticket counts only while the user is logged in. It is tried before the password, so
        // it is the form recorded if both would match.
        if (u.loggedIn && !u.ticket.empty())
            secrets.push_back({ "ticket", u.ticket });
        secrets.push_back({ "password", u.password });
        level = s.fixture.serverLevel;
    }
    // The address is part of the hash only if the client sent one and the fixture's server level
    // is above 28. At level 28 or below a daddr is recorded but not checked.
    record.withAddress = m.Has("daddr") && level > 28;
    for (const auto &secret : secrets) {
        // The expected answer is MD5(token + secret digest), and with an address MD5(that +
        // daddr). A secret that already has the form of a digest is used as it is. The client may
        // offer a second answer in token2, and a match with either is enough.
        std::string q = IsDigest(secret.second) ? secret.second : TestFixture::Md5Hex(secret.second);
        q = TestFixture::Md5Hex(token + q);
        if (record.withAddress)
            q = TestFixture::Md5Hex(q + record.daddr);
        if (q == m.Get("token") || (m.Has("token2") && q == m.Get("token2"))) {
            record.form = secret.first;
            break;
        }
    }
    if (record.form.empty())
        record.reason = "the token matches neither ticket nor password";
    else if (record.withAddress && !IsOwnAddress(c, record.daddr)) {
        // The hash was right but was made for another address, so the form found above is cleared
        // and the command is refused.
        record.reason = "daddr " + record.daddr + " is not this server's address";
        record.form.clear();
    }
    record.succeeded = record.reason.empty();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.loginRecords.push_back(record);
    }
    if (!record.succeeded) {
        Send(c, MsgServer::BadPassword);
        Finish(c);
        return;
    }
    // Clear the old state first: the command may set a pending state of its own, which a later
    // reset would destroy. RunQueued then sees that state and leaves the queue waiting.
    c.pending.reset();
    s.Execute(&c, command);
    c.Flush();
    RunQueued(c);
}

// Ends a command that waited for answers, then runs the commands that
// arrived meanwhile.
void Builtins::Finish(TestServerConnection &c)
{
    // RunQueued does nothing while a command is pending, so the reset has to come before it.
    // Release and Flush come in between, so this command's end is sent before output of the next
    // one.
    c.pending.reset();
    c.Release();
    c.Flush();
    RunQueued(c);
}

void Builtins::RunQueued(TestServerConnection &c)
{
    while (!c.pending && !c.queued.empty()) {
        // The entry is copied and removed before it runs, so it can't be run twice. If it has to
        // wait for an answer itself, the loop stops and the rest of the queue waits until that
        // command finishes.
        ReceivedMessage next = c.queued.front();
        c.queued.erase(c.queued.begin());
        c.Server().RunCommand(&c, next);
    }
}

// --- login -----------------------------------------------------------------------

void Builtins::Login(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    std::string user = cmd.user;
    bool status = false;
    bool output = false;
    // The last argument that isn't an option names the user and replaces the one the command came
    // with. "-a" is accepted without effect, and an unknown option ends the command before any
    // prompt is sent.
    for (const std::string &a : cmd.args) {
        if (a == "-s")
            status = true;
        else if (a == "-p")
            output = true;
        else if (a == "-a")
            continue;
        else if (!a.empty() && a[0] == '-') {
            Send(c, InvalidOption(), { a });
            c.Release();
            return;
        } else
            user = a;
    }

    FixtureUser u;
    bool known;
    std::string mode;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.fixture.users.find(user);
        // A user without a password is handled like one the fixture doesn't list: both are told
        // that no login is needed.
        known = it != s.fixture.users.end() && !it->second.password.empty();
        if (known)
            u = it->second;
        mode = s.fixture.loginMode;
    }
    if (!known) {
        Send(c, LoginNotNeeded());
        c.Release();
        return;
    }
    if (status) {
        // A status request is answered at once and leaves the session as it is. The states are
        // tested in the same order as in Gate.
        if (u.expired)
            Send(c, MsgServer::SessionExpired);
        else if (u.loggedOut)
            Send(c, MsgServer::SessionLoggedOut);
        else if (!u.loggedIn)
            Send(c, MsgServer::BadPassword);
        else
            Send(c, TicketStatus(), { user });
        c.Release();
        return;
    }

    auto p = std::make_unique<PendingCommand>();
    p->kind = "login";
    p->command = cmd;
    p->user = user;
    p->output = output;
    p->token = RandomHex();
    VarList vars;
    // The mode decides what the client gets. "clear" leaves out noecho, "digest" adds the token to
    // hash with, and "mangle" adds the token together with the user, since LoginAnswer derives the
    // scrambling key from both.
    if (mode == "clear") {
        vars.push_back({ "data", "Enter secret: " });
    } else {
        vars.push_back({ "data", "Enter password: " });
        vars.push_back({ "noecho", "" });
    }
    if (mode == "digest")
        vars.push_back({ "digest", p->token });
    if (mode == "mangle") {
        vars.push_back({ "mangle", p->token });
        vars.push_back({ "user", user });
    }
    vars.push_back({ "confirm", "dm-Login" });
    // The variables above read the token through p, so ownership moves to the connection only now,
    // yet still before the prompt that needs it there.
    c.pending = std::move(p);
    c.Call("client-Prompt", vars);
}

void Builtins::LoginAnswer(TestServerConnection &c, const ReceivedMessage &m)
{
    TestServer &s = c.Server();
    // This reference is valid until Finish resets c.pending, so Finish has to stay the last step
    // of this method.
    PendingCommand &p = *c.pending;
    LoginRecord record;
    record.connection = c.Id();
    record.user = p.user;
    record.daddr = m.Get("daddr");

    std::string password;
    int level;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        password = s.fixture.users[p.user].password;
        // The mode is read again here and not taken from the prompt, so it has to stay the same
        // between prompt and answer.
        record.mode = s.fixture.loginMode;
        level = s.fixture.serverLevel;
    }
    std::string answer = m.Get("data");
    std::string md5 = TestFixture::Md5Hex(password);

    if (record.mode == "digest") {
        // The expected answer is MD5(MD5(password) + token). With an address it is hashed once
        // more together with daddr, by the same rule as in CryptoAnswer. A wrong hash is reported
        // before a foreign address, so the recorded reason tells the two apart.
        std::string expected = TestFixture::Md5Hex(md5 + p.token);
        record.withAddress = m.Has("daddr") && level > 28;
        if (record.withAddress)
            expected = TestFixture::Md5Hex(expected + record.daddr);
        if (answer != expected)
            record.reason = "wrong answer to the digest prompt";
        else if (record.withAddress && !IsOwnAddress(c, record.daddr))
            record.reason = "daddr " + record.daddr + " is not this server's address";
        else
            record.form = "digest";
    } else if (record.mode == "mangle") {
        Mangler mangler;
        StrBuf expected;
        Error e;
        // The key is the MD5 of token and user, both of which went out with the prompt. The
        // password is scrambled with it here too and the results are compared, so nothing has to
        // be unscrambled.
        std::string key = TestFixture::Md5Hex(p.token + p.user);
        mangler.MangleText(Ptr(password), Ptr(key), expected, &e);
        if (!e.Test() && answer == std::string(expected.Text(), expected.ULength()))
            record.form = "mangle";
        else
            record.reason = "wrong scrambled answer";
    } else if (answer == password) {
        // Modes other than digest and mangle end up here. The answer may be the password itself
        // or, in the next branch, its MD5; the record's form keeps which one it was.
        record.form = "clear";
    } else if (answer == md5) {
        record.form = "md5";
    } else {
        record.reason = "wrong password";
    }
    record.succeeded = record.reason.empty();

    if (record.succeeded) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            FixtureUser &u = s.fixture.users[p.user];
            // A ticket is made at the first login and then kept, so a later login gives the same
            // one, and a ticket set in the fixture is never replaced. Clearing the two flags below
            // is what lets Gate accept the user again.
            if (u.ticket.empty())
                u.ticket = RandomHex();
            u.loggedIn = true;
            u.expired = false;
            u.loggedOut = false;
            record.ticket = u.ticket;
        }
        VarList vars = { { "data", record.ticket }, { "user", p.user } };
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.fixture.ticketAddress.empty())
                vars.push_back({ "serverAddress", s.fixture.ticketAddress });
        }
        // With "-p" the client is told to output the ticket, and the "logged in" message is left
        // out.
        if (p.output)
            vars.push_back({ "output", "" });
        else
            vars.push_back({ "data2", "login" });
        c.Call("client-SetPassword", vars);
        if (!p.output)
            Send(c, LoggedIn(), { p.user });
    } else {
        Send(c, MsgServer::BadPassword);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.loginRecords.push_back(record);
    }
    Finish(c);
}

// --- print -----------------------------------------------------------------------

void Builtins::Print(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    std::string target;
    bool toFile = false, quiet = false, rawKeywords = false;
    std::string bom, lineEnd = "local";
    bool hasBom = false;
    long long offset = 0, size = -1;
    std::vector<std::string> specs;
    // Reports an option and ends the command. Options are parsed completely before the first file
    // is looked up, so a bad one means that no file has been sent.
    auto fail = [&](const std::string &option) {
        Send(c, InvalidOption(), { option });
        c.Release();
    };
    for (size_t i = 0; i < cmd.args.size(); ++i) {
        const std::string &a = cmd.args[i];
        bool hasNext = i + 1 < cmd.args.size();
        // Both "-ofile" and "-o file" are understood. An option that needs a value but stands last
        // fails its hasNext test and ends up as an invalid option.
        if (a.compare(0, 2, "-o") == 0 && a.size() > 2) {
            toFile = true;
            target = a.substr(2);
        } else if (a == "-o" && hasNext) {
            toFile = true;
            target = cmd.args[++i];
        } else if (a == "-q") {
            quiet = true;
        } else if (a == "-K") {
            rawKeywords = true;
        } else if (a == "-L" && hasNext) {
            lineEnd = cmd.args[++i];
            if (LineEndDigit(lineEnd) < 0)
                return fail(a + " " + lineEnd);
        } else if (a == "-Q" && hasNext) {
            ++i;   // recorded with the command; the content goes as stored
        } else if (a == "-B" && hasNext) {
            hasBom = true;
            bom = cmd.args[++i];
        } else if (a == "--offset" && hasNext) {
            if (!ParseCount(cmd.args[++i], &offset))
                return fail(a + " " + cmd.args[i]);
        } else if (a == "--size" && hasNext) {
            if (!ParseCount(cmd.args[++i], &size))
                return fail(a + " " + cmd.args[i]);
        } else if (!a.empty() && a[0] == '-' && a.compare(0, 2, "//") != 0) {
            return fail(a);
        } else {
            specs.push_back(a);
        }
    }

    for (const std::string &arg : specs) {
        FileSpec spec = ParseSpec(arg);
        // The fixture's files stay put while commands run: no copies of
        // (possibly large) contents.
        std::vector<const DepotFile *> files;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!spec.bad)
                for (const std::string &path : Match(s.fixture, spec))
                    if (const DepotFile *f = Resolve(s.fixture, path, spec.rev))
                        files.push_back(f);
        }
        if (files.empty()) {
            Send(c, NoSuchFile(), { arg });
            continue;
        }
        for (const DepotFile *file : files) {
            const DepotFile &f = *file;
            // The view below may point into this string, so the string has to live as long as the
            // view: both last for one round of the loop.
            std::string expanded;
            std::string_view content = f.content;
            if (HasKeywords(f) && !rawKeywords) {
                expanded = Content(f, false);
                content = expanded;
            }
            // The window is clamped to the content. With 10 bytes, offset 8 and size 5 give the
            // last 2 bytes, and offset 12 gives an empty window at 10. A size of -1 means up to
            // the end.
            size_t from = static_cast<size_t>(std::min<long long>(offset, static_cast<long long>(content.size())));
            size_t count = content.size() - from;
            if (size >= 0)
                count = std::min<size_t>(count, static_cast<size_t>(size));
            std::string_view bytes = content.substr(from, count);
            std::string digest;
            // This applies to stored content only. Expanded text is a local string that is gone
            // after this round, too early for work that runs ahead. For size 100 at offset 0, the
            // digest of bytes 0 to 99 is fetched and the window from 100 on is prepared.
            if (size >= 0 && expanded.empty() && !Matches(c.Server().Knobs().wrongDigestFor, f.path)) {
                // A window of the stored content: the next window's digest is
                // worked out while this one is sent.
                digest = s.WindowDigests().Get(content, from, count);
                s.WindowDigests().Ahead(content, from + count, count);
            } else {
                digest = SentDigest(c, f, bytes);
            }
            if (!quiet)
                Send(c, PrintHeader(), { f.path, std::to_string(f.rev), HeadAction(f), std::to_string(f.rev), f.type });
            {
                PrintRecord record;
                record.connection = c.Id();
                record.depotFile = f.path;
                record.rev = f.rev;
                record.offset = static_cast<long long>(from);
                record.size = static_cast<long long>(bytes.size());
                record.digest = digest;
                std::lock_guard<std::mutex> lock(s.mutex);
                s.printRecords.push_back(std::move(record));
            }
            if (!toFile) {
                // Codes "0" and "2", plain and executable text, go out as text and everything else
                // as binary. Without a target file no digest is sent, but the record above still
                // keeps it.
                bool text = f.TypeCode() == "0" || f.TypeCode() == "2";
                c.Call(text ? "client-OutputText" : "client-OutputBinary", { { "data", std::string(bytes) } });
                continue;
            }
            VarList open = { { "path", target },
                             { "type", f.TypeCode(lineEnd) },
                             { "time", std::to_string(f.ModTime()) } };
            if (hasBom)
                open.push_back({ "utf8bom", bom });
            SendFile(c, "print", bytes, open, digest);
            // Print doesn't wait for this answer. Reply accepts dm-PrintAck and dm-PrintNack
            // without acting on them, so the command can be released right after the last file.
            c.Call("client-Ack", { { "handle", "print" },
                                   { "confirm", "dm-PrintAck" },
                                   { "decline", "dm-PrintNack" },
                                   { "depotFile", f.path },
                                   { "rev", std::to_string(f.rev) } });
        }
    }
    c.Release();
}

// --- fstat -----------------------------------------------------------------------

void Builtins::Fstat(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    bool attrs = false, sizes = false;
    std::vector<std::string> specs;
    for (size_t i = 0; i < cmd.args.size(); ++i) {
        const std::string &a = cmd.args[i];
        // The letters after "-O" are combined: "-Oal" asks for attributes and sizes, and several
        // "-O" options add up. The value of "-T" is skipped, so the fields are not filtered.
        if (a.compare(0, 2, "-O") == 0) {
            attrs = attrs || a.find_first_of("ae", 2) != std::string::npos;
            sizes = sizes || a.find('l', 2) != std::string::npos;
        } else if (a == "-T" && i + 1 < cmd.args.size()) {
            ++i;
        } else if (!a.empty() && a[0] == '-') {
            Send(c, InvalidOption(), { a });
            c.Release();
            return;
        } else {
            specs.push_back(a);
        }
    }
    if (specs.empty())
        specs.push_back("//...");

    for (const std::string &arg : specs) {
        FileSpec spec = ParseSpec(arg);
        // The records are built under the lock and sent after it is released, so a slow client
        // doesn't hold up the other connections.
        std::vector<VarList> records;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto client = s.fixture.clients.find(cmd.client);
            const std::map<std::string, HaveEntry> *have = nullptr;
            auto h = s.fixture.have.find(cmd.client);
            if (h != s.fixture.have.end())
                have = &h->second;
            for (const std::string &path : spec.bad ? std::vector<std::string>() : Match(s.fixture, spec)) {
                const DepotFile *f = s.fixture.FindFile(path, spec.rev < 0 ? 0 : spec.rev);
                // Deleted revisions are reported, with headAction "delete", which is why Resolve
                // isn't used here. The head fields describe the revision the spec asked for, even
                // if a newer one exists.
                if (!f || spec.rev == 0)
                    continue;
                VarList r = { { "depotFile", f->path } };
                if (client != s.fixture.clients.end()) {
                    r.push_back({ "clientFile", client->second.LocalPath(f->path) });
                    r.push_back({ "isMapped", "" });
                }
                r.push_back({ "headAction", HeadAction(*f) });
                r.push_back({ "headType", f->type });
                r.push_back({ "headTime", std::to_string(f->ModTime()) });
                r.push_back({ "headRev", std::to_string(f->rev) });
                r.push_back({ "headChange", std::to_string(f->rev) });
                r.push_back({ "headModTime", std::to_string(f->ModTime()) });
                if (have) {
                    auto e = have->find(f->path);
                    if (e != have->end())
                        r.push_back({ "haveRev", std::to_string(e->second.rev) });
                }
                // A deleted revision has no content to describe, so size and digest are left out.
                if (sizes && !f->deleted) {
                    r.push_back({ "fileSize", std::to_string(f->content.size()) });
                    r.push_back({ "digest", f->digest });
                }
                if (attrs)
                    for (const auto &attr : f->attrs)
                        r.push_back({ "attr-" + attr.first, attr.second });
                records.push_back(r);
            }
        }
        if (records.empty())
            Send(c, NoSuchFile(), { arg });
        for (const VarList &r : records)
            c.Call("client-FstatInfo", r);
    }
    c.Release();
}

// --- sync ------------------------------------------------------------------------



std::string Builtins::ClientUtf8Bom(TestServerConnection &c)
{
    // Takes the value the client sent in its protocol variables, or "1" if it sent none. The mutex
    // is locked here, so a caller must not hold it already.
    std::lock_guard<std::mutex> lock(c.Server().mutex);
    if (ConnectionRecord *record = c.Server().FindConnection(c.Id()))
        for (const auto &v : record->clientProtocol)
            if (v.first == "utf8bom")
                return v.second;
    return "1";
}

void Builtins::RecordSync(TestServerConnection &c, const PendingCommand::Op &op, const std::string &client, const std::string &how)
{
    // Opens the record that Settle later completes. It has to be added before the request is sent,
    // because the answer is matched to the newest record of the file on this connection.
    SyncFileRecord r;
    r.connection = c.Id();
    r.client = client;
    r.depotFile = op.depotFile;
    r.rev = op.rev;
    r.localPath = op.localPath;
    r.how = how;
    std::lock_guard<std::mutex> lock(c.Server().mutex);
    c.Server().AddSyncRecord(r);
}

// Applies an answer to the newest open record of the file on this
// connection; updates the have list when the client confirmed.
void Builtins::Settle(TestServerConnection &c, const std::string &depotFile, bool confirmed, const std::string &status,
            long long syncTime, bool final)
{
    TestServer &s = c.Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto newest = s.newestSyncRecord.find({ c.Id(), depotFile });
    if (newest == s.newestSyncRecord.end())
        return;
    SyncFileRecord &record = s.syncRecords[newest->second];
    record.confirmed = confirmed;
    record.status = status;
    record.syncTime = syncTime;
    // An answer that isn't final, such as that of a file check, updates the record but leaves the
    // have list alone. Revision 0 stands for a deleted file, so its entry is removed. The reported
    // sync time is kept in the record, while the have entry gets 0.
    if (confirmed && final) {
        auto &have = s.fixture.have[record.client];
        if (record.rev > 0)
            have[depotFile] = HaveEntry{ record.rev, 0 };
        else
            have.erase(depotFile);
    }
}

// The ordinary way: the file through client-OpenFile/WriteFile/CloseFile, or
// client-DeleteFile, each acknowledged under dm-SyncAck / dm-SyncNack.
void Builtins::SendPlain(TestServerConnection &c, const PendingCommand::Op &op, const FixtureClient &client)
{
    TestServer &s = c.Server();
    if (op.action == "delete") {
        DepotFile old;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // The type comes from the revision the client has, since the new state is a delete. If
            // that revision isn't in the fixture, the defaults of an empty DepotFile are used.
            if (const DepotFile *f = s.fixture.FindFile(op.depotFile, op.haveRev))
                old = *f;
        }
        VarList vars = { { "path", op.localPath }, { "handle", "sync" }, { "type", old.TypeCode() } };
        if (client.rmDir)
            vars.push_back({ "rmdir", "" });
        vars.push_back({ "confirm", "dm-SyncAck" });
        vars.push_back({ "decline", "dm-SyncNack" });
        vars.push_back({ "depotFile", op.depotFile });
        vars.push_back({ "rev", "0" });
        RecordSync(c, op, client.name, "delete");
        c.Call("client-DeleteFile", vars);
        return;
    }
    DepotFile f;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The result is used without a null test: Sync took op.rev from a revision it had found,
        // and the fixture's files stay in place while commands run.
        f = *s.fixture.FindFile(op.depotFile, op.rev);
    }
    std::string bytes = Content(f, false);
    VarList open = { { "path", op.localPath },
                     { "type", f.TypeCode(client.lineEnd) },
                     { "time", std::to_string(f.ModTime()) } };
    if (client.allWrite)
        open.push_back({ "perms", "rw" });
    if (client.noClobber)
        open.push_back({ "noclobber", "" });
    RecordSync(c, op, client.name, "add");
    SendFile(c, "sync", bytes, open, SentDigest(c, f, bytes));
    // The acknowledgement carries the depot path back, which is what Reply needs to find the
    // record. No pending command is required for that.
    c.Call("client-Ack", { { "handle", "sync" },
                           { "confirm", "dm-SyncAck" },
                           { "decline", "dm-SyncNack" },
                           { "depotFile", f.path },
                           { "rev", std::to_string(f.rev) },
                           { "path", op.localPath } });
}

namespace {

// A point every earlier answer has passed once the client answers it.
void Barrier(TestServerConnection &c, int phase)
{
    // Answers come back in the order of the requests, so this one arrives last. The phase number
    // is for the client's side of the exchange only; SyncPhase goes by the phase stored in the
    // pending command.
    c.Call("client-Ack", { { "confirm", "dm-SyncBarrier" }, { "phase", std::to_string(phase) } });
    c.Flush();
}

} // namespace

void Builtins::Sync(TestServerConnection &c, const CommandRecord &cmd)
{
    TestServer &s = c.Server();
    bool force = false, keep = false, quiet = false, preview = false, hasSyncTime = false;
    long long syncTime = 0;
    std::string parallel;
    std::vector<std::string> specs;
    // A "--sync-time" without a readable number falls through to the check for unknown options and
    // is refused there.
    for (size_t i = 0; i < cmd.args.size(); ++i) {
        const std::string &a = cmd.args[i];
        if (a == "-f")
            force = true;
        else if (a == "-k")
            keep = true;
        else if (a == "-q")
            quiet = true;
        else if (a == "-n")
            preview = true;
        else if (a == "--sync-time" && i + 1 < cmd.args.size() && ParseSeconds(cmd.args[i + 1], &syncTime))
            hasSyncTime = true, ++i;
        else if (a.compare(0, 11, "--parallel=") == 0)
            parallel = a.substr(11);
        else if (!a.empty() && a[0] == '-') {
            Send(c, InvalidOption(), { a });
            c.Release();
            return;
        } else
            specs.push_back(a);
    }
    if (specs.empty())
        specs.push_back("//...");

    auto p = std::make_unique<PendingCommand>();
    p->kind = "sync";
    p->command = cmd;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.fixture.clients.find(cmd.client);
        if (it == s.fixture.clients.end()) {
            Error e;
            e.Set(NoClient()) << Ptr(cmd.client);
            c.SendMessage(e);
            c.Release();
            return;
        }
        // The client is copied, so the later phases work with the root and options that held when
        // the sync began.
        p->client = it->second;
    }

    std::vector<std::string> nothing;   // specs with nothing to do
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto &have = s.fixture.have[cmd.client];
        for (const std::string &arg : specs) {
            FileSpec spec = ParseSpec(arg);
            std::vector<std::string> paths = spec.bad ? std::vector<std::string>() : Match(s.fixture, spec);
            if (paths.empty()) {
                nothing.push_back(arg);
                continue;
            }
            size_t before = p->ops.size();
            for (const std::string &path : paths) {
                if (spec.rev > 0 && !s.fixture.FindFile(path, spec.rev))
                    continue;   // no such revision: nothing to do, not a delete
                PendingCommand::Op op;
                op.depotFile = path;
                // Revision 0 means that the file should not be in the workspace, and haveRev 0
                // that the client doesn't have it. If both are 0 there is nothing to do.
                const DepotFile *f = Resolve(s.fixture, path, spec.rev);
                op.rev = f ? f->rev : 0;
                auto h = have.find(path);
                op.haveRev = h == have.end() ? 0 : h->second.rev;
                op.localPath = p->client.LocalPath(path);
                if (op.rev == 0 && op.haveRev == 0)
                    continue;
                // Example with head revision 3: a client that has 2 gets an add, and one that has
                // 3 gets nothing unless "-f" is given or an agent is to check the file. If
                // revision 3 is a delete and the client has 2, the action is "delete".
                if (op.rev == 0)
                    op.action = "delete";
                else if (op.rev != op.haveRev || force)
                    op.action = "add";
                else if (p->client.devEdoz && !keep && !f->IsSymlink())
                    op.action = "check";   // a link the client made is left to it, as in a plain sync
                else
                    continue;
                p->ops.push_back(op);
            }
            if (p->ops.size() == before)
                nothing.push_back(arg);
        }
    }

    for (const std::string &arg : nothing) {
        bool known;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            FileSpec spec = ParseSpec(arg);
            // A spec without work is either up to date or names nothing. It counts as known if a
            // path matches and, for an explicit revision, that revision exists. "-q" silences the
            // up-to-date message but not the one for a missing file.
            known = false;
            if (!spec.bad)
                for (const std::string &path : Match(s.fixture, spec))
                    known = known || spec.rev <= 0 || s.fixture.FindFile(path, spec.rev);
        }
        if (!known)
            Send(c, NoSuchFile(), { arg });
        else if (!quiet)
            Send(c, UpToDate(), { arg });
    }
    // The list goes out before the transfers, and for a preview it is the whole result. Files that
    // are merely checked are left out, because nothing is known to change for them yet.
    if (!quiet)
        for (const auto &op : p->ops)
            if (op.action != "check")
                Send(c, SyncAction(), { op.depotFile, std::to_string(op.rev),
                                        op.action == "delete" ? "deleted as"
                                                              : (op.haveRev ? "updating" : "added as"),
                                        op.localPath });
    // A preview ends here, before a record is made or the have list changes.
    if (preview || p->ops.empty()) {
        c.Release();
        return;
    }

    if (keep) {
        // The client keeps its files: only the have list changes.
        std::lock_guard<std::mutex> lock(s.mutex);
        auto &have = s.fixture.have[cmd.client];
        for (const auto &op : p->ops) {
            SyncFileRecord r;
            r.connection = c.Id();
            r.client = cmd.client;
            r.depotFile = op.depotFile;
            r.rev = op.rev;
            r.localPath = op.localPath;
            r.how = "keep";
            r.confirmed = true;
            r.syncTime = hasSyncTime ? syncTime : 0;
            s.AddSyncRecord(r);
            if (op.rev > 0)
                have[op.depotFile] = HaveEntry{ op.rev, r.syncTime };
            else
                have.erase(op.depotFile);
        }
    }
    // The condition is tested a second time so that the lock of the block above is released before
    // the client is answered.
    if (keep) {
        c.Release();
        return;
    }

    if (!p->client.devEdoz && !parallel.empty()) {
        SyncParallel(c, std::move(p), parallel);
        return;
    }
    if (!p->client.devEdoz) {
        // These requests aren't waited for. The command is released right after them, and the
        // acknowledgements are settled later through the records, with no pending command.
        for (const auto &op : p->ops)
            SendPlain(c, op, p->client);
        c.Release();
        return;
    }

    // Hand the file operations to the client's agent: first "check" with the
    // client root, then one request per file, each phase ended by a barrier.
    c.Call("client-DevEdoz", { { "devEdoz", "check" },
                               { "clientRoot", p->client.root },
                               { "devEdozResults", "devEdozVersion,agentProgram,devEdozHydratedHot,devEdozHotFile*" },
                               { "confirm", "dm-DevEdozCheck" },
                               { "decline", "dm-DevEdozCheck" } });
    // Phase 1 waits for the agent's answer. The pending command has to be in place before the
    // barrier is sent, since Reply ignores a barrier answer without one.
    p->phase = 1;
    c.pending = std::move(p);
    Barrier(c, 1);
}

void Builtins::SyncPhase(TestServerConnection &c)
{
    PendingCommand &p = *c.pending;
    TestServer &s = c.Server();
    // The check was answered before the barrier, so p.agent is final here. Without an agent, adds
    // and deletes go the ordinary way, but files to check are still sent to the client as checks.
    if (p.phase == 1) {
        for (auto &op : p.ops) {
            if (op.action == "check") {
                DepotFile f;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    f = *s.fixture.FindFile(op.depotFile, op.rev);
                }
                RecordSync(c, op, p.client.name, "check");
                // The size to compare is the one the file has in the workspace.
                const std::string code = f.TypeCode(p.client.lineEnd);
                c.Call("client-CheckFile",
                       { { "path", op.localPath },
                         { "type", code },
                         { "digest", ServerDigest(f) },
                         { "fileSize", std::to_string(LocalSize(Content(f, false), code, ClientUtf8Bom(c))) },
                         { "devEdoz", "checkFile" },
                         { "confirm", "dm-CheckFile" },
                         { "depotFile", op.depotFile },
                         { "rev", std::to_string(op.rev) } });
            } else if (!p.agent) {
                SendPlain(c, op, p.client);
            } else if (op.action == "add") {
                // The file is copied under the lock, which is then released: LocalSize runs
                // through the whole content, and ClientUtf8Bom and RecordSync lock the same mutex.
                DepotFile f;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    f = *s.fixture.FindFile(op.depotFile, op.rev);
                }
                if (f.IsSymlink()) {
                    // A link is no placeholder: the client makes it itself.
                    SendPlain(c, op, p.client);
                    continue;
                }
                // The size the file has in the workspace, and what the agent
                // needs to print it as the client would write it: the line
                // ends, the byte-order mark and keyword expansion.
                const std::string code = f.TypeCode(p.client.lineEnd);
                const std::string bom = ClientUtf8Bom(c);
                VarList vars = { { "devEdoz", "add" },
                                 { "path", op.localPath },
                                 { "depotFile", f.path },
                                 { "rev", std::to_string(f.rev) },
                                 { "digest", ServerDigest(f) },
                                 { "fileSize", std::to_string(LocalSize(Content(f, false), code, bom)) },
                                 { "type", f.type },
                                 { "time", std::to_string(f.ModTime()) },
                                 { "writable", p.client.allWrite ? "true" : "false" } };
                if (f.TranslatesLineEnds())
                    vars.push_back({ "lineEnd", p.client.lineEnd });
                if ((FileTypeOfCode(code) & 0xF) == FST_UTF8)
                    vars.push_back({ "utf8bom", bom });
                if (HasKeywords(f))
                    vars.push_back({ "keywords", "1" });
                vars.push_back({ "confirm", "dm-DevEdozDone" });
                vars.push_back({ "decline", "dm-DevEdozDecline" });
                RecordSync(c, op, p.client.name, "devedoz-add");
                c.Call("client-DevEdoz", vars);
            } else {
                // As in SendPlain, the type is that of the revision the client has, because the
                // revision asked for is a delete or "#none".
                DepotFile old;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    if (const DepotFile *f = s.fixture.FindFile(op.depotFile, op.haveRev))
                        old = *f;
                }
                VarList vars = { { "devEdoz", "delete" },
                                 { "path", op.localPath },
                                 { "depotFile", op.depotFile },
                                 { "rev", "0" },
                                 { "type", old.TypeCode() },
                                 { "handle", "sync" },
                                 { "passFunc", "client-DeleteFile" } };
                if (p.client.rmDir)
                    vars.push_back({ "rmdir", "" });
                vars.push_back({ "confirm", "dm-DevEdozDone" });
                vars.push_back({ "decline", "dm-DevEdozDecline" });
                RecordSync(c, op, p.client.name, "devedoz-delete");
                c.Call("client-DevEdoz", vars);
            }
        }
        // The phase is advanced before the barrier goes out, so that its answer continues behind
        // this block and doesn't send the requests again.
        p.phase = 2;
        Barrier(c, 2);
        return;
    }
    // Phase 2 answered: what the agent left to the client goes the ordinary way.
    for (auto &op : p.ops)
        if (op.plain) {
            // A checked file marked plain was reported missing, so it is now sent in full.
            // SendPlain opens a new record for it, and a later dm-SyncAck settles that one and not
            // the record of the check.
            if (op.action == "check")
                op.action = "add";
            SendPlain(c, op, p.client);
        }
    Finish(c);
}

// The last value of a variable: a client may still carry a "status" it set
// for a request it did not answer into its next message, before the answer's
// own.
static std::string LastValue(const ReceivedMessage &m, const std::string &name)
{
    // If a message carries status "pass" and later "fail", the result is "fail". A name that
    // doesn't occur gives an empty string.
    std::string value;
    for (const auto &v : m.vars)
        if (v.first == name)
            value = v.second;
    return value;
}

static PendingCommand::Op *FindOp(TestServerConnection &c, const std::string &depotFile)
{
    // Answers can arrive when no sync is waiting, for instance after a plain sync was released;
    // then there is no operation to mark. The returned pointer is valid as long as p.ops doesn't
    // grow.
    if (!c.pending || c.pending->kind != "sync")
        return nullptr;
    PendingCommand &p = *c.pending;
    // Index what was added since the last look (the first op of a file wins).
    for (size_t i = p.indexedOps; i < p.ops.size(); ++i)
        p.opIndex.emplace(p.ops[i].depotFile, i);
    p.indexedOps = p.ops.size();
    auto found = p.opIndex.find(depotFile);
    return found == p.opIndex.end() ? nullptr : &p.ops[found->second];
}

// True means that the function name is known here, even if the answer came too late to matter. The
// tests of c.pending and its kind are needed because the methods called for an answer use the
// pending command without checking it.
bool Builtins::Reply(TestServerConnection &c, const ReceivedMessage &m)
{
    const std::string &f = m.function;
    if (TransmitReply(c, m) || ReconcileReply(c, m))
        return true;
    if (f == "dm-Crypto") {
        if (c.pending && c.pending->kind == "crypto")
            CryptoAnswer(c, m);
        return true;
    }
    if (f == "dm-Login") {
        if (c.pending && c.pending->kind == "login")
            LoginAnswer(c, m);
        return true;
    }
    if (f == "dm-PrintAck" || f == "dm-PrintNack")
        return true;
    if (f == "dm-SyncAck" || f == "dm-SyncNack") {
        // This needs no pending command, since a plain sync is over by the time its answers
        // arrive. A nack closes the record unconfirmed and leaves the have list as it was.
        Settle(c, m.Get("depotFile"), f == "dm-SyncAck", "", std::atoll(m.Get("syncTime").c_str()), true);
        return true;
    }
    if (f == "dm-DevEdozCheck") {
        // Only "pass" counts as an agent. The request names this function for both confirm and
        // decline, so the status has to decide.
        if (c.pending && c.pending->kind == "sync")
            c.pending->agent = LastValue(m, "status") == "pass";
        return true;
    }
    if (f == "dm-DevEdozDone" || f == "dm-DevEdozDecline") {
        std::string status = LastValue(m, "status");
        // "unset" means that nobody handled the request, so the file is marked for phase 2 and its
        // have entry stays untouched. Another declined status is a final failure: the record is
        // closed unconfirmed and the file is not sent again.
        if (f == "dm-DevEdozDecline" && status == "unset") {
            // No agent after all: the file goes the ordinary way.
            Settle(c, m.Get("depotFile"), false, status, 0, false);
            if (PendingCommand::Op *op = FindOp(c, m.Get("depotFile")))
                op->plain = true;
        } else {
            bool ok = f == "dm-DevEdozDone" && status != "fail";
            Settle(c, m.Get("depotFile"), ok, status, std::atoll(m.Get("syncTime").c_str()), true);
        }
        return true;
    }
    if (f == "dm-CheckFile") {
        std::string status = LastValue(m, "status");
        // The check itself succeeded, so the record is confirmed, but as not final: the client
        // already had this revision. Only "missing" leads to the file being sent in phase 2; with
        // another status the workspace file is left alone.
        Settle(c, m.Get("depotFile"), true, status, 0, false);
        if (PendingCommand::Op *op = FindOp(c, m.Get("depotFile")))
            op->plain = status == "missing";
        return true;
    }
    if (f == "dm-SyncBarrier") {
        if (c.pending && c.pending->kind == "sync")
            SyncPhase(c);
        return true;
    }
    return false;
}

} // namespace vxtest
