#include "orvik/exception/throw.h"
#include "orvik/transfer_agent/transfer_agent.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

namespace orvik {

PTransferAgent TransferAgent::factory(const AuthInfo& auth, const DedupResourceContext& context)
{
    const AuthInfo::AuthType type = auth.getAuthType();
    switch (type) {
    case AuthInfo::VyreBackup:
        return std::make_shared<TransferAgentZelmCloud>(auth, context);
    case AuthInfo::S3:
        ORVIK_THROW(exception::InvalidArgument, "should not initialize s3 ta in agent!");
    case AuthInfo::Azure:
        ORVIK_THROW(exception::InvalidArgument, "should not initialize azure ta in agent!");
    case AuthInfo::None:
    case AuthInfo::Local:
    case AuthInfo::Vault:
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt:
        ORVIK_THROW(exception::InvalidArgument, "should not initialize ta in mode[%d]", static_cast<int>(type));
    }
    return nullptr;
}

} // namespace orvik
