#include "edit_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent-backup-utils/utils/utils.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/connection_test.h"
#include "records/json_text.h"
#include "service-handlers/create_device_handler.h"
#include "service-handlers/service_ksr_login_handler.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kAttempts = 5;
constexpr int kRetrySeconds = 10;
constexpr int kActivityConnected = 5001;
// A configuration file is far smaller; a larger one is refused before it is read.
constexpr off_t kMaxConfigBytes = 64 * 1024;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// The file holds the connection key and the proxy password: only a regular file of root that no one else may
// change is used. The descriptor is open on it, so the file read is the file checked.
std::optional<orvik::ScopedFd> openTrustedConfig(const std::string& path)
{
    std::optional<orvik::ScopedFd> fd;
    try {
        fd.emplace(orvik::Path(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open config file '%s'", path.c_str());
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || info.st_size > kMaxConfigBytes) {
        PERENNA_LOG_ERROR(kComponent,
                          "EditConfig: config file '%s' is not a regular file of root that only root may write, "
                          "left alone",
                          path.c_str());
        return std::nullopt;
    }
    return fd;
}

bool readAll(int fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
            return false;
        }
    }
}

// A decimal port 1-65535 and nothing else.
bool parsePort(const std::string& text, int& port, std::string& error)
{
    size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (used != text.size() || value < 1 || value > 65535) {
        error = "not a port number from 1 to 65535";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Sleeps between attempts; false when a stop request ended the wait.
bool waitBeforeRetry()
{
    return !BackupDataManager::getInstance().waitStopRequested(std::chrono::seconds(kRetrySeconds));
}

// Runs a handler up to five times, ten seconds apart, with one response all attempts share.
bool runWithRetries(const std::function<int(Json::Value&)>& attempt, Json::Value& response, const char* exception,
                    const char* retrying, const char* exceeded)
{
    for (int n = 1; n <= kAttempts; ++n) {
        try {
            if (attempt(response) == 0) {
                return true;
            }
        } catch (const std::exception& e) {
            PERENNA_LOG_ERROR(kComponent, "%s", orvik::util::sprintf(exception, n, e.what()).c_str());
        }
        if (n == kAttempts) {
            break;
        }
        PERENNA_LOG_INFO(kComponent, "%s", orvik::util::sprintf(retrying, n, kRetrySeconds).c_str());
        if (!waitBeforeRetry()) {
            return false;
        }
    }
    PERENNA_LOG_ERROR(kComponent, "%s", orvik::util::sprintf(exceeded, kAttempts).c_str());
    return false;
}

Json::Value proxyJson(const ProxyInfo& proxy)
{
    return parseJsonOrNull(ProxyInfo::toJsonString(proxy));
}

int updatePreferredIps(const std::string& preferIps, const ProxyInfo& proxy)
{
    ConnectionInfo connection;
    ProxyInfo stored;
    const int loaded = loadConnectionInfo(getConnectionInfoMutex(), connection, stored);
    if (loaded == -1) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: failed to get current connection info, stop edit");
        return -1;
    }
    if (loaded == -2) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: not connected, cannot update preferred_ips only");
        return -1;
    }
    Json::Value addresses;
    ControlUtility::splitToJsonArray(preferIps, addresses);
    PERENNA_LOG_INFO(kComponent, "EditConfig: preferred_ips '%s' is set, update preferred_ips only", preferIps.c_str());
    std::string publicKey;
    if (Cache::KVService::getInstance().get(CacheKey::DataPlanePublicKey, publicKey) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: failed to get dp_pub_key from kv");
        return -1;
    }
    std::vector<std::string> group;
    for (const Json::Value& address : addresses) {
        group.push_back(address.asString());
    }
    std::string answering;
    Vyre::testConnectionGroups({group}, publicKey, answering, proxyJson(proxy));
    if (answering.empty()) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: test connection failed with preferred_ips '%s', stop edit",
                          preferIps.c_str());
        return -1;
    }
    std::string listText;
    if (Cache::KVService::getInstance().get(CacheKey::DataPlaneIpList, listText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: failed to get dp_ip_list from kv");
        return -1;
    }
    Json::Value list = parseJsonOrNull(listText);
    if (!list.isObject()) {
        list = Json::Value(Json::objectValue);
    }
    list["prefer_ips"] = addresses;
    if (Cache::KVService::getInstance().set(CacheKey::DataPlaneIpList, jsonToString(list)) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: failed to update preferred_ips '%s' to kv", preferIps.c_str());
        return -1;
    }
    loadConnectionInfo(getConnectionInfoMutex(), connection, stored);
    Vyre::ApiService::instance().setServiceUrls(ServiceUrls{answering, answering, answering});
    connection.dp_ip = answering;
    ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    Json::Value activity;
    activity["dp_name"] = connection.dp_name;
    activity["dp_ip"] = answering;
    ClientLogService::getInstance().insertActivityLog(kActivityConnected, activity, false, true);
    ControlUtility::updateDeviceInfo(true);
    PERENNA_LOG_INFO(kComponent, "EditConfig: update preferred_ips only success");
    return 0;
}

int createConnection(const Json::Value& config, const ProxyInfo& proxy)
{
    PERENNA_LOG_INFO(kComponent, "EditConfig: start to create connection");
    Json::Value login;
    login["action"] = "ksr_login";
    login["address"] = getConfigString(config, "krn_address");
    login["connect_key"] = getConfigString(config, "connect_key");
    login["ssl_allow_untrust"] = true;
    login["proxy_info"] = proxyJson(proxy);
    const std::string preferIps = getConfigString(config, "prefer_ips");
    if (!preferIps.empty()) {
        login["prefer_ips"] = preferIps;
    }
    Json::Value loginResponse;
    if (!runWithRetries([&](Json::Value& response) { return ServiceKsrLoginHandler().handle(login, response); },
                        loginResponse, "EditConfig: exception during ksr_login attempt %d: %s",
                        "EditConfig: ksr_login attempt %d failed, retrying in %d seconds...",
                        "EditConfig: exceeded maximum retry attempts (%d) for ksr_login")) {
        return -1;
    }
    const Json::Value& dpIp = loginResponse.isObject() ? loginResponse["dp_ip"] : Json::Value::nullSingleton();
    PERENNA_LOG_INFO(kComponent, "EditConfig: DP IP '%s'", dpIp.isString() ? dpIp.asCString() : "");

    Json::Value device = loginResponse.isObject() ? loginResponse : Json::Value(Json::objectValue);
    device["action"] = "create_device";
    device["mass_deploy"] = true;
    device["proxy_info"] = proxyJson(proxy);
    Json::Value deviceResponse;
    if (!runWithRetries([&](Json::Value& response) { return ServiceCreateDeviceHandler().handle(device, response); },
                        deviceResponse, "EditConfig: Exception during create_device attempt %d: %s",
                        "EditConfig: create_device attempt %d failed, retrying in %d seconds...",
                        "EditConfig: Exceeded maximum retry attempts (%d) for create_device")) {
        return -1;
    }
    if (setProxyInfo(proxy) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: failed to set proxy info");
        return -1;
    }
    PERENNA_LOG_INFO(kComponent, "EditConfig: update connection success");
    return 0;
}

// The applied file holds the connection key: only root may read what is kept of it.
void keepAsBackup(const std::string& path)
{
    const std::string backup = path + ".bak";
    const std::optional<orvik::ScopedFd> fd = openTrustedConfig(path);
    if (!fd || ::fchmod(fd->get(), 0600) != 0 || ::rename(path.c_str(), backup.c_str()) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: failed to rename config file from '%s' to '%s', errno %d",
                          path.c_str(), backup.c_str(), errno);
        return;
    }
    PERENNA_LOG_INFO(kComponent, "EditConfig: renamed config file from '%s' to '%s'", path.c_str(), backup.c_str());
}

} // namespace

int parseConfigLine(const std::string& line, Json::Value& config)
{
    if (line.empty()) {
        return 0;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        PERENNA_LOG_INFO(kComponent, "config file format invalid, no '=' found in line: %s", line.c_str());
        return -1;
    }
    const std::string key = agentbackuputils::trim(line.substr(0, equals), " ");
    const std::string value = agentbackuputils::trim(line.substr(equals + 1), " ");
    if (key.empty()) {
        PERENNA_LOG_INFO(kComponent, "config file format invalid, empty key in line: %s", line.c_str());
        return -1;
    }
    if (!value.empty()) {
        config[key] = value;
    }
    return 0;
}

int parseConfigFile(const std::string& path, Json::Value& config)
{
    if (path.empty()) {
        return -1;
    }
    const std::optional<orvik::ScopedFd> fd = openTrustedConfig(path);
    if (!fd) {
        return -1;
    }
    std::string text;
    if (!readAll(fd->get(), text)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open config file '%s'", path.c_str());
        return -1;
    }
    config = Json::Value(Json::objectValue);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (parseConfigLine(line, config) != 0) {
            PERENNA_LOG_ERROR(kComponent, "parse config content failed");
            return -1;
        }
    }
    return 0;
}

std::string getConfigString(const Json::Value& config, const std::string& key)
{
    const Json::Value& value = config.isObject() ? config[key] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string();
}

int setProxyInfo(const ProxyInfo& proxy)
{
    ConnectionInfo connection;
    ProxyInfo stored;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, stored) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get current connection info");
        return -1;
    }
    if (ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to set connection info");
        return -1;
    }
    return 0;
}

int EditConfig()
{
    const std::string path = kAgentConfigFile;
    if (::access(path.c_str(), F_OK) != 0) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: file '%s' not exist, skip edit connection by config", path.c_str());
        return -1;
    }
    PERENNA_LOG_INFO(kComponent, "EditConfig: Start to edit connection by config");
    Json::Value config;
    if (parseConfigFile(path, config) != 0) {
        PERENNA_LOG_ERROR(kComponent, "EditConfig: load config from file failed, skip edit connection by config");
        return -1;
    }
    const std::string address = getConfigString(config, "krn_address");
    const std::string preferIps = getConfigString(config, "prefer_ips");
    const std::string connectKey = getConfigString(config, "connect_key");
    ProxyInfo proxy;
    const std::string proxyAddress = getConfigString(config, "proxy_addr");
    if (!proxyAddress.empty()) {
        proxy.use_proxy = true;
        proxy.url = proxyAddress;
        const std::string portText = getConfigString(config, "proxy_port");
        std::string error;
        if (!parsePort(portText, proxy.port, error)) {
            PERENNA_LOG_ERROR(kComponent, "EditConfig: invalid proxy port '%s', error: %s", portText.c_str(),
                              error.c_str());
            return -1;
        }
        const std::string user = getConfigString(config, "proxy_username");
        if (!user.empty()) {
            proxy.active_auth = true;
            proxy.username = user;
            proxy.password = getConfigString(config, "proxy_password");
        }
    }
    PERENNA_LOG_INFO(kComponent, "EditConfig: config loaded, krn_address '%s', preferred_ips '%s', use_proxy '%s'",
                     address.c_str(), preferIps.c_str(), boolText(proxy.use_proxy));
    if (proxy.use_proxy) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: proxy url '%s', port '%d', active_auth '%s'", proxy.url.c_str(),
                         proxy.port, boolText(proxy.active_auth));
    }

    int result = -1;
    if (!preferIps.empty() && address.empty() && connectKey.empty()) {
        result = updatePreferredIps(preferIps, proxy);
    } else if (address.empty()) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: krn_address is empty, skip edit connection by config");
    } else if (connectKey.empty()) {
        PERENNA_LOG_INFO(kComponent, "EditConfig: connect_key is empty, skip edit connection by config");
    } else {
        result = createConnection(config, proxy);
    }
    if (result != 0) {
        return -1;
    }
    keepAsBackup(path);
    PERENNA_LOG_INFO(kComponent, "EditConfig: finished edit connection by config");
    return 0;
}
