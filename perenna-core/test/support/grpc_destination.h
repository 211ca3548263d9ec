#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"

namespace core_test {

inline constexpr const char* TestAccount = "account-7";
inline constexpr const char* TestToken = "session-token";
inline constexpr const char* TestCredToken = "cred-token-secret";
inline constexpr const char* TestLinkKey = "link-key-secret";

// A destination of `type` at address:port carrying every kind of secret the header may send.
inline orvik::AuthInfo destination(orvik::AuthInfo::AuthType type, const std::string& address, int port,
                                   const std::optional<std::string>& certificate = std::nullopt,
                                   const std::string& linkKey = TestLinkKey)
{
    const orvik::AuthCredential credential(TestCredToken, "", "", "", "", linkKey, certificate, {}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    orvik::AuthInfo::DestinationInfo info;
    info.type = type;
    info.address = address;
    info.grpcPort = std::to_string(port);
    info.dataChannelPort = std::to_string(port);
    return orvik::AuthInfo(TestAccount, TestToken, credential, info);
}

} // namespace core_test
