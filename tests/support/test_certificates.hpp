#pragma once
// A throw-away certificate authority and a server certificate signed by it, made at test time, for
// loopback TLS servers.
#include <string>
#include <vector>

namespace launcher::testing {

struct TestCertificates {
  std::string ca_pem;           // the CA certificate (what a client must trust)
  std::string server_cert_pem;  // the server's certificate, signed by the CA
  std::string server_key_pem;   // the server's private key
};

// A fresh EC P-256 CA and a server certificate for the given names and addresses, valid from an
// hour ago for 30 days.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace launcher::testing
