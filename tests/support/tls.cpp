/*
 * Builds throwaway X.509 certificates with OpenSSL and writes them as PEM files for tests.
 * newCertificate makes a fresh P-256 key and an unsigned certificate with serial, validity and
 * subject. Each public function then sets the issuer, adds extensions and signs. The authority
 * signs itself; the server certificate is signed with the authority's key, read back from the PEM
 * files that makeCertificateAuthority wrote, so that call must come first, with the same
 * TestAuthority. Any OpenSSL or file failure aborts the process through fail instead of returning
 * an error.
 */
#include "support/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace support {
namespace {

// Reports and aborts, so callers never see a failure and each later step may assume the steps
// before it succeeded.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificate: %s\n", what);
  std::abort();
}

// The certificate serves as its own issuer context, which fits a self-signed certificate; a
// subject key identifier of "hash" is computed from the key this certificate holds.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores its own copy, so the parsed extension is freed here in every case; a null
  // from the parse aborts before that.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("cannot add an extension");
  X509_EXTENSION_free(ext);
}

// `write` must return 1 on success, the PEM_write_* convention; the file is closed when `f` leaves
// scope, after the write has been checked.
void writePem(const std::filesystem::path& path, auto write) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f || write(f.get()) != 1) fail("cannot write a PEM file");
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `commonName` with a fresh P-256 key, not yet signed.
std::pair<KeyPtr, CertPtr> newCertificate(const char* commonName) {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  CertPtr cert(X509_new(), &X509_free);
  if (!key || !cert) fail("cannot make a key");
  X509* c = cert.get();
  // Version value 2 encodes X.509 v3, the version that carries extensions.
  X509_set_version(c, 2);
  // The mask keeps the serial non-negative and the +1 rules out zero, giving a value from 1 to
  // 2147483648.
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::rand() & 0x7fffffff) + 1);
  // Backdated by an hour and valid for 24 hours from the moment of creation.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  // A length of -1 makes OpenSSL measure `commonName` up to its terminating NUL.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_pubkey(c, key.get());
  return {std::move(key), std::move(cert)};
}

// Unlike the overload above, the issuer is separate from the subject, so an authority key
// identifier of "keyid" is taken from the issuer's subject key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("cannot add an extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

TestAuthority makeCertificateAuthority(const std::filesystem::path& dir) {
  auto [key, cert] = newCertificate("Throwaway Test Authority");
  X509* c = cert.get();
  // Issuer name equals subject name: the authority is self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(c, c, NID_subject_key_identifier, "hash");
  // Signing comes after every extension has been added, because the signature covers them.
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) fail("cannot sign the authority");

  TestAuthority out{dir / "ca.pem", dir / "ca-key.pem", dir / "hashed"};
  writePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, c); });
  writePem(out.keyFile,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  // std::filesystem::copy_file throws when the target already exists, so `dir` should not already
  // hold a "hashed" entry with this name.
  std::filesystem::create_directories(out.hashedDir);
  char hashed[32];
  // OpenSSL looks up certificates in a directory by the 8-hex-digit subject-name hash plus ".0",
  // so this copy lets a client trust the authority through SSL_CERT_DIR.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(c));
  std::filesystem::copy_file(out.certFile, out.hashedDir / hashed);
  return out;
}

TestCertificate issueServerCertificate(const TestAuthority& ca, const std::filesystem::path& dir) {
  // Reads one PEM object and aborts when the file cannot be opened or parsed; each caller adopts
  // the result into a smart pointer straight away.
  auto readPem = [](const std::filesystem::path& path, auto read) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    auto* value = f ? read(f.get()) : nullptr;
    if (value == nullptr) fail("cannot read a PEM file");
    return value;
  };
  CertPtr caCert(readPem(ca.certFile, [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); }), &X509_free);
  KeyPtr caKey(readPem(ca.keyFile, [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); }),
               &EVP_PKEY_free);

  auto [key, cert] = newCertificate("127.0.0.1");
  X509* c = cert.get();
  // The issuer name must equal the authority's subject so that chain building can find the
  // authority.
  X509_set_issuer_name(c, X509_get_subject_name(caCert.get()));
  addExtension(c, caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c, caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(c, caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(c, caCert.get(), NID_subject_key_identifier, "hash");
  // "keyid" needs the issuer's subject key identifier, which makeCertificateAuthority adds.
  addExtension(c, caCert.get(), NID_authority_key_identifier, "keyid");
  addExtension(c, caCert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(c, caKey.get(), EVP_sha256()) == 0) fail("cannot sign the server certificate");

  TestCertificate out{dir / "server.pem", dir / "server-key.pem"};
  // The leaf is written first and the authority after it; returns 1 only when both writes succeed,
  // matching writePem's check.
  writePem(out.certFile,
           [&](FILE* f) { return PEM_write_X509(f, c) == 1 && PEM_write_X509(f, caCert.get()) == 1 ? 1 : 0; });
  writePem(out.keyFile,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// CA:TRUE with keyCertSign lets this one certificate act as its own trust anchor, so a client that
// trusts cert.pem can verify a server that presents it.
TestCertificate makeSelfSignedCertificate(const std::filesystem::path& dir) {
  auto [key, cert] = newCertificate("127.0.0.1");
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // The one-certificate overload is used because the certificate is its own issuer.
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
