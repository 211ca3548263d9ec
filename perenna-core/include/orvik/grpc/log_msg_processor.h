// Log text of protobuf messages with their secrets masked.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace Json {
class Value;
}
namespace google::protobuf {
class Message;
}

namespace orvik::Grpc {

// URL-safe Base64 of the first prefixLen bytes (at most 32) of the SHA-256 digest of value.
std::string sha256PrefixBase64(const std::string& value, size_t prefixLen);

// Turns messages into log text with their secrets replaced by irreversible masks. A mask
// identifies equal secrets without revealing them. Stateless after construction: one processor
// may serve any number of threads.
class LogMsgProcessor {
public:
    LogMsgProcessor();
    LogMsgProcessor(std::set<std::string> sensitiveKeys, size_t maxDepth);

    // "**" + 12 Base64 characters of the value's digest + "**"; an empty value stays empty.
    static std::string MaskValue(const std::string& value);
    // Masks the user information of every "scheme://user:password@host" in text.
    static std::string MaskUrlUserInfo(const std::string& text);
    // Masks the user information of a proxy given as "scheme://user:password@host:port" or as
    // "user:password@host:port"; the one form both the gRPC and the HTTP sides log.
    static std::string MaskProxyUserInfo(const std::string& proxy);

    // Compact text of a document from outside, for an error text: every string value and every
    // sensitive member masked, numbers and the shape kept, cut to truncateSize_ characters.
    static std::string MaskDocument(const Json::Value& document);

    // Masks in place: the values of sensitive members, URL user information in strings, and
    // whole containers that lie deeper than the walk goes.
    void maskSensitiveFieldsIterative(Json::Value& root) const;
    // The message as compact JSON with its secrets masked, cut to truncateSize_ characters.
    std::string process(const google::protobuf::Message* msg) const;

    static inline const std::set<std::string> defaultSensitiveKeys_{
        "access_key", "access_token", "authorization", "cert",   "connection_string", "cred_token", "link_key",
        "passwd",     "password",     "private_key",   "secret", "secret_key",        "token",      "user_key",
    };
    static constexpr size_t defaultMaxDepth_ = 3;
    static constexpr size_t truncateSize_ = 1024;
    static constexpr size_t hashDigestPrefixBytes_ = 9;
    static constexpr const char* maskPrefix_ = "**";
    static constexpr const char* maskSuffix_ = "**";

private:
    std::set<std::string> sensitiveKeys_;
    size_t maxDepth_;
};

} // namespace orvik::Grpc
