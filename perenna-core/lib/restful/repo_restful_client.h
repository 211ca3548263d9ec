// Deletion of a repository's storage targets on the cloud backup service.
#pragma once

#include <string>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"

namespace orvik {

class RepoRestfulClient {
public:
    RepoRestfulClient() = delete;

    static void DeleteTargetV1(const AuthInfo& auth, const std::string& targetId);
    static void DeleteCopyTarget(const AuthInfo& auth, const std::string& connectionId, const TargetInfo& targetInfo,
                                 const std::string& workloadUid);
    static void DeleteBackupTarget(const AuthInfo& auth, const TargetInfo& targetInfo);
};

} // namespace orvik
