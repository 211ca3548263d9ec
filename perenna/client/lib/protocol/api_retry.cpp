#include "perenna-client/protocol/api_service.h"

namespace Vyre {

void ApiService::callWithRetry(int tries, const std::function<void(ApiService&)>& call)
{
    for (;;) {
        try {
            call(instance());
            return;
        } catch (const Http::Exception& error) {
            // After the stop nothing more is sent: no try after one the stop ended.
            if (endedByStop(error) || !isRetryableError(error) || --tries <= 0) {
                throw;
            }
        }
    }
}

void ApiService::pauseBackupWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                      Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.pauseBackup(payload, answer, options); });
}

void ApiService::getSiteInfoWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                      Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.getSiteInfo(payload, answer, options); });
}

void ApiService::previewBackupPolicyWithRetry(const Json::Value& params, const Json::Value& payload,
                                              Json::Value& answer, int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.previewBackupPolicy(params, payload, answer, options); });
}

void ApiService::getServerTimeWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                        Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.getServerTime(payload, answer, options); });
}

void ApiService::getBackupPlanWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                        int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.getBackupPlan(params, payload, answer, options); });
}

void ApiService::setDeviceUpgradingWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                             int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.setDeviceUpgrading(params, payload, answer, options); });
}

void ApiService::updateDeviceWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                       int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.updateDevice(params, payload, answer, options); });
}

void ApiService::uploadToObjectStoreWithRetry(const Json::Value& params, const Json::Value& payload,
                                              Json::Value& answer, int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.uploadToObjectStore(params, payload, answer, options); });
}

void ApiService::requestAuthWithRetry(const Json::Value& params, Json::Value& answer, int tries,
                                      Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.requestAuth(params, answer, options); });
}

void ApiService::getTokensWithRetry(const Json::Value& params, Json::Value& answer, int tries,
                                    Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.getTokens(params, answer, options); });
}

void ApiService::authForkWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                   int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.authFork(params, payload, answer, options); });
}

void ApiService::postDeviceScriptWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                           int tries, Http::SendOptions options)
{
    callWithRetry(tries, [&](ApiService& api) { api.postDeviceScript(params, payload, answer, options); });
}

} // namespace Vyre
