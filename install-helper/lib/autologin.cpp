#include "autologin.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <json/writer.h>

#include "agent-backup-utils/utils/utils.h"
#include "install_config.h"
#include "service_query.h"

namespace {

const std::string KeyAuthToken = "connect_key";
const std::string KeyKRNAddress = "krn_address";
const std::string KeyPreferIPS = "prefer_ips";
const std::string KeyProxyAddress = "proxy_address";
const std::string KeyProxyPort = "proxy_port";
const std::string KeyProxyUsername = "proxy_username";
const std::string KeyProxyPassword = "proxy_password";
const std::string KeyJWTResponse = "jwt_response";
// Loosens the manager's certificate check; off unless the configuration says exactly "true".
const std::string KeySslAllowUntrust = "ssl_allow_untrust";

bool isFileExist(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

const std::string* find(const InstallConfig& config, const std::string& key)
{
    const auto found = config.find(key);
    return found == config.end() ? nullptr : &found->second;
}

// The leading decimal number of `text` (white space and a sign allowed before it); false when there is none or it
// does not fit an int.
bool parsePort(const std::string& text, int& port)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// A request that got a reply without "error"; `name` and `reply` tell the log lines.
bool exchange(const Json::Value& request, const char* name, Json::Value& reply)
{
    if (query_service(request, reply) < 0) {
        ::syslog(LOG_ERR, "%s request failed\n", name);
        return false;
    }
    if (reply.isObject() && reply.isMember("error")) {
        ::syslog(LOG_ERR, "%s response failed '%s'\n", name, loggableJson(reply).c_str());
        return false;
    }
    return true;
}

// Stores the proxy that the configuration names, when it names one; `proxy` gets its settings, and stays null
// without one.
bool sendSetProxyReq(const InstallConfig& config, Json::Value& proxy)
{
    const std::string* address = find(config, KeyProxyAddress);
    if (address == nullptr) {
        ::syslog(LOG_INFO, "proxy address is empty\n");
        return true;
    }
    const std::string* portText = find(config, KeyProxyPort);
    int port = 0;
    if (portText == nullptr || !parsePort(*portText, port)) {
        ::syslog(LOG_ERR, "proxy port is missing or not a number\n");
        return false;
    }
    proxy["active_auth"] = false;
    proxy["use_proxy"] = true;
    proxy["url"] = *address;
    proxy["port"] = port;
    if (const std::string* user = find(config, KeyProxyUsername)) {
        const std::string* password = find(config, KeyProxyPassword);
        proxy["username"] = *user;
        proxy["password"] = password != nullptr ? *password : std::string();
        proxy["active_auth"] = true;
    }
    Json::Value request = proxy;
    request["action"] = "set_proxy";
    Json::Value reply;
    return exchange(request, "sendSetProxyReq", reply);
}

bool sendJWTReq(InstallConfig& config, const Json::Value& proxy)
{
    const std::string* address = find(config, KeyKRNAddress);
    if (address == nullptr) {
        ::syslog(LOG_ERR, "krn address is required\n");
        return false;
    }
    Json::Value request;
    request["action"] = "ksr_login";
    request["address"] = *address;
    request["connect_key"] = config.at(KeyAuthToken);
    const std::string* untrusted = find(config, KeySslAllowUntrust);
    const bool allowUntrusted = untrusted != nullptr && *untrusted == "true";
    if (allowUntrusted) {
        ::syslog(LOG_WARNING, "the install configuration accepts an untrusted manager certificate\n");
    }
    request["ssl_allow_untrust"] = allowUntrusted;
    if (const std::string* preferIps = find(config, KeyPreferIPS)) {
        request["prefer_ips"] = *preferIps;
    }
    // The service takes a login without "proxy_info" as one without a proxy, whatever is stored: the configured
    // proxy carries the key check, the connection test and, through the reply, the device creation.
    if (!proxy.isNull()) {
        request["proxy_info"] = proxy;
    }
    Json::Value reply;
    if (!exchange(request, "sendJWTReq", reply)) {
        return false;
    }
    config[KeyJWTResponse] = Json::writeString(Json::StreamWriterBuilder(), reply);
    return true;
}

bool sendCreateDeviceReq(const InstallConfig& config)
{
    Json::Value request;
    const std::string* login = find(config, KeyJWTResponse);
    if (login == nullptr || !agentbackuputils::JsonUtils::FromString(*login, &request, nullptr) ||
        !request.isObject()) {
        ::syslog(LOG_ERR, "sendCreateDeviceReq request failed\n");
        return false;
    }
    request["action"] = "create_device";
    request["mass_deploy"] = true;
    Json::Value reply;
    return exchange(request, "sendCreateDeviceReq", reply);
}

} // namespace

void autologin(int, char**)
{
    const std::string path = installConfigPath();
    if (!isFileExist(path)) {
        ::syslog(LOG_INFO, "agent auto login config file doesn't exists\n");
        return;
    }
    InstallConfig config;
    if (!loadConfigFromFile(path, config)) {
        ::syslog(LOG_ERR, "Failed to load config from file: %s\n", path.c_str());
        return;
    }
    if (find(config, KeyAuthToken) == nullptr) {
        ::syslog(LOG_INFO, "auth token is empty\n");
        return;
    }
    Json::Value proxy;
    if (!sendSetProxyReq(config, proxy)) {
        ::syslog(LOG_ERR, "set proxy failed\n");
        return;
    }
    if (!sendJWTReq(config, proxy)) {
        ::syslog(LOG_ERR, "send JWT request failed\n");
        return;
    }
    if (!sendCreateDeviceReq(config)) {
        ::syslog(LOG_ERR, "send create device request failed\n");
    }
}
