/*
 * Splits image names into their parts with regular expressions and writes them back from those
 * parts. The tagged volume-based form is tried first, then the disk-based form around a numeric
 * index, and the type recorded by the parser decides how getWinImageUuid writes the identifier.
 * Mac names are handled apart, as a stem and a sequence number. Names above the length limit are
 * refused before any matching.
 */
#include <Volume-Info-Manager/object-identifier.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>

namespace {

// Names come from the server; the standard regular expressions recurse per character, so a longer
// text could exhaust the stack before it fails to match.
constexpr size_t kMaxNameLength = 1024;

const std::regex& volumeBasedPattern()
{
    // The parser reads groups by number: 1 to 3 are the path prefix, 4 to 7 the D, O, V and S
    // values, 8 the sequence. A new capturing group would shift them.
    static const std::regex pattern(
        R"((?:(\d+)\/([a-zA-Z\d-]+)\/([a-zA-Z\d-]+)\/)?(?:D\(([^\)]*)\))?(?:O\(([^\)]*)\))?(?:V\(([^\)]*)\))?(?:S\(([^\)]*)\))?(?:_\{(\d+)\})?(?:.img)?)");
    return pattern;
}

const std::regex& diskBasedPattern()
{
    // Groups 1 to 3 are the path prefix, 4 the disk UUID, 5 the index, which alone is required,
    // and 6 the sequence.
    static const std::regex pattern(
        R"((?:(\d+)\/([a-zA-Z\d-]+)\/([a-zA-Z\d-]+)\/)?(?:([a-zA-Z\d-]+)__\|__)?(\d+)(?:_\{(\d+)\})?(?:.img)?)");
    return pattern;
}

const std::regex& sequencedPattern()
{
    static const std::regex pattern(R"((.+)_\{(\d{1,})\}\.img)");
    return pattern;
}

const std::regex& plainPattern()
{
    static const std::regex pattern(R"((.+)\.img)");
    return pattern;
}

} // namespace

bool parseWinObjectPath(const std::string& path, ImageNameInfo& info)
{
    if (path.empty() || path.size() > kMaxNameLength) {
        return false;
    }
    std::smatch match;
    if (std::regex_match(path, match, volumeBasedPattern())) {
        // Groups that took no part in the match give empty strings, which also overwrites old
        // values in a reused info. "12/dev-1/ab-2/V(x)_{3}.img" gives account 12, device dev-1,
        // data ab-2, volume x and sequence 3.
        info.main_account_id = match[1];
        info.device_identifier = match[2];
        info.data_uuid = match[3];
        info.disk_uuid = match[4];
        info.offset = match[5];
        info.volume_uuid = match[6];
        info.disk_index = match[7];
        info.image_seq = match[8];
        info.type = VOL_BASED;
        return true;
    }
    if (std::regex_match(path, match, diskBasedPattern())) {
        info.main_account_id = match[1];
        info.device_identifier = match[2];
        info.data_uuid = match[3];
        info.disk_uuid = match[4];
        info.disk_index = match[5];
        info.image_seq = match[6];
        // This pattern has no groups for these two, so values from an earlier parse must be
        // cleared by hand.
        info.offset.clear();
        info.volume_uuid.clear();
        info.type = DISK_BASED;
        return true;
    }
    return false;
}

std::string getWinImageUuid(const ImageNameInfo& info)
{
    if (info.type == DISK_BASED) {
        // Disk "ab" with index "0" gives "ab__|__0"; without a disk UUID just "0".
        return (info.disk_uuid.empty() ? "" : info.disk_uuid + "__|__") + info.disk_index;
    }
    std::string body;
    // The tags stand in the order the volume-based pattern expects, or the name could not be
    // parsed again.
    for (const auto& [tag, value] : {std::pair{"D(", &info.disk_uuid},
                                     {"O(", &info.offset},
                                     {"V(", &info.volume_uuid},
                                     {"S(", &info.disk_index}}) {
        if (!value->empty()) {
            body += tag + *value + ")";
        }
    }
    return body;
}

std::string getWinImageName(const ImageNameInfo& info)
{
    std::string name = getWinImageUuid(info);
    // Sequence 0 is written without a suffix, so "V(x)_{0}.img" comes back as "V(x).img".
    if (!info.image_seq.empty() && info.image_seq != "0") {
        name += "_{" + info.image_seq + "}";
    }
    return name.empty() ? name : name + ".img";
}

// Failure is an empty first part with 0. Both patterns need at least one character before the
// suffix, so a successful match cannot look like that.
std::pair<std::string, int> parseMacUuidAndSequence(const std::string& name)
{
    if (name.size() > kMaxNameLength) {
        return {"", 0};
    }
    std::smatch match;
    // Tried before the plain pattern, which would also match "a_{2}.img" but with "a_{2}" as the
    // stem.
    if (std::regex_match(name, match, sequencedPattern())) {
        const std::string digits = match[2];
        errno = 0;
        const long sequence = std::strtol(digits.c_str(), nullptr, 10);
        // A long may be wider than an int, so a sequence such as 4294967296 is rejected here
        // instead of being cut by the cast.
        if (errno == ERANGE || sequence > INT_MAX) {
            return {"", 0};
        }
        return {match[1], static_cast<int>(sequence)};
    }
    if (std::regex_match(name, match, plainPattern())) {
        return {match[1], 0};
    }
    return {"", 0};
}
