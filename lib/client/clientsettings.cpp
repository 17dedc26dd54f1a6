// The Client's settings: each is filled on first use from the environment (or
// the host) unless the caller set it, and then kept. Also the password and
// ticket lookup, character-set translation and the system-ignore list that
// protects the client's own configuration files.
#include "lib/client/client.h"

#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/i18n/globalcharset.h"
#include "lib/i18n/transdict.h"
#include "lib/map/maptable.h"
#include "lib/support/digest.h"
#include "lib/support/tunables.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/hostenvironment.h"
#include "lib/sys/ticketfile.h"

#include <cstring>

namespace {

// The server address used when nothing names one.
const char defaultPort[] = "zqserver:1666";

// Entries are separated by ';', and GetIgnoreFile puts the home directory in place of each "$home"
// before the list is kept.
const char defaultIgnoreFiles[] = ".zqignore;zqignore.txt;$home/.zqignore;$home/zqignore.txt";

// Edits the text in place. The length does not change, since one character takes the place of
// another.
void Replace(StrBuf &text, char from, char to)
{
    for (int i = 0; i < text.Length(); ++i)
        if (text.Text()[i] == from)
            text.Text()[i] = to;
}

// "ZQ_" + the port with every '=' as '@' + suffix: the per-server variables.
void PortVariable(StrBuf &out, const StrPtr &port, const char *suffix)
{
    // The replacement runs before the suffix is added, so it covers the prefix and the port. Port
    // "a=b:1666" with "_CHARSET" gives "ZQ_a@b:1666_CHARSET"; an '=' could not stand in an
    // environment variable's name.
    out.Set("ZQ_");
    out.Append(&port);
    Replace(out, '=', '@');
    out.Append(suffix);
}

bool IsAbsolutePath(const StrPtr &path)
{
    // Each test checks the length before it reads a character, so an empty path is simply not
    // absolute. A leading slash of either kind counts, and so does a second character ':' as in
    // "C:/x".
    const char *p = path.Text();
    if (path.Length() >= 1 && (p[0] == '/' || p[0] == '\\'))
        return true;
    return path.Length() >= 2 && p[1] == ':';
}

// A 32-character hexadecimal text: already a password digest.
bool IsDigest(const StrPtr &text)
{
    if (text.Length() != 32)
        return false;
    for (int i = 0; i < 32; ++i)
        if (!std::strchr("0123456789abcdefABCDEF", text.Text()[i]))
            return false;
    return true;
}

} // namespace

// The common first step of the getters. A value already held wins, and the environment is asked
// only while the setting is empty. The result tells whether the setting now has text, so a
// variable set to nothing counts as unset and the caller goes on to its fallback.
bool Client::Lookup(Setting s, const char *variable)
{
    if (settings[s].Length())
        return true;
    if (const char *value = enviro->Get(variable))
        settings[s].Set(value);
    return settings[s].Length() > 0;
}

// Three sources in order: the value held, ZQCHARSET, then the variable named after the port. With
// the default port that last name is "ZQ_zqserver:1666_CHARSET". The result stays empty when none
// of them has a value.
const StrPtr &Client::GetCharset()
{
    if (!settings[S_CHARSET].Length() && !Lookup(S_CHARSET, "ZQCHARSET")) {
        // Remembered even when unset: Init saves the detected charset there.
        PortVariable(settings[S_CHARSETVAR], GetPort(), "_CHARSET");
        Lookup(S_CHARSET, settings[S_CHARSETVAR].Text());
    }
    return settings[S_CHARSET];
}

const StrPtr &Client::GetLocale()
{
    // The host is asked once; the fixed name is stored when it reports nothing, so the result is
    // not empty.
    if (!settings[S_LOCALE].Length()) {
        enviro->GetCurrentLocale(settings[S_LOCALE]);
        if (!settings[S_LOCALE].Length())
            settings[S_LOCALE].Set("en_US.UTF-8");
    }
    return settings[S_LOCALE];
}

const StrPtr &Client::GetClient()
{
    if (!Lookup(S_CLIENT, "ZQCLIENT")) {
        // The host name up to its first dot serves as the client name: "alpha.beta" gives "alpha",
        // and a name without a dot is taken whole. GetHost has its own fallbacks, so there is a
        // name to cut.
        const StrPtr &host = GetHost();
        const char *dot = std::strchr(host.Text(), '.');
        settings[S_CLIENT].Set(host.Text(), dot ? static_cast<int>(dot - host.Text()) : host.Length());
    }
    return settings[S_CLIENT];
}

const StrPtr &Client::GetClientPath()
{
    // The initial root is returned in place of the client path but not stored in S_CLIENTPATH, so
    // later calls look up ZQCLIENTPATH again. At protocol level 38 or below an unset path comes
    // back empty.
    if (!Lookup(S_CLIENTPATH, "ZQCLIENTPATH") && GetProtocolLevel() > 38)
        return GetInitRoot();
    return settings[S_CLIENTPATH];
}

const StrPtr &Client::GetTempPath()
{
    // TEMP is preferred to TMP; whichever is found first is kept, and "/tmp" is stored only when
    // both are missing or empty.
    if (!Lookup(S_TEMPPATH, "TEMP") && !Lookup(S_TEMPPATH, "TMP"))
        settings[S_TEMPPATH].Set("/tmp");
    return settings[S_TEMPPATH];
}

const StrPtr &Client::GetCwd()
{
    // Kept until SetTrans resets it, which makes the next call read the directory again under the
    // new charset.
    if (!settings[S_CWD].Length())
        HostEnvironment::GetWorkingDirectory(settings[S_CWD], enviro);
    return settings[S_CWD];
}

const StrPtr &Client::GetHost()
{
    if (!Lookup(S_HOST, "ZQHOST")) {
        // A host name call that succeeds with an empty name is treated like a failed one. Next
        // comes the local address, which may be null or empty, and last the word "nohost", so
        // callers get some text.
        if (!HostEnvironment::GetHostName(settings[S_HOST]) || !settings[S_HOST].Length()) {
            StrBuf *local = GetAddress(0);
            if (local && local->Length())
                settings[S_HOST].Set(*local);
            else
                settings[S_HOST].Set("nohost");
        }
    }
    return settings[S_HOST];
}

const StrPtr &Client::GetOs()
{
    if (!settings[S_OS].Length())
        settings[S_OS].Set("NT");
    return settings[S_OS];
}

const StrPtr &Client::GetProg()
{
    if (!settings[S_PROG].Length())
        settings[S_PROG].Set(ident);
    return settings[S_PROG];
}

const StrPtr &Client::GetVersion()
{
    // There is no fallback here: the version is empty until something stores one.
    return settings[S_VERSION];
}

const StrPtr &Client::GetPort()
{
    if (!Lookup(S_PORT, "ZQPORT"))
        settings[S_PORT].Set(defaultPort);
    return settings[S_PORT];
}

const StrPtr &Client::GetUser()
{
    if (!Lookup(S_USER, "ZQUSER")) {
        if (!HostEnvironment::GetLoginName(settings[S_USER], enviro) || !settings[S_USER].Length())
            settings[S_USER].Set("nouser");
    }
    // Runs on each call, so a name the caller set is covered as well as one from the environment
    // or the host: "ann lee" becomes "ann_lee". Repeating it changes nothing.
    Replace(settings[S_USER], ' ', '_');
    return settings[S_USER];
}

const StrPtr &Client::GetLanguage()
{
    Lookup(S_LANGUAGE, "ZQLANGUAGE");
    return settings[S_LANGUAGE];
}

const StrPtr &Client::GetTicketFile()
{
    if (!settings[S_TICKETFILE].Length())
        HostEnvironment::GetTicketFilePath(settings[S_TICKETFILE], enviro);
    return settings[S_TICKETFILE];
}

const StrPtr &Client::GetTrustFile()
{
    if (!settings[S_TRUSTFILE].Length())
        HostEnvironment::GetTrustFilePath(settings[S_TRUSTFILE], enviro);
    return settings[S_TRUSTFILE];
}

const StrPtr &Client::GetLoginSSO()
{
    // Storing the word "unset" makes the setting non-empty, so later calls do not ask the
    // environment again. Code that reads the value must compare with that word, not test for empty
    // text. GetZeroSync and GetDevEdoz work the same way.
    if (!Lookup(S_LOGINSSO, "ZQLOGINSSO"))
        settings[S_LOGINSSO].Set("unset");
    return settings[S_LOGINSSO];
}

const StrPtr &Client::GetZeroSync()
{
    if (!Lookup(S_ZEROSYNC, "ZQZEROSYNC"))
        settings[S_ZEROSYNC].Set("unset");
    return settings[S_ZEROSYNC];
}

const StrPtr &Client::GetDevEdoz()
{
    if (!Lookup(S_DEVEDOZ, "ZQDEVEDOZ"))
        settings[S_DEVEDOZ].Set("unset");
    return settings[S_DEVEDOZ];
}

const StrPtr &Client::GetIgnoreFile()
{
    // A failed Lookup means the setting is empty, which the appends below rely on.
    if (!Lookup(S_IGNOREFILE, "ZQIGNORE")) {
        StrBuf home;
        enviro->GetHome(home);
        const char *p = defaultIgnoreFiles;
        // Each round copies the text before the next "$home", then the home directory, and moves
        // past the five characters of the mark. With home "/h" the result is
        // ".zqignore;zqignore.txt;/h/.zqignore;/h/zqignore.txt".
        while (*p) {
            const char *mark = std::strstr(p, "$home");
            if (!mark) {
                settings[S_IGNOREFILE].Append(p);
                break;
            }
            settings[S_IGNOREFILE].Append(p, static_cast<int>(mark - p));
            settings[S_IGNOREFILE].Append(&home);
            p = mark + 5;
        }
    }
    return settings[S_IGNOREFILE];
}

const StrPtr &Client::GetInitRoot()
{
    Lookup(S_INITROOT, "ZQINITROOT");
    return settings[S_INITROOT];
}

// --- Passwords and tickets ---------------------------------------------------------

const StrPtr &Client::GetPassword(const StrBuf *user, int mode)
{
    StrBuf name(user ? static_cast<const StrPtr &>(*user) : GetUser());
    if (outputCharset) {
        if (CharSetCvt *cvt = cvtCache->Get(outputCharset, CharSetApi::CS_UTF8)) {
            const StrPtr &userSetting = GetUser();
            int length = 0;
            cvt->ResetError();
            if (const char *converted = cvt->ConvertToOwnBuffer(userSetting.Text(), userSetting.Length(), &length))
                name.Set(converted, length);
        }
    }
    // Only ASCII capitals are folded, so the bytes of multibyte UTF-8 characters stay intact. It
    // must come before the comparisons and ticket lookups below, which use the folded name.
    if (nocase)
        for (int i = 0; i < name.Length(); ++i)
            if (name.Text()[i] >= 'A' && name.Text()[i] <= 'Z')
                name.Text()[i] = static_cast<char>(name.Text()[i] - 'A' + 'a');

    StrBuf &password = settings[S_PASSWORD];
    // In mode 0 a password is reused without opening the ticket file, provided it was cached for
    // the same ticket key and user. Another mode forces a fresh lookup.
    if (mode == 0 && password.Length() && settings[S_TICKETCACHE1] == settings[S_TICKETKEY] &&
        settings[S_TICKETCACHE2] == name)
        return password;

    // A ticket found under the ticket key replaces even a password already held; when none is
    // found, the held one stays. The cache pair is updated together with the password so that the
    // early return above can trust it.
    if (settings[S_TICKETKEY].Length()) {
        TicketFile tickets(GetTicketFile());
        if (const char *ticket = tickets.GetValue(settings[S_TICKETKEY], name)) {
            settings[S_TICKETCACHE1].Set(settings[S_TICKETKEY]);
            settings[S_TICKETCACHE2].Set(name);
            password.Set(ticket);
        }
    }

    // The port is tried as the ticket's key only when there is still no password.
    if (!password.Length()) {
        const StrBuf port(GetPort());
        TicketFile tickets(GetTicketFile());
        if (const char *ticket = tickets.GetValue(port, name)) {
            settings[S_TICKETCACHE1].Set(port);
            settings[S_TICKETCACHE2].Set(name);
            password.Set(ticket);
        }
    }

    // A stored password comes last: it becomes the password if there is none, otherwise the second
    // password if that is still empty. From security level 2 on, a value that comes from the
    // registry is passed over.
    if (const char *stored = enviro->Get("ZQPASSWD")) {
        if (security < 2 || !enviro->IsFromRegistry("ZQPASSWD")) {
            if (!password.Length())
                password.Set(stored);
            else if (!settings[S_PASSWORD2].Length())
                settings[S_PASSWORD2].Set(stored);
        }
    }
    return password;
}

void Client::SetPassword(const StrPtr &v)
{
    // Both passwords are set, so a non-empty one leaves GetPassword no empty place to fill from
    // ZQPASSWD. Emptying the cache pair marks the password as not being a ticket cached for some
    // user.
    settings[S_PASSWORD].Set(v);
    settings[S_PASSWORD2].Set(v);
    settings[S_TICKETCACHE1].Reset();
    settings[S_TICKETCACHE2].Reset();
    dispatchedOnce = 0;
}

// GetPassword compares these with the ticket key and with the user name after case folding, so
// they must be given in that form to be found again.
void Client::SetCachedTicket(const StrPtr &address, const StrPtr &user, const StrPtr &ticket)
{
    settings[S_TICKETCACHE1].Set(address);
    settings[S_TICKETCACHE2].Set(user);
    settings[S_PASSWORD].Set(ticket);
}

void Client::StorePassword(const char *password, Error *e)
{
    // What is saved is the password's digest, which the login answer accepts
    // in place of the password, so the clear text never reaches storage.
    const StrPtr text(password ? password : "");
    StrBuf stored;
    // A digest is stored unchanged, because hashing it again would give a different value. Empty
    // text is stored as empty.
    if (!text.Length() || IsDigest(text)) {
        stored.Set(text);
    } else {
        MD5 digest;
        digest.Update(text);
        if (!digest.Final(stored))
            stored.Clear();
    }
    // When the digest could not be made, stored is empty while text is not, and the saved value is
    // left alone. The password in memory is set below in either case.
    if (stored.Length() || !text.Length())
        enviro->Set("ZQPASSWD", stored.Text(), e);
    SetPassword(text);
}

// --- Translation ------------------------------------------------------------------------

void Client::RemoveTrans()
{
    // Both dictionary pointers hold the client itself when nothing is translated, so "this" must
    // not be deleted. With translation off there is nothing to undo.
    if (!translating)
        return;
    // The two pointers may share one dictionary. The file name one is deleted here only when it is
    // separate, and before outputDict goes away, so that no dictionary is deleted twice.
    if (fileNameDict != this && fileNameDict != outputDict)
        delete fileNameDict;
    if (outputDict != this)
        delete outputDict;
    outputDict = this;
    fileNameDict = this;
    delete dialogCvt;
    delete dialogCvtReverse;
    dialogCvt = nullptr;
    dialogCvtReverse = nullptr;
    translating = 0;
    contentCharset = 0;
    outputCharset = 0;
    enviro->SetCharSet(0);
}

void Client::SetTrans(int output, int content, int fnames, int dialog)
{
    charsetPending = 0;
    // The value -2 means "same as another": content follows output, file names follow content, and
    // the dialog follows output. The order matters, since fnames takes the content value already
    // resolved: (5, -2, -2, -2) gives 5 for all four.
    if (content == -2)
        content = output;
    if (fnames == -2)
        fnames = content;
    if (dialog == -2)
        dialog = output;

    // The old dictionaries and converters go before new ones are made, which also puts both
    // pointers back to the client.
    RemoveTrans();

    if (!output && !content && !fnames && !dialog) {
        contentCharset = 0;
        GlobalCharSet::Set(0);
        return;
    }

    translating = 1;
    // The file name charset must be in place before the configuration is loaded further down.
    enviro->SetCharSet(fnames);
    contentCharset = content;
    outputCharset = output;
    GlobalCharSet::Set(fnames);
    // Config files and the working directory are text in the new charset.
    settings[S_CWD].Reset();
    enviro->LoadConfig(GetCwd(), false);

    if (output) {
        // Without a converter, outputDict stays the client itself and texts pass untranslated.
        // When file names use the same charset they share this dictionary, which RemoveTrans and
        // ClearTransDicts allow for.
        if (CharSetCvt *cvt = CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, output)) {
            outputDict = new TransDict(this, cvt, &transError);
            if (fnames == output)
                fileNameDict = outputDict;
        }
    }
    if (fnames && fnames != output) {
        if (CharSetCvt *cvt = CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, fnames))
            fileNameDict = new TransDict(this, cvt, &transError);
    }
    if (dialog) {
        dialogCvt = CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, dialog);
        if (dialogCvt)
            dialogCvtReverse = dialogCvt->Reverse();
    }
}

void Client::ClearTransDicts()
{
    // Clears only dictionaries made by SetTrans, not the client itself, and a shared one just
    // once.
    if (outputDict != this)
        outputDict->Clear();
    if (fileNameDict != this && fileNameDict != outputDict)
        fileNameDict->Clear();
}

int Client::ContentCharset()
{
    // A "charset" variable, when present, overrides the charset chosen in SetTrans.
    if (StrPtr *charset = GetVar("charset"))
        return charset->Atoi();
    return contentCharset;
}

int Client::ConsoleCharset()
{
    return CharSetApi::DetectConsole();
}

// --- System-ignore list --------------------------------------------------------------

void Client::TrustFileForIgnore(StrBuf &out)
{
    // Unlike GetTrustFile, this also asks ZQTRUST, and it writes the answer to out without storing
    // it in the setting.
    out.Set(settings[S_TRUSTFILE]);
    if (!out.Length()) {
        if (const char *trust = enviro->Get("ZQTRUST"))
            out.Set(trust);
        else
            HostEnvironment::GetTrustFilePath(out, enviro);
    }
}

// Expects no list to exist, as the pointer is simply overwritten; SystemIgnored deletes the old
// one first. Later entries are inserted after earlier ones, so the order of the configured list is
// kept.
void Client::BuildSystemIgnore()
{
    systemIgnore = new MapTable;

    StrBuf home;
    enviro->GetHome(home);
    Replace(home, '\\', '/');

    // Both sides of a map line get the same text, as SystemIgnored checks only the left one.
    // Separators become '/' here for all patterns, and an empty pattern adds nothing.
    auto add = [this](const StrPtr &pattern, int type) {
        StrBuf line(pattern);
        Replace(line, '\\', '/');
        if (line.Length())
            systemIgnore->Insert(line, line, type);
    };
    auto addEnviroFile = [this, &add]() {
        if (const StrPtr *file = enviro->GetEnviroFile())
            if (file->Length())
                add(*file, MT_INCLUDE);
    };
    auto addConfigFile = [this, &add]() {
        const StrBuf &file = enviro->GetConfigFile();
        // The name "noconfig" stands for having no configuration file, so it must not become a
        // pattern.
        if (file.Length() && file != "noconfig")
            add(file, MT_INCLUDE);
    };
    auto addDefaults = [&]() {
        add(StrPtr(".../.zqenviro"), MT_INCLUDE);
        add(StrPtr(".../zqenviro.txt"), MT_INCLUDE);
        add(StrPtr(".../.zqconfig"), MT_INCLUDE);
        add(StrPtr(".../zqconfig.txt"), MT_INCLUDE);
        addEnviroFile();
        addConfigFile();
    };

    StrBuf variable;
    PortVariable(variable, GetPort(), "_SYSTEMIGNORE");
    // A list kept in the registry is not used. A list that is set but empty differs from a missing
    // one: it adds no defaults, leaving just the trust and ticket files.
    const char *list = enviro->GetWithoutRegistry(variable.Text());
    if (!list) {
        addDefaults();
    } else {
        const char *p = list;
        while (*p) {
            const char *end = std::strchr(p, ';');
            int length = end ? static_cast<int>(end - p) : static_cast<int>(std::strlen(p));
            StrBuf entry;
            entry.Set(p, length);
            // Lands on the ';' or on the end of the list, so the loop ends properly and empty
            // entries, as in "a;;b", are skipped.
            p += length;
            if (*p == ';')
                ++p;
            if (!entry.Length())
                continue;

            int type = MT_INCLUDE;
            if (entry.Text()[0] == '!') {
                type = MT_EXCLUDE;
                // The text is copied first, because it lies inside the very buffer being set.
                entry.Set(StrBuf(StrPtr(entry.Text() + 1, entry.Length() - 1)));
            }

            StrBuf pattern;
            // Must come before the test for other '$' names, which would drop it. With home "/h",
            // "$home/x" becomes "/h/x".
            if (!std::strncmp(entry.Text(), "$home", 5)) {
                pattern.Set(home);
                pattern.Append(entry.Text() + 5);
            } else if (entry == "$ZQENVIRO") {
                addEnviroFile();
                continue;
            } else if (entry == "$ZQCONFIG") {
                addConfigFile();
                continue;
            } else if (entry == "$defaults") {
                addDefaults();
                continue;
            } else if (entry == "$none") {
                // Drops what was gathered so far, defaults included; entries after it still count.
                systemIgnore->Clear();
                continue;
            } else if (entry.Length() && entry.Text()[0] == '$') {
                // An unknown '$' name is passed over rather than taken as a file name.
                continue;
            } else if (entry.Length() && entry.Text()[0] == '~') {
                pattern.Set(home);
                pattern.Append(entry.Text() + 1);
            } else if (entry.Length() && entry.Text()[0] == '*') {
                const char *separator = std::strpbrk(entry.Text(), "/\\");
                if (!separator)
                    continue;
                pattern.Set(".../");
                pattern.Append(separator + 1);
            } else {
                pattern.Set(entry);
            }
            add(pattern, type);
        }
    }

    // The trust and ticket files are always protected.
    StrBuf files[2];
    // Added after the list has been read, so "$none" cannot remove them.
    TrustFileForIgnore(files[0]);
    files[1].Set(GetTicketFile());
    for (StrBuf &file : files) {
        Replace(file, '\\', '/');
        if (!file.Length())
            continue;
        if (IsAbsolutePath(file)) {
            add(file, MT_INCLUDE);
        } else {
            // A relative path is reduced to its last name: "keys/t.txt" gives ".../t.txt". Looking
            // for '/' is enough, since the separators were unified above.
            const char *slash = std::strrchr(file.Text(), '/');
            StrBuf pattern(".../");
            pattern.Append(slash ? slash + 1 : file.Text());
            add(pattern, MT_INCLUDE);
        }
    }

    if (DebugOn(DT_MAP, 5))
        systemIgnore->Dump("systemIgnore");
    // Records which load of the configuration this list was built from; SystemIgnored compares it
    // to notice a later load.
    systemIgnoreGeneration = enviro->Loads();
}

int Client::SystemIgnored(const StrPtr &path)
{
    // The list depends on the environment and configuration file names, so a new load makes it
    // stale. It is rebuilt at the next check, not at the load itself.
    if (systemIgnore && systemIgnoreGeneration != enviro->Loads()) {
        delete systemIgnore;
        systemIgnore = nullptr;
    }
    if (!systemIgnore)
        BuildSystemIgnore();

    // The patterns use '/'; a path that has none of the other separator is
    // checked as it is.
    if (!std::memchr(path.Text(), '\\', static_cast<size_t>(path.Length())))
        return systemIgnore->Check(MapTable::LHS, path) ? 1 : 0;
    // The caller's path is const, so the separators are changed in a copy, made only when there is
    // a backslash to replace.
    StrBuf candidate(path);
    Replace(candidate, '\\', '/');
    return systemIgnore->Check(MapTable::LHS, candidate) ? 1 : 0;
}
