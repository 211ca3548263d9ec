// The metadata and deadline every call of a server client carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace grpc {
class ClientContext;
}

namespace orvik {
class AuthInfo;
struct TargetInfo;
} // namespace orvik

namespace orvik::Grpc {

// What every call of a client carries besides its request: metadata entries (one value per key,
// sent in key order) and a per-attempt deadline in seconds (none when 0 or less). Filled once, then
// only read, so one header may serve concurrent calls.
class Header {
public:
    static constexpr int DefaultTimeoutSeconds = 28800;

    void set(const std::string& key, const std::string& value);
    void setTimeout(int seconds) { _timeout = seconds; }
    void setTargetInfo(const TargetInfo& targetInfo);
    void setServerRepositoryId(uint64_t serverRepositoryId);
    void setRelayedFrom(const std::string& relayedFrom);
    void setResumeForCompatibility();

    const std::map<std::string, std::string>& getKeyValueMap() const { return _headers; }
    int getTimeout() const { return _timeout; }

    // A fresh context per attempt: the entries, then a deadline of now plus the timeout.
    std::unique_ptr<grpc::ClientContext> createClientContext() const;
    // The same followed by the authentication metadata of the destination's kind.
    std::unique_ptr<grpc::ClientContext> createClientContext(const AuthInfo& auth) const;

private:
    std::map<std::string, std::string> _headers;
    int _timeout = DefaultTimeoutSeconds;
};

} // namespace orvik::Grpc
