// A connection's claim on an external object-storage destination: an empty key object named after
// the link key, uploaded when a copy connection is created, taken over on relink, and refreshed
// before writes. Destinations without link keys hold no agent and every operation passes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "orvik/grpc/ovx_api.h"
#include "orvik/transfer_agent/transfer_agent.h"

namespace orvik {
class RetryPolicy;
}

namespace DedupEngine::Remote {

class LinkKey {
public:
    // The retry policy is accepted for the callers' sake and not used.
    LinkKey(const DedupEngine::Grpc::ConnectionInfo& connectionInfo,
            const std::shared_ptr<orvik::RetryPolicy>& apiRetryPolicy);
    // A key without connection: it can be evoked and validated; create and relink refuse it.
    LinkKey(const orvik::AuthInfo& auth, const std::shared_ptr<orvik::RetryPolicy>& apiRetryPolicy);
    virtual ~LinkKey() = default;

    // Uploads the key of a new copy connection; false when there was nothing to do.
    virtual bool create();
    // Takes the destination over: uploads this key, waits until older claimants must have seen it,
    // and removes their keys.
    void relink();
    // Refreshes the key when due.
    void evoke();
    // Checks that the key exists and no other claimant's does.
    void validate();

    // Marks the connection for deletion on the management server when `e` is InvalidLinkKey;
    // never throws.
    static void HandleLinkKeyException(const orvik::exception::Exception& e, const std::string& connectionId);

protected:
    // How long after `relink` an older claimant that last refreshed at `target` every `interval`
    // may still write.
    static std::chrono::seconds _GetWaitingCheckerTime(std::chrono::seconds relink, std::chrono::seconds target,
                                                       std::chrono::seconds interval);
    void _upload();

private:
    using Remote = std::variant<std::monostate, orvik::PTransferAgent>;

    Remote _getRemote(const std::shared_ptr<orvik::RetryPolicy>& apiRetryPolicy) const;
    void _relink();
    void _waitObsoleteLinkKey(const orvik::Path& linkKeyPath, const std::string& connectionPrefix);
    void _removeRedundantLinkKey(const orvik::Path& linkKeyPath, const std::string& connectionPrefix);

    DedupEngine::Grpc::ConnectionInfo _connectionInfo;
    Remote _remote;
};

} // namespace DedupEngine::Remote
