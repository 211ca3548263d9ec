#include "service-handlers/agent_jwt.h"

#include <json/reader.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "helper/version_helper.h"
#include "orvik/logger.h"
#include "perenna-client/base/crypto_helpers.h"
#include "platform/service_constants.h"

namespace {

// Strict: only the Base64url alphabet, no padding needed.
std::optional<std::string> base64UrlDecode(const std::string& text)
{
    std::string standard = text;
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (c == '+' || c == '/' || c == '=') {
            return std::nullopt;
        }
    }
    if (standard.size() % 4 == 1) {
        return std::nullopt;
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    std::vector<unsigned char> bytes(standard.size() / 4 * 3 + 3);
    size_t length = bytes.size();
    if (!base64DecodeStrict(standard.data(), standard.size(), bytes.data(), &length)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), length);
}

std::optional<Json::Value> parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) {
        return std::nullopt;
    }
    return value;
}

// The payload text of a header.payload.signature token whose header is a JSON object.
std::string jwtPayload(const std::string& token)
{
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        throw std::invalid_argument("not three parts");
    }
    const auto header = base64UrlDecode(token.substr(0, first));
    const auto payload = base64UrlDecode(token.substr(first + 1, second - first - 1));
    const auto headerJson = header ? parseJson(*header) : std::nullopt;
    if (!payload || !headerJson || !headerJson->isObject() || !base64UrlDecode(token.substr(second + 1))) {
        throw std::invalid_argument("not Base64url JSON");
    }
    return *payload;
}

bool isString(const Json::Value& claims, const std::string& name)
{
    return claims.isMember(name) && claims[name].isString();
}

} // namespace

int decodeAgentJwt(const std::string& token, int platformType, Json::Value& result)
{
    if (token.empty()) {
        ORVIK_LOG_ERROR("token invalid\n");
        return 1;
    }
    std::string payload;
    try {
        if (token.size() > kMaxAgentJwtBytes) {
            throw std::length_error("token too large");
        }
        payload = jwtPayload(token);
    } catch (const std::exception&) {
        ORVIK_LOG_ERROR("jwt decode failed. jwt_token: '%s'\n", std::string(token.size(), '*').c_str());
        return 1;
    }
    result = parseJson(payload).value_or(Json::Value());
    if (!result.isObject()) {
        return 1;
    }
    const Json::Value& claims = result;
    for (const std::string* name :
         {&AgentTokenMember::OVX_NAME, &AgentTokenMember::DP_NAME, &AgentTokenMember::PLAN_NAME,
          &AgentTokenMember::WORKLOAD_TYPE, &AgentTokenMember::PUBLIC_KEY}) {
        if (!isString(claims, *name)) {
            return 1;
        }
    }
    if (!claims[AgentTokenMember::TASK].isArray() || !claims[AgentTokenMember::INTERFACES].isArray() ||
        !claims[AgentTokenMember::EXTERNAL_ACCESS].isObject()) {
        return 1;
    }
    const int backupType = parseWorkloadType(claims[AgentTokenMember::WORKLOAD_TYPE].asString(), platformType);
    if (backupType == 0) {
        return 2;
    }
    result["backup_type"] = static_cast<Json::UInt>(backupType);
    normalizeJwtClaims(result);
    Json::Value tasks(Json::arrayValue);
    for (const Json::Value& task : claims[AgentTokenMember::TASK]) {
        if (!task.isObject()) {
            continue;
        }
        const Json::Value& workload = task["workload_type"];
        const int64_t osType = task["os_type"].isInt64() ? task["os_type"].asInt64() : 0;
        if (workload.isInt64() && workload.asInt64() == backupType && osType == platformType) {
            tasks.append(task);
        }
    }
    result[AgentTokenMember::TASK] = tasks;
    return 0;
}

void normalizeJwtClaims(Json::Value& claims)
{
    // Read through a const view: a non-const lookup would add the absent members as null.
    const Json::Value& given = claims;
    Json::Value& list = claims[AgentTokenMember::DP_IP_LIST];
    list["data_ips"] = Json::Value(Json::arrayValue);
    for (const Json::Value& interface : given[AgentTokenMember::INTERFACES]) {
        if (!interface.isObject()) {
            continue;
        }
        if (interface["ifname"].isString() && interface["ifname"].asString() == AgentTokenMember::OOB_INTERFACE) {
            list["oob_ip"] = interface["ip"];
        } else {
            list["data_ips"].append(interface["ip"]);
        }
    }
    claims.removeMember(AgentTokenMember::INTERFACES);
    if (!given.isMember(AgentTokenMember::EXTERNAL_ACCESS)) {
        return;
    }
    const Json::Value& external = given[AgentTokenMember::EXTERNAL_ACCESS];
    if (!external.isObject() || !external["host_name"].isString()) {
        return;
    }
    const std::string host = external["host_name"].asString();
    claims.removeMember(AgentTokenMember::EXTERNAL_ACCESS);
    const Json::Value& port = given[AgentTokenMember::EXTERNAL_DATA_TRANSFER_PORT];
    if (port.isInt64() && port.asInt64() != 0) {
        const std::string withPort = host + ":" + std::to_string(port.asInt64());
        list["host_name"] = withPort;
        ORVIK_LOG_INFO("external data transfer port provided, old host: %s, new host: %s\n", host.c_str(),
                       withPort.c_str());
    } else {
        list["host_name"] = host;
        ORVIK_LOG_INFO("no external data transfer port provided, use host name without port: %s\n", host.c_str());
    }
}
