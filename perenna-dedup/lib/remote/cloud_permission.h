// The process-wide tracker of link-key permission: before a write, a destination's own key object
// must exist and no other claimant of the same connection may have one beside it; the own object
// is refreshed at most once per check interval so that its last-modified time shows it is alive.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "orvik/transfer_agent/transfer_agent.h"
#include "zelmdedup-engine/remote/util.h"

namespace DedupEngine::Remote {

// Process-wide: any number of threads may ask at once; checks with a refresh are serialised.
class CloudPermission {
public:
    static CloudPermission& Instance();

    // Checks and refreshes the key when its interval has passed; serialised process-wide.
    void evoke(const orvik::PTransferAgent& agent, const std::string& linkKey);
    // Checks only.
    void validate(const orvik::PTransferAgent& agent, const std::string& linkKey);

    // What a newly uploaded key object carries.
    static Metadata GetCloudInitMetadata();
    // InvalidLinkKeyVersion when the metadata names a newer version than this program's.
    static void IsCloudVersionValid(const Metadata& metadata);

private:
    CloudPermission();
    ~CloudPermission();

    // "wait_check_interval" of the engine configuration, read on every call.
    static std::chrono::seconds _GetCheckInterval();
    static Metadata _GetCloudMetadata();
    bool _shouldCheck(const std::string& linkKey) const;
    void _checkLinkKey(const orvik::PTransferAgent& agent, const std::string& linkKey, bool evoke);

    // Serialises checks with a refresh and guards the refresh times.
    std::mutex _lock;
    // When this process last refreshed each key.
    std::map<std::string, std::chrono::system_clock::time_point> _timer;
};

} // namespace DedupEngine::Remote
