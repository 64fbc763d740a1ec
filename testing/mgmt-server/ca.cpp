/*
 * Generates a P-256 CA and a server certificate signed by it, and saves both with their keys in
 * one directory. makeCert fills the fields the two certificates share; MakeCA then sets the
 * issuer, adds the extensions and signs last, because the signature covers all of them. Errors
 * travel as text, with an empty string for success. Host names are checked before any file is
 * written, though the directory may already have been created by then.
 */
#include "ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

namespace tessolink::mgmtserver {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed whether or not this succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The result is unsigned and has no issuer yet; the caller must set one, add extensions and then
// sign. Null means that allocation or the random source failed.
Cert makeCert(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dated by an hour so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string writePem(const std::string& path, bool secret, const std::function<int(FILE*)>& write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return fmt::format("create {}: {}", path, std::strerror(errno));
  // The mode passed to open counts only when the file is created. A key file left by an earlier
  // run is narrowed here, before any key bytes go in.
  if (secret) ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return fmt::format("open {}: {}", path, std::strerror(errno));
  }
  int ok = write(f);
  // fclose is evaluated first, so the file is closed even after a failed write, and an error while
  // flushing is reported too.
  if (std::fclose(f) != 0 || ok != 1) return fmt::format("write {}", path);
  return {};
}

}  // namespace

std::string MakeCA(const std::string& dir, const std::vector<std::string>& hosts) {
  // Only the last path component is created, so the parent must exist; an existing directory is
  // reused.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fmt::format("create {}: {}", dir, std::strerror(errno));
  }
  Pkey caKey(EVP_EC_gen("P-256"));
  Pkey srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return "generate keys";

  Cert ca = makeCert(caKey.get(), "tl-mgmt-server test CA");
  if (!ca) return "build CA certificate";
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash")) {
    return "CA certificate extensions";
  }
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) return "sign CA certificate";

  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& h : hosts) {
    // A comma separates entries in OpenSSL's extension text, so a host such as "a,DNS:b" would
    // otherwise turn into two names.
    if (h.empty() || h.find_first_of(",\n") != std::string::npos) return fmt::format("bad host name \"{}\"", h);
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
    san += fmt::format(",{}:{}", ip ? "IP" : "DNS", h);
  }
  Cert srv = makeCert(srvKey.get(), hosts.empty() ? "localhost" : hosts.front());
  if (!srv) return "build server certificate";
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  // The issuer argument is the CA, whose subject key identifier must already be set for
  // "keyid:always" to copy.
  if (!addExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addExt(srv.get(), ca.get(), NID_subject_alt_name, san)) {
    return "server certificate extensions";
  }
  if (X509_sign(srv.get(), caKey.get(), EVP_sha256()) == 0) return "sign server certificate";

  auto key = [](EVP_PKEY* k) {
    return [k](FILE* f) { return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr); };
  };
  auto cert = [](X509* c) { return [c](FILE* f) { return PEM_write_X509(f, c); }; };
  // All four files are attempted, in this order, before the loop looks at the first result; the
  // first error is the one returned.
  for (auto err : {writePem(dir + "/ca.key", true, key(caKey.get())),
                   writePem(dir + "/ca.pem", false, cert(ca.get())),
                   writePem(dir + "/server.key", true, key(srvKey.get())),
                   writePem(dir + "/server.pem", false, cert(srv.get()))}) {
    if (!err.empty()) return err;
  }
  return {};
}

}  // namespace tessolink::mgmtserver
