// A throw-away certificate authority and a loopback server certificate for TLS tests.
#include "support/tls_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vantorel::testing {
namespace {

// Builds a certificate authority and a server certificate signed by it with OpenSSL, and writes
// them as PEM files into a new temporary directory. The first call of testTlsFiles constructs the
// static Generated, which makes the authority first because the server certificate takes its
// issuer name and signature from it. Later calls return the same paths, and the directory is
// removed at normal exit. When a step throws, the unique_ptr aliases free the keys, certificates
// and open files.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using FilePtr = std::unique_ptr<FILE, Deleter>;

// Reports the oldest entry in OpenSSL's error queue, the one nearest the start of the failure.
[[noreturn]] void sslFailure(const char* what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("test certificates: ") + what + ": " + buf);
}

KeyPtr newKey() {
  // P-256 keys are generated in microseconds, unlike RSA.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) sslFailure("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The value strings "hash" and "keyid" are worked out from the certificates given here: the
  // subject's own key and the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) sslFailure("certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not that succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) sslFailure("certificate extension");
}

// A certificate for key, named cn, signed by issuerKey (issuer null: self-signed).
CertPtr newCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) sslFailure("certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so a clock running slightly behind still accepts it, until 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantorel tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : c;
  // The subject must be complete by now, because a self-signed certificate copies its own name
  // here.
  X509_set_issuer_name(c, X509_get_subject_name(signer));

  // This comes before the authority identifier, which is read from the signer's subject
  // identifier; when self-signed, the signer is this same certificate.
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    // A client compares the host it dialled with these names, so all three loopback forms pass.
    addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // The signature covers all the fields above, so a change made after it would invalidate the
  // certificate.
  if (X509_sign(c, issuerKey, EVP_sha256()) == 0) sslFailure("signing");
  return cert;
}

FilePtr openForWrite(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "w"));
  if (!f) throw std::runtime_error("test certificates: cannot write " + path);
  return f;
}

void writeCert(const std::string& path, X509* cert) {
  auto f = openForWrite(path);
  if (PEM_write_X509(f.get(), cert) != 1) sslFailure("writing certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  auto f = openForWrite(path);
  // With no cipher given the key is written unencrypted, and loading it needs no passphrase.
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) sslFailure("writing key");
}

struct Generated {
  TlsFiles files;
  std::string dir;
  // A fork copies this value, while getpid gives the child its own, so the two differ there.
  pid_t owner = getpid();

  Generated() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-tls-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test certificates: mkdtemp failed");
    dir = tmpl;
    files = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};

    auto caKey = newKey();
    auto caCert = newCert(caKey.get(), "vantorel test CA", 1, nullptr, caKey.get(), true);
    auto serverKey = newKey();
    auto serverCert = newCert(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get(), false);
    writeCert(files.caFile, caCert.get());
    writeCert(files.certFile, serverCert.get());
    writeKey(files.keyFile, serverKey.get());
  }

  ~Generated() {
    // A forked child that exits must not take the parent's files with it.
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const TlsFiles& testTlsFiles() {
  // Initialised once even when threads race here; if the constructor throws, the next call tries
  // again.
  static const Generated generated;
  return generated.files;
}

}  // namespace vantorel::testing
