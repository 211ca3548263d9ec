// A cloud account whose repository lives in the loopback object store.
#pragma once

#include <string>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/utility"
#include "palisor/testing/cloud_account.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/loopback_object_store.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "vyre-crypto-utils/request_signing.h"

namespace palisor::testing {

// A cloud account whose repository container "repo" lives in the loopback object store; the cloud
// backup service fake hands out the store's access. Sleeps return at once and are recorded.
struct ObjectStoreAccount {
    static constexpr const char* Container = "repo";
    static constexpr const char* StorageAccessRoute = "/perennial/backup/v1/storage/token";

    ObjectStoreAccount()
    {
        store.handOutAccessThrough(cloud, Container);
        store.createContainer(Container);
    }

    static const std::pair<std::string, std::string>& keys()
    {
        static const auto generated = VyreZelmora::Crypto::GenerateRSAKey();
        return generated;
    }

    size_t storageAccessRequests() const
    {
        return cloud.requestsTo(LoopbackCloudServices::Service::Backup, "GET", StorageAccessRoute).size();
    }

    LoopbackCloudServices cloud;
    LoopbackObjectStore store;
    orvik::AuthInfo auth = cloudAccount(orvik::AuthCredential::NORMAL_SSOID, keys().first);
    TempDir workingSpace;
    ScopedEnv noConfig{"VYRE_WORKING_SPACE", workingSpace.path()};
    ScopedEnv backupUrl{"VYRE_BACKUP_SERVICE_URL", cloud.baseUrl(LoopbackCloudServices::Service::Backup)};
    SleepRecorder<orvik::setSleepHook> sleeps;
};

} // namespace palisor::testing
