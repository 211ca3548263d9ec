#include "zelmdedup-engine/repository/repo_info/repo_info_header.h"

#include "orvik/exception/throw.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// The order of the digits is part of the format's history; keep it.
constexpr const char* RepoUuidAlphabet = "0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

} // namespace

std::string RepoInfoHeader::GenerateRepoUuid()
{
    return orvik::randomString(SizeRepoUuid, RepoUuidAlphabet);
}

RepoInfoHeader::RepoInfoHeader(const std::string& repoUuid) : RepoJsonFileHeader(_RepoInfoMagic, Major, Minor)
{
    _setRepoUuid(repoUuid);
}

RepoInfoHeader::RepoInfoHeader(const orvik::ScopedFd& file, OpenAction action)
    : RepoJsonFileHeader(file, _RepoInfoMagic, RepoInfoVersion(), action)
{
    const uint16_t major = getVer().first;
    if (major < Major) {
        ORVIK_THROW(orvik::exception::DedupEngine::NotSupportOlderVersion, "major unsupported[%u][%s]",
                    static_cast<unsigned>(major), file.getPath().c_str());
    }
}

std::string RepoInfoHeader::getRepoUuid() const
{
    return std::string(get(OffsetRepoUuid), SizeRepoUuid);
}

void RepoInfoHeader::_setRepoUuid(const std::string& repoUuid)
{
    if (repoUuid.size() != SizeRepoUuid) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid repoUuid[%s]", repoUuid.c_str());
    }
    set(OffsetRepoUuid, repoUuid.data(), SizeRepoUuid);
}

} // namespace DedupEngine
