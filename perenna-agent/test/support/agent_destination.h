#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "palisor/testing/server_destination.h"

namespace agent_test {

inline constexpr const char* Account = "agent-account";
inline constexpr const char* StreamToken = "stream-token-4711";
inline constexpr const char* AgentCredential = "agent-credential-secret";

inline std::string streamMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupStream/" + rpc;
}

inline std::string taskMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupTask/" + rpc;
}

// A destination of `kind` on this host's port with the given stream token (none when empty) and
// account; TLS when a CA certificate is given.
inline orvik::AuthInfo destinationOf(orvik::AuthInfo::AuthType kind, int port, const std::string& token = StreamToken,
                                     const std::string& account = Account,
                                     const std::optional<std::string>& caCertificate = std::nullopt)
{
    return palisor::testing::serverDestination(kind, "127.0.0.1", port, account, token, AgentCredential, caCertificate);
}

inline orvik::AuthInfo krtDestination(int port, const std::string& token = StreamToken,
                                      const std::string& account = Account,
                                      const std::optional<std::string>& caCertificate = std::nullopt)
{
    return destinationOf(orvik::AuthInfo::Krt, port, token, account, caCertificate);
}

} // namespace agent_test
