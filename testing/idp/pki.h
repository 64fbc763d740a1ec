#pragma once
// A throw-away certificate authority and a loopback server certificate, made at test time.
#include <string>

#include "base/result.h"

namespace tessolink::testidp {

struct PKI {
  std::string caCert;      // PEM file of the CA certificate (what clients trust)
  std::string serverCert;  // PEM file of the server certificate: localhost, 127.0.0.1 and ::1
  std::string serverKey;   // PEM file of the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into dir (which must exist). Certificates are valid
// from an hour ago for one day.
base::Result<PKI> MakePKI(const std::string& dir);

}  // namespace tessolink::testidp
