/*
 * Converts between the per-stream id array and its JSON text. Writing serializes the ids first,
 * hands the text to the header and then puts both into the replacement file; parsing takes the
 * body text alone, without the header.
 */
#include "repository/id_array_file.h"

#include <fcntl.h>
#include <sys/types.h>

#include <json/value.h>

#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

// Bucket ids tell how far a repository's data goes; only its owner reads them.
constexpr mode_t IdArrayFileMode = 0600;

} // namespace

void writeIdArrayFile(const orvik::Path& path, RepoJsonFileHeader& header, const CommitIDArray& ids)
{
    Json::Value array(Json::arrayValue);
    for (const uint64_t id : ids) {
        array.append(Json::UInt64(id));
    }
    const std::string text = orvik::fmt::to_string(array);
    header.setData(text);
    // Taken after setData, so that the header image is produced with this text already set.
    const char* image = header.output();
    renameWrite(
        path, O_WRONLY | O_CREAT | O_TRUNC,
        [&](orvik::ScopedFd& file) {
            file.write(image, IndexHeader::LENGTH);
            file.write(text.data(), text.size());
        },
        IdArrayFileMode);
}

std::optional<CommitIDArray> parseIdArray(const std::string& body)
{
    const Json::Value array = orvik::fmt::to_json(body);
    CommitIDArray ids{};
    // CommitIDArray has a fixed size, so a shorter or longer list is refused, not padded or cut.
    if (!array.isArray() || array.size() != ids.size()) {
        return std::nullopt;
    }
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        // One unfit element, such as -1 or a string, rejects the whole body.
        if (!array[i].isUInt64()) {
            return std::nullopt;
        }
        ids[i] = array[i].asUInt64();
    }
    return ids;
}

} // namespace DedupEngine
