#include "zelmdedup-agent/util/image_path.h"

#include <charconv>
#include <regex>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"

namespace DedupAgent {

std::pair<std::string, std::string> parseMacImagePath(const orvik::Path& imgPath)
{
    const std::vector<std::string> parts = orvik::fmt::split(imgPath.str(), "/", true);
    if (parts.size() != 4) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid img path: %s", imgPath.c_str());
    }
    const std::string& version = parts[2];
    const std::string& imageName = parts[3];
    static const std::regex withSequence(R"((.+)_\{(\d{1,})\}\.img)");
    static const std::regex plain(R"((.+)\.img)");
    std::smatch match;
    int32_t sequence = 0;
    if (std::regex_match(imageName, match, withSequence)) {
        const std::string digits = match[2].str();
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
        if (error != std::errc() || end != digits.data() + digits.size()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "parse uuid & sequence fail, invalid format: %s",
                        imageName.c_str());
        }
    } else if (!std::regex_match(imageName, match, plain)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse uuid & sequence fail, invalid format: %s",
                    imageName.c_str());
    }
    return {match[1].str(), version + std::to_string(sequence)};
}

} // namespace DedupAgent
