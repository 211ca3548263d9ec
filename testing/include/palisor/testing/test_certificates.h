// A certificate authority made at test time and the certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace palisor::testing {

// A certificate authority made at test time, and server certificates it signs. PEM texts; EC P-256
// keys, valid from an hour ago for a day.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName);

    const std::string& certificatePem() const { return _certificatePem; }

    struct ServerCertificate {
        std::string certificatePem;
        std::string privateKeyPem;
    };
    // Signed by this authority for the given DNS names and 127.0.0.1.
    ServerCertificate issueServerCertificate(const std::vector<std::string>& dnsNames) const;

private:
    std::string _certificatePem;
    std::string _privateKeyPem;
};

} // namespace palisor::testing
