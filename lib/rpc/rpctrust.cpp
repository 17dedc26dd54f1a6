// The server trust check of a TLS connection: the server's key fingerprint
// against the trust file, else a certificate chain that verifies and names
// the server.

#include "lib/rpc/rpc.h"

#include "lib/rpc/rpctransport.h"
#include "lib/rpc/rpctrustfile.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgrpc.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"
#include "lib/sys/ticketfile.h"
#include "net/netsslcredentials.h"
#include "net/netutils.h"

#include <atomic>

namespace {

// The trust file on disk: a fresh TicketFile per operation, since one object
// answers a single lookup and every rewrite happens under the file's lock.
class TicketTrustFile : public RpcTrustFile {
public:
    bool GetValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, StrBuf &value) override
    {
        if (!path.Length())
            return false;
        TicketFile file(path);
        const char *found = file.GetValue(address, user);
        if (!found)
            return false;
        value.Set(found);
        return true;
    }

    void ReplaceValue(const StrPtr &path, const StrPtr &address, const StrPtr &user, const StrPtr &value,
                      bool remove, Error *e) override
    {
        TicketFile file(path);
        file.ReplaceValue(address, user, &value, remove, e);
    }
};

TicketTrustFile ticketTrustFile;
std::atomic<RpcTrustFile *> defaultTrustFile{nullptr};

} // namespace

const char *const RpcTrustFile::TrustedUser = "**++**";
const char *const RpcTrustFile::PendingUser = "++++++";

void RpcTrustFile::SetDefault(RpcTrustFile *file)
{
    defaultTrustFile = file;
}

RpcTrustFile *RpcTrustFile::GetDefault()
{
    RpcTrustFile *file = defaultTrustFile.load();
    return file ? file : &ticketTrustFile;
}

void Rpc::CheckServerTrust(Error *e, const StrPtr &trustFile, RpcTrustFile *file)
{
    if (!transport)
        return;

    // The trust check judges the key the server presented, so the handshake
    // runs first when it has not yet (nothing happens on a plain connection).
    transport->DoHandshake(e);
    if (e->Test())
        return;

    StrBuf fingerprint;
    transport->GetPeerFingerprint(fingerprint);
    StrBuf encryption;
    transport->GetEncryption(encryption);
    if (fingerprint.IsEmpty() && encryption.IsEmpty())
        return;   // a plain TCP or stdio connection: nothing to check

    if (!file)
        file = RpcTrustFile::GetDefault();

    NetSslCredentials *credentials = transport->GetPeerCredentials();
    StrBuf numeric(*transport->GetPeerAddress(NAF_PORT));
    if (DebugOn(DT_RPC, 1))
        DebugLog::Printf("%sChecking host %s pubkey %s\n", Prefix(), numeric.Text(), fingerprint.Text());

    // An encrypted connection whose server showed no key is never trusted.
    if (!fingerprint.IsEmpty()) {
        StrPtr trusted(RpcTrustFile::TrustedUser);
        StrPtr pending(RpcTrustFile::PendingUser);
        StrBuf given(*transport->GetPeerAddress(NAF_PORT | NAF_PARSED));
        for (const StrBuf *key : {&numeric, &given}) {
            StrBuf value;
            bool hadOther = false;
            if (file && file->GetValue(trustFile, *key, trusted, value)) {
                if (value == fingerprint)
                    return;
                hadOther = true;
            }
            if (file && file->GetValue(trustFile, *key, pending, value) && value == fingerprint) {
                file->ReplaceValue(trustFile, *key, trusted, fingerprint, false, e);
                if (e->Test())
                    return;
                Error ignored;
                file->ReplaceValue(trustFile, *key, pending, fingerprint, true, &ignored);
                return;
            }
            if (hadOther) {
                e->Set(MsgRpc::HostKeyMismatch) << *key << fingerprint;
                return;
            }
        }

        // Unknown to the trust file: a chain that verifies and names the
        // server establishes trust without being recorded.
        int validate = Tunables::Get(TUNE_SSL_CLIENT_CERT_VALIDATE);
        if (credentials && validate != 0 && !credentials->IsSelfSigned()) {
            StrBuf host(*transport->GetPeerAddress(0));
            StrBuf name(*transport->GetPeerAddress(NAF_PARSED));
            if (DebugOn(DT_RPC, 1))
                DebugLog::Printf("%sChecking host %s/%s cert chain\n", Prefix(), host.Text(), name.Text());
            credentials->ValidateChain(validate != 1, e);
            if (e->IsFatal())
                return;
            credentials->ValidateSubject(name, &host, e);
            if (!e->Test())
                return;
        }
    }

    e->Set(MsgRpc::HostKeyUnknown) << numeric << fingerprint;
}
