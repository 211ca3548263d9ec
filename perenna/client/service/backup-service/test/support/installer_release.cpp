/*
 * Builds signed agent releases and scripts a loopback management server to offer them. A release
 * is a chain: the manifest carries the archive's SHA-256, and the signature covers the manifest's
 * text, so a change to the archive breaks the hash and a change to the manifest breaks the
 * signature. The key pair belongs to the object, so the trust line and the signatures must come
 * from the same one. The static steps take build, platform and archive separately, which lets a
 * test offer parts that disagree.
 */
#include "installer_release.h"

#include <gtest/gtest.h>

#include "agent-backup-utils/platform/device-info.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/utility.h"
#include "perenna-client/zipper.h"
#include "records/json_text.h"
#include "updater/installer_signature.h"

namespace service_test {

namespace {

std::string base64(const unsigned char* bytes, size_t size)
{
    // The encoded length counts the terminating NUL, which the last resize drops: a 32-byte key
    // takes 45 bytes here and leaves 44 characters.
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

} // namespace

InstallerReleases::InstallerReleases()
{
    // sodium_init returns 1 when the library is already initialised, as with a second object in
    // the process, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(_publicKey, _secretKey);
}

std::string InstallerReleases::publicKeyText() const
{
    return base64(_publicKey, sizeof _publicKey);
}

std::string InstallerReleases::trustLine() const
{
    return std::string(InstallerSignature::kSigningKeySetting) + "=" + publicKeyText() + "\n";
}

// Detached, so the result holds the signature alone and the manifest travels beside it as plain
// text. The length output is null because the size is fixed at crypto_sign_BYTES.
std::string InstallerReleases::sign(const std::string& bytes) const
{
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         _secretKey);
    return base64(signature, sizeof signature);
}

std::string InstallerReleases::archiveRunning(const std::string& scratchDir, const std::string& script,
                                              const std::string& entryName)
{
    const palisor::testing::TempDir scratch(scratchDir);
    palisor::testing::writeFile(scratch / entryName, "#!/bin/sh\n" + script);
    auto zipper = Helper::Zipper::create();
    zipper->push_back(scratch / entryName);
    EXPECT_EQ(zipper->zip(scratch / "installer.zip", Helper::Zipper::kFormatZip), 0);
    return palisor::testing::readFile(scratch / "installer.zip");
}

std::string InstallerReleases::manifestOf(const std::string& archive, const std::string& build, int platformType)
{
    Json::Value manifest;
    manifest["archive_sha256"] = sha256Hex(archive);
    manifest["build_number"] = build;
    manifest["platform_type"] = platformType;
    // The signature is made over exactly this text. Writing the JSON again with other spacing or
    // key order would no longer match it.
    return jsonToString(manifest);
}

int InstallerReleases::platformType()
{
    agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    // The distribution is read only after the device facts are gathered.
    EXPECT_EQ(device.initialize(), 0);
    return Utility::getPlatformType(device.getOsDistro());
}

InstallerRelease InstallerReleases::release(const std::string& archive, const std::string& build, int platform) const
{
    InstallerRelease made;
    made.archive = archive;
    made.manifest = manifestOf(archive, build, platform < 0 ? platformType() : platform);
    made.signature = sign(made.manifest);
    return made;
}

Json::Value InstallerReleases::upgradeInfo(const std::string& build, const InstallerRelease& release)
{
    Json::Value answer;
    answer["data"]["version"]["build_number"] = build;
    answer["data"]["installer"]["name"] = "agent-installer.zip";
    answer["data"]["installer"]["checksum"] = md5Digest(release.archive.data(), release.archive.size(), true);
    // Passed on as a string, not as a nested object, so that the signed bytes arrive unchanged.
    answer["data"]["installer"]["manifest"] = release.manifest;
    answer["data"]["installer"]["signature"] = release.signature;
    return answer;
}

// The archive is a parameter of its own, so a test can serve bytes other than those the upgrade
// information describes.
void InstallerReleases::offer(palisor::testing::LoopbackManagementRest& rest, const Json::Value& upgradeInfo,
                              const std::string& archive)
{
    using Rest = palisor::testing::LoopbackManagementRest;
    rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(upgradeInfo));
    Rest::Answer download;
    download.body = archive;
    download.headers["Content-Type"] = "application/octet-stream";
    rest.setStanding("GET", kDownloadRoute, download);
}

} // namespace service_test
