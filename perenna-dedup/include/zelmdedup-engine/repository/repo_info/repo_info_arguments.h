// What a repository records once, at creation: how chunks are stored, what kind of repository it
// is, its dedup settings, its wrapped data keys and its flags. The JSON body of "repo_info".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace Json {
class Value;
}

namespace DedupEngine {

// Bit values.
enum class DedupSource : uint8_t { None = 1, Server = 2, Agent = 4 };

struct DedupSource_traits {
    // "None", "Server", "Agent"; empty for any other value.
    static std::string to_string_or_empty(DedupSource source)
    {
        switch (source) {
        case DedupSource::None:
            return "None";
        case DedupSource::Server:
            return "Server";
        case DedupSource::Agent:
            return "Agent";
        }
        return "";
    }
};

enum class RepoFlag : uint64_t { None = 0, Recovered = 1 };

// Flags over RepoFlag kept as the raw word that is stored.
class RepoFlagBitSet {
public:
    RepoFlagBitSet() = default;
    explicit RepoFlagBitSet(uint64_t raw) : _raw(raw) {}

    bool test(RepoFlag flag) const { return (_raw & static_cast<uint64_t>(flag)) != 0; }
    void set(RepoFlag flag) { _raw |= static_cast<uint64_t>(flag); }
    uint64_t raw() const { return _raw; }

    bool operator==(const RepoFlagBitSet&) const = default;

private:
    uint64_t _raw = 0;
};

class RepoInfoArguments {
public:
    RepoInfoArguments(const StorageAlgorithm& storageAlgorithm, orvik::RepoTypeVal repoTypeVal,
                      bool isGlobalDedupSupported, const std::optional<bool>& isWormSupported,
                      const std::optional<EncryptKeyInfo>& encryptKeyInfo,
                      const std::optional<DedupSource>& dedupSource, RepoFlagBitSet repoFlags);

    // No WORM flag, no keys, flags 0.
    static RepoInfoArguments CreateAgentRepoInfoArguments(const StorageAlgorithm& storageAlgorithm,
                                                          orvik::AgentRepoType repoType, bool isGlobalDedupSupported,
                                                          DedupSource dedupSource);
    // No keys, no dedup source, flags 0.
    static RepoInfoArguments CreateServerRepoInfoArguments(const StorageAlgorithm& storageAlgorithm,
                                                           orvik::ServerRepoType repoType, bool isGlobalDedupSupported,
                                                           bool isWormSupported);

    Json::Value toJson() const;
    // The type value is not checked against any kind here; see getRepoType.
    static RepoInfoArguments FromJsonStr(const std::string& text);

    // RepoType is orvik::ServerRepoType or orvik::AgentRepoType; a value of the other kind is refused.
    template <typename RepoType> RepoType getRepoType() const;

    bool operator==(const RepoInfoArguments&) const = default;

    const StorageAlgorithm storageAlgorithm;
    const bool isGlobalDedupSupported;
    // Present exactly for server repositories.
    std::optional<bool> isWormSupported;
    std::optional<EncryptKeyInfo> encryptKeyInfo;
    // Present for agent repositories.
    const std::optional<DedupSource> dedupSource;
    RepoFlagBitSet repoFlags;

private:
    const orvik::RepoTypeVal _repoTypeVal;
};

extern template orvik::ServerRepoType RepoInfoArguments::getRepoType<orvik::ServerRepoType>() const;
extern template orvik::AgentRepoType RepoInfoArguments::getRepoType<orvik::AgentRepoType>() const;

} // namespace DedupEngine
