// The keys of backup objects in cloud storage: one object per version of a stream, named from the
// stream's UUID and the version number; the older image names and where to look for them; and
// the key of a repository file under a remote root.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "zelmdedup-engine/util/connection_context.h"

namespace DedupEngine {

inline constexpr const char* SAAS_DEDUP_IMAGE_NAME = "dedup.img";
inline constexpr const char* SAAS_NO_DEDUP_IMAGE_NAME = "nodedup.img";
inline constexpr const char* SaasObjectImageName = "saas_obj";
inline constexpr const char* SaasTempImagePostfix = "_temp";

// A current object key taken apart. At most one of connectionId and connectionConfigId is set:
// a decimal middle component is a configuration id, any other a connection id.
struct SaasObjectFilePath {
    std::string streamUuid;
    uint64_t streamVersion = 0;
    orvik::Path path;
    std::optional<std::string> connectionId;
    std::optional<uint64_t> connectionConfigId;
};

// UUID/version/saas_obj for a plain backup (no context); a copy puts its connection id and a
// tiered version its configuration id between UUID and version.
orvik::Path getSaasObjectFilePath(const std::string& streamUuid, uint64_t streamVersion,
                                  const std::optional<orvik::ConnectionContext>& ctx,
                                  const std::optional<uint64_t>& connectionConfigId);
orvik::Path getObjectFilePath(const std::string& streamUuid, uint64_t streamVersion);
orvik::Path getObjectTempFilePath(const std::string& streamUuid, uint64_t streamVersion);

orvik::Path getLegacySaasFilePath(const std::string& streamUuid, const std::string& versionId, bool isDedup);
orvik::Path getLegacySaasTempFilePath(const std::string& streamUuid, const std::string& versionId, bool isDedup);
// Dedup image, no-dedup image, their temporary forms.
std::list<orvik::Path> getLegacySaasFilePathsV1(const std::string& streamUuid, const std::string& versionId);
// Dedup image, no-dedup image.
std::list<orvik::Path> getLegacySaasFilePathsV2(const std::string& streamUuid, const std::string& versionId);
// Dedup image.
std::list<orvik::Path> getLegacySaasFilePathsV3(const std::string& streamUuid, const std::string& versionId);
// Three components, the last a legacy image name, possibly marked "_deleted_..." behind it.
bool isLegacySaasFilePath(const orvik::Path& path);

// A database LIKE pattern for every current key of the stream.
std::string getSaasPathLike(const std::string& streamUuid);

// Empty when the text is no current object key; never throws for malformed text.
std::optional<SaasObjectFilePath> tryParseSaasObjectFilePath(const std::string& text);
SaasObjectFilePath parseSaasObjectFilePath(const std::string& text);
// The connection id of a copy's object key.
std::string parseConnectionIdFromSaasCopyFilePath(const std::string& text);

// The file's path relative to the repository root, with ".<sequence id>" when one is given.
orvik::Path getRemotePath(const orvik::Path& localFilePath, const orvik::Path& localRepoRoot,
                          std::optional<uint64_t> sequenceId);

} // namespace DedupEngine
