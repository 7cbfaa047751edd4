// TlsFixtures: a throwaway certificate authority and server certificates,
// made at test time with the openssl command line in a temporary folder, for
// tests of the upload's TLS verification against a real HTTPS server.
// Not thread safe: build it on the test thread.
#ifndef KELVO_TEST_TLS_FIXTURES_H
#define KELVO_TEST_TLS_FIXTURES_H

#include <string>

#include "support/TestSupport.h"

namespace kelvo_test {

class TlsFixtures {
public:
    // Throws std::runtime_error when openssl fails.
    TlsFixtures();

    // PEM file holding the test CA.
    std::string caBundle() const { return dir_.file("ca.pem"); }
    // Folder holding the test CA under its subject-hash name, as a CA
    // directory must.
    std::string caDirectory() const { return dir_.file("cadir"); }
    // A second CA that signed none of the server certificates.
    std::string otherCaBundle() const { return dir_.file("other-ca.pem"); }
    // Server certificate for "localhost" and 127.0.0.1, signed by the test CA.
    std::string serverCert() const { return dir_.file("server.pem"); }
    std::string serverKey() const { return dir_.file("server.key"); }
    // Server certificate for "wrong.example" only, signed by the test CA.
    std::string wrongNameCert() const { return dir_.file("wrong.pem"); }
    std::string wrongNameKey() const { return dir_.file("wrong.key"); }

private:
    void makeCa(const std::string& name, const std::string& subject);
    void makeServer(const std::string& name, const std::string& subject,
                    const std::string& altNames);

    TempDir dir_;
};

}  // namespace kelvo_test

#endif
