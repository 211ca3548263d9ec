// The backup-server connection a cloud version belongs to: a copy or tiering target and the kind
// of version stored there.
#pragma once

#include <compare>
#include <string>

namespace DedupEngine::Grpc::Backup::Version {
enum VersionType : int;
}

namespace orvik {

class ConnectionContext {
public:
    using VersionType = DedupEngine::Grpc::Backup::Version::VersionType;

    ConnectionContext(std::string connectionId, VersionType versionType);

    const std::string& getConnectionId() const { return _connectionId; }
    VersionType getVersionType() const { return _versionType; }
    // "<connection id>(<version type name>)", e.g. "c-7(Copy)".
    std::string toString() const;

    friend auto operator<=>(const ConnectionContext&, const ConnectionContext&) = default;

private:
    std::string _connectionId;
    VersionType _versionType;
};

} // namespace orvik
