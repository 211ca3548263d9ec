#include "protocol/credential_policy.h"

#include <algorithm>

#include "orvik/env.h"
#include "orvik/grpc/channel.h"
#include "orvik/logger.h"

namespace Vyre::Http {

bool carriesCredentials(const Request& request)
{
    if (!request.cookies.empty()) {
        return true;
    }
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& header) { return isCredentialHeader(header.first); });
}

bool mayCarryCredentials(const std::string& url)
{
    if (RestClient::isCredentialTransport(url)) {
        return true;
    }
    if (orvik::process::getBoolEnv(orvik::Grpc::AllowPlaintextCredentialsEnvKey, false)) {
        ORVIK_LOG_WARNING("credentials travel in plaintext to %s: allowed by %s",
                          RestClient::parseUrl(url).host.c_str(), orvik::Grpc::AllowPlaintextCredentialsEnvKey);
        return true;
    }
    return false;
}

} // namespace Vyre::Http
