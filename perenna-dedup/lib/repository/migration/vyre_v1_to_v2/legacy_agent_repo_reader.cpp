#include "repository/migration/vyre_v1_to_v2/legacy_agent_repo_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine::Migration::V1ToV2 {

namespace {

orvik::Path legacyDataFile(const orvik::Path& rootPath, const char* name)
{
    return orvik::Path(rootPath).join(Repository::Data).join(name);
}

// Reads exactly `size` bytes and continues the running CRC over them.
std::string readBlock(const orvik::ScopedFd& file, size_t size, uint32_t& crc)
{
    std::string block(size, '\0');
    file.secureRead(block.data(), block.size());
    crc = orvik::crc32(crc, block.data(), block.size());
    return block;
}

} // namespace

uint16_t LegacyRepoInfoVersion::_codeMinor(uint16_t fileMajor) const
{
    if (fileMajor != MAJOR) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid version: major[%u], minor[%u]",
                    static_cast<unsigned>(fileMajor), static_cast<unsigned>(MINOR));
    }
    return MINOR;
}

LegacyRepoInfoHeader::LegacyRepoInfoHeader()
    : RepoFileHeader(REPO_INFO_MAGIC, LegacyRepoInfoVersion::MAJOR, LegacyRepoInfoVersion::MINOR)
{}

LegacyRepoInfoHeader::LegacyRepoInfoHeader(const orvik::ScopedFd& fd, OpenAction action)
    : RepoFileHeader(fd, REPO_INFO_MAGIC, LegacyRepoInfoVersion(), action)
{}

orvik::Path LegacyAgentRepoReader::GetLegacyRepoInfo(const orvik::Path& rootPath)
{
    return legacyDataFile(rootPath, "repo_info");
}

orvik::Path LegacyAgentRepoReader::GetLegacyRepoState(const orvik::Path& rootPath)
{
    return legacyDataFile(rootPath, "repo_state");
}

orvik::Path LegacyAgentRepoReader::GetLegacyFileMapDb(const orvik::Path& rootPath)
{
    return legacyDataFile(rootPath, "file_map.db");
}

bool LegacyAgentRepoReader::isValidLegacyRepo() const
{
    return GetLegacyRepoState(_rootPath).exists() && GetLegacyFileMapDb(_rootPath).exists();
}

std::unique_ptr<EncryptKeyInfo> LegacyAgentRepoReader::readEncryptKeyInfo() const
{
    const orvik::Path path = GetLegacyRepoInfo(_rootPath);
    const orvik::ScopedFd file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const LegacyRepoInfoHeader header(file, OpenAction::Read);
    uint32_t crc = 0;
    readBlock(file, InfoBlockSize, crc);
    std::string localKey;
    std::string vyreKey;
    switch (header.getVer().second) {
    case 0:
        break;
    case 1:
        localKey = readBlock(file, LocalKeySize, crc);
        vyreKey = readBlock(file, VyreKeySize, crc);
        break;
    default:
        ORVIK_THROW(orvik::exception::DataCorrupt, "unknown version[%s]", path.c_str());
    }
    if (crc != header.getDataCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid info[%s]", path.c_str());
    }
    if (std::all_of(localKey.begin(), localKey.end(), [](char byte) { return byte == 0; })) {
        return nullptr;
    }
    auto keys = std::make_unique<EncryptKeyInfo>(localKey, vyreKey, header.getPubKeyCRC());
    keys->emptyCheck();
    return keys;
}

} // namespace DedupEngine::Migration::V1ToV2
