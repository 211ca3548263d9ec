// Releases of the agent as the management server offers them to the self-update: a zip archive holding an
// executable "install.run", the manifest that names the archive's SHA-256, its build number and its platform, and
// the manifest's signature under a key pair made at test time.
#pragma once

#include <json/value.h>
#include <sodium.h>

#include <string>

#include "palisor/testing/loopback_management_rest.h"

namespace service_test {

inline constexpr const char* kUpgradeInfoRoute = "/agent-api/v1/upgrade-info";
inline constexpr const char* kDownloadRoute = "/agent-api/v1/agent/download-installer";

struct InstallerRelease {
    std::string archive;
    std::string manifest;
    std::string signature;
};

class InstallerReleases {
public:
    InstallerReleases();

    // The "installer_signing_key" line of "config.txt" that trusts this key pair.
    std::string trustLine() const;
    std::string publicKeyText() const;
    // Base64 Ed25519 signature of the bytes.
    std::string sign(const std::string& bytes) const;

    // The archive's bytes: "install.run" (or `entryName`) runs `script` under "/bin/sh". Made in `scratchDir`.
    static std::string archiveRunning(const std::string& scratchDir, const std::string& script,
                                      const std::string& entryName = "install.run");
    static std::string manifestOf(const std::string& archive, const std::string& build, int platformType);
    // This host's platform type, as the agent reports it once it gathered the host's facts.
    static int platformType();

    // The archive released as `build` for `platform` (this host's when negative), its manifest signed.
    InstallerRelease release(const std::string& archive, const std::string& build, int platform = -1) const;

    // The upgrade information announcing `build` and offering the release, the archive's MD5 as its checksum.
    static Json::Value upgradeInfo(const std::string& build, const InstallerRelease& release);
    // The server answers with the upgrade information and downloads the archive.
    static void offer(palisor::testing::LoopbackManagementRest& rest, const Json::Value& upgradeInfo,
                      const std::string& archive);
    static void offer(palisor::testing::LoopbackManagementRest& rest, const std::string& build,
                      const InstallerRelease& release)
    {
        offer(rest, upgradeInfo(build, release), release.archive);
    }

private:
    unsigned char _publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char _secretKey[crypto_sign_SECRETKEYBYTES];
};

} // namespace service_test
