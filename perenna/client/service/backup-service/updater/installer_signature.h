// Checks a release's manifest against the key the agent trusts for updates: an Ed25519 detached signature over the
// manifest's bytes, both in base64; the manifest in turn names the archive by its SHA-256. The trusted key is the
// setting "installer_signing_key" of the data directory's "config.txt", taken only from a file owned by root that
// nobody else may write.
#pragma once

#include <string>

namespace InstallerSignature {

inline constexpr const char* kSigningKeySetting = "installer_signing_key";

// The trusted key (base64 text); empty, with an error line, when there is none or its file is not trusted.
std::string trustedSigningKey();
// True only for a signature of the text's bytes made with the key; a malformed key or signature is logged.
bool verifyText(const std::string& text, const std::string& signatureBase64, const std::string& keyBase64);
// SHA-256 of the whole file, 64 lower-case hexadecimal digits; empty (logged) when it cannot be read.
std::string sha256FileHex(const std::string& path);

} // namespace InstallerSignature
