#include <functional>

#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/utility.h"
#include "service-handlers/credential_handlers.h"
#include "service-handlers/info_handlers.h"
#include "vyre-crypto-utils/request_signing.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kTries = 10;
constexpr int kCodeOther = 4;
constexpr int kCodeForbidden = 8;
constexpr int kCodeCertificate = 9;
constexpr int kCodeUnauthorized = 16;
constexpr int kCodeUnreachable = 20;

void clearCredential(const char* key)
{
    CredentialStoreService::instance().set(key, "");
}

constexpr int kVerifyFailed = -1;

// The error code of a failed call for the failures both sign-in steps share; `call` answers its own ones. A call the
// stop ended marks the command's `response` so.
int withTransportErrors(Json::Value& response, const std::function<int()>& call)
{
    try {
        return call();
    } catch (const Vyre::Http::ConnectionError& e) {
        // Unanswered all the same, and the command says so; the stop failed nothing.
        if (Vyre::endedByStop(e)) {
            markEndedByStop(response);
        } else {
            PERENNA_LOG_ERROR(kComponent, "ConnectionError: %s", e.what());
        }
        return kCodeUnreachable;
    } catch (const Vyre::Http::OperationTimedout& e) {
        PERENNA_LOG_ERROR(kComponent, "OperationTimedout: %s", e.what());
        return kCodeUnreachable;
    } catch (const orvik::exception::Exception& e) {
        PERENNA_LOG_ERROR(kComponent, "Exception: %s", e.what());
        return kCodeOther;
    }
}

// A failed certificate check is tried once more.
int requestAuth(const Json::Value& params, Json::Value& response)
{
    for (bool retried = false;; retried = true) {
        const int code = withTransportErrors(response, [&] {
            try {
                Vyre::ApiService::requestAuthWithRetry(params, response, kTries, Vyre::Http::SendOptions());
                return 0;
            } catch (const Vyre::Http::Forbidden& e) {
                PERENNA_LOG_ERROR(kComponent, "Forbidden: %s", e.what());
                return kCodeForbidden;
            } catch (const Vyre::Http::VerifyPeerCertificate& e) {
                if (!retried) {
                    PERENNA_LOG_ERROR(kComponent, "Verify peer certificate failed: %s, try again", e.what());
                }
                return kVerifyFailed;
            }
        });
        if (code != kVerifyFailed) {
            return code;
        }
        if (retried) {
            return kCodeCertificate;
        }
    }
}

int getTokens(const Json::Value& params, Json::Value& response)
{
    return withTransportErrors(response, [&] {
        try {
            Vyre::ApiService::getTokensWithRetry(params, response, kTries, Vyre::Http::SendOptions());
            return 0;
        } catch (const Vyre::Http::Unauthorized& e) {
            PERENNA_LOG_ERROR(kComponent, "Unauthorized: %s", e.what());
            return kCodeUnauthorized;
        }
    });
}

} // namespace

int ServiceGetAuthHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    const auto [privateKey, publicKey] = VyreZelmora::Crypto::GenerateRSAKey();
    CredentialStoreService::instance().set(CacheKey::PrivateKey, privateKey);
    Json::Value params;
    params["redirect_url"] = "palisor://palisorprotocol";
    params["access_token_method"] = "redirect-query";
    params["show_success_page"] = "true";
    params["prompt"] = "login";
    params["public_key"] = publicKey;
    params["device_name"] = Utility::getHostName();
    int code = requestAuth(params, response);
    if (code == 0 && !(response.isObject() && response.isMember("redirect_to"))) {
        PERENNA_LOG_ERROR(kComponent, "Response data is wrong from vyre auth service");
        code = kCodeOther;
    }
    if (code == 0) {
        return 0;
    }
    if (!response.isObject()) {
        response = Json::Value();
    }
    response["error"]["code"] = code;
    clearCredential(CacheKey::PrivateKey);
    return -1;
}

int ServiceGetTokenHandler::handle(const Json::Value& request, Json::Value& response)
{
    if (request.isMember("token") && !request["token"].isString()) {
        return refuseMemberType(response);
    }
    Json::Value params;
    params["token"] = request.get("token", "").asString();
    int code = getTokens(params, response);
    std::string token;
    if (code == 0 && (CredentialStoreService::instance().get(CacheKey::AccessToken, token) != 0 || token.empty())) {
        PERENNA_LOG_ERROR(kComponent, "Access token does not set correctly");
        code = kCodeOther;
    }
    if (code == 0) {
        response["id"] = token;
        return 0;
    }
    if (!response.isObject()) {
        response = Json::Value();
    }
    response["error"]["code"] = code;
    clearCredential(CacheKey::PrivateKey);
    clearCredential(CacheKey::AccessToken);
    return -1;
}

int RemoveCredentialHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    return 0;
}
