/*
 * Pairs a connection's identifier with its version type and renders both as text, the type by its
 * protobuf enum name in parentheses.
 */
#include "zelmdedup-engine/util/connection_context.h"

#include <utility>

#include "version.pb.h"

namespace orvik {

ConnectionContext::ConnectionContext(std::string connectionId, VersionType versionType)
    : _connectionId(std::move(connectionId)), _versionType(versionType)
{}

std::string ConnectionContext::toString() const
{
    return _connectionId + "(" + DedupEngine::Grpc::Backup::Version::VersionType_Name(_versionType) + ")";
}

} // namespace orvik
