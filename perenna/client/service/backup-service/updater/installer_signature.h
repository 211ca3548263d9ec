// Checks that an installer archive was signed by the key the agent trusts for updates: an Ed25519 detached
// signature over the whole archive, both in base64. The trusted key is the setting "installer_signing_key" of the
// data directory's "config.txt", taken only from a file owned by root that nobody else may write.
#pragma once

#include <string>

namespace InstallerSignature {

inline constexpr const char* kSigningKeySetting = "installer_signing_key";

// The trusted key (base64 text); empty, with an error line, when there is none or its file is not trusted.
std::string trustedSigningKey();
// True only for a signature of the file's bytes made with the key; every other case is logged.
bool verifyFile(const std::string& path, const std::string& signatureBase64, const std::string& keyBase64);

} // namespace InstallerSignature
