// A backup-server destination for tests and benchmarks: gRPC and the data channel on one port,
// a credential token, and a CA certificate, link key or HTTP proxy URL when given.
#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"

namespace palisor::testing {

inline orvik::AuthInfo serverDestination(orvik::AuthInfo::AuthType kind, const std::string& address, int port,
                                         const std::string& account, const std::string& token,
                                         const std::string& credentialToken,
                                         const std::optional<std::string>& caCertificate = std::nullopt,
                                         const std::string& linkKey = "",
                                         const std::optional<std::string>& httpProxyServer = std::nullopt)
{
    const orvik::AuthCredential credential(credentialToken, "", "", "", "", linkKey, caCertificate, {}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    orvik::AuthInfo::DestinationInfo info;
    info.type = kind;
    info.address = address;
    info.grpcPort = std::to_string(port);
    info.dataChannelPort = std::to_string(port);
    info.httpProxyServer = httpProxyServer;
    return orvik::AuthInfo(account, token, credential, info);
}

} // namespace palisor::testing
