// gRPC channels to the servers, with the credentials and TLS checks a destination asks for.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
} // namespace grpc

namespace orvik {
class AuthInfo;
}

namespace orvik::Grpc {

// Names that the backup server's certificate carries for agent and for peer destinations.
inline constexpr const char* AgentDestinationServerName = "agent-backup";
inline constexpr const char* PeerDestinationServerName = "dp-backup";

// "true" lets credentials travel in plaintext to an address that is not this host; off by default,
// and each channel that uses it logs a warning.
inline constexpr const char* AllowPlaintextCredentialsEnvKey = "IS_GRPC_PLAINTEXT_CREDENTIALS_ALLOWED";

// A literal loopback address or a Unix socket; no other name counts, since it may resolve anywhere.
bool isLoopbackAddress(const std::string& address);

// A channel to the destination's gRPC address with the credentials and arguments below. It
// connects lazily; it records each call's method and trace id for the error and log texts.
std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth);
// The same to another port of the destination (its data channel), with `interceptors` after the
// call recorder, on a connection of its own even where the ports are one; answers longer than
// `maxReceiveMessageBytes`, when given, fail the call.
std::shared_ptr<grpc::Channel>
createChannel(const std::string& target, const AuthInfo& auth,
              std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors,
              std::optional<int> maxReceiveMessageBytes = std::nullopt);
// The destination's gRPC address with the caller's arguments (createChannelArgs with changes).
std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth, const grpc::ChannelArguments& args);

// TLS target-name override for Krt and PeerKrt, keep-alive settings, and the HTTP proxy when one
// is set. A plaintext channel to a loopback destination never goes through a proxy.
grpc::ChannelArguments createChannelArgs(const AuthInfo& auth);

// TLS against the destination's certificate as the only root for Krt and PeerKrt when it has one;
// plaintext for Local and VyreBackup and for certificate-less Krt and PeerKrt, but only to a
// loopback or Unix-socket address unless the environment allows more (InvalidRequest otherwise).
// Other kinds: Exception "Unable to create channel against auth type[%d]".
std::shared_ptr<grpc::ChannelCredentials> createChannelCredential(const AuthInfo& auth);

} // namespace orvik::Grpc
