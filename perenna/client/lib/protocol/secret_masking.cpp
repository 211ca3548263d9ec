/*
 * Replaces secrets in JSON, and in the values of credential headers, with asterisks.
 * maskSecretMembers walks the tree in place and asks isSecretMember about each member name, so
 * callers that still need the original must pass a copy.
 */
#include "protocol/secret_masking.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "orvik/fmt/json.h"
#include "protocol/credential_policy.h"

namespace Vyre::Http {

namespace {

// Compared whole and with letter case, so "key" does not also hide a name like "keyboard".
constexpr std::array<const char*, 4> kSecretMembers = {"key", "password", "agent_token", "jwtToken"};
// Searched for inside the lowercased name, so entries must be lowercase themselves: "AccessToken"
// is caught by "token".
constexpr std::array<const char*, 4> kSecretNameParts = {"token", "password", "secret", "private_key"};

bool isSecretMember(const std::string& name)
{
    if (std::find(kSecretMembers.begin(), kSecretMembers.end(), name) != kSecretMembers.end()) {
        return true;
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                       [&lower](const char* part) { return lower.find(part) != std::string::npos; });
}

} // namespace

std::string masked(const std::string& secret)
{
    return std::string(secret.size(), '*');
}

void maskSecretMembers(Json::Value& value)
{
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (isSecretMember(name) && !member.isObject() && !member.isArray()) {
                // A number or boolean is turned into text first, and the member is a string
                // afterwards.
                member = masked(orvik::fmt::to_weak_type_string(member));
            } else {
                // An object or array is walked even under a secret name; its members are judged by
                // their own names.
                maskSecretMembers(member);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) {
            maskSecretMembers(element);
        }
    }
}

std::string maskedHeaderValue(const std::string& name, const std::string& value)
{
    return isCredentialHeader(name) ? masked(value) : value;
}

} // namespace Vyre::Http
