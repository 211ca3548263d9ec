// First-generation agent repositories: their wrapped data keys sat in a binary "repo_info" below
// "@data" (magic "rEpO", version 0.0 without keys or 0.1 with them), beside "repo_state" and
// "file_map.db", and the root had neither repo_info nor the created marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine::Migration::V1ToV2 {

class LegacyRepoInfoVersion : public IndexVersion {
public:
    static constexpr uint16_t MAJOR = 0;
    static constexpr uint16_t MINOR = 1;

protected:
    uint16_t _codeMajor() const override { return MAJOR; }
    uint16_t _codeMinor(uint16_t fileMajor) const override;
};

class LegacyRepoInfoHeader : public RepoFileHeader {
public:
    static constexpr MagicType REPO_INFO_MAGIC = makeMagic("rEpO");
    static constexpr size_t OFF_KEY_ID = 12;
    static constexpr size_t OFF_PUBKEY_CRC = 20;

    LegacyRepoInfoHeader();
    LegacyRepoInfoHeader(const orvik::ScopedFd& fd, OpenAction action);

    uint64_t getCryptoKeyId() const { return _getField<uint64_t>(OFF_KEY_ID); }
    void setCryptoKeyId(uint64_t id) { _setField(OFF_KEY_ID, id); }
    uint32_t getPubKeyCRC() const { return _getField<uint32_t>(OFF_PUBKEY_CRC); }
    void setPubKeyCRC(uint32_t crc) { _setField(OFF_PUBKEY_CRC, crc); }
};

class LegacyAgentRepoReader {
public:
    static constexpr size_t InfoBlockSize = 2048;
    static constexpr size_t LocalKeySize = 48;
    static constexpr size_t VyreKeySize = 512;

    explicit LegacyAgentRepoReader(const orvik::Path& rootPath) : _rootPath(rootPath) {}

    static orvik::Path GetLegacyRepoInfo(const orvik::Path& rootPath);
    static orvik::Path GetLegacyRepoState(const orvik::Path& rootPath);
    static orvik::Path GetLegacyFileMapDb(const orvik::Path& rootPath);

    // repo_state and file_map.db exist (the old repo_info is not required).
    bool isValidLegacyRepo() const;
    // None when the file carries no keys or an all-zero local key.
    std::unique_ptr<EncryptKeyInfo> readEncryptKeyInfo() const;

private:
    orvik::Path _rootPath;
};

} // namespace DedupEngine::Migration::V1ToV2
