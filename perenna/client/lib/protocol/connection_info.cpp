#include "perenna-client/protocol/connection_info.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "orvik/logger.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"

namespace {

// A JSON object, or nothing.
bool parseObject(const std::string& text, Json::Value& object)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &object, &errors) && object.isObject();
}

template <typename Field, typename Convert>
void readMember(const Json::Value& object, const char* name, Field& field, Convert convert)
{
    if (object.isMember(name)) {
        field = convert(object[name]);
    }
}

const auto asString = [](const Json::Value& v) { return v.asString(); };
const auto asInt = [](const Json::Value& v) { return v.asInt(); };
const auto asBool = [](const Json::Value& v) { return v.asBool(); };
const auto asUInt64 = [](const Json::Value& v) { return v.asUInt64(); };

} // namespace

void ConnectionInfo::fromJson(ConnectionInfo& info, const std::string& text)
{
    Json::Value object;
    if (!parseObject(text, object)) {
        return;
    }
    readMember(object, "device_id", info.device_id, asUInt64);
    readMember(object, "username", info.username, asString);
    readMember(object, "main_account_id", info.main_account_id, asString);
    readMember(object, "account_type", info.account_type, asString);
    readMember(object, "login_user", info.login_user, asString);
    readMember(object, "email", info.email, asString);
    readMember(object, "backup_role", info.backup_role, asInt);
    readMember(object, "dp_name", info.dp_name, asString);
    readMember(object, "dp_ip", info.dp_ip, asString);
}

std::string ConnectionInfo::toJsonString(const ConnectionInfo& info)
{
    Json::Value object(Json::objectValue);
    object["device_id"] = Json::UInt64(info.device_id);
    object["username"] = info.username;
    object["main_account_id"] = info.main_account_id;
    object["account_type"] = info.account_type;
    object["login_user"] = info.login_user;
    object["email"] = info.email;
    object["backup_role"] = info.backup_role;
    object["dp_name"] = info.dp_name;
    object["dp_ip"] = info.dp_ip;
    return object.toStyledString();
}

void ProxyInfo::fromJson(ProxyInfo& info, const std::string& text)
{
    Json::Value object;
    if (!parseObject(text, object)) {
        return;
    }
    readMember(object, "use_proxy", info.use_proxy, asBool);
    readMember(object, "active_auth", info.active_auth, asBool);
    readMember(object, "url", info.url, asString);
    readMember(object, "port", info.port, asInt);
    readMember(object, "username", info.username, asString);
    readMember(object, "password", info.password, asString);
}

std::string ProxyInfo::toJsonString(const ProxyInfo& info)
{
    Json::Value object(Json::objectValue);
    object["use_proxy"] = info.use_proxy;
    object["active_auth"] = info.active_auth;
    object["url"] = info.url;
    object["port"] = info.port;
    object["username"] = info.username;
    object["password"] = info.password;
    return object.toStyledString();
}

std::mutex& getConnectionInfoMutex()
{
    static std::mutex mutex;
    return mutex;
}

int loadConnectionInfo(std::mutex& mutex, ConnectionInfo& connection, ProxyInfo& proxy)
{
    std::lock_guard lock(mutex);
    std::string connectionText;
    if (Cache::KVService::getInstance().get(CacheKey::Connection, connectionText) != 0) {
        ORVIK_LOG_ERROR("Failed to get connection info from kv service");
        return -1;
    }
    std::string proxyText;
    if (Cache::KVService::getInstance().get(CacheKey::ProxyInfo, proxyText) != 0) {
        ORVIK_LOG_ERROR("Failed to get proxy info from kv service");
        return -1;
    }
    if (connectionText.empty()) {
        return -2;
    }
    ConnectionInfo::fromJson(connection, connectionText);
    ProxyInfo::fromJson(proxy, proxyText);
    return 0;
}

namespace {

int storePair(const std::string& connectionText, const std::string& proxyText)
{
    if (Cache::KVService::getInstance().set(CacheKey::Connection, connectionText) != 0) {
        ORVIK_LOG_ERROR("Failed to set connection info to kv service");
        return -1;
    }
    if (Cache::KVService::getInstance().set(CacheKey::ProxyInfo, proxyText) != 0) {
        ORVIK_LOG_ERROR("Failed to set proxy info to kv service");
        return -1;
    }
    return 0;
}

} // namespace

int ConnectionInfoHelper::setConnectionInfo(std::mutex& mutex, const ConnectionInfo& connection, const ProxyInfo& proxy)
{
    std::lock_guard lock(mutex);
    return storePair(ConnectionInfo::toJsonString(connection), ProxyInfo::toJsonString(proxy));
}

int resetConnectionInfo(std::mutex& mutex)
{
    std::lock_guard lock(mutex);
    return storePair("", "");
}
