// Base64 text of the Oracle proxy's messages.
#pragma once

#include <agent-backup-utils/crypto-util.h>

#include <string>

namespace KSTUtils::crypto {

// Standard alphabet, "=" fill.
std::string EncodeBase64(const std::string& bytes);
// Stops at the end, the first "=" or the first character outside the alphabet.
using agentbackuputils::Crypto::DecodeBase64;

} // namespace KSTUtils::crypto
