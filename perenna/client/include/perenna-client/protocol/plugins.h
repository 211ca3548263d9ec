// The plug-ins of the management-server request chain. None keeps state between requests; each reads the stores
// afresh, so a value stored by one request is sent by the next.
#pragma once

#include <json/writer.h>

#include <memory>

#include "perenna-client/protocol/vyre_base_plugin.h"

namespace Vyre {

// The stored proxy settings, when a connection is stored.
class ProxyPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

// "XAgentHostName": the trimmed node name.
class HostNameHeaderPlugin : public VyreBasePlugin {
public:
    HostNameHeaderPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

// "XAgentToken": the stored "id" credential, when there is one.
class AgentTokenPlugin : public VyreBasePlugin {
public:
    AgentTokenPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

// "XAgentDeviceID": the stored connection's device id, 0 without one.
class AgentDeviceIDPlugin : public VyreBasePlugin {
public:
    AgentDeviceIDPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

// "XAgentHostIp": the host's first IPv4 address, else its first address.
class IpPlugin : public VyreBasePlugin {
public:
    IpPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

class MinServerPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

class AgentVersionPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

class UserAgentPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

// "XProtocolTimestamp" in seconds and "X-Vyre-Date" in milliseconds since the epoch.
class TimeStampPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

// "x-vyre-digest": SHA-256 of the body bytes sent (the body, made from the payload once when empty), except for GET.
class PayloadHashPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

// One "send" and one "recv" line per exchange, secrets masked.
class LoggingPlugin : public VyreBasePlugin {
public:
    LoggingPlugin();
    bool onlyLogs() const override { return true; }

protected:
    void onRequest(Http::Request& request) override;
    void onResponse(const Http::Request& request, Http::Response& response) override;

private:
    std::string compact(const Json::Value& value) const;

    Json::StreamWriterBuilder _writer;
};

// The request in detail when the answer is not 200, 201 or 204.
class DebugPlugin : public VyreBasePlugin {
public:
    bool onlyLogs() const override { return true; }

protected:
    void onResponse(const Http::Request& request, Http::Response& response) override;
};

// The access token, as "x-vyre-authorization" for a native login, else as the "Cookie" "id=<token>".
class AccessTokenPlugin : public VyreBasePlugin {
public:
    AccessTokenPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

// HTTP statuses and server errors become exceptions.
class ErrorHandlePlugin : public VyreBasePlugin {
protected:
    void onResponse(const Http::Request& request, Http::Response& response) override;
};

class MinOVXServerPlugin : public VyreBasePlugin {
protected:
    void onRequest(Http::Request& request) override;
};

// The recovery environment's account: "user", "pwd" and "address".
class RecoveryAccountPlugin : public VyreBasePlugin {
public:
    RecoveryAccountPlugin() : VyreBasePlugin(true) {}

protected:
    void onRequest(Http::Request& request) override;
};

// Keeps the access token that the token fetch answers in its "x-vyre-authorization" header.
class GetAuthTokenPlugin : public VyreBasePlugin {
public:
    GetAuthTokenPlugin() : VyreBasePlugin(true) {}

protected:
    void onResponse(const Http::Request& request, Http::Response& response) override;
};

} // namespace Vyre
