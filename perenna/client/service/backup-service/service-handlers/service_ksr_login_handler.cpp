#include "service-handlers/service_ksr_login_handler.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/network.h"
#include "agent-backup-utils/utils/utils.h"
#include "orvik/grpc/log_msg_processor.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/credential/ssl_util.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/connection_test.h"
#include "perenna-client/utility.h"
#include "records/json_text.h"
#include "service-handlers/agent_jwt.h"
#include "services/client-log-service.h"
#include "state/service_end.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kConnectedToManagementServer = 5016;
constexpr int64_t kMinutesPerDay = 1440;
constexpr int64_t kMinutesPerWeek = 10080;
constexpr int kIncorrectServerAddress = 29;
constexpr int kConnectionError = 5;

int fail(Json::Value& response, int code)
{
    response["error"]["code"] = code;
    return -1;
}

std::string textOf(const Json::Value& object, const char* name)
{
    return object.isObject() && object[name].isString() ? object[name].asString() : std::string();
}

int intOf(const Json::Value& object, const char* name)
{
    return object.isObject() && object[name].isNumeric() ? object[name].asInt() : 0;
}

bool isHostCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// The address reaches the proxy's CONNECT request and the request URL: a host name or IPv4 literal with an optional
// port 1-65535, nothing else.
bool isApplianceAddress(const std::string& address)
{
    const size_t colon = address.find(':');
    const std::string host = address.substr(0, colon);
    bool valid = !host.empty() && std::all_of(host.begin(), host.end(), isHostCharacter);
    if (valid && colon != std::string::npos) {
        const std::string port = address.substr(colon + 1);
        valid = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        valid = valid && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    }
    return valid;
}

// The certificate's fields, empty when it cannot be had; nullopt when the service's stop ended the fetch.
std::optional<Json::Value> fetchCertificateInfo(const std::string& server, const ProxyInfo& proxy,
                                                const std::string& port)
{
    try {
        return CertificateInfo::toJson(
            ParseCertificate(GetCertificate(server, proxy, port, kCertificateFetchWaitLimit, ServiceEnd::flag())));
    } catch (const std::exception& e) {
        if (Vyre::endedByStop(e)) {
            return std::nullopt;
        }
        // The proxy's user name is a secret too: masked, never shown.
        ProxyInfo shown = proxy;
        shown.password.clear();
        shown.username = orvik::Grpc::LogMsgProcessor::MaskValue(proxy.username);
        Json::Value parsed;
        std::string proxyText = ProxyInfo::toJsonString(shown);
        if (tryParseJson(proxyText, parsed) && parsed.isObject()) {
            parsed.removeMember("password");
            proxyText = jsonToString(parsed);
        }
        PERENNA_LOG_ERROR(kComponent, "get / parse certificate failed: %s, server: %s, proxy: %s, port: %s", e.what(),
                          server.c_str(), proxyText.c_str(), port.c_str());
        return Json::Value();
    }
}

// False when the service's stop ended the fetch.
bool showCertificate(const Json::Value& request, Json::Value& response)
{
    ProxyInfo proxy;
    if (request.isMember("proxy_info")) {
        ProxyInfo::fromJson(proxy, jsonToString(request["proxy_info"]));
        proxy.password = textOf(request["proxy_info"], "password");
    }
    const auto [server, port] = agentbackuputils::network::parseHostPort(textOf(request, "address"), "443");
    std::optional<Json::Value> certificate = fetchCertificateInfo(server, proxy, port);
    if (!certificate) {
        return false;
    }
    response["error"]["certificate"] = std::move(*certificate);
    return true;
}

// 0, or the error code of the failed verification (its log line written). One the service's stop ended is a
// connection error that the response marks so.
int verifyConnectKey(const Json::Value& request, Json::Value& answer, Json::Value& response)
{
    Json::Value payload(Json::objectValue);
    payload["proxy_info"] = request.isMember("proxy_info") ? request["proxy_info"] : Json::Value();
    if (!isApplianceAddress(textOf(request, "address"))) {
        // The address itself is not logged: it may carry line breaks. The code is the one the CLI shows as an
        // incorrect server address.
        PERENNA_LOG_ERROR(kComponent, "%s", "invalid appliance address");
        return kIncorrectServerAddress;
    }
    try {
        Vyre::ApiService::instance().verifyConnectKey(payload, request, answer, Vyre::Http::SendOptions());
        return 0;
    } catch (const Vyre::Http::BadRequest& e) {
        PERENNA_LOG_ERROR(kComponent, "BadRequest: %s", e.what());
        return 28;
    } catch (const Vyre::Http::NotImplement& e) {
        PERENNA_LOG_ERROR(kComponent, "NotImplement: %s", e.what());
        return 29;
    } catch (const Vyre::Http::Forbidden& e) {
        PERENNA_LOG_ERROR(kComponent, "Forbidden: %s", e.what());
        return 8;
    } catch (const Vyre::Http::ConnectionError& e) {
        // Unanswered all the same, and the command says so; the stop failed nothing.
        if (Vyre::endedByStop(e)) {
            markEndedByStop(response);
        } else {
            PERENNA_LOG_ERROR(kComponent, "ConnectionError: %s", e.what());
        }
        return kConnectionError;
    } catch (const Vyre::Http::OperationTimedout& e) {
        PERENNA_LOG_ERROR(kComponent, "OperationTimedout: %s", e.what());
        return 20;
    } catch (const Vyre::Http::VerifyPeerCertificate& e) {
        PERENNA_LOG_ERROR(kComponent, "VerifyPeerCertificate: %s", e.what());
        response["error"]["code"] = 9;
        if (!showCertificate(request, response)) {
            markEndedByStop(response);
            return kConnectionError;
        }
        return 9;
    } catch (const Vyre::Http::ProxyAuthRequired& e) {
        PERENNA_LOG_ERROR(kComponent, "Proxy Authentication Required: %s", e.what());
        return 27;
    } catch (const Vyre::Agent::ClientVersionTooLow& e) {
        PERENNA_LOG_ERROR(kComponent, "client too old: %s", e.what());
        ControlUtility::addAgentDownloadLink(e, response);
        return 6;
    } catch (const Vyre::Agent::ServerVersionTooLow& e) {
        PERENNA_LOG_ERROR(kComponent, "server too old: %s", e.what());
        ControlUtility::addAgentDownloadLink(e, response);
        return 7;
    } catch (const orvik::exception::Exception& e) {
        PERENNA_LOG_ERROR(kComponent, "Exception: %s", e.what());
        return 4;
    }
}

} // namespace

Json::Value shiftScheduleTime(const Json::Value& schedule, int64_t seconds)
{
    Json::Value shifted = schedule;
    const int64_t shift = seconds / 60;
    const int64_t hour = intOf(schedule, "run_hour");
    const int64_t minute = intOf(schedule, "run_min");
    const int64_t time = ((hour * 60 + minute + shift) % kMinutesPerDay + kMinutesPerDay) % kMinutesPerDay;
    shifted["run_hour"] = static_cast<int>(time / 60);
    shifted["run_min"] = static_cast<int>(time % 60);
    if (intOf(schedule, "repeat_type") == 2 && schedule.isMember("run_weekday")) {
        std::vector<int> weekdays;
        for (const Json::Value& day : schedule["run_weekday"]) {
            const int64_t at = day.asInt() * kMinutesPerDay + hour * 60 + minute + shift;
            weekdays.push_back(
                static_cast<int>(((at % kMinutesPerWeek) + kMinutesPerWeek) % kMinutesPerWeek / kMinutesPerDay));
        }
        std::sort(weekdays.begin(), weekdays.end());
        Json::Value days(Json::arrayValue);
        for (const int day : weekdays) {
            days.append(day);
        }
        shifted["run_weekday"] = days;
    }
    return shifted;
}

void convertPlanSchedules(Json::Value& response)
{
    const int64_t difference = static_cast<int64_t>(agentbackuputils::getLocalTimeOffset()) -
                               static_cast<int64_t>(response["ControllerUtcOffset"].asInt());
    Json::Value tasks(Json::arrayValue);
    for (const Json::Value& entry : response["Task"]) {
        Json::Value task = entry;
        const int type = intOf(entry["schedule"], "schedule_type");
        if (type == 1 || type == 3) {
            task["schedule"] = shiftScheduleTime(entry["schedule"], difference);
        }
        tasks.append(task);
    }
    response["Task"] = tasks;
}

int ServiceKsrLoginHandler::handle(const Json::Value& request, Json::Value& response)
{
    Json::Value answer;
    if (const int code = verifyConnectKey(request, answer, response); code != 0) {
        return fail(response, code);
    }
    const std::string token = textOf(answer, "jwtToken");
    const int platform = Utility::getPlatformType(agentbackuputils::DeviceInfo::getInstance().getOsDistro());
    const int decoded = decodeAgentJwt(token, platform, response);
    if (decoded == 1) {
        PERENNA_LOG_ERROR(kComponent, "Parse JWT Token failed");
        return fail(response, 4);
    }
    if (decoded == 2) {
        PERENNA_LOG_ERROR(kComponent, "NO_BACKUP_TYPE");
        return fail(response, 30);
    }
    if (request.isMember("prefer_ips") && request["prefer_ips"].isString()) {
        ControlUtility::splitToJsonArray(request["prefer_ips"].asString(), response["dp_ip_list"]["prefer_ips"]);
    }
    Cache::KVService::getInstance().set("jwt_token", token);
    const std::string pinnedKey = "sha256//" + Utility::getPublicKeyPin(textOf(response, "PublicKey"));
    // No proxy in the request means none, not the stored one: the login may be moving to another appliance.
    Json::Value proxy = request.isMember("proxy_info") ? request["proxy_info"] : Json::Value(Json::objectValue);
    if (!request.isMember("proxy_info")) {
        proxy["use_proxy"] = false;
    }
    std::string address;
    if (Vyre::testConnection(response["dp_ip_list"], pinnedKey, address, proxy)) {
        markEndedByStop(response);
        return fail(response, kConnectionError);
    }
    if (address.empty()) {
        PERENNA_LOG_ERROR(kComponent, "Cannot connect to DP");
        return fail(response, kConnectionError);
    }
    PERENNA_LOG_INFO(kComponent, "Backup Server IP : %s", address.c_str());
    response["tmp_dp_pub_key"] = pinnedKey;
    response["ovx_ip"] = textOf(request, "address");
    response["dp_ip"] = address;
    response["dp_name"] = textOf(response, "DPName");
    if (request.isMember("proxy_info")) {
        response["proxy_info"] = request["proxy_info"];
    }
    if (response.isMember("ControllerUtcOffset")) {
        convertPlanSchedules(response);
    }
    Json::Value body(Json::objectValue);
    body["ovx_name"] = textOf(response, "OVXName");
    body["ovx_ip"] = textOf(request, "address");
    ClientLogService::getInstance().insertActivityLog(kConnectedToManagementServer, body, false, true);
    return 0;
}
