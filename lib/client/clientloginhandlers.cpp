// The server's authentication requests: client-Prompt (a question, answered
// in clear or as a digest), client-Crypto (a challenge answered from the
// stored password or ticket), client-SetPassword (a new ticket or password to
// store) and client-SSO (single sign-on).
//
// Passwords, their digests, tickets and single-sign-on credentials are sent
// in messages marked as secret, so that RPC traces and transport dumps show
// "<hidden>" in their place; none of them is put into an error text.
#include "lib/client/client.h"
#include "lib/client/clienthandlers.h"
#include "lib/client/clientscript.h"
#include "lib/client/clientsupport.h"
#include "lib/client/clientuser.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/i18n/charsetcvtcache.h"
#include "lib/rpc/mangler.h"
#include "lib/rpc/rpcbuffer.h"
#include "lib/support/digest.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strbuf.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"
#include "lib/sys/childprocess.h"
#include "lib/sys/ticketfile.h"
#include "net/netutils.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Single-sign-on results are cut to this many bytes.
constexpr int MaxSSOLength = 131072;

StrBuf Md5Of(const StrPtr &a, const StrPtr &b = StrPtr())
{
    MD5 md5;
    md5.Update(a);
    md5.Update(b);
    StrBuf out;
    md5.Final(out);
    return out;
}

// Sets a variable of the next message and marks the whole message as
// carrying a secret (see RpcSendBuffer::HideValues).
void SetSecretVar(Client *client, const char *name, const StrPtr &value)
{
    RpcSendBuffer *buffer = client->MakeVar(StrPtr(name));
    buffer->HideValues();
    buffer->GetBuffer()->Append(value.Text(), value.Length());
}

// The server's address as this connection knows it (empty when unknown).
StrBuf ServerAddress(Client *client)
{
    StrBuf out;
    if (StrBuf *peer = client->GetPeerAddress(NAF_PORT))
        out.Set(*peer);
    return out;
}

// The answer in the server's character set, when texts are translated.
void ToServerCharset(Client *client, StrBuf &text)
{
    if (!client->IsTranslating() || !client->GetOutputCharset())
        return;
    CharSetCvt *cvt = client->GetCvtCache()->Get(client->GetOutputCharset(), CharSetApi::CS_UTF8);
    if (!cvt)
        return;
    cvt->ResetError();
    int length = 0;
    if (const char *converted = cvt->ConvertToOwnBuffer(text.Text(), text.Length(), &length))
        text.Set(converted, length);
}

void Truncate16(StrBuf &text)
{
    if (text.Length() > 16)
        text.SetLength(16);
    text.Terminate();
}

bool ContainsNoCase(const StrPtr &text, const char *word)
{
    StrBuf lower(text);
    StrUtil::Lower(lower);
    return std::strstr(lower.Text(), word) != nullptr;
}

} // namespace

void clientPrompt(Client *client, Error *e)
{
    client->ClearPartialStat();
    client->ClearTransDicts();

    StrPtr *data = client->GetOutputDict()->GetVar("data");
    StrPtr *confirm = client->GetVar("confirm", e);
    StrPtr *truncate = client->GetVar("truncate");
    StrPtr *noecho = client->GetVar("noecho");
    StrPtr *noprompt = client->GetVar("noprompt");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *mangle = client->GetVar("mangle");
    StrPtr *user = client->GetVar("user");
    StrPtr *data2 = client->GetVar("data2");

    // Without a text the question comes as a message in its dictionary form.
    Error question;
    if (!data && !e->Test())
        ReceivedError(client, question);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }

    // Everything the answer needs is copied out of the received message
    // before the user is asked.
    const StrBuf confirmName(*confirm);
    const StrBuf promptText(data ? static_cast<const StrPtr &>(*data) : StrPtr());
    const StrBuf digestText(digest ? static_cast<const StrPtr &>(*digest) : StrPtr());
    const StrBuf mangleText(mangle ? static_cast<const StrPtr &>(*mangle) : StrPtr());
    const StrBuf userText(user ? static_cast<const StrPtr &>(*user) : StrPtr());
    const bool hasTruncate = truncate != nullptr;
    const bool hasNoecho = noecho != nullptr;
    const bool hasDigest = digest != nullptr;
    const bool hasMangle = mangle != nullptr;
    const bool hasData2 = data2 != nullptr;

    StrBuf answer;
    if (!noprompt) {
        ClientUser *ui = client->GetUi();
        if (ui) {
            if (data)
                ui->Prompt(promptText, answer, hasNoecho, e);
            else
                ui->Prompt(question, answer, hasNoecho, e);
        }
    } else {
        answer.Set(client->LastPromptAnswer());
    }
    client->LastPromptAnswer().Set(answer);
    if (e->Test())
        return;

    const int level = client->GetProtocolLevel();
    if ((hasMangle || hasDigest) && answer.Length()) {
        ToServerCharset(client, answer);
        if (hasTruncate)
            Truncate16(answer);

        if (hasDigest) {
            answer = Md5Of(answer);
            if (level > 19)
                client->LastPromptDigest().Set(answer);
            if (digestText.Length())
                answer = Md5Of(answer, digestText);
            StrBuf address = ServerAddress(client);
            if (address.Length()) {
                client->SetVar("daddr", address);
                if (level > 28)
                    answer = Md5Of(answer, address);
            }
        } else {
            StrBuf last;
            if (level >= 20 && client->LastPromptDigest().Length()) {
                last.Set(client->LastPromptDigest());
                if (hasData2)
                    client->LastPromptDigest().Clear();
            }
            StrBuf keySource(mangleText);
            keySource << userText << last;
            StrBuf key = Md5Of(keySource);
            Mangler mangler;
            StrBuf scrambled;
            mangler.MangleText(answer, key, scrambled, e);
            if (e->Test())
                return;
            answer.Set(scrambled);
        }
        SetSecretVar(client, "data", answer);
    } else {
        StrBuf shown(promptText);
        if (!data) {
            question.Fmt(&shown);
        }
        if (answer.Length() && (hasNoecho || ContainsNoCase(shown, "pass"))) {
            answer = Md5Of(answer);
            SetSecretVar(client, "data", answer);
        } else {
            // Any answer may be a secret the question does not announce (a
            // login in clear asks for a "secret"): traces do not show it.
            client->HideValues();
            client->GetOutputDict()->SetVar("data", answer);
        }
    }
    client->Confirm(confirmName);
}

void clientCrypto(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar("confirm", e);
    StrPtr *token = client->GetVar("token", e);
    StrPtr *truncate = client->GetVar("truncate");
    StrPtr *serverAddress = client->GetVar("serverAddress");
    StrPtr *user = client->GetVar("user");
    if (e->Test())
        return;

    const StrBuf confirmName(*confirm);
    const StrBuf tokenText(*token);

    StrBuf userKey;
    if (user) {
        userKey.Set(*user);
        if (client->GetServerCaseFolding())
            StrUtil::Lower(userKey);
    }
    client->SetTicketKey(serverAddress ? static_cast<const StrPtr &>(*serverAddress) : StrPtr());

    StrBuf daddr = ServerAddress(client);
    if (daddr.Length())
        client->SetVar("daddr", daddr);

    const StrBuf password(client->GetPassword(user ? &userKey : nullptr, 0));
    const StrBuf password2(client->GetPassword2());

    if (!password.Length()) {
        client->SetVar("token", StrPtr());
    } else {
        const int count = password2.Length() && password2 != password ? 2 : 1;
        for (int i = 0; i < count; ++i) {
            StrBuf q(i == 0 ? password : password2);
            if (!StrUtil::IsHex32(q)) {
                if (client->IsTranslating())
                    ToServerCharset(client, q);
                else if (truncate)
                    Truncate16(q);
                q = Md5Of(q);
            }
            q = Md5Of(tokenText, q);
            if (client->GetProtocolLevel() > 28 && daddr.Length())
                q = Md5Of(q, daddr);
            SetSecretVar(client, i == 0 ? "token" : "token2", q);
        }
    }
    client->Invoke(confirmName.Text());
}

void clientSetPassword(Client *client, Error *e)
{
    client->ClearTransDicts();
    StrPtr *data = client->GetVar("data", e);
    StrPtr *serverAddress = client->GetVar("serverAddress");
    StrPtr *noprompt = client->GetVar("noprompt");
    StrPtr *user = client->GetVar("user");
    StrPtr *userChanged = client->GetVar("userChanged");
    StrPtr *data2 = client->GetVar("data2");
    StrPtr *digest = client->GetVar("digest");
    StrPtr *output = client->GetVar("output");
    if (e->Test())
        return;

    const bool caseFolding = client->GetServerCaseFolding() != 0;
    bool sameUser = !user;
    if (user) {
        const StrPtr &current = client->GetUser();
        sameUser = caseFolding ? !StrPtr::CompareNoCase(user->Text(), current.Text()) : *user == current;
    }

    StrBuf value(*data);
    if (digest) {
        // The value arrives scrambled under a key only the holder of the old
        // secret can make: the digest of the password just typed, or of the
        // stored one.
        StrBuf keySource;
        if ((userChanged || sameUser) && client->LastPromptDigest().Length()) {
            keySource.Set(client->LastPromptDigest());
        } else {
            keySource.Set(client->GetPassword());
            if (!StrUtil::IsHex32(keySource))
                keySource = Md5Of(keySource);
        }
        Mangler mangler;
        StrBuf pad;
        mangler.Mangle(*digest, keySource, pad, true, e);
        if (!e->Test())
            mangler.XorHex(value, pad, e);
        if (e->Test())
            return;
    }

    client->LastPromptDigest().Clear();
    if (noprompt)
        client->LastPromptAnswer().Clear();

    if (output) {
        // The user asked to see the ticket (login -p) rather than store it.
        Error shown;
        shown.Set(MsgClient::Ticket) << value;
        if (ClientUser *ui = client->GetUi())
            ui->Message(&shown);
        return;
    }

    StrBuf ticketUser;
    if (user) {
        ticketUser.Set(*user);
        if (caseFolding)
            StrUtil::Lower(ticketUser);
    } else {
        ticketUser.Set("******");
    }
    const StrBuf port(client->GetPort());

    if (data2 && *data2 == "login") {
        const StrBuf address(serverAddress ? static_cast<const StrPtr &>(*serverAddress) : port);
        TicketFile(client->GetTicketFile()).ReplaceValue(address, ticketUser, &value, false, e);
        client->SetCachedTicket(address, ticketUser, value);
    } else if (data2 && *data2 == "logout") {
        if (serverAddress)
            TicketFile(client->GetTicketFile()).ReplaceValue(*serverAddress, ticketUser, nullptr, true, e);
        if (!e->Test())
            TicketFile(client->GetTicketFile()).ReplaceValue(port, ticketUser, nullptr, true, e);
    } else {
        Error storeError;
        client->StorePassword(value.Text(), &storeError);
    }
}

namespace {

void AnswerSSO(Client *client, const StrPtr &confirm, const char *status, const StrPtr &sso)
{
    client->SetVar("status", status);
    StrPtr cut(sso.Text(), sso.Length() > MaxSSOLength ? MaxSSOLength : sso.Length());
    SetSecretVar(client, "sso", cut);
    client->Confirm(confirm);
}

} // namespace

void clientSSO(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar("confirm", e);
    if (e->Test()) {
        if (!e->IsFatal())
            client->ReportHandlerError(e);
        return;
    }
    const StrBuf confirmName(*confirm);

    StrBufDict vars;
    std::unordered_map<std::string, std::string> serverVars;
    StrPtr var, val;
    for (int i = 0; client->GetVar(i, var, val); ++i) {
        if (var == "func" || var == "func2" || var == "state" || var == "confirm")
            continue;
        vars.SetVar(var, val);
        serverVars[std::string(var.Text(), var.Length())] = std::string(val.Text(), val.Length());
    }
    vars.SetVar("ZQPORT", client->GetPort());
    if (!vars.GetVar("ssoArgs"))
        vars.SetVar("ssoArgs", StrPtr());
    if (!vars.GetVar("data"))
        vars.SetVar("data", StrPtr());

    ClientUser *ui = client->GetUi();
    if (ClientSSO *handler = ui ? ui->GetSSOHandler() : nullptr) {
        StrBuf result;
        int code = handler->Authorize(vars, MaxSSOLength, result);
        switch (code) {
        case ClientSSO::CSS_PASS:
            AnswerSSO(client, confirmName, "pass", result);
            return;
        case ClientSSO::CSS_FAIL:
            AnswerSSO(client, confirmName, "fail", result);
            return;
        case ClientSSO::CSS_UNSET:
            AnswerSSO(client, confirmName, "unset", StrPtr());
            return;
        case ClientSSO::CSS_EXIT:
            if (client->GetProtocolLevel() < 46)
                AnswerSSO(client, confirmName, "fail", StrPtr("Client aborted SSO"));
            else
                AnswerSSO(client, confirmName, "exit", StrPtr());
            return;
        default:
            break;
        }
    }

    const StrBuf setting(client->GetLoginSSO());
    if (setting == "unset") {
        AnswerSSO(client, confirmName, "unset", StrPtr());
        return;
    }

    if (client->ExtensionsEnabled()) {
        StrBuf words;
        char *argv[50];
        Error splitError;
        int count = StrUtil::SplitWordsRegex(words, setting, argv, 50, &splitError);
        if (count <= 0) {
            AnswerSSO(client, confirmName, "fail", StrPtr("Bad ZQEXTENSION:  no words"));
            return;
        }
        // The first word names the extension scripts that answer; only those,
        // not the ZQEXTENSIONS ones, are asked.
        std::unique_ptr<ClientScript> scripts(ClientScript::Create(client));
        scripts->ClearDirs();
        scripts->SetDirs(argv[0]);
        scripts->LoadScripts(false, e);
        if (e->Test())
            return;
        if (scripts->LoadedCount() > 0) {
            StrBuf data(*vars.GetVar("data"));
            StrBuf result;
            std::vector<std::string> rest(argv + 1, argv + count);
            int answered = scripts->RunLoginSSO(data, result, count, std::move(rest), std::move(serverVars), e);
            AnswerSSO(client, confirmName, !answered && e->Test() ? "fail" : "pass", result);
            return;
        }
    }

    // The setting is a command line with %name% references to the request's
    // variables; the data goes to its standard input unless it names it. The
    // references are found with nothing to fill them, so that each one is
    // recorded.
    StrBufDict used;
    StrBuf probe;
    StrUtil::ExpandKeep(probe, setting, nullptr, &used);
    StrBuf input;
    if (!used.GetVar("data")) {
        input.Set(*vars.GetVar("data"));
        vars.RemoveVar("data");
    }
    // Split into words before the server's values fill them: a value stays
    // one argument whatever it holds.
    ArgumentList args;
    ExpandCommandWords(setting, &vars, args);

    ChildProcessPipe child;
    StrBuf output;
    Error runError;
    int exitCode = -1;
    if (args.Count()) {
        child.StartArgs(args, ChildProcess::CPF_HIDE, &runError);
        if (!runError.Test())
            exitCode = child.FeedAndCollect(input, output, &runError);
    }
    AnswerSSO(client, confirmName, runError.Test() || exitCode != 0 ? "fail" : "pass", output);
}
