#include "repo_type/server_repo_type_util.h"

#include "orvik/env_settings.h"

namespace orvik {

ServerRepoType ServerRepoTypeUtility::GetServerRepoType(const AuthInfo::AuthType& type)
{
    switch (type) {
    case AuthInfo::Local:
        return getServiceLaunchMode() == ServiceLaunchMode::KSL_VAULT ? ServerRepoType::Krm : ServerRepoType::Ksl;
    case AuthInfo::Vault:
        return ServerRepoType::Krm;
    case AuthInfo::VyreBackup:
        return ServerRepoType::Vyre;
    case AuthInfo::S3:
        return ServerRepoType::S3;
    case AuthInfo::Azure:
        return ServerRepoType::Azure;
    case AuthInfo::None:
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt:
        return ServerRepoType::Ksl;
    }
    return ServerRepoType::Ksl;
}

bool ServerRepoTypeUtility::isExternalCloudRepoType(const ServerRepoType& type)
{
    return type == ServerRepoType::S3 || type == ServerRepoType::Azure;
}

} // namespace orvik
