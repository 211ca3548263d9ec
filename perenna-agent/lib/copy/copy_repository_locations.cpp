#include "zelmdedup-agent/copy/copy_repository_locations.h"

#include <filesystem>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/env_settings.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/plain_name.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/utility"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/repository/repository.h"

namespace DedupAgent::Copy {

namespace {

constexpr size_t AbsoluteMetaPathPrefixComponents = 4;

// A name from the copy service or a server becomes one component of a path below a root.
const std::string& checkedComponent(const std::string& name, const char* what)
{
    if (!orvik::detail::isPlainName(name)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid %s[%s]", what, name.c_str());
    }
    return name;
}

// `given` is what the caller passed, for the message.
void check_rel_copy_target_meta_path(const orvik::Path& path, const std::string& given)
{
    if (path.empty() || path.isAbsPath() || path.isContainDoubleDot()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid target_meta_path[%s]", given.c_str());
    }
}

} // namespace

orvik::Path getCopyRepoBase()
{
    const orvik::Path volume = orvik::getServiceLaunchMode() == orvik::ServiceLaunchMode::KSN_COPY
                                   ? orvik::getDataVolumeRootPath()
                                   : orvik::getIndexVolumeRootPath();
    return orvik::Path(volume).join(COPY_REPO_ROOT_PREFIX);
}

orvik::Path getCopyRepoRootByConnectionId(const std::string& connectionId,
                                          const std::optional<std::string>& ksnRepository, const std::string& accountId)
{
    checkedComponent(connectionId, "connection id");
    orvik::Path root = getCopyRepoBase();
    if (ksnRepository) {
        checkedComponent(*ksnRepository, "repository name");
        // URL-safe Base64 holds no '/', so the suffix stays in the same component.
        return root.join(connectionId).concat(orvik::toBase64(*ksnRepository, orvik::Base64Mode::URLSAFE));
    }
    if (accountId != orvik::getDefaultAccount()) {
        root.join(checkedComponent(accountId, "account id"));
    }
    return root.join(connectionId);
}

orvik::Path getCattFileStatePath(const orvik::Path& repoRoot)
{
    return DedupEngine::Repository(repoRoot).getDataPath().join(CATT_FILE_STATE_PATH);
}

orvik::Path getCopyRepoRootByCattFileState(const orvik::Path& cattFileStatePath)
{
    return cattFileStatePath.dirname().dirname();
}

orvik::Path getCopyMetaCloudDir(const std::string& versionUid)
{
    return orvik::Path(DedupEngine::Repository::CopyMetaFile).join(versionUid);
}

orvik::Path getCopyMetaCloudPath(const std::string& versionUid, const std::string& basename)
{
    return getCopyMetaCloudDir(versionUid).join(basename);
}

orvik::Path getCopyMetaBase(const std::string& accountId)
{
    // The account id must be one plain name below the data volume.
    return orvik::getServerRepoRoot(accountId).join(DedupEngine::Repository::CopyMetaFile);
}

orvik::Path getTmpCopyMetaBase()
{
    return orvik::getDataVolumeTmpPath().join(DedupEngine::Repository::CopyMetaFile);
}

orvik::Path toRelCopyTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext&)
{
    const orvik::Path path(targetMetaPathStr);
    if (!path.isAbsPath()) {
        check_rel_copy_target_meta_path(path, targetMetaPathStr);
        return path;
    }
    // Lexical components as given: a ".." must be seen, not resolved.
    std::vector<std::string> components;
    for (const auto& element : std::filesystem::path(targetMetaPathStr)) {
        components.push_back(element.native());
    }
    const bool underCopyMeta = components.size() >= AbsoluteMetaPathPrefixComponents &&
                               orvik::Path(components[0]).join(components[1]) == orvik::getDataVolumeRootPath() &&
                               components[3] == DedupEngine::Repository::CopyMetaFile;
    if (!underCopyMeta) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid target_meta_path[%s].", targetMetaPathStr.c_str());
    }
    if (path.isContainDoubleDot()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid target_meta_path[%s]", targetMetaPathStr.c_str());
    }
    orvik::Path relative;
    for (size_t i = AbsoluteMetaPathPrefixComponents; i < components.size(); ++i) {
        relative.join(components[i]);
    }
    check_rel_copy_target_meta_path(relative, targetMetaPathStr);
    return relative;
}

orvik::Path toAbsCopyTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext& context)
{
    return getCopyMetaBase(context.getAccountId()).join(toRelCopyTargetMetaPath(targetMetaPathStr, context));
}

orvik::Path toRestoreTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext& context)
{
    return toAbsCopyTargetMetaPath(targetMetaPathStr, context).relative(orvik::getDataVolumeRootPath());
}

void ensureCopyRepository(const orvik::Path& repoRoot, const DedupEngine::StorageAlgorithm& storageAlgorithm,
                          orvik::AuthInfo::AuthType authType)
{
    RepositoryCopyAgent(repoRoot).create(storageAlgorithm, orvik::AgentRepoType::Copy, authType, std::nullopt);
}

void RepositoryCopyAgent::_create(const DedupEngine::RepositoryAgentConfig& config)
{
    RepositoryAgent::_create(config);
    FileStateMachine::create_catt_file_state(getRootPath());
}

} // namespace DedupAgent::Copy
