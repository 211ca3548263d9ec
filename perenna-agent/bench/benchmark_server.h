// The stand-in backup server program in its benchmark mode over TLS, with a server certificate made here: the
// worker speaks TLS to it as it does to an appliance.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvik/grpc/channel.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/test_certificates.h"
#include "stand_in_process.h"

namespace agent_bench {

class BenchmarkServer {
public:
    BenchmarkServer()
        : _authority("bench CA"),
          _certificate(_authority.issueServerCertificate({orvik::Grpc::AgentDestinationServerName})),
          _process(arguments())
    {}
    int port() const { return _process.port(); }
    pid_t pid() const { return _process.pid(); }
    const std::string& caCertificate() const { return _authority.certificatePem(); }

private:
    std::vector<std::string> arguments()
    {
        const std::string certificate = _files / "server.pem";
        const std::string key = _files / "server.key";
        std::ofstream(certificate) << _certificate.certificatePem;
        std::ofstream(key) << _certificate.privateKeyPem;
        ::chmod(key.c_str(), 0600);
        return {"--benchmark", "--tls", certificate, key};
    }

    palisor::testing::TempDir _files;
    palisor::testing::TestCertificateAuthority _authority;
    palisor::testing::TestCertificateAuthority::ServerCertificate _certificate;
    StandInProcess _process;
};

} // namespace agent_bench
