// Repository key pair and stream data keys of the backup and restore services.
#include <algorithm>
#include <iterator>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "transfer_agent/vyre_call.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace orvik {
namespace {

constexpr int DedupServiceRetryCount = 10;

// A signed HTTP/2 call of the backup or restore service with the authorised skeleton.
Json::Value dedupCall(const AuthInfo& auth, const std::string& baseUrl, RestClient::Request& request,
                      vyre_call::Verb verb)
{
    RestClient::Connection connection(baseUrl);
    connection.SetHttpTwo(true);
    connection.SetVyrePrivateKey(auth.getPrivateKey());
    return vyre_call::send(connection, request, verb, DedupServiceRetryCount);
}

Json::Value dedupCall(const AuthInfo& auth, const std::string& path, vyre_call::Verb verb, const std::string& body = "")
{
    RestClient::Request request = getDedupRequest(auth);
    request.path = path;
    request.body = body;
    return dedupCall(auth, getBackupServiceUrl(), request, verb);
}

// The answer's kind, for an error text that must not quote an answer holding keys.
const char* kindOf(const Json::Value& answer)
{
    switch (answer.type()) {
    case Json::nullValue:
        return "null";
    case Json::objectValue:
        return "an object";
    case Json::stringValue:
        return "a string";
    case Json::booleanValue:
        return "a boolean";
    default:
        return "a number";
    }
}

} // namespace

std::pair<uint64_t, std::string> VyreServiceAgent::getPublicKey(const AuthInfo& auth)
{
    const Json::Value answer = dedupCall(auth, "/perennial/backup/v1/key/publickey", vyre_call::Verb::Get);
    return {fmt::as_uint64(answer, "key_id"), fmt::as_string(answer, "key")};
}

std::list<PrivateKeyInfo> VyreServiceAgent::getEncryptPrivateKey(const AuthInfo& auth)
{
    constexpr const char* route = "/perennial/backup/v1/key/enc-privatekey";
    const Json::Value answer = dedupCall(auth, route, vyre_call::Verb::Get);
    if (!answer.isArray()) {
        ORVIK_THROW(exception::Exception, "invalid json array: route[%s] answered %s, expected an array", route,
                    kindOf(answer));
    }
    std::list<PrivateKeyInfo> keys;
    for (const auto& entry : answer) {
        keys.push_back(
            {fmt::as_uint64(entry, "key_id"), fmt::as_string(entry, "key"), fmt::as_string(entry, "master_key_id")});
    }
    return keys;
}

void VyreServiceAgent::setAsymmetricKey(const AuthInfo& auth, const std::string& publicKey,
                                        const std::string& encPrivateKey, const std::string& masterKeyId)
{
    Json::Value body(Json::objectValue);
    body["public_key_pem"] = publicKey;
    body["enc_private_key"] = encPrivateKey;
    body["master_key_id"] = masterKeyId;
    dedupCall(auth, "/perennial/backup/v1/key/asymmetric-key", vyre_call::Verb::Post, fmt::to_string(body));
}

std::map<uint64_t, std::string> VyreServiceAgent::getEncryptDataKey(const AuthInfo& auth,
                                                                    const std::set<uint64_t>& dataKeyIds)
{
    std::map<uint64_t, std::string> keys;
    auto next = dataKeyIds.begin();
    do {
        RestClient::Request request = getDedupRequest(auth);
        request.path = "/perennial/restore/v1/stream/enc-datakey";
        request.headers["zelm-restorefile-token"] = auth.getToken();
        for (size_t n = 0; n < DataKeyIdsPerRequest && next != dataKeyIds.end(); ++n, ++next) {
            request.queries.emplace("ids", std::to_string(*next));
        }
        const Json::Value answer = dedupCall(auth, getRestoreServiceUrl(), request, vyre_call::Verb::Get);
        if (!answer.isArray()) {
            ORVIK_THROW(exception::Exception, "not valid json array: route[%s] answered %s, expected an array",
                        request.path.c_str(), kindOf(answer));
        }
        for (const auto& entry : answer) {
            keys[fmt::as_uint64(entry, "id")] = fromBase64(fmt::as_string(entry, "data"), Base64Mode::STANDARD);
        }
    } while (next != dataKeyIds.end());
    return keys;
}

} // namespace orvik
