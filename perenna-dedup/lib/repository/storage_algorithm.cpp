/*
 * Holds the pair of compression and encryption choices that describe how stored data is encoded,
 * and converts that pair to and from JSON numbers and readable text. The factories fill in the
 * default compression, so a caller decides about encryption alone. Reading JSON casts plain
 * numbers to the enums without checking them against the known values. The text conversion for
 * encryption and the two yes-or-no queries do check, and throw InvalidArgument for a value they do
 * not list.
 */
#include "zelmdedup-engine/repository/storage_algorithm.h"

#include <json/value.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace DedupEngine {

StorageAlgorithm StorageAlgorithm::CreateDefaultWithEncrypt(EncryptAlgorithm encryptAlgorithm)
{
    return {DefaultCompressAlgorithm, encryptAlgorithm};
}

StorageAlgorithm StorageAlgorithm::CreateDefaultWithEncryptFlag(bool encrypt)
{
    return CreateDefaultWithEncrypt(encrypt ? EncryptAlgorithm::X25519 : EncryptAlgorithm::NONE);
}

StorageAlgorithm StorageAlgorithm::FromJson(const Json::Value& json)
{
    const auto compress = static_cast<uint8_t>(orvik::fmt::get_uint_member(json, CompressAlgorithmKey));
    const auto encrypt = static_cast<uint8_t>(orvik::fmt::get_uint_member(json, EncryptAlgorithmKey));
    return {static_cast<CompressAlgorithm>(compress), static_cast<EncryptAlgorithm>(encrypt)};
}

// Stores the numeric enum values under the same two keys that FromJson reads, so renumbering an
// enumerator changes the meaning of JSON already written.
Json::Value StorageAlgorithm::toJson() const
{
    Json::Value json(Json::objectValue);
    json[CompressAlgorithmKey] = static_cast<Json::UInt>(compressAlgorithm);
    json[EncryptAlgorithmKey] = static_cast<Json::UInt>(encryptAlgorithm);
    return json;
}

std::string StorageAlgorithm::ToString(CompressAlgorithm algorithm)
{
    return compressAlgorithmText(algorithm);
}

std::string StorageAlgorithm::ToString(EncryptAlgorithm algorithm)
{
    switch (algorithm) {
    case EncryptAlgorithm::NONE:
        return "Encrypt_NONE";
    case EncryptAlgorithm::X25519:
        return "Encrypt_X25519";
    case EncryptAlgorithm::NOT_SET:
        return "Encrypt_NOT_SET";
    }
    // Reached by a value outside the listed enumerators, which a cast from a stored number can
    // produce.
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid encryptAlgorithm[%u]", static_cast<unsigned>(algorithm));
}

std::string StorageAlgorithm::toString() const
{
    return ToString(compressAlgorithm) + "_" + ToString(encryptAlgorithm);
}

bool StorageAlgorithm::IsRepoCompressed(CompressAlgorithm algorithm)
{
    switch (algorithm) {
    case CompressAlgorithm::NONE:
        return false;
    case CompressAlgorithm::LZ4:
    case CompressAlgorithm::ZSTD:
        return true;
    default:
        break;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid compress algorithm[%u]", static_cast<unsigned>(algorithm));
}

// NOT_SET lands in the default branch and throws, so an undecided algorithm is not mistaken for an
// unencrypted one.
bool StorageAlgorithm::IsRepoEncrypted(EncryptAlgorithm algorithm)
{
    switch (algorithm) {
    case EncryptAlgorithm::NONE:
        return false;
    case EncryptAlgorithm::X25519:
        return true;
    default:
        break;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid encrypt algorithm[%u]", static_cast<unsigned>(algorithm));
}

} // namespace DedupEngine
