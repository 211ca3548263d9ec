#include "transfer_agent/vyre_service_endpoints.h"

#include <sys/stat.h>

#include "config.h"
#include "orvik/env.h"
#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace orvik {

const std::string PERENNIAL_PROXY = "/perennial-proxy";
const std::string VYRE_KEY_SERVICE_URL = "https://key.us.vyre-dev.palisor-test.net";

namespace {

constexpr const char* DefaultBackupServiceUrl = "https://backup.us.vyre-dev.palisor-test.net";

// The file redirects every cloud call, so only root may have written it.
bool isTrustedConfigFile(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ORVIK_LOG_WARNING("ignoring config file[%s]: not a root-owned file closed to writes by others", path.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string get_adaptive_value(const std::optional<std::string>& envValue, const std::string& configKey,
                               const std::string& defaultVal)
{
    if (envValue) {
        return *envValue;
    }
    const std::string configPath = getConfigPath().str();
    if (isTrustedConfigFile(configPath)) {
        Config config(configPath);
        const std::string value = config[configKey];
        if (!value.empty()) {
            return value;
        }
    }
    return defaultVal;
}

std::string get_adaptive_value_with_env_key(const std::string& envKey, const std::string& configKey,
                                            const std::string& defaultVal)
{
    return get_adaptive_value(process::getOptionalEnv(envKey), configKey, defaultVal);
}

std::string getAdaptingVyreKeyServiceUrl()
{
    return get_adaptive_value_with_env_key("VYRE_KEY_SERVICE_URL", "vyre_key_service_url", VYRE_KEY_SERVICE_URL);
}

std::string getAdaptingVyreServiceUrl()
{
    return get_adaptive_value(getVyreServiceUrl(), "quillstore_url", DefaultBackupServiceUrl);
}

std::string getBackupServiceUrl()
{
    return process::getOptionalEnv("VYRE_BACKUP_SERVICE_URL").value_or(getAdaptingVyreServiceUrl());
}

std::string getRestoreServiceUrl()
{
    return process::getOptionalEnv("VYRE_RESTORE_SERVICE_URL").value_or(getAdaptingVyreServiceUrl());
}

RestClient::Request getOtherAuthRequest(const AuthInfo& auth)
{
    RestClient::Request request;
    request.setAuth(auth);
    return request;
}

RestClient::Request getDedupInternalRequest(const AuthInfo& auth)
{
    const std::string accountId = auth.getAccountId();
    if (accountId.empty()) {
        ORVIK_THROW(exception::InvalidArgument, "account id is empty");
    }
    RestClient::Request request;
    request.headers["account"] = accountId;
    return request;
}

RestClient::Request getDedupRequest(const AuthInfo& auth)
{
    RestClient::Request request = getDedupInternalRequest(auth);
    request.setAuth(auth);
    if (auth.isAuthForked()) {
        request.pathPrefix = "/scope";
    }
    return request;
}

} // namespace orvik
