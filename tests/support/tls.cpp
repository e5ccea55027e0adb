#include "support/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace support {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "makeSelfSignedCertificate: %s\n", what);
  std::abort();
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("cannot add an extension");
  X509_EXTENSION_free(ext);
}

void writePem(const std::filesystem::path& path, auto write) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f || write(f.get()) != 1) fail("cannot write a PEM file");
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) fail("cannot make a key");
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::rand() & 0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, key.get());
  addExtension(c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(c, NID_subject_key_identifier, "hash");
  addExtension(c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) fail("cannot sign the certificate");

  TestCertificate out{dir / "cert.pem", dir / "key.pem"};
  writePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, c); });
  writePem(out.keyFile,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace support
