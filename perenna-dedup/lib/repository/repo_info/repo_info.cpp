#include "zelmdedup-engine/repository/repo_info/repo_info.h"

#include <fcntl.h>
#include <sys/types.h>

#include <json/value.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

constexpr const char* RepoInfoFileName = "repo_info";

// The agent's file keeps the group access its other processes rely on; the server's holds
// wrapped data keys and is private.
template <typename RepoType> constexpr mode_t repoInfoMode()
{
    return RepoInfo<RepoType>::IsAgentRepoInfo ? 0770 : 0600;
}

// A file that carries key references is the owner's alone: its wrapped local key is keyed by
// facts anyone on the host can read.
constexpr mode_t KeyRecordMode = 0600;

} // namespace

template <typename RepoType> orvik::Path RepoInfo<RepoType>::GetRepoInfoPath(const orvik::Path& repoRoot)
{
    orvik::Path path(repoRoot);
    path.join(RepoInfoFileName);
    return path;
}

template <typename RepoType>
void RepoInfo<RepoType>::CreateRepoInfo(const orvik::Path& repoRoot, const RepoInfoArguments& arguments,
                                        const std::string& repoUuid)
{
    const orvik::Path path = GetRepoInfoPath(repoRoot);
    if (path.exists()) {
        ORVIK_THROW(orvik::exception::FileExist, "File[%s] should not exist", path.c_str());
    }
    RepoInfoHeader header(repoUuid);
    _Flush(repoRoot, arguments, header);
}

template <typename RepoType> RepoInfo<RepoType> RepoInfo<RepoType>::LoadRepoInfo(const orvik::Path& repoRoot)
{
    return _LoadRepoInfoWithHeader(repoRoot).first;
}

template <typename RepoType>
std::pair<RepoInfo<RepoType>, RepoInfoHeader> RepoInfo<RepoType>::_LoadRepoInfoWithHeader(const orvik::Path& repoRoot)
{
    const orvik::ScopedFd file(GetRepoInfoPath(repoRoot), O_RDONLY | O_CLOEXEC);
    RepoInfoHeader header(file, OpenAction::Read);
    const uint64_t dataSize = header.getDataSize();
    if (dataSize == 0) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Empty data");
    }
    // The stored size is checked against the file before anything is allocated from it.
    const uint64_t available = file.getSize() - RepoInfoHeader::LENGTH;
    if (dataSize > available) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Failed to read repoInfoArguments[%zd][%zd]",
                    static_cast<ssize_t>(available), static_cast<ssize_t>(dataSize));
    }
    std::string body(dataSize, '\0');
    const size_t count = file.read(body.data(), body.size());
    if (count != dataSize) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Failed to read repoInfoArguments[%zd][%zd]",
                    static_cast<ssize_t>(count), static_cast<ssize_t>(dataSize));
    }
    header.checkDataCrc(body.data(), body.size());
    RepoInfo repoInfo(RepoInfoArguments::FromJsonStr(body), header);
    return {std::move(repoInfo), std::move(header)};
}

template <typename RepoType>
void RepoInfo<RepoType>::_Flush(const orvik::Path& repoRoot, const RepoInfoArguments& arguments, RepoInfoHeader& header)
{
    const std::string text = orvik::fmt::to_string(arguments.toJson());
    header.setData(text);
    const char* image = header.output();
    renameWrite(
        GetRepoInfoPath(repoRoot), O_WRONLY | O_CREAT | O_TRUNC,
        [&](orvik::ScopedFd& file) {
            file.write(image, RepoInfoHeader::LENGTH);
            file.write(text.data(), text.size());
        },
        arguments.encryptKeyInfo ? KeyRecordMode : repoInfoMode<RepoType>());
}

template <typename RepoType>
void RepoInfo<RepoType>::UpdateEncryptKeyInfo(const orvik::Path& repoRoot, const EncryptKeyInfo& encryptKeyInfo)
{
    auto [repoInfo, header] = _LoadRepoInfoWithHeader(repoRoot);
    repoInfo._repoInfoArguments.encryptKeyInfo = encryptKeyInfo;
    _Flush(repoRoot, repoInfo._repoInfoArguments, header);
}

template <typename RepoType>
RepoInfo<RepoType>::RepoInfo(const RepoInfoArguments& arguments, const RepoInfoHeader& header)
    : _repoInfoArguments(arguments), _repoType(arguments.getRepoType<RepoType>()), _repoUuid(header.getRepoUuid()),
      _repoVersionPair(header.getVer())
{
    const bool isWormRecorded = _repoInfoArguments.isWormSupported.has_value();
    if (isWormRecorded != IsServerRepoInfo) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Unmatched isWormRecorded[%d][%d]",
                    static_cast<int>(IsServerRepoInfo), static_cast<int>(isWormRecorded));
    }
    if (IsServerRepoInfo && _repoInfoArguments.dedupSource.has_value()) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "dedupSource should be empty for ServerRepoInfo[%d]",
                    static_cast<int>(IsServerRepoInfo));
    }
}

template class RepoInfo<orvik::AgentRepoType>;
template class RepoInfo<orvik::ServerRepoType>;

bool isCloudRepo(orvik::ServerRepoType repoType)
{
    switch (repoType) {
    case orvik::ServerRepoType::Vyre:
    case orvik::ServerRepoType::S3:
    case orvik::ServerRepoType::Azure:
        return true;
    default:
        return false;
    }
}

} // namespace DedupEngine
