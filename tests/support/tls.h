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

}  // namespace support
