/*
 * Builds a two-certificate chain in memory with OpenSSL and writes it out as PEM. MakePKI
 * generates both P-256 keys, has makeCert build the self-signed CA, then passes that CA and its
 * key back into makeCert to issue the server certificate, so the order is fixed. No file is opened
 * until both certificates are signed. The CA's private key is never written, so nothing more can
 * be issued from this CA once MakePKI returns.
 */
#include "pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tessolink::testidp {

namespace {

// One deleter with an overload per handle type, so Ptr<T> picks the matching release function at
// compile time. unique_ptr does not call it for null, which fclose would not accept.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

base::Error sslErr(const char* what) { return base::Errorf("pki: {} failed", what); }

// The context names issuer and subject because "hash" and "keyid:always" are computed from those
// certificates, not read from the text.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A null issuer makes the certificate its own issuer; the caller then passes the same key as key
// and issuerKey.
base::Result<Ptr<X509>> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Ptr<X509> cert(X509_new());
  if (!cert) return base::Unexpected(sslErr("X509_new"));
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  Ptr<BIGNUM> serial(BN_new());
  BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // Must come before the extensions, since "hash" digests this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the CA must have been given one first.
    ok = ok && addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always") &&
         addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (!ok) return base::Unexpected(sslErr("certificate extensions"));
  // The signature covers every field set above, so it comes last.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return base::Unexpected(sslErr("X509_sign"));
  return cert;
}

// A non-null cert is written and key ignored; otherwise the key is written unencrypted.
base::Error writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  Ptr<FILE> f(std::fopen(path.c_str(), "w"));
  if (!f) return base::Errno("open " + path);
  bool ok = cert ? PEM_write_X509(f.get(), cert) == 1
                 : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return sslErr("PEM write");
  return {};
}

}  // namespace

base::Result<PKI> MakePKI(const std::string& dir) {
  Ptr<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return base::Unexpected(sslErr("EVP_EC_gen"));
  auto ca = makeCert(caKey.get(), "tessolink test CA", nullptr, caKey.get(), true);
  if (!ca) return base::Unexpected(ca.error());
  auto srv = makeCert(srvKey.get(), "localhost", ca->get(), caKey.get(), false);
  if (!srv) return base::Unexpected(srv.error());
  PKI p{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (auto e = writePEM(p.caCert, ca->get(), nullptr)) return base::Unexpected(e);
  if (auto e = writePEM(p.serverCert, srv->get(), nullptr)) return base::Unexpected(e);
  if (auto e = writePEM(p.serverKey, nullptr, srvKey.get())) return base::Unexpected(e);
  return p;
}

}  // namespace tessolink::testidp
