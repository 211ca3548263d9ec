#include "orvik/grpc/log_msg_processor.h"

#include <google/protobuf/message.h>
#include <json/value.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/grpc/message.h"

namespace orvik::Grpc {

namespace {

bool isSchemeChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

} // namespace

std::string sha256PrefixBase64(const std::string& value, size_t prefixLen)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int digestLen = 0;
    if (EVP_Digest(value.data(), value.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "sha256 digest failed");
    }
    const size_t kept = std::min<size_t>(prefixLen, digestLen);
    return orvik::toBase64(std::string(reinterpret_cast<const char*>(digest), kept), orvik::Base64Mode::URLSAFE);
}

LogMsgProcessor::LogMsgProcessor() : LogMsgProcessor(defaultSensitiveKeys_, defaultMaxDepth_) {}

LogMsgProcessor::LogMsgProcessor(std::set<std::string> sensitiveKeys, size_t maxDepth)
    : sensitiveKeys_(std::move(sensitiveKeys)), maxDepth_(maxDepth)
{}

std::string LogMsgProcessor::MaskValue(const std::string& value)
{
    if (value.empty()) {
        return value;
    }
    return maskPrefix_ + sha256PrefixBase64(value, hashDigestPrefixBytes_) + maskSuffix_;
}

// The user information runs to the last '@' before the next blank, so a password holding '/',
// '#' or '@' is still hidden whole; hiding a little more than needed is harmless in a log.
std::string LogMsgProcessor::MaskUrlUserInfo(const std::string& text)
{
    std::string result;
    size_t copied = 0;
    size_t sep = text.find("://");
    while (sep != std::string::npos) {
        const size_t start = sep + 3;
        const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        const size_t at = text.rfind('@', end - 1);
        if (sep > 0 && isSchemeChar(text[sep - 1]) && at != std::string::npos && at > start) {
            result.append(text, copied, start - copied);
            result += MaskValue(text.substr(start, at - start));
            copied = at;
            sep = text.find("://", at);
        } else {
            sep = text.find("://", start);
        }
    }
    result.append(text, copied, std::string::npos);
    return result;
}

std::string LogMsgProcessor::MaskProxyUserInfo(const std::string& proxy)
{
    if (proxy.find("://") != std::string::npos) {
        return MaskUrlUserInfo(proxy);
    }
    // Without a scheme the user information runs to the last '@', as it does in a URL.
    const size_t at = proxy.rfind('@');
    if (at == std::string::npos || at == 0) {
        return proxy;
    }
    return MaskValue(proxy.substr(0, at)) + proxy.substr(at);
}

std::string LogMsgProcessor::MaskDocument(const Json::Value& document)
{
    Json::Value masked = document;
    std::vector<Json::Value*> stack{&masked};
    while (!stack.empty()) {
        Json::Value* value = stack.back();
        stack.pop_back();
        if (value->isString()) {
            *value = MaskValue(value->asString());
            continue;
        }
        if (!value->isObject() && !value->isArray()) {
            continue;
        }
        for (auto member = value->begin(); member != value->end(); ++member) {
            if (value->isObject() && defaultSensitiveKeys_.count(member.name()) != 0 && !member->isString()) {
                *member = MaskValue(orvik::fmt::to_string(*member));
            } else {
                stack.push_back(&*member);
            }
        }
    }
    return orvik::fmt::to_string(masked).substr(0, truncateSize_);
}

void LogMsgProcessor::maskSensitiveFieldsIterative(Json::Value& root) const
{
    std::vector<std::pair<Json::Value*, size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (value->isString()) {
            *value = MaskUrlUserInfo(value->asString());
            continue;
        }
        if (!value->isObject() && !value->isArray()) {
            continue;
        }
        if (depth >= maxDepth_) {
            // Not examined, so nothing in it may stay in clear.
            if (!value->empty()) {
                *value = MaskValue(orvik::fmt::to_string(*value));
            }
            continue;
        }
        for (auto member = value->begin(); member != value->end(); ++member) {
            if (value->isObject() && sensitiveKeys_.count(member.name()) != 0) {
                *member = MaskValue(member->isString() ? member->asString() : orvik::fmt::to_string(*member));
            } else {
                stack.emplace_back(&*member, depth + 1);
            }
        }
    }
}

std::string LogMsgProcessor::process(const google::protobuf::Message* msg) const
{
    if (msg == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty pointer");
    }
    Json::Value json = MessageToJson(*msg);
    maskSensitiveFieldsIterative(json);
    return orvik::fmt::to_string(json).substr(0, truncateSize_);
}

} // namespace orvik::Grpc
