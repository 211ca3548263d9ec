// Client of the cloud backup service: tasks, tokens, storage targets, proxy account and file states. The
// object-storage access of a repository, `getSwiftInfo`, is declared with its record in swift_info.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/capabilities.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/target_info.h"
#include "orvik/transfer_agent/file_progress.h"
#include "orvik/transfer_agent/swift_info.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "vyre/service_info.h"

namespace orvik {

struct Target {
    std::string containerName;
    std::string id;
    std::string projectId;
    uint64_t usedBytes = 0;
};

// A JSON array of the values, stored as member `key`.
template <typename Values>
void set_iterable_json_field(Json::Value& jsonData, const std::string& key, const Values& values)
{
    Json::Value array(Json::arrayValue);
    for (const auto& value : values) {
        array.append(value);
    }
    jsonData[key] = array;
}

class VyreBackupAgent : public VyreServiceAgent {
public:
    explicit VyreBackupAgent(const AuthInfo& auth);
    ~VyreBackupAgent() override;

    static uint64_t CreateTask(const AuthInfo& auth, const std::string& action, const TargetInfo& targetInfo,
                               const std::string& identifier, bool updateQuota, uint64_t timeoutSeconds);
    static std::string GetDedupToken(const AuthInfo& auth, const TargetInfo& targetInfo, uint64_t jobId);
    static std::list<Target> ListTarget(const AuthInfo& auth);

    uint64_t createTarget(const TargetInfo& targetInfo);
    void createAccount(const vyre::ServiceInfo& serviceInfo);
    void deleteAccount();
    void prepareVyreMigration();
    uint64_t resumeTask();
    // A service that does not know the API version lets the check pass.
    void checkAgentCapabilities(const CapabilitiesCheckInfo& capabilitiesCheckInfo);
    std::list<FileProgress> statFile(const std::list<Path>& filePaths);
    RefFileStat statRefFile(const Path& filePath);
};

} // namespace orvik
