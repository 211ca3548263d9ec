#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "palisor/testing/server_destination.h"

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
    return palisor::testing::serverDestination(type, address, port, TestAccount, TestToken, TestCredToken, certificate,
                                               linkKey);
}

} // namespace core_test
