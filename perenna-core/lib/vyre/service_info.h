/*
 * Plain value type whose constructor takes all four strings; the defaulted comparison makes two of
 * them equal only when every field matches.
 */
#pragma once

#include <string>

namespace orvik::vyre {

// An account's place in the cloud object store.
struct ServiceInfo {
    ServiceInfo(const std::string& accountId, const std::string& projectId, const std::string& containerName,
                const std::string& swiftUrl)
        : accountId(accountId), projectId(projectId), containerName(containerName), swiftUrl(swiftUrl)
    {}

    bool operator==(const ServiceInfo& other) const = default;

    std::string accountId;
    std::string projectId;
    std::string containerName;
    std::string swiftUrl;
};

} // namespace orvik::vyre
