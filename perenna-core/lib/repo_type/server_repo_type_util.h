#pragma once

#include "orvik/authinfo.h"
#include "orvik/repo_type/repo_type.h"

namespace orvik {

class ServerRepoTypeUtility {
public:
    // The kind of server repository behind a destination; a Local destination depends on the
    // service launch mode read at each call.
    static ServerRepoType GetServerRepoType(const AuthInfo::AuthType& type);
    // Object stores outside the backup service.
    static bool isExternalCloudRepoType(const ServerRepoType& type);
};

} // namespace orvik
