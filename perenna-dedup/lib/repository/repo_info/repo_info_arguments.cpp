#include "zelmdedup-engine/repository/repo_info/repo_info_arguments.h"

#include <json/value.h>

#include <variant>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace DedupEngine {

namespace {

constexpr const char* StorageAlgorithmKey = "storage_algorithm";
constexpr const char* RepoTypeKey = "repo_type";
constexpr const char* IsGlobalDedupSupportedKey = "is_global_dedup_supported";
constexpr const char* IsWormSupportedKey = "is_worm_supported";
constexpr const char* EncryptKeyInfoKey = "encrypt_key_info";
constexpr const char* DedupSourceKey = "dedup_source";
constexpr const char* RepoFlagKey = "repo_flag";
constexpr const char* LocalEncryptedDataKeyKey = "local_encrypted_data_key";
constexpr const char* RemoteEncryptedDataKeyKey = "remote_encrypted_data_key";
constexpr const char* PublicKeyCrcKey = "public_key_crc";

constexpr size_t LocalEncryptedDataKeySize = 48;
constexpr size_t RemoteEncryptedDataKeySize = 512;

// The key object is read by hand: the shared JSON readers quote the whole value in their errors,
// and wrapped keys must not reach a message.
std::string decodeKeyMember(const Json::Value& keyInfo, const char* key)
{
    if (!keyInfo[key].isString()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid member[%s] of %s", key, EncryptKeyInfoKey);
    }
    return orvik::fromBase64(keyInfo[key].asString(), orvik::Base64Mode::STANDARD);
}

uint32_t readCrcMember(const Json::Value& keyInfo)
{
    if (!keyInfo[PublicKeyCrcKey].isUInt()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid member[%s] of %s", PublicKeyCrcKey, EncryptKeyInfoKey);
    }
    return keyInfo[PublicKeyCrcKey].asUInt();
}

EncryptKeyInfo parseEncryptKeyInfo(const Json::Value& keyInfo)
{
    if (!keyInfo.isObject()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid member[%s]", EncryptKeyInfoKey);
    }
    const std::string localKey = decodeKeyMember(keyInfo, LocalEncryptedDataKeyKey);
    const std::string remoteKey = decodeKeyMember(keyInfo, RemoteEncryptedDataKeyKey);
    const uint32_t crc = readCrcMember(keyInfo);
    if (localKey.size() != LocalEncryptedDataKeySize || remoteKey.size() != RemoteEncryptedDataKeySize) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Unmatched key size(s)[%u][%zu]:[%u][%zu]",
                    static_cast<unsigned>(LocalEncryptedDataKeySize), localKey.size(),
                    static_cast<unsigned>(RemoteEncryptedDataKeySize), remoteKey.size());
    }
    EncryptKeyInfo info(localKey, remoteKey, crc);
    // Only complete key information is accepted (or none at all).
    info.emptyCheck();
    return info;
}

Json::Value parseObject(const std::string& text)
{
    Json::Value json;
    try {
        json = orvik::fmt::to_json(text);
    } catch (const orvik::exception::InvalidArgument&) {
        // The parser's message repeats the text, which may hold wrapped keys.
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid repoInfoArguments json, size[%zu]", text.size());
    }
    if (json.empty()) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Empty repoInfoArgumentsJson");
    }
    if (!json.isObject()) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Invalid type[%s]", text.c_str());
    }
    return json;
}

} // namespace

RepoInfoArguments::RepoInfoArguments(const StorageAlgorithm& storageAlgorithm, orvik::RepoTypeVal repoTypeVal,
                                     bool isGlobalDedupSupported, const std::optional<bool>& isWormSupported,
                                     const std::optional<EncryptKeyInfo>& encryptKeyInfo,
                                     const std::optional<DedupSource>& dedupSource, RepoFlagBitSet repoFlags)
    : storageAlgorithm(storageAlgorithm), isGlobalDedupSupported(isGlobalDedupSupported),
      isWormSupported(isWormSupported), encryptKeyInfo(encryptKeyInfo), dedupSource(dedupSource), repoFlags(repoFlags),
      _repoTypeVal(repoTypeVal)
{}

RepoInfoArguments RepoInfoArguments::CreateAgentRepoInfoArguments(const StorageAlgorithm& storageAlgorithm,
                                                                  orvik::AgentRepoType repoType,
                                                                  bool isGlobalDedupSupported, DedupSource dedupSource)
{
    return RepoInfoArguments(storageAlgorithm, static_cast<orvik::RepoTypeVal>(repoType), isGlobalDedupSupported,
                             std::nullopt, std::nullopt, dedupSource, RepoFlagBitSet());
}

RepoInfoArguments RepoInfoArguments::CreateServerRepoInfoArguments(const StorageAlgorithm& storageAlgorithm,
                                                                   orvik::ServerRepoType repoType,
                                                                   bool isGlobalDedupSupported, bool isWormSupported)
{
    return RepoInfoArguments(storageAlgorithm, static_cast<orvik::RepoTypeVal>(repoType), isGlobalDedupSupported,
                             isWormSupported, std::nullopt, std::nullopt, RepoFlagBitSet());
}

Json::Value RepoInfoArguments::toJson() const
{
    Json::Value json(Json::objectValue);
    json[StorageAlgorithmKey] = storageAlgorithm.toJson();
    json[RepoTypeKey] = static_cast<Json::UInt>(_repoTypeVal);
    json[IsGlobalDedupSupportedKey] = isGlobalDedupSupported;
    if (isWormSupported) {
        json[IsWormSupportedKey] = *isWormSupported;
    }
    if (encryptKeyInfo) {
        Json::Value keyInfo(Json::objectValue);
        keyInfo[LocalEncryptedDataKeyKey] = orvik::toBase64(encryptKeyInfo->localKey, orvik::Base64Mode::STANDARD);
        keyInfo[RemoteEncryptedDataKeyKey] = orvik::toBase64(encryptKeyInfo->vyreKey, orvik::Base64Mode::STANDARD);
        keyInfo[PublicKeyCrcKey] = static_cast<Json::UInt>(encryptKeyInfo->pubKeyCrc);
        json[EncryptKeyInfoKey] = keyInfo;
    }
    if (dedupSource) {
        json[DedupSourceKey] = static_cast<Json::UInt>(*dedupSource);
    }
    json[RepoFlagKey] = static_cast<Json::UInt64>(repoFlags.raw());
    return json;
}

RepoInfoArguments RepoInfoArguments::FromJsonStr(const std::string& text)
{
    Json::Value json = parseObject(text);
    // Taken out first so that errors of the readers below, which quote the object, never show keys.
    Json::Value keyInfoJson;
    const bool hasKeyInfo = json.removeMember(EncryptKeyInfoKey, &keyInfoJson);

    const Json::Value storageAlgorithmJson = orvik::fmt::get_obj_member(json, StorageAlgorithmKey);
    const auto repoTypeVal = static_cast<orvik::RepoTypeVal>(orvik::fmt::get_uint_member(json, RepoTypeKey));
    std::optional<EncryptKeyInfo> encryptKeyInfo;
    if (hasKeyInfo) {
        encryptKeyInfo = parseEncryptKeyInfo(keyInfoJson);
    }
    std::optional<DedupSource> dedupSource;
    if (const auto source = orvik::fmt::tryGetUint64Member(json, DedupSourceKey)) {
        dedupSource = static_cast<DedupSource>(static_cast<uint8_t>(*source));
    }
    const RepoFlagBitSet repoFlags(orvik::fmt::tryGetUint64Member(json, RepoFlagKey).value_or(0));
    const StorageAlgorithm storage = StorageAlgorithm::FromJson(storageAlgorithmJson);
    const bool isGlobalDedupSupported = orvik::fmt::get_bool_member(json, IsGlobalDedupSupportedKey);
    const std::optional<bool> isWormSupported = orvik::fmt::tryGetBoolMember(json, IsWormSupportedKey);
    return RepoInfoArguments(storage, repoTypeVal, isGlobalDedupSupported, isWormSupported, encryptKeyInfo, dedupSource,
                             repoFlags);
}

template <typename RepoType> RepoType RepoInfoArguments::getRepoType() const
{
    const auto variant =
        orvik::RepoTypeUtility::GetRepoTypeVariant(static_cast<orvik::RepoTypeUtility::RepoType>(_repoTypeVal));
    const RepoType* repoType = std::get_if<RepoType>(&variant);
    if (repoType == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Invalid repoTypeVariant");
    }
    return *repoType;
}

template orvik::ServerRepoType RepoInfoArguments::getRepoType<orvik::ServerRepoType>() const;
template orvik::AgentRepoType RepoInfoArguments::getRepoType<orvik::AgentRepoType>() const;

} // namespace DedupEngine
