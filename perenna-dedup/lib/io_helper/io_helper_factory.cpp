/*
 * Chooses the concrete helper from the auth type: local file system, data channel or cloud
 * storage. Only the cloud helper receives the mode and the resource context. An unlisted type
 * throws InvalidArgument, so the caller never gets a null pointer.
 */
#include "io_helper/cloud_io_helper.h"
#include "io_helper/local_io_helper.h"
#include "io_helper/remote_io_helper.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

std::shared_ptr<IoHelper> IoHelper::factory(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase, Mode mode,
                                            const std::optional<orvik::DedupResourceContext>& context)
{
    const orvik::AuthInfo::AuthType type = authInfo.getAuthType();
    switch (type) {
    case orvik::AuthInfo::Local:
        return std::make_shared<LocalIoHelper>(authInfo, cacheBase);
    case orvik::AuthInfo::Vault:
    case orvik::AuthInfo::Krt:
    case orvik::AuthInfo::PeerKrt:
        return std::make_shared<RemoteIoHelper>(authInfo, cacheBase);
    // The same types as in isCloudDest; a new cloud type has to be added in both places.
    case orvik::AuthInfo::VyreBackup:
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        // Checked before the dereference below, which is undefined on an empty optional.
        if (!context) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "context is required for cloud io helper");
        }
        return std::make_shared<CloudIoHelper>(authInfo, *context, cacheBase, mode);
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid auth type[%d]", static_cast<int>(type));
    }
}

} // namespace DedupEngine
