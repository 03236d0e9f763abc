// A throw-away certificate authority and a loopback server certificate for TLS tests.
#pragma once

#include <string>

namespace vantorel::testing {

struct TlsFiles {
  std::string caFile;    // PEM certificate of the CA
  std::string certFile;  // PEM server certificate for IP:127.0.0.1, IP:::1 and DNS:localhost
  std::string keyFile;   // PEM private key of the server certificate
};

// Generated on first use into a temporary directory, the same files for the whole process, removed
// when it exits. Throws std::runtime_error when OpenSSL fails.
const TlsFiles& testTlsFiles();

}  // namespace vantorel::testing
