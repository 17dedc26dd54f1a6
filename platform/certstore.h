// The system certificate stores ("CA", "ROOT", "MY") that the TLS client trusts,
// read the way a store is opened and enumerated on Windows.
//
// "ROOT" is the distribution's bundle of trusted authorities
// (/etc/ssl/certs/ca-certificates.crt); "CA" and "MY" are empty. When
// VESSIX_CERTSTORE_DIR names a directory, every store is read from the PEM file
// <dir>/<NAME>.pem instead (a missing file is an empty store), so that tests
// decide what is trusted.
//
//   plat::CertStore *store = plat::CertOpenSystemStore("ROOT");
//   for (const plat::CertContext *c = nullptr; (c = plat::CertEnumCertificatesInStore(store, c)); )
//       use(c->encoded, c->length);   // DER bytes
//   plat::CertCloseStore(store);
#pragma once

#include <cstdint>

namespace plat {

class CertStore;

// One certificate of a store: its DER encoding, valid while the store is open.
struct CertContext {
    const unsigned char *encoded;
    uint32_t length;
};

// The named store (case-insensitive name), or null with the last error set
// (ERROR_FILE_NOT_FOUND for a name that is no system store, or the error of
// reading its file). A store whose file does not exist opens empty.
CertStore *CertOpenSystemStore(const char *name);
// The certificate after previous (null: the first), or null at the end with
// the last error CRYPT_E_NOT_FOUND.
const CertContext *CertEnumCertificatesInStore(CertStore *store, const CertContext *previous);
// Releases a context the enumeration handed out (nothing to do here).
bool CertFreeCertificateContext(const CertContext *context);
bool CertCloseStore(CertStore *store);

// The last error at the end of an enumeration (0x80092004).
inline constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004u;

} // namespace plat
