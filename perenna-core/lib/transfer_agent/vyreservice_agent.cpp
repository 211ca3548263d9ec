#include "orvik/transfer_agent/vyreservice_agent.h"

#include <iostream>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
#include "transfer_agent/vyre_call.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace orvik {
namespace {

constexpr int KeyServiceRetryCount = 10;
constexpr size_t IvSize = 16;
constexpr size_t NonceSize = 12;
constexpr const char* IdentityServiceUrl = "https://identity.us.vyre-dev.palisor-test.net";

// A call to the account key service, signed with the account's key.
Json::Value keyServiceCall(const AuthInfo& auth, const std::string& path, vyre_call::Verb verb,
                           const Json::Value& body = Json::Value())
{
    RestClient::Connection connection(getAdaptingVyreKeyServiceUrl());
    connection.SetVyrePrivateKey(auth.getPrivateKey());
    RestClient::Request request = getOtherAuthRequest(auth);
    request.path = path;
    if (!body.isNull()) {
        request.body = fmt::to_string(body);
    }
    return vyre_call::send(connection, request, verb, KeyServiceRetryCount);
}

std::pair<std::string, std::string> splitCipher(const std::string& cipherText, size_t prefixSize)
{
    const auto [prefixText, cipherPart] = fmt::splitpair(cipherText, "@");
    const std::string prefix = fromBase64(prefixText, Base64Mode::STANDARD);
    if (prefix.size() != prefixSize) {
        ORVIK_THROW(exception::Exception, "invalid iv. size: [%zu], should be [%d]", prefix.size(),
                    static_cast<int>(prefixSize));
    }
    return {fromBase64(cipherPart, Base64Mode::STANDARD), prefix};
}

} // namespace

VyreServiceAgent::VyreServiceAgent(const AuthInfo& auth, const std::string& url) : _auth(auth), _url(url)
{
    if (_auth.getAccountId().empty()) {
        ORVIK_THROW(exception::InvalidArgument, "accountId empty");
    }
    _pVyreK8s = std::make_unique<Impl>(_url);
    _pVyreK8s->SetVyrePrivateKey(_auth.getPrivateKey());
}

VyreServiceAgent::~VyreServiceAgent() = default;

std::string VyreServiceAgent::getAccountEmail(const AuthInfo& auth)
{
    return fmt::as_string(keyServiceCall(auth, "/api/v1/accounts", vyre_call::Verb::Get), "email");
}

std::pair<std::string, std::string> VyreServiceAgent::preRegisterKey(const AuthInfo& auth)
{
    const Json::Value answer = keyServiceCall(auth, "/api/v1/accounts/pre-register", vyre_call::Verb::Get);
    return {fmt::as_string(answer, "account_verification_text"), fmt::as_string(answer, "recovery_verification_text")};
}

std::string VyreServiceAgent::registerKey(const AuthInfo& auth, const RegisterParams& params)
{
    Json::Value body(Json::objectValue);
    body["account_public_key"] = params.publicKeyPem;
    body["recovery_public_key"] = params.publicKeyPem;
    body["account_private_key"] = params.passwdEncPrivateKey;
    body["recovery_private_key"] = params.recoveryEncPrivateKey;
    body["account_cipher_text"] = params.encPasswdVT;
    body["recovery_cipher_text"] = params.encRecoveryVT;
    body["shared_key"] = params.encSharedKey;
    body["recovery_key"] = params.encRecoveryKey;
    return fmt::as_string(keyServiceCall(auth, "/api/v1/accounts/register", vyre_call::Verb::Post, body), "id");
}

std::tuple<std::string, std::string, std::string, uint32_t> VyreServiceAgent::preVerify(const AuthInfo& auth)
{
    const Json::Value answer = keyServiceCall(auth, "/api/v2/accounts/pre-verify", vyre_call::Verb::Get);
    const std::string cipherText = fmt::get_str_member(answer, "cipher_text");
    const std::string salt = fmt::get_str_member(answer, "salt");
    const uint32_t iterations =
        fmt::is_member(answer, "key_iteration") ? fmt::get_uint_member(answer, "key_iteration") : Pbkdf2LoopCount;
    const auto [cipher, iv] = splitCipherIV(cipherText);
    if (cipher.empty() || iv.empty()) {
        ORVIK_THROW(exception::Exception, "accountId[%s]: cipherText empty[%d] or iv empty [%d], cipherTextIV[%s]",
                    auth.getAccountId().c_str(), cipher.empty() ? 1 : 0, iv.empty() ? 1 : 0, cipherText.c_str());
    }
    return {cipher, iv, salt, iterations};
}

VerifyResult VyreServiceAgent::verify(const AuthInfo& auth, const std::string& verificationText)
{
    Json::Value body(Json::objectValue);
    body["verification_text"] = verificationText;
    const Json::Value answer = keyServiceCall(auth, "/api/v1/accounts/verify", vyre_call::Verb::Post, body);
    const bool hasList = fmt::is_member(answer, "key_set_list");
    if (!hasList || !answer["key_set_list"].isArray()) {
        ORVIK_THROW(exception::Exception, "no key_set_list[%d] or key_set_list is not array", hasList ? 1 : 0);
    }
    VerifyResult result;
    for (const auto& entry : answer["key_set_list"]) {
        SharedKeyInfo key;
        key.aesKeyId = fmt::get_str_member(entry, "aes_key_id");
        const std::string aesText = fmt::get_str_member(entry, "account_aes_key");
        std::tie(key.aesKey, key.aesNonce) = splitCipherNonce(aesText);
        if (key.aesKey.empty() || key.aesNonce.empty()) {
            ORVIK_THROW(exception::Exception, "aesKey empty[%d] or aesNonce empty [%d], cipherText[%s]",
                        key.aesKey.empty() ? 1 : 0, key.aesNonce.empty() ? 1 : 0, aesText.c_str());
        }
        key.rsaKeyID = fmt::get_str_member(entry, "rsa_key_id");
        const std::string privateText = fmt::get_str_member(entry, "account_private_key");
        std::tie(key.privateKey, key.privateNonce) = splitCipherNonce(privateText);
        if (key.privateKey.empty() || key.privateNonce.empty()) {
            ORVIK_THROW(exception::Exception, "private key empty[%d] or privateNonce empty [%d], cipherText[%s]",
                        key.privateKey.empty() ? 1 : 0, key.privateNonce.empty() ? 1 : 0, privateText.c_str());
        }
        key.publicKey = fromBase64(fmt::get_str_member(entry, "public_key"), Base64Mode::STANDARD);
        key.createTime = static_cast<time_t>(fmt::get_uint_member(entry, "created_at"));
        result.encryptSharedKeys.push_back(key);
    }
    return result;
}

void getVyreAuthUser(const AuthInfo& auth)
{
    RestClient::Connection connection(IdentityServiceUrl);
    connection.SetVyrePrivateKey(auth.getPrivateKey());
    RestClient::Request request = getOtherAuthRequest(auth);
    request.path = "/v1/user";
    const Json::Value answer = vyre_call::send(connection, request, vyre_call::Verb::Get, KeyServiceRetryCount);
    for (const char* key : {"account_type", "client_id", "country", "email", "gdpr", "id", "language",
                            "main_account_id", "name", "timezone"}) {
        std::cout << key << ":" << fmt::as_string(answer, key) << std::endl;
    }
}

std::pair<std::string, std::string> splitCipherIV(const std::string& cipherText)
{
    return splitCipher(cipherText, IvSize);
}

std::pair<std::string, std::string> splitCipherNonce(const std::string& cipherText)
{
    return splitCipher(cipherText, NonceSize);
}

} // namespace orvik
