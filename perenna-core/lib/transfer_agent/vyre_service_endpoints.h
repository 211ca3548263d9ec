// Base URLs of the cloud services and the request skeletons their calls start from.
#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/transfer_agent/restclient/restclient.h"

namespace orvik {

// First path component of the internal repository routes.
extern const std::string PERENNIAL_PROXY;
// The development US region's account key service.
extern const std::string VYRE_KEY_SERVICE_URL;

// A set variable wins (even empty); then a non-empty key of the agent's "config.txt", read only
// when that file belongs to root and neither group nor others may write it; then the default.
std::string get_adaptive_value(const std::optional<std::string>& envValue, const std::string& configKey,
                               const std::string& defaultVal);
std::string get_adaptive_value_with_env_key(const std::string& envKey, const std::string& configKey,
                                            const std::string& defaultVal);

std::string getAdaptingVyreKeyServiceUrl();
std::string getAdaptingVyreServiceUrl();
std::string getBackupServiceUrl();
std::string getRestoreServiceUrl();

// The account authorisation only.
RestClient::Request getOtherAuthRequest(const AuthInfo& auth);
// Header "account"; InvalidArgument "account id is empty".
RestClient::Request getDedupInternalRequest(const AuthInfo& auth);
// The internal skeleton with the account authorisation, under "/scope" for a forked credential.
RestClient::Request getDedupRequest(const AuthInfo& auth);

} // namespace orvik
