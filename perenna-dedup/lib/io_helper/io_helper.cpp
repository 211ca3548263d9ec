/*
 * Keeps the credentials and cache base shared by the concrete helpers, and sorts auth types into
 * local and cloud; a type in neither group answers false to both.
 */
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

IoHelper::IoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase)
    : _authInfo(authInfo), _cacheBase(cacheBase)
{}

IoHelper::~IoHelper() = default;

bool IoHelper::isLocalDest() const
{
    return getAuthType() == orvik::AuthInfo::Local;
}

bool IoHelper::isCloudDest() const
{
    switch (getAuthType()) {
    case orvik::AuthInfo::VyreBackup:
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        return true;
    default:
        return false;
    }
}

} // namespace DedupEngine
