#include <string>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

orvik::Path getBucketRelativePath(uint8_t streamID, uint64_t id)
{
    return getPoolIDLayerPath(streamID, id).concat(BUCKET_FILE_SUFFIX);
}

orvik::Path getBucketFilePath(const orvik::Path& poolPath, uint8_t streamID, uint64_t id)
{
    return orvik::Path(poolPath).join(getBucketRelativePath(streamID, id));
}

orvik::Path prepareBucketFilePath(const orvik::Path& poolPath, uint8_t streamID, uint64_t id)
{
    return orvik::prepareDir(poolPath, getBucketRelativePath(streamID, id));
}

bool isBucketFile(const std::string& name)
{
    return name.ends_with(BUCKET_FILE_SUFFIX);
}

std::pair<uint8_t, uint64_t> parseBucketPath(const orvik::Path& poolPath, const orvik::Path& bucketPath)
{
    const std::string name = bucketPath.basename().str();
    if (!isBucketFile(name)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid bucket path[%s]", bucketPath.c_str());
    }
    const uint64_t bucketID = orvik::fmt::to_uint64(name.substr(0, name.find('.')));

    const std::vector<orvik::Path> components = bucketPath.relative(poolPath).split();
    if (components.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid pool path [%s], bucket path[%s]", poolPath.c_str(),
                    bucketPath.c_str());
    }
    const int streamID = orvik::fmt::to_int(components.front().str());
    // A stream directory beyond 255 names no stream; narrowing it would name another one.
    if (streamID < 0 || streamID > UINT8_MAX) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid pool path [%s], bucket path[%s]", poolPath.c_str(),
                    bucketPath.c_str());
    }
    return {static_cast<uint8_t>(streamID), bucketID};
}

} // namespace DedupEngine
