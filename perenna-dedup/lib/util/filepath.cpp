/*
 * Builds and parses the keys under which saas images are stored. A key is the stream UUID, an
 * optional connection part, the version and an image name, joined by '/'; the legacy keys have no
 * connection part and take the version as text. tryParseSaasObjectFilePath undoes
 * getSaasObjectFilePath and the throwing parsers rest on it, so a change of the layout has to be
 * made in the builder, the regex and the LIKE pattern together. getRemotePath stands apart and
 * maps a local file to its path below the repository root.
 */
#include "zelmdedup-engine/util/filepath.h"

#include <array>
#include <regex>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/util/sequence_id.h"
#include "orvik/util/sprintf.h"
#include "version.pb.h"

namespace DedupEngine {

namespace {

using DedupEngine::Grpc::Backup::Version::VersionType;

// Names from the server or a database become key components: each must stay one component.
const std::string& checkedComponent(const std::string& name)
{
    // A '/' would add a component and ".." would climb out of the stream's part of the tree; an
    // extra component would also shift the place where the parser looks for the version.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid saas path component[%s]", name.c_str());
    }
    return name;
}

std::string decimal(uint64_t value)
{
    return orvik::util::sprintf("%lu", static_cast<unsigned long>(value));
}

orvik::Path keyOf(const std::string& streamUuid, const std::string& versionComponent, const std::string& name)
{
    return orvik::Path(checkedComponent(streamUuid)).join(checkedComponent(versionComponent)).join(name);
}

std::string legacyImageName(bool isDedup)
{
    return isDedup ? SAAS_DEDUP_IMAGE_NAME : SAAS_NO_DEDUP_IMAGE_NAME;
}

} // namespace

orvik::Path getSaasObjectFilePath(const std::string& streamUuid, uint64_t streamVersion,
                                  const std::optional<orvik::ConnectionContext>& ctx,
                                  const std::optional<uint64_t>& connectionConfigId)
{
    if (!ctx) {
        return keyOf(streamUuid, decimal(streamVersion), SaasObjectImageName);
    }
    std::string middle;
    // Copies put the connection ID in the middle, tiering the config ID: stream u, config 12 and
    // version 7 give u/12/7/ and the image name. Other version types are refused instead of
    // falling back to the key without a middle part.
    switch (ctx->getVersionType()) {
    case VersionType::Copy:
        middle = checkedComponent(ctx->getConnectionId());
        break;
    case VersionType::BackupTiering:
    case VersionType::CopyTiering:
        if (!connectionConfigId) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "connectionConfigId is required for tiering");
        }
        middle = decimal(*connectionConfigId);
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid connection context[%s]", ctx->toString().c_str());
    }
    return orvik::Path(checkedComponent(streamUuid))
        .join(middle)
        .join(decimal(streamVersion))
        .join(SaasObjectImageName);
}

orvik::Path getObjectFilePath(const std::string& streamUuid, uint64_t streamVersion)
{
    // For version 7 this is the same key as getLegacySaasFilePath(streamUuid, "7", true).
    return keyOf(streamUuid, decimal(streamVersion), SAAS_DEDUP_IMAGE_NAME);
}

orvik::Path getObjectTempFilePath(const std::string& streamUuid, uint64_t streamVersion)
{
    return keyOf(streamUuid, decimal(streamVersion), std::string(SAAS_DEDUP_IMAGE_NAME) + SaasTempImagePostfix);
}

orvik::Path getLegacySaasFilePath(const std::string& streamUuid, const std::string& versionId, bool isDedup)
{
    return keyOf(streamUuid, versionId, legacyImageName(isDedup));
}

orvik::Path getLegacySaasTempFilePath(const std::string& streamUuid, const std::string& versionId, bool isDedup)
{
    return keyOf(streamUuid, versionId, legacyImageName(isDedup) + SaasTempImagePostfix);
}

std::list<orvik::Path> getLegacySaasFilePathsV1(const std::string& streamUuid, const std::string& versionId)
{
    // The lists name candidates without looking whether they exist. They narrow from V1 to V3: V2
    // leaves out the temporary names, V3 also the image without dedup.
    return {getLegacySaasFilePath(streamUuid, versionId, true), getLegacySaasFilePath(streamUuid, versionId, false),
            getLegacySaasTempFilePath(streamUuid, versionId, true),
            getLegacySaasTempFilePath(streamUuid, versionId, false)};
}

std::list<orvik::Path> getLegacySaasFilePathsV2(const std::string& streamUuid, const std::string& versionId)
{
    return {getLegacySaasFilePath(streamUuid, versionId, true), getLegacySaasFilePath(streamUuid, versionId, false)};
}

std::list<orvik::Path> getLegacySaasFilePathsV3(const std::string& streamUuid, const std::string& versionId)
{
    return {getLegacySaasFilePath(streamUuid, versionId, true)};
}

bool isLegacySaasFilePath(const orvik::Path& path)
{
    static const std::array<std::string, 4> names = {SAAS_DEDUP_IMAGE_NAME, SAAS_NO_DEDUP_IMAGE_NAME,
                                                     std::string(SAAS_DEDUP_IMAGE_NAME) + SaasTempImagePostfix,
                                                     std::string(SAAS_NO_DEDUP_IMAGE_NAME) + SaasTempImagePostfix};
    const std::vector<orvik::Path> components = path.split();
    if (components.size() != 3) {
        return false;
    }
    const std::string last = components[2].str();
    for (const std::string& name : names) {
        // A name followed by "_deleted_" and anything more still counts, but no other suffix does,
        // so the temporary names need their own entries.
        if (last == name || last.starts_with(name + "_deleted_")) {
            return true;
        }
    }
    return false;
}

std::string getSaasPathLike(const std::string& streamUuid)
{
    // %% prints a single '%', which in LIKE matches across '/', so keys with and without a
    // connection part are both found.
    return orvik::util::sprintf("%s/%%/%s", streamUuid.c_str(), SaasObjectImageName);
}

std::optional<SaasObjectFilePath> tryParseSaasObjectFilePath(const std::string& text)
{
    // Group 2 is the optional middle part: u/7/ plus the image name leaves it unmatched, u/12/7/
    // fills it with 12, and group 3 is 7 both times.
    static const std::regex pattern(orvik::util::sprintf("([^/]+)(?:/([^/]+))?/([^/]+)/%s", SaasObjectImageName),
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        return std::nullopt;
    }
    const std::optional<uint64_t> version = orvik::fmt::tryToUint64(match[3].str());
    if (!version) {
        return std::nullopt;
    }
    SaasObjectFilePath parsed;
    parsed.streamUuid = match[1].str();
    parsed.streamVersion = *version;
    parsed.path = orvik::Path(text);
    if (match[2].matched) {
        const std::string middle = match[2].str();
        // The key does not say which kind of middle part it has, so the form decides: what reads
        // as a number is a config ID, other text a connection ID.
        if (const std::optional<uint64_t> configId = orvik::fmt::tryToUint64(middle)) {
            parsed.connectionConfigId = configId;
        } else {
            parsed.connectionId = middle;
        }
    }
    return parsed;
}

SaasObjectFilePath parseSaasObjectFilePath(const std::string& text)
{
    std::optional<SaasObjectFilePath> parsed = tryParseSaasObjectFilePath(text);
    if (!parsed) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Saas file path[%s] with invalid format.", text.c_str());
    }
    return std::move(*parsed);
}

std::string parseConnectionIdFromSaasCopyFilePath(const std::string& text)
{
    const std::optional<SaasObjectFilePath> parsed = tryParseSaasObjectFilePath(text);
    // A well-formed key without a middle part, or with a numeric one, is refused as well.
    if (!parsed || !parsed->connectionId) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Saas copy file path[%s] with invalid format.", text.c_str());
    }
    return *parsed->connectionId;
}

orvik::Path getRemotePath(const orvik::Path& localFilePath, const orvik::Path& localRepoRoot,
                          std::optional<uint64_t> sequenceId)
{
    const orvik::Path relative = localFilePath.relative(localRepoRoot);
    // The optional is tested for presence, so sequence ID 0 is appended too.
    return sequenceId ? orvik::SequenceIdUtility::concatSequenceId(relative, *sequenceId) : relative;
}

} // namespace DedupEngine
