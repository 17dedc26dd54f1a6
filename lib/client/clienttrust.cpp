// The "trust" command: run by the client itself on the connection just
// opened, it shows, records, replaces or removes the fingerprint of a TLS
// server's key in the trust file, so that later connections can tell they
// reach the same server. Nothing is sent to the server.
//
// A server is known under two keys: its numeric address and port (always),
// and the host name of the port setting when the server's certificate is
// signed by another and names that host (ssl.client.trust.name decides which
// of the two are written). Entries under "**++**" are the fingerprints in
// use, those under "++++++" replacements the server is expected to switch to.
#include "lib/client/client.h"

#include "lib/client/clientuser.h"
#include "lib/rpc/rpctrustfile.h"
#include "lib/support/error.h"
#include "lib/support/errorlog.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/msgs/msgtrust.h"
#include "lib/support/options.h"
#include "lib/support/strdict.h"
#include "lib/support/tunables.h"
#include "lib/sys/ticketfile.h"
#include "net/netsslcredentials.h"
#include "net/netutils.h"

#include <vector>

namespace {

// Sets (or with remove deletes) one entry of the trust file, under its lock.
void TrustReplaceEntry(const StrPtr &path, const StrPtr &key, const StrPtr &marker, const StrPtr *value,
                       bool remove, Error *e)
{
    TicketFile(path).ReplaceValue(key, marker, value, remove, e);
}

// A copy of one of the connection's address texts; empty when there is none.
StrBuf TrustAddress(Rpc *rpc, int flags)
{
    StrBuf out;
    if (StrBuf *address = rpc->GetPeerAddress(flags))
        out.Set(*address);
    return out;
}

void TrustOutput(ClientUser *ui, const StrPtr &text)
{
    ui->OutputText(text.Text(), text.Length());
}

} // namespace

void Client::TrustFingerprintMessage(ClientUser *ui, const StrPtr &display, const StrPtr &fingerprint)
{
    StrBuf text("The fingerprint of the server of your ZQPORT setting\n");
    text.Append(&display);
    text.Append(" is not known.\nThat fingerprint is ");
    text.Append(&fingerprint);
    text.Append("\n");
    TrustOutput(ui, text);
}

void Client::RunTrust(ClientUser *ui, Error *e)
{
    ErrorLog::Instance().SetTag("trust");

    // The arguments are the positional variables of the message set up for
    // the command (RunTag made it the received one).
    std::vector<StrPtr> argList;
    if (StrPtrArray *received = Rpc::GetArgv())
        for (int i = 0; i < received->Count(); ++i)
            argList.push_back(*received->Get(i));
    int argc = static_cast<int>(argList.size());
    StrPtr *argv = argList.data();

    static const int longOpts[] = { Options::Yes,    Options::No,          Options::Delete, Options::Force,
                                    Options::Status, Options::Replacement, Options::Value,  0 };
    Options opts;
    opts.Parse(argc, argv, "hyndflri:", longOpts, Options::OPT_NONE, MsgTrust::TrustUsage, e);
    if (e->Test())
        return;

    const bool help = opts['h'], list = opts['l'], remove = opts['d'], no = opts['n'], yes = opts['y'];
    const bool force = opts['f'], replacement = opts['r'];
    const StrPtr *install = opts['i'];

    // -f and -r go with anything; of the rest only one, and none with -i.
    int exclusive = help + list + remove + no + yes;
    if (exclusive > 1 || (exclusive && install)) {
        e->Set(MsgSupp::TooManyOptions);
        e->Set(MsgTrust::TrustUsage);
        return;
    }

    if (help) {
        e->Set(MsgTrust::TrustHelp);
        ui->Message(e);
        return;
    }

    StrBuf fingerprint;
    GetPeerFingerprint(fingerprint);
    NetSslCredentials *credentials = GetPeerCredentials();
    if (!fingerprint.Length() || !credentials) {
        Error note;
        note.Set(MsgTrust::OnlySslTrust);
        ui->Message(&note);
        return;
    }

    // The two keys of the server. The host name only counts when a
    // certificate signed by another names it: a self-signed certificate
    // could claim any name.
    const int byName = Tunables::Get(TUNE_SSL_CLIENT_TRUST_NAME);
    const StrBuf addressKey = TrustAddress(this, NAF_PORT);
    const StrBuf host = TrustAddress(this, NAF_PARSED);
    StrBuf nameKey;
    if (byName == 2 && (credentials->IsSelfSigned() || !host.Length())) {
        e->Set(MsgTrust::NoTrustByName);
        return;
    }
    if (byName != 0 && !credentials->IsSelfSigned() && host.Length()) {
        const StrBuf ip = TrustAddress(this, 0);
        Error subject;
        credentials->ValidateSubject(host, &ip, &subject);
        if (!subject.Test()) {
            nameKey = TrustAddress(this, NAF_PARSED | NAF_PORT);
        } else if (byName == 2) {
            // Only the name was to be recorded, and the certificate does
            // not carry it: say why nothing is written.
            *e = subject;
            return;
        }
    }

    StrBuf display("'");
    display.Append(&GetPort());
    display.Append("' (");
    display.Append(nameKey.Length() ? &nameKey : &addressKey);
    display.Append(")");

    const StrPtr marker(replacement ? RpcTrustFile::PendingUser : RpcTrustFile::TrustedUser);
    const StrBuf trustFile(GetTrustFile());

    if (list) {
        StrBuf listing;
        TicketFile(trustFile).ListUser(marker, listing);
        if (listing.Length())
            TrustOutput(ui, listing);
        return;
    }

    Error check;
    CheckServerTrust(&check, trustFile);
    const bool unknown = check.CheckIds(MsgRpc::HostKeyUnknown);
    const bool mismatch = check.CheckIds(MsgRpc::HostKeyMismatch);

    auto added = [&] {
        StrBuf text("Added trust for ZQPORT ");
        text.Append(&display);
        text.Append("\n");
        TrustOutput(ui, text);
    };
    auto record = [&](const StrPtr &value) {
        if (byName != 2)
            TrustReplaceEntry(trustFile, addressKey, marker, &value, false, e);
        if (!e->Test() && nameKey.Length())
            TrustReplaceEntry(trustFile, nameKey, marker, &value, false, e);
    };
    auto forget = [&] {
        TrustReplaceEntry(trustFile, addressKey, marker, nullptr, true, e);
        if (!e->Test() && nameKey.Length())
            TrustReplaceEntry(trustFile, nameKey, marker, nullptr, true, e);
        if (e->Test())
            return;
        StrBuf text("Removed trust for ZQPORT ");
        text.Append(&display);
        text.Append("\n");
        TrustOutput(ui, text);
    };
    // What the check found is shown, then set aside so the command goes on.
    auto showCheck = [&] {
        if (unknown)
            TrustFingerprintMessage(ui, display, fingerprint);
        else if (check.Test())
            ui->Message(&check);
        check.Clear();
    };

    if (install) {
        showCheck();
        record(*install);
        if (!e->Test())
            added();
        return;
    }

    if (!check.Test()) {
        if (remove)
            forget();
        else
            TrustOutput(ui, StrPtr("Trust already established.\n"));
        return;
    }

    showCheck();
    if (remove) {
        forget();
        return;
    }
    if (no) {
        CountError();
        return;
    }
    if (mismatch && !force) {
        TrustOutput(ui, StrPtr("Can't trust mismatched ZQPORT key without the '-f' force option.\n"));
        CountError();
        return;
    }
    if (!yes) {
        StrBuf answer;
        Error promptError;
        ui->Prompt(StrPtr("Are you sure you want to establish trust (yes/no)? "), answer, 0, &promptError);
        if (promptError.Test()) {
            ui->Message(&promptError);
            CountError();
            return;
        }
        if (answer != "y" && answer != "yes") {
            CountError();
            return;
        }
    }
    record(fingerprint);
    if (!e->Test())
        added();
}
