// Where link-key objects live in cloud storage, and the prefixes that group them. A link key reads
// "<connection>_<claimant>_<rest>": the connection prefix ends at its first underscore, the unique
// prefix at its second.
#pragma once

#include <string>

#include "orvik/authinfo.h"
#include "orvik/path.h"

namespace DedupEngine::Remote::LinkKeyCommon {

// Vault: the empty path (the key object is the key itself); Exception for kinds without link keys.
orvik::Path getHomePath(orvik::AuthInfo::AuthType type);
orvik::Path getPath(const std::string& linkKey, orvik::AuthInfo::AuthType type);
// InvalidArgument "Invalid link key format" when the key lacks the underscores the prefix needs.
orvik::Path getConnectionPrefix(const std::string& linkKey, orvik::AuthInfo::AuthType type);
orvik::Path getUniquePrefix(const std::string& linkKey, orvik::AuthInfo::AuthType type);
// A key object's path fit for logs and messages: the key itself, a secret, masked.
std::string getMaskedPath(const orvik::Path& linkKeyPath);

} // namespace DedupEngine::Remote::LinkKeyCommon
