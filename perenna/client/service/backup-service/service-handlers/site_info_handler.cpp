#include "service-handlers/site_info_handler.h"

#include <agent-backup-utils/platform/device-info.h>

#include <algorithm>
#include <string>

#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kTries = 10;
// Tried in this order; the sites of the answer follow it.
constexpr const char* kRegions[] = {"us", "eu", "tw"};

constexpr int kUsable = 0;
constexpr int kNoProject = 3;
constexpr int kRoleInvalid = 4;
constexpr int kConnection = 1;
constexpr int kPreviewFailed = 2;
constexpr int kNoDefaultPolicy = 6;
constexpr int kEndedByStop = 7;
constexpr int kCodeNotStored = 3;

bool isEmpty(const Json::Value& value)
{
    return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

int codeOfWorstOutcome(int outcome)
{
    switch (outcome) {
    case kNoDefaultPolicy:
        return 18;
    case kRoleInvalid:
        return 26;
    case kNoProject:
        return 15;
    case kPreviewFailed:
        return 4;
    default:
        return 20;
    }
}

// A sign-in that found no usable region starts again from nothing.
int fail(Json::Value& response, int code)
{
    response["error"]["code"] = code;
    CredentialStoreService::instance().set(CacheKey::PrivateKey, "");
    CredentialStoreService::instance().set(CacheKey::AccessToken, "");
    Cache::KVService::getInstance().set(CacheKey::NativeLogin, "0");
    return -1;
}

// The stop ended a region's request: no further region is asked, and the sign-in fails as for a connection failure,
// marked so.
int failEndedByStop(Json::Value& response)
{
    response["data"] = Json::Value(Json::arrayValue);
    fail(response, codeOfWorstOutcome(kConnection));
    markEndedByStop(response);
    return -1;
}

} // namespace

int ServiceGetSiteInfoHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    if (Cache::KVService::getInstance().set(CacheKey::NativeLogin, "1") != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed ot set native login config");
        return fail(response, kCodeNotStored);
    }
    response["data"] = Json::Value(Json::arrayValue);
    int worst = kUsable;
    for (const char* region : kRegions) {
        Vyre::ApiService::instance().updateZone(region);
        Json::Value answer;
        const int fetched = getSiteInfo(answer);
        if (fetched == kEndedByStop) {
            return failEndedByStop(response);
        }
        if (fetched == -1) {
            PERENNA_LOG_ERROR(kComponent, "get site info failed, region: %s", region);
            continue;
        }
        if (isEmpty(answer)) {
            worst = std::max(worst, kNoProject);
            continue;
        }
        Json::Value site;
        site["billing"] = answer;
        const int outcome = previewPolicy(answer);
        if (outcome == kEndedByStop) {
            return failEndedByStop(response);
        }
        if (outcome != kUsable) {
            worst = std::max(worst, outcome);
            const Json::Value& error = answer.isObject() ? answer["error"] : Json::Value::nullSingleton();
            if (error.isObject()) {
                for (const std::string& name : error.getMemberNames()) {
                    response["error"][name] = error[name];
                }
            }
            continue;
        }
        site["backup_policy"] = answer["data"];
        site["web_console_url"] = Vyre::ApiService::instance().getServiceUrl() + "/on-premises/policy";
        response["data"].append(site);
    }
    if (!response["data"].empty()) {
        return 0;
    }
    return fail(response, codeOfWorstOutcome(worst));
}

int ServiceGetSiteInfoHandler::getSiteInfo(Json::Value& answer)
{
    answer = Json::Value();
    try {
        Vyre::ApiService::getSiteInfoWithRetry(Json::Value(), answer, kTries, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (Vyre::endedByStop(error)) {
            return kEndedByStop;
        }
        PERENNA_LOG_ERROR(kComponent, "Failed to get site info [%s]", error.what());
        return -1;
    }
    return 0;
}

int ServiceGetSiteInfoHandler::previewPolicy(Json::Value& answer)
{
    answer = Json::Value();
    const std::string zone = Vyre::ApiService::instance().getZone();
    try {
        const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
        Json::Value query;
        query["device_uuid"] = device.getUuid();
        query["os_version"] = device.getOsVersion();
        query["platform_type"] = Utility::getPlatformType(device.getOsDistro());
        Vyre::ApiService::previewBackupPolicyWithRetry(query, Json::Value(), answer, kTries, Vyre::Http::SendOptions());
        if (answer.isObject() && answer.isMember("data")) {
            return kUsable;
        }
        PERENNA_LOG_ERROR(kComponent, "Failed to preview policy for region: [%s]", zone.c_str());
        return kPreviewFailed;
    } catch (const Vyre::Authentication::RoleInvalid&) {
        PERENNA_LOG_ERROR(kComponent, "region: [%s] role invalid", zone.c_str());
        return kRoleInvalid;
    } catch (const Vyre::Agent::ProjectNotFound&) {
        PERENNA_LOG_ERROR(kComponent, "region: [%s] no plan(project)", zone.c_str());
        return kNoProject;
    } catch (const Vyre::Agent::NoDefaultPolicy&) {
        PERENNA_LOG_ERROR(kComponent, "region: [%s] no default policy", zone.c_str());
        answer["error"]["base_url"] = Vyre::ApiService::instance().getServiceUrl();
        return kNoDefaultPolicy;
    } catch (const Vyre::Http::ConnectionError& error) {
        if (Vyre::endedByStop(error)) {
            return kEndedByStop;
        }
        PERENNA_LOG_ERROR(kComponent, "ConnectionError, regions: [%s],[%s]", zone.c_str(), error.what());
        return kConnection;
    } catch (const Vyre::Http::OperationTimedout& error) {
        PERENNA_LOG_ERROR(kComponent, "OperationTimedout, regions: [%s],[%s]", zone.c_str(), error.what());
        return kConnection;
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "failed to get policy preview for regions: [%s],[%s]", zone.c_str(),
                          error.what());
        return kPreviewFailed;
    }
}
