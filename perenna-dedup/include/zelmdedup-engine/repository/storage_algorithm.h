// How a repository stores its chunks: the compression and the encryption chosen at creation.
#pragma once

#include <cstdint>
#include <string>

#include "zelmdedup-engine/util/compress_type.h"

namespace Json {
class Value;
}

namespace DedupEngine {

enum class EncryptAlgorithm : uint8_t { NONE = 0, X25519 = 1, NOT_SET = 255 };

struct StorageAlgorithm {
    static constexpr CompressAlgorithm DefaultCompressAlgorithm = CompressAlgorithm::LZ4;
    static constexpr const char* CompressAlgorithmKey = "compress_algorithm";
    static constexpr const char* EncryptAlgorithmKey = "encrypt_algorithm";

    static StorageAlgorithm CreateDefaultWithEncrypt(EncryptAlgorithm encryptAlgorithm);
    static StorageAlgorithm CreateDefaultWithEncryptFlag(bool encrypt);
    // Takes the low byte of each member as is; unknown values are refused only when asked about.
    static StorageAlgorithm FromJson(const Json::Value& json);
    Json::Value toJson() const;

    static std::string ToString(CompressAlgorithm algorithm);
    static std::string ToString(EncryptAlgorithm algorithm);
    // "<compression>_<encryption>", e.g. "Compress_LZ4_Encrypt_NONE".
    std::string toString() const;

    // Both refuse NOT_SET and unknown values.
    static bool IsRepoCompressed(CompressAlgorithm algorithm);
    static bool IsRepoEncrypted(EncryptAlgorithm algorithm);
    bool isRepoCompressed() const { return IsRepoCompressed(compressAlgorithm); }
    bool isRepoEncrypted() const { return IsRepoEncrypted(encryptAlgorithm); }

    bool operator==(const StorageAlgorithm&) const = default;

    CompressAlgorithm compressAlgorithm;
    EncryptAlgorithm encryptAlgorithm;
};

} // namespace DedupEngine
