#include "perenna-client/protocol/connection_info.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <variant>

#include "orvik/logger.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"

namespace {

// One JSON member of a record and the field it maps to.
template <typename Record> struct Field {
    const char* name;
    std::variant<uint64_t Record::*, int32_t Record::*, bool Record::*, std::string Record::*> member;
};

const Field<ConnectionInfo> kConnectionFields[] = {
    {"device_id", &ConnectionInfo::device_id},
    {"username", &ConnectionInfo::username},
    {"main_account_id", &ConnectionInfo::main_account_id},
    {"account_type", &ConnectionInfo::account_type},
    {"login_user", &ConnectionInfo::login_user},
    {"email", &ConnectionInfo::email},
    {"backup_role", &ConnectionInfo::backup_role},
    {"dp_name", &ConnectionInfo::dp_name},
    {"dp_ip", &ConnectionInfo::dp_ip},
};

const Field<ProxyInfo> kProxyFields[] = {
    {"use_proxy", &ProxyInfo::use_proxy}, {"active_auth", &ProxyInfo::active_auth}, {"url", &ProxyInfo::url},
    {"port", &ProxyInfo::port},           {"username", &ProxyInfo::username},       {"password", &ProxyInfo::password},
};

void convert(const Json::Value& value, uint64_t& field)
{
    field = value.asUInt64();
}
void convert(const Json::Value& value, int32_t& field)
{
    field = value.asInt();
}
void convert(const Json::Value& value, bool& field)
{
    field = value.asBool();
}
void convert(const Json::Value& value, std::string& field)
{
    field = value.asString();
}

Json::Value toJson(uint64_t field)
{
    return Json::UInt64(field);
}
template <typename Plain> Json::Value toJson(const Plain& field)
{
    return Json::Value(field);
}

// Sets each field whose member is present; a text that is not a JSON object changes nothing.
template <typename Record, size_t N>
void readFields(Record& record, const std::string& text, const Field<Record> (&fields)[N])
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value object;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &object, &errors) || !object.isObject()) {
        return;
    }
    for (const Field<Record>& field : fields) {
        if (object.isMember(field.name)) {
            std::visit([&](auto member) { convert(object[field.name], record.*member); }, field.member);
        }
    }
}

template <typename Record, size_t N> std::string styledText(const Record& record, const Field<Record> (&fields)[N])
{
    Json::Value object(Json::objectValue);
    for (const Field<Record>& field : fields) {
        std::visit([&](auto member) { object[field.name] = toJson(record.*member); }, field.member);
    }
    return object.toStyledString();
}

} // namespace

void ConnectionInfo::fromJson(ConnectionInfo& info, const std::string& text)
{
    readFields(info, text, kConnectionFields);
}

std::string ConnectionInfo::toJsonString(const ConnectionInfo& info)
{
    return styledText(info, kConnectionFields);
}

void ProxyInfo::fromJson(ProxyInfo& info, const std::string& text)
{
    readFields(info, text, kProxyFields);
}

std::string ProxyInfo::toJsonString(const ProxyInfo& info)
{
    return styledText(info, kProxyFields);
}

orvik::threads::Mutex& getConnectionInfoMutex()
{
    // Held by every reader and writer of the connection and proxy records.
    static orvik::threads::Mutex mutex;
    return mutex;
}

int loadConnectionInfo(orvik::threads::Mutex& mutex, ConnectionInfo& connection, ProxyInfo& proxy)
{
    orvik::threads::MutexLock lock(mutex);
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
    ProxyInfo::fromJson(proxy, proxyText);
    // A record that names no appliance is no connection: a host may hold one that a proxy setting stored before the
    // first connection. Judged by the stored text alone, before it is read over the caller's record.
    ConnectionInfo stored;
    ConnectionInfo::fromJson(stored, connectionText);
    if (stored.device_id == 0 && stored.dp_ip.empty()) {
        return -2;
    }
    ConnectionInfo::fromJson(connection, connectionText);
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

int ConnectionInfoHelper::setConnectionInfo(orvik::threads::Mutex& mutex, const ConnectionInfo& connection,
                                            const ProxyInfo& proxy)
{
    orvik::threads::MutexLock lock(mutex);
    return storePair(ConnectionInfo::toJsonString(connection), ProxyInfo::toJsonString(proxy));
}

int ConnectionInfoHelper::setProxyInfoAlone(orvik::threads::Mutex& mutex, const ProxyInfo& proxy)
{
    orvik::threads::MutexLock lock(mutex);
    return storePair("", ProxyInfo::toJsonString(proxy));
}

int resetConnectionInfo(orvik::threads::Mutex& mutex)
{
    orvik::threads::MutexLock lock(mutex);
    return storePair("", "");
}
