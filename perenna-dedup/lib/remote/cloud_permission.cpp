#include "remote/cloud_permission.h"

#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"
#include "path_expand/tmp.h"
#include "remote/link_key_common.h"
#include "remote/version_permission.h"
#include "zelmdedup-engine/util/config.h"

namespace DedupEngine::Remote {

namespace {

constexpr std::chrono::seconds DefaultCheckInterval{600};

} // namespace

CloudPermission& CloudPermission::Instance()
{
    static CloudPermission instance;
    return instance;
}

CloudPermission::CloudPermission()
{
    ORVIK_LOG_INFO("Start tracing transfer agent permission");
}

CloudPermission::~CloudPermission()
{
    ORVIK_LOG_INFO("Stop tracing transfer agent permission");
}

void CloudPermission::evoke(const orvik::PTransferAgent& agent, const std::string& linkKey)
{
    const std::lock_guard<std::mutex> guard(_lock);
    if (_shouldCheck(linkKey)) {
        _checkLinkKey(agent, linkKey, true);
    }
}

void CloudPermission::validate(const orvik::PTransferAgent& agent, const std::string& linkKey)
{
    _checkLinkKey(agent, linkKey, false);
}

Metadata CloudPermission::GetCloudInitMetadata()
{
    return {{"zelm-link-major-version", "2"}, {"zelm-link-minor-version", "0"}};
}

void CloudPermission::IsCloudVersionValid(const Metadata& metadata)
{
    static const VersionPermission localPermissionVersion(GetCloudInitMetadata());
    const VersionPermission remote(metadata);
    if (remote > localPermissionVersion) {
        ORVIK_THROW(orvik::exception::server::InvalidLinkKeyVersion,
                    "Remote link key version [%s] is newer than local version [%s]", remote.toString().c_str(),
                    localPermissionVersion.toString().c_str());
    }
}

std::chrono::seconds CloudPermission::_GetCheckInterval()
{
    return ConfigLoader::GetWaitCheckInterval(PathExpand::Tmp::getGlobalConfigFilePath())
        .value_or(DefaultCheckInterval);
}

Metadata CloudPermission::_GetCloudMetadata()
{
    Metadata metadata = GetCloudInitMetadata();
    metadata.emplace("zelm-link-interval", std::to_string(_GetCheckInterval().count()));
    return metadata;
}

bool CloudPermission::_shouldCheck(const std::string& linkKey) const
{
    const auto found = _timer.find(linkKey);
    if (found == _timer.end()) {
        return true;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - found->second);
    return elapsed >= _GetCheckInterval();
}

void CloudPermission::_checkLinkKey(const orvik::PTransferAgent& agent, const std::string& linkKey, bool evoke)
{
    static const Metadata refreshMetadata = _GetCloudMetadata();
    const auto checking = std::chrono::system_clock::now();
    const orvik::AuthInfo::AuthType kind = agent->type();
    const orvik::Path expectLinkPath = LinkKeyCommon::getPath(linkKey, kind);
    const std::list<orvik::FileInfo> conflictLinkKeys =
        agent->listPrefix(LinkKeyCommon::getConnectionPrefix(linkKey, kind).str());
    const std::string uniqueLinkKey = LinkKeyCommon::getUniquePrefix(linkKey, kind).str();

    std::optional<orvik::Path> found;
    for (const orvik::FileInfo& record : conflictLinkKeys) {
        const orvik::Path& currentPath = record.getRpath();
        if (!currentPath.str().starts_with(uniqueLinkKey)) {
            const std::string conflicting = LinkKeyCommon::getMaskedPath(currentPath);
            ORVIK_LOG_ERROR("Conflict link key: %s, %s", conflicting.c_str(),
                            LinkKeyCommon::getMaskedPath(expectLinkPath).c_str());
            ORVIK_THROW(orvik::exception::server::InvalidLinkKey, "Invalid link key: %s", conflicting.c_str());
        }
        if (!found || currentPath == expectLinkPath) {
            found = currentPath;
        }
    }
    const orvik::Path source = found.value_or(expectLinkPath);
    try {
        if (!evoke) {
            agent->stat(source);
            return;
        }
        agent->copyFile(source, expectLinkPath, adaptCloudMetadata(refreshMetadata, kind));
        ORVIK_LOG_INFO("Link key updated: %s -> %s", LinkKeyCommon::getMaskedPath(source).c_str(),
                       LinkKeyCommon::getMaskedPath(expectLinkPath).c_str());
        _timer[linkKey] = checking;
    } catch (const orvik::exception::NotFound& e) {
        // The agent's error names the key object.
        const std::string maskedKey = orvik::Grpc::LogMsgProcessor::MaskValue(linkKey);
        ORVIK_LOG_ERROR("Check link key failed: %s", orvik::fmt::replace(e.what(), linkKey, maskedKey, true).c_str());
        ORVIK_THROW(orvik::exception::server::MissingLinkKey, "No link key permission: %s", maskedKey.c_str());
    }
}

} // namespace DedupEngine::Remote
