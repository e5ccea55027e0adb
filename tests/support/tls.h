#pragma once
// Throwaway TLS certificates for tests that serve HTTPS on 127.0.0.1.
#include <filesystem>

namespace support {

struct TestCertificate {
  std::filesystem::path certFile;  // PEM; also the only authority a client needs to trust
  std::filesystem::path keyFile;   // PEM, unencrypted
};

// Writes a fresh self-signed certificate for 127.0.0.1 and localhost, valid
// for a day, and its P-256 key into `dir` as cert.pem and key.pem. Aborts
// when OpenSSL cannot make one: no test can run without it.
TestCertificate makeSelfSignedCertificate(const std::filesystem::path& dir);

// A throwaway certificate authority, as a company runs one: its certificate
// and key are written into `dir` as ca.pem and ca-key.pem, and a directory
// "hashed" holds the certificate under OpenSSL's subject-hash name, as
// SSL_CERT_DIR expects.
struct TestAuthority {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path hashedDir;
};
TestAuthority makeCertificateAuthority(const std::filesystem::path& dir);

// A server certificate for 127.0.0.1 and localhost signed by `ca`, valid for
// a day, written into `dir` as server.pem (the certificate, then the
// authority's, as servers send their chain) and server-key.pem.
TestCertificate issueServerCertificate(const TestAuthority& ca, const std::filesystem::path& dir);

}  // namespace support
